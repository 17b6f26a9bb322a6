#include "shell/update_format.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <lzma.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <memory>
#include <vector>

#include "shell/updater_install.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace orvanta::shell::updater {

namespace {

constexpr std::string_view kLog = "updater";

// ELF header fields (System V ABI): the identification bytes and the 16-bit type and machine.
constexpr std::string_view kElfMagic = "\x7f" "ELF";
constexpr std::size_t kElfHeaderBytes = 64;  // Elf64_Ehdr
constexpr unsigned char kElfClass64 = 2;
constexpr unsigned char kElfDataLsb = 1;
constexpr unsigned kElfTypeExec = 2;
constexpr unsigned kElfTypeDyn = 3;
constexpr unsigned kElfMachineX86_64 = 62;

constexpr std::string_view kArMagic = "!<arch>\n";
constexpr std::size_t kArHeaderBytes = 60;

unsigned u16_le(std::string_view s, std::size_t at) {
  return static_cast<unsigned char>(s[at]) | (static_cast<unsigned>(static_cast<unsigned char>(s[at + 1])) << 8);
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// One member header of an `ar` archive: its name (dpkg's padded form or GNU ar's "name/") and
// the size of its data, which starts right after the header and is padded to an even length.
struct ArMember {
  std::string name;
  std::uint64_t size = 0;
};

std::optional<ArMember> ar_member(std::string_view h) {
  if (h.size() != kArHeaderBytes || h.substr(58, 2) != "`\n") return std::nullopt;
  std::string_view name = h.substr(0, 16);
  while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
  if (!name.empty() && name.back() == '/') name.remove_suffix(1);
  std::string_view digits = h.substr(48, 10);
  while (!digits.empty() && digits.back() == ' ') digits.remove_suffix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t size = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    size = size * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return ArMember{std::string(name), size};
}

// The control archive's compression by its member name: the one filter its name says, no other
// (an xz archive is read by decompress_xz).
std::optional<int> control_filter(std::string_view name) {
  if (name == "control.tar.gz") return ARCHIVE_FILTER_GZIP;
  if (name == "control.tar.zst") return ARCHIVE_FILTER_ZSTD;
  return std::nullopt;
}

// The compression whose magic `data` starts with, among those an archive may be packed in, or
// none. A tar starts with its first entry's name: each magic holds bytes no name of a control
// archive holds (bzip2's "BZh" is taken only with the block magic after it).
std::optional<std::string_view> compression_magic(std::string_view data) {
  struct Magic {
    std::string_view bytes;
    std::string_view name;
  };
  static constexpr Magic kMagics[] = {
      {"\x1f\x8b", "gzip"},
      {"\x28\xb5\x2f\xfd", "zstd"},
      {std::string_view("\xfd" "7zXZ\0", 6), "xz"},
      {"\x04\x22\x4d\x18", "lz4"},
  };
  for (const Magic& m : kMagics)
    if (util::starts_with(data, m.bytes)) return m.name;
  // "BZh", the block size digit, then the first block's magic: "BZh" alone may start a name.
  if (data.size() >= 10 && util::starts_with(data, "BZh") && data[3] >= '1' && data[3] <= '9' &&
      data.substr(4, 6) == "\x31\x41\x59\x26\x53\x59") {
    return "bzip2";
  }
  return std::nullopt;
}

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};

constexpr std::size_t kUnpackPiece = 64 * 1024;

std::string unreadable_text(std::string_view member_name) {
  return fmt::format("控制信息成员 {} 无法读取", member_name);
}
std::string too_large_text() { return "Debian 软件包的控制信息过大"; }

// The xz control archive, decompressed, within kMaxControlArchiveBytes and with the decoder held
// to kMaxControlDecoderBytes: a dictionary larger than that is refused before it is allocated.
Result<std::string> decompress_xz(std::string_view member_name, std::string_view data) {
  lzma_stream s = LZMA_STREAM_INIT;
  if (lzma_stream_decoder(&s, kMaxControlDecoderBytes, LZMA_CONCATENATED) != LZMA_OK) return err_text("内存不足");
  struct End {
    lzma_stream& s;
    ~End() { lzma_end(&s); }
  } end{s};
  s.next_in = reinterpret_cast<const std::uint8_t*>(data.data());
  s.avail_in = data.size();
  std::string out;
  std::vector<std::uint8_t> piece(kUnpackPiece);
  for (;;) {
    s.next_out = piece.data();
    s.avail_out = piece.size();
    const lzma_ret r = lzma_code(&s, LZMA_FINISH);
    out.append(reinterpret_cast<const char*>(piece.data()), piece.size() - s.avail_out);
    if (out.size() > kMaxControlArchiveBytes) return err_text(too_large_text());
    if (r == LZMA_STREAM_END) return out;
    if (r == LZMA_MEMLIMIT_ERROR) {
      return err_text(fmt::format("Debian 软件包的控制信息解压需要 {} MiB 内存，超过上限 {} MiB",
                                  (lzma_memusage(&s) + (1u << 20) - 1) >> 20, kMaxControlDecoderBytes >> 20));
    }
    if (r != LZMA_OK) return err_text(unreadable_text(member_name));
  }
}

// One layer of the control archive's compression, as its member name says: the filter is
// appended, never bid for, so a stream compressed again inside it stays as it is (libarchive
// would otherwise stack a decoder, with its own window, for each layer it finds). Never past
// kMaxControlArchiveBytes (the decompression stops there), whatever its entries hold.
Result<std::string> decompress_once(std::string_view member_name, std::string_view data) {
  if (member_name == "control.tar") return std::string(data);
  if (member_name == "control.tar.xz") return decompress_xz(member_name, data);
  const auto filter = control_filter(member_name);
  if (!filter) return err_text(fmt::format("控制信息成员 {} 的格式不受支持", member_name));
  std::unique_ptr<archive, ArchiveFree> in(archive_read_new());
  if (!in) return err_text("内存不足");
  archive_entry* e = nullptr;
  if (archive_read_append_filter(in.get(), *filter) != ARCHIVE_OK || archive_read_support_format_raw(in.get()) != ARCHIVE_OK ||
      archive_read_open_memory(in.get(), data.data(), data.size()) != ARCHIVE_OK ||
      archive_read_next_header(in.get(), &e) != ARCHIVE_OK) {
    return err_text(unreadable_text(member_name));
  }
  std::string out;
  std::vector<char> piece(kUnpackPiece);
  for (;;) {
    const la_ssize_t got = archive_read_data(in.get(), piece.data(), piece.size());
    if (got < 0) return err_text(unreadable_text(member_name));
    if (got == 0) return out;
    out.append(piece.data(), static_cast<std::size_t>(got));
    if (out.size() > kMaxControlArchiveBytes) return err_text(too_large_text());
  }
}

// The control archive as a plain tar: read through one compression layer at most, as dpkg reads
// it; what is still compressed after it is refused, never decompressed again.
Result<std::string> control_tar(std::string_view member_name, std::string_view data) {
  auto tar = decompress_once(member_name, data);
  if (!tar.ok()) return tar;
  if (const auto inner = compression_magic(tar.value())) {
    log::warn(kLog, "the control member {} holds {} data inside its own compression", member_name, *inner);
    return err_text(fmt::format("控制信息成员 {} 中还套着一层 {} 压缩，控制信息最多只能压缩一层", member_name, *inner));
  }
  return tar;
}

// The `control` file of the control archive, a tar of its own.
Result<std::string> control_file(std::string_view member_name, std::string_view member) {
  auto tar = control_tar(member_name, member);
  if (!tar.ok()) return make_err(std::move(tar).error());
  std::unique_ptr<archive, ArchiveFree> in(archive_read_new());
  if (!in) return err_text("内存不足");
  if (archive_read_support_format_tar(in.get()) != ARCHIVE_OK ||
      archive_read_open_memory(in.get(), tar.value().data(), tar.value().size()) != ARCHIVE_OK) {
    return err_text(unreadable_text(member_name));
  }
  archive_entry* e = nullptr;
  for (;;) {
    const int r = archive_read_next_header(in.get(), &e);
    if (r == ARCHIVE_EOF) return err_text("控制信息中没有 control 文件");
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return err_text(unreadable_text(member_name));
    const char* raw = archive_entry_pathname(e);
    std::string_view name = raw ? raw : "";
    if (util::starts_with(name, "./")) name.remove_prefix(2);
    if (name != "control") continue;
    if (archive_entry_filetype(e) != AE_IFREG) return err_text("控制信息中的 control 不是普通文件");
    if (archive_entry_size(e) < 0 || static_cast<std::uint64_t>(archive_entry_size(e)) > kMaxControlFileBytes) {
      return err_text("控制信息中的 control 文件过大");
    }
    std::string text(static_cast<std::size_t>(archive_entry_size(e)), '\0');
    const la_ssize_t got = archive_read_data(in.get(), text.data(), text.size());
    if (got < 0 || static_cast<std::size_t>(got) != text.size()) return err_text("控制信息中的 control 文件无法读取");
    return text;
  }
}

// Stores one field of the paragraph when it is one the update is held to.
Status<> take_field(std::string_view name, std::string_view value, bool continued, DebControl& out, int& seen) {
  const std::string lower = util::ascii_lower(name);
  const int bit = lower == "package" ? 1 : (lower == "version" ? 2 : 0);
  if (!bit) return {};
  const char* field = bit == 1 ? "Package" : "Version";
  if (seen & bit) return err_text(fmt::format("control 文件中的 {} 出现了不止一次", field));
  if (continued) return err_text(fmt::format("control 文件中的 {} 不止一行", field));
  if (value.empty()) return err_text(fmt::format("control 文件中的 {} 为空", field));
  seen |= bit;
  (bit == 1 ? out.package : out.version) = std::string(value);
  return {};
}

}  // namespace

