#pragma once
// The page's files, compiled into the program brotli-compressed, and how they are served:
// decompressed, with exact MIME types (the webview checks them for module scripts) and a
// strict content-security policy.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace orvanta::shell {

struct EmbeddedFile {
  std::string_view path;  // absolute, e.g. "/index.html"
  std::string_view data;  // brotli-compressed
  std::size_t size = 0;   // decompressed
};

// The page's files (generated at build time from the built page).
std::span<const EmbeddedFile> page_files();

// The file a request path names: "" and "/" mean "/index.html"; other paths match exactly
// (case-sensitive). nullptr for an unknown path.
const EmbeddedFile* find_page_file(std::span<const EmbeddedFile> files, std::string_view request_path);
inline const EmbeddedFile* find_page_file(std::string_view request_path) {
  return find_page_file(page_files(), request_path);
}

// The file's contents, decompressed; none when the stored data does not decompress to exactly
// `size` bytes.
std::optional<std::string> page_file_contents(const EmbeddedFile& file);

// MIME type by the extension of the path (case-insensitive); "application/octet-stream" for
// an unknown one.
std::string_view mime_type_for(std::string_view path);

// The page's own background (--bg of the page's styles). The window and the webview show it
// wherever the page has not painted yet, so that the window is never light before the page.
inline constexpr std::string_view kPageBackground = "#060913";

// The policy every page response carries: everything from the page's own origin alone (images
// and fonts also from data URLs), no plug-ins, no framing. It names no outside origin: what the
// platform names (the avatar) the client fetches and hands over as a data URL.
std::string_view content_security_policy();

}  // namespace orvanta::shell
