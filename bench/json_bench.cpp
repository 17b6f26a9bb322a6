// Strict reading and writing of a catalogue-sized document: 5,000 records of ten fields.
#include "bench_main.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/json.hpp"

namespace {

struct CatalogItem {
  std::string id;
  std::string name;
  std::string quantization;
  uint64_t sizeBytes = 0;
  uint32_t contextLength = 0;
  double score = 0;
  bool recommended = false;
  std::optional<uint64_t> minVramMb;
  std::vector<std::string> tags;
  std::string url;
};

}  // namespace

template <>
struct orvanta::json::Reader<CatalogItem> {
  static Result<CatalogItem> read(const Value& v) {
    CatalogItem c;
    RecordSpec r("struct CatalogItem");
    r.required("id", c.id);
    r.required("name", c.name);
    r.required("quantization", c.quantization);
    r.required("sizeBytes", c.sizeBytes);
    r.required("contextLength", c.contextLength);
    r.defaulted("score", c.score);
    r.defaulted("recommended", c.recommended);
    r.optional("minVramMb", c.minVramMb);
    r.defaulted("tags", c.tags);
    r.required("url", c.url);
    ORVANTA_TRY(r.read(v));
    return c;
  }
};

namespace {

using orvanta::json::ordered_json;

constexpr int kRecords = 5000;

ordered_json to_json(const CatalogItem& c) {
  ordered_json j = ordered_json::object();
  j["id"] = c.id;
  j["name"] = c.name;
  j["quantization"] = c.quantization;
  j["sizeBytes"] = c.sizeBytes;
  j["contextLength"] = c.contextLength;
  j["score"] = c.score;
  j["recommended"] = c.recommended;
  j["minVramMb"] = c.minVramMb ? ordered_json(*c.minVramMb) : ordered_json(nullptr);
  j["tags"] = c.tags;
  j["url"] = c.url;
  return j;
}

std::vector<CatalogItem> make_items() {
  std::vector<CatalogItem> items;
  items.reserve(kRecords);
  for (int i = 0; i < kRecords; ++i) {
    CatalogItem c;
    c.id = "model-" + std::to_string(i);
    c.name = "Model number " + std::to_string(i) + " (模型)";
    c.quantization = i % 2 ? "Q4_K_M" : "Q8_0";
    c.sizeBytes = 4'000'000'000ULL + static_cast<uint64_t>(i) * 1'048'576ULL;
    c.contextLength = 4096u << (i % 4);
    c.score = 0.5 + i * 0.001;
    c.recommended = i % 7 == 0;
    if (i % 3) c.minVramMb = 6144 + i;
    c.tags = {"chat", i % 2 ? "code" : "vision"};
    c.url = "https://cdn.example.org/models/model-" + std::to_string(i) + ".gguf";
    items.push_back(std::move(c));
  }
  return items;
}

std::string make_document() {
  ordered_json arr = ordered_json::array();
  for (const auto& c : make_items()) arr.push_back(to_json(c));
  return orvanta::json::dump(arr);
}

void BM_ParseDom(benchmark::State& state) {
  const std::string doc = make_document();
  for (auto _ : state) {
    auto v = orvanta::json::parse(doc);
    if (!v.ok()) orvanta::bench::fail(state, v.error());
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(doc.size()));
}
BENCHMARK(BM_ParseDom)->Unit(benchmark::kMillisecond);

void BM_ParseAndReadRecords(benchmark::State& state) {
  const std::string doc = make_document();
  for (auto _ : state) {
    auto items = orvanta::json::from_str<std::vector<CatalogItem>>(doc);
    if (!items.ok() || items->size() != kRecords) orvanta::bench::fail(state, "catalogue not read");
    benchmark::DoNotOptimize(items);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(doc.size()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kRecords);
}
BENCHMARK(BM_ParseAndReadRecords)->Unit(benchmark::kMillisecond);

void BM_WriteRecords(benchmark::State& state) {
  const auto items = make_items();
  std::size_t bytes = 0;
  for (auto _ : state) {
    ordered_json arr = ordered_json::array();
    for (const auto& c : items) arr.push_back(to_json(c));
    std::string out = orvanta::json::dump(arr);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kRecords);
}
BENCHMARK(BM_WriteRecords)->Unit(benchmark::kMillisecond);

}  // namespace

ORVANTA_BENCHMARK_MAIN();