std::optional<std::string> program_file_fault(std::string_view head) {
  if (util::starts_with(head, kArMagic)) return "这是一个 Debian 软件包，不是程序文件";
  if (head.size() < kElfHeaderBytes || !util::starts_with(head, kElfMagic)) return "不是 ELF 程序文件";
  if (static_cast<unsigned char>(head[4]) != kElfClass64) return "不是 64 位 ELF 程序";
  if (static_cast<unsigned char>(head[5]) != kElfDataLsb) return "不是小端字节序的 ELF 程序";
  if (const unsigned machine = u16_le(head, 18); machine != kElfMachineX86_64) {
    return fmt::format("不是 x86-64 程序（机器类型 {}）", machine);
  }
  if (const unsigned type = u16_le(head, 16); type != kElfTypeExec && type != kElfTypeDyn) {
    return fmt::format("不是可执行的 ELF 程序（文件类型 {}）", type);
  }
  return std::nullopt;
}

Result<DebControl> parse_deb_control(std::string_view text) {
  DebControl out;
  int seen = 0;
  std::string name, value;
  bool continued = false, open = false;
  const auto close = [&]() -> Status<> {
    if (!open) return {};
    open = false;
    return take_field(name, trim_blanks(value), continued, out, seen);
  };
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (trim_blanks(line).empty()) {
      if (open || seen) break;  // the paragraph ends; blank lines before it are skipped
      continue;
    }
    if (line.front() == ' ' || line.front() == '\t') {
      if (!open) return err_text("control 文件的格式无效");
      continued = true;
      continue;
    }
    if (auto st = close(); !st.ok()) return make_err(std::move(st).error());
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return err_text("control 文件的格式无效");
    name = std::string(line.substr(0, colon));
    value = std::string(line.substr(colon + 1));
    continued = false;
    open = true;
  }
  if (auto st = close(); !st.ok()) return make_err(std::move(st).error());
  if (!(seen & 1)) return err_text("control 文件中没有 Package");
  if (!(seen & 2)) return err_text("control 文件中没有 Version");
  return out;
}

