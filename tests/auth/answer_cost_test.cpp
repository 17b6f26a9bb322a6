// What reading a platform answer may cost: a body that is no JSON costs nothing beyond itself,
// one answer's read takes no more than it holds of the answers' share, and all answers read at
// once hold no more than that share together.
//
// This program counts every allocation of operator new (harness/counted_new.hpp), so that a test
// can hold what a read holds against the memory it really took.
#include <gtest/gtest.h>

#include <cstdint>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "auth/envelope.hpp"
#include "harness/counted_new.hpp"
#include "harness/repeated_text.hpp"

namespace orvanta::auth::test {
namespace {

constexpr auto fill = orvanta::testing::repeated_text;
constexpr std::int64_t kSmall = 64 << 10;  // a few error texts and the reader's own state

struct Read {
  bool ok = false;
  std::int64_t peak = 0;  // the most the read itself allocated at once
  std::size_t held = 0;   // the most it held of the answers' share, its body included
};

Read read_counted(const std::string& body) {
  (void)take_answer_hold_peak_of_thread();
  Read out;
  orvanta::testing::CountedNew count;
  {
    auto r = decode_envelope<AnyData>(body);
    out.ok = r.ok();
  }
  out.peak = count.stop();
  out.held = take_answer_hold_peak_of_thread();
  return out;
}

// The earnings summary's answer with white space where its data should be, then a byte no value
// starts with.
std::string blank_then_bad(char blank) { return fill(R"({"code":0,"data":)", std::string(1, blank), "", "x}", kMaxBodyBytes); }

TEST(AnswerCost, WhiteSpaceBeforeABadByteCostsNothingBeyondTheBody) {
  for (const char blank : {'\t', '\n', ' '}) {
    SCOPED_TRACE(static_cast<int>(blank));
    const std::string body = blank_then_bad(blank);
    const Read r = read_counted(body);
    EXPECT_FALSE(r.ok);
    EXPECT_LE(r.peak, kSmall);
  }
}

struct Shape {
  const char* name;
  std::string body;
};

std::vector<Shape> largest_answers() {
  const std::size_t n = kMaxBodyBytes;
  return {
      {"one string", fill(R"({"code":0,"data":")", "x", "", R"("})", n)},
      {"small numbers", fill(R"({"code":0,"data":[)", "1", ",", "]}", n)},
      {"white space before a value", fill(R"({"code":0,"data":)", " ", "", "1}", n)},
      {"tabs before a bad byte", blank_then_bad('\t')},
  };
}

// Four answers of 16 MiB of one shape read at once, on four threads: each read takes no more
// than it holds beside its body, and the share all of them hold at once is never passed (an
// answer that finds no room fails as one that does not decode).
TEST(AnswerCost, FourLargestAnswersReadAtOnceStayWithinTheAnswersShare) {
  for (const auto& shape : largest_answers()) {
    SCOPED_TRACE(shape.name);
    std::vector<Read> reads(4);
    std::latch start(4);
    std::vector<std::thread> threads;
    for (auto& read : reads)
      threads.emplace_back([&] {
        start.arrive_and_wait();
        read = read_counted(shape.body);
      });
    for (auto& t : threads) t.join();
    for (const auto& r : reads) {
      EXPECT_LE(r.held, kAnswerReadBytes);
      if (r.held == 0) {
        EXPECT_FALSE(r.ok);
        EXPECT_LE(r.peak, kSmall);
        continue;
      }
      EXPECT_GE(r.held, shape.body.size());
      EXPECT_LE(r.peak, static_cast<std::int64_t>(r.held - shape.body.size()) + kSmall)
          << "held " << r.held << ", took " << r.peak << " beside the body";
    }
    EXPECT_EQ(answer_bytes_held(), 0u);
  }
}

// While other answers hold the share, an answer is not read; once they are done it is.
TEST(AnswerCost, AnAnswerThatFindsNoRoomIsNotRead) {
  const std::string body = fill(R"({"code":0,"data":[)", R"("abcdefgh")", ",", "]}", 2 << 20);
  {
    AnswerHold others;
    ASSERT_TRUE(others.to(kAnswerReadBytes - (1 << 20)));
    const Read refused = read_counted(body);
    EXPECT_FALSE(refused.ok);
    EXPECT_LE(refused.peak, kSmall);
    EXPECT_EQ(answer_bytes_held(), kAnswerReadBytes - (1 << 20));
  }
  EXPECT_EQ(answer_bytes_held(), 0u);
  const Read read = read_counted(body);
  EXPECT_TRUE(read.ok);
  EXPECT_GT(read.held, body.size());
  EXPECT_EQ(answer_bytes_held(), 0u);
}

}  // namespace
}  // namespace orvanta::auth::test
