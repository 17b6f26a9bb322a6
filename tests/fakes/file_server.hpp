#pragma once
// A file download server for tests and benchmarks, on top of HttpServer: serves byte contents
// (in memory or from a file on disk) under a path, with HEAD, range requests and the ways real
// servers and CDNs misbehave.
//
//   testing::FileServer fs;
//   testing::ServedFile served = testing::ServedFile::of(bytes);
//   served.etag = "\"v1\"";
//   fs.serve("/m/model.gguf", served);
//   ... client fetches fs.url("/m/model.gguf") ...
//   fs.http().requests_to("GET", "/m/model.gguf").back().header("Range");
//
// HEAD and GET of a served path are answered on connections of their own (the server closes
// each after its answer). Request headers are recorded by the underlying HttpServer.
//
// A FileServer may also serve on a server someone else owns (a fake platform's, so that its
// files come from the API's own origin): the served paths become routes of that server, and the
// counters below count only their answers.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "fakes/http_server.hpp"

namespace orvanta::testing {

struct ServedFile {
  // The content: `data` when set, else the file at `file`.
  std::shared_ptr<const std::string> data;
  std::filesystem::path file;

  std::optional<std::string> etag;           // sent as ETag in HEAD and GET answers
  std::optional<std::string> last_modified;  // sent as Last-Modified

  // HEAD: the status, and whether the answer names the length.
  int head_status = 200;
  bool head_length = true;
  // The length HEAD names instead of the content's (a file replaced between HEAD and GET).
  std::optional<std::uint64_t> head_size;

  // GET with Range: honoured (206 or 416), ignored (200 with the whole file) or refused (416).
  enum class RangeMode { Honour, Ignore, Refuse };
  RangeMode range = RangeMode::Honour;
  // An If-Range that differs from `etag` (or any If-Range without an etag) gets the whole
  // file with 200, as the standard wants; when false the server ignores If-Range.
  bool honour_if_range = true;
  // A 206 whose Content-Range names a start this many bytes off the requested one (the body
  // is still the requested range).
  std::int64_t content_range_shift = 0;
  // GET answers: with Content-Length (else close-delimited, or chunked when `chunked`).
  bool get_length = true;
  bool chunked = false;
  // GET answered with this status and a short text body instead of the file (0: the file).
  int get_status = 0;

  // The body ends (the connection closes) once the file offset reaches this.
  std::optional<std::uint64_t> close_at;
  // The body stops once the file offset reaches this, until `stall_gate` opens (null: until
  // the server stops); then it goes on.
  std::optional<std::uint64_t> stall_at;
  std::shared_ptr<Gate> stall_gate;
  // Size of each write.
  std::size_t piece = 64 * 1024;

  std::uint64_t size() const;
  static ServedFile of(std::string bytes);
  static ServedFile of_file(std::filesystem::path path);
};

class FileServer {
 public:
  explicit FileServer(HttpServerOptions opts = {});
  // Serves on `on`, which must outlive it and which its owner stops.
  explicit FileServer(HttpServer& on);
  ~FileServer();
  FileServer(const FileServer&) = delete;
  FileServer& operator=(const FileServer&) = delete;

  HttpServer& http() { return server_; }
  std::string url(std::string_view path) const { return server_.url(path); }

  // Serves the content under `path` (HEAD and GET); a later call replaces it.
  void serve(const std::string& path, ServedFile served);
  // HEAD and GET of `from` answer `status` with Location: url(to).
  void redirect(const std::string& from, const std::string& to, int status = 302);

  // Body bytes written by GET answers so far (all paths).
  std::uint64_t body_bytes_sent() const;
  // Waits until at least n body bytes were written; false on time-out.
  bool wait_body_bytes(std::uint64_t n, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  // GET answers that have reached their stall point so far.
  std::size_t stalls_reached() const;
  bool wait_stalls(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

  struct State;

 private:
  std::unique_ptr<HttpServer> owned_;  // null when serving on a borrowed server
  HttpServer& server_;
  std::shared_ptr<State> state_;
};

}  // namespace orvanta::testing
