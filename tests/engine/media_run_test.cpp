// sd-cli and crispasr runs against the stand-in tool (a real child process per request): the
// command line it receives, its outputs and exit codes, the deadline, cancellation, abandoned
// requests, and the private folder left empty.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "engine/crispasr.hpp"
#include "engine/descriptions.hpp"
#include "engine/run_once.hpp"
#include "engine/sd.hpp"
#include "engine_support.hpp"
#include "fakes/engine_fixture.hpp"
#include "fakes/media_fixture.hpp"
#include "fakes/temp_dir.hpp"
#include "util/fs.hpp"

namespace orvanta::engine {
namespace {

namespace fs = std::filesystem;
using testing::AppFixture;
using testing::ClockScope;
using testing::FakeMediaRoot;
using namespace std::chrono_literals;

using testing::wait_until;

// Reads through the non-throwing iterator: a folder that does not exist gives an empty list rather
// than an exception. The checks for an empty private folder therefore also hold when a request was
// refused before that folder was made.
std::vector<std::string> dir_entries(const fs::path& d) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(d, ec)) out.push_back(e.path().filename().string());
  return out;
}

struct MediaRunTest : ::testing::Test {
  AppFixture fx;
  FakeMediaRoot media;
  // Five seconds of ticker are one second of real time; a start of the stand-in on a loaded
  // machine still fits well inside the requests' 300 s.
  ClockScope clock{0.2};
  fs::path models;
  fs::path sd_dir, asr_dir;

  void SetUp() override {
    models = fx.shell.root() / "models";
    // The folder stays empty in most tests, so runs that succeed here do not depend on the model
    // files being present; only their paths reach the command line.
    fs::create_directories(models);
    core::Config c;
    c.modelsDir = models.string();
    c.engineDir = media.root().string();
    fx.state.config.set(c);
    sd_dir = media.install_sd_cli();
    asr_dir = media.install_crispasr();
    // Recipes are looked up by the model name a request carries, so these keys must match rq.model
    // in sd_request() and asr_request(). The odd spellings are deliberate input: "1.0" is expected
    // on the command line as 1, and "TRUE" as a bare -np flag.
    fx.state.engine_params.with([](std::map<std::string, std::map<std::string, std::string>>& m) {
      m["sd"] = {{"steps", "4"}, {"cfgScale", "1.0"}, {"width", "64"}, {"height", "32"}};
      m["asr"] = {{"backend", "cpu"}, {"chunkSeconds", "30"}, {"maxNewTokens", "256"}, {"np", "TRUE"}};
    });
  }
  // The count takes no fixture as argument, so a child left over from one test would also upset
  // the counts of the tests after it. Checking here ties the leak to the test that caused it.
  void TearDown() override { EXPECT_EQ(run_once::running_request_children(), 0u); }

  // Holds a request's input and output files while it runs. Their names are built from the task
  // id, as in sd-t1.png or crispasr-a1.wav.
  fs::path private_dir() { return fx.shell.data_dir() / "run"; }

  // Builds a fresh engine on each call from the current application state. EXPECT is used because
  // the ASSERT macros need a function that returns void.
  std::shared_ptr<SdEngine> sd() {
    auto e = SdEngine::create(fx.handle(), {{"main", "z.gguf"}, {"vae", "vae.st"}, {"text_encoder", "te.gguf"}});
    EXPECT_TRUE(e.ok());
    return e.value();
  }
  std::shared_ptr<CrispasrEngine> asr() {
    auto e = CrispasrEngine::create(fx.handle(), {{"main", "asr.gguf"}, {"speaker_embed", "titanet.gguf"}});
    EXPECT_TRUE(e.ok());
    return e.value();
  }
  // Blocks the test thread until the request has ended. The temporary engine lives to the end of
  // the full expression, so it outlasts the coroutine that runs on it.
  EngineResult<SynthesisOutput> synth(SynthesisRequest rq) { return fx.runtime.block_on(sd()->synthesize(std::move(rq))); }
  EngineResult<std::string> perceive(PerceptionRequest rq) { return fx.runtime.block_on(asr()->perceive(std::move(rq))); }

