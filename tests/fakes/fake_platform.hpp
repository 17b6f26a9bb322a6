#pragma once
// The platform's HTTPS API as a test double: an HttpServer whose API lives under "/orv", with
// helpers for answer envelopes and a small token model (the one access token the protected
// routes accept, and the refresh endpoint that replaces it).
//
//   testing::FakePlatform platform;                 // sets ORVANTA_API_BASE for its lifetime
//   platform.accept_access_token("jwt-1");
//   platform.protected_route("GET", "/supplier-client/me", testing::envelope_response(0, {{"id", 1}}));
//   platform.refresh_route("rt-1", "jwt-2", "rt-2");
//   ... the client calls auth::api_url("/supplier-client/me") ...
//   platform.requests_to("GET", "/supplier-client/me");
//
// Paths given to FakePlatform are API paths (without "/orv"); the server itself sees "/orv"+path.
// Later users add more routes (the node WebSocket) through http().
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fakes/http_server.hpp"
#include "util/json.hpp"

namespace orvanta::testing {

// {"code": code, "data": data, "message": message}; a missing data or message is left out.
std::string envelope(int code, std::optional<json::json> data = std::nullopt,
                     std::optional<std::string> message = std::nullopt);
Response envelope_response(int code, std::optional<json::json> data = std::nullopt,
                           std::optional<std::string> message = std::nullopt, int status = 200);

struct FakePlatformOptions {
  bool tls = false;
  // Set ORVANTA_API_BASE (and, with TLS, ORVANTA_CA_FILE) while the platform lives.
  bool set_environment = true;
};

class FakePlatform {
 public:
  static constexpr std::string_view kPrefix = "/orv";

  explicit FakePlatform(FakePlatformOptions opts = {});
  ~FakePlatform();
  FakePlatform(const FakePlatform&) = delete;
  FakePlatform& operator=(const FakePlatform&) = delete;

  HttpServer& http() { return server_; }
  // The API base address, e.g. "http://127.0.0.1:PORT/orv".
  std::string api_base() const;
  // The server path of an API path ("/orv" + path).
  static std::string path(std::string_view api_path);

  void route(std::string method, std::string_view api_path, Response r);
  void route(std::string method, std::string_view api_path, Handler h);
  void route_sequence(std::string method, std::string_view api_path, std::vector<Response> rs);
  // Answers every request with an envelope.
  void reply(std::string method, std::string_view api_path, int code, std::optional<json::json> data = std::nullopt,
             std::optional<std::string> message = std::nullopt);

  std::vector<RecordedRequest> requests_to(std::string_view method, std::string_view api_path) const;
  std::size_t count(std::string_view method, std::string_view api_path) const;
  bool wait_for(std::string_view method, std::string_view api_path, std::size_t n,
                std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // --- Token model ----------------------------------------------------------------------------
  enum class Refusal { Http401, Code40101 };
  // The access token the protected routes accept now.
  void accept_access_token(std::string token);
  std::string accepted_access_token() const;
  // A route that answers `ok` to "Authorization: Bearer <accepted token>" and refuses anything
  // else (HTTP 401 with an empty body, or an envelope with code 40101).
  void protected_route(std::string method, std::string_view api_path, Response ok,
                       Refusal refusal = Refusal::Http401);
  void protected_route(std::string method, std::string_view api_path, Handler ok,
                       Refusal refusal = Refusal::Http401);
  // POST /auth/refresh: {"refreshToken": expected} gets {"accessToken": new_access,
  // "refreshToken": new_refresh} and makes new_access the accepted token; any other refresh
  // token gets code 40100 "refresh token invalid". When `hold` is set, every answer waits for
  // it to open first (the request is recorded before it waits).
  void refresh_route(std::string expected_refresh, std::string new_access, std::string new_refresh,
                     std::shared_ptr<Gate> hold = nullptr);
  std::size_t refresh_count() const { return count("POST", "/auth/refresh"); }

 private:
  struct Tokens;
  FakePlatformOptions opts_;
  HttpServer server_;
  std::shared_ptr<Tokens> tokens_;
  std::optional<std::string> old_base_;
  std::optional<std::string> old_ca_;
};

}  // namespace orvanta::testing
