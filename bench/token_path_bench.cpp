// The token path, in two parts.
//
// 1. Burst: a llama-server event stream read through LlamaEngine::chat up to the token callback,
//    next to the same stream read by a plain libcurl reader in the same run. The fake engine
//    writes kTokens tokens as fast as it can, one event per write.
// 2. Whole path, paced: task frames from the fake platform over TLS (/ws/node) -> the link's
//    dispatch -> one execution per task -> the fake llama-server streaming one event every
//    kPaceMs ms as a real engine does -> "token_stream" frames back at the fake platform; with
//    1 task, with 8 concurrent tasks, and with 8 tasks while a loopback download runs on the
//    shared HTTP client. CPU and context switches per token of the client's threads, by the
//    slope between short and long streams, next to the curl program reading the same stream.
//    Every piece must come in order and every task must get exactly one result.
//
// Nothing here asserts on time.
// Usage: bench_token_path_bench [rounds]
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <vector>
#include <cstdio>
#include <filesystem>
#include <string>

#include "core/state.hpp"
#include "engine/llama.hpp"
#include "engine/ports.hpp"
#include "engine/process.hpp"
#include "engine/registry.hpp"
#include "fakes/fake_node_ws.hpp"
#include "fakes/fake_platform.hpp"
#include "fakes/file_server.hpp"
#include "fakes/recording_shell.hpp"
#include "fakes/test_paths.hpp"
#include "util/http.hpp"
#include "ws/link.hpp"
#include "util/json.hpp"
#include "util/runtime.hpp"

namespace {

using namespace orvanta;
using Clock = std::chrono::steady_clock;

constexpr long kTokens = 100'000;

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
  engine::SharedProcess holder;
  std::uint16_t port = 0;
  std::shared_ptr<engine::LlamaEngine> llama;
  std::string body = json::dump(json::json{{"model", "bench"}, {"stream", true}, {"messages", json::json::array()}});