  // The default task id "t1" decides the output name sd-t1.png that several tests expect. Passing
  // std::nullopt makes a request without a task.
  static SynthesisRequest sd_request(std::optional<std::string> task = "t1") {
    SynthesisRequest rq;
    rq.model = "sd";
    rq.text = "一只猫";
    rq.task_id = std::move(task);
    rq.timeout_secs = 300;
    return rq;
  }
  static PerceptionRequest asr_request(std::optional<std::string> task = "a1") {
    PerceptionRequest rq;
    rq.model = "asr";
    rq.media = "RIFF....WAVEdata";
    rq.format = "wav";
    rq.task_id = std::move(task);
    rq.timeout_secs = 170;
    return rq;
  }
  // Gives the pid of the child started last, or -1 while none has written its record. The child
  // writes that record itself, so a positive value means it is really running, which is what the
  // waiting loops rely on.
  pid_t last_pid(const fs::path& dir) {
    auto recs = FakeMediaRoot::records(dir, "argv.jsonl");
    return recs.empty() ? -1 : recs.back()["pid"].get<pid_t>();
  }
};

TEST_F(MediaRunTest, SdProducesThePngWithTheRecipeCommandLine) {
  auto rq = sd_request();
  // Options of the request win over the recipe: "+8" replaces the recipe's 4 steps and is passed
  // on as plain 8. The seed comes from the options alone, while width and height stay those of the
  // recipe.
  rq.options = {{"steps", "+8"}, {"seed", "99"}};
  auto r = synth(std::move(rq));
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->bytes.size(), 32u);
  EXPECT_EQ(r->mime, "image/png");
  ASSERT_TRUE(r->duration_secs.has_value());

  auto recs = FakeMediaRoot::records(sd_dir, "argv.jsonl");
  ASSERT_EQ(recs.size(), 1u);
  const auto out = (private_dir() / "sd-t1.png").string();
  // The whole list is compared, so the order of the arguments counts as well. File names are
  // joined to the models folder, and the prompt is one argument of its own, passed without any
  // quoting.
  EXPECT_EQ(recs[0]["argv"].get<std::vector<std::string>>(),
            (std::vector<std::string>{"--diffusion-model", (models / "z.gguf").string(), "--vae",
                                      (models / "vae.st").string(), "--llm", (models / "te.gguf").string(), "-p",
                                      "一只猫", "--cfg-scale", "1", "--steps", "8", "-W", "64", "-H", "32", "--seed",
                                      "99", "-o", out}));
  // The picture was returned as bytes, so its file must be gone by the time the request ends.
  EXPECT_TRUE(dir_entries(private_dir()).empty());
  EXPECT_NE(util::read_file(fx.shell.data_dir() / "logs" / "sd-cpp.log").value().find("sd-cli done"), std::string::npos);
}

// A LoRA tag in the task's text would have sd-cli load a file the text names (from the working
// folder, by an absolute path, or any file of the models folder): such a task never reaches it.
TEST_F(MediaRunTest, SdRefusesATaskTextCarryingALoraTag) {
  // Four shapes of the tag: a relative path, an absolute path after other text, mixed case, and a
  // file of the models folder in the middle of the text.
  for (std::string text : {"<lora:../../../home/owner/secret:1>猫", "猫<lora:/etc/shadow:0.5>", "<LoRA:l:1>",
                           "一只 <lora:z.gguf:1> 猫"}) {
    SCOPED_TRACE(text);
    auto rq = sd_request();
    rq.text = text;
    auto r = synth(std::move(rq));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "提示词中含有 <lora:…> 标签，已拒绝（不接受任务指定 LoRA 文件）");
    // The refusal is the fault of the request, so it must not count against the health of the
    // engine.
    EXPECT_FALSE(r.error().unhealthy);
  }
  EXPECT_TRUE(FakeMediaRoot::records(sd_dir, "argv.jsonl").empty());
  // Words that only look alike pass.
  auto rq = sd_request();
  // Here "lora:" has no opening bracket and "<lo ra:" is broken by a space, so neither forms the
  // tag.
  rq.text = "lora: 一只猫 <lo ra:>";
  auto r = synth(std::move(rq));
  ASSERT_TRUE(r.ok()) << r.error().message;
}

