// The token path, in two parts.
//
// 1. Burst: a llama-server event stream read through LlamaEngine::chat up to the token callback,
//    next to the same stream read by a plain libcurl reader in the same run. The fake engine
//    writes g_burst_tokens tokens as fast as it can, one event per write.
// 2. Whole path, paced: task frames from the fake platform over TLS (/ws/node) -> the link's
//    dispatch -> one execution per task -> the fake llama-server streaming one event every
//    pace (ms, 4 unless given) as a real engine does -> "token_stream" frames back at the fake platform; with
//    1 task, with 8 concurrent tasks, and with 8 tasks while a loopback download held to
//    kDownloadMiBPerS runs on the shared HTTP client. CPU and context switches per token of the
//    client's network thread ("orv-net", which the whole token path runs on) from its own
//    counters, and of all the client's threads, by the slope between short and long streams,
//    next to the curl program
//    reading the same stream. For 1 task also next to a floor: a bare forwarder on one thread
//    of its own (epoll, recv, OpenSSL; no Asio, no curl) that reads the same stream and writes
//    one masked WebSocket frame per token through TLS to a loopback peer, the kernel and TLS
//    work that any forwarder has and that curl, writing to /dev/null, does not. The download
//    row is net of the download: the same held download alone, over the same wall time, is
//    measured and taken off. Every piece must come in order and every task must get exactly
//    one result.
//
// Nothing here asserts on time.
// Usage: bench_token_path_bench [rounds] [pace ms] [all|one|smoke]
//   (one: the paced single task beside the floor only, without the burst and the 8-task cases;
//   smoke: every case with short streams, a check that the bench still runs, its figures
//   meaningless)
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <vector>
#include <cstdio>
#include <filesystem>
#include <string>

#include "app/wiring.hpp"
#include "core/state.hpp"
#include "engine/llama.hpp"
#include "engine/ports.hpp"
#include "engine/process.hpp"
#include "engine/registry.hpp"
#include "fakes/engine_fixture.hpp"
#include "fakes/engine_mediator.hpp"
#include "fakes/fake_node_ws.hpp"
#include "fakes/fake_platform.hpp"
#include "fakes/http_server.hpp"
#include "fakes/recording_shell.hpp"
#include "fakes/test_paths.hpp"
#include "node/model_control_fns.hpp"
#include "util/http.hpp"
#include "ws/link.hpp"
#include "util/json.hpp"
#include "util/runtime.hpp"

namespace {

using namespace orvanta;
using Clock = std::chrono::steady_clock;

// Tokens of the burst's stream, and of the paced part's short and long streams (a smoke run
// takes fewer).
long g_burst_tokens = 100'000;

double cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto tv = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return tv(ru.ru_utime) + tv(ru.ru_stime);
}

struct Measured {
  double tok_per_s = 0;
  double cpu_us_per_tok = 0;
};

// One fake engine for the whole run.
struct Bench {
  testing::AppFixture fx;
  // The fake runs from an engine root of its own: engines run only from there.
  testing::FakeEngineRoot engine_root;
  engine::SharedProcess holder;
  std::uint16_t port = 0;
  std::shared_ptr<engine::LlamaEngine> llama;
  std::string body = json::dump(json::json{{"model", "bench"}, {"stream", true}, {"messages", json::json::array()}});

  bool start() {
    port = engine::alloc_port();
    holder = engine::ProcessHolder::create(std::make_shared<std::atomic<std::uint64_t>>(0));
    auto launch_spec = engine::LlamaEngine::build_launch_spec(fx.handle(), engine_root.exe().string(),
                                                       (fx.shell.root() / "bench.gguf").string(), {}, 1, 4096, -1,
                                                       "cpu", port);
    if (!launch_spec.ok()) return false;
    launch_spec->engine_root = engine_root.root();
    launch_spec->env = {{"FAKE_LLAMA_TOKEN_COUNT", std::to_string(g_burst_tokens)}};
    auto started = fx.runtime.block_on([](core::AppHandle app, engine::SharedProcess h, engine::LaunchSpec s) -> util::Task<Status<>> {
      auto g = co_await h->lock();
      co_return co_await g->start(app, s);
    }(fx.handle(), holder, *launch_spec));
    if (!started.ok()) {
      std::fprintf(stderr, "fake engine did not start: %s\n", started.error().c_str());
      return false;
    }
    llama = engine::make_llama_engine(fx.handle(), holder, port);
    return true;
  }

  void stop() {
    if (!holder) return;
    fx.runtime.block_on([](engine::SharedProcess h) -> util::Task<void> {
      auto g = co_await h->lock();
      co_await g->stop();
    }(holder));
    llama.reset();
    holder.reset();
    // The port stays claimed: its closed connections linger, and the next fake must not get it.
  }
};

size_t curl_sink(char*, size_t size, size_t n, void* user) {
  *static_cast<std::size_t*>(user) += size * n;
  return size * n;
}

// The stream through LlamaEngine::chat up to the token callback.
std::optional<Measured> run_chat(Bench& b) {
  long tokens = 0;
  std::size_t bytes = 0;
  const double cpu0 = cpu_seconds();
  const auto t0 = Clock::now();
  auto r = b.fx.runtime.block_on(
      b.llama->chat(engine::ChatRequest{"bench", json::json::parse(b.body), 120}, [&](std::string_view piece, bool) {
        ++tokens;
        bytes += piece.size();
      }));
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = cpu_seconds() - cpu0;
  benchmark::DoNotOptimize(bytes);
  if (!r.ok() || tokens != g_burst_tokens) {
    std::fprintf(stderr, "chat failed: %s (%ld tokens)\n", r.ok() ? "short stream" : r.error().message.c_str(), tokens);
    return std::nullopt;
  }
  return Measured{static_cast<double>(tokens) / wall, cpu * 1e6 / static_cast<double>(tokens)};
}

