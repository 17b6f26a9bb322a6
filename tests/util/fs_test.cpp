#include "util/fs.hpp"

#include <gtest/gtest.h>
#include "fakes/blocking_file.hpp"
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace orvanta::util {
namespace {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "orv-fs-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(path_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  fs::path path_;
};

mode_t mode_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

std::string content(const fs::path& p) {
  auto r = read_file(p);
  EXPECT_TRUE(r.ok()) << p;
  return r.ok() ? r.value() : std::string();
}

TEST(AtomicWrite, WritesWithTheGivenModeAndReplaces) {
  TempDir d;
  auto p = d.path() / "auth.json";
  ASSERT_TRUE(atomic_write(p, "secret", 0600).ok());
  EXPECT_EQ(content(p), "secret");
  EXPECT_EQ(mode_of(p), 0600u);

  auto q = d.path() / "config.json";
  ASSERT_TRUE(atomic_write(q, std::string("a\0b", 3)).ok());
  EXPECT_EQ(content(q), std::string("a\0b", 3));
  EXPECT_EQ(mode_of(q), 0644u);
  // Replacing a 0644 file with 0600 content leaves a 0600 file.
  ASSERT_TRUE(atomic_write(q, "new", 0600).ok());
  EXPECT_EQ(content(q), "new");
  EXPECT_EQ(mode_of(q), 0600u);
  ASSERT_TRUE(atomic_write(q, "").ok());
  EXPECT_EQ(content(q), "");
  EXPECT_EQ(d.names(), (std::vector<std::string>{"auth.json", "config.json"}));
}

// While tokens are written, no file in the folder is readable by others at any moment (the
// temporary file included).
TEST(AtomicWrite, TemporaryFileIsNeverWiderThanTheMode) {
  TempDir d;
  const std::string big(4 << 20, 'x');
  std::atomic<bool> stop{false};
  std::atomic<int> seen{0};
  std::atomic<int> wide{0};
  std::thread watcher([&] {
    while (!stop) {
      std::error_code ec;
      for (fs::directory_iterator it(d.path(), ec), end; !ec && it != end; it.increment(ec)) {
        struct stat st{};
        if (::lstat(it->path().c_str(), &st) != 0) continue;
        ++seen;
        if (st.st_mode & 077) ++wide;
      }
    }
  });
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(atomic_write(d.path() / "auth.json", big, 0600).ok());
  stop = true;
  watcher.join();
  EXPECT_GT(seen.load(), 0);
  EXPECT_EQ(wide.load(), 0);
  EXPECT_EQ(mode_of(d.path() / "auth.json"), 0600u);
}

TEST(AtomicWrite, FailureLeavesTheOldFileAndNoTemporary) {
  TempDir d;
  auto p = d.path() / "config.json";
  ASSERT_TRUE(atomic_write(p, "old").ok());

  // The write itself fails part-way (file size limit; works as root too).
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit small = saved;
  small.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  auto r = atomic_write(p, std::string(64 * 1024, 'n'));
  setrlimit(RLIMIT_FSIZE, &saved);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find(p.string()), std::string::npos) << r.error();
  EXPECT_EQ(content(p), "old");
  EXPECT_EQ(d.names(), (std::vector<std::string>{"config.json"}));

  // The rename fails: the target is a folder.
  fs::create_directory(d.path() / "sub");
  auto r2 = atomic_write(d.path() / "sub", "x");
  EXPECT_FALSE(r2.ok());
  EXPECT_TRUE(fs::is_directory(d.path() / "sub"));
  EXPECT_EQ(d.names(), (std::vector<std::string>{"config.json", "sub"}));

  // The folder does not exist.
  auto r3 = atomic_write(d.path() / "missing" / "x.json", "x");
  ASSERT_FALSE(r3.ok());
  EXPECT_NE(r3.error().find("missing"), std::string::npos) << r3.error();
}

// A writer killed between creating and renaming its temporary file leaves it behind; the next
// write into the folder removes every such file no live writer holds, and nothing else.
TEST(AtomicWrite, NextWriteRemovesLeftoverTemporaries) {
  TempDir d;
  struct Case {
    std::string name;
    bool removed;
  };
  const std::vector<Case> cases = {
      {".config.json.tmp-0123456789ab", true},
      {".auth.json.tmp-abcdef012345", true},
      {"config.json", false},
      {".config.json.tmp-0123456789AB", false},   // not our digits
      {".config.json.tmp-0123456789a", false},    // one digit short
      {"config.json.tmp-0123456789ab", false},    // no leading dot
      {".config.json.tmp-0123456789abc", false},  // one digit more
      {".config.json.bak-0123456789ab", false},
  };
  for (const auto& c : cases) std::ofstream(d.path() / c.name) << "partial token";
  // A temporary file whose writer is still at work (it holds the lock) stays.
  const std::string live = ".auth.json.tmp-fedcba987654";
  int held = ::open((d.path() / live).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);

  ASSERT_TRUE(atomic_write(d.path() / "other.json", "{}").ok());
  for (const auto& c : cases) EXPECT_EQ(fs::exists(d.path() / c.name), !c.removed) << c.name;
  EXPECT_TRUE(fs::exists(d.path() / live));
  EXPECT_EQ(content(d.path() / "other.json"), "{}");

  // Once its writer is gone, it is removed too (here by the folder's clean-up alone).
  ::close(held);
  EXPECT_EQ(remove_stale_temporaries(d.path()), 1u);
  EXPECT_FALSE(fs::exists(d.path() / live));
}