TEST_F(MediaRunTest, SdFailuresNameTheirCause) {
  struct Case {
    json::json control;
    std::string error_prefix;
  };
  const std::string out = (private_dir() / "sd-t1.png").string();
  // The first output is the PNG signature without its eighth and last byte, hence 7 bytes: a
  // cut-off signature is no PNG. The second has 14 bytes and a foreign signature.
  const Case cases[] = {
      {{{"output", "bytes"}, {"bytes", "\u0089PNG\r\n\u001a"}}, "sd-cli 产物非 PNG（7 字节，详见 sd-cpp.log）"},
      {{{"output", "bytes"}, {"bytes", "GIF89a-not-png"}}, "sd-cli 产物非 PNG（14 字节，详见 sd-cpp.log）"},
      {{{"output", "none"}}, "读取 sd-cli 产物失败（" + out + "）: "},
      {{{"exit", 3}}, "sd-cli 退出码 3（详见 sd-cpp.log）"},
  };
  // All cases share the task id t1 and so the same output path. Checking for an empty folder after
  // each one keeps a leftover file from being taken for the next run's output.
  for (const auto& c : cases) {
    FakeMediaRoot::set_control(sd_dir, c.control);
    auto r = synth(sd_request());
    ASSERT_FALSE(r.ok()) << c.control;
    EXPECT_EQ(r.error().message.substr(0, c.error_prefix.size()), c.error_prefix) << r.error().message;
    EXPECT_TRUE(dir_entries(private_dir()).empty()) << c.control;
  }
}

TEST_F(MediaRunTest, MissingRecipeAndRunIdWithoutTask) {
  // "empty" has an entry without parameters, while "absent" has no entry at all. Both must give
  // the same error, from either engine.
  fx.state.engine_params.with([](std::map<std::string, std::map<std::string, std::string>>& m) { m["empty"] = {}; });
  for (std::string model : {"absent", "empty"}) {
    auto rq = sd_request();
    rq.model = model;
    auto r = synth(std::move(rq));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "模型 " + model + " 缺生成配方（engineParams 为空：服务端 model_meta 配置缺失或未下发）");
    auto pr = asr_request();
    pr.model = model;
    auto p = perceive(std::move(pr));
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().message, r.error().message);
  }
  EXPECT_TRUE(FakeMediaRoot::records(sd_dir, "argv.jsonl").empty());

  ASSERT_TRUE(synth(sd_request(std::nullopt)).ok());
  auto argv = FakeMediaRoot::records(sd_dir, "argv.jsonl").back()["argv"].get<std::vector<std::string>>();
  // Index 19 is the value after -o, counted as in the full command line of the first test. That
  // places --seed and its value at 16 and 17, so a seed must be passed here too although this
  // request names none.
  const std::string name = fs::path(argv[19]).filename().string();
  EXPECT_TRUE(name.starts_with("sd-run-") && name.ends_with(".png")) << name;
  // A task id that is not a plain name never becomes a path.
  auto bad = synth(sd_request("../../escape"));
  ASSERT_FALSE(bad.ok());
  // The count is still 1 from the run without a task id, so the refused id started no child.
  EXPECT_EQ(FakeMediaRoot::records(sd_dir, "argv.jsonl").size(), 1u);
}

TEST_F(MediaRunTest, DeadlineKillsAndReapsTheChild) {
  FakeMediaRoot::set_control(sd_dir, {{"sleep_s", 600}});
  auto rq = sd_request();
  // With the clock at 0.2, these 20 s pass in about 4 s of real time, and the 25 s further down in
  // about 5 s. The child's sleep of 600 is far longer, so the deadline comes first.
  rq.timeout_secs = 20;
  auto r = synth(std::move(rq));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "sd-cli 出图超时（>20s，已终止子进程）");
  // The request ends only once its child is reaped.
  EXPECT_EQ(run_once::running_request_children(), 0u);
  // The child may be killed before it has written its record. last_pid() then gives -1 and there
  // is no pid to check.
  if (const pid_t pid = last_pid(sd_dir); pid > 0) {
    EXPECT_FALSE(ChildProcess::is_own_live_child(pid));
    EXPECT_TRUE(testing::wait_exited(pid));
  }
  EXPECT_TRUE(dir_entries(private_dir()).empty());

  FakeMediaRoot::set_control(asr_dir, {{"sleep_s", 600}});
  auto ar = asr_request();
  ar.timeout_secs = 25;
  auto p = perceive(std::move(ar));
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().message, "crispasr 推理超时（>25s，已终止子进程）");
  EXPECT_EQ(run_once::running_request_children(), 0u);
  if (const pid_t pid = last_pid(asr_dir); pid > 0) {
    EXPECT_TRUE(testing::wait_exited(pid));
  }
  EXPECT_TRUE(dir_entries(private_dir()).empty());
}

