#pragma once
// The application-update exchange of the fake platform server: the update endpoint's release
// record and the package behind it, both served by the platform's own server, which must speak
// TLS (the client downloads packages only over HTTPS, and reaches a platform-chosen loopback
// address only at the API base's own address and port).
//
// Scenario key "update" (absent: none of this is served):
//   {"version": "0.5.0", "notes": "...", "pubDate": "2026-03-01T00:00:00Z",
//    "package": "/path/of/the/package",       // read once at start
//    "signature": "<base64 of the .minisig text>",
//    "holds": [BYTES...]}                     // the transfer stops after each of these byte counts
// While the transfer is held it trickles one byte every 150 ms (never past the next stop), so
// the client's progress reports catch up with what was sent; POST /__control/update/release lets
// it go on to the next stop.
//
// Control (beside the server's own):
//   GET  /__control/update          {"downloads": n, "sent": bytes, "size": bytes, "holding": i or null,
//                                    "released": n}
//   POST /__control/update/release  lets a held transfer go on ({"released": n})
#include <memory>
#include <string>

#include "fakes/fake_platform.hpp"
#include "util/json.hpp"

namespace orvanta::testing {

class UpdateExchange {
 public:
  // Empty when the scenario has no "update"; a package that cannot be read is an error.
  static std::unique_ptr<UpdateExchange> from_scenario(FakePlatform& platform, const json::json& scenario,
                                                       std::string& error);

  struct State;

 private:
  UpdateExchange() = default;
  std::shared_ptr<State> st_;
};

}  // namespace orvanta::testing
