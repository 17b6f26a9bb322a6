// The memory the client may use, read from a tree of its own: /proc/meminfo bounded by the
// memory.max of the client's cgroup (v2) and of each cgroup above it.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "fakes/temp_dir.hpp"
#include "util/machine_memory.hpp"

namespace orvanta::util {
namespace {

namespace fs = std::filesystem;
constexpr std::uint64_t kMiB = 1'048'576;
constexpr std::uint64_t kGiB = 1024 * kMiB;

// A tree with 16 GiB of memory, 12 GiB of it available; `files` are written under it.
struct Tree {
  testing::TempDir dir;
  explicit Tree(const std::map<std::string, std::string>& files) {
    write("proc/meminfo", "MemTotal:       16777216 kB\nMemFree:         1048576 kB\nMemAvailable:   12582912 kB\n");
    for (const auto& [path, text] : files) write(path, text);
  }
  void write(const std::string& path, const std::string& text) {
    fs::create_directories((dir.path() / path).parent_path());
    std::ofstream(dir.path() / path) << text;
  }
};

std::string bytes(std::uint64_t n) { return std::to_string(n) + "\n"; }

TEST(MachineMemory, TheCgroupsLimitBoundsTheMachinesMemory) {
  const std::string own = "proc/self/cgroup";
  const std::string slice = "sys/fs/cgroup/user.slice/";
  const std::string app = slice + "app.scope/";
  const struct {
    const char* name;
    std::map<std::string, std::string> files;
    std::uint64_t total, available;
  } cases[] = {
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
  for (const auto& c : cases) {
    Tree t(c.files);
    auto m = machine_memory(t.dir.path());
    ASSERT_TRUE(m) << c.name;
    EXPECT_EQ(m->total, c.total) << c.name;
    EXPECT_EQ(m->available, c.available) << c.name;
  }
  // Without a meminfo of its own a tree tells nothing.
  testing::TempDir empty;
  EXPECT_FALSE(machine_memory(empty.path()));
  // This machine's own.
  auto here = machine_memory();
  ASSERT_TRUE(here);
  EXPECT_GT(here->total, 0u);
  EXPECT_LE(here->available, here->total);
}

}  // namespace
}  // namespace orvanta::util