TEST_F(MediaRunTest, CancellationIsNoticedByTheTickerAndLeavesTheMark) {
  FakeMediaRoot::set_control(sd_dir, {{"sleep_s", 600}});
  std::promise<EngineResult<SynthesisOutput>> done;
  auto fut = done.get_future();
  auto engine = sd();
  // The request runs detached so that the test thread is free to cancel it. Engine and request are
  // parameters taken by value, which the coroutine frame keeps; captures would die with the
  // temporary lambda. The promise is only referenced, so it must outlive the coroutine.
  util::spawn_detached(fx.runtime.executor(),
                       [](std::shared_ptr<SdEngine> e, SynthesisRequest rq,
                          std::promise<EngineResult<SynthesisOutput>>& p) -> util::Task<void> {
                         auto op = e->synthesize(std::move(rq));
                         p.set_value(co_await std::move(op));
                       }(engine, sd_request("t-cancel"), done));
  // Waits for the child's own record, so that the cancellation meets a running process and not one
  // still being started.
  ASSERT_TRUE(wait_until([&] { return last_pid(sd_dir) > 0; }));
  const pid_t pid = last_pid(sd_dir);
  fx.state.cancelled_tasks.with([](std::set<std::string>& s) { s.insert("t-cancel"); });
  // This limit is real time, not ticker time. It turns a cancellation that goes unnoticed into a
  // failed test instead of one that hangs.
  ASSERT_EQ(fut.wait_for(20s), std::future_status::ready);
  auto r = fut.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "task cancelled");
  EXPECT_TRUE(testing::wait_exited(pid));
  EXPECT_TRUE(fx.state.cancelled_tasks.get().count("t-cancel"));  // read, not taken
  EXPECT_TRUE(dir_entries(private_dir()).empty());

  // Cancelled before the start: the first tick comes at once. A request without task id is
  // never cancelled.
  fx.state.cancelled_tasks.with([](std::set<std::string>& s) { s.insert("a-cancel"); });
  FakeMediaRoot::set_control(asr_dir, {{"sleep_s", 600}});
  auto p = perceive(asr_request("a-cancel"));
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().message, "task cancelled");
  EXPECT_EQ(run_once::running_request_children(), 0u);
}

TEST_F(MediaRunTest, AbandonedAndExitTimeChildrenAreEnded) {
  using namespace boost::asio::experimental::awaitable_operators;
  FakeMediaRoot::set_control(sd_dir, {{"sleep_s", 600}});
  // The caller gives up once the child has started.
  auto engine = sd();
  auto started = [this] { return last_pid(sd_dir) > 0; };
  fx.runtime.block_on([](std::shared_ptr<SdEngine> e, SynthesisRequest rq, std::function<bool()> started) -> util::Task<void> {
    // Polls every 10 ms with a timer on the coroutine's own executor, so the thread stays free to
    // drive the request it races against.
    auto wait_started = [](std::function<bool()> f) -> util::Task<void> {
      while (!f()) {
        auto ex = co_await boost::asio::this_coro::executor;
        boost::asio::steady_timer t(ex, 10ms);
        auto w = t.async_wait(boost::asio::use_awaitable);
        co_await std::move(w);
      }
    };
    auto op = e->synthesize(std::move(rq));
    // The operator || ends when the first side finishes and cancels the other. The child sleeps
    // for 600, so wait_started wins and synthesize is cancelled in mid-run, as when a caller goes
    // away.
    auto race = std::move(op) || wait_started(started);
    (void)co_await std::move(race);
  }(engine, sd_request("t-abandon"), started));
  const pid_t abandoned = last_pid(sd_dir);
  ASSERT_GT(abandoned, 0);
  EXPECT_TRUE(testing::wait_exited(abandoned));
  // The caller no longer waits for the request, so the end of the child and the removal of its
  // files may come a little later; both are polled rather than checked once.
  EXPECT_TRUE(wait_until([] { return run_once::running_request_children() == 0; }));
  EXPECT_TRUE(wait_until([&] { return dir_entries(private_dir()).empty(); }));

  // Exit handling ends a child that still runs; its request sees the signal.
  std::promise<EngineResult<SynthesisOutput>> done;
  auto fut = done.get_future();
  util::spawn_detached(fx.runtime.executor(),
                       [](std::shared_ptr<SdEngine> e, SynthesisRequest rq,
                          std::promise<EngineResult<SynthesisOutput>>& p) -> util::Task<void> {
                         auto op = e->synthesize(std::move(rq));
                         p.set_value(co_await std::move(op));
                       }(engine, sd_request("t-exit"), done));
  // The record of the abandoned child is still in argv.jsonl, so a positive pid alone proves
  // nothing here. A different pid together with a count of one shows that the second child is the
  // one running.
  ASSERT_TRUE(wait_until([&] { return last_pid(sd_dir) != abandoned && run_once::running_request_children() == 1; }));
  run_once::end_request_children();
  ASSERT_EQ(fut.wait_for(20s), std::future_status::ready);
  auto r = fut.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "sd-cli 退出码 -1（详见 sd-cpp.log）");
}

