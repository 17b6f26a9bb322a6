// fake_platform_server --scenario FILE
//
// Serves the fake platform over TLS on 127.0.0.1 (an ephemeral port) and prints one line
// {"port": N, "apiBase": "https://127.0.0.1:N/orv", "fileBase": "https://127.0.0.1:N",
//  "caFile": "/path/of/ca.pem"} on standard output once it listens: caFile is the authority
// that signed its certificate, which the client must trust (ORVANTA_CA_FILE) and a driver's
// requests to the control routes too. Everything it serves comes from that one origin: the API,
// the node WebSocket (wss), the control routes, the model files, the engine packages and the
// update package; the client fetches a platform-chosen loopback address only at the API base's
// own address and port. It runs until its standard input closes or it gets SIGTERM/SIGINT.
//
// Scenario (JSON):
//   {"accessToken": "jwt-1",                        // the access token protected routes accept
//    "refresh": {"expected": "rt-1", "access": "jwt-2", "refresh": "rt-2"},
//    "routes": [ROUTE...],
//    "wsReplies": {"<type of an inbound frame>": [FRAME...] | {"turns": [[FRAME...]...]}}}
//   With "turns" the n-th inbound frame of that type gets the n-th list, the last one repeating.
//   ROUTE: {"method": "GET", "path": "/supplier-client/me" (API path, without "/orv"),
//           "protected": true, "code": 0, "data": ..., "message": "...", "status": 200}
//          or with "answers": [{"code", "data", "message", "status"}...] given in turn, the last repeating.
//   The user record of GET /supplier-client/me comes from "user" when the scenario has one, so
//   that its wechatPayStatus can be flipped.
//   "update": the application-update exchange, see update_exchange.hpp.
//   FRAME: {"text": "..."} | {"json": {...}} | {"close": 4000, "reason": "..."} | {"drop": true}
//
// Control (JSON on the same server, never under "/orv"):
//   POST /__control/route      ROUTE (replaces a route of that method and path)
//   GET  /__control/requests   every request so far but the control's (the downloads too):
//                              [{"index","method","path","query","headers","body"}]
//   GET  /__control/frames     every inbound WebSocket frame: [{"connection","op","payload","closeCode"}];
//                              with "?from=N" those from the N-th on
//   POST /__control/push       FRAME, sent on the newest live connection ({"sent": bool})
//   POST /__control/pay-status {"status": "active"} sets the user's wechatPayStatus
//   POST /__control/refresh    {"refuse": true|false}: refuse every token refresh (code 40100)
//   POST /__control/token      {"accessToken": "..."}: the access token accepted from now on
//   POST /__control/ws-replies {"<type>": [FRAME...] | {"turns": ...}} replaces the automatic WebSocket replies
//   POST /__control/ws-mode    {"mode": "accept" | "refuse", "status": 401}: how new upgrades are met
//
// Downloads: the scenario's "files" (model files, engine packages) are served at their paths of
// fileBase, with holds the test releases; see served_files.hpp.
#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>

#include "fakes/fake_node_ws.hpp"
#include "fakes/fake_platform.hpp"
#include "update_exchange.hpp"
#include "served_files.hpp"

