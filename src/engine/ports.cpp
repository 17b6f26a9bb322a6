/*
 * Keeps one table of loopback ports that are promised to or held by engine instances, which covers
 * the gap between picking a port and the engine binding it. alloc_port marks an entry pending;
 * building a PortClaim on it turns that into a claim count, while release_port or the passing of
 * time ends it unclaimed. An entry with neither mark nor claims is erased. g_mu guards the table
 * and the range; the log helpers touch neither.
 */
#include "engine/ports.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>
#include <string>

#include "util/log.hpp"
#include "util/runtime.hpp"

namespace orvanta::engine {

namespace {

// The reservations stand for the machine's ports, not for one application's: two applications in
// one process (as tests run them) must never be handed the same port, so this table and the
// range it hands out from are the process's on purpose. The range is set once per process (a
// test program takes a block of its own).
struct Reservation {
  std::uint32_t claims = 0;
  bool pending = false;
  std::chrono::steady_clock::time_point handed_out{};
};

std::mutex g_mu;
std::uint16_t g_first = kFirstEnginePort;  // mu held
std::uint16_t g_last = 65535;               // mu held
std::map<std::uint16_t, Reservation>& reservations() {
  static std::map<std::uint16_t, Reservation> m;
  return m;
}

// mu held
bool reserved_locked(std::uint16_t port, std::chrono::steady_clock::time_point now) {
  auto& m = reservations();
  auto it = m.find(port);
  if (it == m.end()) return false;
  auto& r = it->second;
  // Expiry is applied only here, on look-up, and ends the pending mark alone: a port with claims
  // stays reserved however old its hand-out is.
  if (r.pending && now - r.handed_out >= kPendingReservation) r.pending = false;
  if (r.claims == 0 && !r.pending) {
    m.erase(it);
    return false;
  }
  return true;
}


}  // namespace

bool can_bind(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return ok;
}

std::pair<std::uint16_t, std::uint16_t> port_range() {
  std::lock_guard g(g_mu);
  return {g_first, g_last};
}

void set_port_range(std::uint16_t first, std::uint16_t last) {
  std::lock_guard g(g_mu);
  g_first = std::max<std::uint16_t>(first, 1);
  // A first of 0 becomes 1 and a last below first is raised to it, so (9000, 80) leaves the single
  // port 9000.
  g_last = std::max(g_first, last);
}

std::uint16_t alloc_port() {
  // Held from the look-up through the bind test to the new entry, so two callers cannot both pick
  // one port.
  std::lock_guard g(g_mu);
  auto now = util::clock().now();
  // The counter is wider than a port: with g_last at 65535 a 16-bit one would wrap to 0 and the
  // loop would not end.
  for (std::uint32_t p = g_first; p <= g_last; ++p) {
    auto port = static_cast<std::uint16_t>(p);
    if (reserved_locked(port, now)) continue;
    if (!can_bind(port)) continue;
    auto& r = reservations()[port];
    r.pending = true;
    r.handed_out = now;
    return port;
  }
  log::warn("engine", "no free local port from {} to {}", g_first, g_last);
  return 0;
}

std::uintmax_t file_size_or_zero(const std::filesystem::path& p) {
  std::error_code ec;
  auto n = std::filesystem::file_size(p, ec);
  return ec ? 0 : n;
}

bool log_tells_bind_failure(const std::filesystem::path& log, std::uintmax_t from) {
  const std::uintmax_t size = file_size_or_zero(log);
  if (from > size) from = 0;  // rotated since
  // With size 100000 and from 10000, 90000 bytes exceed the limit, so reading starts at 34464. The
  // check above keeps size - from from wrapping.
  if (size - from > kBindFailureScanBytes) from = size - kBindFailureScanBytes;
  std::ifstream in(log, std::ios::binary);
  if (!in) return false;
  in.seekg(static_cast<std::streamoff>(from));
  std::string text(static_cast<std::size_t>(size - from), '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
  return text.find(kBindFailureLogText) != std::string::npos;
}

void release_port(std::uint16_t port) {
  std::lock_guard g(g_mu);
  auto& m = reservations();
  auto it = m.find(port);
  if (it == m.end()) return;
  // Claims are left alone, so a late release cannot free a port an instance holds.
  it->second.pending = false;
  if (it->second.claims == 0) m.erase(it);
}

bool port_reserved(std::uint16_t port) {
  std::lock_guard g(g_mu);
  return reserved_locked(port, util::clock().now());
}

PortClaim::PortClaim(std::uint16_t port) : port_(port) {
  if (port_ == 0) return;
  std::lock_guard g(g_mu);
  // Creates the entry when there is none, so a port that alloc_port did not hand out can be
  // claimed too.
  auto& r = reservations()[port_];
  r.claims += 1;
  r.pending = false;  // the hand-out has arrived at its owner
}

PortClaim& PortClaim::operator=(PortClaim&& o) noexcept {
  if (this != &o) {
    reset();
    port_ = o.port_;
    o.port_ = 0;
  }
  return *this;
}

void PortClaim::reset() {
  if (port_ == 0) return;
  std::lock_guard g(g_mu);
  auto& m = reservations();
  auto it = m.find(port_);
  if (it != m.end()) {
    if (it->second.claims > 0) it->second.claims -= 1;
    if (it->second.claims == 0 && !it->second.pending) m.erase(it);
  }
  port_ = 0;
}

}  // namespace orvanta::engine