TEST_F(MediaRunTest, CrispasrReturnsTheJsonTextUnparsed) {
  const std::string json_text = "{\"segments\": [{\"text\": \"你好\"}], \"speakers\": 2}\n";
  FakeMediaRoot::set_control(asr_dir, {{"json", json_text}});
  auto rq = asr_request();
  // The length is given outright: 2 raw bytes and 16 characters of text make the 18 that the child
  // must report as its input size.
  rq.media = std::string("\xff\xd8not a wav at all", 18);
  rq.format = "mp3";
  auto r = perceive(std::move(rq));
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r.value(), json_text);
  auto recs = FakeMediaRoot::records(asr_dir, "argv.jsonl");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["input"], 18);  // written as it came
  // The input file is named .wav although the request says mp3. The path after -of has no
  // extension; the output is read back from that path with .json added.
  EXPECT_EQ(recs[0]["argv"].get<std::vector<std::string>>(),
            (std::vector<std::string>{"--backend", "cpu", "--chunk-seconds", "30", "--max-new-tokens", "256", "-np",
                                      "--titanet-model", (models / "titanet.gguf").string(), "-m",
                                      (models / "asr.gguf").string(), "-f", (private_dir() / "crispasr-a1.wav").string(),
                                      "-oj", "-of", (private_dir() / "crispasr-out-a1").string()}));
  EXPECT_TRUE(dir_entries(private_dir()).empty());

  // An output file that exists but is empty is a success with an empty text. A missing file is an
  // error, as the next test shows.
  FakeMediaRoot::set_control(asr_dir, {{"json", ""}});
  auto empty = perceive(asr_request());
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty.value(), "");
}

TEST_F(MediaRunTest, CrispasrFailures) {
  struct Case {
    json::json control;
    std::string error_prefix;
  };
  // In the second case the two characters written as Latin-1 are the bytes FF FE, which are not
  // valid UTF-8. Such output is reported as a failed read instead of being returned as text.
  const Case cases[] = {
      {{{"output", "none"}}, "读取 crispasr 输出失败（" + (private_dir() / "crispasr-out-a1").string() + ".json）: "},
      {{{"json", "\u00ff\u00fe"}, {"latin1", true}}, "读取 crispasr 输出失败（"},
      {{{"exit", 2}}, "crispasr 退出码 2（详见 crispasr.log）"},
  };
  for (const auto& c : cases) {
    FakeMediaRoot::set_control(asr_dir, c.control);
    auto r = perceive(asr_request());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message.substr(0, c.error_prefix.size()), c.error_prefix) << r.error().message;
    EXPECT_TRUE(dir_entries(private_dir()).empty()) << c.control;
  }
}

