// The perception, synthesis and decision steps of a task against stand-in capabilities and a
// loopback media server: the requests they build, the outcomes they give, their cancellation
// checks and the reference image's life.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <set>

#include "core/state.hpp"
#include "fakes/file_server.hpp"
#include "fakes/http_server.hpp"
#include "fakes/recording_shell.hpp"
#include "inference/memory_budget.hpp"
#include "support.hpp"
#include "task/execution.hpp"
#include "task/holding.hpp"
#include "task/input_fetch.hpp"
#include "task/decision.hpp"
#include "task/perception.hpp"
#include "task/synthesis.hpp"
#include "util/fs.hpp"

namespace orvanta::task {
namespace {

namespace fs = std::filesystem;
using testing::AppFixture;
using testing::FileServer;
using testing::HttpServer;
using testing::Response;
using testing::ServedFile;

// A RIFF/WAVE file of 16 kHz mono 16-bit PCM with `data_bytes` of samples.
std::string wav(std::uint32_t data_bytes) {
  std::string b;
  // Writes the lowest byte first whatever the host's byte order, as RIFF requires: 16000, which is
  // 0x3E80, goes out as 80 3E 00 00.
  auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  auto u16 = [&](std::uint16_t v) {
    b.push_back(static_cast<char>(v & 0xff));
    b.push_back(static_cast<char>(v >> 8));
  };
  b += "RIFF";
  // The RIFF size leaves out its own first 8 bytes, so it is the 44-byte header less 8, plus the
  // samples.
  u32(36 + data_bytes);
  b += "WAVEfmt ";
  // The format chunk is 16 bytes long: PCM (1), one channel, 16000 samples a second, 32000 bytes a
  // second (16000 × 2), 2 bytes a frame, 16 bits a sample. The byte rate has to agree with the
  // others, since a length in seconds is the data size divided by it.
  u32(16);
  u16(1);
  u16(1);
  u32(16000);
  u32(32000);
  u16(2);
  u16(16);
  b += "data";
  u32(data_bytes);
  b.append(data_bytes, '\0');
  return b;
}

// Keeps each request it is given and answers with whatever `answer` holds at that moment. A test
// sets `answer` before the step and clears `seen` between runs, so that `seen[0]` is the request
// of the run just made. Nothing is awaited while the lock is held, so it is released on the thread
// that took it.
struct StandInPerceiver final : engine::MediaPerceiver {
  std::mutex mu;
  std::vector<engine::PerceptionRequest> seen;
  engine::EngineResult<std::string> answer = std::string("识别结果");
  util::Task<engine::EngineResult<std::string>> perceive(engine::PerceptionRequest rq) override {
    std::lock_guard g(mu);
    seen.push_back(std::move(rq));
    co_return answer;
  }
};

struct StandInSynthesizer final : engine::SpeechSynthesizer {
  std::mutex mu;
  std::vector<engine::SynthesisRequest> seen;
  // What the reference image file held while the engine ran (none: no file was there).
  std::optional<std::string> init_image_content;
  // Product bytes, length in seconds and MIME type; they come back as the PUT's body, the
  // outcome's `duration_secs` and the PUT's Content-Type.
  engine::EngineResult<engine::SynthesisOutput> answer = engine::SynthesisOutput{"RIFFwave", 3, "audio/wav"};
  // Runs inside the engine call, after the request is recorded and before the answer is given; a
  // test uses it to cancel the task while its engine is at work. It is called with `mu` held, so
  // it must not lock `mu` itself.
  std::function<void()> during;
  void update_voice_files(const std::vector<engine::ModelFileSpec>&) override {}
  util::Task<engine::EngineResult<engine::SynthesisOutput>> synthesize(engine::SynthesisRequest rq) override {
    std::lock_guard g(mu);
    // The file has to be read here: the step removes it before the outcome comes back, so the test
    // could not look at it later. A failed read leaves `init_image_content` empty, which the test
    // then sees as a missing file.
    if (rq.init_image) {
      auto c = util::read_file(*rq.init_image);
      if (c.ok()) init_image_content = c.value();
    }
    seen.push_back(std::move(rq));
    if (during) during();
    co_return answer;
  }
};

struct StandInDecider final : engine::DecisionExecutor {
  std::mutex mu;
  std::vector<engine::DecisionRequest> seen;
  // The 12.5 arrives in the outcome as `prompt_ms`, the JSON text as `content` and the 40 as
  // `prompt_tokens`.
  engine::EngineResult<engine::DecisionOutcome> answer = engine::DecisionOutcome{12.5, R"({"q":{"choice":"a"}})", 40};
  util::Task<engine::EngineResult<engine::DecisionOutcome>> decide(engine::DecisionRequest rq) override {
    std::lock_guard g(mu);
    seen.push_back(std::move(rq));
    co_return answer;
  }
};

struct StepsTest : ::testing::Test {
  AppFixture fx;
  std::shared_ptr<StandInPerceiver> perceiver = std::make_shared<StandInPerceiver>();
  std::shared_ptr<StandInSynthesizer> synthesizer = std::make_shared<StandInSynthesizer>();
  std::shared_ptr<StandInDecider> decider = std::make_shared<StandInDecider>();

