#pragma once
// The memory this client may use. The machine's, as /proc/meminfo tells it, bounded by the
// memory.max of the client's own cgroup (v2) and of every cgroup above it: a client started in a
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
// proc/meminfo, proc/self/cgroup and, for the client's cgroup and each one above it,
// sys/fs/cgroup/<path>/memory.max, memory.current and memory.stat (inactive_file: page cache the
// kernel gives back before it fails an allocation). A cgroup's room is memory.max less what it
// holds that cannot be given back; "max" or an unreadable file bounds nothing. None when
// meminfo cannot be read (for "/": and the system cannot count its pages either). Blocking.
std::optional<MachineMemory> machine_memory(const std::filesystem::path& root = "/");

// The value of `key` ("MemTotal") in a /proc/meminfo text, in bytes; none without a readable line.
std::optional<std::uint64_t> meminfo_bytes(std::string_view meminfo, std::string_view key);

}  // namespace orvanta::util
