// Decisions end to end: surt and pellan llama engines against the fake llama-server, which
// serves deterministic embeddings that depend on the sequence up to each token (its "prefix"
// mode: entry j of row r is ((31 s + 17 j) mod 1000) / 1000 - 0.5 with s = the sum of id_i * (i + 1)
// over i <= r, mod 1000003). The expected scores are computed here from that rule,
// independently of the engine's code.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>

#include "core/state.hpp"
#include "decision_support.hpp"
#include "engine/llama.hpp"
#include "engine/ports.hpp"
#include "engine/process.hpp"
#include "fakes/recording_shell.hpp"
#include "fakes/test_paths.hpp"
#include "util/fs.hpp"

namespace orvanta::engine {
namespace {

namespace fs = std::filesystem;
using ::orvanta::json::json;
using namespace testing;  // NOLINT

// Must agree with the width of the head and readout weights below and with the embed_dim knob;
// EmbeddingAnswerFaults breaks that agreement on purpose.
constexpr std::size_t kDim = 4;

// The fake's embedding value for the sequence key s, as it prints it ("%.6g") and as the client
// narrows it.
float fake_value(long long s, std::size_t j) {
  // For s = 100 and j = 1 this is (3100 + 17) mod 1000 = 117, hence 0.117 - 0.5 = -0.383. Values
  // stay between -0.5 and 0.499.
  const double v = static_cast<double>((s * 31 + static_cast<long long>(j) * 17) % 1000) / 1000.0 - 0.5;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.6g", v);
  return static_cast<float>(std::strtod(buf, nullptr));
}
// Row r of the answer for a sequence of ids.
std::vector<float> fake_row(const std::vector<std::uint32_t>& ids, std::size_t r) {
  // The factor i + 1 makes the key depend on token order as well as content: ids 10, 20 give 10 +
  // 40 = 50, while 20, 10 give 40. Reading a neighbouring row or sending a reordered sequence
  // therefore changes the expected scores. r must be a valid index into ids.
  long long s = 0;
  for (std::size_t i = 0; i <= r; ++i) s = (s + static_cast<long long>(ids[i]) * static_cast<long long>(i + 1)) % 1000003;
  std::vector<float> row(kDim);
  for (std::size_t j = 0; j < kDim; ++j) row[j] = fake_value(s, j);
  return row;
}

// Answers carry four decimals, so expected values are rounded the same way before an exact
// comparison.
double r4(double x) { return std::round(x * 10000.0) / 10000.0; }

// The surt head (dp 2, dim 4) and the pellan readout (4 codes x 4) of these tests.
const std::vector<float> kQw = {0.5f, -1.0f, 0.25f, 2.0f, 1.5f, 0.0f, -0.5f, 1.0f};
const std::vector<float> kQb = {0.1f, -0.2f};
const std::vector<float> kKw = {1.0f, 0.5f, -1.5f, 0.25f, -0.75f, 2.0f, 1.0f, 0.5f};
const std::vector<float> kKb = {0.05f, 0.3f};
// A power of two, so the float holds it exactly and widening it to double adds no error.
constexpr float kTemp = 0.25f;
// Row-major, one row of four per code A to D. The row right after a question's options serves as
// its unknown answer, so which row that is depends on the number of options.
const std::vector<float> kReadout = {1, -1, 0.5f, 2, -2, 0.25f, 1, 0, 0.5f, 0.5f, -1, 1, 3, 1, 1, -1};
// Must equal the temperature that pellan_engine writes to calibration.json.
constexpr double kCalibration = 0.5;

// The head's q·k score of an option row against a decide row, by the book.
double surt_score(const std::vector<float>& h, const std::vector<float>& o) {
  // Computes w x + b with w stored row by row: output j uses w[4j] to w[4j + 3].
  auto proj = [](const std::vector<float>& w, const std::vector<float>& b, const std::vector<float>& x) {
    std::vector<double> out;
    for (std::size_t j = 0; j < 2; ++j) {
      double s = b[j];
      for (std::size_t k = 0; k < kDim; ++k) s += static_cast<double>(x[k]) * static_cast<double>(w[j * kDim + k]);
      // The sum is accumulated in double and then narrowed to float, so the dot product below
      // works on float-rounded components.
      out.push_back(static_cast<double>(static_cast<float>(s)));
    }
    return out;
  };
  auto q = proj(kQw, kQb, h);
  auto k = proj(kKw, kKb, o);
  // The dot product is divided by the square root of the projection width 2 and by the
  // temperature; with 0.25 the factor is about 2.83.
  return (q[0] * k[0] + q[1] * k[1]) * ((1.0 / std::sqrt(2.0)) / static_cast<double>(kTemp));
}

// Subtracting the maximum keeps the largest exponent at zero, so exp cannot overflow. The list
// must not be empty, because max_element is dereferenced.
std::vector<double> soft(const std::vector<double>& s) {
  double m = *std::max_element(s.begin(), s.end());
  std::vector<double> e;
  double z = 0;
  for (double v : s) z += std::exp(v - m);
  for (double v : s) e.push_back(std::exp(v - m) / z);
  return e;
}

// Pellan probabilities of n options from the last row, by the book.
std::vector<double> pellan_probs(const std::vector<float>& h, std::size_t n) {
  std::vector<double> logits;
  // Runs to n inclusive to take in the unknown row. With four rows in kReadout, n may be at most
  // 3.
  for (std::size_t i = 0; i <= n; ++i) {
    double x = 0;
    for (std::size_t k = 0; k < kDim; ++k) x += static_cast<double>(h[k]) * static_cast<double>(kReadout[i * kDim + k]);
    logits.push_back(x / kCalibration);
  }
  auto p = soft(logits);
  // Unknown takes part in the softmax, then is dropped and the rest rescaled to sum to 1.
  p.pop_back();
  double z = 0;
  for (double v : p) z += v;
  for (double& v : p) v /= z;
  return p;
}

// One fake server serves the whole suite, and two files in dir_ connect it with the tests:
// control.json sets how it answers, requests.jsonl holds what it received. Engines are built per
// test against the same port and process holder. SetUp restores both files' starting state, so
// tests can run in any order.
class DecisionEngineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fx_ = new AppFixture();
    dir_ = new TempDir();
    fs::create_directories(dir_->path() / "record");
    // The control file is written before the launch, so the server finds it from its first read.
    knobs(base_knobs());
    // Other test processes pick ports from the same range: one taken between alloc_port and the
    // engine's bind makes the engine exit, so a few ports are tried.
    for (int attempt = 0; attempt < 5 && !started_; ++attempt) {
      port_ = alloc_port();
      ASSERT_NE(port_, 0);
      // Each attempt gets a fresh holder, so nothing of a failed start carries over to the next
      // port.
      holder_ = ProcessHolder::create(std::make_shared<std::atomic<std::uint64_t>>(0));
      auto launch = LlamaEngine::build_launch_spec(fx_->handle(), orvanta::testing::fake_llama_server_binary().string(),
                                                 (dir_->path() / "m.gguf").string(), {std::nullopt, true}, 1, 1024, -1,
                                                 "cpu", port_);
      ASSERT_TRUE(launch.ok()) << launch.error();
      launch->engine_root = orvanta::testing::fake_llama_server_binary().parent_path();  // the build's fake
      launch->env = {{"FAKE_LLAMA_CONTROL", (dir_->path() / "control.json").string()},
                     {"FAKE_LLAMA_RECORD_DIR", (dir_->path() / "record").string()}};
      // The lambda captures nothing and takes its arguments by value, so they live in the
      // coroutine frame across suspensions. The guard g stays held until the start has finished,
      // and block_on makes the set-up wait for the result.
      auto started = fx_->runtime.block_on([](core::AppHandle app, SharedProcess h, LaunchSpec s) -> util::Task<Status<>> {
        auto g = co_await h->lock();
        auto op = g->start(app, s);
        co_return co_await std::move(op);
      }(fx_->handle(), holder_, *launch));
      started_ = started.ok();
      // A failed attempt is stopped before its port is given back, since port_ is overwritten by
      // the next round.
      if (!started_) {
        stop_engine();
        release_port(port_);
      }
    }
    // The server does not need this file; surt_engine and pellan_engine load it, so it has to
    // exist before the first test body.
    ASSERT_TRUE(util::atomic_write(dir_->path() / "tokenizer.json", byte_tokenizer_json()).ok());
  }
  static void stop_engine() {
    fx_->runtime.block_on([](SharedProcess h) -> util::Task<void> {
      auto g = co_await h->lock();
      auto op = g->stop();
      co_await std::move(op);
    }(holder_));
  }
  // The order matters: stopping needs the runtime inside fx_ and the holder, so both go
  // afterwards. The port is released once the process no longer uses it, and the directory is
  // deleted after the server has stopped writing there.
  static void TearDownTestSuite() {
    stop_engine();
    holder_.reset();
    release_port(port_);
    delete dir_;
    delete fx_;
  }
  void SetUp() override {
    // A failed suite set-up would otherwise count as skipped tests.
    ASSERT_TRUE(started_) << "the fake engine did not start";
    // Undoes the knobs a previous test left behind; EmbeddingAnswerFaults ends with a changed
    // embed_dim.
    knobs(base_knobs());
    // With an error code, remove does not throw; the record file may not exist yet, as before the
    // first request.
    std::error_code ec;
    fs::remove(dir_->path() / "record" / "requests.jsonl", ec);
  }