Result<DebControl> read_deb_control(const ReadAt& read, std::uint64_t size) {
  std::string magic(kArMagic.size(), '\0');
  if (size < magic.size() || !read(0, magic.size(), magic.data())) return err_text("不是 Debian 软件包（文件过短）");
  if (util::starts_with(magic, kElfMagic)) return err_text("这是一个程序文件，不是 Debian 软件包");
  if (magic != kArMagic) return err_text("不是 Debian 软件包（不是 ar 归档）");
  std::uint64_t at = kArMagic.size();
  for (int index = 0; index < kMaxDebMembers && at < size; ++index) {
    std::string header(kArHeaderBytes, '\0');
    if (size - at < kArHeaderBytes || !read(at, header.size(), header.data())) return err_text("Debian 软件包不完整");
    const auto member = ar_member(header);
    if (!member) return err_text("Debian 软件包的成员头无效");
    at += kArHeaderBytes;
    if (member->size > size - at) return err_text("Debian 软件包不完整");
    if (index == 0 && member->name != "debian-binary") return err_text("不是 Debian 软件包（第一个成员不是 debian-binary）");
    if (util::starts_with(member->name, "control.tar")) {
      if (member->size > kMaxControlArchiveBytes) return err_text(too_large_text());
      std::string tar(static_cast<std::size_t>(member->size), '\0');
      if (!read(at, tar.size(), tar.data())) return err_text("Debian 软件包无法读取");
      auto text = control_file(member->name, tar);
      if (!text.ok()) return make_err(std::move(text).error());
      return parse_deb_control(text.value());
    }
    at += member->size + (member->size & 1);
  }
  return err_text("Debian 软件包中没有控制信息（control.tar）");
}

