// The kernel's route to a destination over rtnetlink: RTM_GETROUTE for the connection (the route
// it would take: the one resolved for this process, not the table's entry), and, for a route
// without a router, one RTM_GETLINK for the kind of link it leaves on; RTM_GETRULE where the
// kernel cannot be asked the whole question. The answers are read field by field with their
// lengths checked, never through casts.
#include "util/net_route.hpp"

#include <linux/fib_rules.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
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

  // A request for every entry (a dump) instead of one answer.
  void dump() { flags_ |= NLM_F_DUMP; }

  // The whole message with its header filled in.
  const std::string& finish(std::uint32_t seq) {
    nlmsghdr h{};
    h.nlmsg_len = static_cast<std::uint32_t>(bytes_.size());
    h.nlmsg_type = type_;
    h.nlmsg_flags = flags_;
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
  std::uint16_t flags_ = NLM_F_REQUEST;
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
    // With strict checking the kernel refuses a route request it cannot read whole, rather than
    // answering a question with attributes it does not know left out (Linux 4.20 and later,
    // which know every attribute asked here).
    const int on = 1;
    strict_ = ::setsockopt(fd_, SOL_NETLINK, NETLINK_GET_STRICT_CHK, &on, sizeof on) == 0;
  }
  ~RouteSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  RouteSocket(const RouteSocket&) = delete;
  RouteSocket& operator=(const RouteSocket&) = delete;

  // Whether the kernel takes every attribute of a route request, or refuses the request.
  bool strict() const { return strict_; }

  // The first message that answers the request: its type and payload; none when nothing came.
  std::optional<Answer> ask(Request& rq) {
    std::optional<Answer> out;
    if (!exchange(rq, [&](std::uint16_t type, std::string_view payload) {
          if (!out) out = Answer{type, std::string(payload)};
          return false;
        }))
      return std::nullopt;
    return out;
  }

  // Every message of a dump, to its end; none when it did not come whole.
  std::optional<std::vector<Answer>> ask_all(Request& rq) {
    rq.dump();
    std::vector<Answer> out;
    bool whole = false;
    if (!exchange(rq, [&](std::uint16_t type, std::string_view payload) {
          if (type == NLMSG_DONE) {
            whole = true;
            return false;
          }
          if (type == NLMSG_ERROR) return false;
          out.push_back(Answer{type, std::string(payload)});
          return true;
        }) ||
        !whole)
      return std::nullopt;
    return out;
  }

 private:
  // Sends the request and hands each answering message to `more` until it returns false; false
  // when the request could not be sent or the answers stopped coming.
  template <class More>
  bool exchange(Request& rq, More&& more) {
    if (fd_ < 0) return false;
    const std::uint32_t seq = ++seq_;
    const std::string& bytes = rq.finish(seq);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) !=
        static_cast<ssize_t>(bytes.size()))
      return false;
    bool going = true;
    while (going) {
      const ssize_t n = ::recv(fd_, buffer_.data(), buffer_.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      for_each_message(std::string_view(buffer_.data(), static_cast<std::size_t>(n)), seq,
                       [&](std::uint16_t type, std::string_view payload) {
                         if (going) going = more(type, payload);
                       });
    }
    return true;
  }

  int fd_;
  bool strict_ = false;
  std::uint32_t seq_ = 0;
  std::vector<char> buffer_ = std::vector<char>(64 * 1024);
};

// What the kernel said of the route to one destination.
struct RouteAnswer {
  bool refused = false;  // an error instead of a route: none, or one that stops the packet
  unsigned char type = RTN_UNSPEC;
  bool gateway = false;
  int out_link = 0;
  std::optional<IpEndpoint> source;  // RTA_PREFSRC: the source address the kernel chose
};

// One attribute of an address of `family` into `rq`.
void address_attribute(Request& rq, std::uint16_t type, const IpEndpoint& e) {
  rq.attribute(type, e.address.data(), e.address_size());
}

