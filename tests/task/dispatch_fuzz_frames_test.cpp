// The "task" frames of the dispatch fuzz target against the task readers: the target makes its
// frames by the same code here, driven by a seeded generator in place of libFuzzer's input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <type_traits>

#include "../../fuzz/ws_dispatch_frames.hpp"
#include "task/messages.hpp"
#include "util/json.hpp"

namespace orvanta::task {
namespace {

// The calls of libFuzzer's FuzzedDataProvider that the frames use, answered by a seeded
// generator: the same frames on every run.
class SeededChoices {
 public:
  explicit SeededChoices(std::uint32_t seed) : gen_(seed) {}
  template <class T>
  T ConsumeIntegralInRange(T lo, T hi) {
    return std::uniform_int_distribution<T>(lo, hi)(gen_);
  }
  template <class T>
  T ConsumeIntegral() {
    return ConsumeIntegralInRange<T>(std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
  }
  bool ConsumeBool() { return ConsumeIntegralInRange<int>(0, 1) == 1; }
  std::string ConsumeRandomLengthString(std::size_t max) {
    std::string s(ConsumeIntegralInRange<std::size_t>(0, max), '\0');
    for (auto& c : s) c = static_cast<char>(ConsumeIntegralInRange<int>(0, 255));
    return s;
  }

 private:
  std::mt19937 gen_;
};

// Every mode's frames reach the step past reading: some read whole into that mode's record, and
// among those every key of the mode's reader comes with a value of its kind. A key of a reader
// the target leaves out, or a member it gives a value of another kind, fails here.
TEST(DispatchFuzzFrames, EachModeReadsWholeWithEveryKeyOfItsReader) {
  SeededChoices in(20261216);
  std::map<std::string, std::set<std::string>> whole;  // mode -> keys given a value of their kind
  for (int i = 0; i < 20000; ++i) {
    const dispatch_fuzz::Frame f = dispatch_fuzz::make_frame(in);
    if (f.type != "task") continue;
    auto v = json::parse(f.text);
    if (!v.ok()) continue;
    auto read = TaskMessage::deserialize(v.value());
    if (!read.ok()) continue;
    ASSERT_EQ(read->mode(), f.mode) << f.text;
    whole[f.mode].insert(f.of_kind.begin(), f.of_kind.end());
  }
  ASSERT_FALSE(TaskMessage::modes().empty());
  for (std::string_view mode : TaskMessage::modes()) {
    SCOPED_TRACE(mode);
    const auto keys = TaskMessage::member_keys(mode);
    EXPECT_FALSE(keys.empty());
    ASSERT_TRUE(whole.contains(std::string(mode))) << "no frame of this mode reads whole";
    for (const auto& key : keys) EXPECT_TRUE(whole[std::string(mode)].contains(key)) << key;
  }
}

}  // namespace
}  // namespace orvanta::task
