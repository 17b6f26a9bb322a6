#pragma once
// The downloads the fake platform hands out: model files, engine packages and other files, served as routes of
// the platform's own server (HTTPS: the client fetches packages over HTTPS only, and reaches a
// platform-chosen loopback address only at the API base's own address and port), with HEAD and
// range requests.
//
// Scenario key "files" (a list; each entry one path):
//   {"path": "/models/tiny-chat.gguf", "gguf": {"size": 4194304},   // a GGUF head padded with zeros
//    "holdAt": [1048576, 3145728]}
//   {"path": "/engines/llama.tar.gz", "targz": {"llama-b5000/llama-server": "/path/of/an/executable"}}
//                                    // a gzip tar of those files (members keep their permission bits)
//   {"path": "/avatar.png", "file": "/path/of/a/file"}   // the file's bytes as they are
//
// "holdAt" makes transfers stop at byte offsets of the file until the test lets them go on: the
// transfers of the path wait at the first offset until POST /__control/release; from then on
// new transfers of the path wait at the next offset, and so on; after the last release nothing
// waits any more. A transfer that starts beyond the waiting offset waits at its start.
//
// Control (on the platform's server):
//   POST /__control/release  {"path": "..."}: lets the waiting transfers of that path go on
//                            ({"released": false} when the path has no hold left)
//   GET  /__control/files    {"holdsReached": N (transfers that reached a hold), "bytesSent": N,
//                             "requests": [{"method", "path", "range"}...] of the served paths}
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fakes/file_server.hpp"
#include "util/json.hpp"

namespace orvanta::testing {

class ServedFiles {
 public:
  // Serves the entries on `on`, which outlives this. Throws std::runtime_error on a bad entry (a
  // missing executable, an unknown kind).
  ServedFiles(HttpServer& on, const json::json& entries);
  ServedFiles(const ServedFiles&) = delete;
  ServedFiles& operator=(const ServedFiles&) = delete;

  // Adds the control routes above to the platform's server.
  void add_control_routes(HttpServer& control);

 private:
  struct Held {
    ServedFile file;  // without a hold
    std::vector<std::uint64_t> holds;
    std::size_t next = 0;
    std::shared_ptr<Gate> gate;
  };
  void serve_locked(const std::string& path, Held& h);
  bool release(const std::string& path);

  FileServer server_;
  std::mutex mu_;
  std::map<std::string, Held> held_;
};

// The bytes of a gzip-compressed tar with the given members (name in the archive → file on disk).
std::string targz_of(const std::map<std::string, std::filesystem::path>& members);

}  // namespace orvanta::testing