  static json base_knobs() { return {{"embed_dim", kDim}, {"embed_mode", "prefix"}}; }
  // Replaces the whole control file, so callers must pass the base knobs along with their changes.
  // A failed assertion returns from this helper and not from the test that called it.
  static void knobs(const json& k) { ASSERT_TRUE(util::atomic_write(dir_->path() / "control.json", k.dump()).ok()); }
  // Returns the /embedding bodies in recorded order and leaves out requests to other paths. The
  // body is stored as a string inside the JSON line, hence the second parse. A missing file gives
  // an empty list, which is how tests see that nothing was sent.
  static std::vector<json> embedding_bodies() {
    std::vector<json> out;
    std::ifstream in(dir_->path() / "record" / "requests.jsonl");
    std::string line;
    while (std::getline(in, line)) {
      auto j = json::parse(line);
      if (j["path"] == "/embedding") out.push_back(json::parse(j["body"].get<std::string>()));
    }
    return out;
  }
  template <class T>
  static T run(util::Task<T> t) {
    return fx_->runtime.block_on(std::move(t));
  }
  // Blocks until the decision is complete, so passing the engine by address is sound even for a
  // temporary such as *surt_engine(port_). The request is taken by value, which lets a test send
  // the same one again.
  static EngineResult<DecisionOutcome> decide(LlamaEngine& e, DecisionRequest rq) {
    return run([](LlamaEngine* e, DecisionRequest rq) -> util::Task<EngineResult<DecisionOutcome>> {
      auto op = e->decide(std::move(rq));
      co_return co_await std::move(op);
    }(&e, std::move(rq)));
  }

