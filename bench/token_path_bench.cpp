// The token path: a llama-server event stream read through LlamaEngine::chat up to the token
// callback (which feeds the node link), next to the same stream read by a plain libcurl reader
// in the same run. The fake engine writes kTokens tokens as fast as it can, one event per write.
//
// Reports tokens per second and client CPU time per token for both readers and the ratio
// chat / curl, round by round and as medians. Nothing here asserts on time.
// Usage: bench_token_path_bench [rounds]
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <sys/resource.h>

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
#include "fakes/recording_shell.hpp"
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
    auto launch_spec = engine::LlamaEngine::build_launch_spec(fx.handle(), ORVANTA_FAKE_LLAMA_SERVER,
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
    engine::release_port(port);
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

int main(int argc, char** argv) {
  int rounds = 5;
  if (argc > 1) rounds = std::max(1, std::atoi(argv[1]));
  curl_global_init(CURL_GLOBAL_DEFAULT);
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
  curl_global_cleanup();
  return 0;
}
