// Tokenizer definitions with nested Sequences, built from the input: the normalizer and the
// pre-tokenizer are each a tree of Sequences (from none to tens of thousands of levels, with
// siblings beside the nested one) around valid leaves. Every such definition must load exactly
// when no Sequence chain is deeper than the limit, fail with the depth error otherwise, and
// never take the stack; a loaded one must encode the rest of the input (or refuse it as not
// UTF-8, or as too much pattern work).
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "engine/tokenizer/tokenizer.hpp"

namespace {

constexpr std::size_t kLimit = 32;  // the deepest chain of Sequences a definition may have

const char* const kNormalizerLeaves[] = {R"({"type":"NFC"})", "null", R"({"type":"Sequence","normalizers":[]})"};
const char* const kSplitPatterns[] = {R"(\\s+)", R"( ?\\p{L}+| ?\\p{N}+)", R"([a-c]+)", R"(\\p{N}{1,3})", "x*"};

std::string pre_leaf(FuzzedDataProvider& in) {
  if (in.ConsumeIntegralInRange<int>(0, 5) == 0) return R"({"type":"Sequence","pretokenizers":[]})";
  std::string pattern = kSplitPatterns[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kSplitPatterns) - 1)];
  const bool literal = in.ConsumeIntegralInRange<int>(0, 4) == 0;
  return std::string(R"({"type":"Split","pattern":{")") + (literal ? "String\":\"ab\"" : "Regex\":\"" + pattern + "\"") +
         R"(},"behavior":")" + (in.ConsumeBool() ? "Isolated" : "Removed") + "\"}";
}

std::string normalizer_leaf(FuzzedDataProvider& in) {
  return kNormalizerLeaves[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kNormalizerLeaves) - 1)];
}

// A chain of `levels` Sequences, each with up to two leaf siblings before and after the nested
// one (only while the chain is short enough to stay small), around a leaf. Sets `deepest` to
// the depth of the deepest node the depth check sees: a Sequence or a leaf that is not null
// (the outermost Sequence is at depth 0).
std::string chain(FuzzedDataProvider& in, bool normalizer, std::size_t levels, std::size_t& deepest) {
  const std::string open = normalizer ? R"({"type":"Sequence","normalizers":[)" : R"({"type":"Sequence","pretokenizers":[)";
  deepest = levels == 0 ? 0 : levels - 1;
  auto leaf = [&](std::size_t depth) {
    std::string l = normalizer ? normalizer_leaf(in) : pre_leaf(in);
    if (l != "null" && depth > deepest) deepest = depth;
    return l;
  };
  const bool siblings = levels <= 2 * kLimit;
  std::string out;
  std::vector<std::string> closes;
  for (std::size_t i = 0; i < levels; ++i) {
    out += open;
    if (!siblings) continue;
    for (int n = in.ConsumeIntegralInRange<int>(0, 2); n > 0; --n) out += leaf(i + 1) + ",";
    std::string after;
    for (int n = in.ConsumeIntegralInRange<int>(0, 2); n > 0; --n) after += "," + leaf(i + 1);
    closes.push_back(after + "]}");
  }
  out += leaf(levels);
  if (siblings) {
    for (auto it = closes.rbegin(); it != closes.rend(); ++it) out += *it;
  } else {
    out.reserve(out.size() + 2 * levels);
    for (std::size_t i = 0; i < levels; ++i) out += "]}";
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  // Mostly chains around the limit, sometimes very long ones.
  auto levels = [&] {
    const std::uint8_t pick = in.ConsumeIntegral<std::uint8_t>();
    if (pick < 232) return static_cast<std::size_t>(pick % (2 * kLimit + 2));
    return static_cast<std::size_t>(in.ConsumeIntegralInRange<std::uint32_t>(kLimit, 60'000));
  };
  const std::size_t norm_levels = levels();
  const std::size_t pre_levels = levels();
  std::size_t norm_deepest = 0, pre_deepest = 0;
  const std::string normalizer = chain(in, true, norm_levels, norm_deepest);
  const std::string pre = chain(in, false, pre_levels, pre_deepest);
  const std::string text = in.ConsumeRemainingBytesAsString();

  const std::string definition =
      std::string(R"({"normalizer":)") + normalizer + R"(,"pre_tokenizer":)" + pre +
      R"(,"model":{"type":"BPE","vocab":{"a":0,"b":1,"c":2,"ab":3," ":4,"1":5},"merges":["a b"]}})";
  auto tok = orvanta::engine::tokenizer::Tokenizer::from_json(definition, "nested.json");
  const bool too_deep_norm = norm_deepest > kLimit;
  const bool too_deep_pre = pre_deepest > kLimit;
  if (tok.ok() == (too_deep_norm || too_deep_pre)) std::abort();
  if (!tok.ok()) {
    // The normalizer is read first.
    const char* want = too_deep_norm ? "nested.json: normalizer Sequences nested deeper than 32"
                                     : "nested.json: pre-tokenizer Sequences nested deeper than 32";
    if (tok.error() != want) std::abort();
    return 0;
  }
  auto ids = tok.value()->encode(text);
  (void)ids;
  return 0;
}
