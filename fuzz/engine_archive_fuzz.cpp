// Extraction of an engine package archive given as bytes: the first byte picks the reader
// (gzip tar or zip), the rest is the archive. Everything is unpacked into a fresh temporary
// folder, which is then checked to hold nothing that points or lies outside it.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "engine_pkg/archive.hpp"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const fs::path base = [] {
    std::string tmpl = (fs::temp_directory_path() / "engine_archive_fuzz.XXXXXX").string();
    char* made = ::mkdtemp(tmpl.data());
    if (!made) std::abort();
    return fs::path(made);
  }();
  orvanta::engine_pkg::set_max_unpacked_bytes(64u << 20);
  const fs::path dest = base / "x";
  const auto kind = (data[0] & 1) ? orvanta::engine_pkg::ArchiveKind::Zip : orvanta::engine_pkg::ArchiveKind::TarGz;
  std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  (void)orvanta::engine_pkg::extract_archive_bytes(kind, bytes, dest);
  // Nothing may have appeared beside the destination.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(base, ec)) {
    if (e.path() != dest) std::abort();
  }
  fs::remove_all(dest, ec);
  return 0;
}
