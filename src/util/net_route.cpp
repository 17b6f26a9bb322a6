// The kernel's route to a destination over rtnetlink: one RTM_GETROUTE for the destination
// (the route a connection would take: the one resolved for this process, not the table's entry),
// and, for a route without a router, one RTM_GETLINK for the kind of link it leaves on. The
// answers are read field by field with their lengths checked, never through casts.
#include "util/net_route.hpp"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvanta::util {

namespace {

constexpr std::size_t align4(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

// One netlink request being written: the header, the fixed part, then attributes.
class Request {
 public:
  template <class Fixed>
  Request(std::uint16_t type, const Fixed& fixed) : type_(type), bytes_(align4(sizeof(nlmsghdr)), '\0') {
    append(&fixed, sizeof fixed);
  }

  void attribute(std::uint16_t type, const void* data, std::size_t len) {
    rtattr a{};
    a.rta_len = static_cast<unsigned short>(align4(sizeof a) + len);
    a.rta_type = type;
    append(&a, sizeof a);
    append(data, len);
  }

  // The whole message with its header filled in.
  const std::string& finish(std::uint32_t seq) {
    nlmsghdr h{};
    h.nlmsg_len = static_cast<std::uint32_t>(bytes_.size());
    h.nlmsg_type = type_;
    h.nlmsg_flags = NLM_F_REQUEST;
    h.nlmsg_seq = seq;
    std::memcpy(bytes_.data(), &h, sizeof h);
    return bytes_;
  }

 private:
  void append(const void* data, std::size_t len) {
    const std::size_t at = bytes_.size();
    bytes_.resize(align4(at + len), '\0');
    std::memcpy(bytes_.data() + at, data, len);
  }

  std::uint16_t type_;
  std::string bytes_;
};

// Calls f(type, payload) for each whole message of `bytes` that answers `seq`.
template <class F>
void for_each_message(std::string_view bytes, std::uint32_t seq, F&& f) {
  while (bytes.size() >= sizeof(nlmsghdr)) {
    nlmsghdr h;
    std::memcpy(&h, bytes.data(), sizeof h);
    if (h.nlmsg_len < align4(sizeof h) || h.nlmsg_len > bytes.size()) return;
    if (h.nlmsg_seq == seq) f(h.nlmsg_type, bytes.substr(align4(sizeof h), h.nlmsg_len - align4(sizeof h)));
    bytes.remove_prefix(std::min(bytes.size(), align4(h.nlmsg_len)));
  }
}

// Calls f(type, data) for each whole attribute of `bytes`.
template <class F>
void for_each_attribute(std::string_view bytes, F&& f) {
  while (bytes.size() >= sizeof(rtattr)) {
    rtattr a;
    std::memcpy(&a, bytes.data(), sizeof a);
    if (a.rta_len < align4(sizeof a) || a.rta_len > bytes.size()) return;
    f(a.rta_type, bytes.substr(align4(sizeof a), a.rta_len - align4(sizeof a)));
    bytes.remove_prefix(std::min(bytes.size(), std::size_t{align4(a.rta_len)}));
  }
}

// A routing netlink socket of its own for one judgement, closed with it.
class RouteSocket {
 public:
  struct Answer {
    std::uint16_t type = 0;
    std::string payload;
  };

  RouteSocket() : fd_(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)) {
    if (fd_ < 0) return;
    // The kernel answers while the request is being sent; this only bounds a kernel that does not.
    const timeval limit{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~RouteSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  RouteSocket(const RouteSocket&) = delete;
  RouteSocket& operator=(const RouteSocket&) = delete;

  // The first message that answers the request: its type and payload; none when nothing came.
  std::optional<Answer> ask(Request& rq) {
    if (fd_ < 0) return std::nullopt;
    const std::uint32_t seq = ++seq_;
    const std::string& bytes = rq.finish(seq);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) !=
        static_cast<ssize_t>(bytes.size()))
      return std::nullopt;
    for (;;) {
      const ssize_t n = ::recv(fd_, buffer_.data(), buffer_.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      std::optional<Answer> out;
      for_each_message(std::string_view(buffer_.data(), static_cast<std::size_t>(n)), seq,
                       [&](std::uint16_t type, std::string_view payload) {
                         if (!out) out = Answer{type, std::string(payload)};
                       });
      if (out) return out;
    }
  }

 private:
  int fd_;
  std::uint32_t seq_ = 0;
  std::vector<char> buffer_ = std::vector<char>(64 * 1024);
};

// What the kernel said of the route to one destination.
struct RouteAnswer {
  bool refused = false;  // an error instead of a route: none, or one that stops the packet
  unsigned char type = RTN_UNSPEC;
  bool gateway = false;
  int out_link = 0;
};

std::optional<RouteAnswer> ask_route(RouteSocket& socket, int family, const std::uint8_t* address, std::size_t len) {
  rtmsg rt{};
  rt.rtm_family = static_cast<unsigned char>(family);
  rt.rtm_dst_len = static_cast<unsigned char>(len * 8);
  Request rq(RTM_GETROUTE, rt);
  rq.attribute(RTA_DST, address, len);
  const auto answer = socket.ask(rq);
  if (!answer) return std::nullopt;
  RouteAnswer out;
  if (answer->type == NLMSG_ERROR) {
    out.refused = true;
    return out;
  }
  if (answer->type != RTM_NEWROUTE || answer->payload.size() < sizeof(rtmsg)) return std::nullopt;
  rtmsg got;
  std::memcpy(&got, answer->payload.data(), sizeof got);
  out.type = got.rtm_type;
  const std::string_view attributes = std::string_view(answer->payload).substr(align4(sizeof got));
  for_each_attribute(attributes, [&](std::uint16_t type, std::string_view data) {
    if (type == RTA_GATEWAY || type == RTA_VIA) out.gateway = true;
    if (type == RTA_OIF && data.size() >= sizeof out.out_link) std::memcpy(&out.out_link, data.data(), sizeof out.out_link);
  });
  return out;
}

// The flags (IFF_*) of the link with this index; none when they cannot be read.
std::optional<unsigned> link_flags(RouteSocket& socket, int index) {
  if (index <= 0) return std::nullopt;
  ifinfomsg info{};
  info.ifi_family = AF_UNSPEC;
  info.ifi_index = index;
  Request rq(RTM_GETLINK, info);
  const auto answer = socket.ask(rq);
  if (!answer || answer->type != RTM_NEWLINK || answer->payload.size() < sizeof(ifinfomsg)) return std::nullopt;
  ifinfomsg got;
  std::memcpy(&got, answer->payload.data(), sizeof got);
  if (got.ifi_index != index) return std::nullopt;
  return got.ifi_flags;
}

RouteKind route_kind(int family, const std::uint8_t* address, std::size_t len) {
  RouteSocket socket;
  const auto route = ask_route(socket, family, address, len);
  if (!route || route->refused) return RouteKind::NoRoute;
  if (route->type != RTN_UNICAST) return RouteKind::Inward;
  if (route->gateway) return RouteKind::Beyond;
  // Directly connected: a host of that link, unless the link has no hosts but its far end.
  const auto flags = link_flags(socket, route->out_link);
  if (!flags || (*flags & IFF_LOOPBACK)) return RouteKind::Inward;
  return (*flags & (IFF_POINTOPOINT | IFF_NOARP)) ? RouteKind::Beyond : RouteKind::Inward;
}

}  // namespace

RouteKind kernel_route(const std::array<std::uint8_t, 4>& a) { return route_kind(AF_INET, a.data(), a.size()); }

RouteKind kernel_route(const std::array<std::uint8_t, 16>& a) { return route_kind(AF_INET6, a.data(), a.size()); }

}  // namespace orvanta::util
