// The sanitizer run of scripts/test compiles the test files its list SANITIZE_TESTS selects (as
// the build's ORVANTA_TEST_FILTER: regular expressions searched in each path below tests/);
// every other unit-test file is named in its list SANITIZE_LEFT_OUT, so that a new one is placed
// in one of the two, never left out unseen.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "fakes/test_paths.hpp"
#include "util/fs.hpp"

namespace orvanta {
namespace {

// The expressions of the shell variable `name` ('…;…') assigned in the script's text.
std::vector<std::regex> sanitize_list(const std::string& script, const std::string& name) {
  const std::string opening = "\n" + name + "='";
  const auto at = script.find(opening);
  EXPECT_NE(at, std::string::npos) << "scripts/test assigns no " << name;
  if (at == std::string::npos) return {};
  const auto begin = at + opening.size();
  const std::string value = script.substr(begin, script.find('\'', begin) - begin);
  std::vector<std::regex> out;
  std::size_t from = 0;
  while (from <= value.size()) {
    const auto semi = std::min(value.find(';', from), value.size());
    if (semi > from) out.emplace_back(value.substr(from, semi - from), std::regex::extended);
    from = semi + 1;
  }
  return out;
}

bool any_matches(const std::vector<std::regex>& list, const std::string& path) {
  return std::any_of(list.begin(), list.end(), [&](const std::regex& re) { return std::regex_search(path, re); });
}

TEST(SanitizerLists, EveryTestFileIsSanitizedOrNamedLeftOut) {
  namespace fs = std::filesystem;
  const fs::path root = testing::source_dir();
  auto script = util::read_file(root / "scripts/test");
  ASSERT_TRUE(script.ok()) << script.error();
  const auto sanitized = sanitize_list(script.value(), "SANITIZE_TESTS");
  const auto left_out = sanitize_list(script.value(), "SANITIZE_LEFT_OUT");
  ASSERT_FALSE(sanitized.empty());
  int files = 0;
  for (const auto& e : fs::recursive_directory_iterator(root / "tests")) {
    const std::string path = fs::relative(e.path(), root / "tests").generic_string();
    if (!e.is_regular_file() || !path.ends_with("_test.cpp") || path.starts_with("shell/")) continue;
    ++files;
    const bool in = any_matches(sanitized, path);
    const bool out = any_matches(left_out, path);
    EXPECT_TRUE(in || out) << path << " is neither in SANITIZE_TESTS nor named in SANITIZE_LEFT_OUT (scripts/test)";
    EXPECT_FALSE(in && out) << path << " is both in SANITIZE_TESTS and named in SANITIZE_LEFT_OUT (scripts/test)";
  }
  EXPECT_GT(files, 0);
}

}  // namespace
}  // namespace orvanta
