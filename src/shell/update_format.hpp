#pragma once
// What a verified update package holds, judged by its own bytes before it is placed: a signature
// says who made a file, not which kind of file it is. A program file ("bin") must be an x86-64
// ELF executable; the Debian package ("deb") must be an `ar` archive whose first member is
// `debian-binary` and whose control archive (`control.tar`, `.gz`, `.xz` or `.zst`) holds a
// `control` file naming the package orvanta at the version offered.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace orvanta::shell::updater {

// The Debian package's name in its control file.
inline constexpr std::string_view kDebPackageName = "orvanta";
// No control archive is larger (a few KiB in practice), compressed or decompressed, nor its
// control file.
inline constexpr std::uint64_t kMaxControlArchiveBytes = std::uint64_t(16) << 20;
// The most memory the xz decoder of a control archive may take: above the 65 MiB of xz's largest
// preset (a 64 MiB dictionary), far below the dictionary a file may declare.
inline constexpr std::uint64_t kMaxControlDecoderBytes = std::uint64_t(80) << 20;
inline constexpr std::uint64_t kMaxControlFileBytes = std::uint64_t(1) << 20;
// The members looked at for the control archive, `debian-binary` included.
inline constexpr int kMaxDebMembers = 16;

// Why the first bytes of a file are not an x86-64 ELF executable (ELF magic, 64-bit,
// little-endian, machine x86-64, an executable or position-independent one), in Chinese; nullopt
// when they are.
std::optional<std::string> program_file_fault(std::string_view head);

// The fields of a Debian control file the update is held to.
struct DebControl {
  std::string package;
  std::string version;
};

// Reads the first paragraph of a control file: "Field: value" lines (field names in any case),
// a line starting with a space or tab continues the field before it. `Package` and `Version`
// must each be there once, on one line, not empty; blanks around a value are dropped. The error
// is a Chinese text.
Result<DebControl> parse_deb_control(std::string_view text);

// Reads `size` bytes at `offset` into `out` (false when it cannot); the package's bytes.
using ReadAt = std::function<bool(std::uint64_t offset, std::size_t size, char* out)>;

// The control fields of a Debian package of `size` bytes; the error says, in Chinese, why it is
// no Debian package or what could not be read.
Result<DebControl> read_deb_control(const ReadAt& read, std::uint64_t size);
Result<DebControl> read_deb_control_bytes(std::string_view bytes);

// Judges the open package `fd` (readable) as the kind `kind` ("bin" or "deb") of the version
// offered: the refusal in Chinese, or ok.
Status<> check_package_format(int fd, std::string_view kind, std::string_view version);

}  // namespace orvanta::shell::updater