// The same stream read by libcurl's easy interface, bytes only.
std::optional<Measured> run_curl(Bench& b) {
  const std::string url = "http://localhost:" + std::to_string(b.port) + "/v1/chat/completions";
  std::size_t bytes = 0;
  CURL* e = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, b.body.c_str());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, curl_sink);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &bytes);
  const double cpu0 = cpu_seconds();
  const auto t0 = Clock::now();
  const CURLcode rc = curl_easy_perform(e);
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = cpu_seconds() - cpu0;
  curl_slist_free_all(headers);
  curl_easy_cleanup(e);
  benchmark::DoNotOptimize(bytes);
  if (rc != CURLE_OK) {
    std::fprintf(stderr, "curl failed: %s\n", curl_easy_strerror(rc));
    return std::nullopt;
  }
  return Measured{static_cast<double>(g_burst_tokens) / wall, cpu * 1e6 / static_cast<double>(g_burst_tokens)};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

}  // namespace

int burst_section(int rounds) {
  Bench bench;
  if (!bench.start()) return 1;

  std::printf("token path: %ld tokens per stream, %d alternating rounds\n", g_burst_tokens, rounds);
  std::printf("%-6s %14s %12s %14s %12s %8s\n", "round", "curl tok/s", "curl us/tok", "chat tok/s", "chat us/tok",
              "ratio");
  std::vector<double> curl_rate, chat_rate, curl_cpu, chat_cpu, ratios;
  // Alternating, so a slow moment of the machine does not fall on one reader only.
  for (int i = 1; i <= rounds; ++i) {
    auto c = run_curl(bench);
    auto l = run_chat(bench);
    if (!c || !l) {
      bench.stop();
      return 1;
    }
    curl_rate.push_back(c->tok_per_s);
    chat_rate.push_back(l->tok_per_s);
    curl_cpu.push_back(c->cpu_us_per_tok);
    chat_cpu.push_back(l->cpu_us_per_tok);
    ratios.push_back(l->tok_per_s / c->tok_per_s);
    std::printf("%-6d %14.0f %12.3f %14.0f %12.3f %8.3f\n", i, c->tok_per_s, c->cpu_us_per_tok, l->tok_per_s,
                l->cpu_us_per_tok, ratios.back());
  }
  std::printf("%-6s %14.0f %12.3f %14.0f %12.3f %8.3f\n", "median", median(curl_rate), median(curl_cpu),
              median(chat_rate), median(chat_cpu), median(ratios));
  std::printf("ratio chat/curl (median of rounds): %.3f\n", median(ratios));
  bench.stop();
  return 0;
}

// --- the whole path, paced ------------------------------------------------------------------------
//
// CPU per token by the slope between a short and a long stream of the same kind, so start-up
// and connection costs drop out; the client's CPU while idle (its threads' time per second of
// wall time, measured before the runs) is taken off first. The reference is the curl program
// (`curl -N`) reading the same paced stream from the same fake engine, in a process of its own;
// the floor below reads it too and forwards it as the client does, with nothing in between.

long g_short_tokens = 200;
long g_long_tokens = 2000;
long g_pace_ms = 4;

// CPU time and context switches of a set of threads, or of a process.
struct Usage {
  double cpu_s = 0;
  double voluntary = 0;
  double involuntary = 0;
  Usage operator-(const Usage& o) const { return {cpu_s - o.cpu_s, voluntary - o.voluntary, involuntary - o.involuntary}; }
};

std::string read_first_line(const std::filesystem::path& p) {
  std::FILE* f = std::fopen(p.c_str(), "r");
  if (!f) return {};
  char buf[256];
  std::string out = std::fgets(buf, sizeof buf, f) ? buf : "";
  std::fclose(f);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// CPU time and context switches of one thread, from its /proc/self/task/<tid> folder.
Usage task_usage(const std::filesystem::path& task) {
  Usage u;
  u.cpu_s = std::strtod(read_first_line(task / "schedstat").c_str(), nullptr) / 1e9;
  std::FILE* f = std::fopen((task / "status").c_str(), "r");
  if (!f) return u;
  char line[256];
  while (std::fgets(line, sizeof line, f)) {
    std::string_view l(line);
    if (l.rfind("voluntary_ctxt_switches:", 0) == 0)
      u.voluntary = std::strtod(line + 24, nullptr);
    else if (l.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
      u.involuntary = std::strtod(line + 27, nullptr);
  }
  std::fclose(f);
  return u;
}

Usage operator+(const Usage& a, const Usage& b) {
  return {a.cpu_s + b.cpu_s, a.voluntary + b.voluntary, a.involuntary + b.involuntary};
}

// The client's threads: every thread of this process whose name starts with "orv-" (the
// runtime's loop threads and its network loop). The fake platform, the floor and the test's
// own threads do not count.
Usage client_usage() {
  Usage u;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    if (read_first_line(e.path() / "comm").rfind("orv-", 0) != 0) continue;
    u = u + task_usage(e.path());
  }
  return u;
}

// The client's network thread ("orv-net"), from its own counters.
Usage net_usage() {
  Usage u;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    if (read_first_line(e.path() / "comm") != "orv-net") continue;
    u = u + task_usage(e.path());
  }
  return u;
}

struct Measure {
  Usage use;  // every thread measured
  Usage net;  // the network thread alone (the client's "orv-net"; for curl and the floor, all of it)
  double wall_s = 0;
};

