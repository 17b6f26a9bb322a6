// The speech-synthesis and OCR sidecars started by the engine runtime from their launch
// specifications, against the stand-in servers on real sockets.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "engine/audiocpp.hpp"
#include "engine/ports.hpp"
#include "engine/rapidocr.hpp"
#include "engine/sidecar.hpp"
#include "engine_support.hpp"
#include "fakes/engine_fixture.hpp"
#include "fakes/http_server.hpp"
#include "fakes/media_fixture.hpp"
#include "fakes/temp_dir.hpp"
#include "util/fs.hpp"

namespace orvanta::engine {
namespace {

namespace fs = std::filesystem;
using testing::AppFixture;
using testing::ClockScope;
using testing::FakeMediaRoot;

using testing::free_port;

// Base fixture for one sidecar process: it owns the folders, the scaled clock and the process
// holder that start() and TearDown() lock in turn. Derived fixtures add an engine client that
// shares the same holder and port.
struct SidecarTest : ::testing::Test {
  AppFixture fx;
  FakeMediaRoot media;
  ClockScope clock{0.2};
  fs::path models;
  // Must stay declared before `holder`: default member initialisers run in declaration order, and
  // the holder is created from this counter.
  std::shared_ptr<std::atomic<std::uint64_t>> generation = std::make_shared<std::atomic<std::uint64_t>>(0);
  SharedProcess holder = ProcessHolder::create(generation);
  // Chosen once for each test, so that the launch specification and the engine client built from
  // it meet on the same port.
  std::uint16_t port = free_port();

  // Derived fixtures call this before anything else, because they write into `models` or build an
  // engine from the configuration set here.
  void SetUp() override {
    models = fx.shell.root() / "models";
    fs::create_directories(models);
    core::Config c;
    c.modelsDir = models.string();
    c.engineDir = media.root().string();
    fx.state.config.set(c);
  }
  // The readiness window counts health attempts a second apart on the scaled clock: the recipe's
  // 30 s would be 6 s of real time, less than the stand-in's interpreter may take to start on a
  // loaded machine. The wait ends at the stand-in's readiness; only the bound is widened.
  Status<> start(LaunchSpec launch_spec) {
    // Raises a short window and keeps a longer one: 30 becomes 600, while 900 would stay 900. At
    // the clock's 0.2 scale, 600 attempts a second apart are at most about 120 s of real time.
    launch_spec.ready_window = std::max<std::uint64_t>(launch_spec.ready_window, 600);
    // The lambda captures nothing and takes its arguments by value, so they live in the
    // coroutine's own frame. The guard is held across the whole start, not just the lookup.
    return fx.runtime.block_on([](core::AppHandle app, SharedProcess h, LaunchSpec s) -> util::Task<Status<>> {
      auto g = co_await h->lock();
      co_return co_await g->start(app, s);
    }(fx.handle(), holder, std::move(launch_spec)));
  }
  // GoogleTest runs this after a failed assertion or a skip as well, so a started sidecar does not
  // outlive its test. It also runs when the test never launched anything.
  void TearDown() override {
    fx.runtime.block_on([](SharedProcess h) -> util::Task<void> {
      auto g = co_await h->lock();
      co_await g->stop();
    }(holder));
  }
};

struct AudiocppTest : SidecarTest {
  fs::path dir;
  // Roles mapped to file names under `models`. A voice role without a suffix belongs to the voice
  // "default"; the part after the colon names another voice, so this table holds two voices.
  std::vector<ModelFileSpec> files = {{"main", "cosy.gguf"},
                                      {"voice_prompt", "d.wav"},
                                      {"voice_transcript", "d.txt"},
                                      {"voice_prompt:alice", "a.wav"},
                                      {"voice_transcript:alice", "a.txt"}};
  std::shared_ptr<AudiocppEngine> engine;

