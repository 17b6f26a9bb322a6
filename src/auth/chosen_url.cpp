#include "auth/chosen_url.hpp"

#include "auth/api_base.hpp"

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

}  // namespace orvanta::auth