  // A surt head: dp 2, dim 4.
  static std::shared_ptr<LlamaEngine> surt_engine(std::uint16_t port) {
    // Writes the head anew on each call and loads it through the engine's own path, so the file
    // format is exercised too. The port is a parameter so that a test can point an engine at one
    // where nothing listens.
    const auto head = dir_->path() / "head.safetensors";
    EXPECT_TRUE(util::atomic_write(head, safetensors_file({f32_tensor("q.weight", kQw), f32_tensor("q.bias", kQb),
                                                           f32_tensor("k.weight", kKw), f32_tensor("k.bias", kKb),
                                                           f32_tensor("temperature", {kTemp})}))
                    .ok());
    auto e = LlamaEngine::new_with_decision(fx_->handle(), port, holder_, head, dir_->path() / "tokenizer.json");
    EXPECT_TRUE(e.ok()) << e.error();
    return e.value();
  }
  // Readout rows and manifest codes must correspond by position: four rows, four codes. With one
  // reserved for unknown, a question may have up to three options.
  static std::shared_ptr<LlamaEngine> pellan_engine(std::uint16_t port) {
    const auto ro = dir_->path() / "readout.safetensors";
    const auto ma = dir_->path() / "manifest.json";
    const auto ca = dir_->path() / "calibration.json";
    EXPECT_TRUE(util::atomic_write(ro, safetensors_file({f32_tensor("weight", kReadout)})).ok());
    EXPECT_TRUE(util::atomic_write(ma, R"({"codes": [{"code": "A"}, {"code": "B"}, {"code": "C"}, {"code": "D"}]})").ok());
    EXPECT_TRUE(util::atomic_write(ca, R"({"fit": {"temperature": 0.5}})").ok());
    auto e = LlamaEngine::new_with_pellan(fx_->handle(), port, holder_, ro, ma, ca, dir_->path() / "tokenizer.json");
    EXPECT_TRUE(e.ok()) << e.error();
    return e.value();
  }

