#include "util/disk_space.hpp"

#include <sys/statvfs.h>

namespace orvanta::util {

std::optional<std::uint64_t> free_bytes(int fd, const std::filesystem::path& path) {
  struct statvfs sv {};
  if ((fd >= 0 ? ::fstatvfs(fd, &sv) : ::statvfs(path.c_str(), &sv)) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(sv.f_bavail) * sv.f_frsize;
}

std::string disk_floor_text(std::uint64_t floor) {
  return "磁盘剩余空间不足（需保留 " + std::to_string(floor >> 20) + " MiB）";
}

bool DiskFloor::room_for(const std::filesystem::path& folder, std::uint64_t bytes) const {
  const auto avail = read_(-1, folder);
  return avail && *avail >= floor_ && *avail - floor_ >= bytes;
}

bool DiskFloor::keeps(int fd, const std::filesystem::path& path, std::uint64_t written) {
  if (checked_at_ && written - *checked_at_ < kFloorStep) return true;
  checked_at_ = written;
  const auto avail = read_(fd, path);
  return avail && *avail >= floor_;
}

}  // namespace orvanta::util
