// What one inbound frame may cost: its tree is held to the frame's bound, what the reader counts
// is what it allocates, and a frame refused for its size goes to its type's route of refused
// frames with the members that route asks for, while the memory budget holds the parse only
// while it runs.
//
// This program counts every allocation of operator new (harness/counted_new.hpp), so that a test
// can hold the reader's count against the memory it really took.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "core/state.hpp"
#include "fakes/recording_shell.hpp"
#include "harness/counted_new.hpp"
#include "harness/repeated_text.hpp"
#include "inference/memory_budget.hpp"
#include "util/json.hpp"
#include "util/json_skim.hpp"
#include "ws/dispatch.hpp"
#include "ws/link.hpp"

namespace orvanta::ws::test {
namespace {

constexpr auto fill = orvanta::testing::repeated_text;

// Chains of nested arrays as deep as a frame may nest, side by side.
constexpr std::size_t kDepthOfChain = 127;
std::string deep_chains(std::size_t size) {
  const std::string chain = std::string(kDepthOfChain, '[') + "1" + std::string(kDepthOfChain, ']');
  return fill("[", chain, ",", "]", size);
}

struct Shape {
  const char* name;
  std::string text;
  bool reads;  // within the frame's bound
  const char* refused = "document too large: its values need more than";  // how it is refused
};

std::vector<Shape> frame_shapes() {
  const std::size_t n = kMaxInboundMessage;
  const std::string task_head =
      R"({"type":"task","inferenceId":"t1","model":"m","inferenceMode":"autoregressive",)"
      R"("messages":[{"role":"user","content":"hi"}],"maxTokens":16,"stop":[)";
  return {
      {"one string", fill(R"({"type":"task","inferenceId":"t1","s":")", "x", "", R"("})", n), true},
      {"small numbers", fill("[", "1", ",", "]", n), false},
      {"small members", fill("{", R"("a":1)", ",", "}", n), false},
      {"a chat task carrying a number array", fill(task_head, "7", ",", "]}", n), false},
      {"deep nesting", deep_chains(n), false},
      // The library's raw copy of what lies between two strings or numbers grows with it.
      {"white space", fill(R"({"type":"task","inferenceId":"t1","a":)", " ", "", "1}", n), true},
      {"white space after a member", fill(R"({"type":"task","inferenceId":"t1")", " ", "", "}", n), true},
      // Refused before a digit of it is read.
      {"a long integer", fill(R"({"type":"task","inferenceId":"t1","a":)", "7", "", "}", n), false,
       "number too long"},
      // Frames of 1 MiB that read: their trees are allocated, not refused before.
      {"eight-digit numbers, 1 MiB", fill("[", "12345678", ",", "]", n / 16), true},
      {"members of ten-byte keys, 1 MiB", fill("{", R"("abcdefghij":[1234567,"x"])", ",", "}", n / 16), true},
      {"nested arrays, 1 MiB", fill("[", "[[12345678,12345678,12345678,12345678]]", ",", "]", n / 16), true},
  };
}

// Every frame shape of the largest size, and a few of 1 MiB that read: a tree within the frame's bound reads, one past it is
// refused for its size, and at no moment did the reader take more than it asked its holder to
// hold (its tree's count and what the JSON library's buffers may take).
TEST(FrameBound, EachShapeOfTheLargestFrameTakesNoMoreThanItsReaderCounts) {
  for (auto& shape : frame_shapes()) {
    SCOPED_TRACE(shape.name);
    const std::size_t bound = frame_tree_bound(shape.text.size());
    std::size_t asked = 0;
    json::ParseLimits limits;
    limits.max_tree_bytes = bound;
    limits.hold = [&](std::size_t total) {
      asked = std::max(asked, total);
      return true;
    };
    std::int64_t peak = 0;
    {
      orvanta::testing::CountedNew count;
      auto r = json::parse_refusable(shape.text, limits);
      peak = count.stop();
      // The error text, made once the parse has stopped, is no part of what it reads with.
      if (!r.ok()) peak = std::max<std::int64_t>(0, peak - static_cast<std::int64_t>(r.error().error.text.capacity() + 1));
      EXPECT_EQ(r.ok(), shape.reads) << (r.ok() ? std::string() : r.error().error.text);
      if (!r.ok()) {
        EXPECT_TRUE(r.error().refused()) << r.error().error.text;
        EXPECT_TRUE(r.error().error.text.starts_with(shape.refused)) << r.error().error.text;
      }
    }
    // A tree that was built was counted: a count that saw nothing holds nothing against the reader.
    if (shape.reads) {
      EXPECT_GE(peak, static_cast<std::int64_t>(shape.text.size() / 2)) << "operator new not counted";
    }
    EXPECT_LE(peak, static_cast<std::int64_t>(asked))
        << "counted " << asked << ", took " << peak << " for a frame of " << shape.text.size();
  }
}

// A task frame with 16 MiB of white space where a value should be, then a byte no value starts
// with: no JSON, so no answer is owed. The link's reader fails it in memory that does not grow with
// the frame, without holding anything of the budget, and says where in a few dozen bytes.
TEST(FrameBound, WhiteSpaceBeforeABadByteCostsNothingBeyondTheFrame) {
  const std::string head = R"({"type":"task","inferenceId":"x","model":"m","a":)";
  struct Case {
    char blank;
    const char* where;
  };
  const Case cases[] = {
      {'\t', "expected value at line 1 column "},
      {'\n', "expected value at line "},
      {' ', "expected value at line 1 column "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.blank));
    const std::string text = fill(head, std::string(1, c.blank), "", "x}", kMaxInboundMessage);
    std::size_t asked = 0;
    json::ParseLimits limits;
    limits.max_tree_bytes = frame_tree_bound(text.size());
    limits.hold = [&](std::size_t total) {
      asked = std::max(asked, total);
      return true;
    };
    std::int64_t peak = 0;
    std::string error;
    {
      orvanta::testing::CountedNew count;
      auto r = json::parse_refusable(text, limits);
      peak = count.stop();
      ASSERT_FALSE(r.ok());
      EXPECT_FALSE(r.error().refused());
      error = r.error().error.text;
    }
    EXPECT_LE(peak, 4 << 10);
    EXPECT_EQ(asked, 0u);
    EXPECT_TRUE(error.starts_with(c.where)) << error;
    EXPECT_LE(error.size(), 64u) << error;
  }
}

// A refused frame is read again for its type and id in memory that does not grow with what it
// carries: of a kept key repeated a million times one value stays (the last, as the tree's reader
// takes it), a string is kept as far as the members' bound, and deep nesting keeps a bit a level.
TEST(FrameBound, ARefusedFrameIsReadForItsMembersInMemoryThatDoesNotGrowWithIt) {
  const std::size_t n = kMaxInboundMessage;
  const std::string tail = R"("type":"task","inferenceId":"x"})";
  struct Case {
    const char* name;
    std::string text;
    std::string id_head;
    std::size_t id_bytes;
    std::int64_t most;  // bytes held at once
  };
  const std::int64_t small = 64 << 10;
  const std::string id_head = R"({"type":"task","inferenceId":")";
  const std::string long_id = fill(id_head, "i", "", R"("})", n);
  const std::size_t depth = n / 2 - 64;
  const Case cases[] = {
      {"a repeated type", fill("{", R"("type":0)", ",", "," + tail, n), "x", 1, small},
      {"a repeated model", fill("{", R"("model":0)", ",", "," + tail, n), "x", 1, small},
      {"a repeated id", fill(R"({"type":"task",)", R"("inferenceId":"abcdefgh")", ",", "}", n), "abcdefgh", 8, small},
      {"one long id", long_id, std::string(kUnreadMemberBytes, 'i'), long_id.size() - id_head.size() - 2, small},
      {"white space", fill("{", " ", "", tail, n), "x", 1, small},
      {"a long integer", fill(R"({"a":)", "7", "", "," + tail, n), "x", 1, small},
      {"nested as deep as the frame goes", R"({"a":)" + std::string(depth, '[') + std::string(depth, ']') + "," + tail,
       "x", 1, small + static_cast<std::int64_t>(n / 8)},
  };
  const std::vector<std::string_view> keys{"type", "inferenceId", "model"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    orvanta::testing::CountedNew count;
    const auto r = json::skim_members(c.text, keys, kUnreadMemberBytes);
    const std::int64_t peak = count.stop();
    ASSERT_TRUE(r.ok()) << c.text.substr(0, 80);
    const json::SkimmedMember* type = r.value().find("type");
    ASSERT_NE(type, nullptr);
    EXPECT_EQ(type->head, "task");
    const json::SkimmedMember* id = r.value().find("inferenceId");
    ASSERT_NE(id, nullptr);
    EXPECT_EQ(id->head, c.id_head);
    EXPECT_EQ(id->bytes, c.id_bytes);
    EXPECT_LE(peak, c.most);
  }
}