  // Raw pointers, because set-up and tear-down control the lifetime explicitly: created in
  // SetUpTestSuite, deleted in TearDownTestSuite.
  static inline AppFixture* fx_ = nullptr;
  static inline TempDir* dir_ = nullptr;
  static inline SharedProcess holder_;
  // Stays false when set-up gives up or returns early on an assertion; SetUp then fails each test
  // instead of letting it run without a server.
  static inline bool started_ = false;
  static inline std::uint16_t port_ = 0;
};

// Leaves the question text unset; in a surt sequence the first option marker then follows the
// question marker directly.
DecisionQuestionSpec ask(std::string type, std::optional<json> criteria = std::nullopt) {
  return DecisionQuestionSpec{std::move(type), std::nullopt, std::move(criteria)};
}

TEST_F(DecisionEngineTest, SurtScoresEveryQuestionFromOneRequest) {
  auto e = surt_engine(port_);
  DecisionRequest rq;
  rq.state = json("s");
  // Questions and options are inserted out of order to show that both are sorted by key. The
  // description of y does not appear in the expected ids: a surt sequence carries option names
  // alone.
  rq.questions["b_choice"] = ask("choice", json::parse(R"({"y": "why", "x": null})"));
  rq.questions["a_noul"] = ask("noul");
  rq.timeout_secs = 20;
  auto out = decide(*e, rq);
  ASSERT_TRUE(out.ok()) << out.error().message;

  // The sequence: a_noul first, then b_choice with its options in key order.
  const std::vector<std::uint32_t> want_ids = {kFimPrefix, 's',
                                               kFimMiddle, kBoxStart, 'n', 'o', kBoxEnd, kBoxStart, 'y', 'e', 's', kBoxEnd, kFimSuffix,
                                               kFimMiddle, kBoxStart, 'x', kBoxEnd, kBoxStart, 'y', kBoxEnd, kFimSuffix};
  auto bodies = embedding_bodies();
  // Both questions share one sequence and so one request, whose length is also the reported prompt
  // token count.
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0], json({{"add_special_tokens", false}, {"input", want_ids}}));
  EXPECT_EQ(out->prompt_tokens, want_ids.size());
  ASSERT_TRUE(out->prompt_ms.has_value());

  // Decide rows at 12 and 20; option rows at 6, 11 and 16, 19.
  auto row = [&](std::size_t pos) { return fake_row(want_ids, pos); };
  // Each question is scored from its own decide row against its own option rows; the softmax never
  // mixes questions.
  auto pn = soft({surt_score(row(12), row(6)), surt_score(row(12), row(11))});
  auto pc = soft({surt_score(row(20), row(16)), surt_score(row(20), row(19))});
  auto answers = json::parse(out->content);
  // Checks the order of answers on the raw text, since lookups in the parsed object would not
  // reveal it.
  EXPECT_EQ(out->content.rfind(R"({"a_noul":{)", 0), 0u) << out->content;
  // A noul answer is the probability of yes, option 1, and carries no list of probabilities.
  EXPECT_EQ(answers["a_noul"], json({{"type", "noul"}, {"noul", r4(pn[1])}}));
  EXPECT_EQ(answers["b_choice"]["probabilities"], json({{"x", r4(pc[0])}, {"y", r4(pc[1])}}));
  EXPECT_EQ(answers["b_choice"]["choice"], pc[1] >= pc[0] ? "y" : "x");
  // Rescales the top probability so that an even split gives 0 and certainty gives 1. For two
  // options 0.8 becomes (0.8 - 0.5) / 0.5 = 0.6.
  const double conf = (std::max(pc[0], pc[1]) - 0.5) / 0.5;
  EXPECT_EQ(answers["b_choice"]["confidence"], json(r4(conf)));
  // The test's numbers are not degenerate.
  EXPECT_GT(std::abs(pn[0] - pn[1]), 0.01);
  // With nearly equal probabilities, swapped options could pass unnoticed after rounding.
  EXPECT_GT(std::abs(pc[0] - pc[1]), 0.01);
}

