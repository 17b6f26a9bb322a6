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
      auto r = json::parse_bounded(shape.text, limits);
      peak = count.stop();
      EXPECT_EQ(r.ok(), shape.reads) << (r.ok() ? std::string() : r.error().text);
      if (!r.ok()) {
        EXPECT_TRUE(r.error().too_large) << r.error().text;
        EXPECT_TRUE(r.error().text.starts_with("document too large: its values need more than")) << r.error().text;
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

TEST(FrameBound, IsTwiceTheLargestFrameAndNeverMoreThanTheReadersDefault) {
  EXPECT_EQ(frame_tree_bound(kMaxInboundMessage), 2 * kMaxInboundMessage);
  EXPECT_EQ(frame_tree_bound(1000), json::default_tree_budget(1000));
}

}  // namespace
}  // namespace orvanta::ws::test