TEST_F(MediaRunTest, ArtifactsReady) {
  auto inst = testing::bare_instance("sd", EngineType::SdCpp, 0);
  inst->files = {{"main", "z.gguf"}, {"vae", "vae.st"}, {"text_encoder", "te.gguf"}, {"lora", "l.st"}};
  auto app = fx.handle();
  // One byte per file is enough: readiness asks whether the files are there, not whether they hold
  // a usable model.
  for (std::string f : {"z.gguf", "vae.st", "te.gguf"}) std::ofstream(models / f) << "x";
  EXPECT_FALSE(artifacts_ready(app, *inst));  // the LoRA is missing
  std::ofstream(models / "l.st") << "x";
  EXPECT_TRUE(artifacts_ready(app, *inst));
  // With every model file in place, removing the program alone makes the instance unready again.
  fs::remove(media.root() / "sd_cpp" / "sd-cli");
  EXPECT_FALSE(artifacts_ready(app, *inst));
  inst->files.erase(inst->files.begin());
  EXPECT_FALSE(artifacts_ready(app, *inst));

  auto asr_inst = testing::bare_instance("asr", EngineType::CrispasrCpp, 0);
  asr_inst->files = {{"main", "asr.gguf"}, {"speaker_embed", "titanet.gguf"}};
  std::ofstream(models / "asr.gguf") << "x";
  // The speaker model is listed but missing, so the main model alone does not make the instance
  // ready.
  EXPECT_FALSE(artifacts_ready(app, *asr_inst));
  std::ofstream(models / "titanet.gguf") << "x";
  EXPECT_TRUE(artifacts_ready(app, *asr_inst));
}

// A per-request tool in a folder that others can write to is not run; the refusal is the
// request's error.
TEST_F(MediaRunTest, ToolsInAFolderOthersCanWriteAreNotRun) {
  struct Case {
    const char* name;
    fs::path open;
  };
  // Opening the engine root must stop both tools, since both lie below it. Opening one tool's
  // folder is tested only on that tool.
  for (const Case& c : {Case{"the engine root", media.root()}, Case{"the tool's folder", sd_dir},
                        Case{"the tool's folder", asr_dir}}) {
    SCOPED_TRACE(c.name);
    // The mode includes the sticky bit, which does not excuse a folder that others can write to.
    fs::permissions(c.open, fs::perms(01777));
    // The refusal names the resolved path, so the expected text needs canonical() in case the
    // temporary folder is reached through a symbolic link.
    const std::string refusal = "引擎程序未通过安全检查，已拒绝运行：" + fs::canonical(c.open).native() + " 可被同组或其他用户写入";
    if (c.open != asr_dir) {
      auto r = synth(sd_request());
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message, "启动 sd-cli 失败（" + (sd_dir / "sd-cli").native() + "）: " + refusal);
    }
    if (c.open != sd_dir) {
      auto p = perceive(asr_request());
      ASSERT_FALSE(p.ok());
      EXPECT_EQ(p.error().message, "启动 crispasr 失败（" + (asr_dir / "crispasr").native() + "）: " + refusal);
    }
    // Put back before the next case, so that each refusal comes from that case's folder alone.
    fs::permissions(c.open, fs::perms(0755));
  }
  EXPECT_TRUE(FakeMediaRoot::records(sd_dir, "argv.jsonl").empty());
  EXPECT_TRUE(FakeMediaRoot::records(asr_dir, "argv.jsonl").empty());
  EXPECT_TRUE(dir_entries(private_dir()).empty());
}

