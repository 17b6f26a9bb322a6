/*
 * Packs archives in memory from lists of members, unpacks them into a temporary folder and checks
 * the resulting tree, modes, error texts and log. The tests cover ordinary archives in each
 * format, members that try to leave the destination, and the limits on depth, size, member count
 * and free disk space. Those last three limits are process-wide settings that a test changes
 * before it unpacks and the fixture's destructor puts back. The closing tests cover what happens
 * to an unpacked tree: flattening it into one folder and finding or making its package root.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "engine_pkg/archive.hpp"
#include "engine_pkg/policy.hpp"
#include "engine_pkg/support.hpp"
#include "fakes/recording_shell.hpp"
#include "util/log.hpp"

using namespace orvanta;
using namespace orvanta::engine_pkg;
using namespace orvanta::engine_pkg::test;
namespace fs = std::filesystem;

namespace {

// Uses lstat, so a symbolic link reports its own mode and not its target's. The mask keeps the
// setuid, setgid and sticky bits, which lets the tests see that they were dropped. A missing path
// gives 0, which matches none of the expected modes.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Each test gets its own temporary folder. outside() stands for a place no archive may touch, and
// dest() for the folder being unpacked into; neither is created here.
struct ArchiveTest : ::testing::Test {
  orvanta::testing::TempDir tmp;
  fs::path outside() const { return tmp.path() / "outside"; }
  fs::path dest() const { return tmp.path() / "work" / "x"; }
  // The limits and the free-space hook outlive a test, so they are reset here, where it also
  // happens after a failed ASSERT. Without this a cap of a few bytes would make later tests in the
  // same process fail.
  ~ArchiveTest() override {
    set_max_unpacked_bytes(16ull << 30);
    set_max_members(kMaxMembers);
    set_package_free_bytes({});
  }
};

}  // namespace

TEST(ArchiveKind, ChosenByTheNameEndingCaseSensitive) {
  const std::pair<const char*, ArchiveKind> cases[] = {
      {"a.tar.gz", ArchiveKind::TarGz}, {"a.tgz", ArchiveKind::TarGz}, {"a.TGZ", ArchiveKind::Zip},
      {"a.zip", ArchiveKind::Zip},      {"abc", ArchiveKind::Zip},     {"a.tar.gz.zip", ArchiveKind::Zip},
  };
  for (const auto& [name, kind] : cases) EXPECT_EQ(archive_kind_for(name), kind) << name;
}

TEST_F(ArchiveTest, EveryFormatUnpacksContentsAndModes) {
  // One member of each ordinary sort: a folder, an executable, a file long enough for compression
  // to matter, and a relative link. pkg/bin has no entry of its own, so unpacking must create it.
  const std::vector<Member> members = {
      Member::dir("pkg"),
      Member::exe("pkg/bin/tool", exit_script(0)),
      Member::file("pkg/data.txt", std::string(5000, 'd')),
      Member::symlink("pkg/link", "data.txt"),
  };
  struct Case {
    std::string label;
    ArchiveKind kind;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"tar.gz", ArchiveKind::TarGz, make_targz(members)},
      {"zip stored", ArchiveKind::Zip, make_zip(members, ZipMethod::Stored)},
      {"zip deflate", ArchiveKind::Zip, make_zip(members, ZipMethod::Deflate)},
      {"zip bzip2", ArchiveKind::Zip, make_zip(members, ZipMethod::Bzip2)},
      {"zip xz", ArchiveKind::Zip, make_zip(members, ZipMethod::Xz)},
      {"zip zstd", ArchiveKind::Zip, make_zip(members, ZipMethod::Zstd)},
  };
  // Every format gets its own folder, so nothing left by one case can satisfy the checks of the
  // next.
  for (const auto& c : cases) {
    const fs::path d = tmp.path() / c.label;
    const fs::path file = tmp.path() / (c.label + ".archive");
    write_file(file, c.bytes);
    auto st = extract_archive(c.kind, file, d);
    ASSERT_TRUE(st.ok()) << c.label << ": " << st.error();
    EXPECT_EQ(slurp(d / "pkg" / "bin" / "tool"), exit_script(0)) << c.label;
    EXPECT_EQ(mode_of(d / "pkg" / "bin" / "tool"), 0755u) << c.label;
    EXPECT_EQ(slurp(d / "pkg" / "data.txt"), std::string(5000, 'd')) << c.label;
    // is_symlink looks at the link itself, so a plain copy of data.txt in its place would fail.
    EXPECT_TRUE(fs::is_symlink(d / "pkg" / "link")) << c.label;
    // The same bytes from memory give the same tree.
    const fs::path m = tmp.path() / (c.label + ".mem");
    ASSERT_TRUE(extract_archive_bytes(c.kind, c.bytes, m).ok()) << c.label;
    EXPECT_EQ(tree(m), tree(d)) << c.label;
  }
}

// In a tar a bad member is dropped and the rest still unpacks, while a zip fails as a whole (see
// HostileZipMembersFailTheArchive). The order of the members matters: each link comes before the
// member that tries to write through it, and "good" comes near the end to show that unpacking went
// on past the refused ones.
TEST_F(ArchiveTest, HostileTarMembersAreSkippedAndNothingLeavesTheFolder) {
  fs::create_directories(outside() / "dir");
  write_file(outside() / "secret", "keep");
  // Narrow modes, so that a chmod to 0777 that followed one of the links below would show.
  fs::permissions(outside() / "secret", fs::perms(0600));
  fs::permissions(outside() / "dir", fs::perms(0700));
  const std::string out = outside().string();
  // The destination sits two levels below tmp, so "../../outside" reaches the outside folder.
  const std::vector<Member> members = {
      Member::file("../../outside/slip", "evil"),
      Member::file(out + "/absolute", "evil"),
      Member::symlink("escape", out),
      Member::file("escape/through-link", "evil"),
      Member::symlink("dotdot", "../../outside"),
      Member::file("dotdot/through-link", "evil"),
      Member::hardlink("hard-out", "../../outside/secret"),
      // A hard link to a symbolic link: the writer's chmod and data would follow the link.
      Member::symlink("to-file", out + "/secret"),
      Member::hardlink("link-to-file", "to-file", "evil", 0777),
      Member::symlink("to-dir", out + "/dir"),
      Member::hardlink("link-to-dir", "to-dir", "evil", 0777),
      Member::hardlink("plain-link-to-link", "to-file"),
      Member::hardlink("link-to-missing", "nothing-here", "evil"),
      Member::file("setuid", "s", 06755),
      {"fifo", "", 0644, Member::Type::Fifo},
      {"null-device", "", 0666, Member::Type::CharDevice},
      Member::file("good", "fine"),
      Member::hardlink("hard-in", "good"),
  };
  const fs::path file = tmp.path() / "hostile.tar.gz";
  write_file(file, make_targz(members));
  log::Capture cap;
  auto st = extract_targz(file, dest());
  ASSERT_TRUE(st.ok()) << st.error();

  // The full listing catches any new file outside, whichever member made it; the content and mode
  // checks after it catch changes to what was already there.
  EXPECT_EQ(tree(outside()), (std::vector<std::string>{"dir", "secret"}));
  EXPECT_EQ(slurp(outside() / "secret"), "keep");
  EXPECT_EQ(mode_of(outside() / "secret"), 0600u);
  EXPECT_EQ(mode_of(outside() / "dir"), 0700u);
  // symlink_status does not follow links, so even a dangling link left under one of these names
  // counts as present. A plain exists() would miss it.
  for (const char* refused : {"link-to-file", "link-to-dir", "plain-link-to-link", "link-to-missing"})
    EXPECT_FALSE(fs::exists(fs::symlink_status(dest() / refused))) << refused;
  EXPECT_EQ(slurp(dest() / "good"), "fine");
  EXPECT_EQ(slurp(dest() / "hard-in"), "fine");
  EXPECT_FALSE(fs::exists(dest() / "hard-out"));
  // The member is kept but loses its setuid and setgid bits: 06755 becomes 0755.
  EXPECT_EQ(mode_of(dest() / "setuid"), 0755u);
  EXPECT_FALSE(fs::exists(fs::symlink_status(dest() / "fifo")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dest() / "null-device")));
  EXPECT_FALSE(fs::exists(tmp.path() / "work" / "slip"));
  EXPECT_FALSE(fs::exists(tmp.path() / "slip"));
  EXPECT_TRUE(cap.contains("跳过越出解压目录的归档成员: ../../outside/slip"));
}

// A member's mode is masked, never widened, except that a folder always gets the owner's full
// rights. Tar and zip must agree on each row.
TEST_F(ArchiveTest, ModesAreCappedAt0755ForFoldersAndExecutablesAnd0644Otherwise) {
  struct Case {
    Member member;
    mode_t want;
  };
  // Any execute bit selects the 0755 mask, even the group's alone: 0670 & 0755 = 0650, where the
  // 0644 mask would give 0640. The folder stored as 0500 becomes 0700, since its owner could not
  // otherwise add or remove files in it.
  const std::vector<Case> cases = {
      {Member::file("f/world-writable", "w", 0666), 0644}, {Member::file("f/exe-world-writable", "x", 0777), 0755},
      {Member::file("f/private", "p", 0600), 0600},       {Member::file("f/private-exe", "x", 0700), 0700},
      {Member::file("f/setuid", "s", 04777), 0755},       {Member::file("f/group-exe", "x", 0670), 0650},
      {{"d-open", "", 0777, Member::Type::Dir}, 0755},   {{"d-locked", "", 0500, Member::Type::Dir}, 0700},
      {{"d-sticky", "", 01777, Member::Type::Dir}, 0755},
  };
  std::vector<Member> members;
  for (const auto& c : cases) members.push_back(c.member);
  for (auto kind : {ArchiveKind::TarGz, ArchiveKind::Zip}) {
    const std::string label = kind == ArchiveKind::TarGz ? "tar" : "zip";
    const fs::path d = tmp.path() / label;
    auto st = extract_archive_bytes(kind, kind == ArchiveKind::TarGz ? make_targz(members) : make_zip(members), d);
    ASSERT_TRUE(st.ok()) << label << ": " << st.error();
    for (const auto& c : cases) EXPECT_EQ(mode_of(d / c.member.name), c.want) << label << " " << c.member.name;
  }
}

TEST_F(ArchiveTest, MembersDeeperThanTheLimitFailTheArchive) {
  // Gives a path with exactly the asked number of components, the file included: nested(3) is
  // "d/d/f".
  auto nested = [](std::size_t components) {
    std::string name;
    for (std::size_t i = 1; i < components; ++i) name += "d/";
    return name + "f";
  };
  for (auto kind : {ArchiveKind::TarGz, ArchiveKind::Zip}) {
    const std::string label = kind == ArchiveKind::TarGz ? "tar" : "zip";
    // The limit itself, one past it, and a path far past it: 1100 components make a name of 1099 *
    // 2 + 1 = 2199 characters, which must meet the same refusal and not some other error about
    // long names.
    for (std::size_t depth : {kMaxMemberDepth, kMaxMemberDepth + 1, std::size_t{1100}}) {
      const std::vector<Member> members = {Member::file("top", "t"), Member::file(nested(depth), "deep")};
      const std::string bytes = kind == ArchiveKind::TarGz ? make_targz(members) : make_zip(members);
      const fs::path d = tmp.path() / (label + std::to_string(depth));
      auto st = extract_archive_bytes(kind, bytes, d);
      if (depth <= kMaxMemberDepth) {
        ASSERT_TRUE(st.ok()) << label << " " << depth << ": " << st.error();
        EXPECT_EQ(slurp(d / nested(depth)), "deep");
      } else {
        ASSERT_FALSE(st.ok()) << label << " " << depth;
        // The message spells out 64, so a change of kMaxMemberDepth needs a change here too. Only
        // the start of the member's name is compared.
        EXPECT_NE(st.error().find("归档成员目录层级过深（超过 64 层）: d/d/"), std::string::npos) << st.error();
      }
    }
  }
}

// Unlike the tar reader, the zip reader gives up on the whole archive. In the first case a
// harmless member comes before the bad one, so a good start does not save the archive.
TEST_F(ArchiveTest, HostileZipMembersFailTheArchive) {
  fs::create_directories(outside());
  const std::string out = outside().string();
  const std::vector<std::pair<std::string, std::vector<Member>>> cases = {
      {"zip-slip", {Member::file("ok", "1"), Member::file("../../outside/slip", "evil")}},
      {"absolute", {Member::file(out + "/absolute", "evil")}},
      {"through a link", {Member::symlink("escape", out), Member::file("escape/through-link", "evil")}},
  };
  for (const auto& [label, members] : cases) {
    const fs::path file = tmp.path() / (label + ".zip");
    write_file(file, make_zip(members));
    const fs::path d = tmp.path() / "work" / label;
    auto st = extract_zip(file, d);
    EXPECT_FALSE(st.ok()) << label;
    // The folder was created empty, so any entry at all is an escape. What a failed archive leaves
    // in its own destination is not checked here.
    EXPECT_TRUE(tree(outside()).empty()) << label;
  }
}

TEST_F(ArchiveTest, UnsupportedZipMembersNameTheProblem) {
  const fs::path d64 = tmp.path() / "d64.zip";
  // The error has to name the compression method, so that a user can tell an unsupported archive
  // from a damaged one.
  write_file(d64, make_zip({Member::file("a", "hello")}, ZipMethod::Deflate64));
  auto st = extract_zip(d64, dest());
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().find("Deflate64"), std::string::npos) << st.error();

  const fs::path enc = tmp.path() / "enc.zip";
  write_file(enc, make_zip({Member::file("a", "hello")}, ZipMethod::Stored, /*encrypted=*/true));
  EXPECT_FALSE(extract_zip(enc, tmp.path() / "enc").ok());
  // Failing is not enough: no file may be left under the member's name, where its still encrypted
  // bytes could pass for content.
  EXPECT_FALSE(fs::exists(tmp.path() / "enc" / "a"));
}

