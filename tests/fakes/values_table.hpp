#pragma once
// CONTRIBUTING.md's table "Values the platform sends", read for the tests that hold it to the
// code: its rows, the keys a row names, the tests it names, and the bound markers of the test
// lines. Header only: the table tests of several folders read it.
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fakes/test_paths.hpp"

namespace orvanta::testing::values_table {

inline std::string file_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// One row of the table: the backticked names of its first column (the word before them names
// the reader: "launch `ctxPerRequest`"), its bound column, and its last (the tests; a row whose
// last column begins "same" names the tests of the row above, and any it names after that word).
struct Row {
  std::string value;  // the first column as written
  std::vector<std::string> names;
  std::string bound;
  std::string tests;
};

inline std::vector<std::string> backticked(const std::string& cell) {
  std::vector<std::string> out;
  static const std::regex kQuoted("`([^`]+)`");
  for (std::sregex_iterator it(cell.begin(), cell.end(), kQuoted), end; it != end; ++it) out.push_back((*it)[1]);
  return out;
}

inline std::vector<std::string> cells(const std::string& line) {
  std::vector<std::string> out;
  std::size_t start = 1;  // after the leading "|"
  for (std::size_t bar = line.find('|', start); bar != std::string::npos; bar = line.find('|', start)) {
    out.push_back(line.substr(start, bar - start));
    start = bar + 1;
  }
  return out;
}

inline std::string trimmed(std::string s) {
  s.erase(0, s.find_first_not_of(' '));
  s.erase(s.find_last_not_of(' ') + 1);
  return s;
}

// The rows of the section's table, from the heading to the next heading of its level.
inline std::vector<Row> table_rows() {
  std::istringstream in(file_text(source_dir() / "CONTRIBUTING.md"));
  std::vector<Row> rows;
  bool in_section = false;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("## ", 0) == 0) in_section = line == "## Values the platform sends";
    if (!in_section || line.rfind("|", 0) != 0 || line.rfind("|---", 0) == 0 || line.rfind("| value |", 0) == 0)
      continue;
    auto c = cells(line);
    if (c.size() < 4) continue;
    std::string tests = trimmed(c.back());
    if (tests.rfind("same", 0) == 0 && !rows.empty()) tests = rows.back().tests + tests.substr(4);
    rows.push_back(Row{trimmed(c.front()), backticked(c.front()), c[2], tests});
  }
  return rows;
}

inline bool begins_with_word(const std::string& text, const std::string& word) {
  return text.rfind(word + " ", 0) == 0;
}

// A key has its row when a row of its reader's word names it (`also`: a second word whose rows
// count too, "task" for every task mode).
inline bool has_row(const std::vector<Row>& rows, const std::string& word, const std::string& key,
                    const std::string& also = "") {
  for (const auto& row : rows) {
    if (!begins_with_word(row.value, word) && (also.empty() || !begins_with_word(row.value, also))) continue;
    for (const auto& name : row.names)
      if (name == key) return true;
  }
  return false;
}

// The tests a cell names ("Suite.Name" in backticks).
inline std::vector<std::string> named_tests(const std::string& cell) {
  static const std::regex kTestName(R"(^[A-Z]\w*\.[A-Z]\w*$)");
  std::vector<std::string> out;
  for (const auto& name : backticked(cell))
    if (std::regex_match(name, kTestName)) out.push_back(name);
  return out;
}

// Every "TEST(Suite, Name)", "TEST_F(…)" and "TEST_P(…)" of the test sources, as "Suite.Name",
// with the file that declares it.
inline std::map<std::string, std::filesystem::path> declared_tests() {
  static const std::regex kTest(R"(\bTEST(?:_F|_P)?\(\s*(\w+)\s*,\s*(\w+)\s*\))");
  std::map<std::string, std::filesystem::path> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(source_dir() / "tests")) {
    if (!e.is_regular_file() || e.path().extension() != ".cpp") continue;
    const std::string text = file_text(e.path());
    for (std::sregex_iterator it(text.begin(), text.end(), kTest), end; it != end; ++it)
      out.emplace(std::string((*it)[1]) + "." + std::string((*it)[2]), e.path());
  }
  return out;
}

// A row states a bound of ours when its bound column has a figure and does not say it has none.
inline bool states_a_bound(const Row& row) {
  return row.bound.find_first_of("0123456789") != std::string::npos &&
         row.bound.find("no bound of ours") == std::string::npos;
}

// The names of a row that are keys ("ctxPerRequest", "files[].role", "options.seed"), not files.
inline std::vector<std::string> key_names(const Row& row) {
  static const std::regex kKey(R"(^[A-Za-z_][A-Za-z0-9_]*(?:\[\])?(?:\.[A-Za-z_][A-Za-z0-9_]*(?:\[\])?)*$)");
  std::vector<std::string> out;
  for (const auto& n : row.names)
    if (std::regex_match(n, kKey)) out.push_back(n);
  return out;
}

// The keys the lines of a test source mark as giving a value its bound ("// at bound: KEY") or
// one past it ("// one past: KEY"), several keys separated by ", ". Only a line with code
// before its comment counts: the mark belongs to the test line it ends.
struct Marks {
  std::set<std::string> at;
  std::set<std::string> past;
};
inline Marks bound_marks(const std::string& source) {
  static const std::regex kMark(R"(^[ \t]*[^ \t/][^\n]*//[ \t]*(at bound|one past):[ \t]*([^\n]*)$)");
  Marks out;
  std::istringstream in(source);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (!std::regex_match(line, m, kMark)) continue;
    std::set<std::string>& into = m[1] == "at bound" ? out.at : out.past;
    std::string keys = m[2];
    for (std::size_t start = 0; start <= keys.size();) {
      std::size_t comma = keys.find(',', start);
      if (comma == std::string::npos) comma = keys.size();
      if (auto k = trimmed(keys.substr(start, comma - start)); !k.empty()) into.insert(k);
      start = comma + 1;
    }
  }
  return out;
}

}  // namespace orvanta::testing::values_table
