// The token path, in two parts.
//
// 1. Burst: a llama-server event stream read through LlamaEngine::chat up to the token callback,
//    next to the same stream read by a plain libcurl reader in the same run. The fake engine
//    writes kTokens tokens as fast as it can, one event per write.
// 2. Whole path, paced: task frames from the fake platform over TLS (/ws/node) -> the link's
//    dispatch -> one execution per task -> the fake llama-server streaming kPacedTokens tokens,
//    one event every kPaceMs ms as a real engine does -> "token_stream" frames back at the fake
//    platform; with 1 task, with 8 concurrent tasks, and with 8 tasks while a loopback download
//    runs on the shared HTTP client. Next to it the same paced stream read directly by curl.
//    Reports aggregate tokens per second, the added time per token, and the CPU per 1,000
//    tokens of the client's runtime threads next to curl's.
//
// Nothing here asserts on time.
// Usage: bench_token_path_bench [rounds]
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <time.h>

#include <atomic>
#include <barrier>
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

constexpr long kPacedTokens = 2000;
constexpr long kPaceMs = 1;

double thread_cpu_seconds(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct PathRun {
  double wall_s = 0;
  double tok_per_s = 0;   // aggregate
  double cpu_us_per_ktok = 0;
  long tokens = 0;
};

class WholePath {
 public:
  orvanta::testing::FakePlatform platform{orvanta::testing::FakePlatformOptions{.tls = true}};
  orvanta::testing::FakeNodeWs node_ws{platform.http()};
  orvanta::testing::RecordingShell shell;
  core::AppState state;
  util::Runtime runtime{4, 2};
  core::AppHandle app{&shell, &state, &runtime};
  engine::SharedProcess holder;
  std::uint16_t port = 0;
  std::vector<clockid_t> runtime_clocks;

  std::atomic<long> streamed{0};
  std::atomic<long> results{0};
  std::atomic<long> failed{0};

  bool start() {
    state.access_token.set("jwt-1");
    platform.accept_access_token("jwt-1");
    platform.protected_route("POST", "/auth/supplier/node-token",
                             orvanta::testing::envelope_response(0, json::json{{"nodeToken", "nt-1"}}));
    platform.protected_route("GET", "/supplier-client/config",
                             orvanta::testing::envelope_response(0, json::json{{"heartbeat", {{"intervalSec", 3600}, {"metricIntervalSec", 3600}}},
                                                                      {"inference", {{"totalSec", 120}}}}));
    node_ws.set_responder([this](const orvanta::testing::WsFrame& f) {
      const std::string_view p = f.payload;
      if (p.find(R"("type":"token_stream")") != std::string_view::npos) {
        streamed.fetch_add(1);
      } else if (p.find(R"("type":"task_result")") != std::string_view::npos) {
        if (p.find(R"("success":true)") == std::string_view::npos) {
          failed.fetch_add(1);
          std::fprintf(stderr, "task failed: %.*s\n", static_cast<int>(p.size()), p.data());
        }
        results.fetch_add(1);
      }
      return std::vector<orvanta::testing::WsOut>{};
    });

    // The CPU clocks of the runtime's threads: one task per thread, held until all have come.
    {
      constexpr int kThreads = 4;
      std::barrier sync(kThreads);
      std::mutex mu;
      std::atomic<int> done{0};
      for (int i = 0; i < kThreads; ++i) {
        boost::asio::post(runtime.io(), [&] {
          clockid_t id{};
          pthread_getcpuclockid(pthread_self(), &id);
          {
            std::lock_guard g(mu);
            runtime_clocks.push_back(id);
          }
          sync.arrive_and_wait();
          done.fetch_add(1);
        });
      }
      while (done.load() < kThreads) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    port = engine::alloc_port();
    holder = engine::ProcessHolder::create(std::make_shared<std::atomic<std::uint64_t>>(0));
    orvanta::testing::TempDir dir;
    auto launch_spec = engine::LlamaEngine::build_launch_spec(app, orvanta::testing::fake_llama_server_binary().string(),
                                                              (dir.path() / "bench.gguf").string(), {}, 8, 4096, -1,
                                                              "cpu", port);
    if (!launch_spec.ok()) return false;
    launch_spec->env = {{"FAKE_LLAMA_TOKEN_COUNT", std::to_string(kPacedTokens)},
                        {"FAKE_LLAMA_CHUNK_DELAY_MS", std::to_string(kPaceMs)}};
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

  double client_cpu() const {
    double s = 0;
    for (clockid_t id : runtime_clocks) s += thread_cpu_seconds(id);
    return s;
  }

  std::optional<PathRun> run(int tasks, int round) {
    const long results0 = results.load();
    const long streamed0 = streamed.load();
    const double cpu0 = client_cpu();
    const auto t0 = Clock::now();
    for (int i = 0; i < tasks; ++i) {
      json::json frame = {{"type", "task"},          {"inferenceMode", "autoregressive"},
                          {"inferenceId", "b" + std::to_string(round) + "-" + std::to_string(tasks) + "-" + std::to_string(i)},
                          {"model", "bench"},        {"messages", json::json::array()},
                          {"maxTokens", kPacedTokens}, {"temperature", 0},
                          {"cachePrompt", false},    {"nKeep", 0}};
      node_ws.send(orvanta::testing::WsOut::text(frame.dump()));
    }
    const auto limit = t0 + std::chrono::seconds(120);
    while (results.load() - results0 < tasks && Clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu = client_cpu() - cpu0;
    if (results.load() - results0 < tasks || failed.load() > 0) {
      std::fprintf(stderr, "whole path: %ld of %d results\n", results.load() - results0, tasks);
      return std::nullopt;
    }
    PathRun r;
    r.tokens = streamed.load() - streamed0 - tasks;  // without the closing pieces
    r.wall_s = wall;
    r.tok_per_s = static_cast<double>(r.tokens) / wall;
    r.cpu_us_per_ktok = cpu * 1e6 / static_cast<double>(r.tokens) * 1000.0;
    return r;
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

// The same paced stream read by curl's easy interface; CPU of the reading thread.
std::optional<PathRun> curl_paced(std::uint16_t port) {
  const std::string url = "http://localhost:" + std::to_string(port) + "/v1/chat/completions";
  const std::string body = R"({"model":"bench","stream":true,"messages":[]})";
  std::size_t bytes = 0;
  CURL* e = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, curl_sink);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &bytes);
  const double cpu0 = thread_cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
  const auto t0 = Clock::now();
  const CURLcode rc = curl_easy_perform(e);
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = thread_cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - cpu0;
  curl_slist_free_all(headers);
  curl_easy_cleanup(e);
  if (rc != CURLE_OK) return std::nullopt;
  PathRun r;
  r.tokens = kPacedTokens;
  r.wall_s = wall;
  r.tok_per_s = static_cast<double>(kPacedTokens) / wall;
  r.cpu_us_per_ktok = cpu * 1e6 / static_cast<double>(kPacedTokens) * 1000.0;
  return r;
}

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
  std::printf("\nwhole path, paced: %ld tokens per task, one event every %ld ms; CPU of the client's runtime threads\n",
              kPacedTokens, kPaceMs);
  std::printf("%-22s %12s %12s %14s %14s %10s\n", "case", "tok/s", "curl tok/s", "ratio", "cpu us/1k tok",
              "cpu/curl");
  struct Case {
    const char* name;
    int tasks;
    bool download;
  };
  const Case cases[] = {{"1 task", 1, false}, {"8 tasks", 8, false}, {"8 tasks + download", 8, true}};
  for (const Case& c : cases) {
    std::vector<double> rate, curl_rate, ratio, cpu, curl_cpu, added_us;
    std::uint64_t downloaded = 0;
    for (int i = 1; i <= rounds; ++i) {
      auto direct = curl_paced(w.port);
      std::optional<PathRun> path;
      {
        std::optional<LoopbackDownload> dl;
        if (c.download) dl.emplace(w);
        path = w.run(c.tasks, i);
        if (dl) downloaded += dl->bytes.load();
      }
      if (!direct || !path) {
        w.stop();
        return 1;
      }
      rate.push_back(path->tok_per_s);
      curl_rate.push_back(direct->tok_per_s);
      // The direct reader reads one stream; the path's aggregate is set against as many.
      ratio.push_back(path->tok_per_s / (direct->tok_per_s * c.tasks));
      cpu.push_back(path->cpu_us_per_ktok);
      curl_cpu.push_back(direct->cpu_us_per_ktok);
      added_us.push_back((path->wall_s - direct->wall_s) * 1e6 / static_cast<double>(kPacedTokens));
    }
    std::printf("%-22s %12.0f %12.0f %14.3f %14.1f %10.2f\n", c.name, median(rate), median(curl_rate) * c.tasks,
                median(ratio), median(cpu), median(cpu) / median(curl_cpu));
    std::printf("%-22s added time per token %.1f us (median), curl CPU %.1f us/1k tok", "", median(added_us),
                median(curl_cpu));
    if (c.download)
      std::printf(", downloaded %.0f MiB meanwhile (its CPU is in the figure)",
                  static_cast<double>(downloaded) / (1 << 20));
    std::printf("\n");
  }
  w.stop();
  return 0;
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
