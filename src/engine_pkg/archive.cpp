#include "engine_pkg/archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <iterator>
#include <memory>
#include <system_error>

#include "engine_pkg/policy.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"
#include "util/os_error.hpp"
#include "util/text.hpp"

namespace orvanta::engine_pkg {

using util::path_text;

namespace {
constexpr std::string_view kLog = "engine_pkg";
constexpr std::string_view kGatherCollision = "_gather_collision";
constexpr std::size_t kReadBlock = 32 * 1024;
std::atomic<std::uint64_t> g_max_unpacked{16ull * 1024 * 1024 * 1024};
std::atomic<std::uint64_t> g_max_members{kMaxMembers};

struct ReadCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteCloser {
  void operator()(archive* a) const { archive_write_free(a); }
};
using ReadPtr = std::unique_ptr<archive, ReadCloser>;
using WritePtr = std::unique_ptr<archive, WriteCloser>;

std::string archive_text(archive* a) {
  const char* s = archive_error_string(a);
  return s ? std::string(s) : std::string("archive error");
}

// A member name as a path relative to the destination: no absolute name, no "..", no empty
// result. nullopt when the member would leave the destination.
std::optional<fs::path> contained_relative(std::string_view name) {
  if (name.empty() || name.front() == '/') return std::nullopt;
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  fs::path out;
  std::size_t pos = 0;
  while (pos <= name.size()) {
    std::size_t next = name.find('/', pos);
    if (next == std::string_view::npos) next = name.size();
    std::string_view part = name.substr(pos, next - pos);
    pos = next + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::nullopt;
    out /= std::string(part);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// True when root/rel is a regular file reached through real directories only: no component
// is a symbolic link, so the file lies inside root (root itself is a real path).
bool regular_file_inside(const fs::path& root, const fs::path& rel) {
  fs::path at = root;
  struct stat st {};
  for (auto it = rel.begin(); it != rel.end(); ++it) {
    at /= *it;
    if (::lstat(at.c_str(), &st) != 0) return false;
    const bool last = std::next(it) == rel.end();
    if (last ? !S_ISREG(st.st_mode) : !S_ISDIR(st.st_mode)) return false;
  }
  return true;
}

std::size_t depth_of(const fs::path& rel) { return static_cast<std::size_t>(std::distance(rel.begin(), rel.end())); }

// Folders and executables at most rwxr-xr-x, other files at most rw-r--r--; the owner can
// always enter and change a folder (so it can be removed).
mode_t member_perm(mode_t perm, bool is_dir) {
  perm &= 0777;
  if (is_dir) return (perm | 0700) & 0755;
  return (perm & 0111) ? (perm & 0755) : (perm & 0644);
}

// libarchive does not read zip's compression method 9 (Deflate64) and tells so only in words.
bool refuses_deflate64(std::string_view libarchive_text) {
  return libarchive_text.find("compression method (9") != std::string_view::npos ||
         libarchive_text.find("deflation-64") != std::string_view::npos;
}

// A zip member that cannot be read; Deflate64 is named in plain words.
std::string zip_read_error(archive* a, std::string_view member) {
  std::string text = archive_text(a);
  if (refuses_deflate64(text)) {
    return "不支持的 zip 压缩格式 Deflate64（成员 " + std::string(member) + "），请使用 deflate、bzip2、xz 或 zstd";
  }
  return text;
}

using Opener = std::function<int(archive*)>;

// What becomes of one member.
enum class Take { Write, Skip };

// One archive unpacked below one destination: the reader, the secure disk writer and the bound
// on what the members unpack to.
class Unpacker {
 public:
  Unpacker(ArchiveKind kind, std::uint64_t counted) : is_zip_(kind == ArchiveKind::Zip), unpacked_(counted) {}

  Status<> prepare(const fs::path& dest, const Opener& open);
  Status<> unpack();
  std::uint64_t unpacked() const { return unpacked_; }

 private:
  Status<> count_member(const std::string& name);
  Status<> count(std::uint64_t bytes, const std::string& name);
  Result<Take> admit(archive_entry* e, const std::string& name);
  Result<Take> admit_hardlink(archive_entry* e, const std::string& name, const char* raw_link);
  Result<Take> refuse(std::string zip_error, std::string tar_warning);
  Status<> copy_data(const std::string& name);
  std::string read_error(std::string_view member) {
    return is_zip_ ? zip_read_error(in_.get(), member) : archive_text(in_.get());
  }

  bool is_zip_;
  fs::path root_;
  ReadPtr in_;
  WritePtr out_;
  std::uint64_t cap_ = max_unpacked_bytes();
  std::uint64_t unpacked_ = 0;
  std::uint64_t members_ = 0;
  std::uint64_t max_members_ = max_members();
  util::DiskFloor floor_ = package_disk_floor();
};

// Bytes the disk is to take: within the bound, and the disk's floor kept (its free space read
// again after every MiB).
Status<> Unpacker::count(std::uint64_t bytes, const std::string& name) {
  unpacked_ += bytes;
  if (unpacked_ > cap_) return err_text(fmt::format("解压后的大小超出上限（{} 字节）: {}", cap_, name));
  if (!floor_.keeps(-1, root_, unpacked_)) return err_text("解压失败: " + floor_.text());
  return {};
}

// Every member read counts, whether written or skipped: its place in the count and its entry.
Status<> Unpacker::count_member(const std::string& name) {
  if (++members_ > max_members_)
    return err_text(fmt::format("归档成员数超出上限（{} 个）: {}", max_members_, name));
  return count(kMemberCost, name);
}

// The destination made and resolved, the reader opened on the archive, the writer set up.
Status<> Unpacker::prepare(const fs::path& dest, const Opener& open) {
  std::error_code ec;
  fs::create_directories(dest, ec);
  if (ec) return err_text(util::os_error_zh(ec));
  // Members are written below the destination's real path, so the secure-symlink check of the
  // writer sees every component.
  root_ = fs::canonical(dest, ec);
  if (ec) return err_text(util::os_error_zh(ec));

  in_.reset(archive_read_new());
  out_.reset(archive_write_disk_new());
  if (!in_ || !out_) return err_text("out of memory");
  if (is_zip_) {
    archive_read_support_format_zip(in_.get());
  } else {
    archive_read_support_filter_gzip(in_.get());
    archive_read_support_format_tar(in_.get());
  }
  int flags = ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT;
  if (!is_zip_) flags |= ARCHIVE_EXTRACT_TIME;
  archive_write_disk_set_options(out_.get(), flags);
  archive_write_disk_set_standard_lookup(out_.get());

  if (open(in_.get()) != ARCHIVE_OK) return err_text(archive_text(in_.get()));
  return {};
}

// A member this archive may not hold: a zip fails, a tar goes on without it.
Result<Take> Unpacker::refuse(std::string zip_error, std::string tar_warning) {
  if (is_zip_) return err_text(std::move(zip_error));
  log::warn(kLog, "{}", tar_warning);
  return Take::Skip;
}

// Whether a member may be written, and where: inside the destination, not too deep, of a
// kind that is made at all, with the permissions bounded.
Result<Take> Unpacker::admit(archive_entry* e, const std::string& name) {
  if (archive_entry_is_encrypted(e)) return err_text("归档成员已加密，无法解压: " + name);
  auto rel = contained_relative(name);
  if (!rel) return refuse("归档成员路径越出解压目录: " + name, "跳过越出解压目录的归档成员: " + name);
  // A tree this deep is no engine package, and it could not be walked or removed again.
  if (depth_of(*rel) > kMaxMemberDepth)
    return err_text("归档成员目录层级过深（超过 " + std::to_string(kMaxMemberDepth) + " 层）: " + name);
  if (const char* raw_link = archive_entry_hardlink(e)) {
    auto linked = admit_hardlink(e, name, raw_link);
    if (!linked.ok() || linked.value() == Take::Skip) return linked;
  } else {
    const auto type = archive_entry_filetype(e);
    // Device files, FIFOs and sockets are never made.
    if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK)
      return refuse("归档成员类型不受支持: " + name, "跳过特殊文件成员: " + name);
  }
  archive_entry_set_perm(e, member_perm(archive_entry_perm(e), archive_entry_filetype(e) == AE_IFDIR));
  archive_entry_set_pathname(e, (root_ / *rel).c_str());
  return Take::Write;
}

// Only a regular file this archive already put inside may be linked: a link to a symbolic link
// would make the writer's chmod and data follow it out of the folder.
Result<Take> Unpacker::admit_hardlink(archive_entry* e, const std::string& name, const char* raw_link) {
  auto link_rel = contained_relative(raw_link);
  if (!link_rel) return refuse("归档成员硬链接越出解压目录: " + name, "跳过越出解压目录的硬链接: " + name);
  if (!regular_file_inside(root_, *link_rel))
    return refuse("归档成员硬链接的目标不是解压目录内已解出的普通文件: " + name,
                  "跳过目标不是已解出普通文件的硬链接: " + name + " -> " + raw_link);
  archive_entry_set_hardlink(e, (root_ / *link_rel).c_str());
  return Take::Write;
}

// The member's data blocks, counted against the bound as they are written (a block that goes
// back over written bytes counts only beyond them).
Status<> Unpacker::copy_data(const std::string& name) {
  std::uint64_t high = 0;
  for (;;) {
    const void* buf = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    const int rc = archive_read_data_block(in_.get(), &buf, &size, &offset);
    if (rc == ARCHIVE_EOF) return {};
    if (rc < ARCHIVE_WARN) return err_text(read_error(name));
    const std::uint64_t end = static_cast<std::uint64_t>(std::max<la_int64_t>(offset, 0)) + size;
    if (end > high) {
      if (auto st = count(end - high, name); !st.ok()) return st;
      high = end;
    }
    if (archive_write_data_block(out_.get(), buf, size, offset) < ARCHIVE_WARN)
      return err_text(name + ": " + archive_text(out_.get()));
  }
}

Status<> Unpacker::unpack() {
  for (;;) {
    archive_entry* e = nullptr;
    int rc = archive_read_next_header(in_.get(), &e);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) {
      const char* n = e ? archive_entry_pathname(e) : nullptr;
      return err_text(read_error(n ? n : ""));
    }
    const char* raw_name = archive_entry_pathname(e);
    const std::string name = raw_name ? raw_name : "";
    if (auto st = count_member(name); !st.ok()) return st;
    auto take = admit(e, name);
    if (!take.ok()) return make_err(std::move(take).error());
    if (take.value() == Take::Skip) continue;

    if (archive_write_header(out_.get(), e) < ARCHIVE_WARN) {
      // A member the secure writer refuses (it would write through a link).
      auto refused = refuse(name + ": " + archive_text(out_.get()),
                            "跳过无法安全写出的归档成员 " + name + ": " + archive_text(out_.get()));
      if (!refused.ok()) return make_err(std::move(refused).error());
      continue;
    }
    if (auto st = copy_data(name); !st.ok()) return st;
    if (archive_write_finish_entry(out_.get()) < ARCHIVE_WARN) return err_text(name + ": " + archive_text(out_.get()));
  }
  if (archive_write_close(out_.get()) < ARCHIVE_WARN) return err_text(archive_text(out_.get()));
  return {};
}

Status<> extract_with(ArchiveKind kind, const Opener& open, const fs::path& dest, std::uint64_t* counted = nullptr) {
  Unpacker u(kind, counted ? *counted : 0);
  if (auto st = u.prepare(dest, open); !st.ok()) return st;
  auto st = u.unpack();
  if (counted) *counted = u.unpacked();
  return st;
}

}  // namespace

ArchiveKind archive_kind_for(std::string_view file_name) {
  if (util::ends_with(file_name, ".tar.gz") || util::ends_with(file_name, ".tgz")) return ArchiveKind::TarGz;
  return ArchiveKind::Zip;
}

std::uint64_t max_unpacked_bytes() { return g_max_unpacked.load(); }
void set_max_unpacked_bytes(std::uint64_t n) { g_max_unpacked.store(n); }
std::uint64_t max_members() { return g_max_members.load(); }
void set_max_members(std::uint64_t n) { g_max_members.store(n); }

Status<> extract_archive(ArchiveKind kind, const fs::path& archive_path, const fs::path& dest, std::uint64_t* counted) {
  const std::string p = archive_path.string();
  return extract_with(
      kind, [&p](archive* a) { return archive_read_open_filename(a, p.c_str(), kReadBlock); }, dest, counted);
}

Status<> extract_targz(const fs::path& archive_path, const fs::path& dest) {
  return extract_archive(ArchiveKind::TarGz, archive_path, dest);
}
Status<> extract_zip(const fs::path& archive_path, const fs::path& dest) {
  return extract_archive(ArchiveKind::Zip, archive_path, dest);
}

Status<> extract_archive_bytes(ArchiveKind kind, std::string_view bytes, const fs::path& dest) {
  return extract_with(
      kind, [bytes](archive* a) { return archive_read_open_memory(a, bytes.data(), bytes.size()); }, dest);
}

void flatten_files(const fs::path& src, const fs::path& dest) {
  std::error_code ec;
  fs::recursive_directory_iterator it(src, fs::directory_options::skip_permission_denied, ec);
  if (ec) return;
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) {
      ec.clear();
      continue;
    }
    std::error_code sec;
    const fs::file_status st = it->symlink_status(sec);
    if (sec) continue;
    const fs::path target = dest / it->path().filename();
    std::error_code xec;
    const bool taken = fs::exists(fs::symlink_status(target, xec));
    if (fs::is_symlink(st)) {
      if (taken) continue;
      std::error_code lec;
      const fs::path to = fs::read_symlink(it->path(), lec);
      if (lec) continue;
      fs::create_symlink(to, target, lec);
    } else if (fs::is_regular_file(st)) {
      if (taken) continue;
      std::error_code cec;
      fs::copy_file(it->path(), target, fs::copy_options::none, cec);
    }
  }
}