  void SetUp() override {
    // Creates `models` first: an ofstream does not create missing folders, so the writes below
    // would otherwise fail without a word.
    SidecarTest::SetUp();
    dir = media.install_audiocpp_server();
    std::ofstream(models / "d.wav") << "RIFF";
    // The newline at the end matters: the request test expects it unchanged in `reference_text`.
    // Each temporary stream closes at its semicolon, so the content is on disk before an engine
    // reads it.
    std::ofstream(models / "d.txt") << "默认音色的转写\n";
    std::ofstream(models / "a.wav") << "RIFF";
    std::ofstream(models / "a.txt") << "alice";
    engine = std::make_shared<AudiocppEngine>(fx.handle(), port, holder, files);
  }
  // Returns void because the ASSERT macros leave the function they stand in with a plain return.
  void launch() {
    auto launch_spec = AudiocppEngine::build_launch_spec(fx.handle(), media.root(), models, files, "cosy", port, "cpu");
    ASSERT_TRUE(launch_spec.ok()) << launch_spec.error();
    auto st = start(launch_spec.value());
    ASSERT_TRUE(st.ok()) << st.error();
  }
  // The model name matches the one given to launch() and is also the key under which a test stores
  // launch parameters.
  EngineResult<SynthesisOutput> say(std::string text, std::string voice = "default") {
    SynthesisRequest rq;
    rq.model = "cosy";
    rq.text = std::move(text);
    rq.voice = std::move(voice);
    rq.timeout_secs = 20;
    return fx.runtime.block_on(engine->synthesize(std::move(rq)));
  }
};

TEST_F(AudiocppTest, SynthesizesWithTheVoiceAndTheRequestBody) {
  // The engine client exists from SetUp(), but no process has been started yet, so the request
  // must end in this error.
  ASSERT_EQ(say("你好").error().message, "audiocpp-server not ready");
  launch();
  std::string text;
  // Three-byte characters tell a count of characters from a count of bytes: the expected
  // `max_tokens` of 1800 is 12 × 150, whereas 12 × 450 would be 5400.
  for (int i = 0; i < 150; ++i) text += "语";  // 150 characters, 450 bytes
  auto r = say(text);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->mime, "audio/wav");
  EXPECT_EQ(r->duration_secs, 1u);
  auto reqs = FakeMediaRoot::records(dir, "requests.jsonl");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["path"], "/v1/audio/speech");
  // The record holds the body as a string, so it is parsed a second time. Comparing parsed values
  // leaves key order and spacing out of the check.
  auto body = json::json::parse(reqs[0]["body"].get<std::string>());
  EXPECT_EQ(body, (json::json{{"input", text},
                              {"model", "cosy"},
                              {"options", {{"max_tokens", 1800}, {"template_name", "zero_shot"}, {"text_chunk_size", 300}}},
                              {"reference_text", "默认音色的转写\n"},
                              {"response_format", "wav"},
                              {"voice_ref", (models / "d.wav").string()}}));

  inference::ModelLaunchParams p;
  p.textChunkSize = 120;
  // Set while the sidecar is already running: the next request must pick up the chunk size of 120
  // in place of 300 without a relaunch.
  fx.state.launch_params.with([&](std::map<std::string, inference::ModelLaunchParams>& m) { m["cosy"] = p; });
  ASSERT_TRUE(say("hi", "alice").ok());
  body = json::json::parse(FakeMediaRoot::records(dir, "requests.jsonl").back()["body"].get<std::string>());
  EXPECT_EQ(body["options"]["text_chunk_size"], 120);
  // Two characters at 12 each would give only 24, so a short text does not get a budget in plain
  // proportion to its length.
  EXPECT_EQ(body["options"]["max_tokens"], 1600);
  EXPECT_EQ(body["voice_ref"], (models / "a.wav").string());
  EXPECT_EQ(body["reference_text"], "alice");
}

