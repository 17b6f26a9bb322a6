#include "util/machine_memory.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "util/text.hpp"

namespace orvanta::util {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kMeminfoUnit = 1024;  // /proc/meminfo counts in kB (KiB)
// Kernel files are small; a larger one is not what we are after.
constexpr std::size_t kMaxFileBytes = 1 << 20;

std::optional<std::string> read_small(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text;
  char buf[4096];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    text.append(buf, static_cast<std::size_t>(in.gcount()));
    if (text.size() > kMaxFileBytes) return std::nullopt;
  }
  return text;
}

std::optional<std::uint64_t> parse_u64(std::string_view s) {
  s = trim(s);
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// The value after "key " on a line of a flat keyed file (memory.stat).
std::optional<std::uint64_t> keyed_value(std::string_view text, std::string_view key) {
  while (!text.empty()) {
    const std::size_t eol = std::min(text.find('\n'), text.size());
    std::string_view line = text.substr(0, eol);
    text.remove_prefix(std::min(eol + 1, text.size()));
    if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == ' ')
      return parse_u64(line.substr(key.size() + 1));
  }
  return std::nullopt;
}

// Each line of a text, in order.
template <class F>
void each_line(std::string_view text, F&& f) {
  while (!text.empty()) {
    const std::size_t eol = std::min(text.find('\n'), text.size());
    f(text.substr(0, eol));
    text.remove_prefix(std::min(eol + 1, text.size()));
  }
}

