#pragma once
// The media transfers of perception and synthesis tasks: the input media GET, the reference
// image GET and the product PUT. Each transfer makes its own HTTP client, used for that one
// exchange and dropped with it; only http and https addresses are fetched (also after a
// redirect). The addresses come from the platform's task, so a transfer connects only outward
// (auth/chosen_url.hpp: public addresses that are none of this machine's, judged on each
// connection after name resolution and on every redirect hop, never through a proxy); the one
// exception is the API base's own address and port when the API base gives its host as an
// address, where the platform may serve its media beside its API. An address refused so fails
// the transfer with "媒体地址指向本机或内网，已拒绝" before any connection is made.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/shell.hpp"
#include "engine/capabilities.hpp"
#include "util/result.hpp"
#include "util/runtime.hpp"

namespace orvanta::task {

// The whole exchange of every transfer, body included.
inline constexpr std::chrono::seconds kTransferTimeout{120};

// The address without its query and fragment: signed URLs carry their credentials there, so
// this is the form that goes into error texts and logs.
std::string url_without_query(std::string_view url);

class InputFetch;
struct MediaLimitForTests;

// The size bound of a task's input download: the media limit of the task's model within the
// memory budget (perception_media_limit_mb, task/holding.hpp). Only the one input fetch
// (InputFetch, task/input_fetch.hpp) makes it, from the task's model: no step downloads an input
// under a bound of its own.
class MediaLimit {
 public:
  std::uint64_t bytes() const { return bytes_; }
  // In whole MB (what the texts name).
  std::uint64_t mb() const { return bytes_ / 1'048'576; }

 private:
  explicit MediaLimit(std::uint64_t bytes) : bytes_(bytes) {}
  std::uint64_t bytes_ = 0;
  friend class InputFetch;
  friend struct MediaLimitForTests;  // the transfers' own tests
};

namespace perception {

// The extra bound on reading the input media's body, counted from the response head:
// max(120, announced ÷ 1,572,864) seconds when the head announces a length above 0, else 600.
std::chrono::seconds body_read_bound(std::optional<std::uint64_t> announced_length);

struct MediaDownloadError {
  enum class Kind {
    Failed,    // the transfer failed; `message` says why
    TooLarge,  // the media passed the size limit; `bytes` is the count to report
    NoRoom,    // the media found no room in memory; `bytes` is the size to wait room for
  };
  Kind kind = Kind::Failed;
  std::string message;
  std::uint64_t bytes = 0;
};

// GET of the input media, read whole into memory. A non-2xx status is an error. The read stops
// as soon as the body passes the limit (max_bytes), and a head announcing more is refused
// before any of its body is kept: TooLarge then carries the announced length, or (with no
// usable announcement) the bytes received when the read stopped. When the body bound elapses
// first the message is "媒体下载超时（{}s，{} 字节）" (the bound, the announced length or 0).
// `room`, when given, is asked for room for the media as its size becomes known: the length a
// head announces (within max_bytes), else the bytes received, asked for ahead in growing steps.
// Without room the read stops, keeping nothing: NoRoom then carries the announced length, or
// max_bytes when the body announced none (or passed its announcement).
util::Task<Result<engine::Bytes, MediaDownloadError>> download_media(
    std::string url, MediaLimit limit, std::function<bool(std::uint64_t)> room = {});

}  // namespace perception

namespace synthesis {

// The extension of the reference image file: the text of the key after its last "." (the whole
// key without a "."), when that is 1 to 5 bytes long; "png" otherwise.
std::string init_image_extension(const std::optional<std::string>& init_media_key);
// "sd-ref-{inference id}.{extension}"
std::string init_image_file_name(std::string_view inference_id, const std::optional<std::string>& init_media_key);

// GET of the reference image, written to "sd-ref-{id}.{ext}" directly in the client's private
// temporary folder (a file of that name is replaced) as it arrives. A name containing a path
// separator is refused. The read stops once the body passes the limit, and a head announcing
// more is refused before any of its body is kept: "参考图超过 {limit.mb()}MB 上限（当前 {} 字节）"
// with the announced length or the bytes received when the read stopped. Any other error is
// the inner text (the status, the transfer's, the name's or the file system's). The disk keeps
// engine::run_once::private_disk_floor(app) free: without room for the limit above it nothing is
// fetched ("磁盘剩余空间不足（需保留 {} MiB），未下载"), and a write that would pass it stops the
// read ("…，已停止下载"). No file is left behind on error.
util::Task<Result<std::filesystem::path>> download_init_image(core::AppHandle app, std::string url,
                                                              std::string inference_id,
                                                              std::optional<std::string> init_media_key,
                                                              MediaLimit limit);

// PUT of the product with "Content-Type" set to its mime type; a 2xx head is success. A non-2xx
// answer gives "PUT {url without query} {status and reason}" (the answer's body is not kept);
// a transport failure or time-out its own text.
util::Task<Status<>> upload_product(std::string url, engine::SynthesisOutput output);

// Removes the reference image file; errors are ignored; nothing happens without a path.
void clean_init_image(const std::optional<std::filesystem::path>& path);

}  // namespace synthesis

}  // namespace orvanta::task