// The replacement without fsync: a reader meets the old or the new content, never a mix, and
// nothing but the file stays in the folder.
TEST(AtomicReplace, ReadersNeverSeeAMix) {
  TempDir d;
  const auto p = d.path() / "x.download.json";
  const std::string a(1 << 20, 'a'), b(2 << 20, 'b');
  ASSERT_TRUE(atomic_replace(p, a, 0600).ok());
  EXPECT_EQ(mode_of(p), 0600u);
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0}, mixed{0};
  std::thread reader([&] {
    while (!stop) {
      auto r = read_file(p);
      if (!r.ok()) continue;
      ++reads;
      if (r.value() != a && r.value() != b) ++mixed;
    }
  });
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(atomic_replace(p, i % 2 ? a : b, 0600).ok());
  stop = true;
  reader.join();
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(mixed.load(), 0);
  EXPECT_EQ(content(p), a);
  EXPECT_EQ(d.names(), (std::vector<std::string>{"x.download.json"}));
  // The rename fails: the target is a folder; no temporary stays.
  fs::create_directory(d.path() / "sub");
  EXPECT_FALSE(atomic_replace(d.path() / "sub", "x").ok());
  EXPECT_EQ(d.names(), (std::vector<std::string>{"sub", "x.download.json"}));
}

TEST(ReadFile, MissingFileNamesThePath) {
  TempDir d;
  auto r = read_file(d.path() / "nope.txt");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("nope.txt"), std::string::npos);
  EXPECT_NE(r.error().find(": 文件或目录不存在"), std::string::npos) << r.error();
}