// The route request of a TCP connection of this process, source and ports where they are known;
// `whole` false asks of the destination alone.
Request route_request(const RouteQuery& q, bool whole) {
  rtmsg rt{};
  const IpEndpoint& to = q.destination;
  rt.rtm_family = static_cast<unsigned char>(to.family);
  rt.rtm_dst_len = static_cast<unsigned char>(to.address_size() * 8);
  if (whole && q.source) rt.rtm_src_len = rt.rtm_dst_len;
  Request rq(RTM_GETROUTE, rt);
  address_attribute(rq, RTA_DST, to);
  if (!whole) return rq;
  if (q.source) address_attribute(rq, RTA_SRC, *q.source);
  const std::uint8_t tcp = IPPROTO_TCP;
  rq.attribute(RTA_IP_PROTO, &tcp, sizeof tcp);
  // Ports in network order, as the kernel keeps them.
  const std::uint16_t dport = htons(to.port);
  if (to.port != 0) rq.attribute(RTA_DPORT, &dport, sizeof dport);
  const std::uint16_t sport = q.source ? htons(q.source->port) : 0;
  if (sport != 0) rq.attribute(RTA_SPORT, &sport, sizeof sport);
  // A socket's uid is its creator's file-system uid, which is the effective one here.
  const std::uint32_t uid = ::geteuid();
  rq.attribute(RTA_UID, &uid, sizeof uid);
  return rq;
}

// The route's attributes into `out`.
void read_route_attributes(std::string_view attributes, int family, RouteAnswer& out) {
  for_each_attribute(attributes, [&](std::uint16_t type, std::string_view data) {
    if (type == RTA_GATEWAY || type == RTA_VIA) out.gateway = true;
    if (type == RTA_OIF && data.size() >= sizeof out.out_link) std::memcpy(&out.out_link, data.data(), sizeof out.out_link);
    if (type == RTA_PREFSRC) {
      IpEndpoint src;
      src.family = family;
      if (data.size() != src.address_size()) return;
      std::memcpy(src.address.data(), data.data(), data.size());
      out.source = src;
    }
  });
}

