// CONTRIBUTING.md's table "Values the platform sends" against the code: every key a reader of the
// platform's values reads has its row, every test a row names exists, and every bound a row
// states is tried at it and one past by a test it names. The keys come from the readers' own
// lists, so a key added to a reader without its row fails here by name.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "auth/launch_config.hpp"
#include "auth/remote_config.hpp"
#include "engine/capabilities.hpp"
#include "engine/crispasr.hpp"
#include "engine/sd.hpp"
#include "engine_pkg/policy.hpp"
#include "fakes/test_paths.hpp"
#include "fakes/values_table.hpp"
#include "model/catalog.hpp"
#include "model/download_meta.hpp"
#include "task/messages.hpp"

namespace orvanta::model::values_table_test {
namespace {

namespace fs = std::filesystem;
using namespace testing::values_table;

// A reader of platform values: the word its rows begin with, and the keys it reads.
struct Reader {
  std::string label;
  std::string what;
  std::vector<std::string> keys;
  bool task_mode = false;  // a mode's keys may also have a row of the word "task", for all modes
};

std::vector<Reader> readers() {
  auto listed = [](std::span<const std::string_view> keys) { return std::vector<std::string>(keys.begin(), keys.end()); };
  std::vector<Reader> out = {
      {"launch", "the launch configuration's reader (auth::launch_config_keys)", auth::launch_config_keys()},
      {"sd", "the image engine's recipe (sd::kRecipeKeys)", listed(engine::sd::kRecipeKeys)},
      {"crispasr", "the speech recogniser's recipe (crispasr::kRecipeKeys)", listed(engine::crispasr::kRecipeKeys)},
      {"config", "the remote configuration's reader (auth::remote_config_keys)", auth::remote_config_keys()},
      {"profile", "the concurrency profile's reader (auth::concurrency_config_keys)", auth::concurrency_config_keys()},
      {"catalog", "the catalog entry's reader (model::catalog_keys)", model::catalog_keys()},
      {"package", "the engine package policy's reader (engine_pkg::policy_keys)", engine_pkg::policy_keys()},
      {"download meta", "the download meta file's reader (model::download_meta_keys)", model::download_meta_keys()},
  };
  std::vector<std::string> questions;
  json::append_keys(questions, "questions[].", engine::decision_question_keys());
  out.push_back({"decision", "the decision question's reader (engine::decision_question_keys)", questions});
  for (std::string_view mode : task::TaskMessage::modes()) {
    out.push_back({std::string(mode), "the task reader of mode \"" + std::string(mode) + "\" (TaskMessage::member_keys)",
                   task::TaskMessage::member_keys(mode), true});
    // The members of the records a mode's members hold are keys of their own ("questions[].type").
    auto records = task::TaskMessage::record_keys(mode);
    if (!records.empty())
      out.push_back({std::string(mode), "the records of mode \"" + std::string(mode) + "\" (TaskMessage::record_keys)",
                     std::move(records), true});
    // The options a mode's record reads are keys of their own ("options.steps").
    auto options = task::TaskMessage::option_keys(mode);
    if (!options.empty())
      out.push_back({std::string(mode), "the options of mode \"" + std::string(mode) + "\" (TaskMessage::option_keys)",
                     std::move(options), true});
  }
  std::vector<std::string> sd_options;
  for (std::string_view k : engine::sd::kOptionKeys) sd_options.push_back("options." + std::string(k));
  out.push_back({"synthesis", "the image engine's request options (sd::kOptionKeys)", sd_options});
  return out;
}

TEST(PlatformValuesTable, EveryKeyAReaderReadsHasItsRow) {
  const auto rows = table_rows();
  ASSERT_FALSE(rows.empty()) << "no table under \"## Values the platform sends\" in CONTRIBUTING.md";
  for (const auto& reader : readers()) {
    EXPECT_FALSE(reader.keys.empty()) << reader.what << " lists no key";
    for (const auto& key : reader.keys)
      EXPECT_TRUE(has_row(rows, reader.label, key, reader.task_mode ? "task" : ""))
          << "`" << key << "`, read by " << reader.what << ", has no row in CONTRIBUTING.md's table \"Values the "
          << "platform sends\": add one beginning \"" << reader.label << " `" << key
          << "`\" with where it goes, its type and bound, and its test";
  }
}

TEST(PlatformValuesTable, EveryTestARowNamesExists) {
  const auto rows = table_rows();
  ASSERT_FALSE(rows.empty()) << "no table under \"## Values the platform sends\" in CONTRIBUTING.md";
  const auto tests = declared_tests();
  std::size_t named = 0;
  for (const auto& row : rows) {
    for (const auto& name : named_tests(row.tests)) {
      ++named;
      EXPECT_TRUE(tests.count(name)) << "the row \"" << row.value << "\" names the test `" << name
                                     << "`, which no TEST(…) under tests/ declares";
    }
  }
  EXPECT_GT(named, 0u) << "no row of the table names a test";
}

// A row that states a bound has a line of a test it names that gives the value its bound and one
// that gives it one past: a bound left out of the code, or moved by one either way, then fails
// that test. The lines say so at their end ("// at bound: KEY", "// one past: KEY", KEY one of
// the row's names).
TEST(PlatformValuesTable, EveryBoundIsTriedAtItAndOnePast) {
  const auto rows = table_rows();
  ASSERT_FALSE(rows.empty());
  const auto tests = declared_tests();
  std::map<fs::path, Marks> marks;
  std::size_t bounded = 0;
  for (const auto& row : rows) {
    const auto keys = key_names(row);
    if (!states_a_bound(row) || keys.empty()) continue;
    ++bounded;
    std::set<std::string> at, past;
    for (const auto& test : named_tests(row.tests)) {
      auto file = tests.find(test);
      if (file == tests.end()) continue;  // EveryTestARowNamesExists says so
      auto [m, fresh] = marks.try_emplace(file->second);
      if (fresh) m->second = bound_marks(file_text(file->second));
      at.insert(m->second.at.begin(), m->second.at.end());
      past.insert(m->second.past.begin(), m->second.past.end());
    }
    bool tried = false;
    for (const auto& key : keys) tried = tried || (at.count(key) && past.count(key));
    EXPECT_TRUE(tried) << "the row \"" << row.value << "\" states a bound (" << trimmed(row.bound)
                       << "), but no test it names (" << row.tests << ") has a line ending \"// at bound: "
                       << keys.front() << "\" and one ending \"// one past: " << keys.front() << "\"";
  }
  EXPECT_GT(bounded, 0u) << "no row of the table states a bound";
}

// Whether a row's bound column bounds each item of a list ("each option's text at most 4,096 bytes",
// "of at most 64 bytes each") beside another bound ("at most 64 hotwords", "1..255"): two bounds
// under one key, where a test line at either passes for both.
bool bounds_items_beside_another(const std::string& bound) {
  static const std::regex kEach(R"(\beach\b[^;|]*?\bat most [0-9]|\bat most [0-9][0-9,]*[^;|,0-9]*?\beach\b)");
  static const std::regex kOther(R"(\bat most [0-9]|[0-9][0-9,]*\s*(\.\.|…)\s*[0-9])");
  std::smatch each;
  if (!std::regex_search(bound, each, kEach)) return false;
  const std::string rest = each.prefix().str() + " ; " + each.suffix().str();
  return std::regex_search(rest, kOther);
}

// Each bound has a key of its own: a row that bounds a list and each of its items under the list's
// key is split, the items' bound under `KEY[]`, so EveryBoundIsTriedAtItAndOnePast asks a test line
// at each bound and one past it, not at either.
TEST(PlatformValuesTable, EachBoundHasAKeyOfItsOwn) {
  const auto rows = table_rows();
  ASSERT_FALSE(rows.empty());
  for (const auto& row : rows) {
    if (key_names(row).empty()) continue;
    EXPECT_FALSE(bounds_items_beside_another(row.bound))
        << "the row \"" << row.value << "\" bounds each item beside another bound (" << trimmed(row.bound)
        << "): give the items' bound a row of its own, its key the list's with \"[]\" (\"" << key_names(row).front()
        << "[]\"), and its test lines at it and one past";
  }
  for (const std::string bound : {"at most 64 hotwords, each at most 64 bytes", "1..64 hotwords of at most 64 bytes each",
                                  "a choice 1..255 options; each option's text at most 4,096 bytes"})
    EXPECT_TRUE(bounds_items_beside_another(bound)) << "two bounds under one key not seen: " << bound;
  for (const std::string bound : {"at most 64 hotwords", "each at most 64 bytes", "0 … 100 % each, else 90, 50",
                                  "a semantic version, each number at most 19 digits"})
    EXPECT_FALSE(bounds_items_beside_another(bound)) << "one bound taken for two: " << bound;
}

}  // namespace
}  // namespace orvanta::model::values_table_test
