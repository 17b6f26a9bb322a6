/*
 * Settles on an id by trying candidate files in order and taking the first that yields text. When
 * none does, it makes a random id and tries to store it, so that a later call reads the same one
 * back.
 */
#include "ws/machine_id.hpp"

#include <openssl/rand.h>

#include <array>
#include <random>

#include "util/fs.hpp"
#include "util/text.hpp"

namespace orvanta::ws {

namespace {

// An unreadable file and one holding only white space both give nullopt, so the caller moves on to
// the next candidate.
std::optional<std::string> read_id(const std::filesystem::path& p) {
  auto r = util::read_file(p);
  if (!r.ok()) return std::nullopt;
  auto t = util::trim(r.value());
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::string random_uuid_hex() {
  std::array<unsigned char, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    std::random_device rd;
    for (auto& c : b) c = static_cast<unsigned char>(rd());
  }
  // Keeps the low four bits and sets the high ones to 4: 0xab becomes 0x4b, so the 13th digit is
  // 4.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (auto c : b) {
    out += kHex[c >> 4];
    out += kHex[c & 0x0f];
  }
  return out;
}

}  // namespace

std::string get_machine_id_from(const std::vector<std::filesystem::path>& system_files,
                                const std::optional<std::filesystem::path>& own_file) {
  for (const auto& p : system_files)
    if (auto id = read_id(p)) return *id;
  if (own_file) {
    if (auto id = read_id(*own_file)) return *id;
  }
  auto id = random_uuid_hex();
  if (own_file) {
    std::error_code ec;
    // With the error code a failure here does not throw, and the id is returned even when it could
    // not be stored.
    std::filesystem::create_directories(own_file->parent_path(), ec);
    (void)util::atomic_write(*own_file, id);
  }
  return id;
}

std::string get_machine_id(const core::AppHandle& app) {
  std::optional<std::filesystem::path> own;
  if (auto dir = app.app_data_dir(); dir.ok()) own = dir.value() / "machine_id";
  return get_machine_id_from({"/etc/machine-id", "/var/lib/dbus/machine-id"}, own);
}

}  // namespace orvanta::ws
