/*
 * Finds a page file by request path, unpacks its brotli data and supplies the MIME type and
 * content policy for serving it. The functions share no state and report failure through their
 * results: nullptr for an unknown path, nullopt for data that does not unpack as recorded. An
 * unknown extension is no failure and gets a general type.
 */
#include "shell/page_files.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <brotli/decode.h>

#include "util/text.hpp"

namespace orvanta::shell {

const EmbeddedFile* find_page_file(std::span<const EmbeddedFile> files, std::string_view request_path) {
  if (request_path.empty() || request_path == "/") request_path = "/index.html";
  // The pointer returned refers into files, so it is valid as long as that table is.
  for (const EmbeddedFile& f : files) {
    if (f.path == request_path) return &f;
  }
  return nullptr;
}

std::optional<std::string> page_file_contents(const EmbeddedFile& file) {
  std::string out(file.size, '\0');
  // Passed in as the room available and set to the bytes written. Data that unpacks to more than
  // size fails in the decoder; data that unpacks to less is caught by the comparison below.
  std::size_t decoded = file.size;
  BrotliDecoderResult r = BrotliDecoderDecompress(file.data.size(), reinterpret_cast<const uint8_t*>(file.data.data()),
                                                  &decoded, reinterpret_cast<uint8_t*>(out.data()));
  if (r != BROTLI_DECODER_RESULT_SUCCESS || decoded != file.size) return std::nullopt;
  return out;
}

std::string_view mime_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 20> kTypes = {{
      {"html", "text/html"},
      {"htm", "text/html"},
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"css", "text/css"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"ico", "image/x-icon"},
      {"woff2", "font/woff2"},
      {"woff", "font/woff"},
      {"ttf", "font/ttf"},
      {"otf", "font/otf"},
      {"wasm", "application/wasm"},
      {"txt", "text/plain"},
  }};
  std::size_t slash = path.rfind('/');
  // The dot is looked for after the last slash, so "/v1.2/readme" has no extension, while
  // "/img/A.PNG" gives "png".
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == name.size()) return "application/octet-stream";
  std::string ext = util::ascii_lower(name.substr(dot + 1));
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return type;
  }
  return "application/octet-stream";
}

std::string_view content_security_policy() {
  return "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
         "font-src 'self' data:; connect-src 'self'; object-src 'none'; base-uri 'self'; "
         "form-action 'self'; frame-ancestors 'none'";
}

}  // namespace orvanta::shell