TEST_F(DecisionEngineTest, PellanAsksOncePerQuestionAndReadsTheLastRow) {
  auto e = pellan_engine(port_);
  DecisionRequest rq;
  rq.state = json::parse(R"({"k": "v"})");
  rq.questions["q"] = ask("noul");
  // Keys are out of order and the descriptions are numbers, so the prompt must both sort the
  // options and turn the numbers into text.
  rq.questions["p"] = ask("choice", json::parse(R"({"c": 1, "a": 2, "b": 3})"));
  rq.timeout_secs = 20;
  auto out = decide(*e, rq);
  ASSERT_TRUE(out.ok()) << out.error().message;
  auto bodies = embedding_bodies();
  ASSERT_EQ(bodies.size(), 2u);
  std::size_t tokens = 0;
  // Whatever their order, both prompts start with the chat marker and end with the newline after
  // the think block, whose row is the one that gets read. The reported token count is the sum over
  // the requests.
  for (const auto& b : bodies) {
    EXPECT_EQ(b["add_special_tokens"], false);
    EXPECT_EQ(b["input"].front(), kImStart);
    EXPECT_EQ(b["input"].back(), static_cast<std::uint32_t>('\n'));
    tokens += b["input"].size();
  }
  EXPECT_EQ(out->prompt_tokens, tokens);
  // The first request is question "p" (names in byte order): its prompt lists a, b, c.
  std::string first;
  // Turns the ids back into text for the search below. Ids from 256 up are not bytes, so they
  // become a placeholder character.
  for (auto id : bodies[0]["input"]) first.push_back(id.get<std::uint32_t>() < 256 ? static_cast<char>(id.get<std::uint32_t>()) : '#');
  EXPECT_NE(first.find("A: a \xE2\x80\x94 2\nB: b \xE2\x80\x94 3\nC: c \xE2\x80\x94 1\nD: unknown"), std::string::npos) << first;

  std::vector<std::uint32_t> p_ids, q_ids;
  for (const auto& id : bodies[0]["input"]) p_ids.push_back(id.get<std::uint32_t>());
  for (const auto& id : bodies[1]["input"]) q_ids.push_back(id.get<std::uint32_t>());
  // Three options use all four readout rows. The noul question uses rows 0 to 2, with C as its
  // unknown, and row D plays no part.
  auto pp = pellan_probs(fake_row(p_ids, p_ids.size() - 1), 3);
  auto pq = pellan_probs(fake_row(q_ids, q_ids.size() - 1), 2);
  auto answers = json::parse(out->content);
  EXPECT_EQ(answers["p"]["probabilities"], json({{"a", r4(pp[0])}, {"b", r4(pp[1])}, {"c", r4(pp[2])}}));
  EXPECT_EQ(answers["q"], json({{"type", "noul"}, {"noul", r4(pq[1])}}));
  EXPECT_GT(std::abs(pp[0] - pp[1]), 0.01);
}

