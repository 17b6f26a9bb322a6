// The texts a task sends back, the entry's answers to unreadable or homeless tasks, and the
// cancellation marks.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>

#include "app/wiring.hpp"
#include "core/state.hpp"
#include "inference/memory_budget.hpp"
#include "fakes/recording_shell.hpp"
#include "harness/repeated_text.hpp"
#include "support.hpp"
#include "task/bounds.hpp"
#include "task/entry.hpp"
#include "task/report.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "ws/dispatch.hpp"
#include "ws/link.hpp"

namespace orvanta::task {
namespace {

TEST(TaskReportTest, ResultTextsAreByteExact) {
  TaskOutcome chat;
  chat.success = true;
  chat.content = "你好";
  chat.prompt_tokens = 8;
  chat.cached_tokens = 2;
  chat.completion_tokens = 5;
  ReportTimings timed{1.5, 1234.9, 1, 7, 1300};
  EXPECT_EQ(report::task_result_text("t1", chat, timed),
            R"({"cachedTokens":2,"completionTokens":5,"content":"你好","inferenceId":"t1","predictedMs":1234,)"
            R"("promptMs":1,"promptTokens":8,"queueMs":7,"runConcurrency":1,"success":true,"totalMs":1300,"type":"task_result"})");

  // Reasoning and media key only when there is one; duration when given (0 included).
  TaskOutcome media = chat;
  media.reasoning_content = "think";
  media.output_media_key = "out/a.wav";
  media.duration_secs = 0;
  EXPECT_EQ(report::task_result_text("t2", media, ReportTimings{-3.0, std::nan(""), 2, 0, 0}),
            R"({"cachedTokens":2,"completionTokens":5,"content":"你好","durationSec":0,"inferenceId":"t2",)"
            R"("outputMediaKey":"out/a.wav","predictedMs":0,"promptMs":0,"promptTokens":8,"queueMs":0,)"
            R"("reasoningContent":"think","runConcurrency":2,"success":true,"totalMs":0,"type":"task_result"})");

  EXPECT_EQ(report::task_result_text("t3", TaskOutcome::failed("task cancelled"), ReportTimings{}),
            R"({"cachedTokens":0,"completionTokens":0,"content":"","errorCode":50001,"errorMessage":"task cancelled",)"
            R"("inferenceId":"t3","promptTokens":0,"queueMs":0,"success":false,"totalMs":0,"type":"task_result"})");
  TaskOutcome no_text;
  EXPECT_NE(report::task_result_text("t4", no_text, {}).find(R"("errorMessage":"")"), std::string::npos);
}

TEST(TaskReportTest, MillisecondsTruncateAndSaturate) {
  struct Case {
    double in;
    std::uint64_t want;
  };
  for (const Case& c : {Case{1234.9, 1234}, Case{-3.0, 0}, Case{0.99, 0}, Case{std::nan(""), 0},
                        Case{-std::numeric_limits<double>::infinity(), 0},
                        Case{18446744073709551616.0, std::numeric_limits<std::uint64_t>::max()},
                        Case{std::numeric_limits<double>::infinity(), std::numeric_limits<std::uint64_t>::max()},
                        Case{9007199254740993.0, 9007199254740992ull}})
    EXPECT_EQ(report::ms_to_u64(c.in), c.want) << c.in;
}

TEST(TaskReportTest, TokenStreamTextsAreByteExact) {
  EXPECT_EQ(report::token_stream_text("t1", "想", 3, false, true),
            R"({"index":3,"inferenceId":"t1","isLast":false,"reasoning":true,"token":"想","type":"token_stream"})");
  EXPECT_EQ(report::token_stream_text("t1", "", 6, true, false),
            R"({"index":6,"inferenceId":"t1","isLast":true,"token":"","type":"token_stream"})");
}

// Each piece's text is what the JSON writer makes of the same object, whatever the piece holds:
// escapes, control bytes, DEL, multi-byte characters, and invalid UTF-8 (replaced).
TEST(TaskReportTest, TokenStreamTextsMatchTheJsonWriter) {
  using namespace std::string_literals;
  const std::string pieces[] = {
      "",
      "plain",
      "quote \" and backslash \\ and slash /",
      "\b\f\n\r\t\x01\x1f\x7f end"s,
      "nul \0 inside"s,
      "多字节 ✓ 😀",
      "bad \xff byte",
      "cut \xe6\x83",
      "surrogate \xed\xa0\x80",
      "overlong \xc0\xaf",
  };
  const std::string ids[] = {"t1", "id \"q\" \\ \n", "bad \xfe id"};
  for (const std::string& id : ids) {
    for (const std::string& piece : pieces) {
      for (const bool last : {false, true}) {
        for (const bool reasoning : {false, true}) {
          json::json j = json::json::object();
          j["type"] = "token_stream";
          j["inferenceId"] = id;
          j["token"] = piece;
          j["index"] = 4294967295u;
          j["isLast"] = last;
          if (reasoning) j["reasoning"] = true;
          EXPECT_EQ(report::token_stream_text(id, piece, 4294967295u, last, reasoning), json::dump(j))
              << id << " / " << piece << " / " << last << reasoning;
        }
      }
    }
  }
}

TEST(TaskReportTest, TwoCancelsMarkOnceAndOneCheckClearsTheMark) {
  testing::AppFixture fx;
  const auto app = fx.handle();
  task_live(app, "t9");
  const json::Value frame = json::parse(R"({"type":"task_cancel","inferenceId":"t9"})").value();
  handle_cancel(app, frame);
  handle_cancel(app, frame);
  EXPECT_TRUE(perception::take_cancelled(app, "t9"));
  EXPECT_TRUE(fx.state.cancelled_tasks.get().empty());
  EXPECT_FALSE(decision::take_cancelled(app, "t9"));

  // No string id: "?", which no task carries, so nothing is kept.
  handle_cancel(app, json::parse(R"({"type":"task_cancel","inferenceId":7})").value());
  EXPECT_TRUE(fx.state.cancelled_tasks.get().empty());
  EXPECT_FALSE(synthesis::take_cancelled(app, "t7"));
}

// A mark is kept only while its task is queued or running here: cancels of other ids, however
// many and however long, leave nothing; the last task of an id to end takes its mark along.
TEST(TaskReportTest, CancelMarksLiveOnlyWithTheirTasks) {
  testing::AppFixture fx;
  const auto app = fx.handle();
  auto cancel = [&](const std::string& id) {
    json::json j{{"type", "task_cancel"}, {"inferenceId", id}};
    handle_cancel(app, json::parse(j.dump()).value());
  };
  for (int i = 0; i < 300; ++i) cancel(std::to_string(i) + std::string(16 * 1024, 'u'));
  EXPECT_TRUE(fx.state.cancelled_tasks.get().empty());

  task_live(app, "twice");
  task_live(app, "twice");
  cancel("twice");
  task_ended(app, "twice");
  EXPECT_EQ(fx.state.cancelled_tasks.get(), (std::set<std::string>{"twice"}));  // one still runs
  task_ended(app, "twice");
  EXPECT_TRUE(fx.state.cancelled_tasks.get().empty());
  EXPECT_TRUE(fx.state.live_tasks.get().empty());
  cancel("twice");  // after its end
  EXPECT_TRUE(fx.state.cancelled_tasks.get().empty());
}

// The wait for the live tasks ends when the last one ends, woken by that end: the clock here
// never lets a sleep finish within the test, so a wait that looked again after a nap would hang.
TEST(TaskReportTest, TheWaitForLiveTasksWakesOnTheLastEnd) {
  testing::AppFixture fx;
  const auto app = fx.handle();
  util::set_clock(std::make_shared<util::TestClock>(1e6));
  task_live(app, "a");
  task_live(app, "b");
  auto outcome = std::make_shared<std::atomic<int>>(-1);
  auto waiter = util::spawn_task(fx.runtime.executor(), [](core::AppHandle a, std::shared_ptr<std::atomic<int>> out) -> util::Task<void> {
    auto op = wait_until_no_task_live(a, util::clock().now() + std::chrono::seconds(145));
    out->store(co_await std::move(op) ? 1 : 0);
  }(app, outcome));
  task_ended(app, "a");
  // Parked on the tasks' ends, having looked: "b" still runs.
  ASSERT_TRUE(testing::wait_until([&] { return fx.state.live_task_ended.waiting() == 1; }, std::chrono::seconds(30)));
  EXPECT_EQ(outcome->load(), -1);
  task_ended(app, "b");
  EXPECT_TRUE(testing::wait_until([&] { return waiter.is_finished(); }, std::chrono::seconds(30)));
  EXPECT_EQ(outcome->load(), 1);
  waiter.abort();
  util::set_clock(nullptr);
}

// When the time is up, each live task that still owes its result gets a failed one, once; its
// own is then not sent when it comes, while a task that sent its own first is no longer waited for.
TEST(TaskReportTest, SettlingFailsWhatStillOwesAResultWhenTheTimeIsUp) {
  testing::AppFixture fx;
  testing::LinkQueue link(fx.state);
  const auto app = fx.handle();
  auto clock = std::make_shared<util::TestClock>();
  util::set_clock(clock);
  const auto idle = clock->now();
  EXPECT_EQ(fx.runtime.block_on(settle_live_tasks(app, idle + std::chrono::seconds(145))), 0u);
  EXPECT_EQ(clock->now(), idle);  // nothing live: no wait at all

  TaskOutcome own;
  own.success = true;
  task_live(app, "twice");
  task_live(app, "twice");
  task_live(app, "answered");
  ASSERT_TRUE(end_with_result(app, "answered", own, {}));
  EXPECT_EQ(link.next_json()["inferenceId"], "answered");
  const auto t0 = clock->now();
  EXPECT_EQ(fx.runtime.block_on(settle_live_tasks(app, t0 + std::chrono::seconds(145))), 2u);
  EXPECT_GE(clock->now() - t0, std::chrono::seconds(145));
  for (int i = 0; i < 2; ++i) {
    json::json r = link.next_json();
    EXPECT_EQ(r["inferenceId"], "twice");
    EXPECT_EQ(r["success"], false);
    EXPECT_EQ(r["errorMessage"], "节点已停止共享，任务未完成");
  }
  EXPECT_EQ(link.pending(), 0u);
  EXPECT_FALSE(end_with_result(app, "twice", own, {}));
  EXPECT_FALSE(end_with_result(app, "twice", own, {}));
  EXPECT_EQ(link.pending(), 0u);
  EXPECT_TRUE(fx.state.live_tasks.get().empty());
  EXPECT_TRUE(end_with_result(app, "never-live", own, {}));  // nobody else answers it
  EXPECT_EQ(link.next_json()["inferenceId"], "never-live");
  util::set_clock(nullptr);
}

TEST(TaskEntryTest, TasksThatCannotRunAreAnsweredAtOnce) {
  testing::AppFixture fx;
  testing::LinkQueue link(fx.state);
  log::Capture cap;
  const auto app = fx.handle();

  struct Case {
    std::string frame;
    std::string message;
  };
  const Case cases[] = {
      {R"({"type":"task","inferenceMode":"decision","inferenceId":"a","model":"m","state":1})",
       "TASK 解析失败: missing field `questions`"},
      {R"({"type":"task","inferenceId":"b","model":"m"})", "TASK 解析失败: missing field `inferenceMode`"},
      {R"({"type":"task","inferenceMode":"decision","inferenceId":"c","model":"absent","state":1,"questions":{}})",
       "模型 absent 未加载或已卸载"},
  };
  for (const auto& c : cases) {
    handle_task(app, json::parse(c.frame).value());
    json::json r = link.next_json();
    EXPECT_EQ(r["type"], "task_result") << c.frame;
    EXPECT_EQ(r["success"], false);
    EXPECT_EQ(r["errorCode"], 50001);
    EXPECT_EQ(r["errorMessage"], c.message);
    EXPECT_EQ(r["queueMs"], 0);
    EXPECT_EQ(r["totalMs"], 0);
    EXPECT_FALSE(r.contains("runConcurrency"));
    EXPECT_FALSE(r.contains("durationSec"));
  }
  EXPECT_TRUE(cap.contains("TASK received: inference_id=c model=absent mode=decision"));

  // Without a string id nothing goes out; the warning shows at most 200 bytes of the frame.
  const std::string long_text(1000, 'x');
  handle_task(app, json::parse(R"({"type":"task","inferenceId":5,"pad":")" + long_text + R"("})").value());
  EXPECT_EQ(link.pending(), 0u);
  EXPECT_TRUE(cap.contains("TASK 解析失败（字段缺失/类型不符）且缺少 inferenceId，丢弃: "));
  EXPECT_FALSE(cap.contains(std::string(201, 'x')));
}

// The failed result of a frame that does not read carries no more of the frame than the bounds
// of what it echoes: an id past its bound is not echoed whole but as its first bytes and its size,
// a form longer than any id a task is read with, and the reader's error is cut at its own bound.
TEST(TaskEntryTest, AFailureAnswerEchoesNoMoreThanItsBounds) {
  testing::AppFixture fx;
  testing::LinkQueue link(fx.state);
  const auto app = fx.handle();
  const std::size_t bound = bounds::kMaxInferenceIdBytes;
  std::string cat;  // three bytes a character: the bound falls inside one
  while (cat.size() <= bound + 30) cat += "猫";
  struct Case {
    std::string id;
    std::string echoed;  // empty: a form past the bound
  };
  const Case cases[] = {
      {std::string(bound, 'i'), std::string(bound, 'i')},
      {std::string(bound + 1, 'i'), ""},
      {std::string(std::size_t{8} << 20, 'i'), ""},
      {cat, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id.size());
    json::json frame = {{"type", "task"}, {"inferenceMode", "autoregressive"}, {"inferenceId", c.id}};
    handle_task(app, json::parse(frame.dump()).value());
    const json::json r = link.next_json();
    EXPECT_EQ(r["success"], false);
    const std::string echoed = r["inferenceId"];
    if (!c.echoed.empty()) {
      EXPECT_EQ(echoed, c.echoed);
      continue;
    }
    EXPECT_GT(echoed.size(), bound);  // no id a task is read with
    EXPECT_LE(echoed.size(), bound + 32);
    const std::string_view head = util::cut_at_boundary(c.id, bound);
    EXPECT_GE(head.size(), bound - 3);
    EXPECT_EQ(echoed, std::string(head) + "…(" + std::to_string(c.id.size()) + " bytes)");
    EXPECT_LT(r.dump().size(), std::size_t{2048});
  }

  // The reader's error names a value it could not take: a large one is cut.
  const std::string big(std::size_t{1} << 20, 'x');
  json::json frame = {{"type", "task"}, {"inferenceMode", "autoregressive"}, {"inferenceId", "v"}, {"model", "m"},
                      {"messages", json::json::array()}, {"maxTokens", big}, {"temperature", 0.5},
                      {"cachePrompt", false}, {"nKeep", 0}};
  handle_task(app, json::parse(frame.dump()).value());
  const json::json r = link.next_json();
  EXPECT_EQ(r["inferenceId"], "v");
  const std::string message = r["errorMessage"];
  EXPECT_LE(message.size(), std::string("TASK 解析失败: ").size() + kMaxParseFailureBytes + 32);
  EXPECT_NE(message.find("invalid type: string"), std::string::npos) << message.substr(0, 200);
  EXPECT_NE(message.find("…(" ), std::string::npos);
}

// A task frame whose tree the link refuses (past the frame's bound, with no room in the memory
// budget while it is read, nested too deep, a number the reader does not take) gets the answer of
// a frame that does not read: under its id, cut as the echo rule cuts it, wherever the id stands
// in the frame; a frame without a string id and one that is no JSON past where it was refused get
// none. The budget holds nothing once the frame has been dealt with.
TEST(TaskEntryTest, AFrameRefusedForItsSizeIsAnsweredUnderItsId) {
  testing::AppFixture fx;
  testing::LinkQueue link(fx.state);
  const auto app = fx.handle();
  app::install_frame_routes(*app.state);
  auto budget = std::make_shared<inference::MemoryBudget>(std::uint64_t{256} << 20);
  fx.state.memory_budget.set(budget);
  const std::size_t frame = ws::kMaxInboundMessage / 8;  // a tree of 112 MB: past the bound
  std::string numbers = "[1";
  while (numbers.size() + 64 < frame) numbers += ",1";
  numbers += "]";
  const std::string long_id(bounds::kMaxInferenceIdBytes + 50, 'i');
  const std::string tail_error = "TASK 解析失败: document too large: its values need more than ";
  struct Case {
    const char* name;
    std::string text;
    std::string id;  // empty: no answer
    std::string message_starts;
    std::uint64_t budget_mib = 256;
  };
  const Case cases[] = {
      {"id before the numbers", R"({"type":"task","inferenceId":"v","model":"m","stop":)" + numbers + "}", "v", tail_error},
      {"id after the numbers", R"({"type":"task","stop":)" + numbers + R"(,"inferenceId":"w"})", "w", tail_error},
      {"a long id", R"({"type":"task","inferenceId":")" + long_id + R"(","stop":)" + numbers + "}",
       bounds::echoed_id(long_id), tail_error},
      {"no id", R"({"type":"task","stop":)" + numbers + "}", "", ""},
      {"an id that is no string", R"({"type":"task","inferenceId":5,"stop":)" + numbers + "}", "", ""},
      {"no JSON past the refusal", R"({"type":"task","inferenceId":"x","stop":)" + numbers + ",}", "", ""},
      {"another type", R"({"type":"task_cancel","inferenceId":"y","stop":)" + numbers + "}", "", ""},
      {"no room in the budget", R"({"type":"task","inferenceId":"z","messages":")" + std::string(4u << 20, 'x') + R"("})",
       "z", "任务所需内存约", 8},
      {"a number out of range", R"({"type":"task","inferenceId":"r","model":"m","temperature":1e400})", "r",
       "TASK 解析失败: number out of range"},
      {"nested past the limit", R"({"type":"task","a":)" + std::string(129, '[') + std::string(129, ']') +
                                    R"(,"inferenceId":"d"})",
       "d", "TASK 解析失败: recursion limit exceeded"},
      {"an integer of the largest frame", testing::repeated_text(R"({"type":"task","inferenceId":"i","a":)", "7", "", "}",
                                                                 ws::kMaxInboundMessage),
       "i", "TASK 解析失败: number too long"},
      {"room in the budget", R"({"type":"task","inferenceId":"z","messages":")" + std::string(4u << 20, 'x') + R"("})",
       "z", "TASK 解析失败: missing field", 64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    budget = std::make_shared<inference::MemoryBudget>(c.budget_mib << 20);
    fx.state.memory_budget.set(budget);
    fx.runtime.block_on(ws::dispatch_text(app, c.text));
    EXPECT_EQ(budget->held(), 0u);
    if (c.id.empty()) {
      EXPECT_EQ(link.pending(), 0u);
      continue;
    }
    const json::json r = link.next_json();
    EXPECT_EQ(r["success"], false);
    EXPECT_EQ(r["inferenceId"], c.id);
    const std::string message = r["errorMessage"];
    EXPECT_TRUE(message.starts_with(c.message_starts)) << message;
  }
}

// A task frame the memory budget has no room to read is answered at once, saying why: beyond the
// budget when even its whole capacity could not hold the read, else the node full with other
// tasks, in the words of a full queue. Each of a run of such frames gets its answer, and none of
// them leaves anything held.
TEST(TaskEntryTest, AFrameTheBudgetHasNoRoomToReadIsAnsweredSayingWhy) {
  testing::AppFixture fx;
  testing::LinkQueue link(fx.state);
  const auto app = fx.handle();
  app::install_frame_routes(*app.state);
  const std::string prompt(std::size_t{15} << 20, 'p');
  struct Case {
    const char* name;
    std::uint64_t budget_mib;
    std::uint64_t others_mib;  // held by the node's other tasks
    int frames;
    std::string message_starts;
    std::string model_member = R"("model":"m",)";
  };
  auto chat = [&](const std::string& id, const Case& c) {
    return R"({"type":"task","inferenceId":")" + id + R"(",)" + c.model_member +
           R"("inferenceMode":"autoregressive","messages":[{"role":"user","content":")" + prompt +
           R"("}],"maxTokens":16})";
  };
  const Case cases[] = {
      // Its whole read needs more than the whole budget holds: it is told so whatever else the
      // node holds when it comes, though what its read had asked for when it found no room
      // would have fitted the idle budget.
      {"a small budget, idle", 64, 0, 1, "任务所需内存约"},
      {"a small budget, a 6 MiB task held", 64, 6, 1, "任务所需内存约"},
      {"a small budget, full", 64, 60, 1, "任务所需内存约"},
      // Its read fits the idle budget: the node is busy.
      {"a budget full with other tasks", 256, 200, 6, "模型 m 排队任务已满（本节点繁忙）"},
      {"a budget with just too little room", 128, 60, 1, "模型 m 排队任务已满（本节点繁忙）"},
      // A frame that names no model (or none as a text) is told so without one.
      {"no model", 256, 200, 1, "排队任务已满（本节点繁忙），任务未执行", ""},
      {"a model that is no text", 256, 200, 1, "排队任务已满（本节点繁忙），任务未执行", R"("model":7,)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto budget = std::make_shared<inference::MemoryBudget>(c.budget_mib << 20);
    fx.state.memory_budget.set(budget);
    inference::BudgetHold others = inference::MemoryBudget::hold_now(budget, c.others_mib << 20);
    for (int i = 0; i < c.frames; ++i) {
      const std::string id = "big" + std::to_string(i);
      fx.runtime.block_on(ws::dispatch_text(app, chat(id, c)));
      ASSERT_EQ(link.pending(), 1u);
      const json::json r = link.next_json();
      EXPECT_EQ(r["success"], false);
      EXPECT_EQ(r["inferenceId"], id);
      const std::string message = r["errorMessage"];
      EXPECT_TRUE(message.starts_with(c.message_starts)) << message;
      EXPECT_EQ(budget->held(), c.others_mib << 20);
    }
  }
}

}  // namespace
}  // namespace orvanta::task