// One paced run's figures per token, by the slope between a short and a long run.
struct Slope {
  double cpu_us = 0;
  double voluntary = 0;
  double involuntary = 0;
};

Slope slope(const Measure& short_run, const Measure& long_run, double streams, const Usage& idle_per_s,
            bool net_thread = false) {
  auto net = [&](const Measure& m) {
    const Usage& u = net_thread ? m.net : m.use;
    return Usage{u.cpu_s - idle_per_s.cpu_s * m.wall_s, u.voluntary - idle_per_s.voluntary * m.wall_s,
                 u.involuntary - idle_per_s.involuntary * m.wall_s};
  };
  const Usage d = net(long_run) - net(short_run);
  const double tokens = streams * static_cast<double>(g_long_tokens - g_short_tokens);
  return Slope{d.cpu_s * 1e6 / tokens, d.voluntary / tokens, d.involuntary / tokens};
}

// `curl -N` reading one paced stream; its CPU and switches from the kernel's account of it.
std::optional<Measure> curl_program(std::uint16_t port) {
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/v1/chat/completions";
  std::vector<std::string> args = {"curl",           "-N", "-s", "-S", "-o", "/dev/null", "--noproxy", "*",
                                   "-H",             "Content-Type: application/json",
                                   "--data-binary",  R"({"model":"bench","stream":true,"messages":[]})",
                                   url};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const auto t0 = Clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) {
    std::fprintf(stderr, "cannot start curl\n");
    return std::nullopt;
  }
  int status = 0;
  rusage ru{};
  if (wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "curl failed\n");
    return std::nullopt;
  }
  Measure m;
  m.wall_s = std::chrono::duration<double>(Clock::now() - t0).count();
  auto tv = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  m.use = Usage{tv(ru.ru_utime) + tv(ru.ru_stime), static_cast<double>(ru.ru_nvcsw), static_cast<double>(ru.ru_nivcsw)};
  m.net = m.use;
  return m;
}

// --- the floor: a minimal forwarder on the OS and OpenSSL -----------------------------------
//
// What any program forwarding this stream has to pay: read the engine's socket, cut the events,
// and write one masked WebSocket text frame per token through TLS to a peer on loopback. The
// same POST as the curl program; one thread of its own ("floor-fwd", not one of the client's);
// one epoll wait and one recv per wake; the piece copied from the event as it stands (no JSON
// reader); one SSL_write per frame, of a "token_stream" text shaped as the client's. The TLS
// connection stays open across streams, as the client's link does, and like the client's
// sockets (the link's and the engine's) it turns Nagle's algorithm off. The peer is a TLS server of the fakes (the fake platform's
// certificate and TLS set-up) that only reads.
class Floor {
 public:
  Floor() {
    peer_.route_takeover("GET", "/ws/floor", [this](orvanta::testing::Takeover& t) {
      if (!t.tls) return;
      static constexpr std::string_view kUpgraded =
          "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
      boost::system::error_code ec;
      boost::asio::write(*t.tls, boost::asio::buffer(kUpgraded.data(), kUpgraded.size()), ec);
      char buf[16384];
      while (!ec && !t.stopping) {
        const std::size_t n = t.tls->read_some(boost::asio::buffer(buf), ec);
        drained_.fetch_add(n);
      }
    });
  }
  ~Floor() {
    if (ssl_) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
    if (ctx_) SSL_CTX_free(ctx_);
  }
  Floor(const Floor&) = delete;
  Floor& operator=(const Floor&) = delete;