// The families differ here. Surt still sends the state, 1 marker + 2 bytes = 3 tokens, and answers
// with an empty object. Pellan sends one prompt per question, so there is no request and no token,
// and the recorded count stays at 1.
TEST_F(DecisionEngineTest, NoQuestions) {
  auto s = decide(*surt_engine(port_), DecisionRequest{json("ab"), {}, 20});
  ASSERT_TRUE(s.ok()) << s.error().message;
  EXPECT_EQ(s->content, "{}");
  EXPECT_EQ(s->prompt_tokens, 3u);
  EXPECT_EQ(embedding_bodies().size(), 1u);
  auto p = decide(*pellan_engine(port_), DecisionRequest{json("ab"), {}, 20});
  ASSERT_TRUE(p.ok()) << p.error().message;
  EXPECT_EQ(p->content, "{}");
  EXPECT_EQ(p->prompt_tokens, 0u);
  EXPECT_EQ(embedding_bodies().size(), 1u);
}

TEST_F(DecisionEngineTest, LimitsAndPreparationErrorsStopBeforeAnyRequest) {
  auto surt = surt_engine(port_);
  DecisionRequest rq{json("s"), {}, 20};
  // 8182 bytes plus the 11 fixed tokens of a noul branch are one over the limit of 8192.
  rq.questions["a"] = DecisionQuestionSpec{"noul", json(std::string(8182, 'q')), std::nullopt};
  EXPECT_EQ(decide(*surt, rq).error().message, "question branch too long: 8193 tokens");
  // Question a now fits exactly, so the unknown type of b is the sole reason for the failure. One
  // bad question rejects the request as a whole.
  rq.questions["a"] = DecisionQuestionSpec{"noul", json(std::string(8181, 'q')), std::nullopt};
  rq.questions["b"] = ask("pick");
  EXPECT_EQ(decide(*surt, rq).error().message, "未知题型: pick");
  auto pellan = pellan_engine(port_);
  rq.questions.clear();
  // Four options and four codes leave no slot for unknown.
  rq.questions["a"] = ask("choice", json::parse(R"({"1": 1, "2": 2, "3": 3, "4": 4})"));
  EXPECT_EQ(decide(*pellan, rq).error().message, "选项数 4 超 codebook 槽位 4");
  // Covers the three failures above: validation is finished before anything is sent, even when an
  // earlier question was valid.
  EXPECT_TRUE(embedding_bodies().empty());
  // The branch of exactly 8192 tokens is sent.
  rq.questions.clear();
  rq.questions["a"] = DecisionQuestionSpec{"noul", json(std::string(8181, 'q')), std::nullopt};
  EXPECT_TRUE(decide(*surt, rq).ok());
}

