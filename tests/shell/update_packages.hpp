#pragma once
// Update packages of both kinds, made in memory for the updater's tests: an ELF program file with
// a chosen header, and a Debian package (an `ar` archive) with a chosen control file, control
// archive compression and member names.
#include <archive.h>
#include <archive_entry.h>
#include <lzma.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace orvanta::shell::updater::test {

// The fields of an ELF header the updater reads.
struct ElfHeader {
  unsigned char elf_class = 2;  // ELFCLASS64
  unsigned char data = 1;       // ELFDATA2LSB
  unsigned type = 2;            // ET_EXEC
  unsigned machine = 62;        // EM_X86_64
};

// A program file: a 64-byte ELF header, then `body`.
inline std::string elf_file(std::string_view body, ElfHeader h = {}) {
  std::string s(64, '\0');
  s[0] = '\x7f';
  s[1] = 'E';
  s[2] = 'L';
  s[3] = 'F';
  s[4] = static_cast<char>(h.elf_class);
  s[5] = static_cast<char>(h.data);
  s[6] = 1;  // EV_CURRENT
  s[16] = static_cast<char>(h.type & 0xff);
  s[17] = static_cast<char>(h.type >> 8);
  s[18] = static_cast<char>(h.machine & 0xff);
  s[19] = static_cast<char>(h.machine >> 8);
  s += body;
  return s;
}

// A tar of the files given (name, content), compressed as `filter` says: "gz", "xz", "zst" or
// "" for none.
inline std::string tar_of(const std::vector<std::pair<std::string, std::string>>& files, std::string_view filter) {
  std::unique_ptr<archive, int (*)(archive*)> out(archive_write_new(), archive_write_free);
  if (filter == "gz") archive_write_add_filter_gzip(out.get());
  if (filter == "xz") archive_write_add_filter_xz(out.get());
  if (filter == "zst") archive_write_add_filter_zstd(out.get());
  archive_write_set_format_gnutar(out.get());
  std::string bytes(std::size_t(1) << 20, '\0');
  std::size_t used = 0;
  archive_write_open_memory(out.get(), bytes.data(), bytes.size(), &used);
  for (const auto& [name, content] : files) {
    std::unique_ptr<archive_entry, void (*)(archive_entry*)> e(archive_entry_new(), archive_entry_free);
    archive_entry_set_pathname(e.get(), name.c_str());
    archive_entry_set_filetype(e.get(), AE_IFREG);
    archive_entry_set_perm(e.get(), 0644);
    archive_entry_set_size(e.get(), static_cast<la_int64_t>(content.size()));
    archive_write_header(out.get(), e.get());
    archive_write_data(out.get(), content.data(), content.size());
  }
  archive_write_close(out.get());
  bytes.resize(used);
  return bytes;
}

// `bytes` compressed as `filter` says ("gz", "xz" or "zst"), as one stream.
inline std::string compressed(std::string_view bytes, std::string_view filter) {
  std::unique_ptr<archive, int (*)(archive*)> out(archive_write_new(), archive_write_free);
  if (filter == "gz") archive_write_add_filter_gzip(out.get());
  if (filter == "xz") archive_write_add_filter_xz(out.get());
  if (filter == "zst") archive_write_add_filter_zstd(out.get());
  archive_write_set_format_raw(out.get());
  archive_write_set_bytes_in_last_block(out.get(), 1);
  std::string packed(std::size_t(1) << 20, '\0');
  std::size_t used = 0;
  archive_write_open_memory(out.get(), packed.data(), packed.size(), &used);
  std::unique_ptr<archive_entry, void (*)(archive_entry*)> e(archive_entry_new(), archive_entry_free);
  archive_entry_set_pathname(e.get(), "data");
  archive_entry_set_filetype(e.get(), AE_IFREG);
  archive_write_header(out.get(), e.get());
  archive_write_data(out.get(), bytes.data(), bytes.size());
  archive_write_close(out.get());
  packed.resize(used);
  return packed;
}

