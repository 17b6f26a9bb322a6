#pragma once
// Local ports of the engine children (127.0.0.1, from 8090 upward).
//
// alloc_port hands out the first port that can be bound and is not reserved. A port it hands
// out stays reserved for a while (kPendingReservation) so a second load in flight does not get
// it too; the instance built on it claims it (PortClaim) and keeps it reserved while it lives.
#include <chrono>
#include <cstdint>

namespace orvanta::engine {

inline constexpr std::uint16_t kFirstEnginePort = 8090;
inline constexpr std::chrono::minutes kPendingReservation{5};

// True when a listener can be bound on 127.0.0.1:port at this moment (it is closed again at once).
bool can_bind(std::uint16_t port);

// The first free port from 8090 upward (a listener is bound on 127.0.0.1 and closed again at
// once). 0 when no port up to 65535 can be had.
std::uint16_t alloc_port();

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
