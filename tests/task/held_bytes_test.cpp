// What a task waiting at its gate counts against the queue's byte bound is held to its frame:
// every text a frame of any mode carries counts at least its own size.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fakes/test_paths.hpp"
#include "task/messages.hpp"
#include "util/fs.hpp"

namespace orvanta::task {
namespace {

namespace fs = std::filesystem;

// The seeds of the task reader's fuzz corpus that read whole, by mode.
std::map<std::string, std::vector<json::json>> readable_seeds_by_mode() {
  std::map<std::string, std::vector<json::json>> out;
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(testing::source_dir() / "fuzz/corpus/task_message")) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    auto text = util::read_file(f);
    if (!text.ok()) continue;
    auto v = json::parse(text.value());
    if (!v.ok()) continue;
    auto r = TaskMessage::deserialize(v.value());
    if (r.ok()) out[std::string(r->mode())].push_back(json::json::parse(text.value()));
  }
  return out;
}

// Calls f with each JSON pointer to a string of the frame's payload (at any depth; the id and
// the model, which every record holds alike, and the frame's type and mode left aside).
void each_payload_text(const json::json& frame, const std::function<void(const json::json::json_pointer&)>& f) {
  std::function<void(const json::json&, const json::json::json_pointer&)> walk = [&](const json::json& v,
                                                                                   const json::json::json_pointer& at) {
    if (v.is_string()) {
      f(at);
    } else if (v.is_object()) {
      for (const auto& [k, m] : v.items()) walk(m, at / k);
    } else if (v.is_array()) {
      for (std::size_t i = 0; i < v.size(); ++i) walk(v[i], at / i);
    }
  };
  static const std::set<std::string> kCommon = {"type", "inferenceMode", "inferenceId", "model"};
  for (const auto& [k, m] : frame.items())
    if (!kCommon.contains(k)) walk(m, json::json::json_pointer() / k);
}

std::uint64_t held_bytes_of(const json::json& frame) {
  auto r = TaskMessage::deserialize(json::parse(frame.dump()).value());
  return r.ok() ? r->held_bytes() : 0;
}

// Each text of each seed, grown by 64 KiB where the grown frame still reads, makes the task
// hold at least 64 KiB more; every mode has a seed with such a text.
TEST(TaskHeldBytes, EveryTextOfEachModesSeedCountsAtLeastItsSize) {
  constexpr std::size_t kGrowth = 64 * 1024;
  const auto seeds = readable_seeds_by_mode();
  for (std::string_view mode : TaskMessage::modes()) {
    SCOPED_TRACE(std::string(mode));
    ASSERT_TRUE(seeds.contains(std::string(mode))) << "no seed of the mode";
    std::size_t grown = 0;
    for (const json::json& seed : seeds.at(std::string(mode))) {
      const std::uint64_t base = held_bytes_of(seed);
      ASSERT_GT(base, 0u);
      each_payload_text(seed, [&](const json::json::json_pointer& at) {
        json::json big = seed;
        big[at] = big[at].get<std::string>() + std::string(kGrowth, 'x');
        const std::uint64_t held = held_bytes_of(big);
        if (held == 0) return;  // refused grown: a text with a bound of its own
        ++grown;
        EXPECT_GE(held, base + kGrowth) << at.to_string() << " of " << seed.dump();
      });
    }
    EXPECT_GT(grown, 0u) << "no text of the mode's seeds could grow";
  }
}

}  // namespace
}  // namespace orvanta::task