// Whatever stands in a stored file's place, the reader answers at once: a regular file within
// the cap is read, anything else is refused like a missing file.
TEST(ReadStoredFile, OnlyRegularFilesWithinTheCap) {
  TempDir d;
  const fs::path p = d.path() / "config.json";
  auto sparse = [](const fs::path& f, off_t size) {
    const int fd = ::open(f.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
  };
  struct Case {
    const char* name;
    std::function<void()> make;
    std::optional<std::size_t> size;  // read, with this many bytes; none: refused
    const char* reason;               // in the refusal's text
  };
  constexpr auto cap = static_cast<off_t>(kStoredFileMaxBytes);
  const Case cases[] = {
      {"a regular file", [&] { std::ofstream(p) << R"({"设置":1})"; }, 12, nullptr},
      {"an empty file", [&] { std::ofstream{p}; }, 0, nullptr},
      {"a link to a regular file", [&] {
         std::ofstream(d.path() / "real") << "abc";
         fs::create_symlink(d.path() / "real", p);
       }, 3, nullptr},
      {"a file of the cap's size", [&] { sparse(p, cap); }, kStoredFileMaxBytes, nullptr},
      {"a file past the cap", [&] { sparse(p, cap + 1); }, std::nullopt, "文件过大"},
      {"a link to /dev/zero", [&] { fs::create_symlink("/dev/zero", p); }, std::nullopt, "不是普通文件"},
      {"a FIFO", [&] { testing::make_fifo(p); }, std::nullopt, "不是普通文件"},
      {"a folder", [&] { fs::create_directory(p); }, std::nullopt, "不是普通文件"},
      {"nothing", [] {}, std::nullopt, "文件或目录不存在"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& e : fs::directory_iterator(d.path())) fs::remove_all(e.path());
    c.make();
    std::optional<Result<std::string>> r;
    EXPECT_TRUE(testing::returns_without_blocking([&] { r.emplace(read_stored_file(p)); }, {p}));
    ASSERT_TRUE(r);
    if (c.size) {
      EXPECT_TRUE(r->ok()) << r->error();
      if (r->ok()) {
        EXPECT_EQ(r->value().size(), *c.size);
      }
    } else if (r->ok()) {
      ADD_FAILURE() << "read " << r->value().size() << " bytes";
    } else {
      EXPECT_NE(r->error().find("config.json"), std::string::npos) << r->error();
      EXPECT_NE(r->error().find(c.reason), std::string::npos) << r->error();
    }
  }
}

TEST(MakePrivateRoot, CreatesOrTightensOwnFoldersOnly) {
  TempDir d;
  const mode_t old_mask = ::umask(022);
  // Missing, with a missing parent: made 0700.
  EXPECT_FALSE(make_private_root(d.path() / "share" / "app"));
  EXPECT_EQ(mode_of(d.path() / "share" / "app"), 0700u);
  // An existing install's folder made by hand or by an older version.
  fs::create_directory(d.path() / "old");
  ::chmod((d.path() / "old").c_str(), 0755);
  EXPECT_FALSE(make_private_root(d.path() / "old"));
  EXPECT_EQ(mode_of(d.path() / "old"), 0700u);
  // A link to the folder: the folder it names is tightened, the link stays.
  fs::create_directory(d.path() / "elsewhere");
  ::chmod((d.path() / "elsewhere").c_str(), 0750);
  fs::create_directory_symlink(d.path() / "elsewhere", d.path() / "link");
  EXPECT_FALSE(make_private_root(d.path() / "link"));
  EXPECT_EQ(mode_of(d.path() / "elsewhere"), 0700u);
  EXPECT_TRUE(fs::is_symlink(d.path() / "link"));
  // No folder.
  std::ofstream(d.path() / "file") << "x";
  EXPECT_EQ(make_private_root(d.path() / "file"), std::errc::not_a_directory);
  // Another user's folder is left as it is (only root can make one here).
  if (::geteuid() == 0) {
    fs::create_directory(d.path() / "theirs");
    ::chmod((d.path() / "theirs").c_str(), 0755);
    ASSERT_EQ(::chown((d.path() / "theirs").c_str(), 65534, 65534), 0);
    EXPECT_EQ(make_private_root(d.path() / "theirs"), std::errc::operation_not_permitted);
    EXPECT_EQ(mode_of(d.path() / "theirs"), 0755u);
  }
  ::umask(old_mask);
}

TEST(MakeFilesPrivate, OwnRegularFilesBecome0600) {
  TempDir d;
  const fs::path logs = d.path() / "logs";
  fs::create_directory(logs);
  auto file = [](const fs::path& p, mode_t mode) {
    std::ofstream(p) << "line\n";
    ::chmod(p.c_str(), mode);
  };
  file(logs / "Orvanta.log", 0644);
  file(logs / "Orvanta_2026-01-01_00-00-00.log", 0666);
  file(logs / "llama-server.log.1", 0640);
  file(logs / "kept.log", 0600);
  file(logs / "owner-only.log", 0400);
  file(d.path() / "outside.log", 0644);
  fs::create_symlink(d.path() / "outside.log", logs / "link.log");
  fs::create_directory(logs / "sub");
  ::chmod((logs / "sub").c_str(), 0755);
  make_files_private(logs);
  EXPECT_EQ(mode_of(logs / "Orvanta.log"), 0600u);
  EXPECT_EQ(mode_of(logs / "Orvanta_2026-01-01_00-00-00.log"), 0600u);
  EXPECT_EQ(mode_of(logs / "llama-server.log.1"), 0600u);
  EXPECT_EQ(mode_of(logs / "kept.log"), 0600u);
  EXPECT_EQ(mode_of(logs / "owner-only.log"), 0400u);
  EXPECT_EQ(mode_of(d.path() / "outside.log"), 0644u);  // not through a link
  EXPECT_EQ(mode_of(logs / "sub"), 0755u);
}

TEST(SafeJoin, Table) {
  const fs::path dir = "/data/models";
  struct Case {
    std::string name;
    const char* reason;  // nullptr: accepted
  };
  const Case cases[] = {
      {"model.gguf", nullptr},
      {"中文 模型.bin", nullptr},
      {"..hidden", nullptr},
      {"...", nullptr},
      {"a\\b", nullptr},
      {"", "文件名为空"},
      {"/etc/passwd", "不能是绝对路径"},
      {"a/b", "不能包含路径分隔符"},
      {"../x", "不能包含路径分隔符"},
      {"x/", "不能包含路径分隔符"},
      {".", "不能是 . 或 .."},
      {"..", "不能是 . 或 .."},
      {std::string("a\0b", 3), "不能包含 NUL 字符"},
  };
  for (const auto& c : cases) {
    auto r = safe_join(dir, c.name);
    if (c.reason == nullptr) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
      EXPECT_EQ(r.value(), dir / c.name);
      EXPECT_EQ(r.value().parent_path(), dir);
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_TRUE(r.error().starts_with("非法文件名: ")) << r.error();
      EXPECT_TRUE(r.error().ends_with(std::string(": ") + c.reason)) << r.error();
    }
  }
  EXPECT_EQ(safe_join(dir, "../x").error(), "非法文件名: ../x: 不能包含路径分隔符");
  EXPECT_EQ(safe_join(dir, std::string("a\0b", 3)).error(), "非法文件名: a\\u{0}b: 不能包含 NUL 字符");
}