// `bytes` compressed `layers` times over as `filter` says, each layer compressing the one inside.
inline std::string layered(std::string bytes, std::string_view filter, int layers) {
  for (int i = 0; i < layers; ++i) bytes = compressed(bytes, filter);
  return bytes;
}

// The xz stream `xz` with its first block declaring an LZMA2 dictionary of `dict_bytes` instead
// of its own; its data, made with the smaller one, decodes alike. Empty when `xz` is no xz stream.
inline std::string with_xz_dictionary(std::string xz, std::uint32_t dict_bytes) {
  constexpr std::size_t kStreamHeader = 12;
  auto* bytes = reinterpret_cast<std::uint8_t*>(xz.data());
  lzma_stream_flags flags{};
  if (xz.size() <= kStreamHeader || lzma_stream_header_decode(&flags, bytes) != LZMA_OK) return {};
  lzma_filter filters[LZMA_FILTERS_MAX + 1];
  lzma_block block{};
  block.version = 0;
  block.check = flags.check;
  block.filters = filters;
  block.header_size = lzma_block_header_size_decode(bytes[kStreamHeader]);
  if (lzma_block_header_decode(&block, nullptr, bytes + kStreamHeader) != LZMA_OK) return {};
  static_cast<lzma_options_lzma*>(filters[0].options)->dict_size = dict_bytes;
  const std::uint32_t size = block.header_size;
  const bool ok = lzma_block_header_size(&block) == LZMA_OK && block.header_size == size &&
                  lzma_block_header_encode(&block, bytes + kStreamHeader) == LZMA_OK;
  for (std::size_t i = 0; filters[i].id != LZMA_VLI_UNKNOWN; ++i) std::free(filters[i].options);
  return ok ? xz : std::string();
}

// An `ar` member: its header (name padded as dpkg-deb writes it, or as `name` says), its data,
// and the padding byte of an odd length.
inline std::string ar_member(std::string_view name, std::string_view data) {
  std::string s = fmt::format("{:<16}{:<12}{:<6}{:<6}{:<8}{:<10}`\n", name, 0, 0, 0, 100644, data.size());
  s += data;
  if (data.size() % 2) s.push_back('\n');
  return s;
}

inline std::string control_text(std::string_view package, std::string_view version) {
  return fmt::format(
      "Package: {}\nVersion: {}\nArchitecture: amd64\nMaintainer: Orvanta <dev@orvanta.example>\n"
      "Description: Orvanta supply client\n shares an idle GPU\n",
      package, version);
}

struct DebParts {
  std::string control = control_text("orvanta", "0.5.0");
  std::string control_name = "./control";
  std::string filter = "gz";  // of the control archive
  std::string first = "debian-binary";
  std::string extra;       // when set, the data of a member "_extra" before the control archive
  bool gnu_names = false;  // "name/" as GNU ar writes them
  std::string data = "the program's files";
  // When set, the control archive's bytes as they are (its member still named by `filter`).
  std::optional<std::string> control_archive;
};

// The control archive deb_file makes of `p`, before its compression.
inline std::string control_tar_of(const DebParts& p) {
  return tar_of({{p.control_name, p.control}, {"./md5sums", "x  usr/bin/orvanta\n"}}, "");
}

// A Debian package: debian-binary, control.tar.<filter>, data.tar.xz.
inline std::string deb_file(const DebParts& p = {}) {
  const auto name = [&](std::string n) { return p.gnu_names ? n + "/" : n; };
  const std::string control_member = p.filter.empty() ? "control.tar" : "control.tar." + p.filter;
  return "!<arch>\n" + ar_member(name(p.first), "2.0\n") + (p.extra.empty() ? "" : ar_member(name("_extra"), p.extra)) +
         ar_member(name(control_member),
                   p.control_archive ? *p.control_archive
                                     : tar_of({{p.control_name, p.control}, {"./md5sums", "x  usr/bin/orvanta\n"}}, p.filter)) +
         ar_member(name("data.tar.xz"), tar_of({{"./usr/bin/orvanta", p.data}}, "xz"));
}

}  // namespace orvanta::shell::updater::test
