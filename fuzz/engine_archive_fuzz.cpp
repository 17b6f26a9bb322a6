// Extraction of an engine package archive given as bytes: the first byte picks the reader
// (gzip tar or zip), the rest is the archive. Everything is unpacked into a fresh folder "x"
// beside a folder "outside" of bystanders (a file, a folder and a file in it) that members can
// name through links ("../outside/secret" from the destination). After every run:
//   - nothing new lies beside the destination;
//   - every bystander keeps its type, mode, content and link count, and the folders their
//     entries;
//   - inside the destination, no symbolic link has a second name (a hard link to a link is how
//     a chmod or a write gets out), and every file with several names has all of them inside.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <system_error>

#include "engine_pkg/archive.hpp"
#include "util/fs.hpp"

namespace fs = std::filesystem;

namespace {

struct Bystander {
  const char* rel;
  bool dir;
  mode_t mode;
  const char* content;
};
constexpr Bystander kBystanders[] = {
    {"secret", false, 0600, "keep"},
    {"dir", true, 0700, nullptr},
    {"dir/inner", false, 0640, "inner"},
};

void check(bool ok) {
  if (!ok) std::abort();
}

void make_bystanders(const fs::path& outside) {
  check(::mkdir(outside.c_str(), 0700) == 0);
  for (const auto& b : kBystanders) {
    const fs::path p = outside / b.rel;
    if (b.dir) {
      check(::mkdir(p.c_str(), b.mode) == 0);
    } else {
      check(orvanta::util::atomic_write(p, b.content, b.mode).ok());
    }
    check(::chmod(p.c_str(), b.mode) == 0);
  }
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    out.insert(it->path().filename().string());
  check(!ec);
  return out;
}

void check_bystanders(const fs::path& outside) {
  check(names_in(outside) == std::set<std::string>{"dir", "secret"});
  check(names_in(outside / "dir") == std::set<std::string>{"inner"});
  for (const auto& b : kBystanders) {
    const fs::path p = outside / b.rel;
    struct stat st {};
    check(::lstat(p.c_str(), &st) == 0);
    check((st.st_mode & 07777) == b.mode);
    if (b.dir) {
      check(S_ISDIR(st.st_mode));
    } else {
      check(S_ISREG(st.st_mode) && st.st_nlink == 1);
      auto text = orvanta::util::read_file(p);
      check(text.ok() && text.value() == b.content);
    }
  }
}

void check_links_inside(const fs::path& dest) {
  std::map<std::pair<dev_t, ino_t>, std::pair<nlink_t, nlink_t>> shared;  // names inside, names in all
  std::error_code ec;
  fs::recursive_directory_iterator it(dest, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    struct stat st {};
    check(::lstat(it->path().c_str(), &st) == 0);
    if (S_ISDIR(st.st_mode)) continue;
    if (S_ISLNK(st.st_mode)) check(st.st_nlink == 1);
    if (st.st_nlink > 1) {
      auto& seen = shared[{st.st_dev, st.st_ino}];
      ++seen.first;
      seen.second = st.st_nlink;
    }
  }
  for (const auto& [id, counts] : shared) check(counts.first == counts.second);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const fs::path base = [] {
    std::string tmpl = (fs::temp_directory_path() / "engine_archive_fuzz.XXXXXX").string();
    char* made = ::mkdtemp(tmpl.data());
    check(made != nullptr);
    make_bystanders(fs::path(made) / "outside");
    return fs::path(made);
  }();
  orvanta::engine_pkg::set_max_unpacked_bytes(64u << 20);
  const fs::path dest = base / "x";
  const fs::path outside = base / "outside";
  const auto kind = (data[0] & 1) ? orvanta::engine_pkg::ArchiveKind::Zip : orvanta::engine_pkg::ArchiveKind::TarGz;
  std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  (void)orvanta::engine_pkg::extract_archive_bytes(kind, bytes, dest);

  auto beside = names_in(base);
  beside.erase("x");
  check(beside == std::set<std::string>{"outside"});
  check_bystanders(outside);
  check_links_inside(dest);

  std::error_code ec;
  orvanta::util::remove_tree(dest, ec);
  check(!ec);
  return 0;
}