TEST(SafeJoinRelative, Table) {
  const fs::path dir = "/data/models";
  struct Case {
    std::string rel;
    bool ok;
  };
  const Case cases[] = {
      {"a.gguf", true},    {"qwen/q4/a.gguf", true}, {"", false},         {"/abs/a", false},
      {"a//b", false},     {"a/../b", false},        {"../a", false},     {"./a", false},
      {"a/./b", false},    {"a/", false},            {"a/..", false},     {std::string("a/\0", 3), false},
  };
  for (const auto& c : cases) {
    auto r = safe_join_relative(dir, c.rel);
    EXPECT_EQ(r.ok(), c.ok) << c.rel;
    if (r.ok()) {
      EXPECT_EQ(r.value(), dir / c.rel);
    } else {
      EXPECT_TRUE(r.error().starts_with("非法文件名: ")) << r.error();
    }
  }
}

TEST(PathText, LossyAndQuoted) {
  EXPECT_EQ(path_text("/tmp/中文"), "/tmp/中文");
  EXPECT_EQ(path_text(fs::path("/tmp/\xFF" "x")), "/tmp/\xEF\xBF\xBDx");
  struct Case {
    std::string raw, quoted;
  };
  const Case cases[] = {
      {"/a/b c", "\"/a/b c\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"l1\nl2\tt\rr", "\"l1\\nl2\\tt\\rr\""},
      {"esc\x1b" "del\x7f", "\"esc\\u{1b}del\\u{7f}\""},
      {"c1\xC2\x85", "\"c1\\u{85}\""},
      {"bad\xFF", "\"bad\xEF\xBF\xBD\""},
      {"中文", "\"中文\""},
  };
  for (const auto& c : cases) EXPECT_EQ(path_quoted(fs::path(c.raw)), c.quoted) << c.raw;
}

void write_text(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

// A chain of `depth` folders named "d" below dir, with a file at every level, made one level
// at a time so that the test itself never holds more than two descriptors.
void make_deep_tree(const fs::path& dir, int depth) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < depth; ++i) {
    const int f = ::openat(fd, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(f, 0) << i;
    ::close(f);
    ASSERT_EQ(::mkdirat(fd, "d", 0700), 0) << i;
    const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(next, 0) << i;
    ::close(fd);
    fd = next;
  }
  ::close(fd);
}

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST(RemoveTree, ATreeDeeperThanTheDescriptorLimitIsRemoved) {
  TempDir tmp;
  const fs::path top = tmp.path() / "deep";
  fs::create_directory(top);
  ASSERT_NO_FATAL_FAILURE(make_deep_tree(top, 1100));
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  // Room for what is open now and a little more, far below the tree's depth.
  low.rlim_cur = open_descriptors() + 24;
  ASSERT_LT(low.rlim_cur, 1100u);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::error_code ec;
  remove_tree(top, ec);
  setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_FALSE(fs::exists(fs::symlink_status(top)));
}

TEST(RemoveTree, LinksAreRemovedNotFollowed) {
  TempDir tmp;
  const fs::path outside = tmp.path() / "outside";
  fs::create_directories(outside / "sub");
  write_text(outside / "keep", "k");
  write_text(outside / "sub" / "keep", "k");
  const fs::path top = tmp.path() / "top";
  fs::create_directories(top / "a" / "b");
  write_text(top / "a" / "b" / "file", "x");
  fs::create_symlink(outside, top / "a" / "dir-link");
  fs::create_symlink(outside / "keep", top / "a" / "b" / "file-link");
  fs::create_symlink("missing", top / "dangling");
  fs::create_hard_link(outside / "keep", top / "hard");
  ::mkfifo((top / "a" / "fifo").c_str(), 0600);
  fs::create_symlink(outside, tmp.path() / "top-link");

  for (const fs::path& p : {top, tmp.path() / "top-link", tmp.path() / "missing", outside / "no" / "such"}) {
    std::error_code ec = std::make_error_code(std::errc::io_error);
    remove_tree(p, ec);
    EXPECT_FALSE(ec) << p << ": " << ec.message();
    EXPECT_FALSE(fs::exists(fs::symlink_status(p))) << p;
  }
  EXPECT_EQ(content(outside / "keep"), "k");
  EXPECT_EQ(content(outside / "sub" / "keep"), "k");
  EXPECT_EQ(fs::hard_link_count(outside / "keep"), 1u);

  // A plain file is removed like a folder.
  write_text(tmp.path() / "plain", "p");
  std::error_code ec;
  remove_tree(tmp.path() / "plain", ec);
  EXPECT_FALSE(ec);
  EXPECT_EQ(tmp.names(), std::vector<std::string>{"outside"});
}

}  // namespace
}  // namespace orvanta::util
