#pragma once
// The memory this client may use. The machine's, as /proc/meminfo tells it, bounded by the
// limit of the client's own cgroup and of every cgroup above it, in the v2 hierarchy
// (memory.max) and in the v1 memory controller's (memory.limit_in_bytes): a client started in a
// container or a slice with a memory limit is held to that limit, not to the host's memory.
// Every reading of the machine's memory goes through here: the memory check of an engine launch
// on the CPU and the budget of what the platform's tasks hold.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace orvanta::util {

struct MachineMemory {
  std::uint64_t total = 0;      // MemTotal, or the lowest memory.max above the client
  std::uint64_t available = 0;  // MemAvailable, or the least room a cgroup above the client has left
};

// Reads under `root` ("/": this machine; a test points it at a tree of its own)
// proc/meminfo, proc/self/cgroup and, for the client's cgroup and each one above it:
// - v2 (the "0::<path>" line): sys/fs/cgroup/<path>/memory.max, memory.current and memory.stat
//   (inactive_file: page cache the kernel gives back before it fails an allocation);
// - v1 (the line whose controllers name "memory"): in the memory hierarchy's mount that
//   proc/self/mountinfo names (without one: sys/fs/cgroup/memory), <path>/memory.limit_in_bytes,
//   memory.usage_in_bytes and memory.stat (total_inactive_file, else inactive_file). A mount that
//   shows only a part of the hierarchy (a container's) is read from that part's top down.
// A cgroup's room is its limit less what it holds that cannot be given back; the least room of
// all counts. "max", v1's "unlimited" (a number near 2^63), or an unreadable file bounds nothing.
// None when meminfo cannot be read (for "/": and the system cannot count its pages either).
// Blocking.
std::optional<MachineMemory> machine_memory(const std::filesystem::path& root = "/");

// The kernel's kills for want of memory, each count as far as it can be read under `root`: the
// oom_kill of the client's own cgroup (v2: memory.events of the "0::" path; v1: memory.oom_control
// in the memory controller's hierarchy) and of the whole machine (proc/vmstat). The children the
// client spawns run in its cgroup. Blocking.
struct MemoryKills {
  std::optional<std::uint64_t> cgroup_v2;
  std::optional<std::uint64_t> cgroup_v1;
  std::optional<std::uint64_t> machine;
};
MemoryKills memory_kills(const std::filesystem::path& root = "/");
// Whether the kernel killed for want of memory between two counts: true when a count read both
// times has risen, false when none of those has, none when no count was read both times. Where a
// count of the client's cgroup was read both times, the cgroup's counts alone decide (the
// machine's rises with a kill of any program anywhere); else the machine's does.
std::optional<bool> memory_killed_between(const MemoryKills& before, const MemoryKills& after);

// The value of `key` ("MemTotal") in a /proc/meminfo text, in bytes; none without a readable line.
std::optional<std::uint64_t> meminfo_bytes(std::string_view meminfo, std::string_view key);

}  // namespace orvanta::util