// What is logged of a frame is written no further than the log keeps: a frame of 230,000 members
// costs what the line holds, not a tree of its own.
TEST(FrameLog, ACompactTextTakesNoMoreThanItsBound) {
  std::vector<json::Value::Member> members;
  for (int i = 0; i < 230'000; ++i) members.emplace_back("key" + std::to_string(i), json::Value::integer(i));
  const json::Value frame = json::Value::object(std::move(members));
  std::int64_t peak = 0;
  std::string text;
  {
    orvanta::testing::CountedNew count;
    text = compact(frame);
    peak = count.stop();
  }
  EXPECT_TRUE(text.starts_with(R"({"key0":0,"key1":1,)")) << text.substr(0, 40);
  EXPECT_LE(text.size(), log::kMaxFieldBytes);
  EXPECT_GE(text.size(), log::kMaxFieldBytes - 16);
  EXPECT_LE(peak, 16 << 10);
}

TEST(FrameBound, IsTwiceTheLargestFrameAndNeverMoreThanTheReadersDefault) {
  EXPECT_EQ(frame_tree_bound(kMaxInboundMessage), 2 * kMaxInboundMessage);
  EXPECT_EQ(frame_tree_bound(1000), json::default_tree_budget(1000));
}

}  // namespace
}  // namespace orvanta::ws::test
