#include "auth/chosen_url.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <utility>
#include <vector>

#include "auth/api_base.hpp"
#include "util/first_hop.hpp"
#include "util/net_address.hpp"
#include "util/text.hpp"

namespace orvanta::auth {

util::HttpRequest chosen_url_request(std::string method, std::string url, std::chrono::milliseconds limit) {
  util::HttpRequest rq;
  rq.method = std::move(method);
  rq.url = std::move(url);
  rq.total_timeout = limit;
  rq.public_only = true;
  // The HTTP client exempts this host and port only when the host is an address.
  rq.public_only_exempt = util::url_host_port(api_base());
  return rq;
}

std::string chosen_url_failure(util::HttpError e) {
  if (e.address_refused) return std::string(kInwardRefused);
  return std::move(e.message);
}

namespace {

bool has_scheme(std::string_view url, std::string_view scheme) {
  return url.size() > scheme.size() && util::ascii_lower(url.substr(0, scheme.size())) == scheme;
}

// Whether every reader finds the same host in the address: none of user information ("@" in the
// authority) or a backslash before the query (a browser reads it as "/", this client's reader
// as part of the host or its user information).
bool plain_authority(std::string_view url) {
  const std::string_view head = url.substr(0, url.find_first_of("?#"));
  if (head.find('\\') != std::string_view::npos) return false;
  const std::size_t slashes = head.find("//");
  if (slashes == std::string_view::npos) return false;
  std::string_view authority = head.substr(slashes + 2);
  authority = authority.substr(0, authority.find('/'));
  return authority.find('@') == std::string_view::npos;
}

struct Probe {
  util::IpEndpoint to;
  std::optional<util::IpEndpoint> from;
};

// What the resolution and the routes say of the addresses of a host.
struct AddressJudgement {
  bool resolved = false;
  bool inward = false;        // one of them is inward, or the router's own address
  std::vector<Probe> probes;  // through a router not probed lately
};

// Blocking: resolves the host and judges every address it resolves to.
AddressJudgement judge_addresses(const util::HostPort& target, const std::optional<util::HostPort>& exempt) {
  std::string host = target.host;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
#ifdef AI_IDN
  hints.ai_flags |= AI_IDN;
#endif
  addrinfo* list = nullptr;
  const std::string port = std::to_string(target.port);
  AddressJudgement out;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &list) != 0 || list == nullptr) return out;
  out.resolved = true;
  const bool names_exempt = exempt && target == *exempt;
  for (const addrinfo* ai = list; ai != nullptr && !out.inward; ai = ai->ai_next) {
    const auto len = static_cast<unsigned>(ai->ai_addrlen);
    if (names_exempt && util::is_literal_endpoint(ai->ai_addr, len, exempt->host, exempt->port)) continue;
    const util::ConnectionJudgement j = util::judge_connection(ai->ai_addr, len);
    const auto to = util::IpEndpoint::from(ai->ai_addr, len);
    if (!j.outward || !to) {
      out.inward = true;
    } else if (j.through_gateway) {
      const util::FirstHop hop = util::known_first_hop(*to, j.source);
      if (hop == util::FirstHop::Itself) out.inward = true;
      if (hop == util::FirstHop::Unknown) out.probes.push_back(Probe{*to, j.source});
    }
  }
  ::freeaddrinfo(list);
  return out;
}

}  // namespace

util::Task<Status<std::string>> judge_address_to_open(std::string url) {
  if (has_scheme(url, "mailto:") || has_scheme(url, "tel:")) co_return Status<std::string>{};
  const std::optional<util::HostPort> target = util::url_host_port(url);
  if (!target || !plain_authority(url)) co_return err_text(std::string(kOpenUnknownRefused));
  const std::optional<util::HostPort> exempt = util::url_host_port(api_base());
  auto op = util::run_blocking([target = *target, exempt] { return judge_addresses(target, exempt); });
  const AddressJudgement judged = co_await std::move(op);
  if (!judged.resolved) co_return err_text(std::string(kOpenUnknownRefused));
  if (judged.inward) co_return err_text(std::string(kOpenInwardRefused));
  for (const Probe& p : judged.probes) {
    auto probe = util::probe_first_hop(p.to, p.from);
    const util::FirstHop hop = co_await std::move(probe);
    if (hop != util::FirstHop::Beyond) co_return err_text(std::string(kOpenInwardRefused));
  }
  co_return Status<std::string>{};
}

}  // namespace orvanta::auth
