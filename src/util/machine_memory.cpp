#include "util/machine_memory.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>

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

// The client's cgroup v2 path ("0::/user.slice/…" of proc/self/cgroup); none on a v1-only system.
std::optional<std::string> own_cgroup(const fs::path& root) {
  auto text = read_small(root / "proc/self/cgroup");
  if (!text) return std::nullopt;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t eol = std::min(rest.find('\n'), rest.size());
    std::string_view line = rest.substr(0, eol);
    rest.remove_prefix(std::min(eol + 1, rest.size()));
    if (starts_with(line, "0::")) return std::string(line.substr(3));
  }
  return std::nullopt;
}

// Lowers `m` to the limit of the cgroup folder `dir`, when it has one.
void bound_by(const fs::path& dir, MachineMemory& m) {
  auto max_text = read_small(dir / "memory.max");
  if (!max_text) return;
  auto max = parse_u64(*max_text);  // "max": no limit here
  if (!max) return;
  m.total = std::min(m.total, *max);
  std::uint64_t held = 0;
  if (auto current = read_small(dir / "memory.current"))
    held = parse_u64(*current).value_or(*max);
  else
    held = *max;  // what it holds unknown: no room counted under this limit
  if (auto stat = read_small(dir / "memory.stat"))
    held -= std::min(held, keyed_value(*stat, "inactive_file").value_or(0));
  m.available = std::min(m.available, *max - std::min(*max, held));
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

}  // namespace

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
  auto cgroup = own_cgroup(root);
  if (!cgroup) return m;
  // The client's own cgroup and every one above it, up to the tree's root; a path that would
  // climb out of the tree stops there.
  fs::path dir = root / "sys/fs/cgroup";
  bound_by(dir, *m);
  for (const fs::path& part : fs::path(*cgroup).relative_path().lexically_normal()) {
    if (part.empty() || part == ".") continue;
    if (part == "..") break;
    dir /= part;
    bound_by(dir, *m);
  }
  return m;
}

}  // namespace orvanta::util
