// The GGUF header reader over a synthetic header with a large vocabulary (tokens, token types,
// scores and merges, as tokenizer metadata is stored), read from a real file.
//
// Reports header bytes per second and the peak heap the reader held during one parse: the
// arrays are skipped through the reader's fixed buffer, so the peak must stay flat whatever
// the vocabulary size. Nothing here asserts on time.
// Usage: bench_gguf_bench [benchmark flags]
#include "bench_main.hpp"
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include "fakes/gguf_writer.hpp"
#include "fakes/recording_shell.hpp"
#include "inference/gguf.hpp"

// Heap accounting for the whole binary: live bytes and their high-water mark.
namespace {
std::atomic<long long> g_live{0};
std::atomic<long long> g_peak{0};
void note_alloc(void* p) {
  if (!p) return;
  long long now = g_live.fetch_add(static_cast<long long>(malloc_usable_size(p))) + static_cast<long long>(malloc_usable_size(p));
  long long seen = g_peak.load();
  while (now > seen && !g_peak.compare_exchange_weak(seen, now)) {
  }
}
void note_free(void* p) {
  if (p) g_live.fetch_sub(static_cast<long long>(malloc_usable_size(p)));
}
}  // namespace

void* operator new(std::size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  note_alloc(p);
  return p;
}
void operator delete(void* p) noexcept {
  note_free(p);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  note_free(p);
  std::free(p);
}

namespace {

using namespace orvanta;
using testing::GgufWriter;

std::string token(std::size_t i) {
  // Byte-pair tokens of 2 to 12 bytes.
  std::string t = "tok" + std::to_string(i * 2654435761u % 1000003);
  return t.substr(0, 2 + i % 11);
}

std::string synthetic_header(std::size_t vocab) {
  std::vector<std::string> tokens, merges;
  tokens.reserve(vocab);
  merges.reserve(vocab);
  for (std::size_t i = 0; i < vocab; ++i) {
    tokens.push_back(token(i));
    merges.push_back(token(i) + " " + token(i + 7));
  }
  GgufWriter w(14);
  w.kv_str("general.name", "synthetic");
  w.kv_str("tokenizer.ggml.model", "gpt2");
  w.kv_strings("tokenizer.ggml.tokens", tokens);
  w.kv_u32s("tokenizer.ggml.token_type", vocab, 1);
  w.key("tokenizer.ggml.scores", GgufWriter::ARRAY).u32(GgufWriter::F32).u64(vocab);
  for (std::size_t i = 0; i < vocab; ++i) w.u32(0);
  w.kv_strings("tokenizer.ggml.merges", merges);
  w.kv_u32("tokenizer.ggml.bos_token_id", 1);
  w.kv_u32("tokenizer.ggml.eos_token_id", 2);
  w.kv_u64("llama.context_length", 32768);
  w.arch("llama", 32, 4096, 32, 8);
  return w.bytes();
}

void BM_GgufParse(benchmark::State& state) {
  const auto vocab = static_cast<std::size_t>(state.range(0));
  testing::TempDir dir;
  const auto path = dir.path() / "model.gguf";
  std::size_t header_bytes = 0;
  {
    std::string bytes = synthetic_header(vocab);
    header_bytes = bytes.size();
    std::ofstream(path, std::ios::binary) << bytes;
  }
  long long peak = 0;
  for (auto _ : state) {
    long long base = g_live.load();
    g_peak.store(base);
    auto r = inference::gguf::parse_arch(path);
    if (!r.ok()) {
      orvanta::bench::fail(state, r.error());
      break;
    }
    benchmark::DoNotOptimize(r);
    peak = std::max(peak, g_peak.load() - base);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(header_bytes));
  state.counters["header_bytes"] = static_cast<double>(header_bytes);
  state.counters["peak_heap_bytes"] = static_cast<double>(peak);
}
BENCHMARK(BM_GgufParse)->Arg(1000)->Arg(150000)->Arg(600000)->Unit(benchmark::kMillisecond);

}  // namespace

ORVANTA_BENCHMARK_MAIN();