namespace {

using orvanta::json::json;
using namespace orvanta::testing;

volatile std::sig_atomic_t g_stop = 0;

struct World {
  std::mutex mu;
  json user;  // null: no user record
  bool refuse_refresh = false;
  std::string expected_refresh, next_access, next_refresh;
  std::map<std::string, json> ws_replies;
  std::map<std::string, std::size_t> ws_reply_turns;  // inbound frames answered so far, per type
};

Response answer_of(const json& a) {
  int status = a.value("status", 200);
  if (a.contains("raw")) return Response::json(status, a["raw"].is_string() ? a["raw"].get<std::string>() : a["raw"].dump());
  std::optional<json> data;
  if (a.contains("data")) data = a["data"];
  std::optional<std::string> message;
  if (a.contains("message") && a["message"].is_string()) message = a["message"].get<std::string>();
  return envelope_response(a.value("code", 0), data, message, status);
}

WsOut frame_of(const json& f) {
  if (f.contains("text")) return WsOut::text(f["text"].get<std::string>());
  if (f.contains("json")) return WsOut::text(f["json"].dump());
  if (f.contains("close")) return WsOut::close(f["close"].get<std::uint16_t>(), f.value("reason", std::string()));
  return WsOut::drop();
}

void add_route(FakePlatform& p, World& w, const json& r) {
  const std::string method = r.value("method", std::string("GET"));
  const std::string path = r.at("path").get<std::string>();
  std::vector<Response> answers;
  if (r.contains("answers")) {
    for (const auto& a : r["answers"]) answers.push_back(answer_of(a));
  } else {
    answers.push_back(answer_of(r));
  }
  // Answers in turn, the last one repeating; the user record is read when answered.
  auto seq = std::make_shared<std::pair<std::mutex, std::size_t>>();
  const bool is_me = method == "GET" && path == "/supplier-client/me";
  Handler h = [answers, seq, is_me, &w](const RecordedRequest&) {
    if (is_me) {
      std::lock_guard g(w.mu);
      if (!w.user.is_null()) return envelope_response(0, w.user);
    }
    std::lock_guard g(seq->first);
    Response out = answers[std::min(seq->second, answers.size() - 1)];
    ++seq->second;
    return out;
  };
  if (r.value("protected", false)) p.protected_route(method, path, h);
  else p.route(method, path, h);
}

// The frames that answer the next inbound frame of `type` (the caller holds w.mu).
std::vector<WsOut> ws_replies_for(World& w, const std::string& type) {
  std::vector<WsOut> out;
  auto it = w.ws_replies.find(type);
  if (it == w.ws_replies.end()) return out;
  const json* frames = &it->second;
  if (frames->is_object() && frames->contains("turns")) {
    const json& turns = (*frames)["turns"];
    if (!turns.is_array() || turns.empty()) return out;
    std::size_t n = w.ws_reply_turns[type]++;
    frames = &turns[std::min(n, turns.size() - 1)];
  }
  if (!frames->is_array()) return out;
  for (const auto& fr : *frames) out.push_back(frame_of(fr));
  return out;
}

void add_ws_mode_control(HttpServer& http, FakeNodeWs& ws) {
  http.route("POST", "/__control/ws-mode", [&ws](const RecordedRequest& rq) {
    auto b = json::parse(rq.body, nullptr, false);
    const std::string mode = b.is_object() ? b.value("mode", std::string()) : std::string();
    if (mode == "accept") ws.set_mode(FakeNodeWs::Mode::Accept);
    else if (mode == "refuse") ws.set_mode(FakeNodeWs::Mode::Refuse, b.value("status", 401));
    else return Response::json(400, R"({"error":"mode is accept or refuse"})");
    return Response::json(200, R"({"ok":true})");
  });
}

json requests_json(const HttpServer& s) {
  json out = json::array();
  for (const auto& rq : s.requests()) {
    if (rq.path.rfind("/__control/", 0) == 0) continue;
    json headers = json::object();
    for (const auto& [k, v] : rq.headers) headers[k] = v;
    out.push_back({{"index", rq.index}, {"method", rq.method}, {"path", rq.path}, {"query", rq.query},
                   {"headers", headers}, {"body", rq.body}});
  }
  return out;
}

// Frames from the `from`-th on (a long run reads only what came since its last look).
json frames_json(const FakeNodeWs& ws, std::size_t from) {
  static const char* ops[] = {"text", "binary", "close", "ping", "pong"};
  json out = json::array();
  for (const auto& f : ws.frames_from(from)) {
    out.push_back({{"connection", f.connection}, {"op", ops[static_cast<int>(f.op)]}, {"payload", f.payload},
                   {"closeCode", f.close_code ? json(*f.close_code) : json(nullptr)}});
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::string scenario_path;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string_view(argv[i]) == "--scenario") scenario_path = argv[i + 1];
  }
  if (scenario_path.empty()) {
    std::fprintf(stderr, "usage: fake_platform_server --scenario FILE\n");
    return 2;
  }
  json scenario;
  {
    std::ifstream in(scenario_path);
    std::stringstream ss;
    ss << in.rdbuf();
    scenario = json::parse(ss.str(), nullptr, false);
    if (!in || scenario.is_discarded() || !scenario.is_object()) {
      std::fprintf(stderr, "cannot read the scenario %s\n", scenario_path.c_str());
      return 2;
    }
  }
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGTERM, [](int) { g_stop = 1; });
  std::signal(SIGINT, [](int) { g_stop = 1; });

  FakePlatform platform(FakePlatformOptions{.tls = true, .set_environment = false});
  World world;
  FakeNodeWs ws(platform.http());
  HttpServer& http = platform.http();

  platform.accept_access_token(scenario.value("accessToken", std::string("jwt-1")));
  if (scenario.contains("user")) world.user = scenario["user"];
  if (auto rf = scenario.value("refresh", json::object()); rf.is_object()) {
    world.expected_refresh = rf.value("expected", std::string("rt-1"));
    world.next_access = rf.value("access", std::string("jwt-2"));
    world.next_refresh = rf.value("refresh", std::string("rt-2"));
  }
  // Held by name: items() of a temporary would outlive it.
  const json ws_replies = scenario.value("wsReplies", json::object());
  for (auto& [k, v] : ws_replies.items()) world.ws_replies[k] = v;
  for (const auto& r : scenario.value("routes", json::array())) add_route(platform, world, r);
  std::string update_error;
  auto update = UpdateExchange::from_scenario(platform, scenario, update_error);
  if (!update_error.empty()) {
    std::fprintf(stderr, "%s\n", update_error.c_str());
    return 2;
  }
  std::unique_ptr<ServedFiles> files;
  try {
    files = std::make_unique<ServedFiles>(http, scenario.value("files", json()));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cannot serve the scenario's files: %s\n", e.what());
    return 2;
  }
  files->add_control_routes(http);

  // The token refresh: the scenario's pair, or refused on request.
  platform.route("POST", "/auth/refresh", [&](const RecordedRequest& rq) {
    std::lock_guard g(world.mu);
    auto body = json::parse(rq.body, nullptr, false);
    const bool matches = body.is_object() && body.value("refreshToken", std::string()) == world.expected_refresh;
    if (world.refuse_refresh || !matches) {
      return envelope_response(40100, std::nullopt, std::string("refresh token invalid"));
    }
    platform.accept_access_token(world.next_access);
    return envelope_response(0, json{{"accessToken", world.next_access}, {"refreshToken", world.next_refresh}});
  });

  ws.set_responder([&](const WsFrame& f) {
    std::vector<WsOut> out;
    if (f.op != WsFrame::Op::Text) return out;
    auto j = json::parse(f.payload, nullptr, false);
    if (!j.is_object() || !j.contains("type") || !j["type"].is_string()) return out;
    std::lock_guard g(world.mu);
    return ws_replies_for(world, j["type"].get<std::string>());
  });

  auto ok = [] { return Response::json(200, R"({"ok":true})"); };
  auto bad = [](const std::string& why) { return Response::json(400, json{{"error", why}}.dump()); };
  http.route("POST", "/__control/route", [&](const RecordedRequest& rq) {
    auto r = json::parse(rq.body, nullptr, false);
    if (!r.is_object() || !r.contains("path")) return bad("a route needs a path");
    add_route(platform, world, r);
    return ok();
  });
  http.route("GET", "/__control/requests", [&](const RecordedRequest&) {
    return Response::json(200, requests_json(http).dump());
  });
  http.route("GET", "/__control/frames", [&](const RecordedRequest& rq) {
    std::size_t from = 0;
    if (rq.query.rfind("from=", 0) == 0) from = std::strtoull(rq.query.c_str() + 5, nullptr, 10);
    return Response::json(200, frames_json(ws, from).dump());
  });
  http.route("POST", "/__control/push", [&](const RecordedRequest& rq) {
    auto f = json::parse(rq.body, nullptr, false);
    if (!f.is_object()) return bad("a frame is an object");
    return Response::json(200, json{{"sent", ws.send(frame_of(f))}}.dump());
  });
  http.route("POST", "/__control/pay-status", [&](const RecordedRequest& rq) {
    auto b = json::parse(rq.body, nullptr, false);
    if (!b.is_object() || !b.contains("status")) return bad("needs a status");
    std::lock_guard g(world.mu);
    if (!world.user.is_object()) return bad("the scenario has no user");
    world.user["wechatPayStatus"] = b["status"];
    return ok();
  });
  http.route("POST", "/__control/refresh", [&](const RecordedRequest& rq) {
    auto b = json::parse(rq.body, nullptr, false);
    std::lock_guard g(world.mu);
    world.refuse_refresh = b.is_object() && b.value("refuse", false);
    return ok();
  });
  http.route("POST", "/__control/token", [&](const RecordedRequest& rq) {
    auto b = json::parse(rq.body, nullptr, false);
    if (!b.is_object() || !b.contains("accessToken")) return bad("needs accessToken");
    platform.accept_access_token(b["accessToken"].get<std::string>());
    return ok();
  });
  http.route("POST", "/__control/ws-replies", [&](const RecordedRequest& rq) {
    auto b = json::parse(rq.body, nullptr, false);
    if (!b.is_object()) return bad("an object of frame lists");
    std::lock_guard g(world.mu);
    world.ws_replies.clear();
    world.ws_reply_turns.clear();
    for (auto& [k, v] : b.items()) world.ws_replies[k] = v;
    return ok();
  });
  add_ws_mode_control(http, ws);
  http.set_fallback([](const RecordedRequest& rq) {
    std::fprintf(stderr, "fake platform: no route for %s %s\n", rq.method.c_str(), rq.path.c_str());
    return envelope_response(404, std::nullopt, std::string("not found"), 404);
  });

  json started{{"port", http.port()}, {"apiBase", platform.api_base()}, {"fileBase", http.base_url()},
               {"caFile", http.ca_file().string()}};
  std::cout << started.dump() << std::endl;

  // Until stdin closes (the test went away) or a signal.
  while (!g_stop) {
    pollfd p{0, POLLIN, 0};
    int n = ::poll(&p, 1, 200);
    if (n > 0) {
      char buf[256];
      if (::read(0, buf, sizeof buf) <= 0) break;
    }
  }
  http.stop();
  return 0;
}