TEST_F(AudiocppTest, ErrorAnswersAndBadAudio) {
  launch();
  // Longer than the 300 characters that the expected message keeps, so the case fails if an error
  // body is passed on uncut.
  const std::string long_text(1000, 'x');
  struct Case {
    json::json control;
    std::string error;
  };
  // The first three rows fail by HTTP status: a JSON error gives its message, plain text is cut,
  // and Latin-1 text must come out as UTF-8. The last two carry no error status, so the audio
  // itself must be rejected.
  const Case cases[] = {
      {{{"status", 400}, {"body", "error_json"}, {"message", "参考音频过短"}}, "audiocpp-server HTTP 400 Bad Request: 参考音频过短"},
      {{{"status", 500}, {"body", "text"}, {"text", long_text}},
       "audiocpp-server HTTP 500 Internal Server Error: " + std::string(300, 'x')},
      {{{"status", 503}, {"body", "text"}, {"text", "café"}, {"latin1", true}, {"content_type", "text/plain; charset=ISO-8859-1"}},
       "audiocpp-server HTTP 503 Service Unavailable: café"},
      {{{"body", "text"}, {"text", "not a wav"}}, "audiocpp 合成产物非有效 wav（无法解析时长）"},
      {{{"body", "empty"}}, "audiocpp-server 合成产物为空"},
  };
  for (const auto& c : cases) {
    FakeMediaRoot::set_control(dir, c.control);
    auto r = say("你好");
    ASSERT_FALSE(r.ok()) << c.control;
    EXPECT_EQ(r.error().message, c.error);
  }
}

TEST_F(AudiocppTest, VoiceTableAndHotUpdate) {
  launch();
  auto r = say("hi", "bob");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "音色不存在: bob（当前音色 2 项；新登记音色稍等补差下载后自动可用，或重新下载模型）");
  std::ofstream(models / "b.wav") << "RIFF";
  std::ofstream(models / "b.txt") << "bob";
  // A copy, so `files` keeps its two voices. The update hands over the full table of seven
  // entries, not just the two new ones, and three voices result.
  auto more = files;
  more.push_back({"voice_prompt:bob", "b.wav"});
  more.push_back({"voice_transcript:bob", "b.txt"});
  engine->update_voice_files(more);
  EXPECT_EQ(engine->voices().size(), 3u);
  ASSERT_TRUE(say("hi", "bob").ok());

  // The table still lists the voice. The error shows that its files are looked up again for each
  // request, not only when the table is updated.
  fs::remove(models / "b.wav");
  EXPECT_EQ(say("hi", "bob").error().message, "voice_prompt 音色工件不存在: " + (models / "b.wav").string());
  std::ofstream(models / "b.wav") << "RIFF";
  fs::remove(models / "b.txt");
  // Only the prefix is compared, since the rest of the message is not fixed here.
  EXPECT_TRUE(say("hi", "bob").error().message.starts_with("读取 voice_transcript 失败: "));

  // Links another user put at the voice's names in the models folder are never followed: no
  // file of the user's becomes the reference audio or goes out as the transcript.
  const std::size_t sent = FakeMediaRoot::records(dir, "requests.jsonl").size();
  std::ofstream(fx.shell.root() / "secret.txt") << "the user's secret";
  fs::create_symlink(fx.shell.root() / "secret.txt", models / "b.txt");
  // Changing the owner needs privileges. The skip leaves the test body here, so the checks below,
  // including the one on the user's own links, run only with them.
  if (!testing::give_to_other_user(models / "b.txt")) GTEST_SKIP() << "needs root to play another user";
  auto through_link = say("hi", "bob");
  ASSERT_FALSE(through_link.ok());
  EXPECT_EQ(through_link.error().message,
            "模型文件未通过安全检查，已拒绝使用：" + (models / "b.txt").string() + " 是其他用户创建的符号链接");
  // Removing a symlink deletes the link and not its target, so secret.txt is still there for the
  // next link.
  fs::remove(models / "b.wav");
  fs::create_symlink(fx.shell.root() / "secret.txt", models / "b.wav");
  ASSERT_TRUE(testing::give_to_other_user(models / "b.wav"));
  // The transcript becomes a plain file again, so that only the audio link can cause the refusal.
  fs::remove(models / "b.txt");
  std::ofstream(models / "b.txt") << "bob";
  EXPECT_EQ(say("hi", "bob").error().message,
            "模型文件未通过安全检查，已拒绝使用：" + (models / "b.wav").string() + " 是其他用户创建的符号链接");
  EXPECT_EQ(FakeMediaRoot::records(dir, "requests.jsonl").size(), sent);
  // The user's own links to the user's own files serve.
  fs::remove(models / "b.wav");
  std::ofstream(fx.shell.root() / "b-real.wav") << "RIFF";
  // The target again lies outside the models folder, yet this link serves: what differs from the
  // refused ones is the link's owner, not where it points.
  fs::create_symlink(fx.shell.root() / "b-real.wav", models / "b.wav");
  ASSERT_TRUE(say("hi", "bob").ok());
}

