// The quick scan of a chat event against the library's scan: where the quick one settles an
// event it must reach the library's verdict and pieces, byte for byte; what it cannot settle it
// leaves to the library.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "engine/chat_event_scan.hpp"
#include "engine/llama.hpp"

namespace orvanta::engine {
namespace {

using Outcome = ChatEventScan::Outcome;

// Turns a verdict into text, with nullopt as "unsettled", so that a failed EXPECT_STREQ prints
// words instead of raw enum values. The "?" after the switch is reached by a value that is none of
// the three enumerators.
const char* name_of(std::optional<Outcome> o) {
  if (!o) return "unsettled";
  switch (*o) {
    case Outcome::Pieces: return "pieces";
    case Outcome::Whole: return "whole";
    case Outcome::Invalid: return "invalid";
  }
  return "?";
}

// Runs each event through both scans. Each has its own verdict column, since the quick scan may
// return nullopt where the library decides. Where the quick scan does decide, its verdict and both
// pieces are held against the library's. The expected pieces are then checked on the library and
// on the stream reader.
TEST(ChatEventScan, QuickScanSettlesWhatItCanAsTheLibraryDoes) {
  constexpr auto U = std::nullopt;
  // The two piece columns are compared for rows whose library verdict is Pieces. In a Whole row
  // they note what the event holds: the "length" row lists "x", but there the two scans' pieces
  // are compared with each other and not with this column.
  struct Case {
    std::string event;
    std::optional<Outcome> quick;  // the quick scan's verdict
    Outcome library;               // the library's
    const char* content;           // "" for none
    const char* reasoning;
  };
  // Starts with a comma and ends with the event's closing brace, so it has to follow a finished
  // choices member.
  const std::string tail = R"(,"created":1734000000,"id":"chatcmpl-abc","model":"m","system_fingerprint":"b1-x","object":"chat.completion.chunk"})";
  // Builds a full event around one delta object. For {"content":"tok"} the event begins
  // {"choices":[{"finish_reason":null,"index":0,"delta":{"content":"tok"}}] and the tail closes
  // it. The null finish_reason leaves the verdict at Pieces.
  auto delta = [&](const std::string& d) {
    return R"({"choices":[{"finish_reason":null,"index":0,"delta":)" + d + "}]" + tail;
  };
  const Case cases[] = {
      // The usual events.
      {delta(R"({"content":"tok"})"), Outcome::Pieces, Outcome::Pieces, "tok", ""},
      {delta(R"({"reasoning_content":"think"})"), Outcome::Pieces, Outcome::Pieces, "", "think"},
      {delta(R"({"role":"assistant","content":null})"), Outcome::Pieces, Outcome::Pieces, "", ""},
      {delta(R"({"content":""})"), Outcome::Pieces, Outcome::Pieces, "", ""},
      {delta(R"({"reasoning_content":"r","content":"c"})"), Outcome::Pieces, Outcome::Pieces, "c", "r"},
      {" \r\n\t" + delta(R"({ "content" : "sp" })") + " \n", Outcome::Pieces, Outcome::Pieces, "sp", ""},
      // Simple escapes are read; non-ASCII text passes as it is.
      {delta(R"({"content":"\n"})"), Outcome::Pieces, Outcome::Pieces, "\n", ""},
      {delta(R"({"content":"a\"b\\c\/d\be\ff\ng\rh\ti"})"), Outcome::Pieces, Outcome::Pieces, "a\"b\\c/d\be\ff\ng\rh\ti",
       ""},
      {delta(R"({"content":"\\n"})"), Outcome::Pieces, Outcome::Pieces, "\\n", ""},
      {delta(R"({"reasoning_content":"x\t"})"), Outcome::Pieces, Outcome::Pieces, "", "x\t"},
      {delta(R"({"content":"你好é😀"})"), Outcome::Pieces, Outcome::Pieces, "你好é😀", ""},
      {R"({"id":"a\nb","choices":[{"delta":{"content":"x"}}]})", Outcome::Pieces, Outcome::Pieces, "x", ""},
      // Only choices[0].delta holds pieces.
      {R"({"choices":[{"delta":{"content":"first"}},{"delta":{"content":"second"}}]})", Outcome::Pieces,
       Outcome::Pieces, "first", ""},
      {R"({"choices":[5,{"delta":{"content":"x"}}]})", Outcome::Pieces, Outcome::Pieces, "", ""},
      {R"({"choices":[[{"delta":{"content":"x"}}]]})", Outcome::Pieces, Outcome::Pieces, "", ""},
      {R"({"nested":{"choices":[{"delta":{"content":"no"}}]}})", Outcome::Pieces, Outcome::Pieces, "", ""},
      {R"({"choices":[{"x":{"delta":{"content":"deep"}},"delta":{"content":"ok","more":[{"content":"no"}]}}]})",
       Outcome::Pieces, Outcome::Pieces, "ok", ""},
      {R"({"choices":[{"delta":{"content":"x"},"finish_reason":"stopped"}]})", Outcome::Pieces, Outcome::Pieces, "x",
       ""},
      {R"({"a":[true,false,null,-0,0.5,-12.25,123456789012345678901234567890],"choices":[{"delta":{"content":"n"}}]})",
       Outcome::Pieces, Outcome::Pieces, "n", ""},
      // What the whole document must read.
      {R"({"choices":[{"delta":{},"finish_reason":"stop"}],"timings":{"prompt_n":8,"prompt_ms":12.5}})", Outcome::Whole,
       Outcome::Whole, "", ""},
      {R"({"choices":[{"delta":{"content":"x"},"finish_reason":"length"}]})", Outcome::Whole, Outcome::Whole, "x", ""},
      {R"({"choices":[{"delta":{},"finish_reason":"st\/op"}]})", Outcome::Pieces, Outcome::Pieces, "", ""},
      {R"({"choices":[{"delta":{},"finish_reason":"\u0073top"}]})", U, Outcome::Whole, "", ""},
      {R"({"choices":{"0":{"delta":{"content":"member"}}}})", Outcome::Whole, Outcome::Whole, "member", ""},
      {R"({"choices":[{"delta":{"content":"a","content":"b"}}]})", Outcome::Whole, Outcome::Whole, "b", ""},
      {R"({"choices":[{"delta":{"content":"a"},"delta":{}}]})", Outcome::Whole, Outcome::Whole, "", ""},
      {R"({"choices":[{"finish_reason":null,"finish_reason":null}]})", Outcome::Whole, Outcome::Whole, "", ""},
      {R"({"choices":[{"delta":{"content":"a"}}],"choices":[]})", Outcome::Whole, Outcome::Whole, "", ""},
      // What the quick scan leaves to the library.
      {delta(R"({"content":"\u00e9"})"), U, Outcome::Pieces, "\xc3\xa9", ""},
      {delta(R"({"content":"\ud83d\ude00"})"), U, Outcome::Pieces, "\xf0\x9f\x98\x80", ""},
      {R"({"choices":[{"delta":{"cont\u0065nt":"x"}}]})", U, Outcome::Pieces, "x", ""},
      {R"({"choices":[{"delta":{"con\ttent":"x"}}]})", U, Outcome::Pieces, "", ""},
      {R"({"t":1e3,"choices":[{"delta":{"content":"x"}}]})", U, Outcome::Pieces, "x", ""},
      {R"({"t":1e400,"choices":[{"delta":{"content":"x"}}]})", U, Outcome::Invalid, "", ""},
      {R"({"t":)" + std::string(400, '9') + R"(,"choices":[{"delta":{"content":"x"}}]})", U, Outcome::Invalid, "", ""},
      {R"([{"choices":[{"delta":{"content":"no"}}]}])", U, Outcome::Pieces, "", ""},
      {"\xef\xbb\xbf" R"({"choices":[{"delta":{"content":"bom"}}]})", U, Outcome::Pieces, "bom", ""},
      {std::string(40, '[') + std::string(40, ']'), U, Outcome::Pieces, "", ""},
      {R"({"a":)" + std::string(40, '[') + std::string(40, ']') + R"(,"choices":[{"delta":{"content":"d"}}]})", U,
       Outcome::Pieces, "d", ""},
      // Invalid documents: the library says so.
      {R"({"choices":[{"delta":{"content":"x"}}]} x)", U, Outcome::Invalid, "", ""},
      {R"({"choices":[{"delta":{"content":"x"}}]}})", U, Outcome::Invalid, "", ""},
      {R"({"choices":[{"delta":{"content":"x"}}])", U, Outcome::Invalid, "", ""},
      {"{\"choices\":[{\"delta\":{\"content\":\"a\x01\"}}]}", U, Outcome::Invalid, "", ""},
      {"{\"choices\":[{\"delta\":{\"content\":\"a\nb\"}}]}", U, Outcome::Invalid, "", ""},
      {"{\"choices\":[{\"delta\":{\"content\":\"\xc3\"}}]}", U, Outcome::Invalid, "", ""},
      {"{\"choices\":[{\"delta\":{\"content\":\"\xc0\xaf\"}}]}", U, Outcome::Invalid, "", ""},
      {"{\"choices\":[{\"delta\":{\"content\":\"\xed\xa0\x80\"}}]}", U, Outcome::Invalid, "", ""},
      {"{\"choices\":[{\"delta\":{\"content\":\"\xf4\x90\x80\x80\"}}]}", U, Outcome::Invalid, "", ""},
      {R"({"choices":[{"delta":{"content":"\x"}}]})", U, Outcome::Invalid, "", ""},
      {R"({"choices":[{"delta":{"content":"\ud800"}}]})", U, Outcome::Invalid, "", ""},
      {R"({"t":01,"choices":[]})", U, Outcome::Invalid, "", ""},
      {R"({"t":1.,"choices":[]})", U, Outcome::Invalid, "", ""},
      {R"({"t":-,"choices":[]})", U, Outcome::Invalid, "", ""},
      {R"({"t":+1,"choices":[]})", U, Outcome::Invalid, "", ""},
      {R"({"t":tru,"choices":[]})", U, Outcome::Invalid, "", ""},
      {R"({"t":[1,],"choices":[]})", U, Outcome::Invalid, "", ""},
      {R"({"t":1,})", U, Outcome::Invalid, "", ""},
      {R"({'t':1})", U, Outcome::Invalid, "", ""},
      {"", U, Outcome::Invalid, "", ""},
      {"[DONE]", U, Outcome::Invalid, "", ""},
  };
  // Folds a missing piece into an empty string, so this table does not tell "content":null from
  // "content":"". The test of consecutive events below compares the optionals themselves.
  auto piece = [](std::optional<std::string_view> p) { return p ? std::string(*p) : std::string(); };
  // Both scanners serve the whole table, so a piece left over from one event would show in the
  // next. The row with a null content, for one, comes right after the one that yields "think" and
  // expects no reasoning.
  ChatEventQuickScan quick;
  ChatEventScan library;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.event);
    const auto q = quick.scan(c.event);
    EXPECT_STREQ(name_of(q), name_of(c.quick));
    EXPECT_STREQ(name_of(library.scan(c.event)), name_of(c.library));
    if (q) {
      // Together with the two checks above, this also holds the table to its own rule: a row with
      // a quick verdict must list the same one for the library.
      EXPECT_STREQ(name_of(q), name_of(c.library));
      EXPECT_EQ(piece(quick.content()), piece(library.content()));
      EXPECT_EQ(piece(quick.reasoning()), piece(library.reasoning()));
    }
    // Whole and Invalid rows end here. Their events are not passed to the stream reader, and their
    // piece columns are not compared.
    if (c.library != Outcome::Pieces) continue;
    EXPECT_EQ(piece(library.content()), c.content);
    EXPECT_EQ(piece(library.reasoning()), c.reasoning);
    // The stream reading gives the same pieces (an event line holds no line break).
    if (c.event.find_first_of("\r\n") != std::string::npos) continue;
    // The "data: " prefix and the blank line make the text one complete server-sent event. Rows
    // with an escaped line feed still get here, as such an event holds a backslash and an n and
    // not a real line break.
    const ChatOutcome out = read_chat_stream("data: " + c.event + "\n\n");
    EXPECT_EQ(out.content, c.content);
    EXPECT_EQ(out.reasoning_content, c.reasoning);
  }
}

