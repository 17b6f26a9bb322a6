/*
 * Publishes an update manifest and the package it points to, and writes the package's response by
 * hand so that it can pause at chosen offsets. The download threads and the control routes meet in
 * one shared State: a download reports its progress there and waits for the release count to pass
 * its hold, while the release route raises that count and wakes the waiters.
 */
#include "update_exchange.hpp"

#include <algorithm>
#include <boost/asio/write.hpp>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <vector>

namespace orvanta::testing {

using json::json;

// The package and holds are filled before the routes are added and only read afterwards, so
// downloads read them without the lock; mu guards the fields after cv. The release count is never
// reset, so a later download runs straight through holds that were already released.
struct UpdateExchange::State {
  std::string package;
  std::vector<std::size_t> holds;  // ascending, each below the package's size
  std::mutex mu;
  std::condition_variable cv;
  std::size_t downloads = 0;
  std::size_t sent = 0;
  std::optional<std::size_t> holding;
  std::size_t released = 0;
};

namespace {

constexpr auto kTrickle = std::chrono::milliseconds(150);
constexpr auto kHoldLimit = std::chrono::minutes(10);  // a test that went away
constexpr std::size_t kWritePiece = 64 * 1024;

// Sends the package with its length announced, stopping at each hold as described above.
template <typename Stream>
void send_package(UpdateExchange::State& st, Takeover& t, Stream& s) {
  boost::system::error_code ec;
  const std::string& pkg = st.package;
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                           std::to_string(pkg.size()) + "\r\nConnection: close\r\n\r\n";
  boost::asio::write(s, boost::asio::buffer(head), ec);
  if (ec) return;
  std::size_t at = 0;
  // Takes st.mu after each piece, so the caller must not hold it. From 0 to 150000, sent goes
  // 65536, 131072, 150000.
  auto send_to = [&](std::size_t end) {
    while (at < end && !ec) {
      const std::size_t n = std::min(kWritePiece, end - at);
      boost::asio::write(s, boost::asio::buffer(pkg.data() + at, n), ec);
      at += n;
      std::lock_guard g(st.mu);
      st.sent = at;
    }
    return !ec;
  };
  std::vector<std::size_t> stops = st.holds;
  for (std::size_t i = 0; i < stops.size(); ++i) {
    if (!send_to(stops[i])) return;
    // While held, one byte goes out about every 150 ms, but never the byte that would reach next.
    // With holds 1000 and 1005 the trickle ends at 1004; at the last hold the package's final byte
    // is kept back, so the download cannot complete before its release.
    const std::size_t next = i + 1 < stops.size() ? stops[i + 1] : pkg.size();
    const auto give_up = std::chrono::steady_clock::now() + kHoldLimit;
    std::unique_lock lk(st.mu);
    st.holding = i;
    // Hold i needs i + 1 releases in all, so a release made early lets the download pass without
    // waiting.
    while (st.released <= i) {
      if (t.stopping.load() || std::chrono::steady_clock::now() > give_up) return;
      if (st.cv.wait_for(lk, kTrickle, [&] { return st.released > i; })) break;
      if (at + 1 < next) {
        // send_to locks the same non-recursive mutex, so keeping it here would deadlock. A release
        // that arrives meanwhile is seen when the loop tests the count again.
        lk.unlock();
        const bool ok = send_to(at + 1);
        lk.lock();
        if (!ok) return;
      }
    }
    st.holding.reset();
  }
  send_to(pkg.size());
}

}  // namespace

// Returns null with error untouched when the scenario has no update object, and null with error
// set when the package cannot be read.
std::unique_ptr<UpdateExchange> UpdateExchange::from_scenario(FakePlatform& platform, const json& scenario,
                                                              std::string& error) {
  if (!scenario.contains("update") || !scenario["update"].is_object()) return nullptr;
  const json& u = scenario["update"];
  const std::string version = u.value("version", std::string("0.5.0"));
  std::unique_ptr<UpdateExchange> x(new UpdateExchange());
  x->st_ = std::make_shared<State>();
  {
    std::ifstream in(u.value("package", std::string()), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    if (!in) {
      error = "cannot read the update package " + u.value("package", std::string());
      return nullptr;
    }
    x->st_->package = ss.str();
  }
  for (const auto& h : u.value("holds", json::array())) {
    const auto n = h.get<std::size_t>();
    // Offsets at either end are dropped: for a package of 1000 bytes, 0, 400 and 1000 leave only
    // 400.
    if (n > 0 && n < x->st_->package.size()) x->st_->holds.push_back(n);
  }
  std::sort(x->st_->holds.begin(), x->st_->holds.end());

  HttpServer& http = platform.http();
  const std::string path = "/pkg/orvanta-" + version;
  // The handlers hold the state weakly, so they may outlive the exchange: the control routes then
  // answer 410. A running download locks its own reference, which keeps the package alive until it
  // ends.
  std::weak_ptr<State> w = x->st_;
  http.route_takeover("GET", path, [w](Takeover& t) {
    auto st = w.lock();
    if (!st) return;
    {
      std::lock_guard g(st->mu);
      ++st->downloads;
      st->sent = 0;
    }
    if (t.tls) send_package(*st, t, *t.tls);
    else send_package(*st, t, *t.plain);
  });

  json release = {{"version", version},
                  {"notes", u.value("notes", std::string())},
                  {"pub_date", u.value("pubDate", std::string("2026-03-01T00:00:00Z"))},
                  {"platforms",
                   {{"linux-x86_64",
                     {{"url", http.url(path)}, {"signature", u.value("signature", std::string())}}}}}};
  platform.route("GET", "/supplier-client/updater", Response::json(200, release.dump()));

  http.route("GET", "/__control/update", [w](const RecordedRequest&) {
    auto st = w.lock();
    if (!st) return Response::json(410, "{}");
    std::lock_guard g(st->mu);
    json out = {{"downloads", st->downloads},
                {"sent", st->sent},
                {"size", st->package.size()},
                {"holding", st->holding ? json(*st->holding) : json(nullptr)},
                {"released", st->released}};
    return Response::json(200, out.dump());
  });
  http.route("POST", "/__control/update/release", [w](const RecordedRequest&) {
    auto st = w.lock();
    if (!st) return Response::json(410, "{}");
    std::lock_guard g(st->mu);
    ++st->released;
    st->cv.notify_all();
    return Response::json(200, json{{"released", st->released}}.dump());
  });
  return x;
}

}  // namespace orvanta::testing