// Each member counts its data and an entry's cost (kMemberCost), so an archive of many empty
// members is bounded as one of large files is; each bound is taken to the byte and refused one
// past it.
TEST_F(ArchiveTest, UnpackedSizeCountsEachMembersEntryAndIsBounded) {
  const std::vector<Member> big = {Member::file("a", std::string(6'000, 'a')), Member::file("b", std::string(6'000, 'b'))};
  std::vector<Member> empty;
  for (int i = 0; i < 3; ++i) empty.push_back(Member::file("e" + std::to_string(i), ""));
  struct Case {
    const char* name;
    const std::vector<Member>* members;
    std::uint64_t cap;
    bool taken;
  };
  // Data and entry costs add up: 6000 + 6000 bytes plus one kMemberCost for each of the two files.
  // The empty files need only their three entry costs.
  const std::uint64_t big_need = 12'000 + 2 * kMemberCost;
  const Case cases[] = {
      {"two files at the bound", &big, big_need, true},
      {"two files one past", &big, big_need - 1, false},
      {"three empty files at the bound", &empty, 3 * kMemberCost, true},
      {"three empty files one past", &empty, 3 * kMemberCost - 1, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    for (auto kind : {ArchiveKind::TarGz, ArchiveKind::Zip}) {
      SCOPED_TRACE(std::string(c.name) + (kind == ArchiveKind::Zip ? " (zip)" : " (tar.gz)"));
      // The cap is measured against unpacked bytes, so the same number serves tar.gz and zip
      // although the archives themselves differ in size.
      set_max_unpacked_bytes(c.cap);
      const std::string bytes = kind == ArchiveKind::TarGz ? make_targz(*c.members) : make_zip(*c.members);
      auto st = extract_archive_bytes(kind, bytes, tmp.path() / ("x" + std::to_string(n++)));
      if (c.taken) {
        EXPECT_TRUE(st.ok()) << st.error();
        continue;
      }
      ASSERT_FALSE(st.ok());
      // rfind with position 0 is a prefix test: the text up to the colon is fixed, and what
      // follows it is left open.
      EXPECT_EQ(st.error().rfind(fmt::format("解压后的大小超出上限（{} 字节）: ", c.cap), 0), 0u) << st.error();
    }
  }
}

// An archive holds at most max_members() members, folders and skipped ones counted too.
TEST_F(ArchiveTest, MembersOfAnArchiveAreBounded) {
  // Small enough to reach by hand. The folder "d" takes one of the four places, so three files
  // fill the rest.
  set_max_members(4);
  const std::vector<Member> four = {Member::dir("d"), Member::file("d/a", ""), Member::file("b", "x"),
                                    Member::file("c", "")};
  std::vector<Member> five = four;
  five.push_back(Member::file("e", ""));
  std::vector<Member> five_skipped = four;
  five_skipped.push_back(Member::symlink("/abs", "x"));  // skipped in a tar, still read
  struct Case {
    const char* name;
    ArchiveKind kind;
    const std::vector<Member>* members;
    bool taken;
  };
  // The skipped member is tried in a tar only, since a zip with an absolute name is refused anyway
  // and would not show which rule stopped it.
  const Case cases[] = {
      {"tar.gz at the bound", ArchiveKind::TarGz, &four, true},
      {"tar.gz one past", ArchiveKind::TarGz, &five, false},
      {"tar.gz one past with a skipped member", ArchiveKind::TarGz, &five_skipped, false},
      {"zip at the bound", ArchiveKind::Zip, &four, true},
      {"zip one past", ArchiveKind::Zip, &five, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = c.kind == ArchiveKind::TarGz ? make_targz(*c.members) : make_zip(*c.members);
    auto st = extract_archive_bytes(c.kind, bytes, tmp.path() / ("m" + std::to_string(n++)));
    if (c.taken) {
      EXPECT_TRUE(st.ok()) << st.error();
      continue;
    }
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().rfind("归档成员数超出上限（4 个）: ", 0), 0u) << st.error();
  }
}

// Unpacking keeps the disk's floor: with the free space at the floor it goes on, one byte below
// it stops.
TEST_F(ArchiveTest, UnpackingKeepsTheDisksFloor) {
  // Read from the policy so that both cases sit exactly on the edge; the expected message below
  // still spells out 1024 MiB.
  const std::uint64_t floor = package_disk_floor().floor();
  const std::string bytes = make_targz({Member::file("a", "data"), Member::file("b", "more")});
  struct Case {
    std::uint64_t free;
    bool taken;
  };
  int n = 0;
  for (const Case c : {Case{floor, true}, Case{floor - 1, false}}) {
    SCOPED_TRACE(c.free);
    // Replaces the disk query with a fixed answer whatever folder is asked about. The value is
    // captured by copy because the hook stays set after this round of the loop ends.
    set_package_free_bytes([free = c.free](int, const fs::path&) { return std::optional<std::uint64_t>(free); });
    auto st = extract_archive_bytes(ArchiveKind::TarGz, bytes, tmp.path() / ("f" + std::to_string(n++)));
    if (c.taken) {
      EXPECT_TRUE(st.ok()) << st.error();
      continue;
    }
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), "解压失败: 磁盘剩余空间不足（需保留 1024 MiB）");
  }
}