// True when `item` is one of the comma-separated entries of `list` ("cpuacct,memory").
bool listed(std::string_view list, std::string_view item) {
  for (;;) {
    const std::size_t comma = list.find(',');
    if (list.substr(0, comma) == item) return true;
    if (comma == std::string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
}

// The client's cgroup path in the v2 hierarchy ("0::/user.slice/…" of proc/self/cgroup), or in
// the v1 hierarchy of the memory controller ("4:memory:/…", "7:cpuacct,memory:/…"); none
// without such a line.
std::optional<std::string> own_cgroup(const fs::path& root, bool v1) {
  auto text = read_small(root / "proc/self/cgroup");
  if (!text) return std::nullopt;
  std::optional<std::string> found;
  each_line(*text, [&](std::string_view line) {
    if (found) return;
    const std::size_t first = line.find(':');
    const std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) return;
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    if (v1 ? listed(controllers, "memory") : (line.substr(0, first) == "0" && controllers.empty()))
      found = std::string(line.substr(second + 1));
  });
  return found;
}

// A path field of /proc/self/mountinfo with its octal escapes ("\040" for a blank) undone.
std::string unescape_mount_path(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' &&
        s[i + 2] >= '0' && s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
      out.push_back(static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The space-separated fields of a line.
std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> out;
  while (!line.empty()) {
    const std::size_t start = line.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    line.remove_prefix(start);
    const std::size_t end = std::min(line.find(' '), line.size());
    out.push_back(line.substr(0, end));
    line.remove_prefix(end);
  }
  return out;
}

// Where the v1 memory hierarchy is mounted: (the root of the hierarchy the mount shows, the
// mount point), from the first "cgroup" mount of proc/self/mountinfo whose options name the
// memory controller. Without a readable mountinfo, the usual place: the whole hierarchy at
// /sys/fs/cgroup/memory.
std::pair<std::string, std::string> v1_memory_mount(const fs::path& root) {
  std::pair<std::string, std::string> usual{"/", "/sys/fs/cgroup/memory"};
  auto text = read_small(root / "proc/self/mountinfo");
  if (!text) return usual;
  std::optional<std::pair<std::string, std::string>> found;
  each_line(*text, [&](std::string_view line) {
    if (found) return;
    // id parent major:minor root mount-point options [optional…] - type source super-options
    const std::vector<std::string_view> f = fields_of(line);
    std::size_t dash = 6;
    while (dash < f.size() && f[dash] != "-") ++dash;
    if (f.size() < 5 || dash + 3 >= f.size() || f[dash + 1] != "cgroup" || !listed(f[dash + 3], "memory")) return;
    found = std::pair{unescape_mount_path(f[3]), unescape_mount_path(f[4])};
  });
  return found.value_or(usual);
}

// The cgroup files of one version: the limit, what the cgroup holds, and the page cache in its
// memory.stat that the kernel gives back before it fails an allocation.
struct LimitFiles {
  const char* limit;
  const char* usage;
  std::array<std::string_view, 2> inactive_file;  // the first one present counts
};

// Lowers `m` to the limit of the cgroup folder `dir`, when it has one.
void bound_by(const fs::path& dir, const LimitFiles& files, MachineMemory& m) {
  auto max_text = read_small(dir / files.limit);
  if (!max_text) return;
  // v2's "max": no limit here. v1's "unlimited" is a number near 2^63, past any machine's memory,
  // which bounds nothing below.
  auto max = parse_u64(*max_text);
  if (!max) return;
  m.total = std::min(m.total, *max);
  std::uint64_t held = 0;
  if (auto current = read_small(dir / files.usage))
    held = parse_u64(*current).value_or(*max);
  else
    held = *max;  // what it holds unknown: no room counted under this limit
  if (auto stat = read_small(dir / "memory.stat")) {
    for (std::string_view key : files.inactive_file) {
      if (key.empty()) continue;
      if (auto inactive = keyed_value(*stat, key)) {
        held -= std::min(held, *inactive);
        break;
      }
    }
  }
  m.available = std::min(m.available, *max - std::min(*max, held));
}

// Bounds `m` by the cgroup `path` below the folder `top` of its hierarchy and by every cgroup
// between the two, `top` included; a path that would climb out of the hierarchy stops there.
void bound_by_each_level(fs::path dir, std::string_view path, const LimitFiles& files, MachineMemory& m) {
  bound_by(dir, files, m);
  for (const fs::path& part : fs::path(path).relative_path().lexically_normal()) {
    if (part.empty() || part == ".") continue;
    if (part == "..") break;
    dir /= part;
    bound_by(dir, files, m);
  }
}

// The v1 memory controller's limits: the client's cgroup as the mount shows it (the mount may
// show a part of the hierarchy only, as in a container: then the path is taken from that part's
// root on, and a cgroup outside that part is the mount's top).
void bound_by_v1(const fs::path& root, MachineMemory& m) {
  auto cgroup = own_cgroup(root, true);
  if (!cgroup) return;
  const auto [mount_root, mount_point] = v1_memory_mount(root);
  // Below a mount of the whole hierarchy, the path as it is; below a mount of a part, the path
  // from that part's top ("../…" for a cgroup outside it, which stops at the top).
  const fs::path own = fs::path(*cgroup).lexically_normal();
  const fs::path shown = fs::path(mount_root).lexically_normal();
  const fs::path below = shown == "/" ? own : own.lexically_relative(shown);
  static const LimitFiles kV1{"memory.limit_in_bytes", "memory.usage_in_bytes", {"total_inactive_file", "inactive_file"}};
  bound_by_each_level(root / fs::path(mount_point).relative_path(), below.native(), kV1, m);
}

std::optional<MachineMemory> from_sysconf() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long free_pages = ::sysconf(_SC_AVPHYS_PAGES);
  const long page = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page <= 0) return std::nullopt;
  const auto s = static_cast<std::uint64_t>(page);
  const auto p = static_cast<std::uint64_t>(pages);
  if (p > std::numeric_limits<std::uint64_t>::max() / s) return std::nullopt;
  const auto f = static_cast<std::uint64_t>(std::max(free_pages, 0L));
  return MachineMemory{p * s, std::min(f, p) * s};
}

// The oom_kill count of the cgroup folder `dir` in `file` ("memory.events", "memory.oom_control").
std::optional<std::uint64_t> oom_kill_in(const fs::path& dir, const char* file) {
  auto text = read_small(dir / file);
  if (!text) return std::nullopt;
  return keyed_value(*text, "oom_kill");
}