  // TCP, TLS (the peer's certificate checked against the test CA and 127.0.0.1) and the
  // WebSocket upgrade.
  bool start() {
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (!ctx_ || SSL_CTX_load_verify_locations(ctx_, peer_.ca_file().c_str(), nullptr) != 1) return fail("TLS context");
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    fd_ = connect_loopback(peer_.port());
    if (fd_ < 0) return fail("connect to the TLS peer");
    ssl_ = SSL_new(ctx_);
    if (!ssl_ || SSL_set_fd(ssl_, fd_) != 1 || X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), "127.0.0.1") != 1)
      return fail("TLS set-up");
    if (SSL_connect(ssl_) != 1) return fail("TLS handshake");
    unsigned char nonce[16];
    unsigned char key[32] = {};
    if (RAND_bytes(nonce, sizeof nonce) != 1) return fail("random key");
    EVP_EncodeBlock(key, nonce, sizeof nonce);
    const std::string upgrade = "GET /ws/floor HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(peer_.port()) +
                                "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " +
                                reinterpret_cast<const char*>(key) + "\r\nSec-WebSocket-Version: 13\r\n\r\n";
    if (SSL_write(ssl_, upgrade.data(), static_cast<int>(upgrade.size())) != static_cast<int>(upgrade.size()))
      return fail("upgrade request");
    std::string head;
    char buf[512];
    while (head.find("\r\n\r\n") == std::string::npos) {
      const int n = SSL_read(ssl_, buf, 1);  // byte by byte: nothing after the head may be taken
      if (n <= 0) return fail("upgrade answer");
      head.append(buf, static_cast<std::size_t>(n));
    }
    if (head.rfind("HTTP/1.1 101", 0) != 0) return fail("upgrade refused");
    return true;
  }

  // One stream from the engine, forwarded on a thread of its own, which measures itself.
  std::optional<Measure> run(std::uint16_t engine_port, long tokens, const std::string& id) {
    std::optional<Measure> m;
    long forwarded = -1;
    std::thread t([&] {
      pthread_setname_np(pthread_self(), "floor-fwd");
      const std::filesystem::path self = "/proc/self/task/" + std::to_string(::gettid());
      const Usage u0 = task_usage(self);
      const auto t0 = Clock::now();
      forwarded = forward(engine_port, id);
      Measure r;
      r.wall_s = std::chrono::duration<double>(Clock::now() - t0).count();
      r.use = task_usage(self) - u0;
      r.net = r.use;
      m = r;
    });
    t.join();
    if (forwarded != tokens) {
      std::fprintf(stderr, "floor: %ld of %ld tokens forwarded\n", forwarded, tokens);
      return std::nullopt;
    }
    // Everything written reached the peer.
    const auto limit = Clock::now() + std::chrono::seconds(30);
    while (drained_.load() < sent_ && Clock::now() < limit) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (drained_.load() != sent_) {
      std::fprintf(stderr, "floor: the peer read %llu of %llu bytes\n", static_cast<unsigned long long>(drained_.load()),
                   static_cast<unsigned long long>(sent_));
      return std::nullopt;
    }
    return m;
  }

 private:
  static bool fail(const char* what) {
    std::fprintf(stderr, "floor: %s failed\n", what);
    return false;
  }

  static int connect_loopback(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int on = 1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0 ||
        ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  // The body of the engine's answer: chunked, sized by Content-Length, or up to the close.
  struct Body {
    enum class Kind { Chunked, Length, Close } kind = Kind::Close;
    enum class Chunk { Size, Data, DataEnd, Trailer, Done } chunk = Chunk::Size;
    std::uint64_t left = 0;  // of the current chunk, or of the whole body
    std::string line;        // a chunk-size or trailer line being read
    bool done = false;

    // Passes the body's bytes in data to out(p, n); false on a malformed chunk.
    template <class Out>
    bool feed(const char* p, std::size_t n, Out&& out) {
      if (kind == Kind::Close) {
        out(p, n);
        return true;
      }
      if (kind == Kind::Length) {
        const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(left, n));
        out(p, k);
        left -= k;
        done = left == 0;
        return true;
      }
      const char* end = p + n;
      while (p < end && !done) {
        switch (chunk) {
          case Chunk::Data: {
            const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(left, static_cast<std::uint64_t>(end - p)));
            out(p, k);
            p += k;
            left -= k;
            if (left == 0) chunk = Chunk::DataEnd;
            break;
          }
          case Chunk::DataEnd:  // the CRLF after a chunk's data
            if (*p++ == '\n') chunk = Chunk::Size;
            break;
          case Chunk::Size:
          case Chunk::Trailer: {
            const char c = *p++;
            if (c != '\n') {
              if (line.size() > 4096) return false;
              line.push_back(c);
              break;
            }
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (chunk == Chunk::Trailer) {
              done = line.empty();
            } else {
              char* stop = nullptr;
              left = std::strtoull(line.c_str(), &stop, 16);
              if (stop == line.c_str()) return false;
              chunk = left == 0 ? Chunk::Trailer : Chunk::Data;
            }
            line.clear();
            break;
          }
          case Chunk::Done:
            break;
        }
      }
      return true;
    }
  };

  // Reads one stream and writes a frame per token; the number of tokens forwarded, or -1.
  long forward(std::uint16_t engine_port, const std::string& id) {
    const int fd = connect_loopback(engine_port);
    if (fd < 0) return -1;
    struct Closer {
      int fd, ep;
      ~Closer() {
        if (ep >= 0) ::close(ep);
        ::close(fd);
      }
    } closer{fd, ::epoll_create1(EPOLL_CLOEXEC)};
    static constexpr std::string_view kBody = R"({"model":"bench","stream":true,"messages":[]})";
    const std::string request = "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(engine_port) +
                                "\r\nAccept: */*\r\nContent-Type: application/json\r\nContent-Length: " +
                                std::to_string(kBody.size()) + "\r\n\r\n" + std::string(kBody);
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return -1;
    epoll_event want{};
    want.events = EPOLLIN;
    want.data.fd = fd;
    if (closer.ep < 0 || ::epoll_ctl(closer.ep, EPOLL_CTL_ADD, fd, &want) != 0) return -1;

    std::string head, lines, payload, frame;
    bool in_body = false;
    Body body;
    long index = 0;
    bool write_failed = false;
    // One "data:" line: its piece, when it has one, goes out as a frame.
    auto on_line = [&](std::string_view line) {
      if (write_failed || line.rfind("data:", 0) != 0) return;
      static constexpr std::string_view kContent = R"("content":")";
      const std::size_t at = line.find(kContent);
      if (at == std::string_view::npos) return;
      const std::size_t from = at + kContent.size();
      std::size_t to = from;
      while (to < line.size() && line[to] != '"') to += line[to] == '\\' ? 2 : 1;
      if (to >= line.size()) return;
      // The piece is still escaped as JSON text, which is what the frame's text needs.
      const std::string_view piece = line.substr(from, to - from);
      payload.assign(R"({"index":)");
      char digits[16];
      const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, ++index);
      (void)ec;
      payload.append(digits, end);
      payload.append(R"(,"inferenceId":")").append(id).append(R"(","isLast":false,"token":")");
      payload.append(piece).append(R"(","type":"token_stream"})");
      if (!write_frame(payload, frame)) write_failed = true;
    };
    auto on_body = [&](const char* p, std::size_t n) {
      lines.append(p, n);
      std::size_t start = 0;
      for (;;) {
        const void* nl = std::memchr(lines.data() + start, '\n', lines.size() - start);
        if (!nl) break;
        const std::size_t stop = static_cast<std::size_t>(static_cast<const char*>(nl) - lines.data());
        std::string_view line(lines.data() + start, stop - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        on_line(line);
        start = stop + 1;
      }
      lines.erase(0, start);
    };

    char in[65536];
    while (!body.done && !write_failed) {
      epoll_event ev{};
      const int ready = ::epoll_wait(closer.ep, &ev, 1, 30'000);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return -1;
      const ssize_t n = ::recv(fd, in, sizeof in, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (in_body && body.kind == Body::Kind::Close) break;
        return -1;
      }
      const char* p = in;
      std::size_t len = static_cast<std::size_t>(n);
      if (!in_body) {
        head.append(p, len);
        const std::size_t end = head.find("\r\n\r\n");
        if (end == std::string::npos) {
          if (head.size() > 65536) return -1;
          continue;
        }
        if (head.rfind("HTTP/1.1 200", 0) != 0 && head.rfind("HTTP/1.0 200", 0) != 0) return -1;
        std::string lower = head.substr(0, end + 2);
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        if (lower.find("\r\ntransfer-encoding: chunked\r\n") != std::string::npos) {
          body.kind = Body::Kind::Chunked;
        } else if (const std::size_t cl = lower.find("\r\ncontent-length:"); cl != std::string::npos) {
          body.kind = Body::Kind::Length;
          body.left = std::strtoull(lower.c_str() + cl + 17, nullptr, 10);
          body.done = body.left == 0;
        }
        in_body = true;
        // What came after the head is body.
        const std::string rest = head.substr(end + 4);
        if (!body.feed(rest.data(), rest.size(), on_body)) return -1;
        continue;
      }
      if (!body.feed(p, len, on_body)) return -1;
    }
    return write_failed ? -1 : index;
  }

  // One masked text frame (as a client must send), in one TLS record.
  bool write_frame(const std::string& payload, std::string& frame) {
    const std::size_t n = payload.size();
    frame.clear();
    frame.push_back(static_cast<char>(0x81));
    if (n < 126) {
      frame.push_back(static_cast<char>(0x80 | n));
    } else if (n < 65536) {
      frame.push_back(static_cast<char>(0x80 | 126));
      frame.push_back(static_cast<char>(n >> 8));
      frame.push_back(static_cast<char>(n & 0xFF));
    } else {
      frame.push_back(static_cast<char>(0x80 | 127));
      for (int i = 7; i >= 0; --i) frame.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
    }
    // Mask keys from OpenSSL's random generator, drawn a block at a time.
    if (mask_at + 4 > sizeof masks_) {
      if (RAND_bytes(masks_, sizeof masks_) != 1) return false;
      mask_at = 0;
    }
    const unsigned char* mask = masks_ + mask_at;
    mask_at += 4;
    frame.append(reinterpret_cast<const char*>(mask), 4);
    const std::size_t at = frame.size();
    frame.append(payload);
    for (std::size_t i = 0; i < n; ++i) frame[at + i] = static_cast<char>(frame[at + i] ^ mask[i % 4]);
    if (SSL_write(ssl_, frame.data(), static_cast<int>(frame.size())) != static_cast<int>(frame.size())) return false;
    sent_ += frame.size();
    return true;
  }

  std::atomic<std::uint64_t> drained_{0};
  std::uint64_t sent_ = 0;  // frame bytes written (the peer counts what it reads)
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  unsigned char masks_[1024] = {};
  std::size_t mask_at = sizeof masks_;
  // Last, so that it stops (and its reading thread ends) before the counter above goes.
  orvanta::testing::HttpServer peer_{orvanta::testing::HttpServerOptions{.tls = true}};
};

