#pragma once
// The free space a file being written leaves on its disk. A file the client writes from what
// the platform sends (a download, a per-request file of an engine) never takes the disk's last
// space: before it is written there must be room for it above a floor, and while it is written
// the free space is read again every kFloorStep bytes and must stay above the floor.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace orvanta::util {

// The bytes an unprivileged user may still write on the file system of `fd` (when >= 0) or of
// `path`; none when it cannot be read.
std::optional<std::uint64_t> free_bytes(int fd, const std::filesystem::path& path);

// The free space every file the client writes from what the platform sends (a model file, a
// voice file, a per-request file of an engine) leaves on its disk: one floor for all of them.
inline constexpr std::uint64_t kDiskFloorBytes = 1ull << 30;

// "磁盘剩余空间不足（需保留 {floor in MiB} MiB）"
std::string disk_floor_text(std::uint64_t floor);

class DiskFloor {
 public:
  static constexpr std::uint64_t kFloorStep = 1 << 20;
  // How the free space is read: free_bytes, or a test's stand-in.
  using Reader = std::function<std::optional<std::uint64_t>(int fd, const std::filesystem::path& path)>;

  explicit DiskFloor(std::uint64_t floor, Reader read = free_bytes) : floor_(floor), read_(std::move(read)) {}

  std::uint64_t floor() const { return floor_; }
  // The refusal's text: disk_floor_text(floor()).
  std::string text() const { return disk_floor_text(floor_); }
  // Whether `bytes` more fit on the file system of `folder` above the floor.
  bool room_for(const std::filesystem::path& folder, std::uint64_t bytes) const;
  // Called before each write to the file open as `fd` (at `path`) of which `written` bytes are
  // written: reads the free space before the first write and after every kFloorStep bytes;
  // false once it is below the floor (or cannot be read).
  bool keeps(int fd, const std::filesystem::path& path, std::uint64_t written);

 private:
  std::uint64_t floor_;
  Reader read_;
  std::optional<std::uint64_t> checked_at_;  // `written` when the free space was last read
};

}  // namespace orvanta::util
