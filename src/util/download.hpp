#pragma once
// One GET of a resumable download into its partial file: the request asks for the bytes after
// those the partial file already holds, and the answer's body goes into the file, appended or
// from its start as the caller decides from the answer's head. Whose partial file it is, which
// version of the file it holds, retries, the final rename and progress events are the caller's.
//
//   PartialGet g{.url = url, .part = part, .offset = size_of(part)};
//   g.decide = [](const HttpHead& h) { return h.status == 206 ? WriteMode::Append : WriteMode::Restart; };
//   PartialGetResult r = co_await fetch_to_partial(HttpClient::shared(), std::move(g));
//
// The callbacks run one at a time and never after the returned task has finished (or was
// cancelled). A cancelled task leaves the partial file as far as it got.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "util/http.hpp"
#include "util/runtime.hpp"

namespace orvanta::util {

// The browser-like User-Agent download servers are asked with.
inline constexpr std::string_view kDownloadUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/124.0.0.0 Safari/537.36";

// What a download reads from its connection at once: the largest read buffer curl takes. Where
// the data comes faster than it is written, a body then takes an eighth of the reads it takes
// at the client's 64 KiB.
inline constexpr std::size_t kDownloadReadBuffer = 512 * 1024;

// How an answer's body goes into the partial file.
enum class WriteMode {
  Append,   // after the bytes already there (the file is created when missing)
  Restart,  // the file is created or emptied first
  Skip,     // nothing is written: the body is read and dropped
  Stop,     // the transfer ends here, nothing written; the deciding side keeps the reason
};

// The partial file could not be opened or written.
struct PartialFileError {
  bool opening = true;     // false: a write failed
  bool appending = false;  // the file was (to be) opened for appending
  std::string text;        // the system's reason, in Chinese (for the page)
};

struct PartialGet {
  std::string url;
  std::filesystem::path part;
  // The bytes the partial file holds: more than 0 asks for the rest only (Range: bytes=offset-).
  std::uint64_t offset = 0;
  Headers headers;  // besides the User-Agent
  // Time limits as HttpRequest has them; zero: none.
  std::chrono::milliseconds connect_timeout{0};
  std::chrono::milliseconds total_timeout{0};
  std::chrono::seconds stall_limit{0};  // the longest silence while data is awaited
  bool https_only = false;              // the address and every redirect
  // Only outward addresses, with the one exception, as HttpRequest has them: a download of an
  // address the platform chose takes both from auth::chosen_url_request.
  bool public_only = false;
  std::optional<HostPort> public_only_exempt;
  mode_t file_mode = 0644;              // a new partial file's permission bits, before the umask
  // Optional: the partial file, already open for writing with O_APPEND (util::open_own_for_append)
  // and kept open by the caller until the task has ended; `part` then only names it. Append
  // writes after its end, Restart empties it first. Without it the file is opened at `part`,
  // never through a symbolic link there.
  int part_fd = -1;
  // The decision is made when the head arrives; otherwise at the first body piece (after
  // `proceed`), or at the end of an answer without body.
  bool decide_on_head = false;
  // Required: how this answer is taken.
  std::function<WriteMode(const HttpHead&)> decide;
  // Optional: after the partial file was opened for the decision; false ends the transfer.
  std::function<bool()> opened;
  // Optional: asked before each body piece is looked at; false ends the transfer and the
  // piece is not written.
  std::function<bool()> proceed;
  // Optional: after each piece was written, with its size; false ends the transfer.
  std::function<bool(std::size_t)> written;

  // Takes the address rule of `rq` (its public_only and the exception).
  void take_address_rule(const HttpRequest& rq) {
    public_only = rq.public_only;
    public_only_exempt = rq.public_only_exempt;
  }
};

struct PartialGetResult {
  // The client's answer; Kind::Aborted when a callback or a file failure ended the transfer.
  HttpResult http;
  std::optional<HttpHead> head;           // the answer's head, when it arrived
  std::optional<WriteMode> decision;      // once decided
  std::optional<PartialFileError> file_error;
  std::uint64_t written = 0;  // body bytes this request wrote to the partial file
};

Task<PartialGetResult> fetch_to_partial(HttpClient& client, PartialGet get);

// Why a download failed, in words for the person at the screen (Chinese, never an address):
// "服务器返回 404（文件不存在）" for an error status, "连接中断" and the like for a transfer.
std::string download_status_reason(long status);
std::string download_transfer_reason(const HttpError& e);

}  // namespace orvanta::util
