// What a task waiting at its gate counts against the queue's byte bound is held to its frame:
// every text a frame of any mode carries counts at least its own size.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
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

// The frame with the text at `at` grown by the most of `limit` bytes (halved down to one) that
// the reader still takes, and by how much; none when it takes no growth at all.
std::optional<std::pair<json::json, std::size_t>> grown_within_its_bound(const json::json& frame,
                                                                        const json::json::json_pointer& at,
                                                                        std::size_t limit) {
  for (std::size_t growth = limit; growth > 0; growth /= 2) {
    json::json big = frame;
    big[at] = big[at].get<std::string>() + std::string(growth, 'x');
    if (held_bytes_of(big) > 0) return std::pair{std::move(big), growth};
  }
  return std::nullopt;
}

// Each text of each seed, grown by 64 KiB, or as far as the reader takes it for a text with a
// bound of its own, makes the task hold at least that much more; every mode has a seed with a
// text, and a text the reader takes no byte more of fails.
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
        const auto big = grown_within_its_bound(seed, at, kGrowth);
        if (!big) {
          ADD_FAILURE() << at.to_string() << " of " << seed.dump() << " takes no byte more: a seed at its bound";
          return;
        }
        ++grown;
        EXPECT_GE(held_bytes_of(big->first), base + big->second)
            << at.to_string() << " grown by " << big->second << " bytes, of " << seed.dump();
      });
    }
    EXPECT_GT(grown, 0u) << "no text of the mode's seeds could grow";
  }
}

// Whether the frame carries a value (not null) at `key`, named as the values table names it:
// "a.b" a member of a record, "a[].b" a member of each entry of a list or a map, any entry.
bool carries(const json::json& v, std::string_view key) {
  const std::size_t dot = key.find('.');
  std::string_view head = key.substr(0, dot);
  const bool entries = head.ends_with("[]");
  if (entries) head.remove_suffix(2);
  if (!v.is_object() || !v.contains(std::string(head))) return false;
  const json::json& member = v.at(std::string(head));
  if (member.is_null()) return false;
  if (dot == std::string_view::npos) return true;
  const std::string_view rest = key.substr(dot + 1);
  if (!entries) return carries(member, rest);
  if (!member.is_object() && !member.is_array()) return false;
  for (const auto& entry : member) if (carries(entry, rest)) return true;
  return false;
}

// What the test above grows is every text the seeds carry: among each mode's seeds that read
// whole, every member its reader binds and every member of the records those hold has a value,
// so a member left out of what the task holds is grown there.
TEST(TaskHeldBytes, EachModesSeedsCarryEveryMemberOfItsRecords) {
  const auto seeds = readable_seeds_by_mode();
  for (std::string_view mode : TaskMessage::modes()) {
    SCOPED_TRACE(std::string(mode));
    ASSERT_TRUE(seeds.contains(std::string(mode))) << "no seed of the mode";
    std::vector<std::string> keys = TaskMessage::member_keys(mode);
    const std::vector<std::string> nested = TaskMessage::record_keys(mode);
    keys.insert(keys.end(), nested.begin(), nested.end());
    for (const std::string& key : keys) {
      const auto& of_mode = seeds.at(std::string(mode));
      EXPECT_TRUE(std::any_of(of_mode.begin(), of_mode.end(), [&](const json::json& f) { return carries(f, key); }))
          << "no seed of the mode in fuzz/corpus/task_message carries `" << key << "`";
    }
  }
}

}  // namespace
}  // namespace orvanta::task
