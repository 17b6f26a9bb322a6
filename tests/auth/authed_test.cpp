/*
 * Drives authenticated GET and POST calls against a fake platform and checks what follows when the
 * access token is refused, the transfer breaks or the answer makes no sense. The fixture signs in
 * with a stale token and prepares a refresh that trades the old refresh token for a fresh pair.
 * Tests script the endpoint's answers, run a call, then compare the requests the platform
 * recorded, the tokens in fx.state, the saved file and the shell's events. State and recorded
 * events carry over within a test, so loops that change the tokens call SetUp again before each
 * pass.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "auth/api_base.hpp"
#include "auth/authed.hpp"
#include "auth/session.hpp"
#include "support.hpp"

namespace orvanta::auth::test {
namespace {

using testing::envelope;
using testing::envelope_response;
using testing::Response;

constexpr const char* kMe = "/supplier-client/me";

// Expected text of the saved credentials, built with the same auth_file_text the program provides,
// so the comparison covers the whole file and not just single tokens. A null pointer stands for a
// token that is absent, which differs from an empty string; three nulls give the file of an ended
// session.
std::string file_with(const char* jwt, const char* node, const char* refresh) {
  return auth_file_text(AuthData{jwt ? std::optional<std::string>(jwt) : std::nullopt,
                                 node ? std::optional<std::string>(node) : std::nullopt,
                                 refresh ? std::optional<std::string>(refresh) : std::nullopt});
}

class AuthedTest : public AuthTest {
 protected:
  // Also called by hand inside loops: a successful refresh replaces both the access and the
  // refresh token, and the next case must start from the stale pair again.
  void SetUp() override {
    sign_in("jwt-stale-7f3a", "node-4c1d", "rt-old-91be");
    platform.accept_access_token("jwt-fresh-22d0");
    platform.refresh_route("rt-old-91be", "jwt-fresh-22d0", "rt-new-5e77");
  }
  core::AppResult<ApiResponse<AnyData>> get_me() { return run(authed_get<AnyData>(app, api_url(kMe))); }
};

// A refresh token alone does not make an authenticated call try a refresh. The request count
// covers every path, so it would catch a call to the refresh endpoint as well as one to the route
// itself.
TEST_F(AuthedTest, WithoutAccessTokenNothingIsSent) {
  sign_in(std::nullopt, std::nullopt, "rt-old-91be");
  platform.protected_route("GET", kMe, envelope_response(0, json::json{{"id", 1}}));
  auto r = get_me();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "未登录");
  EXPECT_EQ(platform.http().request_count(), 0u);
  EXPECT_TRUE(fx.shell.events().empty());
}

// Every way the platform refuses a token leads to one refresh and one retry with the new token.
TEST_F(AuthedTest, RefusedTokenIsRefreshedOnceAndTheCallRepeated) {
  struct Case {
    const char* name;
    Response refusal;
  };
  // Two signs count as a refusal, and either one is enough: HTTP status 401 whatever the body
  // says, or code 40101 in the envelope whatever the status. The second case carries code 0 under
  // a 401, so the status has to win there; the last three carry 40101 under 200, 403 and 500.
  const Case cases[] = {
      {"401 without body", Response::text(401, "")},
      {"401 whose body is a success envelope", Response::json(401, envelope(0, json::json{{"id", 9}}))},
      {"200 with 40101", envelope_response(40101, std::nullopt, std::string("expired"))},
      {"403 with 40101", envelope_response(40101, std::nullopt, std::nullopt, 403)},
      {"500 with 40101", envelope_response(40101, std::nullopt, std::nullopt, 500)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the second case would start with jwt-fresh-22d0 left by the first, and its
    // first request would not carry the stale token.
    SetUp();
    // The exact counts below, two calls and one refresh, are per case.
    platform.http().clear_requests();
    platform.route_sequence("GET", kMe, {c.refusal, envelope_response(0, json::json{{"id", 1}})});

    auto r = get_me();
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r->code, 0);
    EXPECT_EQ(*r->data, (json::json{{"id", 1}}));

    auto calls = platform.requests_to("GET", kMe);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].header("Authorization"), "Bearer jwt-stale-7f3a");
    EXPECT_EQ(calls[1].header("Authorization"), "Bearer jwt-fresh-22d0");
    auto refreshes = platform.requests_to("POST", "/auth/refresh");
    ASSERT_EQ(refreshes.size(), 1u);
    // The refresh proves itself by the refresh token in its body alone; the refused access token
    // is not sent along as a header.
    EXPECT_EQ(refreshes[0].body, R"({"refreshToken":"rt-old-91be"})");
    EXPECT_EQ(refreshes[0].header("Content-Type"), "application/json");
    EXPECT_FALSE(refreshes[0].header("Authorization").has_value());

    EXPECT_EQ(fx.state.access_token.get(), "jwt-fresh-22d0");
    EXPECT_EQ(fx.state.refresh_token.get(), "rt-new-5e77");
    // The refresh renews the access and refresh tokens only. The node token must survive it both
    // in memory and in the saved file.
    EXPECT_EQ(fx.state.node_token.get(), "node-4c1d");
    EXPECT_EQ(saved_text(), file_with("jwt-fresh-22d0", "node-4c1d", "rt-new-5e77"));
    EXPECT_TRUE(fx.shell.events_named("auth-expired").empty());
  }
}

TEST_F(AuthedTest, SecondRefusalAfterTheRefreshEndsTheSession) {
  log::Capture logs;
  // The first refusal is a 40101 envelope and the second a plain 401, so the retry made with the
  // fresh token is judged by the same two signs as the first try.
  platform.route_sequence("GET", kMe,
                          {envelope_response(40101, std::nullopt, std::nullopt), Response::text(401, "")});
  auto r = get_me();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "登录已过期，请重新登录");
  // Two calls and one refresh mark the limit: a refused retry must not start another refresh, or a
  // platform that keeps refusing would hold the call in a loop.
  EXPECT_EQ(platform.count("GET", kMe), 2u);
  EXPECT_EQ(platform.refresh_count(), 1u);

  auto expired = fx.shell.events_named("auth-expired");
  ASSERT_EQ(expired.size(), 1u);
  EXPECT_TRUE(expired[0].payload.is_null());
  EXPECT_FALSE(fx.state.access_token.get());
  EXPECT_FALSE(fx.state.node_token.get());
  EXPECT_FALSE(fx.state.refresh_token.get());
  EXPECT_EQ(saved_text(), file_with(nullptr, nullptr, nullptr));
  EXPECT_TRUE(logs.contains("登录态终态失效（refresh 缺失或被拒），清除凭据并通知前端下线"));
  // Covers the tokens held at the start as well as the pair the refresh brought, since both pass
  // through the code that logs the end of the session.
  for (const auto& line : logs.lines()) {
    for (const char* secret : {"jwt-stale-7f3a", "jwt-fresh-22d0", "rt-old-91be", "rt-new-5e77", "node-4c1d"})
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
  }

  // The session is over: the next call sends nothing.
  auto next = get_me();
  ASSERT_FALSE(next.ok());
  EXPECT_EQ(next.error().message, "未登录");
  EXPECT_EQ(platform.count("GET", kMe), 2u);
}

TEST_F(AuthedTest, PostBodyIsSentAgainUnchanged) {
  platform.route_sequence("POST", "/user/phone/bind",
                          {Response::text(401, ""), envelope_response(0, nullptr)});
  // The quote, the backslash and the non-ASCII text would show any second escaping or re-encoding
  // between the first send and the repeat.
  json::json body = {{"phone", "13800138000"}, {"code", "12\"34"}, {"note", "中文\\"}};
  auto r = run(authed_post_json<AnyData>(app, api_url("/user/phone/bind"), body));
  ASSERT_TRUE(r.ok()) << r.error().message;
  auto calls = platform.requests_to("POST", "/user/phone/bind");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].body, json::dump(body));
  EXPECT_EQ(calls[1].body, calls[0].body);
  EXPECT_EQ(calls[1].header("Content-Type"), "application/json");
}

TEST_F(AuthedTest, TransferFailuresAreSplitByWhetherTheHeadArrived) {
  // Bounds the two stalling cases, which end only when the client gives up waiting.
  set_request_timeout(std::chrono::milliseconds(400));
  struct Case {
    const char* name;
    Response response;
    const char* prefix;
  };
  // The four answers differ in how far they get. Without a complete head the call is a network
  // error; once the head has arrived, a missing rest of the body is a parse error, whether the
  // connection stalls or closes. Setting partial_body to 5 lets just the start of the envelope
  // through.
  Response stall_head = envelope_response(0, nullptr);
  stall_head.stall_head = true;
  Response stall_body = envelope_response(0, json::json{{"k", "0123456789"}});
  stall_body.partial_body = 5;
  stall_body.after_partial = Response::After::Stall;
  Response cut_body = stall_body;
  cut_body.after_partial = Response::After::Close;
  Response no_answer;
  no_answer.close_without_answer = true;
  const Case cases[] = {
      {"head never comes", stall_head, "网络错误: "},
      {"connection closed without answer", no_answer, "网络错误: "},
      {"body stalls", stall_body, "响应解析失败: "},
      {"body cut off", cut_body, "响应解析失败: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform.protected_route("GET", kMe, c.response);
    // The stale token is accepted here, so no refusal can start a refresh and the failure under
    // test is the only one that happens.
    platform.accept_access_token("jwt-stale-7f3a");
    auto r = get_me();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().message.starts_with(c.prefix)) << r.error().message;
    if (std::string_view(c.prefix) == "网络错误: ") {
      EXPECT_EQ(r.error().message, "网络错误: error sending request for url (" + api_url(kMe) + ")");
    }
    EXPECT_EQ(r.error().message.find("jwt-"), std::string::npos);
    EXPECT_EQ(platform.refresh_count(), 0u);
  }
}

// A request that never got an answer names the whole URL to the page; the client's own
// wording goes only to the log, whose URL loses its query.
TEST_F(AuthedTest, UnsentRequestNamesItsUrlAndLogsTheDetail) {
  // Finds a port with no listener: binding with port 0 lets the system pick a free one,
  // getsockname reads it back, and the socket is closed without ever listening. A connection to it
  // is then refused rather than timing out.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);  // nothing listens there now
  const std::string base = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/orv/x";
  // The query holds a signature. It must appear in the message returned to the caller, which names
  // the full URL, and in no log message.
  const std::string url = base + "?model=q&sig=s3cret";

  log::Capture logs;
  auto r = run(authed_get<AnyData>(app, url));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "网络错误: error sending request for url (" + url + ")");
  EXPECT_TRUE(logs.contains("request to " + base + " failed: ")) << ::testing::PrintToString(logs.messages());
  // The log must still say why the request failed; one message mentioning the connect step is
  // enough.
  bool has_detail = false;
  for (const auto& m : logs.messages()) {
    EXPECT_EQ(m.find("s3cret"), std::string::npos) << m;
    if (m.find("connect") != std::string::npos) has_detail = true;
  }
  EXPECT_TRUE(has_detail) << ::testing::PrintToString(logs.messages());
}

TEST_F(AuthedTest, UndecodableAnswersAreDecodeFailures) {
  platform.accept_access_token("jwt-stale-7f3a");
  // A redirect is not followed (the token never travels elsewhere) and its body is no envelope.
  platform.protected_route("GET", kMe, Response::redirect(302, platform.http().url("/orv/elsewhere")));
  // The target would answer with a valid envelope, so a client that followed the redirect would
  // succeed and fail the checks below.
  platform.route("GET", "/elsewhere", envelope_response(0, nullptr));
  auto r = get_me();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "响应解析失败: error decoding response body");
  EXPECT_EQ(platform.count("GET", "/elsewhere"), 0u);

  // An answer past the size cap is not read.
  std::string huge = "{\"code\":0,\"data\":\"" + std::string(kMaxBodyBytes + 16, 'a') + "\"}";
  // The body is well-formed JSON with code 0, and its string alone is 16 bytes over the cap, so
  // size is the only ground for refusing it.
  platform.protected_route("GET", kMe, Response::json(200, huge));
  r = get_me();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "响应解析失败: error decoding response body");
}

TEST_F(AuthedTest, RefreshOutcomes) {
  struct Case {
    const char* name;
    Response answer;
    bool hold_refresh_token;
    std::optional<std::string> error;  // nullopt: success
    bool session_ended;
  };
  // A refusal by the platform, or having no refresh token, ends the session. A success answer that
  // cannot be used is an error too, but leaves all tokens in place so that a later refresh can
  // still work. An empty message is passed on as it is, while a missing one is replaced by the
  // default text. The last case shows that the envelope's code decides, not the HTTP status.
  const Case cases[] = {
      {"refused with a message", envelope_response(40100, std::nullopt, std::string("请重新登录")), true, "请重新登录", true},
      {"refused with an empty message", envelope_response(40100, std::nullopt, std::string("")), true, "", true},
      {"refused without a message", envelope_response(40100), true, "登录已过期，请重新登录", true},
      {"no refresh token held", envelope_response(0), false, "登录已过期，请重新登录", true},
      {"success without data", envelope_response(0, nullptr), true, "响应数据为空", false},
      {"data without refreshToken", envelope_response(0, json::json{{"accessToken", "a"}}), true,
       "响应解析失败: error decoding response body", false},
      {"success with status 500",
       envelope_response(0, json::json{{"accessToken", "jwt-fresh-22d0"}, {"refreshToken", "rt-new-5e77"}},
                         std::nullopt, 500),
       true, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    if (!c.hold_refresh_token) fx.state.refresh_token.set(std::nullopt);
    // Events pile up over the cases of this test, so each case is judged by the difference and not
    // by the total.
    auto expired_before = fx.shell.events_named("auth-expired").size();
    platform.route("POST", "/auth/refresh", c.answer);
    // The argument is the token that was refused. It equals the one held, so the refresh goes
    // ahead.
    auto r = run(do_refresh_access(app, std::string("jwt-stale-7f3a")));
    if (!c.error) {
      ASSERT_TRUE(r.ok()) << r.error().message;
      EXPECT_EQ(fx.state.access_token.get(), "jwt-fresh-22d0");
      EXPECT_EQ(saved_text(), file_with("jwt-fresh-22d0", "node-4c1d", "rt-new-5e77"));
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, *c.error);
    auto expired_after = fx.shell.events_named("auth-expired").size();
    if (c.session_ended) {
      EXPECT_EQ(expired_after, expired_before + 1);
      EXPECT_FALSE(fx.state.access_token.get());
      EXPECT_FALSE(fx.state.refresh_token.get());
    } else {
      EXPECT_EQ(expired_after, expired_before);
      EXPECT_EQ(fx.state.access_token.get(), "jwt-stale-7f3a");
      EXPECT_EQ(fx.state.refresh_token.get(), "rt-old-91be");
    }
  }
}

// When the token passed in is not the one now held, another call has already replaced it, so the
// refresh reports success without a request. Passing no token while one is held counts as a
// mismatch as well.
TEST_F(AuthedTest, RefreshWithAReplacedTokenSendsNothing) {
  auto r = run(do_refresh_access(app, std::string("jwt-someone-else")));
  ASSERT_TRUE(r.ok());
  auto absent = run(do_refresh_access(app, std::nullopt));
  ASSERT_TRUE(absent.ok());
  EXPECT_EQ(platform.refresh_count(), 0u);
  EXPECT_EQ(fx.state.access_token.get(), "jwt-stale-7f3a");
}

// Unlike an authenticated call, which stops at once without an access token, the command needs
// only the refresh token.
TEST_F(AuthedTest, RefreshCommandWithoutAccessTokenStillRefreshes) {
  fx.state.access_token.set(std::nullopt);
  auto a = call("refresh_access");
  EXPECT_TRUE(a.ok) << a.json;
  EXPECT_EQ(a.json, "null");
  EXPECT_EQ(platform.refresh_count(), 1u);
  EXPECT_EQ(fx.state.access_token.get(), "jwt-fresh-22d0");
}

// Calls refused with the same token share one refresh; each then repeats its own request.
util::Task<void> one_call(core::AppHandle app, std::atomic<int>* ok, std::atomic<int>* done) {
  auto r_op = authed_get<AnyData>(app, api_url(kMe));
  auto r = co_await std::move(r_op);
  if (r.ok() && r->code == 0) ok->fetch_add(1);
  // Counted last, so once done reaches n the value of ok is final.
  done->fetch_add(1);
}

TEST_F(AuthedTest, ConcurrentCallsWithTheSameStaleTokenShareOneRefresh) {
  platform.protected_route("GET", kMe, envelope_response(0, json::json{{"id", 1}}));
  for (int n : {2, 50}) {
    SCOPED_TRACE(n);
    SetUp();
    platform.http().clear_requests();
    // The refresh answers only once every call has been refused with the stale token.
    auto hold = std::make_shared<testing::Gate>();
    // Replaces the ungated route from SetUp. Without the gate an early refresh could finish before
    // later calls had started; those would go out with the fresh token, and the counts and order
    // below would not hold.
    platform.refresh_route("rt-old-91be", "jwt-fresh-22d0", "rt-new-5e77", hold);
    platform.accept_access_token("jwt-fresh-22d0");

    std::atomic<int> ok{0}, done{0};
    for (int i = 0; i < n; ++i) util::spawn_detached(fx.runtime.executor(), one_call(app, &ok, &done));
    ASSERT_TRUE(platform.wait_for("GET", kMe, n));
    ASSERT_TRUE(platform.wait_for("POST", "/auth/refresh", 1));
    hold->open();
    // Waits at most 2000 times 10 ms, about 20 seconds. The tasks are detached and write to ok and
    // done on this stack frame, so the test must see them finish.
    for (int i = 0; i < 2000 && done.load() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));

    ASSERT_EQ(done.load(), n);
    EXPECT_EQ(ok.load(), n);
    EXPECT_EQ(platform.refresh_count(), 1u);
    auto calls = platform.requests_to("GET", kMe);
    // Each call sends twice. The gate keeps all first tries ahead of all repeats: for n = 2,
    // requests 0 and 1 carry the stale token, 2 and 3 the fresh one.
    ASSERT_EQ(calls.size(), static_cast<std::size_t>(2 * n));
    for (int i = 0; i < 2 * n; ++i)
      EXPECT_EQ(calls[i].header("Authorization"), i < n ? "Bearer jwt-stale-7f3a" : "Bearer jwt-fresh-22d0");
    EXPECT_TRUE(fx.shell.events_named("auth-expired").empty());
  }
}

}  // namespace
}  // namespace orvanta::auth::test
