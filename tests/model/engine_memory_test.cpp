// What llama-server allocates for a launch, as the fit counts it, held to the engine's own
// figures: data/llama-server-memory.csv holds what the engine logged at start for model shapes
// (a per-layer head count, the header's own key and value lengths, a sliding window, wide heads,
// large vocabularies) at four launches each (data/README.md says how they were taken). Each row's
// shape is written as a GGUF header and read by the client's own reader; the KV cache and the
// compute buffer must come within 10 % of the engine's figures, and the fit must refuse the launch
// on 15 % less memory than the engine took and take it on 25 % more.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "fakes/gguf_writer.hpp"
#include "fakes/temp_dir.hpp"
#include "fakes/test_paths.hpp"
#include "inference/gguf.hpp"
#include "model/context_fit.hpp"

namespace orvanta::model {
namespace {

namespace fs = std::filesystem;
using testing::GgufWriter;
constexpr double kMiB = 1048576.0;

struct Row {
  std::map<std::string, std::string> f;
  const std::string& operator[](const std::string& k) const { return f.at(k); }
  std::uint64_t n(const std::string& k) const { return std::stoull(f.at(k)); }
  double mib(const std::string& k) const { return std::stod(f.at(k)); }
  std::string name() const {
    return f.at("shape") + " " + f.at("ctx_per_slot") + "×" + f.at("slots") + " fa=" + f.at("flash_attn");
  }
};

std::vector<std::string> split(const std::string& line) {
  std::vector<std::string> out;
  std::stringstream in(line);
  for (std::string cell; std::getline(in, cell, ',');) out.push_back(cell);
  if (!line.empty() && line.back() == ',') out.emplace_back();
  return out;
}

std::vector<Row> rows() {
  std::ifstream in(testing::source_dir() / "tests/model/data/llama-server-memory.csv");
  std::string line;
  std::getline(in, line);
  const auto keys = split(line);
  std::vector<Row> out;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    const auto cells = split(line);
    EXPECT_EQ(cells.size(), keys.size()) << line;
    Row r;
    for (std::size_t i = 0; i < keys.size() && i < cells.size(); ++i) r.f[keys[i]] = cells[i];
    out.push_back(std::move(r));
  }
  return out;
}

// A head count as the table gives it: "32", or "32 in each of 16 layers" (one value per layer).
void head_count(GgufWriter& w, const std::string& key, const std::string& cell) {
  const auto in_each = cell.find(" in each of ");
  if (in_each == std::string::npos) {
    w.kv_u32(key, static_cast<std::uint32_t>(std::stoul(cell)));
    return;
  }
  const auto value = static_cast<std::uint32_t>(std::stoul(cell.substr(0, in_each)));
  w.kv_u32s(key, std::stoull(cell.substr(in_each + 12)), value);
}

// The header of a row's shape, its vocabulary as the tokens' list.
std::string header_of(const Row& r) {
  const std::string a = r["arch"];
  std::uint64_t entries = 7;
  for (const char* k : {"key_length", "value_length", "sliding_window"}) entries += r[k].empty() ? 0 : 1;
  GgufWriter w(entries);
  w.kv_str("general.architecture", a).kv_u32(a + ".block_count", static_cast<std::uint32_t>(r.n("block_count")));
  w.kv_u32(a + ".embedding_length", static_cast<std::uint32_t>(r.n("embedding_length")));
  w.kv_u32(a + ".feed_forward_length", static_cast<std::uint32_t>(r.n("feed_forward_length")));
  head_count(w, a + ".attention.head_count", r["head_count"]);
  head_count(w, a + ".attention.head_count_kv", r["head_count_kv"]);
  for (const char* k : {"key_length", "value_length", "sliding_window"})
    if (!r[k].empty()) w.kv_u32(a + ".attention." + k, static_cast<std::uint32_t>(r.n(k)));
  std::vector<std::string> tokens;
  for (std::uint64_t i = 0; i < r.n("n_vocab"); ++i) tokens.push_back("t" + std::to_string(i));
  w.kv_strings("tokenizer.ggml.tokens", tokens);
  return w.bytes();
}

TEST(EngineMemory, EveryMeasuredLaunchIsCountedAsTheEngineAllocatesIt) {
  testing::TempDir dir;
  const auto table = rows();
  ASSERT_EQ(table.size(), 36u);
  std::map<std::string, inference::ModelArch> shapes;
  for (const Row& r : table) {
    SCOPED_TRACE(r.name());
    if (!shapes.count(r["shape"])) {
      const fs::path file = dir.path() / (r["shape"] + ".gguf");
      std::ofstream(file, std::ios::binary) << header_of(r);
      auto arch = inference::gguf::parse_arch(file);
      ASSERT_TRUE(arch.ok()) << arch.error();
      shapes[r["shape"]] = arch.value();
    }
    const inference::ModelArch& arch = shapes[r["shape"]];
    const bool fa = r["flash_attn"] == "on";
    const std::uint64_t ctx = r.n("ctx_size");
    ASSERT_EQ(ctx, r.n("ctx_per_slot") * r.n("slots"));

    const double kv = static_cast<double>(kv_cache_bytes(arch, ctx)) / kMiB;
    const double compute = static_cast<double>(compute_buffer_bytes(arch, ctx, kDefaultUbatch, fa)) / kMiB;
    EXPECT_NEAR(kv, r.mib("KV_MiB"), r.mib("KV_MiB") * 0.10);
    EXPECT_NEAR(compute, r.mib("compute_MiB"), r.mib("compute_MiB") * 0.10);

    // The launch as the client starts it (on the CPU: no backend context on top).
    ContextAsk ask{.weight_bytes = r.n("file_bytes"),
                   .ctx_per_request = static_cast<std::uint32_t>(r.n("ctx_per_slot")),
                   .slots = static_cast<std::uint32_t>(r.n("slots")),
                   .flash_attn = fa,
                   .arch = arch};
    const double measured = r.mib("model_MiB") + r.mib("KV_MiB") + r.mib("compute_MiB") + r.mib("output_MiB");
    const auto below = static_cast<std::uint64_t>(measured * 0.85 * kMiB);
    const auto above = static_cast<std::uint64_t>(measured * 1.25 * kMiB);
    EXPECT_TRUE(context_fit_error("m", ask, false, 0, below).has_value()) << "accepted on " << below << " B";
    EXPECT_LT(fitting_slots(ask, 0, below), ask.slots);
    EXPECT_EQ(context_fit_error("m", ask, false, 0, above), std::nullopt);
    EXPECT_EQ(fitting_slots(ask, 0, above), ask.slots);
  }
}

}  // namespace
}  // namespace orvanta::model