class WholePath {
 public:
  orvanta::testing::FakePlatform platform{orvanta::testing::FakePlatformOptions{.tls = true}};
  orvanta::testing::FakeNodeWs node_ws{platform.http()};
  orvanta::testing::RecordingShell shell;
  orvanta::testing::TempDir dir;
  orvanta::testing::FakeEngineRoot engine_root;  // the fake runs only from an engine root
  core::AppState state;
  util::Runtime runtime{4, 2};
  core::AppHandle app{&shell, &state, &runtime};
  engine::SharedProcess holder;
  std::uint16_t port = 0;

  // What the platform saw, per task: the next piece index it expects, whether the closing piece
  // came, and how many results. Any piece out of order or any second result is a fault.
  struct Seen {
    long next_index = 1;
    bool closed = false;
    int results = 0;
    Clock::time_point last_piece{};
  };
  std::mutex mu;
  std::map<std::string, Seen> seen;
  long faults = 0;
  // How long after its last piece each task's result reached the platform (ms): a result held
  // back by the socket (Nagle's algorithm behind a delayed ACK) shows here as some 40 ms.
  std::vector<double> result_gaps_ms;
  std::atomic<long> results{0};

  void set_tokens(long n) {
    json::json k = {{"token_count", n}, {"chunk_delay_ms", g_pace_ms}};
    std::FILE* f = std::fopen((dir.path() / "control.json.tmp").c_str(), "w");
    const std::string text = k.dump();
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    std::filesystem::rename(dir.path() / "control.json.tmp", dir.path() / "control.json");
  }

  void record(const orvanta::testing::WsFrame& f) {
    const std::string_view p = f.payload;
    const bool token = p.find(R"("type":"token_stream")") != std::string_view::npos;
    const bool result = p.find(R"("type":"task_result")") != std::string_view::npos;
    if (!token && !result) return;
    const auto now = Clock::now();
    auto j = nlohmann::json::parse(p, nullptr, false);
    std::lock_guard g(mu);
    Seen& s = seen[j.value("inferenceId", std::string())];
    if (token) {
      if (s.closed || j.value("index", -1L) != s.next_index) {
        ++faults;
        std::fprintf(stderr, "piece out of order: %.*s\n", static_cast<int>(p.size()), p.data());
      }
      ++s.next_index;
      if (j.value("isLast", false)) {
        s.closed = true;
        s.last_piece = now;
      }
      return;
    }
    if (s.closed) result_gaps_ms.push_back(std::chrono::duration<double, std::milli>(now - s.last_piece).count());
    if (++s.results > 1 || !j.value("success", false)) {
      ++faults;
      std::fprintf(stderr, "extra or failed result: %.*s\n", static_cast<int>(p.size()), p.data());
    }
    results.fetch_add(1);
  }

