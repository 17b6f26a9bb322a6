#pragma once
// Local ports of the engine children (127.0.0.1, from 8090 upward).
//
// alloc_port hands out the first port of the range that can be bound and is not reserved. A port it hands
// out stays reserved for a while (kPendingReservation) so a second load in flight does not get
// it too; the instance built on it claims it (PortClaim) and keeps it reserved while it lives.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <utility>

namespace orvanta::engine {

inline constexpr std::uint16_t kFirstEnginePort = 8090;
inline constexpr std::chrono::minutes kPendingReservation{5};

// True when a listener can be bound on 127.0.0.1:port at this moment (it is closed again at once).
// The test binds without SO_REUSEADDR or SO_REUSEPORT: an engine binds with at most one of them,
// and a socket in TIME-WAIT on the port, or bound to it, keeps it from binding either way.
bool can_bind(std::uint16_t port);

// The ports alloc_port hands out, first and last included: 8090 to 65535 unless a test run
// has set its own range (set_port_range), so that runs side by side never meet on a port.
std::pair<std::uint16_t, std::uint16_t> port_range();
void set_port_range(std::uint16_t first, std::uint16_t last);

// The first free port of the range (a listener is bound on 127.0.0.1 and closed again at
// once). 0 when no port of the range can be had.
std::uint16_t alloc_port();

// What an engine wrote to its log may tell why it ended: true when the log, from byte `from` on
// (from its start when it has become shorter, as after a rotation), holds kBindFailureLogText,
// the engine's own words for a port it could not bind. At most the last kBindFailureScanBytes
// are read.
inline constexpr std::string_view kBindFailureLogText = "couldn't bind";
inline constexpr std::uintmax_t kBindFailureScanBytes = 65'536;
bool log_tells_bind_failure(const std::filesystem::path& log, std::uintmax_t from);
// The size of a file; 0 when it cannot be read.
std::uintmax_t file_size_or_zero(const std::filesystem::path& p);

// Gives back a port that alloc_port handed out and nobody claimed (a load that failed early).
void release_port(std::uint16_t port);

// True while the port is handed out or claimed.
bool port_reserved(std::uint16_t port);

// Holds a port reserved for the lifetime of its owner.
class PortClaim {
 public:
  PortClaim() = default;
  explicit PortClaim(std::uint16_t port);
  PortClaim(PortClaim&& o) noexcept : port_(o.port_) { o.port_ = 0; }
  PortClaim& operator=(PortClaim&& o) noexcept;
  PortClaim(const PortClaim&) = delete;
  PortClaim& operator=(const PortClaim&) = delete;
  ~PortClaim() { reset(); }
  void reset();
  std::uint16_t port() const { return port_; }

 private:
  std::uint16_t port_ = 0;
};

}  // namespace orvanta::engine