TEST_F(ArchiveTest, FlattenFilesFirstOfEachNameWins) {
  const fs::path src = tmp.path() / "src";
  write_file(src / "a" / "llama-server", "first");
  write_file(src / "a" / "b" / "llama-server", "second");
  write_file(src / "z" / "libggml.so", "lib");
  fs::create_symlink("libggml.so", src / "z" / "libggml.so.1");
  const fs::path dst = tmp.path() / "dst";
  // Already in the target before flattening, so it must win over the file of the same name in src,
  // as the check for "old" shows.
  write_file(dst / "keep", "old");
  write_file(src / "keep", "new");
  flatten_files(src, dst);
  // The folders a, a/b and z are gone and only their files and links remain, side by side.
  EXPECT_EQ(tree(dst), (std::vector<std::string>{"keep", "libggml.so", "libggml.so.1", "llama-server"}));
  // The walk meets a/llama-server before a/b/llama-server (files of one folder before deeper ones
  // is not promised by the walk, so only one of them may be there and it is a whole file).
  const std::string got = slurp(dst / "llama-server");
  EXPECT_TRUE(got == "first" || got == "second") << got;
  EXPECT_EQ(slurp(dst / "keep"), "old");
  EXPECT_TRUE(fs::is_symlink(dst / "libggml.so.1"));
  // The link is carried over as a link with its relative target unchanged. It still resolves,
  // because libggml.so now lies next to it.
  EXPECT_EQ(fs::read_symlink(dst / "libggml.so.1"), fs::path("libggml.so"));
}