struct OcrTest : SidecarTest {
  fs::path dir;
  std::shared_ptr<RapidOcrEngine> engine;
  void SetUp() override {
    SidecarTest::SetUp();
    dir = media.install_ocr_server();
    engine = std::make_shared<RapidOcrEngine>(fx.handle(), holder, port);
  }
  void launch() {
    inference::ModelLaunchParams p;
    p.rapidocrWorkers = 4;
    // Must come before the specification is built: the worker count ends up on the command line as
    // `--workers 4`.
    fx.state.launch_params.with([&](std::map<std::string, inference::ModelLaunchParams>& m) { m["ocr"] = p; });
    auto launch_spec = RapidOcrEngine::build_launch_spec(fx.handle(), media.root(), "ocr", port);
    ASSERT_TRUE(launch_spec.ok()) << launch_spec.error();
    auto st = start(launch_spec.value());
    ASSERT_TRUE(st.ok()) << st.error();
  }
  EngineResult<std::string> read(std::string format = "png", std::string media_bytes = "\x89PNG-bytes") {
    PerceptionRequest rq;
    rq.model = "ocr";
    rq.media = std::move(media_bytes);
    rq.format = std::move(format);
    rq.timeout_secs = 20;
    return fx.runtime.block_on(engine->perceive(std::move(rq)));
  }
};

TEST_F(OcrTest, RecognisesJoinsAndRefuses) {
  ASSERT_EQ(read().error().message, "rapidocr sidecar not ready");
  launch();
  auto argv = FakeMediaRoot::records(dir, "argv.jsonl");
  ASSERT_EQ(argv.size(), 1u);
  EXPECT_EQ(argv[0]["argv"], (json::json::array({(dir / "ocr_server.py").string(), "--port", std::to_string(port),
                                                  "--workers", "4"})));

  // Covers three rules at once: texts are trimmed, the entry that is not a string is dropped, and
  // the rest are joined with a newline.
  FakeMediaRoot::set_control(dir, {{"texts", json::json::array({"  第一行", 1, "second  "})}});
  // The length is given explicitly because the first byte is zero; built from the bare literal,
  // the string would be empty. The format's mixed case must be accepted too.
  auto r = read("Image/JPEG", std::string("\x00\x01\x02\xff", 4));
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r.value(), "第一行\nsecond");
  auto body = json::json::parse(FakeMediaRoot::records(dir, "requests.jsonl").back()["body"].get<std::string>());
  // Bytes 00 01 02 encode to "AAEC" and the lone ff to "/w==". The whole body is compared, so the
  // format must not appear in it.
  EXPECT_EQ(body, (json::json{{"image_b64", "AAEC/w=="}}));

  // Valid JSON whose `texts` is not an array counts as an image without text, not as an error; a
  // body that is not JSON, further down, does fail.
  FakeMediaRoot::set_control(dir, {{"raw", "{\"texts\": 5}"}});
  EXPECT_EQ(read().value(), "");

  FakeMediaRoot::set_control(dir, {{"status", 500}, {"raw", std::string(1000, 'z')}});
  EXPECT_EQ(read().error().message, "rapidocr HTTP 500 Internal Server Error: " + std::string(300, 'z'));

  FakeMediaRoot::set_control(dir, {{"raw", "<html>"}});
  EXPECT_FALSE(read().ok());

  const auto before = FakeMediaRoot::records(dir, "requests.jsonl").size();
  EXPECT_EQ(read("PDF").error().message, "RapidOCR 仅支持图片输入，收到: PDF");
  EXPECT_EQ(FakeMediaRoot::records(dir, "requests.jsonl").size(), before);  // refused before sending
}

