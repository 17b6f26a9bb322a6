// The grammar every JSON text from outside is read by before the JSON library sees it.
#include "util/json_grammar.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "fakes/test_paths.hpp"
#include "util/json.hpp"
#include "util/json_skim.hpp"

namespace orvanta::json {
namespace {

bool one_printable_line(const std::string& s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

// Long texts that fail far from their start: the failure names what was expected and where, in
// a few dozen bytes, whatever the text held before it (a long run of control bytes included).
TEST(JsonGrammar, AFailureSaysWhereInAFewDozenBytes) {
  const std::size_t n = 16u << 20;
  const std::string head = R"({"type":"task","inferenceId":"x","model":"m","a":)";
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {head + std::string(n, '\t') + "x}", "expected value at line 1 column " + std::to_string(head.size() + n + 1)},
      {head + std::string(n, '\n') + "x}", "expected value at line " + std::to_string(n + 1) + " column 1"},
      {head + std::string(n, ' ') + "x}", "expected value at line 1 column " + std::to_string(head.size() + n + 1)},
      {"[" + std::string(n, '\r') + ",", "expected value at line 1 column " + std::to_string(n + 2)},
      {"[\"" + std::string(n, 'a') + "\x01\"]", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column " +
                                                  std::to_string(n + 3)},
      {"{\"a\":1" + std::string(n, '\t') + "\x7f", "expected `,` or `}` at line 1 column " + std::to_string(n + 7)},
      {"1" + std::string(n, '\t') + "\x02", "trailing characters at line 1 column " + std::to_string(n + 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    const std::uint64_t reads = library_reads();
    auto r = parse(c.text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
    EXPECT_LE(r.error().size(), 100u);
    EXPECT_TRUE(one_printable_line(r.error()));
    EXPECT_EQ(library_reads(), reads) << "the library read a text the grammar refuses";
  }
}

// The library is handed a text only once the grammar has accepted it, for the tree, a SAX pass or
// its own tree alike; a refused text gets the grammar's failure.
TEST(JsonGrammar, TheLibraryReadsOnlyTextTheGrammarAccepts) {
  struct Count : nlohmann::json::json_sax_t {
    int values = 0;
    bool null() override { return ++values; }
    bool boolean(bool) override { return ++values; }
    bool number_integer(number_integer_t) override { return ++values; }
    bool number_unsigned(number_unsigned_t) override { return ++values; }
    bool number_float(number_float_t, const string_t&) override { return ++values; }
    bool string(string_t&) override { return ++values; }
    bool binary(binary_t&) override { return ++values; }
    bool start_object(std::size_t) override { return true; }
    bool key(string_t&) override { return true; }
    bool end_object() override { return true; }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
  };
  struct Case {
    std::string text;
    bool reads;        // by the tree's reader and a SAX pass
    bool plain_reads;  // by the library's own tree, which skips a byte order mark as the library does
  };
  const Case cases[] = {
      {R"({"a":[1,"b",null]})", true, true},
      {R"({"a":[1,"b",null])", false, false},
      {std::string("[1]\0", 4), false, false},
      {"\xEF\xBB\xBF[1,2,3]", false, true},
      {"[1] // x", false, false},
      {"[\"\xc3\x28\"]", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::uint64_t before = library_reads();
    EXPECT_EQ(parse(c.text).ok(), c.reads);
    EXPECT_EQ(library_reads() - before, c.reads ? 1u : 0u);
    before = library_reads();
    Count count;
    EXPECT_EQ(sax_read(c.text, &count), c.reads);
    EXPECT_EQ(count.values, c.reads ? 3 : 0);
    EXPECT_EQ(library_reads() - before, c.reads ? 1u : 0u);
    before = library_reads();
    EXPECT_EQ(parse_plain(c.text).ok(), c.plain_reads);
    EXPECT_EQ(library_reads() - before, c.plain_reads ? 1u : 0u);
  }
  // A SAX pass may ask for the library's own edges: the mark skipped, a NUL byte the end.
  Count edges;
  EXPECT_TRUE(sax_read(std::string("\xEF\xBB\xBF[1,2]\0x", 9), &edges, GrammarLimits{0, 0, true, true}));
  EXPECT_EQ(edges.values, 2);
  // The library's own tree reads any nesting; a number past its bound is refused before it.
  EXPECT_TRUE(parse_plain(std::string(10'000, '[') + std::string(10'000, ']')).ok());
  EXPECT_EQ(parse_plain("[" + std::string(kPlainNumberBytes + 1, '1') + "]").error(), "number too long: more than 4096 bytes");
  EXPECT_EQ(parse_plain("[1e400]").error(), "number out of range");
}

// No file of src/ but the grammar's own hands a text to the JSON library: every reader of
// outside JSON goes through the grammar (json::parse, sax_read, parse_plain).
TEST(JsonGrammar, OnlyTheGrammarsFileCallsTheLibrarysReaders) {
  namespace fs = std::filesystem;
  const fs::path src = orvanta::testing::source_dir() / "src";
  const std::regex direct(
      R"((\bsax_parse\b|\b(nlohmann|json)\s*::\s*(ordered_)?json\s*::\s*(parse|accept)\b|\bordered_json\s*::\s*(parse|accept)\b|)"
      R"(\bbasic_json\s*<[^>]*>\s*::\s*(parse|accept)\b|detail\s*::\s*(parser|lexer)\b|\bfrom_(cbor|msgpack|bson|ubjson|bjdata)\b|"\s*_json\b))");
  // Where `json` names the library's own type, its parse is the library's too.
  const std::regex alias(R"(using\s+nlohmann\s*::\s*json\s*;|using\s+json\s*=\s*nlohmann)");
  const std::regex alias_parse(R"((^|[^:\w])json\s*::\s*(parse|accept)\s*\()");
  std::vector<std::string> found;
  for (const auto& e : fs::recursive_directory_iterator(src)) {
    if (!e.is_regular_file()) continue;
    const fs::path& p = e.path();
    if (p.extension() != ".cpp" && p.extension() != ".hpp") continue;
    const std::string rel = fs::relative(p, src).generic_string();
    if (rel == "util/json_grammar.hpp" || rel == "util/json_grammar.cpp") continue;
    std::ifstream in(p);
    std::string line;
    bool aliased = false;
    bool direct_call = false;
    bool alias_call = false;
    while (std::getline(in, line)) {
      // (Only the lines that may name a reader go through the patterns.)
      if (line.find("json") == std::string::npos && line.find("sax") == std::string::npos &&
          line.find("detail") == std::string::npos && line.find("from_") == std::string::npos)
        continue;
      aliased = aliased || std::regex_search(line, alias);
      direct_call = direct_call || std::regex_search(line, direct);
      alias_call = alias_call || std::regex_search(line, alias_parse);
    }
    if (direct_call || (rel != "util/json.hpp" && aliased && alias_call)) found.push_back(rel);
  }
  EXPECT_TRUE(found.empty()) << "the JSON library read outside util/json_grammar: " << ::testing::PrintToString(found);
}

}  // namespace
}  // namespace orvanta::json