  bool start() {
    port = engine::alloc_port();
    holder = engine::ProcessHolder::create(std::make_shared<std::atomic<std::uint64_t>>(0));
    auto launch_spec = engine::LlamaEngine::build_launch_spec(fx.handle(), orvanta::testing::fake_llama_server_binary().string(),
                                                       (fx.shell.root() / "bench.gguf").string(), {}, 1, 4096, -1,
                                                       "cpu", port);
    if (!launch_spec.ok()) return false;
    launch_spec->env = {{"FAKE_LLAMA_TOKEN_COUNT", std::to_string(kTokens)}};
    auto started = fx.runtime.block_on([](engine::SharedProcess h, engine::LaunchSpec s) -> util::Task<Status<>> {
      auto g = co_await h->lock();
      co_return co_await g->start(s);
    }(holder, *launch_spec));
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
  if (!r.ok() || tokens != kTokens) {
    std::fprintf(stderr, "chat failed: %s (%ld tokens)\n", r.ok() ? "short stream" : r.error().c_str(), tokens);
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
  return Measured{static_cast<double>(kTokens) / wall, cpu * 1e6 / static_cast<double>(kTokens)};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

}  // namespace

int burst_section(int rounds) {
  Bench bench;
  if (!bench.start()) return 1;

  std::printf("token path: %ld tokens per stream, %d alternating rounds\n", kTokens, rounds);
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
// (`curl -N`) reading the same paced stream from the same fake engine, in a process of its own.

constexpr long kShortTokens = 200;
constexpr long kLongTokens = 2000;
constexpr long kPaceMs = 1;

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

// The client's threads: every thread of this process whose name starts with "orv-" (the
// runtime's loop threads and its network loop). The fake platform and the test's own threads
// do not count.
Usage client_usage() {
  Usage u;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    if (read_first_line(e.path() / "comm").rfind("orv-", 0) != 0) continue;
    u.cpu_s += std::strtod(read_first_line(e.path() / "schedstat").c_str(), nullptr) / 1e9;
    std::FILE* f = std::fopen((e.path() / "status").c_str(), "r");
    if (!f) continue;
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
      std::string_view l(line);
      if (l.rfind("voluntary_ctxt_switches:", 0) == 0)
        u.voluntary += std::strtod(line + 24, nullptr);
      else if (l.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
        u.involuntary += std::strtod(line + 27, nullptr);
    }
    std::fclose(f);
  }
  return u;
}

struct Measure {
  Usage use;
  double wall_s = 0;
};

// One paced run's figures per token, by the slope between a short and a long run.
struct Slope {
  double cpu_us = 0;
  double voluntary = 0;
  double involuntary = 0;
};

Slope slope(const Measure& short_run, const Measure& long_run, double streams, const Usage& idle_per_s) {
  auto net = [&](const Measure& m) {
    return Usage{m.use.cpu_s - idle_per_s.cpu_s * m.wall_s, m.use.voluntary - idle_per_s.voluntary * m.wall_s,
                 m.use.involuntary - idle_per_s.involuntary * m.wall_s};
  };
  const Usage d = net(long_run) - net(short_run);
  const double tokens = streams * static_cast<double>(kLongTokens - kShortTokens);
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
  return m;
}

class WholePath {
 public:
  orvanta::testing::FakePlatform platform{orvanta::testing::FakePlatformOptions{.tls = true}};
  orvanta::testing::FakeNodeWs node_ws{platform.http()};
  orvanta::testing::RecordingShell shell;
  orvanta::testing::TempDir dir;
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
  };
  std::mutex mu;
  std::map<std::string, Seen> seen;
  long faults = 0;
  std::atomic<long> results{0};

  void set_tokens(long n) {
    json::json k = {{"token_count", n}, {"chunk_delay_ms", kPaceMs}};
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
    auto j = nlohmann::json::parse(p, nullptr, false);
    std::lock_guard g(mu);
    Seen& s = seen[j.value("inferenceId", std::string())];
    if (token) {
      if (s.closed || j.value("index", -1L) != s.next_index) {
        ++faults;
        std::fprintf(stderr, "piece out of order: %.*s\n", static_cast<int>(p.size()), p.data());
      }
      ++s.next_index;
      if (j.value("isLast", false)) s.closed = true;
      return;
    }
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
    node_ws.set_responder([this](const orvanta::testing::WsFrame& f) {
      record(f);
      return std::vector<orvanta::testing::WsOut>{};
    });

    port = engine::alloc_port();
    holder = engine::ProcessHolder::create(std::make_shared<std::atomic<std::uint64_t>>(0));
    auto launch_spec = engine::LlamaEngine::build_launch_spec(app, orvanta::testing::fake_llama_server_binary().string(),
                                                              (dir.path() / "bench.gguf").string(), {}, 8, 4096, -1,
                                                              "cpu", port);
    if (!launch_spec.ok()) return false;
    set_tokens(kShortTokens);
    launch_spec->env = {{"FAKE_LLAMA_CONTROL", (dir.path() / "control.json").string()}};
    auto started = runtime.block_on([](engine::SharedProcess h, engine::LaunchSpec s) -> util::Task<Status<>> {
      auto g = co_await h->lock();
      auto op = g->start(s);
      co_return co_await std::move(op);
    }(holder, *launch_spec));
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

// Downloads a loopback file over and over on the shared HTTP client until stopped.
struct LoopbackDownload {
  orvanta::testing::FileServer files;
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<int> running{0};

  explicit LoopbackDownload(WholePath& w) {
    files.serve("/big.bin", orvanta::testing::ServedFile::of(std::string(std::size_t(64) << 20, 'z')));
    running = 1;
    util::spawn_detached(w.runtime.executor(), loop(files.url("/big.bin")), "bench download");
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

int whole_path_section(int rounds) {
  WholePath w;
  if (!w.start()) return 1;
  const Usage idle = w.idle_rate();
  std::printf("\nwhole path, paced: one event every %ld ms; CPU per token by the slope between %ld- and %ld-token "
              "streams,\nthe client's idle CPU (%.1f ms/s, %.1f switches/s) taken off; reference: `curl -N` on the "
              "same stream\n",
              kPaceMs, kShortTokens, kLongTokens, idle.cpu_s * 1e3, idle.voluntary);
  std::printf("%-20s %10s %10s %8s %10s %10s %10s %10s\n", "case", "us/tok", "curl", "ratio", "vol sw/tok",
              "curl", "invol/tok", "tok/s");
  struct Case {
    const char* name;
    int tasks;
    bool download;
  };
  const Case cases[] = {{"1 task", 1, false}, {"8 tasks", 8, false}, {"8 tasks + download", 8, true}};
  int tag = 0;
  for (const Case& c : cases) {
    std::vector<double> cpu, curl_cpu, ratio, sw, curl_sw, invol, rate;
    std::uint64_t downloaded = 0;
    for (int i = 1; i <= rounds; ++i) {
      w.set_tokens(kShortTokens);
      auto curl_short = curl_program(w.port);
      w.set_tokens(kLongTokens);
      auto curl_long = curl_program(w.port);
      std::optional<Measure> path_short, path_long;
      {
        std::optional<LoopbackDownload> dl;
        if (c.download) dl.emplace(w);
        path_short = w.run(c.tasks, kShortTokens, "b" + std::to_string(++tag));
        if (path_short) path_long = w.run(c.tasks, kLongTokens, "b" + std::to_string(++tag));
        if (dl) downloaded += dl->bytes.load();
      }
      if (!curl_short || !curl_long || !path_short || !path_long) {
        w.stop();
        return 1;
      }
      const Slope p = slope(*path_short, *path_long, c.tasks, idle);
      const Slope k = slope(*curl_short, *curl_long, 1, Usage{});
      cpu.push_back(p.cpu_us);
      curl_cpu.push_back(k.cpu_us);
      ratio.push_back(p.cpu_us / k.cpu_us);
      sw.push_back(p.voluntary);
      curl_sw.push_back(k.voluntary);
      invol.push_back(p.involuntary);
      rate.push_back(static_cast<double>(c.tasks * kLongTokens) / path_long->wall_s);
    }
    std::printf("%-20s %10.1f %10.1f %8.2f %10.2f %10.2f %10.2f %10.0f\n", c.name, median(cpu), median(curl_cpu),
                median(ratio), median(sw), median(curl_sw), median(invol), median(rate));
    if (c.download)
      std::printf("%-20s downloaded %.0f MiB meanwhile; its CPU is in the figure\n", "",
                  static_cast<double>(downloaded) / (1 << 20));
  }
  std::printf("every piece in order and one result per task: %s\n", w.faults == 0 ? "yes" : "NO");
  w.stop();
  return w.faults == 0 ? 0 : 1;
}

int main(int argc, char** argv) {
  int rounds = 5;
  if (argc > 1) rounds = std::max(1, std::atoi(argv[1]));
  curl_global_init(CURL_GLOBAL_DEFAULT);
  int rc = burst_section(rounds);
  if (rc == 0) rc = whole_path_section(rounds);
  curl_global_cleanup();
  return rc;
}