Result<DebControl> read_deb_control_bytes(std::string_view bytes) {
  return read_deb_control(
      [bytes](std::uint64_t offset, std::size_t size, char* out) {
        if (offset > bytes.size() || size > bytes.size() - offset) return false;
        std::memcpy(out, bytes.data() + offset, size);
        return true;
      },
      bytes.size());
}

Status<> check_package_format(int fd, std::string_view kind, std::string_view version) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return err_text("无法读取下载的更新文件");
  const ReadAt read = [fd](std::uint64_t offset, std::size_t size, char* out) {
    std::size_t done = 0;
    while (done < size) {
      const ssize_t n = ::pread(fd, out + done, size - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  };
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (kind != kDebBundle) {
    std::string head(std::min<std::uint64_t>(size, kElfHeaderBytes), '\0');
    if (!read(0, head.size(), head.data())) return err_text("无法读取下载的更新文件");
    if (auto fault = program_file_fault(head)) {
      log::warn(kLog, "the update is no x86-64 program file: {}", *fault);
      return err_text(fmt::format("更新包不是本程序需要的 x86-64 程序文件（{}），已拒绝安装", *fault));
    }
    return {};
  }
  auto control = read_deb_control(read, size);
  std::optional<std::string> fault;
  if (!control.ok()) fault = control.error();
  else if (control.value().package != kDebPackageName) fault = fmt::format("软件包名是 “{}”", control.value().package);
  else if (control.value().version != version) fault = fmt::format("软件包版本是 “{}”", control.value().version);
  if (!fault) return {};
  log::warn(kLog, "the update is no Debian package of orvanta {}: {}", version, *fault);
  return err_text(fmt::format("更新包不是本程序需要的 orvanta {} 的 Debian 软件包（{}），已拒绝安装", version, *fault));
}

}  // namespace orvanta::shell::updater