std::optional<RouteAnswer> ask_route(RouteSocket& socket, const RouteQuery& q, bool whole) {
  Request rq = route_request(q, whole);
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
  read_route_attributes(std::string_view(answer->payload).substr(align4(sizeof got)), q.destination.family, out);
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

// The route the connection takes: asked whole where the kernel takes the whole question, and,
// before the connection has a source, asked again with the source the kernel chose for it, as
// connect() does. Where the kernel cannot take the question whole, of the destination alone.
std::optional<RouteAnswer> connection_route(RouteSocket& socket, const RouteQuery& q) {
  if (!socket.strict()) return ask_route(socket, q, false);
  auto route = ask_route(socket, q, true);
  if (!route || route->refused || q.source || !route->source) return route;
  RouteQuery chosen = q;
  chosen.source = route->source;
  auto again = ask_route(socket, chosen, true);
  // Asked with its source, the kernel names no other.
  if (again && !again->source) again->source = chosen.source;
  return again;
}

Route judge(RouteSocket& socket, const RouteQuery& q) {
  Route out;
  if (q.destination.family != AF_INET && q.destination.family != AF_INET6) return out;
  // Asked of the destination alone, the answer is the connection's only under the default rules.
  if (!socket.strict() && only_default_rules(q.destination.family) != true) return out;
  const auto route = connection_route(socket, q);
  if (!route || route->refused) return out;
  out.source = q.source ? q.source : route->source;
  if (route->type != RTN_UNICAST) {
    out.kind = RouteKind::Inward;
    return out;
  }
  if (route->gateway) {
    out.kind = RouteKind::Beyond;
    out.gateway = true;
    return out;
  }
  // Directly connected: a host of that link, unless the link has no hosts but its far end.
  const auto flags = link_flags(socket, route->out_link);
  const bool far_end = flags && !(*flags & IFF_LOOPBACK) && (*flags & (IFF_POINTOPOINT | IFF_NOARP));
  out.kind = far_end ? RouteKind::Beyond : RouteKind::Inward;
  return out;
}

// Whether a rule's 32-bit value is -1, which some kernels send for an option not set.
bool unset(std::string_view data) {
  std::uint32_t v = 0;
  if (data.size() != sizeof v) return false;
  std::memcpy(&v, data.data(), sizeof v);
  return v == 0xffffffffu;
}

// Whether a rule (its header and attributes) is one of the family's defaults.
bool is_default_rule(int family, const std::string& payload) {
  if (payload.size() < sizeof(fib_rule_hdr)) return false;
  fib_rule_hdr h;
  std::memcpy(&h, payload.data(), sizeof h);
  if (h.dst_len != 0 || h.src_len != 0 || h.tos != 0 || h.action != FR_ACT_TO_TBL || (h.flags & FIB_RULE_INVERT))
    return false;
  std::uint32_t priority = 0, table = h.table;
  bool selectors = false;
  for_each_attribute(std::string_view(payload).substr(align4(sizeof h)), [&](std::uint16_t type, std::string_view data) {
    if (type == FRA_PRIORITY && data.size() == sizeof priority) std::memcpy(&priority, data.data(), sizeof priority);
    else if (type == FRA_TABLE && data.size() == sizeof table) std::memcpy(&table, data.data(), sizeof table);
    else if (type == FRA_SUPPRESS_PREFIXLEN || type == FRA_SUPPRESS_IFGROUP) selectors |= !unset(data);
    else if (type != FRA_PROTOCOL) selectors = true;  // anything else selects or acts otherwise
  });
  if (selectors) return false;
  if (priority == 0) return table == RT_TABLE_LOCAL;
  if (priority == 32766) return table == RT_TABLE_MAIN;
  return family == AF_INET && priority == 32767 && table == RT_TABLE_DEFAULT;
}

}  // namespace

std::size_t IpEndpoint::address_size() const { return family == AF_INET ? 4 : 16; }

std::optional<IpEndpoint> IpEndpoint::from(const sockaddr* sa, unsigned len) {
  if (!sa || len < sizeof(sa_family_t)) return std::nullopt;
  IpEndpoint e;
  if (sa->sa_family == AF_INET && len >= sizeof(sockaddr_in)) {
    sockaddr_in in;
    std::memcpy(&in, sa, sizeof in);
    std::memcpy(e.address.data(), &in.sin_addr, 4);
    e.port = ntohs(in.sin_port);
    e.family = AF_INET;
    return e;
  }
  if (sa->sa_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
    sockaddr_in6 in6;
    std::memcpy(&in6, sa, sizeof in6);
    std::memcpy(e.address.data(), &in6.sin6_addr, 16);
    e.port = ntohs(in6.sin6_port);
    e.family = AF_INET6;
    return e;
  }
  return std::nullopt;
}

Route kernel_route(const RouteQuery& q) {
  RouteSocket socket;
  return judge(socket, q);
}

std::optional<bool> only_default_rules(int family) {
  RouteSocket socket;
  fib_rule_hdr h{};
  h.family = static_cast<unsigned char>(family);
  Request rq(RTM_GETRULE, h);
  const auto rules = socket.ask_all(rq);
  if (!rules) return std::nullopt;
  for (const auto& rule : *rules)
    if (rule.type != RTM_NEWRULE || !is_default_rule(family, rule.payload)) return false;
  return true;
}

RouteKind kernel_route(const std::array<std::uint8_t, 4>& a) {
  RouteQuery q;
  q.destination.family = AF_INET;
  std::copy(a.begin(), a.end(), q.destination.address.begin());
  return kernel_route(q).kind;
}

RouteKind kernel_route(const std::array<std::uint8_t, 16>& a) {
  RouteQuery q;
  q.destination.family = AF_INET6;
  q.destination.address = a;
  return kernel_route(q).kind;
}

}  // namespace orvanta::util