// A piece with escapes is read into the scan's own buffer: the next event's piece without
// escapes does not show the old text, and a stream of both keeps each.
TEST(ChatEventScan, QuickPiecesOfConsecutiveEvents) {
  ChatEventQuickScan quick;
  // Both pieces carry an escape, so two decoded texts of one event must be available at the same
  // time. Comparing the returned optional with Pieces also fails when the scan is unsettled.
  ASSERT_EQ(quick.scan(R"({"choices":[{"delta":{"content":"line\n","reasoning_content":"r\t"}}]})"), Outcome::Pieces);
  EXPECT_EQ(quick.content(), std::optional<std::string_view>("line\n"));
  ASSERT_EQ(quick.scan(R"({"choices":[{"delta":{"content":"plain"}}]})"), Outcome::Pieces);
  EXPECT_EQ(quick.content(), std::optional<std::string_view>("plain"));
  // A piece the event lacks must be nullopt again. Neither the old "r\t" nor an empty string would
  // pass here.
  EXPECT_EQ(quick.reasoning(), std::nullopt);
  const ChatOutcome out = read_chat_stream(
      "data: {\"choices\":[{\"delta\":{\"content\":\"a\\n\"}}]}\n\n"
      "data: {\"choices\":[{\"delta\":{\"content\":\"b\"}}]}\n\n"
      "data: {\"choices\":[{\"delta\":{\"content\":\"\\u0063\"}}]}\n\n"
      "data: {\"choices\":[{\"delta\":{\"content\":\"d\\\"\"}}]}\n\n");
  EXPECT_EQ(out.content, "a\nbcd\"");
  // Four events with one content piece each make four, whichever way each piece was read.
  EXPECT_EQ(out.streamed_pieces, 4u);
}

}  // namespace
}  // namespace orvanta::engine