// The failure status of an answer, as the engines read it: from the head, whether the body
// arrived whole or broke off; none for a good answer and for no answer at all.
TEST(ErrorStatus, ComesFromTheHeadWhetherTheBodyArrivedOrNot) {
  auto whole = [](long status) {
    util::HttpResponse r;
    r.head.status = status;
    return util::HttpResult(std::move(r));
  };
  // With a status, builds an answer whose head arrived before the body failed; without one, an
  // error that has no head at all.
  auto broken = [](std::optional<long> status) {
    util::HttpError e;
    e.kind = status ? util::HttpError::Kind::BodyFailed : util::HttpError::Kind::NoResponse;
    if (status) e.head = util::HttpHead{*status, {}};
    return util::HttpResult(make_err(std::move(e)));
  };
  struct Case {
    const char* name;
    util::HttpResult answer;
    std::optional<long> want;
  };
  // 199 and 300 sit just outside the good range and 200 and 299 on its edges. A broken 200 gives
  // no status although the transfer itself failed.
  const Case cases[] = {
      {"whole 200", whole(200), std::nullopt},
      {"whole 299", whole(299), std::nullopt},
      {"whole 199", whole(199), 199},
      {"whole 300", whole(300), 300},
      {"whole 503", whole(503), 503},
      {"broken body of a 200", broken(200), std::nullopt},
      {"broken body of a 500", broken(500), 500},
      {"no answer", broken(std::nullopt), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(error_status(c.answer), c.want) << c.name;
}

// The pieces of a streamed answer go on through the house, whatever the engine's reader: each
// one the reader puts in the sink reaches the caller once, in order, with the flag of the method
// that put it (answer or reasoning), told to the watch first and counted in the stream's end; an
// event whose text is empty hands nothing on and counts nothing.
TEST(StreamPieces, EachPieceGoesOnOnceCountedAndWatchedAndAnEmptyOneNever) {
  AppFixture fx;
  testing::HttpServer srv;
  // Five events, two of them empty: one reaches the sink through answer() and one through
  // reasoning(), so both methods are tested for dropping empty text.
  srv.route("POST", "/stream",
            testing::Response::text(200, "data: a\n\ndata: \n\ndata: r:b\n\ndata: r:\n\ndata: c\n\n"));
  struct Seen {
    std::string text;
    bool reasoning = false;
    // The watch's count at the moment the piece arrived. For piece i it must be i + 1: had the
    // watch been told afterwards, it would be i.
    std::size_t watched_before = 0;
  };
  std::vector<Seen> seen;
  std::size_t watched = 0;
  ChatWatch watch;
  watch.on_piece = [&](util::Clock::steady_point) { ++watched; };
  ServerStream s;
  s.port = srv.port();
  s.path = "/stream";
  s.body = "{}";
  s.limit = std::chrono::seconds(60);
  s.server = "stand-in";
  s.output_max_bytes = 1 << 20;
  // A pointer to a local, as the callbacks hold references to locals; all of them outlive the
  // stream because block_on returns only once it has ended.
  s.watch = &watch;
  s.on_piece = [&](std::string_view piece, bool reasoning) { seen.push_back({std::string(piece), reasoning, watched}); };
  StreamEvent on_event = [](std::string_view payload, PieceSink& pieces) -> std::size_t {
    if (payload.starts_with("r:")) {
      // For the payload "r:" this is an empty view and not an error, since substr accepts a
      // position equal to the size.
      pieces.reasoning(payload.substr(2));
    } else {
      pieces.answer(payload);
    }
    // The five returns are 1, 0, 3, 2 and 1, so the expected piece count of 3 can come neither
    // from their sum nor from the number of events.
    return payload.size();
  };
  const auto end = fx.runtime.block_on(stream_from_server(std::move(s), std::move(on_event)));
  ASSERT_TRUE(end.ok()) << end.error().message;
  // Fatal on purpose: the loop below indexes `want` by the size of `seen`, and a fourth piece
  // would read past its end.
  ASSERT_EQ(seen.size(), 3u) << "an empty piece was handed on, or a piece was lost";
  const std::pair<std::string, bool> want[] = {{"a", false}, {"b", true}, {"c", false}};
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].text, want[i].first) << "piece " << i;
    EXPECT_EQ(seen[i].reasoning, want[i].second) << "piece " << i;
    EXPECT_EQ(seen[i].watched_before, i + 1) << "piece " << i << " was not told to the watch before it went on";
  }
  EXPECT_EQ(end->pieces, 3u) << "the stream's count is not the pieces handed on";
  EXPECT_EQ(watched, 3u);
}

}  // namespace
}  // namespace orvanta::engine