  bool start() {
    state.access_token.set("jwt-1");
    platform.accept_access_token("jwt-1");
    platform.protected_route("POST", "/auth/supplier/node-token",
                             orvanta::testing::envelope_response(0, json::json{{"nodeToken", "nt-1"}}));
    platform.protected_route("GET", "/supplier-client/config",
                             orvanta::testing::envelope_response(0, json::json{{"heartbeat", {{"intervalSec", 3600}, {"metricIntervalSec", 3600}}},
                                                                      {"inference", {{"totalSec", 120}}}}));
    // The platform's kernel delays its ACKs, as Linux does on a connection that looks
    // interactive: a socket that waits for the ACK of its last segment shows in the results' gap.
    node_ws.delay_acks(true);
    node_ws.set_responder([this](const orvanta::testing::WsFrame& f) {
      record(f);
      return std::vector<orvanta::testing::WsOut>{};
    });

    port = engine::alloc_port();
    holder = engine::ProcessHolder::create(std::make_shared<std::atomic<std::uint64_t>>(0));
    auto launch_spec = engine::LlamaEngine::build_launch_spec(app, engine_root.exe().string(),
                                                              (dir.path() / "bench.gguf").string(), {}, 8, 4096, -1,
                                                              "cpu", port);
    if (!launch_spec.ok()) return false;
    set_tokens(g_short_tokens);
    launch_spec->engine_root = engine_root.root();
    launch_spec->env = {{"FAKE_LLAMA_CONTROL", (dir.path() / "control.json").string()}};
    auto started = runtime.block_on([](core::AppHandle app, engine::SharedProcess h, engine::LaunchSpec s) -> util::Task<Status<>> {
      auto g = co_await h->lock();
      auto op = g->start(app, s);
      co_return co_await std::move(op);
    }(app, holder, *launch_spec));
    if (!started.ok()) {
      std::fprintf(stderr, "fake engine did not start: %s\n", started.error().c_str());
      return false;
    }
    auto inst = std::make_shared<engine::EngineInstance>();
    inst->model_id = "bench";
    inst->engine_type = engine::EngineType::LlamaCpp;
    inst->port = port;
    inst->process = holder;
    inst->gate = inference::ConcurrencyGate::create(16);
    inst->chat = engine::make_llama_engine(app, holder, port);
    if (!engine::registry_insert(app, inst).ok()) return false;

    app::install_frame_routes(state);
    // The layers above the engine runtime and the node, stood in for as the node tests do.
    orvanta::testing::set_mediator(state);
    node::test::set_model_control(state);
    if (!ws::start(app)) return false;
    const auto end = Clock::now() + std::chrono::seconds(30);
    while (state.ws_status.get() != core::WsStatus::Connected && Clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (state.ws_status.get() != core::WsStatus::Connected || !node_ws.wait_for_frames(1)) {
      std::fprintf(stderr, "link did not connect\n");
      return false;
    }
    return true;
  }

  // The client's CPU and switches per second of wall time while nothing happens.
  Usage idle_rate() {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const Usage u0 = client_usage();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const Usage d = client_usage() - u0;
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    return Usage{d.cpu_s / wall, d.voluntary / wall, d.involuntary / wall};
  }

  std::optional<Measure> run(int tasks, long tokens, const std::string& tag) {
    set_tokens(tokens);
    const long results0 = results.load();
    const Usage u0 = client_usage();
    const Usage n0 = net_usage();
    const auto t0 = Clock::now();
    for (int i = 0; i < tasks; ++i) {
      json::json frame = {{"type", "task"},          {"inferenceMode", "autoregressive"},
                          {"inferenceId", tag + "-" + std::to_string(i)},
                          {"model", "bench"},        {"messages", json::json::array()},
                          {"maxTokens", tokens},     {"temperature", 0},
                          {"cachePrompt", false},    {"nKeep", 0}};
      node_ws.send(orvanta::testing::WsOut::text(frame.dump()));
    }
    const auto limit = t0 + std::chrono::seconds(120);
    while (results.load() - results0 < tasks && Clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    Measure m;
    m.wall_s = std::chrono::duration<double>(Clock::now() - t0).count();
    m.use = client_usage() - u0;
    m.net = net_usage() - n0;
    if (results.load() - results0 < tasks) {
      std::fprintf(stderr, "whole path: %ld of %d results\n", results.load() - results0, tasks);
      return std::nullopt;
    }
    // Every piece of every task came, in order, closed by its last piece.
    std::lock_guard g(mu);
    for (int i = 0; i < tasks; ++i) {
      const Seen& s = seen[tag + "-" + std::to_string(i)];
      if (!s.closed || s.next_index != tokens + 2 || s.results != 1) {
        ++faults;
        std::fprintf(stderr, "task %s-%d: %ld pieces, closed %d, %d results\n", tag.c_str(), i, s.next_index - 1,
                     s.closed, s.results);
      }
    }
    if (faults > 0) return std::nullopt;
    return m;
  }

  void stop() {
    ws::stop(app);
    runtime.block_on([](engine::SharedProcess h) -> util::Task<void> {
      auto g = co_await h->lock();
      auto op = g->stop();
      co_await std::move(op);
    }(holder));
    engine::registry_remove(app, "bench");
    engine::release_port(port);
  }
};

// --- a download held to a fixed rate ----------------------------------------------------------

constexpr double kDownloadMiBPerS = 20;
constexpr std::size_t kDownloadPiece = 64 * 1024;

// A loopback server whose one file comes at kDownloadMiBPerS: the answer's pieces go out on a
// fixed schedule from its head (piece k at k pieces' worth of time), so a late piece is made up
// for and the mean rate holds.
class HeldDownloadServer {
 public:
  HeldDownloadServer() {
    http_.route_takeover("GET", "/held.bin", [](orvanta::testing::Takeover& t) {
      if (!t.plain) return;
      static const std::string piece(kDownloadPiece, 'z');
      constexpr std::uint64_t kSize = std::uint64_t(1) << 30;
      const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                               std::to_string(kSize) + "\r\n\r\n";
      boost::system::error_code ec;
      boost::asio::write(*t.plain, boost::asio::buffer(head), ec);
      const std::chrono::duration<double> per_piece(static_cast<double>(kDownloadPiece) / (kDownloadMiBPerS * (1 << 20)));
      const auto start = Clock::now();
      for (std::uint64_t k = 0; !ec && !t.stopping && k * kDownloadPiece < kSize; ++k) {
        std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(per_piece * static_cast<double>(k)));
        boost::asio::write(*t.plain, boost::asio::buffer(piece), ec);
      }
    });
  }
  std::string url() const { return http_.url("/held.bin"); }

 private:
  orvanta::testing::HttpServer http_;
};

// Downloads the held file over and over on the shared HTTP client until stopped.
struct LoopbackDownload {
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<int> running{0};

