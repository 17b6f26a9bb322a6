#include "shell/page_files.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "util/text.hpp"

namespace orvanta::shell {

const EmbeddedFile* find_page_file(std::span<const EmbeddedFile> files, std::string_view request_path) {
  if (request_path.empty() || request_path == "/") request_path = "/index.html";
  for (const EmbeddedFile& f : files) {
    if (f.path == request_path) return &f;
  }
  return nullptr;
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
  return "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' https: data:; "
         "font-src 'self' data:; connect-src 'self'; object-src 'none'; base-uri 'self'; "
         "form-action 'self'; frame-ancestors 'none'";
}

std::string with_csp_meta(std::string_view html) {
  // Find "<head" followed by '>' or attributes, case-insensitive.
  std::string lower = util::ascii_lower(html);
  std::size_t pos = 0;
  while ((pos = lower.find("<head", pos)) != std::string::npos) {
    char next = pos + 5 < lower.size() ? lower[pos + 5] : '\0';
    if (next == '>' || next == ' ' || next == '\t' || next == '\n' || next == '\r') break;
    pos += 5;
  }
  if (pos == std::string::npos) return std::string(html);
  std::size_t close = lower.find('>', pos);
  if (close == std::string::npos) return std::string(html);
  std::string out;
  out.reserve(html.size() + 400);
  out.append(html.substr(0, close + 1));
  out.append("<meta http-equiv=\"Content-Security-Policy\" content=\"");
  out.append(content_security_policy());
  out.append("\">");
  out.append(html.substr(close + 1));
  return out;
}

}  // namespace orvanta::shell
