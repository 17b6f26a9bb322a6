// The memory the client may use, read from a tree of its own: /proc/meminfo bounded by the
// limit of the client's cgroup and of each cgroup above it, v2 (memory.max) and v1 (the memory
// controller's memory.limit_in_bytes).
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "fakes/temp_dir.hpp"
#include "util/machine_memory.hpp"

namespace orvanta::util {
namespace {

namespace fs = std::filesystem;
// Sizes below are worked out from these two, since the memory reader reports bytes while meminfo
// counts in kB: 16777216 kB is 16 GiB and 12582912 kB is 12 GiB.
constexpr std::uint64_t kMiB = 1'048'576;
constexpr std::uint64_t kGiB = 1024 * kMiB;

// A tree with 16 GiB of memory, 12 GiB of it available; `files` are written under it.
struct Tree {
  testing::TempDir dir;
  // The meminfo goes in first, so a case that listed proc/meminfo itself would replace it. Paths
  // must be relative: joining an absolute path would discard the temporary directory and write
  // outside it.
  explicit Tree(const std::map<std::string, std::string>& files) {
    write("proc/meminfo", "MemTotal:       16777216 kB\nMemFree:         1048576 kB\nMemAvailable:   12582912 kB\n");
    for (const auto& [path, text] : files) write(path, text);
  }
  // Opening the stream truncates, so a second write to a path replaces its whole text; the
  // memory-kill test relies on this to move from its earlier counts to its later ones. The unnamed
  // stream closes at the end of the statement, so the text is in the file before a reader opens
  // it.
  void write(const std::string& path, const std::string& text) {
    fs::create_directories((dir.path() / path).parent_path());
    std::ofstream(dir.path() / path) << text;
  }
};

std::string bytes(std::uint64_t n) { return std::to_string(n) + "\n"; }

// A tree and the memory read from it.
struct TreeCase {
  const char* name;
  std::map<std::string, std::string> files;
  // In bytes. The two are expected separately because they may come from different levels: the
  // lowest limit sets the total, the level with the least room sets what is available.
  std::uint64_t total, available;
};

// Returns void because ASSERT_TRUE leaves the function with a plain return. A tree that reads as
// nothing therefore skips the remaining cases, while the calling test carries on after this
// helper.
template <std::size_t N>
void expect_reads(const TreeCase (&cases)[N]) {
  for (const auto& c : cases) {
    // A new tree for each case, so a limit file left by one case cannot bound the next.
    Tree t(c.files);
    auto m = machine_memory(t.dir.path());
    ASSERT_TRUE(m) << c.name;
    EXPECT_EQ(m->total, c.total) << c.name;
    EXPECT_EQ(m->available, c.available) << c.name;
  }
}

// The room at a level is its limit less what is held, with inactive page cache counted as free:
// 2048 MiB - (768 - 256) MiB = 1536 MiB. The lowest result wins: with a parent at 3 GiB holding 1
// GiB and the client's own limit at 4 GiB holding nothing, the total is 3 GiB and 2 GiB is
// available.
TEST(MachineMemory, TheCgroupsLimitBoundsTheMachinesMemory) {
  const std::string own = "proc/self/cgroup";
  const std::string slice = "sys/fs/cgroup/user.slice/";
  // The directories mirror the path in the cgroup file, so a reader that climbs from app.scope
  // meets the slice's files next.
  const std::string app = slice + "app.scope/";
  // A v2 path comes from the line starting with 0::. The case with only a memory line has a
  // memory.max that would bound it to 1 GiB if it were read, so the machine's figures show that it
  // is passed over.
  const TreeCase cases[] = {
      {"no cgroup file: the machine's", {}, 16 * kGiB, 12 * kGiB},
      {"a v1 hierarchy only", {{own, "4:memory:/user.slice\n"}, {app + "memory.max", bytes(kGiB)}}, 16 * kGiB, 12 * kGiB},
      {"no limit anywhere", {{own, "0::/user.slice/app.scope\n"}, {app + "memory.max", "max\n"}}, 16 * kGiB, 12 * kGiB},
      {"the client's own limit, nothing held",
       {{own, "0::/user.slice/app.scope\n"}, {app + "memory.max", bytes(2 * kGiB)}, {app + "memory.current", bytes(0)}},
       2 * kGiB, 2 * kGiB},
      {"what the cgroup holds is not free, its inactive page cache is",
       {{own, "0::/user.slice/app.scope\n"},
        {app + "memory.max", bytes(2 * kGiB)},
        {app + "memory.current", bytes(768 * kMiB)},
        {app + "memory.stat", "anon 268435456\nfile 536870912\ninactive_file 268435456\n"}},
       2 * kGiB, 1536 * kMiB},
      {"a parent's lower limit",
       {{own, "0::/user.slice/app.scope\n"},
        {app + "memory.max", bytes(4 * kGiB)},
        {app + "memory.current", bytes(0)},
        {slice + "memory.max", bytes(3 * kGiB)},
        {slice + "memory.current", bytes(kGiB)}},
       3 * kGiB, 2 * kGiB},
      {"a limit above the machine's memory", {{own, "0::/\n"}, {"sys/fs/cgroup/memory.max", bytes(64 * kGiB)},
                                              {"sys/fs/cgroup/memory.current", bytes(0)}},
       16 * kGiB, 12 * kGiB},
      {"a limit whose use is unknown leaves no room", {{own, "0::/user.slice/app.scope\n"}, {app + "memory.max", bytes(kGiB)}},
       kGiB, 0},
      {"a path that climbs out of the tree stops at its root",
       {{own, "0::/../../etc\n"}, {"sys/fs/cgroup/memory.max", bytes(kGiB)}, {"sys/fs/cgroup/memory.current", bytes(0)}},
       kGiB, kGiB},
      {"a limit that is no number bounds nothing",
       {{own, "0::/user.slice/app.scope\n"}, {app + "memory.max", "lots\n"}}, 16 * kGiB, 12 * kGiB},
  };
  expect_reads(cases);
  // Without a meminfo of its own a tree tells nothing.
  testing::TempDir empty;
  EXPECT_FALSE(machine_memory(empty.path()));
  // This machine's own.
  auto here = machine_memory();
  // The real machine's figures are unknown here, so only their relation can be checked; a cgroup
  // with no room left may well report 0 available.
  ASSERT_TRUE(here);
  EXPECT_GT(here->total, 0u);
  EXPECT_LE(here->available, here->total);
}

// The v1 memory controller: its hierarchy found through mountinfo, memory.limit_in_bytes less
// what memory.usage_in_bytes holds past the reclaimable page cache, every level up.
TEST(MachineMemory, TheV1MemoryControllersLimitBoundsTheMachinesMemory) {
  const std::string own = "proc/self/cgroup";
  const std::string mounts = "proc/self/mountinfo";
  // The controllers may sit in different cgroups. Here pids and systemd name only /user.slice, so
  // taking the path from the wrong line would miss the limit set on app.scope.
  const std::string cgroups = "12:pids:/user.slice\n4:memory:/user.slice/app.scope\n1:name=systemd:/user.slice\n0::/\n";
  // In each line the path before the mount point is the part of the hierarchy being shown, and the
  // options at the end name the controller. The pids mount comes before the memory one, so taking
  // the first cgroup mount would look in the wrong directory.
  const std::string mounted =
      "31 22 0:28 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
      "32 31 0:29 / /sys/fs/cgroup/pids rw,relatime shared:9 - cgroup cgroup rw,pids\n"
      "35 31 0:32 / /sys/fs/cgroup/memory rw,relatime shared:12 - cgroup cgroup rw,memory\n";
  const std::string top = "sys/fs/cgroup/memory/";
  const std::string slice = top + "user.slice/";
  const std::string app = slice + "app.scope/";
  // v1 has no word for no limit and shows a huge number instead, here 2^63 - 4096. It needs no
  // special treatment where the lower of limit and machine memory is taken.
  const std::string unlimited = "9223372036854771712\n";
  // The first case gives 1024 - (512 - 128) = 640 MiB; using inactive_file, which leaves out child
  // cgroups, would give 576. In the container case the mount's root /docker/c0ffee is cut from the
  // cgroup's path, leaving job: 900 - 100 = 800 MiB there is less than 1308 - 308 = 1000 MiB at
  // the top. The 1 MiB limits are decoys: a reader that strays to them gives a visibly wrong
  // total.
  const TreeCase cases[] = {
      {"the client's own limit; its whole reclaimable page cache is room",
       {{own, cgroups}, {mounts, mounted},
        {app + "memory.limit_in_bytes", bytes(kGiB)}, {app + "memory.usage_in_bytes", bytes(512 * kMiB)},
        {app + "memory.stat", "inactive_file 67108864\ntotal_inactive_file 134217728\n"}},
       kGiB, 640 * kMiB},
      {"unlimited everywhere",
       {{own, cgroups}, {mounts, mounted}, {top + "memory.limit_in_bytes", unlimited},
        {top + "memory.usage_in_bytes", bytes(10 * kGiB)}, {app + "memory.limit_in_bytes", unlimited},
        {app + "memory.usage_in_bytes", bytes(kGiB)}},
       16 * kGiB, 12 * kGiB},
      {"a parent's limit under an unlimited cgroup",
       {{own, cgroups}, {mounts, mounted}, {app + "memory.limit_in_bytes", unlimited},
        {app + "memory.usage_in_bytes", bytes(kGiB)}, {slice + "memory.limit_in_bytes", bytes(2 * kGiB)},
        {slice + "memory.usage_in_bytes", bytes(1536 * kMiB)}},
       2 * kGiB, 512 * kMiB},
      {"the controller mounted with another, somewhere else, its name escaped",
       {{own, "5:cpuacct,memory:/job\n"},
        {mounts, "40 31 0:33 / /run/cg\\040v1 rw - cgroup none rw,cpuacct,memory\n"},
        {"run/cg v1/job/memory.limit_in_bytes", bytes(kGiB)}, {"run/cg v1/job/memory.usage_in_bytes", bytes(0)}},
       kGiB, kGiB},
      {"a container's mount shows its own part of the hierarchy",
       {{own, "4:memory:/docker/c0ffee/job\n"},
        {mounts, "35 31 0:32 /docker/c0ffee /sys/fs/cgroup/memory ro,nosuid - cgroup cgroup rw,memory\n"},
        {top + "memory.limit_in_bytes", bytes(1308 * kMiB)}, {top + "memory.usage_in_bytes", bytes(308 * kMiB)},
        {top + "job/memory.limit_in_bytes", bytes(900 * kMiB)}, {top + "job/memory.usage_in_bytes", bytes(100 * kMiB)}},
       900 * kMiB, 800 * kMiB},
      {"a cgroup outside the mount's part is the mount's top",
       {{own, "4:memory:/elsewhere\n"},
        {mounts, "35 31 0:32 /docker/c0ffee /sys/fs/cgroup/memory ro,nosuid - cgroup cgroup rw,memory\n"},
        {top + "memory.limit_in_bytes", bytes(1308 * kMiB)}, {top + "memory.usage_in_bytes", bytes(308 * kMiB)},
        {top + "elsewhere/memory.limit_in_bytes", bytes(kMiB)}, {top + "elsewhere/memory.usage_in_bytes", bytes(0)}},
       1308 * kMiB, 1000 * kMiB},
      {"without a mountinfo, the usual mount",
       {{own, cgroups}, {app + "memory.limit_in_bytes", bytes(3 * kGiB)}, {app + "memory.usage_in_bytes", bytes(kGiB)}},
       3 * kGiB, 2 * kGiB},
      {"v2 and v1 side by side: the lower limit",
       {{own, "4:memory:/app\n0::/app\n"}, {mounts, mounted},
        {"sys/fs/cgroup/app/memory.max", bytes(3 * kGiB)}, {"sys/fs/cgroup/app/memory.current", bytes(0)},
        {top + "app/memory.limit_in_bytes", bytes(2 * kGiB)}, {top + "app/memory.usage_in_bytes", bytes(kGiB)}},
       2 * kGiB, kGiB},
      {"a limit whose use is unknown leaves no room",
       {{own, cgroups}, {mounts, mounted}, {app + "memory.limit_in_bytes", bytes(kGiB)}}, kGiB, 0},
      {"a path that climbs out of the hierarchy stops at its top",
       {{own, "4:memory:/../../etc\n"}, {mounts, mounted}, {top + "memory.limit_in_bytes", bytes(kGiB)},
        {top + "memory.usage_in_bytes", bytes(0)}, {"sys/fs/memory.limit_in_bytes", bytes(kMiB)}},
       kGiB, kGiB},
      {"a v2 file in the v1 hierarchy bounds nothing",
       {{own, cgroups}, {mounts, mounted}, {app + "memory.max", bytes(kGiB)}}, 16 * kGiB, 12 * kGiB},
  };
  expect_reads(cases);
}

// Whether the kernel killed for want of memory while the engine ran, from its counts read before
// and after: where a count of the client's own cgroup (which holds the engines) can be read, it
// alone decides, so a kill elsewhere on the machine is no kill of an engine; only without one does
// the machine's count stand in, and with no count at all nothing is known.
TEST(MemoryKills, TheClientsOwnCgroupAloneDecidesWhereItCounts) {
  const std::string v2 = "sys/fs/cgroup/app.scope/memory.events";
  const std::string v1 = "sys/fs/cgroup/memory/app.scope/memory.oom_control";
  const std::string vmstat = "proc/vmstat";
  const std::map<std::string, std::string> in_v2 = {{"proc/self/cgroup", "0::/app.scope\n"}};
  const std::map<std::string, std::string> in_v1 = {{"proc/self/cgroup", "4:memory:/app.scope\n0::/\n"}};
  // The oom line stays at 2 while oom_kill changes, so a reader that took the wrong line would see
  // no rise.
  const auto counts = [](std::string v) { return "oom 2\noom_kill " + v + "\n"; };
  // The first line begins with the same letters as the count but stays at 0, so the name must
  // match as a whole word.
  const auto v1_counts = [](std::string v) { return "oom_kill_disable 0\nunder_oom 0\noom_kill " + v + "\n"; };
  const auto machine = [](std::string v) { return "pgfault 100\noom_kill " + v + "\nnr_free_pages 5\n"; };
  struct Case {
    const char* name;
    // The later files are written over the earlier ones in the same tree; a file named only in the
    // earlier set would keep its old text.
    std::map<std::string, std::string> cgroup, before, after;
    // Empty means that nothing is known, which differs from false, a count that was read and did
    // not rise.
    std::optional<bool> killed;
  };
  // In the first case the cgroup's count stays at 2 while the machine's goes from 7 to 8, and the
  // answer is false. Without the cgroup's file the same step from 7 to 8 gives true.
  const Case cases[] = {
      {"v2: only the machine's count rose", in_v2, {{v2, counts("2")}, {vmstat, machine("7")}},
       {{v2, counts("2")}, {vmstat, machine("8")}}, false},
      {"v1: only the machine's count rose", in_v1, {{v1, v1_counts("2")}, {vmstat, machine("7")}},
       {{v1, v1_counts("2")}, {vmstat, machine("8")}}, false},
      {"v2: the cgroup's count rose", in_v2, {{v2, counts("2")}, {vmstat, machine("7")}},
       {{v2, counts("3")}, {vmstat, machine("8")}}, true},
      {"v1: the cgroup's count rose", in_v1, {{v1, v1_counts("2")}, {vmstat, machine("7")}},
       {{v1, v1_counts("3")}, {vmstat, machine("7")}}, true},
      {"no cgroup count: the machine's rose", in_v2, {{vmstat, machine("7")}}, {{vmstat, machine("8")}}, true},
      {"no cgroup count: the machine's stayed", in_v2, {{vmstat, machine("7")}}, {{vmstat, machine("7")}}, false},
      {"no count at all", in_v2, {}, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tree t(c.cgroup);
    for (const auto& [path, text] : c.before) t.write(path, text);
    // Must be taken before the later counts are written, because they overwrite the files this
    // reads.
    const MemoryKills before = memory_kills(t.dir.path());
    for (const auto& [path, text] : c.after) t.write(path, text);
    EXPECT_EQ(memory_killed_between(before, memory_kills(t.dir.path())), c.killed);
  }
}

}  // namespace
}  // namespace orvanta::util