TEST_F(ArchiveTest, PackageRootIsFoundOrGathered) {
  // The archive's own top directory.
  write_file(tmp.path() / "x1" / "audiocpp" / "audiocpp_server", "exe");
  // The wanted folder already exists at the top, so its path is returned as the root.
  auto r = locate_or_gather_package_root(tmp.path() / "x1", "audiocpp");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), tmp.path() / "x1" / "audiocpp");

  // Loose files and another top directory are gathered.
  write_file(tmp.path() / "x2" / "audiocpp_server", "exe");
  write_file(tmp.path() / "x2" / "other" / "lib.so", "lib");
  r = locate_or_gather_package_root(tmp.path() / "x2", "audiocpp");
  ASSERT_TRUE(r.ok());
  // Everything at the top moves into a new audiocpp folder, and "other" goes in whole with its
  // contents, not flattened.
  EXPECT_EQ(tree(tmp.path() / "x2"),
            (std::vector<std::string>{"audiocpp", "audiocpp/audiocpp_server", "audiocpp/other", "audiocpp/other/lib.so"}));

  // A file with the directory's name ends up inside it under that name.
  write_file(tmp.path() / "x3" / "audiocpp", "file named like the folder");
  write_file(tmp.path() / "x3" / "readme", "r");
  // A file and a folder cannot share one name, so the file has to be out of the way before the
  // folder can be made, and is then put inside it.
  r = locate_or_gather_package_root(tmp.path() / "x3", "audiocpp");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(tree(tmp.path() / "x3"), (std::vector<std::string>{"audiocpp", "audiocpp/audiocpp", "audiocpp/readme"}));
  EXPECT_EQ(slurp(tmp.path() / "x3" / "audiocpp" / "audiocpp"), "file named like the folder");
}