Result<fs::path> locate_or_gather_package_root(const fs::path& x, std::string_view name) {
  const fs::path c = x / std::string(name);
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(c, ec);
  if (fs::is_directory(st)) return c;
  bool moved_aside = false;
  if (fs::exists(st)) {
    std::error_code mec;
    fs::rename(c, x / std::string(kGatherCollision), mec);
    if (mec) return err_text(util::os_error_zh(mec));
    moved_aside = true;
  }
  std::error_code cec;
  fs::create_directories(c, cec);
  if (cec) return err_text(util::os_error_zh(cec));
  std::vector<fs::path> entries;
  std::error_code lec;
  fs::directory_iterator it(x, lec);
  if (lec) return err_text(util::os_error_zh(lec));
  for (; it != fs::directory_iterator(); it.increment(lec)) {
    if (lec) break;
    entries.push_back(it->path());
  }
  for (const auto& e : entries) {
    const std::string n = path_text(e.filename());
    if (n == name || n == kGatherCollision) continue;
    std::error_code mec;
    fs::rename(e, c / e.filename(), mec);
    if (mec) return err_text("平铺包归拢失败: " + util::os_error_zh(mec));
  }
  if (moved_aside) {
    std::error_code mec;
    fs::rename(x / std::string(kGatherCollision), c / std::string(name), mec);
    if (mec) return err_text("平铺包归拢失败: " + util::os_error_zh(mec));
  }
  return c;
}

bool resolves_inside(const fs::path& p, const fs::path& dir) {
  std::error_code ec;
  const fs::path rp = fs::canonical(p, ec);
  if (ec) return false;
  const fs::path rd = fs::canonical(dir, ec);
  if (ec) return false;
  auto [a, b] = std::mismatch(rd.begin(), rd.end(), rp.begin(), rp.end());
  return a == rd.end() && b != rp.end();
}

}  // namespace orvanta::engine_pkg
