#include "util/first_hop.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace orvanta::util {

namespace {

// Remembered answers. The age is real time: the network changes in real time, whatever clock
// the program's own waits follow.
struct Memory {
  struct Entry {
    IpEndpoint to;
    IpEndpoint from;  // the source address, port 0; family 0 when the kernel chose it
    FirstHop hop;
    std::chrono::steady_clock::time_point until;
  };
  static constexpr std::size_t kMaxEntries = 256;

  std::mutex mu;
  std::vector<Entry> entries;

  static IpEndpoint source_key(const std::optional<IpEndpoint>& from) {
    if (!from) return IpEndpoint{};
    IpEndpoint key = *from;
    key.port = 0;
    return key;
  }

  FirstHop find(const IpEndpoint& to, const std::optional<IpEndpoint>& from) {
    const IpEndpoint key = source_key(from);
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard g(mu);
    for (const Entry& e : entries)
      if (e.to == to && e.from == key && e.until > now) return e.hop;
    return FirstHop::Unknown;
  }

  void keep(const IpEndpoint& to, const std::optional<IpEndpoint>& from, FirstHop hop) {
    const IpEndpoint key = source_key(from);
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard g(mu);
    std::erase_if(entries, [&](const Entry& e) { return e.until <= now || (e.to == to && e.from == key); });
    if (entries.size() >= kMaxEntries) entries.erase(entries.begin());
    entries.push_back(Entry{to, key, hop, now + kFirstHopMemory});
  }
};

Memory& memory() {
  static Memory m;
  return m;
}

// A socket address of the endpoint.
std::pair<sockaddr_storage, socklen_t> socket_address(const IpEndpoint& e) {
  sockaddr_storage s{};
  if (e.family == AF_INET) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(e.port);
    std::memcpy(&in.sin_addr, e.address.data(), 4);
    std::memcpy(&s, &in, sizeof in);
    return {s, sizeof in};
  }
  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  in6.sin6_port = htons(e.port);
  std::memcpy(&in6.sin6_addr, e.address.data(), 16);
  std::memcpy(&s, &in6, sizeof in6);
  return {s, sizeof in6};
}

// A non-blocking TCP socket whose packets die at the first hop, bound to `from` when given; its
// connection to `to` started. -1 when it could not be made; `answered` when the attempt already
// ended with an answer of the first hop, `ended` when it ended otherwise.
int start_probe(const IpEndpoint& to, const std::optional<IpEndpoint>& from, bool& answered, bool& ended) {
  const int fd = ::socket(to.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return -1;
  const int one = 1;
  const int set = to.family == AF_INET ? ::setsockopt(fd, IPPROTO_IP, IP_TTL, &one, sizeof one)
                                       : ::setsockopt(fd, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &one, sizeof one);
  bool ok = set == 0;
  if (ok && from) {
    IpEndpoint source = *from;
    source.port = 0;
    const auto [addr, len] = socket_address(source);
    ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), len) == 0;
  }
  if (!ok) {
    ::close(fd);
    return -1;
  }
  const auto [addr, len] = socket_address(to);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) == 0 || errno == ECONNREFUSED) {
    answered = ended = true;
  } else if (errno != EINPROGRESS) {
    ended = true;
  }
  return fd;
}

// What the attempt on `fd` came to, once it can be written to.
FirstHop outcome(int fd) {
  int error = 0;
  socklen_t len = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) return FirstHop::Itself;
  // Connected, or refused: with a hop limit of 1, only the first hop can have answered.
  return error == 0 || error == ECONNREFUSED ? FirstHop::Itself : FirstHop::Beyond;
}

}  // namespace

FirstHop known_first_hop(const IpEndpoint& to, const std::optional<IpEndpoint>& from) {
  return memory().find(to, from);
}

Task<FirstHop> probe_first_hop(IpEndpoint to, std::optional<IpEndpoint> from) {
  auto ex = co_await asio::this_coro::executor;
  bool answered = false, ended = false;
  const int fd = start_probe(to, from, answered, ended);
  FirstHop hop = FirstHop::Itself;
  if (fd >= 0 && ended) {
    ::close(fd);
    hop = answered ? FirstHop::Itself : FirstHop::Beyond;
  } else if (fd >= 0) {
    auto sd = std::make_shared<asio::posix::stream_descriptor>(ex, fd);
    asio::steady_timer limit(ex, kFirstHopProbeLimit);
    limit.async_wait([sd](const boost::system::error_code& ec) {
      if (!ec) sd->cancel();
    });
    boost::system::error_code ec;
    co_await sd->async_wait(asio::posix::descriptor_base::wait_write, asio::redirect_error(asio::use_awaitable, ec));
    limit.cancel();
    // Silence until the limit: nothing of the first hop answered.
    hop = ec ? FirstHop::Beyond : outcome(fd);
  }
  memory().keep(to, from, hop);
  co_return hop;
}

}  // namespace orvanta::util