TEST_F(DecisionEngineTest, EmbeddingAnswerFaults) {
  auto e = surt_engine(port_);
  DecisionRequest rq{json("s"), {}, 20};
  rq.questions["a"] = ask("noul");
  // The sequence is 13 tokens long: the state marker, s and the 11 of a noul branch. One row fewer
  // gives the 12 in the first message. A 503 gets the unhealthy tag while a 400 does not, and the
  // quoted error body is cut from 400 to 300 characters. The case of a single one-element row
  // shows that the row count is checked before the width.
  const std::vector<std::pair<json, std::string>> cases = {
      {{{"embed_rows_delta", -1}}, "/embedding 返回 12 向量 != token 数 13"},
      {{{"embed_status", 503}, {"error_body", "busy"}}, "[engine-unhealthy]llama-server /embedding HTTP 503 Service Unavailable: busy"},
      {{{"embed_status", 400}, {"error_body", std::string(400, 'e')}}, "llama-server /embedding HTTP 400 Bad Request: " + std::string(300, 'e')},
      {{{"embed_body", R"({"embedding": []})"}}, "/embedding 响应形状非预期（缺 [0].embedding 数组）"},
      {{{"embed_body", R"([{"embedding": [1]}])"}}, "/embedding 响应向量行非数组"},
      {{{"embed_body", R"([{"embedding": [[1]]}])"}}, "/embedding 返回 1 向量 != token 数 13"},
      {{{"embed_dim", 5}}, "decide 向量维度 5 != 模型 4"},
  };
  // Each case starts from the base knobs, so a fault does not leak into the next. The running
  // server picks up the new control file without a restart.
  for (const auto& [k, want] : cases) {
    json all = base_knobs();
    all.update(k);
    knobs(all);
    auto r = decide(*e, rq);
    ASSERT_FALSE(r.ok()) << want;
    EXPECT_EQ(r.error().message, want);
    // Of the answers listed, a 503 alone sets the flag; malformed bodies and wrong shapes leave
    // the engine marked healthy.
    EXPECT_EQ(r.error().unhealthy, k.contains("embed_status") && k["embed_status"] == 503) << want;
  }
  // Nothing listening: a tagged connection failure.
  auto closed = surt_engine(1);
  auto r = decide(*closed, rq);
  ASSERT_FALSE(r.ok());
  // Compares the start of the message, because the rest is the system's own wording of the
  // failure.
  EXPECT_EQ(r.error().message.rfind("[engine-unhealthy] 引擎连接失败: ", 0), 0u) << r.error().message;
  EXPECT_TRUE(r.error().unhealthy);
}

// Calls the scoring directly, without a server. The head has projection width 1 and picks out the
// first component, so with temperature 1 a score is simply the product of the first components of
// the decide and option rows.
TEST(SurtScoring, RowFaults) {
  DecisionHead head;
  head.dim = 2;
  head.dp = 1;
  head.q_weight = {1, 0};
  head.q_bias = {0};
  head.k_weight = {1, 0};
  head.k_bias = {0};
  head.temperature = 1;
  EncodedRecord rec;
  rec.ids = {0, 1, 2, 3};
  rec.decide_positions = {3};
  rec.option_positions = {{1, 2}};
  QuestionSpec q{"", {"a", "b"}, QuestionKind::Choice};
  // Builds dense rows where row i belongs to token i. The count is passed separately, as it is the
  // length quoted in the error messages.
  auto rows = [](std::vector<std::vector<float>> r, std::size_t count) {
    EmbeddingRows out;
    out.count_ = count;
    for (std::size_t i = 0; i < r.size(); ++i) {
      out.index_.push_back(i);
      out.rows_.push_back(r[i]);
    }
    return out;
  };
  // Both option rows 1 and 2 are present; the decide row 3 is the one missing from three rows.
  EXPECT_EQ(score_surt_question(head, rec, 0, q, rows({{0, 0}, {1, 0}, {1, 0}}, 3)).error(),
            "embedding 响应缺 decide 位 3（长度 3）");
  rec.option_positions = {{1, 7}};
  EXPECT_EQ(score_surt_question(head, rec, 0, q, rows({{0, 0}, {1, 0}, {1, 0}, {1, 0}}, 4)).error(),
            "embedding 响应缺选项位 7（长度 4）");
  // Row 2, the second option, has three components against a head of width 2, so widths are
  // checked per row and not just for the first.
  rec.option_positions = {{1, 2}};
  EXPECT_EQ(score_surt_question(head, rec, 0, q, rows({{0, 0}, {1, 0}, {1, 0, 0}, {1, 0}}, 4)).error(),
            "选项向量维度 3 != 模型 2");
  auto ok = score_surt_question(head, rec, 0, q, rows({{0, 0}, {2, 0}, {1, 0}, {1, 0}}, 4));
  ASSERT_TRUE(ok.ok());
  // scores 2 and 1 (scale 1): softmax picks a.
  EXPECT_EQ(ok.value()["choice"], "a");
  // The softmax of 2 and 1 depends on their difference alone: e / (e + 1), about 0.7311.
  EXPECT_EQ(ok.value()["probabilities"]["a"], json(r4(std::exp(1.0) / (std::exp(1.0) + 1.0))));
}

}  // namespace
}  // namespace orvanta::engine