// The folder of the client's cgroup in the v1 memory hierarchy.
std::optional<fs::path> v1_folder(const fs::path& root) {
  auto cgroup = own_cgroup(root, true);
  if (!cgroup) return std::nullopt;
  const auto [mount_root, mount_point] = v1_memory_mount(root);
  fs::path dir = root / fs::path(mount_point).relative_path();
  for (const fs::path& part : fs::path(*cgroup).lexically_normal().lexically_relative(fs::path(mount_root).lexically_normal())) {
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::nullopt;
    dir /= part;
  }
  return dir;
}

}  // namespace

MemoryKills memory_kills(const fs::path& root) {
  MemoryKills k;
  if (auto cgroup = own_cgroup(root, false)) {
    const fs::path rel = fs::path(*cgroup).relative_path().lexically_normal();
    if (rel.empty() || *rel.begin() != "..") k.cgroup_v2 = oom_kill_in(root / "sys/fs/cgroup" / rel, "memory.events");
  }
  if (auto dir = v1_folder(root)) k.cgroup_v1 = oom_kill_in(*dir, "memory.oom_control");
  if (auto vmstat = read_small(root / "proc/vmstat")) k.machine = keyed_value(*vmstat, "oom_kill");
  return k;
}

std::optional<bool> memory_killed_between(const MemoryKills& before, const MemoryKills& after) {
  using Count = std::optional<std::uint64_t> MemoryKills::*;
  const auto rose = [&](std::initializer_list<Count> counts) {
    std::optional<bool> killed;
    for (Count count : counts) {
      if (!(before.*count) || !(after.*count)) continue;
      killed = killed.value_or(false) || *(after.*count) > *(before.*count);
    }
    return killed;
  };
  // The client's own cgroup holds its children: where it counts, a kill elsewhere on the machine
  // says nothing of theirs.
  if (auto own = rose({&MemoryKills::cgroup_v2, &MemoryKills::cgroup_v1})) return own;
  return rose({&MemoryKills::machine});
}

std::optional<std::uint64_t> meminfo_bytes(std::string_view meminfo, std::string_view key) {
  while (!meminfo.empty()) {
    const std::size_t eol = std::min(meminfo.find('\n'), meminfo.size());
    std::string_view line = meminfo.substr(0, eol);
    meminfo.remove_prefix(std::min(eol + 1, meminfo.size()));
    if (line.size() <= key.size() || line.substr(0, key.size()) != key || line[key.size()] != ':') continue;
    line.remove_prefix(key.size() + 1);
    const std::size_t digits = line.find_first_not_of(' ');
    if (digits == std::string_view::npos) return std::nullopt;
    line.remove_prefix(digits);
    std::uint64_t kib = 0;
    auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), kib);
    if (ec != std::errc() || end == line.data()) return std::nullopt;
    if (kib > std::numeric_limits<std::uint64_t>::max() / kMeminfoUnit) return std::nullopt;
    return kib * kMeminfoUnit;
  }
  return std::nullopt;
}

std::optional<MachineMemory> machine_memory(const fs::path& root) {
  std::optional<MachineMemory> m;
  if (auto text = read_small(root / "proc/meminfo")) {
    auto total = meminfo_bytes(*text, "MemTotal");
    if (total && *total > 0) m = MachineMemory{*total, meminfo_bytes(*text, "MemAvailable").value_or(*total)};
  }
  if (!m && root == fs::path("/")) m = from_sysconf();
  if (!m) return std::nullopt;
  m->available = std::min(m->available, m->total);
  if (auto cgroup = own_cgroup(root, false)) {
    static const LimitFiles kV2{"memory.max", "memory.current", {"inactive_file"}};
    bound_by_each_level(root / "sys/fs/cgroup", *cgroup, kV2, *m);
  }
  bound_by_v1(root, *m);
  return m;
}

}  // namespace orvanta::util
