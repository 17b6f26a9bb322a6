/*
 * Plays the platform's HTTP API for tests by wrapping an HttpServer and putting one prefix before
 * every path. Protected routes compare each request with a single accepted token in Tokens, which
 * the test or a refresh can change while the routes stay registered. With set_environment, the
 * object also points process-wide variables at itself until it is destroyed, so overlapping
 * instances must go in reverse order of creation for the old values to come back.
 */
#include "fakes/fake_platform.hpp"

#include <cstdlib>
#include <mutex>

namespace orvanta::testing {

namespace {

std::optional<std::string> getenv_opt(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

// No value means the variable was unset before, which is not the same as set but empty, so it is
// removed again.
void restore_env(const char* name, const std::optional<std::string>& old) {
  if (old)
    ::setenv(name, old->c_str(), 1);
  else
    ::unsetenv(name);
}

}  // namespace

// Absent data or message leaves its key out. ordered_json keeps insertion order, so code 0 with
// data {"a":1} gives {"code":0,"data":{"a":1}}; the dump and parse convert data to that type.
std::string envelope(int code, std::optional<json::json> data, std::optional<std::string> message) {
  json::ordered_json j = json::ordered_json::object();
  j["code"] = code;
  if (data) j["data"] = json::ordered_json::parse(data->dump());
  if (message) j["message"] = *message;
  return j.dump();
}

Response envelope_response(int code, std::optional<json::json> data, std::optional<std::string> message, int status) {
  return Response::json(status, envelope(code, std::move(data), std::move(message)));
}

struct FakePlatform::Tokens {
  mutable std::mutex mu;
  std::string accepted;
};

FakePlatform::FakePlatform(FakePlatformOptions opts)
    : opts_(opts), server_(HttpServerOptions{.tls = opts.tls}), tokens_(std::make_shared<Tokens>()) {
  if (opts_.set_environment) {
    old_base_ = getenv_opt("ORVANTA_API_BASE");
    ::setenv("ORVANTA_API_BASE", api_base().c_str(), 1);
    if (opts_.tls) {
      old_ca_ = getenv_opt("ORVANTA_CA_FILE");
      ::setenv("ORVANTA_CA_FILE", server_.ca_file().c_str(), 1);
    }
  }
}

FakePlatform::~FakePlatform() {
  server_.stop();
  if (opts_.set_environment) {
    restore_env("ORVANTA_API_BASE", old_base_);
    // Must match the constructor's condition: without TLS old_ca_ was never filled, and restoring
    // it would unset a variable this object had not touched.
    if (opts_.tls) restore_env("ORVANTA_CA_FILE", old_ca_);
  }
}

std::string FakePlatform::api_base() const { return server_.url(kPrefix); }

// api_path is appended as it stands, so it brings its own leading slash, as "/auth/refresh" does.
std::string FakePlatform::path(std::string_view api_path) {
  std::string p(kPrefix);
  p += api_path;
  return p;
}

void FakePlatform::route(std::string method, std::string_view api_path, Response r) {
  server_.route(std::move(method), path(api_path), std::move(r));
}
void FakePlatform::route(std::string method, std::string_view api_path, Handler h) {
  server_.route(std::move(method), path(api_path), std::move(h));
}
void FakePlatform::route_sequence(std::string method, std::string_view api_path, std::vector<Response> rs) {
  server_.route_sequence(std::move(method), path(api_path), std::move(rs));
}
void FakePlatform::reply(std::string method, std::string_view api_path, int code, std::optional<json::json> data,
                         std::optional<std::string> message) {
  route(std::move(method), api_path, envelope_response(code, std::move(data), std::move(message)));
}

std::vector<RecordedRequest> FakePlatform::requests_to(std::string_view method, std::string_view api_path) const {
  return server_.requests_to(method, path(api_path));
}
std::size_t FakePlatform::count(std::string_view method, std::string_view api_path) const {
  return requests_to(method, api_path).size();
}
bool FakePlatform::wait_for(std::string_view method, std::string_view api_path, std::size_t n,
                            std::chrono::milliseconds timeout) const {
  return server_.wait_for_requests_to(method, path(api_path), n, timeout);
}

void FakePlatform::accept_access_token(std::string token) {
  std::lock_guard g(tokens_->mu);
  tokens_->accepted = std::move(token);
}
std::string FakePlatform::accepted_access_token() const {
  std::lock_guard g(tokens_->mu);
  return tokens_->accepted;
}

void FakePlatform::protected_route(std::string method, std::string_view api_path, Response ok, Refusal refusal) {
  protected_route(std::move(method), api_path, [ok = std::move(ok)](const RecordedRequest&) { return ok; }, refusal);
}

// The token is looked up on each request, so a change applies to routes already registered. The
// lock ends before ok runs, which leaves ok free to call accept_access_token().
void FakePlatform::protected_route(std::string method, std::string_view api_path, Handler ok, Refusal refusal) {
  std::weak_ptr<Tokens> wt = tokens_;
  route(std::move(method), api_path, [wt, ok = std::move(ok), refusal](const RecordedRequest& rq) {
    std::string accepted;
    if (auto t = wt.lock()) {
      std::lock_guard g(t->mu);
      accepted = t->accepted;
    }
    if (rq.header("Authorization") == "Bearer " + accepted) return ok(rq);
    if (refusal == Refusal::Http401) return Response::text(401, "");
    return envelope_response(40101, std::nullopt, std::string("token expired"));
  });
}

// The expected token stays fixed: repeating the same request succeeds again, and new_refresh is
// handed out without becoming the expected one.
void FakePlatform::refresh_route(std::string expected_refresh, std::string new_access, std::string new_refresh,
                                 std::shared_ptr<Gate> hold) {
  std::weak_ptr<Tokens> wt = tokens_;
  route("POST", "/auth/refresh", [=](const RecordedRequest& rq) {
    if (hold) hold->wait_for(std::chrono::seconds(30));
    std::optional<std::string> sent;
    if (auto body = json::json::parse(rq.body, nullptr, false); body.is_object() && body.contains("refreshToken") &&
                                                                 body["refreshToken"].is_string())
      sent = body["refreshToken"].get<std::string>();
    // A body that is not JSON, or has no string refreshToken, leaves sent without a value; that
    // equals no string, so it is refused like a wrong token.
    if (sent != expected_refresh) return envelope_response(40100, std::nullopt, std::string("refresh token invalid"));
    if (auto t = wt.lock()) {
      std::lock_guard g(t->mu);
      // Switched before the reply is returned, so the client's first request with the new token is
      // already accepted.
      t->accepted = new_access;
    }
    return envelope_response(0, json::json{{"accessToken", new_access}, {"refreshToken", new_refresh}});
  });
}

}  // namespace orvanta::testing
