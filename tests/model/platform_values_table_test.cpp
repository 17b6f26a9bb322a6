// CONTRIBUTING.md's table "Values the platform sends" against the code: every key a reader of the
// platform's values reads has its row, and every test a row names exists. The keys come from the
// readers' own lists, so a key added to a reader without its row fails here by name.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "auth/launch_config.hpp"
#include "auth/remote_config.hpp"
#include "engine/crispasr.hpp"
#include "engine/sd.hpp"
#include "engine_pkg/policy.hpp"
#include "fakes/test_paths.hpp"
#include "model/catalog.hpp"
#include "task/messages.hpp"

namespace orvanta::model::values_table_test {
namespace {

namespace fs = std::filesystem;

std::string file_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// One row of the table: the backticked names of its first column (the word before them names
// the reader: "launch `ctxPerRequest`") and of its last (the tests).
struct Row {
  std::string value;  // the first column as written
  std::vector<std::string> names;
  std::string tests;
};

std::vector<std::string> backticked(const std::string& cell) {
  std::vector<std::string> out;
  static const std::regex kQuoted("`([^`]+)`");
  for (std::sregex_iterator it(cell.begin(), cell.end(), kQuoted), end; it != end; ++it) out.push_back((*it)[1]);
  return out;
}

std::vector<std::string> cells(const std::string& line) {
  std::vector<std::string> out;
  std::size_t start = 1;  // after the leading "|"
  for (std::size_t bar = line.find('|', start); bar != std::string::npos; bar = line.find('|', start)) {
    out.push_back(line.substr(start, bar - start));
    start = bar + 1;
  }
  return out;
}

// The rows of the section's table, from the heading to the next heading of its level.
std::vector<Row> table_rows() {
  std::istringstream in(file_text(testing::source_dir() / "CONTRIBUTING.md"));
  std::vector<Row> rows;
  bool in_section = false;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("## ", 0) == 0) in_section = line == "## Values the platform sends";
    if (!in_section || line.rfind("|", 0) != 0 || line.rfind("|---", 0) == 0 || line.rfind("| value |", 0) == 0)
      continue;
    auto c = cells(line);
    if (c.size() < 2) continue;
    std::string first = c.front();
    first.erase(0, first.find_first_not_of(' '));
    first.erase(first.find_last_not_of(' ') + 1);
    rows.push_back(Row{first, backticked(c.front()), c.back()});
  }
  return rows;
}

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
  };
  for (std::string_view mode : task::TaskMessage::modes())
    out.push_back({std::string(mode), "the task reader of mode \"" + std::string(mode) + "\" (TaskMessage::member_keys)",
                   task::TaskMessage::member_keys(mode), true});
  return out;
}

bool begins_with_word(const std::string& text, const std::string& word) {
  return text.rfind(word + " ", 0) == 0;
}

// A key has its row when a row of its reader's word names it; a key of any task mode may also
// have one row of the word "task" for all modes.
bool has_row(const std::vector<Row>& rows, const Reader& reader, const std::string& key) {
  for (const auto& row : rows) {
    if (!begins_with_word(row.value, reader.label) && !(reader.task_mode && begins_with_word(row.value, "task"))) continue;
    for (const auto& name : row.names)
      if (name == key) return true;
  }
  return false;
}

// Every "TEST(Suite, Name)", "TEST_F(…)" and "TEST_P(…)" of the test sources, as "Suite.Name".
std::set<std::string> declared_tests() {
  static const std::regex kTest(R"(\bTEST(?:_F|_P)?\(\s*(\w+)\s*,\s*(\w+)\s*\))");
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(testing::source_dir() / "tests")) {
    if (!e.is_regular_file() || e.path().extension() != ".cpp") continue;
    const std::string text = file_text(e.path());
    for (std::sregex_iterator it(text.begin(), text.end(), kTest), end; it != end; ++it)
      out.insert(std::string((*it)[1]) + "." + std::string((*it)[2]));
  }
  return out;
}

TEST(PlatformValuesTable, EveryKeyAReaderReadsHasItsRow) {
  const auto rows = table_rows();
  ASSERT_FALSE(rows.empty()) << "no table under \"## Values the platform sends\" in CONTRIBUTING.md";
  for (const auto& reader : readers()) {
    EXPECT_FALSE(reader.keys.empty()) << reader.what << " lists no key";
    for (const auto& key : reader.keys)
      EXPECT_TRUE(has_row(rows, reader, key))
          << "`" << key << "`, read by " << reader.what << ", has no row in CONTRIBUTING.md's table \"Values the "
          << "platform sends\": add one beginning \"" << reader.label << " `" << key
          << "`\" with where it goes, its type and bound, and its test";
  }
}

TEST(PlatformValuesTable, EveryTestARowNamesExists) {
  const auto rows = table_rows();
  ASSERT_FALSE(rows.empty()) << "no table under \"## Values the platform sends\" in CONTRIBUTING.md";
  const auto tests = declared_tests();
  static const std::regex kTestName(R"(^[A-Z]\w*\.[A-Z]\w*$)");
  std::size_t named = 0;
  for (const auto& row : rows) {
    for (const auto& name : backticked(row.tests)) {
      if (!std::regex_match(name, kTestName)) continue;
      ++named;
      EXPECT_TRUE(tests.count(name)) << "the row \"" << row.value << "\" names the test `" << name
                                     << "`, which no TEST(…) under tests/ declares";
    }
  }
  EXPECT_GT(named, 0u) << "no row of the table names a test";
}

}  // namespace
}  // namespace orvanta::model::values_table_test