// sd-cli opens its model files by path, after the client judged them: a models folder that
// someone else can change (theirs, open to a group, or below a folder of theirs) would let them
// swap a file in between. Such a folder is refused before sd-cli starts, so it opens nothing
// from it; a folder nobody else can change runs.
TEST_F(MediaRunTest, SdTakesNoModelFromAFolderSomeoneElseCanChange) {
  // Giving a folder to another user takes root, so the ownership cases run only then.
  const bool as_root = ::geteuid() == 0;
  const fs::path shared = fx.shell.root() / "shared";
  const fs::path inner = shared / "models";
  fs::create_directories(inner);
  // Sets the modes outright instead of relying on the umask, so each case starts from folders that
  // pass and adds a single fault.
  for (const fs::path& d : {fx.shell.root(), shared, inner, models}) fs::permissions(d, fs::perms(0755));
  // Both folders hold the same complete set of files, so a refusal cannot come from a missing one.
  for (const fs::path& d : {models, inner})
    for (std::string f : {"z.gguf", "vae.st", "te.gguf"}) std::ofstream(d / f) << "GGUF";
  auto use = [&](const fs::path& dir) { fx.state.config.with([&](core::Config& c) { c.modelsDir = dir.string(); }); };
  // An ASSERT in a lambda leaves only the lambda. A failed chmod is recorded as a failure, but the
  // test goes on.
  auto mode = [](const fs::path& p, mode_t m) { ASSERT_EQ(::chmod(p.c_str(), m), 0); };
  struct Case {
    const char* name;
    std::function<void()> arrange;
    fs::path folder;    // the models folder
    std::string fault;  // the folder's fault as the refusal gives it; empty: runs
    bool needs_root = false;
  };
  const std::string other = " 不属于当前用户或 root（uid " + std::to_string(testing::kOtherUid) + "）";
  const std::vector<Case> cases = {
      {"a group-writable models folder", [&] { mode(models, 0775); }, models,
       models.string() + " 可被同组或其他用户写入（权限 0775）"},
      {"a models folder open to all", [&] { mode(models, 0777); }, models,
       models.string() + " 可被同组或其他用户写入（权限 0777）"},
      {"another user's sticky models folder",
       [&] {
         // The folder is then both another user's and open to all. The expected refusal names the
         // owner, so ownership is reported ahead of the mode.
         ASSERT_TRUE(testing::give_to_other_user(models));
         mode(models, 01777);
       },
       models, models.string() + other, true},
      {"another user's models folder", [&] { ASSERT_TRUE(testing::give_to_other_user(models)); }, models,
       models.string() + other, true},
      {"a models folder below another user's", [&] { ASSERT_TRUE(testing::give_to_other_user(shared)); }, inner,
       shared.string() + other, true},
      {"the user's own models folder", [] {}, models, ""},
  };
  // Counts the runs that were allowed. Records pile up over the cases, so comparing their number
  // with this count after each case shows at once if a refused request started the tool.
  std::size_t runs = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && !as_root) continue;
    c.arrange();
    use(c.folder);
    auto r = synth(sd_request());
    if (c.fault.empty()) {
      EXPECT_TRUE(r.ok()) << r.error().message;
      ++runs;
    } else {
      ASSERT_FALSE(r.ok());
      // The message names the main model file, and then the folder at fault. For the case below
      // another user's folder that is the parent, "shared", not the models folder itself.
      EXPECT_EQ(r.error().message, "模型文件未通过安全检查，已拒绝使用：" + (c.folder / "z.gguf").string() +
                                       " 所在的目录不安全：" + c.fault + "，其他用户可以替换其中的文件");
    }
    // sd-cli started only for the folder nobody else can change.
    EXPECT_EQ(FakeMediaRoot::records(sd_dir, "argv.jsonl").size(), runs);
    // Only these two folders are changed by the cases. Owner and mode are both put back, or the
    // fault of one case would carry over into the next.
    for (const fs::path& d : {shared, models}) {
      ASSERT_EQ(::lchown(d.c_str(), ::geteuid(), ::getegid()), 0);
      mode(d, 0755);
    }
  }
}

// The engine writes its output into the private folder and the client reads it back by name: in
// a data folder someone else can change, the request is refused with the data folder's own
// refusal before sd-cli starts.
TEST_F(MediaRunTest, ThePrivateFolderIsHeldToTheSameRule) {
  // The data folder is made up front so that its mode can be set, and its parent is set to 0755 so
  // that the data folder is the only one at fault.
  fs::create_directories(fx.shell.data_dir());
  fs::permissions(fx.shell.root(), fs::perms(0755));
  fs::permissions(fx.shell.data_dir(), fs::perms(0775));
  auto r = synth(sd_request());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message,
            "数据目录 " + fx.shell.data_dir().string() + " 不安全：" + fx.shell.data_dir().string() +
                " 可被同组或其他用户写入（权限 0775），其他用户可以替换其中的文件");
  EXPECT_TRUE(FakeMediaRoot::records(sd_dir, "argv.jsonl").empty());
  // With nothing but the mode changed, the same request now runs, which shows that the mode was
  // the sole reason for the refusal.
  fs::permissions(fx.shell.data_dir(), fs::perms(0700));
  EXPECT_TRUE(synth(sd_request()).ok());
}

}  // namespace
}  // namespace orvanta::engine