  LoopbackDownload(WholePath& w, std::string url) {
    running = 1;
    util::spawn_detached(w.runtime.executor(), loop(std::move(url)), "bench download");
  }
  util::Task<void> loop(std::string url) {
    while (!stop.load()) {
      util::HttpRequest rq;
      rq.url = url;
      rq.no_proxy = true;
      rq.on_body = [this](std::string_view piece) {
        bytes.fetch_add(piece.size());
        return !stop.load();
      };
      auto op = util::HttpClient::shared().send(std::move(rq));
      auto r = co_await std::move(op);
      (void)r;
    }
    running = 0;
  }
  ~LoopbackDownload() {
    stop = true;
    while (running.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
};

int whole_path_section(int rounds, bool one_only) {
  WholePath w;
  if (!w.start()) return 1;
  Floor floor;
  if (!floor.start()) {
    w.stop();
    return 1;
  }
  HeldDownloadServer held;
  const Usage idle = w.idle_rate();
  std::printf("\nwhole path, paced: one event every %ld ms; CPU per token by the slope between %ld- and %ld-token "
              "streams;\nnet: the client's network thread (orv-net) from its own counters; all: every client thread, "
              "their idle\nCPU (%.1f ms/s, %.1f switches/s) taken off; reference: `curl -N` on the same stream (reading "
              "only);\nfloor: a bare forwarder, one thread on epoll and OpenSSL reading the same stream and writing one "
              "masked\nWebSocket frame per token through TLS to a loopback peer; switches are the network thread's\n",
              g_pace_ms, g_short_tokens, g_long_tokens, idle.cpu_s * 1e3, idle.voluntary);
  std::printf("%-26s %10s %10s %10s %8s %10s %10s %10s %10s\n", "case", "net us/tok", "all us/tok", "curl", "net/curl",
              "vol sw/tok", "curl", "invol/tok", "tok/s");
  struct Case {
    const char* name;
    int tasks;
    bool download;
    bool floor;
  };
  const Case all_cases[] = {{"1 task", 1, false, true}, {"8 tasks", 8, false, false}, {"8 tasks + download", 8, true, false}};
  const std::span<const Case> cases(all_cases, one_only ? 1 : std::size(all_cases));
  int tag = 0;

  // The held download beside the tasks, and alone: bytes, wall time and the client's CPU.
  std::uint64_t beside_bytes = 0, alone_bytes = 0;
  double beside_wall = 0, alone_wall = 0, alone_cpu = 0;
  // A run beside the held download, net of the download: the same download alone over the same
  // wall time is measured next, and its CPU and switches are taken off. They hold the client's
  // idle share as well, so the idle rate is not taken off again.
  auto beside_download = [&](int tasks, long tokens) -> std::optional<Measure> {
    std::optional<Measure> with;
    {
      LoopbackDownload dl(w, held.url());
      with = w.run(tasks, tokens, "b" + std::to_string(++tag));
      beside_bytes += dl.bytes.load();
    }
    if (!with) return std::nullopt;
    Measure alone;
    {
      LoopbackDownload dl(w, held.url());
      const Usage u0 = client_usage();
      const Usage n0 = net_usage();
      const auto t0 = Clock::now();
      std::this_thread::sleep_until(t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(with->wall_s)));
      alone.use = client_usage() - u0;
      alone.net = net_usage() - n0;
      alone.wall_s = std::chrono::duration<double>(Clock::now() - t0).count();
      alone_bytes += dl.bytes.load();
    }
    beside_wall += with->wall_s;
    alone_wall += alone.wall_s;
    alone_cpu += alone.use.cpu_s;
    const double k = with->wall_s / alone.wall_s;  // the alone run may overrun its wall time a little
    Measure net = *with;
    net.use = with->use - Usage{alone.use.cpu_s * k, alone.use.voluntary * k, alone.use.involuntary * k};
    net.net = with->net - Usage{alone.net.cpu_s * k, alone.net.voluntary * k, alone.net.involuntary * k};
    return net;
  };

  for (const Case& c : cases) {
    std::vector<double> cpu, all_cpu, curl_cpu, ratio, sw, curl_sw, invol, rate;
    std::vector<double> floor_cpu, floor_ratio, floor_sw, floor_invol, floor_rate, over_floor;
    for (int i = 1; i <= rounds; ++i) {
      w.set_tokens(g_short_tokens);
      auto curl_short = curl_program(w.port);
      w.set_tokens(g_long_tokens);
      auto curl_long = curl_program(w.port);
      std::optional<Measure> floor_short, floor_long;
      if (c.floor) {
        w.set_tokens(g_short_tokens);
        floor_short = floor.run(w.port, g_short_tokens, "f" + std::to_string(++tag) + "-0");
        w.set_tokens(g_long_tokens);
        if (floor_short) floor_long = floor.run(w.port, g_long_tokens, "f" + std::to_string(++tag) + "-0");
      }
      std::optional<Measure> path_short, path_long;
      if (c.download) {
        path_short = beside_download(c.tasks, g_short_tokens);
        if (path_short) path_long = beside_download(c.tasks, g_long_tokens);
      } else {
        path_short = w.run(c.tasks, g_short_tokens, "b" + std::to_string(++tag));
        if (path_short) path_long = w.run(c.tasks, g_long_tokens, "b" + std::to_string(++tag));
      }
      if (!curl_short || !curl_long || !path_short || !path_long || (c.floor && (!floor_short || !floor_long))) {
        w.stop();
        return 1;
      }
      // The network thread alone does nothing between tasks worth taking off (no idle rate).
      const Slope p = slope(*path_short, *path_long, c.tasks, Usage{}, /*net_thread=*/true);
      const Slope all = slope(*path_short, *path_long, c.tasks, c.download ? Usage{} : idle);
      const Slope k = slope(*curl_short, *curl_long, 1, Usage{});
      cpu.push_back(p.cpu_us);
      all_cpu.push_back(all.cpu_us);
      curl_cpu.push_back(k.cpu_us);
      ratio.push_back(p.cpu_us / k.cpu_us);
      sw.push_back(p.voluntary);
      curl_sw.push_back(k.voluntary);
      invol.push_back(p.involuntary);
      rate.push_back(static_cast<double>(c.tasks * g_long_tokens) / path_long->wall_s);
      if (c.floor) {
        // The floor's thread does nothing between streams: it has no idle share to take off.
        const Slope f = slope(*floor_short, *floor_long, 1, Usage{});
        floor_cpu.push_back(f.cpu_us);
        floor_ratio.push_back(f.cpu_us / k.cpu_us);
        floor_sw.push_back(f.voluntary);
        floor_invol.push_back(f.involuntary);
        floor_rate.push_back(static_cast<double>(g_long_tokens) / floor_long->wall_s);
        over_floor.push_back(p.cpu_us / f.cpu_us);
      }
    }
    std::printf("%-26s %10.1f %10.1f %10.1f %8.2f %10.2f %10.2f %10.2f %10.0f\n", c.name, median(cpu), median(all_cpu),
                median(curl_cpu), median(ratio), median(sw), median(curl_sw), median(invol), median(rate));
    if (c.floor) {
      std::printf("%-26s %10.1f %10s %10.1f %8.2f %10.2f %10.2f %10.2f %10.0f\n", "floor (read + TLS frame)",
                  median(floor_cpu), "", median(curl_cpu), median(floor_ratio), median(floor_sw), median(curl_sw),
                  median(floor_invol), median(floor_rate));
      std::printf("%-26s network thread / floor %.2f (median of rounds:", "", median(over_floor));
      for (double r : over_floor) std::printf(" %.2f", r);
      std::printf(")\n");
    }
    if (c.download)
      std::printf("%-26s download held at %.0f MiB/s (%.1f beside the tasks, %.1f alone); its own CPU, alone over\n"
                  "%-26s the same wall time (%.1f ms/s of the client's threads), is taken off the figure\n",
                  "", kDownloadMiBPerS, static_cast<double>(beside_bytes) / (1 << 20) / beside_wall,
                  static_cast<double>(alone_bytes) / (1 << 20) / alone_wall, "", alone_cpu * 1e3 / alone_wall);
  }
  std::printf("every piece in order and one result per task: %s\n", w.faults == 0 ? "yes" : "NO");
  {
    std::lock_guard g(w.mu);
    auto gaps = w.result_gaps_ms;
    if (!gaps.empty()) {
      const long late = std::count_if(gaps.begin(), gaps.end(), [](double ms) { return ms > 20; });
      std::printf("a result after its task's last piece: median %.2f ms, max %.2f ms, %ld of %zu tasks over 20 ms\n",
                  median(gaps), *std::max_element(gaps.begin(), gaps.end()), late, gaps.size());
    }
  }
  w.stop();
  return w.faults == 0 ? 0 : 1;
}

int main(int argc, char** argv) {
  int rounds = 5;
  if (argc > 1) rounds = std::max(1, std::atoi(argv[1]));
  if (argc > 2) g_pace_ms = std::max(1, std::atoi(argv[2]));
  const bool one_only = argc > 3 && std::string_view(argv[3]) == "one";
  if (argc > 3 && std::string_view(argv[3]) == "smoke") {
    g_burst_tokens = 2000;
    g_short_tokens = 20;
    g_long_tokens = 100;
  }
  // As the client does: a peer gone mid-write is an error, not the end of the program.
  std::signal(SIGPIPE, SIG_IGN);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  int rc = one_only ? 0 : burst_section(rounds);
  if (rc == 0) rc = whole_path_section(rounds, one_only);
  curl_global_cleanup();
  return rc;
}
