#pragma once
// Reader of a server-sent event stream as the local engines write it: lines cut at LF (a CR
// before it is tolerated), "data:" lines only, their payload trimmed, "[DONE]" skipped.
//
// Chunks are fed as they arrive. Complete lines are handled straight from the chunk; only the
// unfinished tail of a chunk is kept, so every received byte is scanned once and copied at most
// once. The unfinished line is bounded: a line longer than the bound stops the reader.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace orvanta::engine {

class SseReader {
 public:
  static constexpr std::size_t kDefaultMaxLine = 1 << 20;  // 1 MiB

  explicit SseReader(std::size_t max_line_bytes = kDefaultMaxLine) : max_(max_line_bytes) {}

  // Feeds one received chunk. on_payload(std::string_view) is called for the payload of every
  // line the chunk completes, in order; the view is valid only during the call. Gives false
  // (and ignores all further input) once a line is longer than the bound.
  template <class F>
  bool feed(std::string_view chunk, F&& on_payload);

  bool overflowed() const { return overflowed_; }
  std::size_t max_line_bytes() const { return max_; }
  // Bytes of the unfinished line.
  std::size_t pending() const { return buf_.size(); }

  // The payload of one line (without its LF), or none when the line carries no event: shorter
  // than 5 bytes after trimming, not "data:", or the payload "[DONE]". Invalid UTF-8 is
  // replaced by U+FFFD; `scratch` holds the decoded text when a replacement was needed.
  static std::optional<std::string_view> payload_of(std::string_view line, std::string& scratch);

 private:
  std::string buf_;      // the unfinished line
  std::string scratch_;  // decoded text of a line with invalid UTF-8
  std::size_t max_;
  bool overflowed_ = false;
};

template <class F>
bool SseReader::feed(std::string_view chunk, F&& on_payload) {
  if (overflowed_) return false;
  std::size_t pos = 0;
  if (!buf_.empty()) {
    // Finish the line begun in an earlier chunk.
    const std::size_t lf = chunk.find('\n');
    if (lf == std::string_view::npos) {
      if (buf_.size() + chunk.size() > max_) {
        overflowed_ = true;
        buf_.clear();
        buf_.shrink_to_fit();
        return false;
      }
      buf_.append(chunk);
      return true;
    }
    if (buf_.size() + lf > max_) {
      overflowed_ = true;
      buf_.clear();
      buf_.shrink_to_fit();
      return false;
    }
    buf_.append(chunk.substr(0, lf));
    if (auto p = payload_of(buf_, scratch_)) on_payload(*p);
    buf_.clear();
    pos = lf + 1;
  }
  while (pos < chunk.size()) {
    const std::size_t lf = chunk.find('\n', pos);
    if (lf == std::string_view::npos) {
      if (chunk.size() - pos > max_) {
        overflowed_ = true;
        return false;
      }
      buf_.assign(chunk.substr(pos));
      return true;
    }
    if (lf - pos > max_) {
      overflowed_ = true;
      return false;
    }
    if (auto p = payload_of(chunk.substr(pos, lf - pos), scratch_)) on_payload(*p);
    pos = lf + 1;
  }
  return true;
}

}  // namespace orvanta::engine