  // Sets the limit for "m1", the model the tasks here name. A second call replaces the whole
  // entry, so a test can change the limit between two steps.
  void set_media_limit(std::int32_t mb) {
    inference::ModelLaunchParams p;
    p.perceptionMediaMaxMb = mb;
    fx.state.launch_params.with([&](std::map<std::string, inference::ModelLaunchParams>& m) { m.insert_or_assign("m1", p); });
  }
  // Puts the mark straight into the shared set, where a step finds it at its next check. The test
  // that needs a running transfer to stop goes through `mark_cancelled` instead.
  void cancel(const std::string& id) {
    fx.state.cancelled_tasks.with([&](std::set<std::string>& s) { s.insert(id); });
  }
  // Tells whether a cancel mark is still there. A step that ends as cancelled is expected to have
  // taken its mark away, so that none stays behind for an id that is finished.
  bool is_marked(const std::string& id) {
    return fx.state.cancelled_tasks.with([&](const std::set<std::string>& s) { return s.count(id) > 0; });
  }
  // Each step with the task's one input fetch, as its execution hands it over.
  TaskOutcome perceive(const PerceptionTask& t, std::uint64_t timeout = 330) {
    // The step takes the fetch by reference; as a local of this method it outlives the step,
    // because `block_on` returns only when the step is done.
    InputFetch input(fx.handle(), t.inference_id, t.model, timeout);
    return fx.runtime.block_on(perception::run(*perceiver, t, timeout, input));
  }
  // The step and what follows every step: the cancel check after the engine, the product's upload.
  TaskOutcome synthesize(const SynthesisTask& t, std::uint64_t timeout = 330) {
    // The coroutine gets what it needs as parameters, not captures: parameters are kept in the
    // coroutine's own frame, while captures stay in the lambda object. The engine and the task are
    // still references, which hold because the caller waits in `block_on`.
    return fx.runtime.block_on([](core::AppHandle app, engine::SpeechSynthesizer& s, const SynthesisTask& t,
                                  std::uint64_t timeout) -> util::Task<TaskOutcome> {
      InputFetch input(app, t.inference_id, t.model, timeout);
      auto step = synthesis::run(app, s, t, timeout, input);
      TaskOutcome made = co_await std::move(step);
      // Takes over the outcome the step made, whether it succeeded or not. Upload and late-cancel
      // results can therefore be seen only through this helper, not from `synthesis::run` alone.
      auto after = after_engine(app, t.inference_id, std::move(made));
      co_return co_await std::move(after);
    }(fx.handle(), *synthesizer, t, timeout));
  }
  TaskOutcome decide(const DecisionTask& t, std::uint64_t timeout = 330) {
    // A decision has no media, so there is no input fetch to pass and nothing to upload.
    return fx.runtime.block_on(decision::run(*decider, t, timeout));
  }
  std::vector<std::string> private_files() const {
    std::vector<std::string> out;
    std::error_code ec;
    // With an error code, a folder that does not exist gives an empty list instead of throwing, so
    // a test in which no file was ever written passes the same check as one whose files were
    // removed.
    for (const auto& e : fs::directory_iterator(fx.shell.data_dir() / "run", ec)) out.push_back(e.path().filename());
    return out;
  }
};

// Compares the whole text, so a missing heading or a leaked query string fails the test too. A
// failed outcome must also carry none of the results of a success: no content, duration or media
// key.
void expect_failed(const TaskOutcome& o, std::string_view message) {
  EXPECT_FALSE(o.success);
  EXPECT_EQ(o.error.value_or("<none>"), message);
  EXPECT_TRUE(o.content.empty());
  EXPECT_FALSE(o.duration_secs.has_value());
  EXPECT_FALSE(o.output_media_key.has_value());
}

// --- perception -------------------------------------------------------------------------------

TEST_F(StepsTest, PerceptionHandsTheMediaAndOptionsToTheEngine) {
  FileServer srv;
  // Makes the loopback server the API's own host. Without it the address check would refuse these
  // URLs, as it does for the second server in
  // SynthesisTransfersKeepToTheLimitAndToPublicAddresses.
  testing::ApiBaseAt api(srv.http().base_url() + "/orv");
  const std::string clip = wav(160'000);
  ASSERT_EQ(clip.size(), 160'044u);
  srv.serve("/in/clip", ServedFile::of(clip));
  set_media_limit(-1);

  struct Case {
    std::string format;
    std::optional<std::uint32_t> duration;
  };
  // The same bytes are sent under three formats. 160,000 bytes of samples at 32,000 a second give
  // 5 seconds for either spelling of WAV; under "png" no duration is reported, though the bytes
  // are still a WAVE file.
  for (const Case& c : {Case{"audio/wav", 5}, Case{"WAV", 5}, Case{"png", std::nullopt}}) {
    perceiver->seen.clear();
    // Options are text in the task and typed in the request: "0.2" must arrive as the number 0.2
    // and "+256", sign included, as 256.
    PerceptionTask t{"inf-p", "m1", srv.url("/in/clip?sig=1"), c.format,
                     perception::Options{{"prompt", "转写"}, {"system", "你是助手"}, {"temperature", "0.2"},
                                 {"maxTokens", "+256"}, {"speed", "1.2"}}};
    auto o = perceive(t, 77);
    ASSERT_TRUE(o.success) << o.error.value_or("");
    EXPECT_EQ(o.content, "识别结果");
    EXPECT_EQ(o.duration_secs, c.duration) << c.format;
    EXPECT_TRUE(o.reasoning_content.empty());
    EXPECT_FALSE(o.prompt_ms.has_value());
    EXPECT_FALSE(o.predicted_ms.has_value());
    EXPECT_EQ(o.prompt_tokens + o.cached_tokens + o.completion_tokens, 0u);

    ASSERT_EQ(perceiver->seen.size(), 1u);
    const auto& rq = perceiver->seen[0];
    EXPECT_EQ(rq.media, clip);
    EXPECT_EQ(rq.format, c.format);
    EXPECT_EQ(rq.model, "m1");
    EXPECT_EQ(rq.task_id, std::optional<std::string>("inf-p"));
    EXPECT_EQ(rq.prompt, std::optional<std::string>("转写"));
    EXPECT_EQ(rq.system, std::optional<std::string>("你是助手"));
    EXPECT_EQ(rq.temperature, std::optional<double>(0.2));
    EXPECT_EQ(rq.max_tokens, std::optional<std::uint32_t>(256));
    EXPECT_EQ(rq.timeout_secs, 77u);
  }

  // Without options nothing optional is set.
  perceiver->seen.clear();
  auto o = perceive(PerceptionTask{"inf-q", "m1", srv.url("/in/clip"), "wav", std::nullopt});
  ASSERT_TRUE(o.success);
  ASSERT_EQ(perceiver->seen.size(), 1u);
  const auto& rq = perceiver->seen[0];
  EXPECT_FALSE(rq.prompt || rq.system || rq.temperature || rq.max_tokens);
}

TEST_F(StepsTest, PerceptionMediaSizeLimitFollowsTheLaunchParameter) {
  FileServer srv;
  testing::ApiBaseAt api(srv.http().base_url() + "/orv");
  // 30 × 1,048,576 bytes: a megabyte here is the binary one, in the limits as in the messages.
  constexpr std::uint64_t kThirtyMb = 31'457'280;
  srv.serve("/at", ServedFile::of(std::string(kThirtyMb, 'a')));
  srv.serve("/over", ServedFile::of(std::string(kThirtyMb + 1, 'b')));
  srv.serve("/one-over", ServedFile::of(std::string(1'048'577, 'c')));
  struct Case {
    std::int32_t limit_mb;
    std::string path;
    std::optional<std::string> error;
  };
  // Both -1 and 0 stand for the 30MB default. A body of exactly the limit passes and one byte more
  // is refused. With 31 the same 31,457,281 bytes fit, as 31MB is 32,505,856, so the launch
  // parameter can raise the limit as well as lower it.
  for (const Case& c : {Case{-1, "/at", std::nullopt}, Case{0, "/at", std::nullopt},
                        Case{-1, "/over", "感知输入超过 30MB 上限（当前 31457281 字节）"},
                        Case{0, "/over", "感知输入超过 30MB 上限（当前 31457281 字节）"},
                        Case{1, "/one-over", "感知输入超过 1MB 上限（当前 1048577 字节）"},
                        Case{31, "/over", std::nullopt}}) {
    set_media_limit(c.limit_mb);
    perceiver->seen.clear();
    auto o = perceive(PerceptionTask{"inf-s", "m1", srv.url(c.path), "png", {}});
    if (c.error) {
      expect_failed(o, *c.error);
      EXPECT_TRUE(perceiver->seen.empty());
    } else {
      EXPECT_TRUE(o.success) << c.limit_mb << c.path << ": " << o.error.value_or("");
    }
  }
}

// However high the platform sets the limit, an input is read only up to what the memory budget
// holds (3/7 of 1 GiB here, beside the body made of it): a body of 1 GiB with no length, sent in
// chunks, stops just past it, with a text naming the budget, and the server has sent little
// more than that when the step gives up.
TEST_F(StepsTest, PerceptionInputStopsAtTheCapWhateverTheLaunchParameter) {
  const fs::path huge = fx.shell.root() / "huge.bin";
  {
    // `resize_file` needs a file that exists, so one byte is written first. The stream is a
    // temporary and is closed at the end of this statement, before the size changes.
    std::ofstream(huge).put('\0');
    fs::resize_file(huge, 1ull << 30);  // sparse: takes no disk
  }
  FileServer srv;
  testing::ApiBaseAt api(srv.http().base_url() + "/orv");
  ServedFile body = ServedFile::of_file(huge);
  // With no length in the head the step cannot refuse the body up front; it has to count the bytes
  // as they come.
  body.get_length = false;
  body.chunked = true;
  srv.serve("/in/huge", body);
  // 2,000,000MB lies far above the memory budget, so the budget is the limit that is met first.
  set_media_limit(2'000'000);
  fx.state.memory_budget.set(inference::MemoryBudget::for_machine(std::uint64_t{64} << 30));

  auto o = perceive(PerceptionTask{"inf-huge", "m1", srv.url("/in/huge"), "wav", {}});
  // 1024 × 3 / 7 is 438.86, cut down to 438 whole megabytes, the number the message names.
  constexpr std::uint64_t kCap = 438 * perception::kBytesPerMb;
  const std::string prefix = "感知输入超过本机任务内存预算可容纳的 438MB（预算 1024 MiB，当前 ";
  ASSERT_FALSE(o.success);
  const std::string error = o.error.value_or("");
  // Has to stop the test on a mismatch, because the next line takes the number from just behind
  // the prefix.
  ASSERT_EQ(error.rfind(prefix, 0), 0u) << error;
  const std::uint64_t stopped_at = std::stoull(error.substr(prefix.size()));
  EXPECT_GT(stopped_at, kCap);
  // The count is checked as the body arrives, so it may overshoot the cap, but by no more than one
  // piece as the server sends them.
  EXPECT_LE(stopped_at, kCap + body.piece);
  // What the socket buffers held beyond the cap, never the rest of the body.
  EXPECT_LT(srv.body_bytes_sent(), kCap + (64ull << 20));
  EXPECT_TRUE(perceiver->seen.empty());
}

TEST_F(StepsTest, PerceptionFailuresKeepTheirTexts) {
  HttpServer srv;
  testing::ApiBaseAt api(srv.base_url() + "/orv");
  srv.route("GET", "/gone", Response::text(404, "no such object"));
  srv.route("GET", "/img", Response::text(200, "PNG", "image/png"));
  set_media_limit(-1);

  // The message is compared whole, so this also shows that neither the query of the address nor
  // the body of the 404 gets into it.
  auto missing = perceive(PerceptionTask{"inf-f", "m1", srv.url("/gone?sig=secret"), "png", {}});
  expect_failed(missing, "拉取输入媒体失败: HTTP 404 Not Found");

  // Perception passes an engine's text on with no heading, whereas a failed download gets one.
  perceiver->answer = err_text("[engine-unhealthy] crispasr 退出码 3");
  auto engine_failed = perceive(PerceptionTask{"inf-g", "m1", srv.url("/img"), "png", {}});
  expect_failed(engine_failed, "[engine-unhealthy] crispasr 退出码 3");
}

// A cancel that arrives while the media is being served is seen by the input fetch once the media
// is in: the engine is never called. (A cancel before the step is the execution's check:
// TaskServing.EveryModeRuns….)
TEST_F(StepsTest, PerceptionChecksCancellationAfterTheDownload) {
  HttpServer srv;
  testing::ApiBaseAt api(srv.base_url() + "/orv");
  set_media_limit(-1);
  // The mark is set before the server answers, so it is certain to be there when the media has
  // come in. One request and no engine call then place the check between the two.
  srv.route("GET", "/img", [this](const testing::RecordedRequest&) {
    cancel("inf-c2");
    return Response::text(200, "PNG", "image/png");
  });

  auto during = perceive(PerceptionTask{"inf-c2", "m1", srv.url("/img"), "png", {}});
  expect_failed(during, "task cancelled");
  EXPECT_EQ(srv.request_count(), 1u);
  EXPECT_TRUE(perceiver->seen.empty());
  // The step that gave "task cancelled" has also used up the mark.
  EXPECT_FALSE(is_marked("inf-c2"));
}

// --- synthesis --------------------------------------------------------------------------------

TEST_F(StepsTest, SynthesisUploadsTheProductAndReportsItsKey) {
  HttpServer srv;
  testing::ApiBaseAt api(srv.base_url() + "/orv");
  srv.route("PUT", "/out/a.wav", Response::text(200, ""));
  // The key and the upload address are separate: the outcome reports "media/a.wav", while the
  // bytes go to the URL.
  SynthesisTask t{"inf-s1", "m1", "你好", "media/a.wav", srv.url("/out/a.wav?sig=1"),
                  RecordOptions<SynthesisTask>{{"voice", "alice"}, {"speed", "1.2"}}, std::nullopt, std::nullopt};
  auto o = synthesize(t, 91);
  ASSERT_TRUE(o.success) << o.error.value_or("");
  EXPECT_EQ(o.output_media_key, std::optional<std::string>("media/a.wav"));
  EXPECT_EQ(o.duration_secs, std::optional<std::uint32_t>(3));
  EXPECT_TRUE(o.content.empty());
  EXPECT_FALSE(o.prompt_ms.has_value());

  ASSERT_EQ(synthesizer->seen.size(), 1u);
  const auto& rq = synthesizer->seen[0];
  EXPECT_EQ(rq.text, "你好");
  EXPECT_EQ(rq.voice, "alice");
  EXPECT_EQ(rq.model, "m1");
  EXPECT_EQ(rq.task_id, std::optional<std::string>("inf-s1"));
  EXPECT_FALSE(rq.init_image.has_value());
  EXPECT_EQ(rq.options, (std::map<std::string, std::string>{{"voice", "alice"}, {"speed", "1.2"}}));
  EXPECT_EQ(rq.timeout_secs, 91u);

  auto puts = srv.requests_to("PUT", "/out/a.wav");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].header("Content-Type").value_or(""), "audio/wav");
  EXPECT_EQ(puts[0].body, "RIFFwave");

  // No voice option, an empty reference address: the default voice and no reference image.
  synthesizer->seen.clear();
  // The reference has a key, "cat.png", but an empty address. A name alone must not start a fetch.
  auto plain = synthesize(SynthesisTask{"inf-s2", "m1", "x", "k", srv.url("/out/a.wav"), {}, "cat.png", ""});
  ASSERT_TRUE(plain.success) << plain.error.value_or("");
  ASSERT_EQ(synthesizer->seen.size(), 1u);
  EXPECT_EQ(synthesizer->seen[0].voice, "default");
  EXPECT_FALSE(synthesizer->seen[0].init_image.has_value());
}

// The reference image is there while the engine runs and gone afterwards, whichever way the
// step ends; a product of a cancelled task is not uploaded.
TEST_F(StepsTest, ReferenceImageIsRemovedOnEveryPath) {
  HttpServer srv;
  testing::ApiBaseAt api(srv.base_url() + "/orv");
  srv.route("GET", "/ref/cat.jpeg", Response::text(200, "JPEGDATA", "image/jpeg"));
  srv.route("PUT", "/out/ok.png", Response::text(200, ""));
  srv.route("PUT", "/out/denied.png", Response::text(403, "denied"));
  const engine::SynthesisOutput png{"PNGDATA", 7, "image/png"};

  struct Case {
    std::string name;
    engine::EngineResult<engine::SynthesisOutput> answer;
    bool cancel_during;
    std::string put_path;
    std::optional<std::string> error;  // none: success
  };
  const std::vector<Case> cases = {
      {"success", png, false, "/out/ok.png", std::nullopt},
      {"engine error", err_text("sd-cli 退出码 1"), false, "/out/ok.png", "sd-cli 退出码 1"},
      {"cancelled", png, true, "/out/ok.png", "task cancelled"},
      {"upload refused", png, false, "/out/denied.png",
       "产物上传失败: PUT " + srv.url("/out/denied.png") + " 403 Forbidden"},
  };
  // `c` has to be a reference into `cases`: the id below is made from its position there, giving
  // "inf-r-0" to "inf-r-3". Separate ids keep the file name and cancel mark of one case apart from
  // the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "inf-r-" + std::to_string(&c - cases.data());
    synthesizer->seen.clear();
    synthesizer->init_image_content.reset();
    synthesizer->answer = c.answer;
    // Set anew in each round, to nothing when the case has no cancel, or the cancel of one case
    // would run in the next. The id is captured by value, since the call comes later, from inside
    // the engine.
    synthesizer->during = c.cancel_during ? std::function<void()>([this, id] { cancel(id); }) : nullptr;
    srv.clear_requests();

    auto o = synthesize(SynthesisTask{id, "m1", "一只猫", "media/" + id + ".png", srv.url(c.put_path + "?sig=secret"),
                                      {}, "refs/cat.jpeg", srv.url("/ref/cat.jpeg?sig=2")});
    if (c.error) {
      expect_failed(o, *c.error);
    } else {
      ASSERT_TRUE(o.success) << o.error.value_or("");
      EXPECT_EQ(o.duration_secs, std::optional<std::uint32_t>(7));
    }
    ASSERT_EQ(synthesizer->seen.size(), 1u);
    ASSERT_TRUE(synthesizer->seen[0].init_image.has_value());
    // The name is made of the task's id and the extension of the reference's key, "refs/cat.jpeg",
    // not of the address or the content type.
    EXPECT_EQ(synthesizer->seen[0].init_image->filename(), "sd-ref-" + id + ".jpeg");
    EXPECT_EQ(synthesizer->init_image_content, std::optional<std::string>("JPEGDATA"));
    EXPECT_FALSE(fs::exists(*synthesizer->seen[0].init_image));
    EXPECT_TRUE(private_files().empty());
    // Counts a PUT that was sent, not one that was accepted, so the refused upload counts as well.
    // The engine error and the cancel must send none.
    const bool uploaded = !srv.requests_to("PUT", c.put_path).empty();
    EXPECT_EQ(uploaded, !c.cancel_during && c.answer.ok());
  }
}

TEST_F(StepsTest, SynthesisStopsBeforeTheEngineOnAFailedReferenceOrACancel) {
  HttpServer srv;
  testing::ApiBaseAt api(srv.base_url() + "/orv");
  srv.route("GET", "/ref/missing.png", Response::text(404, "nope"));
  srv.route("PUT", "/out/x.png", Response::text(200, ""));

  auto bad_ref = synthesize(SynthesisTask{"inf-b", "m1", "x", "k", srv.url("/out/x.png"), {}, std::nullopt,
                                          srv.url("/ref/missing.png")});
  expect_failed(bad_ref, "拉取参考图失败: HTTP 404 Not Found");

  // The key's extension would be "a/b", which would put a separator into the file name. The name
  // is checked before the fetch: the single request counted below for this address is the one
  // `bad_ref` made.
  auto bad_name = synthesize(SynthesisTask{"inf-b2", "m1", "x", "k", srv.url("/out/x.png"), {}, "x.a/b",
                                           srv.url("/ref/missing.png")});
  EXPECT_FALSE(bad_name.success);
  EXPECT_EQ(bad_name.error.value_or("").rfind("拉取参考图失败: 非法文件名", 0), 0u) << bad_name.error.value_or("");

  // A cancel while the reference image comes is seen once it is in; its file goes.
  srv.route("GET", "/ref/cancelled.png", [this](const testing::RecordedRequest&) {
    // Marks the task from inside the server's answer, so the cancel falls after the fetch has
    // begun and before the engine's turn.
    cancel("inf-c");
    return Response::text(200, "PNG", "image/png");
  });
  auto cancelled = synthesize(SynthesisTask{"inf-c", "m1", "x", "k", srv.url("/out/x.png"), {}, std::nullopt,
                                            srv.url("/ref/cancelled.png")});
  expect_failed(cancelled, "task cancelled");
  EXPECT_FALSE(is_marked("inf-c"));

  // These checks cover the three attempts together: no engine call, no upload and no file left by
  // any of them.
  EXPECT_TRUE(synthesizer->seen.empty());
  EXPECT_EQ(srv.requests_to("GET", "/ref/missing.png").size(), 1u);
  EXPECT_EQ(srv.requests_to("GET", "/ref/cancelled.png").size(), 1u);
  EXPECT_TRUE(srv.requests_to("PUT", "/out/x.png").empty());
  EXPECT_TRUE(private_files().empty());
}

// A cancel while a task's input comes stops its transfer at once, whichever input it is: the
// step fails "task cancelled" while the server still holds the rest of the body, without its
// engine, keeping no room in the budget, no file and no mark.
TEST_F(StepsTest, ACancelWhileTheInputComesStopsItsTransfer) {
  FileServer srv;
  testing::ApiBaseAt api(srv.http().base_url() + "/orv");
  set_media_limit(-1);
  srv.serve("/out/x.png", ServedFile::of(""));
  struct Case {
    const char* id;
    std::function<TaskOutcome(const std::string& url)> step;
  };
  const Case cases[] = {
      {"inf-p", [&](const std::string& url) { return perceive(PerceptionTask{"inf-p", "m1", url, "png", {}}); }},
      {"inf-s",
       [&](const std::string& url) {
         return synthesize(SynthesisTask{"inf-s", "m1", "x", "k", srv.url("/out/x.png"), {}, std::nullopt, url});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    auto gate = std::make_shared<testing::Gate>();
    // The server sends 64 KiB of a 1 MiB body and then waits at the gate, so the transfer is
    // certain to be unfinished when the cancel comes.
    ServedFile held = ServedFile::of(std::string(1 << 20, 'p'));
    held.stall_at = 64 * 1024;
    held.stall_gate = gate;
    const std::string path = std::string("/in/") + c.id + ".png";
    srv.serve(path, held);
    task_live(fx.handle(), c.id);
    // Read before the step starts. The server's count runs on over both cases, so the wait below
    // must be for one more stall than there has been so far.
    const std::size_t stalls = srv.stalls_reached();
    // The step blocks its thread until it ends, so it gets one of its own and this thread is free
    // to cancel it.
    auto step = std::async(std::launch::async, c.step, srv.url(path));
    ASSERT_TRUE(srv.wait_stalls(stalls + 1));

    mark_cancelled(fx.handle(), c.id);
    // The gate is still shut here, so being ready within the 30 seconds can only come from the
    // cancel, not from the body arriving.
    const bool stopped = step.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    // Opened before `step.get()`: should the cancel not have stopped the transfer, the rest of the
    // body can now come, and the test fails with a message instead of hanging.
    gate->open();
    EXPECT_TRUE(stopped) << "the transfer went on past the cancel";
    expect_failed(step.get(), "task cancelled");
    EXPECT_FALSE(is_marked(c.id));
    task_ended(fx.handle(), c.id);
  }
  EXPECT_TRUE(perceiver->seen.empty());
  EXPECT_TRUE(synthesizer->seen.empty());
  // Room taken in the budget for the half-read input must have been given back by both steps.
  EXPECT_EQ(memory_budget(fx.handle())->held(), 0u);
  EXPECT_TRUE(private_files().empty());
}

// The reference image is held to the model's perception size limit; addresses off the API's
// host that lead inward fail each transfer under its own heading.
TEST_F(StepsTest, SynthesisTransfersKeepToTheLimitAndToPublicAddresses) {
  FileServer srv;
  testing::ApiBaseAt api(srv.http().base_url() + "/orv");
  srv.serve("/ref/big.png", ServedFile::of(std::string(2 << 20, 'p')));
  srv.http().route("PUT", "/out/x.png", Response::text(200, ""));
  // A second loopback server, on another port than the API's. The exception for the API covers
  // host and port together, so this one counts as an inward address.
  HttpServer local;
  local.route("GET", "/in", Response::text(200, "LOCAL"));
  local.route("PUT", "/out", Response::text(200, ""));
  set_media_limit(1);

  auto big = synthesize(SynthesisTask{"inf-l", "m1", "x", "k", srv.url("/out/x.png"), {}, "big.png", srv.url("/ref/big.png")});
  expect_failed(big, "拉取参考图失败: 参考图超过 1MB 上限（当前 2097152 字节）");
  // 3MB is 3,145,728 bytes, so the image of 2,097,152 that was just refused now fits; the step
  // reads the limit afresh.
  set_media_limit(3);
  auto fits = synthesize(SynthesisTask{"inf-l2", "m1", "x", "k", srv.url("/out/x.png"), {}, "big.png", srv.url("/ref/big.png")});
  EXPECT_TRUE(fits.success) << fits.error.value_or("");

  const std::string refused = "媒体地址指向本机或内网，已拒绝";
  auto ref = synthesize(SynthesisTask{"inf-i", "m1", "x", "k", srv.url("/out/x.png"), {}, std::nullopt, local.url("/in")});
  expect_failed(ref, "拉取参考图失败: " + refused);
  // With no reference image the engine does run here; it is the upload of its product that is
  // refused.
  auto put = synthesize(SynthesisTask{"inf-o", "m1", "x", "k", local.url("/out"), {}, std::nullopt, std::nullopt});
  expect_failed(put, "产物上传失败: " + refused);
  auto media = perceive(PerceptionTask{"inf-m", "m1", local.url("/in"), "png", {}});
  expect_failed(media, "拉取输入媒体失败: " + refused);
  // The refusal comes before any connection, for the two GETs and the PUT alike.
  EXPECT_EQ(local.connection_count(), 0u);
  EXPECT_TRUE(private_files().empty());
}

// --- decision ---------------------------------------------------------------------------------

TEST_F(StepsTest, DecisionAnswersTheQuestions) {
  engine::DecisionQuestions qs{{"q", {"choice", json::json("选一个"), json::json{{"a", "甲"}, {"b", "乙"}}}}};
  auto o = decide(DecisionTask{"inf-d", "m1", json::json{{"hp", 3}}, qs}, 45);
  ASSERT_TRUE(o.success) << o.error.value_or("");
  EXPECT_EQ(o.content, R"({"q":{"choice":"a"}})");
  EXPECT_EQ(o.prompt_ms, std::optional<double>(12.5));
  EXPECT_EQ(o.prompt_tokens, 40u);
  EXPECT_EQ(o.cached_tokens + o.completion_tokens, 0u);
  EXPECT_FALSE(o.predicted_ms.has_value());
  ASSERT_EQ(decider->seen.size(), 1u);
  EXPECT_EQ(decider->seen[0].state, (json::json{{"hp", 3}}));
  EXPECT_EQ(decider->seen[0].questions, qs);
  EXPECT_EQ(decider->seen[0].timeout_secs, 45u);

  // Unlike the other two steps, a decision puts a heading of its own before the engine's text.
  decider->answer = err_text("embedding 失败");
  auto failed = decide(DecisionTask{"inf-e", "m1", nullptr, qs});
  expect_failed(failed, "决策读出失败: embedding 失败");
}

// An engine's error reaches the outcome with its kind, the one thing the breaker reads; its text
// goes on as the engine gave it, whatever it reads like.
TEST_F(StepsTest, EngineErrorsKeepTheirKindThroughEveryStep) {
  HttpServer srv;
  testing::ApiBaseAt api(srv.base_url() + "/orv");
  srv.route("GET", "/img", Response::text(200, "PNG", "image/png"));
  set_media_limit(-1);
  // The text reads like an unhealthy engine in both rounds. A step that judged by the text would
  // set the flag both times, so the second round shows that only the error's kind counts.
  const std::string text = "[engine-unhealthy]llama-server HTTP 503 Service Unavailable: busy";
  const engine::DecisionQuestions qs{{"q", {"choice", std::nullopt, std::nullopt}}};
  for (const bool unhealthy : {true, false}) {
    SCOPED_TRACE(unhealthy);
    const engine::EngineError e = unhealthy ? engine::EngineError::of_unhealthy(text) : engine::EngineError(text);
    perceiver->answer = make_err(e);
    synthesizer->answer = make_err(e);
    decider->answer = make_err(e);

    auto p = perceive(PerceptionTask{"inf-k1", "m1", srv.url("/img"), "png", {}});
    expect_failed(p, text);
    EXPECT_EQ(p.engine_unhealthy, unhealthy);
    // No route answers this PUT and none is needed: the engine's error ends the task before an
    // upload.
    auto s = synthesize(SynthesisTask{"inf-k2", "m1", "一只猫", "media/k.png", srv.url("/out/k.png"), {}, {}, {}});
    expect_failed(s, text);
    EXPECT_EQ(s.engine_unhealthy, unhealthy);
    auto d = decide(DecisionTask{"inf-k3", "m1", json::json::object(), qs});
    expect_failed(d, "决策读出失败: " + text);
    EXPECT_EQ(d.engine_unhealthy, unhealthy);
  }
}

TEST_F(StepsTest, DecisionWithoutQuestionsNeverCallsTheEngine) {
  // The question set is empty, so the step fails with its own text, without the heading that
  // engine errors get.
  auto empty = decide(DecisionTask{"inf-n", "m1", json::json::object(), {}});
  expect_failed(empty, "TASK questions 为空（至少一题）");
  EXPECT_TRUE(decider->seen.empty());
}

}  // namespace
}  // namespace orvanta::task
