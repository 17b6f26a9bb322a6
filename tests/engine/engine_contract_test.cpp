// Every resident engine's row, launched for a test model the way the model layer launches it:
// what every resident engine's launch carries, then the row's stand-in program (tests/fakes),
// started from that very launch, answers one request of each capability the row serves, sent
// by the engine's own code on the path the engine uses, each member of the request found in the
// body the stand-in received (every member its engine carries by the request's list, unless left
// out for a reason that holds for the row), media of a kind the engine does not take refused
// unsent, a stream's pieces the answer's own, the clip given back once the body is built, every file
// the launch must hand the engine on its command line there; then, steered by the answer record every
// resident stand-in reads (fakes/resident_answer.hpp), each capability's request is cancelled
// while its answer comes and while it stalls, stalled past its time-out, answered with a server's failure, a plain
// refusal (each failure carrying the server's reason) and a dropped connection, answered at and one
// byte past the row's output bound, a chat's stream held back, and cut after its head and some
// pieces (the engine's failure); and once the program is stopped, the engine says it is not ready. Every row of an engine run per request
// alike: what its run carries (run_from_row), then one request of each capability through the
// engine's own code, which runs the stand-in once per request, with its files only in the private
// folder; a realistic output of its kind handed back whole; its output bound and a realistic
// output's size from this test's own table; a cancel that stops the child; a model file that fails
// its check (not ready, and refused before the start), a missing executable (not ready) and an
// output past the row's bound refuse the request.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <malloc.h>
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#include <sanitizer/allocator_interface.h>
#endif

#include <boost/pfr/core.hpp>

#include "engine/descriptions.hpp"
#include "engine/process.hpp"
#include "engine/run_once.hpp"
#include "engine_support.hpp"
#include "fakes/engine_fixture.hpp"
#include "fakes/media_fixture.hpp"
#include "fakes/resident_answer.hpp"
#include "fakes/wait.hpp"
#include "util/fs.hpp"
#include "util/http.hpp"
#include "util/text.hpp"

namespace orvanta::engine {
namespace {

namespace fs = std::filesystem;
using testing::AppFixture;

// Why an engine does not carry a member of its request to its server: a closed set, each reason
// held to the members it may excuse and to what the engine's row says (left_out_reasons()).
enum class LeftOut {
  VoiceGoesAsItsFiles,
  RecognisesTheMediaAlone,
  KindOnlyChecked,
  SpeechTakesNoImageNorOption,
};

// A resident engine's stand-in program and a model it runs.
struct StandIn {
  // Installs the program where the row's launch finds it under an engine root; that root.
  std::function<fs::path()> install;
  // The test model's files (written under the models folder).
  std::vector<ModelFileSpec> files;
  // Capabilities of the row that the test model's instance does not hold, and the test that
  // sends their requests to the same program.
  std::map<Capability, std::string> elsewhere;
  // The folder whose "control.json" steers the program's answers, under the engine root.
  std::string answer_folder;
  // Members of a capability's request (a line of its key table, member_keys(), or a member its
  // engine carries, carried_members()) that the engine does not carry to its server, each with
  // its reason (left_out_reasons(): the members each may excuse, and what the row must say).
  std::map<Capability, std::map<std::string, LeftOut>> left_out;
  // For a capability whose request takes media: members (of its key table) that make an input
  // of a kind the engine does not take, which it refuses before sending anything.
  std::map<Capability, std::map<std::string, std::string>> wrong_media;
  // Roles of the test model's files that the launch hands the engine on its command line, each
  // with its option ("projector": "--mmproj").
  std::map<std::string, std::string> passed_as;
  // Capabilities whose answer, cut by a server that dies mid-answer, the engine gives back as far
  // as it came, each with the reason; never a streaming one, whose pieces went out as they came.
  std::map<Capability, std::string> keeps_cut;
};

// A reason of LeftOut: what it says, the members it may excuse, and what the row (or its
// stand-in) must say for it to hold.
struct LeftOutReason {
  std::string_view says;
  std::vector<std::string_view> members;
  std::string_view needs;
  bool (*holds)(const EngineDescription& row, const StandIn& stand_in, Capability c);
};

// No default: a reason without its case does not compile.
LeftOutReason left_out_reason(LeftOut reason) {
  switch (reason) {
    case LeftOut::VoiceGoesAsItsFiles:
      return {"the voice names files of the model, its reference audio and transcript, which go instead",
              {"voice"},
              "a row that keeps a table of voices (voice_table)",
              [](const EngineDescription& row, const StandIn&, Capability) { return row.voice_table; }};
    case LeftOut::RecognisesTheMediaAlone:
      return {"a recogniser reads the media alone: one model, no instructions, no sampling",
              {"model", "prompt", "system", "temperature", "max_tokens"},
              "a row probed by recognising an image (ProbeDescription::Kind::Ocr)",
              [](const EngineDescription& row, const StandIn&, Capability) {
                return row.probe.kind == ProbeDescription::Kind::Ocr;
              }};
    case LeftOut::KindOnlyChecked:
      return {"the media's kind is only checked: media of another kind is refused unsent",
              {"format"},
              "a stand-in with media of a kind the engine does not take (wrong_media)",
              [](const EngineDescription&, const StandIn& stand_in, Capability c) {
                return stand_in.wrong_media.contains(c);
              }};
    case LeftOut::SpeechTakesNoImageNorOption:
      return {"speech is made from the text and the voice alone: no reference image, none of the task's options",
              {"init_image", "options"},
              "a row probed by speaking (ProbeDescription::Kind::Speech)",
              [](const EngineDescription& row, const StandIn&, Capability) {
                return row.probe.kind == ProbeDescription::Kind::Speech;
              }};
  }
  return {};
}

// What a request of the test carries beside its capability's input.
struct Terms {
  std::optional<std::string> task_id;
  std::uint64_t timeout_secs = 60;
  // A streaming capability's (its row's `streams`): each piece handed on, and the link's hold on
  // its stream.
  std::function<void()> on_piece;
  std::function<bool(std::function<void()>)> hold_back;
  // A streaming capability's: each piece's text and whether it was handed on as reasoning.
  std::function<void(std::string_view piece, bool reasoning)> on_text;
  // Members of the request set by name through the capability's key table (member_keys()).
  std::map<std::string, std::string> members;
};

// A member of a capability's request, set by name: a distinct value the test sends in it,
// whether the body shows it in base64 (media) rather than as it is, and the member of the request
// record it sets (RequestMembers, capabilities.hpp; empty: the one of its name).
template <class Rq>
struct MemberKey {
  std::string_view name;
  std::string distinct;
  void (*set)(Rq&, const std::string&);
  bool media = false;
  std::string_view member = {};
};

template <class Rq>
void set_members(Rq& rq, const std::vector<MemberKey<Rq>>& keys, const Terms& terms) {
  for (const MemberKey<Rq>& k : keys)
    if (auto it = terms.members.find(std::string(k.name)); it != terms.members.end()) k.set(rq, it->second);
}

const std::vector<MemberKey<ChatRequest>>& chat_keys() {
  static const std::vector<MemberKey<ChatRequest>> keys = {
      {"messages", "member-message-c7", [](ChatRequest& rq, const std::string& v) { rq.body["messages"][0]["content"] = v; },
       false, "body"},
      {"max_tokens", "47", [](ChatRequest& rq, const std::string& v) { rq.body["max_tokens"] = std::stoi(v); }, false,
       "body"},
      {"temperature", "0.625", [](ChatRequest& rq, const std::string& v) { rq.body["temperature"] = std::stod(v); },
       false, "body"},
  };
  return keys;
}

const std::vector<MemberKey<PerceptionRequest>>& perception_keys() {
  static const std::vector<MemberKey<PerceptionRequest>> keys = {
      {"model", "member-model-p3", [](PerceptionRequest& rq, const std::string& v) { rq.model = v; }},
      {"media", "\x89PNG-member-media-9", [](PerceptionRequest& rq, const std::string& v) { rq.media = v; }, true},
      {"format", "image/x-member-format", [](PerceptionRequest& rq, const std::string& v) { rq.format = v; }},
      {"prompt", "member-prompt-p5", [](PerceptionRequest& rq, const std::string& v) { rq.prompt = v; }},
      {"system", "member-system-p6", [](PerceptionRequest& rq, const std::string& v) { rq.system = v; }},
      {"temperature", "0.375", [](PerceptionRequest& rq, const std::string& v) { rq.temperature = std::stod(v); }},
      {"max_tokens", "4321",
       [](PerceptionRequest& rq, const std::string& v) { rq.max_tokens = static_cast<std::uint32_t>(std::stoul(v)); }},
  };
  return keys;
}

const std::vector<MemberKey<SynthesisRequest>>& synthesis_keys() {
  static const std::vector<MemberKey<SynthesisRequest>> keys = {
      {"model", "member-model-s3", [](SynthesisRequest& rq, const std::string& v) { rq.model = v; }},
      {"text", "member-text-s4", [](SynthesisRequest& rq, const std::string& v) { rq.text = v; }},
      {"voice", "member-voice-s5", [](SynthesisRequest& rq, const std::string& v) { rq.voice = v; }},
  };
  return keys;
}

// A member of a capability's key table as the check reads it: its name, the value sent, what the
// body the engine sends its server must show of it, and whether it is media.
struct MemberMark {
  std::string name;
  std::string distinct;
  std::string shows;
  bool media = false;
};

template <class Rq>
std::vector<MemberMark> marks_of(const std::vector<MemberKey<Rq>>& keys) {
  std::vector<MemberMark> marks;
  for (const MemberKey<Rq>& k : keys)
    marks.push_back({std::string(k.name), k.distinct, k.media ? util::base64_encode(k.distinct) : k.distinct, k.media});
  return marks;
}

// The members of the request record that its engine carries (RequestMembers, every member of
// the record listed), each checked to be set by a line of the key table: a member without one
// is named here, unless the stand-in leaves it out; a line that sets no member of the list is
// named too.
struct CarriedMembers {
  std::vector<std::string> carried;
  std::vector<std::string> without_line;
  std::vector<std::string> lines_of_no_member;
};

template <class Rq>
CarriedMembers carried_of(const std::vector<MemberKey<Rq>>& keys) {
  static_assert(std::size(RequestMembers<Rq>::kList) == boost::pfr::tuple_size_v<Rq>,
                "every member of the request record has its line in its RequestMembers (capabilities.hpp)");
  CarriedMembers out;
  const auto sets = [](const MemberKey<Rq>& k) { return k.member.empty() ? k.name : k.member; };
  for (const RequestMember& m : RequestMembers<Rq>::kList) {
    if (m.carrier != Carrier::Engine) continue;
    out.carried.emplace_back(m.name);
    if (std::none_of(keys.begin(), keys.end(), [&](const MemberKey<Rq>& k) { return sets(k) == m.name; }))
      out.without_line.emplace_back(m.name);
  }
  for (const MemberKey<Rq>& k : keys)
    if (std::none_of(std::begin(RequestMembers<Rq>::kList), std::end(RequestMembers<Rq>::kList),
                     [&](const RequestMember& m) { return m.carrier == Carrier::Engine && m.name == sets(k); }))
      out.lines_of_no_member.emplace_back(k.name);
  return out;
}

const std::map<Capability, CarriedMembers>& carried_members() {
  static const std::map<Capability, CarriedMembers> table = {
      {Capability::Chat, carried_of(chat_keys())},
      {Capability::Perceive, carried_of(perception_keys())},
      {Capability::Synthesize, carried_of(synthesis_keys())},
  };
  return table;
}

// Each capability's key table, as the checks read it (a capability of requests() without its
// line fails the resident contract).
const std::map<Capability, std::vector<MemberMark>>& member_keys() {
  static const std::map<Capability, std::vector<MemberMark>> table = {
      {Capability::Chat, marks_of(chat_keys())},
      {Capability::Perceive, marks_of(perception_keys())},
      {Capability::Synthesize, marks_of(synthesis_keys())},
  };
  return table;
}

// One request through the instance's capability; what the engine gave back (the text read, the
// product's bytes; a chat's content) or its error.
using Request = std::function<EngineResult<std::string>(AppFixture&, const EngineInstance&, const Terms&)>;

template <class T, class F>
EngineResult<std::string> given_back(EngineResult<T> r, F&& bytes) {
  if (!r.ok()) return make_err(std::move(r).error());
  return bytes(r.value());
}

// A request of every capability (a capability without one fails the test).
const std::map<Capability, Request>& requests() {
  static const std::map<Capability, Request> table = {
      {Capability::Chat,
       [](AppFixture& fx, const EngineInstance& inst, const Terms& terms) {
         ChatRequest rq;
         rq.body = {{"messages", json::json::array({{{"role", "user"}, {"content", "hi"}}})},
                    {"stream", true},
                    {"max_tokens", 4}};
         rq.task_id = terms.task_id.value_or("");
         rq.timeout_secs = terms.timeout_secs;
         rq.hold_back = terms.hold_back;
         set_members(rq, chat_keys(), terms);
         TokenCallback on_token = [&terms](std::string_view piece, bool reasoning) {
           if (terms.on_text) terms.on_text(piece, reasoning);
           if (terms.on_piece) terms.on_piece();
         };
         return given_back(fx.runtime.block_on(inst.chat->chat(std::move(rq), std::move(on_token))),
                           [](const ChatOutcome& out) { return out.content; });
       }},
      {Capability::Perceive,
       [](AppFixture& fx, const EngineInstance& inst, const Terms& terms) {
         PerceptionRequest rq;
         rq.model = inst.model_id;
         rq.media = "\x89PNG-bytes";
         rq.format = "png";
         rq.prompt = "read it";
         rq.task_id = terms.task_id;
         rq.timeout_secs = terms.timeout_secs;
         set_members(rq, perception_keys(), terms);
         return given_back(fx.runtime.block_on(inst.perceiver->perceive(std::move(rq))),
                           [](const std::string& text) { return text; });
       }},
      {Capability::Synthesize,
       [](AppFixture& fx, const EngineInstance& inst, const Terms& terms) {
         SynthesisRequest rq;
         rq.model = inst.model_id;
         rq.text = "你好";
         rq.task_id = terms.task_id;
         rq.timeout_secs = terms.timeout_secs;
         set_members(rq, synthesis_keys(), terms);
         return given_back(fx.runtime.block_on(inst.synthesizer->synthesize(std::move(rq))),
                           [](const SynthesisOutput& out) { return out.bytes; });
       }},
  };
  return table;
}

Status<> start_launch(AppFixture& fx, const SharedProcess& holder, LaunchSpec launch) {
  return fx.runtime.block_on([](core::AppHandle app, SharedProcess h, LaunchSpec s) -> util::Task<Status<>> {
    auto g = co_await h->lock();
    co_return co_await g->start(app, s);
  }(fx.handle(), holder, std::move(launch)));
}

void stop_launch(AppFixture& fx, const SharedProcess& holder) {
  fx.runtime.block_on([](SharedProcess h) -> util::Task<void> {
    auto g = co_await h->lock();
    co_await g->stop();
  }(holder));
}

// A request of the capability sent on another thread, so that the test can act while its answer
// comes.
std::future<EngineResult<std::string>> send_async(AppFixture& fx, const EngineInstance& inst, const Request& request,
                                                  const Terms& terms) {
  return std::async(std::launch::async, [&fx, &inst, request, &terms] { return request(fx, inst, terms); });
}

bool finished(const std::future<EngineResult<std::string>>& f) {
  return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

// The task is cancelled once the first piece of a long answer was written: the request ends as a
// cancelled task, and the answer is not read on to its end.
void expect_cancel_mid_answer(AppFixture& fx, const EngineDescription& row, const EngineInstance& inst, Capability c,
                              const Request& request, const fs::path& dir) {
  constexpr std::uint64_t kPieces = 200;
  const fs::path written = dir / "written";
  fs::remove(written);
  testing::set_resident_answer(
      dir, testing::ResidentAnswer{
               .output_bytes = 20000, .pieces = kPieces, .piece_delay_ms = 20, .written_file = written});
  const std::string task = fmt::format("mid-{}-{}", row.type.as_str(), capability_name(c));
  const Terms terms{.task_id = task};
  auto answer = send_async(fx, inst, request, terms);
  ASSERT_TRUE(testing::wait_until([&] { return testing::pieces_written(written) >= 1 || finished(answer); }));
  fx.state.cancelled_tasks.with([&](std::set<std::string>& s) { s.insert(task); });
  const auto r = answer.get();
  const std::uint64_t read = testing::pieces_written(written);
  fx.state.cancelled_tasks.with([&](std::set<std::string>& s) { s.erase(task); });
  EXPECT_TRUE(!r.ok() && r.error().message.ends_with("task cancelled"))
      << "a task cancelled while its answer came: " << (r.ok() ? std::string("served") : r.error().message);
  EXPECT_LT(read, kPieces) << "the answer was read to its end after the task was cancelled";
}

// The task is cancelled while its engine, having begun the answer (the head and a first piece),
// stalls: the request ends as a cancelled task at once, not with its time-out (60 s here), so the
// task's slot and memory are not held on for an answer the platform gave up.
void expect_cancel_ends_a_stall(AppFixture& fx, const EngineDescription& row, const EngineInstance& inst, Capability c,
                                const Request& request, const fs::path& dir) {
  constexpr auto kTimeout = std::chrono::seconds(60);
  // Not the file of the case before, whose stand-in may still be writing its count.
  const fs::path written = dir / "written-before-stall";
  fs::remove(written);
  testing::set_resident_answer(dir, testing::ResidentAnswer{.stall_ms = 120000, .pieces = 2, .stall_after = 1,
                                                            .written_file = written});
  const std::string task = fmt::format("stalled-{}-{}", row.type.as_str(), capability_name(c));
  std::atomic<std::uint64_t> seen{0};
  Terms terms{.task_id = task, .timeout_secs = static_cast<std::uint64_t>(kTimeout.count())};
  terms.on_piece = [&] { ++seen; };
  auto answer = send_async(fx, inst, request, terms);
  // The stall has begun, and a streaming capability's first piece was read and handed on.
  ASSERT_TRUE(testing::wait_until([&] {
    return (testing::pieces_written(written) >= 1 && (!streams(c) || seen >= 1)) || finished(answer);
  }));
  ASSERT_FALSE(finished(answer)) << "the stalled answer ended before the cancel";
  const auto marked = std::chrono::steady_clock::now();
  fx.state.cancelled_tasks.with([&](std::set<std::string>& s) { s.insert(task); });
  fx.state.task_cancel_marked.notify_waiters();
  const auto r = answer.get();
  const auto took = std::chrono::steady_clock::now() - marked;
  fx.state.cancelled_tasks.with([&](std::set<std::string>& s) { s.erase(task); });
  EXPECT_TRUE(!r.ok() && r.error().message.ends_with("task cancelled"))
      << "a task cancelled while its engine stalled: " << (r.ok() ? std::string("served") : r.error().message);
  EXPECT_LT(took, kTimeout / 2) << "the cancel did not end the stalled request: it waited for its time-out";
}

// An answer that never comes fails within the request's time-out (1 s here, against the
// stand-in's 30 s hold), as a time-out: not the engine's failure.
void expect_stall_ends_at_the_time_out(AppFixture& fx, const EngineInstance& inst, const Request& request,
                                       const fs::path& dir) {
  testing::set_resident_answer(dir, testing::ResidentAnswer{.stall = true, .stall_ms = 30000});
  const auto start = std::chrono::steady_clock::now();
  const auto r = request(fx, inst, Terms{.timeout_secs = 1});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.ok()) << "a stalled answer was served";
  EXPECT_LT(took, std::chrono::seconds(25)) << "the request outlived its time-out: " << r.error().message;
  EXPECT_FALSE(r.error().unhealthy) << "a time-out counted as the engine's failure: " << r.error().message;
}

// A server's failure (5xx) or a connection dropped without an answer fails with the engine's
// failure flag, which the breaker counts; a plain refusal does not. An error answer's own text (the
// server's reason) is in the failure, for the user and the log.
void expect_failure_flags(AppFixture& fx, const EngineInstance& inst, const Request& request, const fs::path& dir) {
  struct Case {
    std::string_view name;
    testing::ResidentAnswer answer;
    bool unhealthy;
  };
  const Case cases[] = {
      {"HTTP 500", {.status = 500, .message = "reason-of-500-k3"}, true},
      {"HTTP 503", {.status = 503, .message = "reason-of-503-q8"}, true},
      {"a dropped connection", {.drop = true}, true},
      {"HTTP 400", {.status = 400, .message = "reason-of-400-w5"}, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.name));
    testing::set_resident_answer(dir, k.answer);
    const auto r = request(fx, inst, Terms{});
    ASSERT_FALSE(r.ok()) << "served";
    EXPECT_EQ(r.error().unhealthy, k.unhealthy) << r.error().message;
    if (k.answer.status) {
      EXPECT_NE(r.error().message.find(k.answer.message), std::string::npos)
          << "the server's reason (\"" << k.answer.message << "\") is lost from the failure: " << r.error().message;
    }
  }
}

// An output at the row's bound is given back whole; one byte past it is refused.
void expect_output_bound(AppFixture& fx, const EngineDescription& row, const EngineInstance& inst,
                         const Request& request, const fs::path& dir) {
  const std::uint64_t bound = row.run.output_max_bytes;
  testing::set_resident_answer(dir, testing::ResidentAnswer{.output_bytes = bound, .pieces = 16});
  const auto at = request(fx, inst, Terms{});
  EXPECT_TRUE(at.ok()) << "an output at the row's bound (" << bound << " bytes) refused: " << at.error().message;
  testing::set_resident_answer(dir, testing::ResidentAnswer{.output_bytes = bound + 1, .pieces = 16});
  const auto past = request(fx, inst, Terms{});
  EXPECT_TRUE(!past.ok() && past.error().message.find(fmt::format("输出过大（上限 {} 字节）", bound)) != std::string::npos)
      << (past.ok() ? fmt::format("an output of {} bytes was taken", past.value().size()) : past.error().message);
}

// The stream of a capability whose row streams, held back by the link: no piece is read while it
// is held, every piece once it may go on.
void expect_stream_held_back(AppFixture& fx, const EngineInstance& inst, const Request& request, const fs::path& dir) {
  constexpr std::uint64_t kPieces = 20;
  const fs::path written = dir / "written";
  fs::remove(written);
  testing::set_resident_answer(dir,
                               testing::ResidentAnswer{.pieces = kPieces, .piece_delay_ms = 5, .written_file = written});
  std::atomic<std::uint64_t> seen{0}, seen_at_hold{0};
  std::mutex mu;
  std::function<void()> resume;
  Terms terms;
  terms.on_piece = [&] { ++seen; };
  terms.hold_back = [&](std::function<void()> go_on) {
    std::lock_guard g(mu);
    if (resume) return false;
    seen_at_hold = seen.load();
    resume = std::move(go_on);
    return true;
  };
  const auto held = [&] {
    std::lock_guard g(mu);
    return static_cast<bool>(resume);
  };
  auto answer = send_async(fx, inst, request, terms);
  // Every piece written while the stream is held.
  EXPECT_TRUE(testing::wait_until([&] { return (held() && testing::pieces_written(written) == kPieces) || finished(answer); }));
  EXPECT_TRUE(held()) << "the link's hold was never asked: hold_back not handed on";
  EXPECT_EQ(seen.load(), seen_at_hold.load()) << "pieces were read while the link held the stream back";
  {
    std::lock_guard g(mu);
    if (resume) resume();
  }
  const auto r = answer.get();
  EXPECT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(seen.load(), kPieces) << "not every piece came once the stream could go on";
}

// An answer cut after its head and some of its pieces, as a server that dies mid-answer cuts it,
// is the engine's failure, never taken for a whole answer: a streaming capability's task would
// otherwise succeed with a truncated result after its pieces went out. Only a capability the
// stand-in's row names in keeps_cut (never a streaming one) gives back what came, and no more.
void expect_cut_answer_fails(AppFixture& fx, const EngineInstance& inst, Capability c, const Request& request,
                             const fs::path& dir, const StandIn& stand_in) {
  constexpr std::uint64_t kBytes = 600, kPieces = 6, kCutAfter = 3;
  const fs::path written = dir / "written-before-cut";
  fs::remove(written);
  testing::set_resident_answer(dir, testing::ResidentAnswer{.output_bytes = kBytes, .pieces = kPieces,
                                                            .piece_delay_ms = 10, .drop_after = kCutAfter,
                                                            .written_file = written});
  const auto r = request(fx, inst, Terms{});
  EXPECT_EQ(testing::pieces_written(written), kCutAfter) << "the stand-in did not cut its answer";
  const bool keeps = stand_in.keeps_cut.contains(c);
  if (keeps && streams(c)) {
    ADD_FAILURE() << "the stand-in's row keeps a cut answer of a streaming capability, whose pieces went to the "
                     "platform as they came: its task must fail";
    return;
  }
  if (keeps) {
    ASSERT_TRUE(r.ok()) << "the row keeps a cut answer (" << stand_in.keeps_cut.at(c) << "): " << r.error().message;
    EXPECT_FALSE(r.value().empty()) << "nothing of the cut answer was kept";
    EXPECT_LT(r.value().size(), kBytes) << "more was given back than the server sent before the cut";
    return;
  }
  EXPECT_FALSE(r.ok()) << "an answer cut after " << kCutAfter << " of its " << kPieces
                       << " pieces was taken as a whole one (" << r.value().size() << " of " << kBytes << " bytes)";
  if (!r.ok()) {
    EXPECT_FALSE(r.error().message.ends_with("task cancelled")) << r.error().message;
  }
}

// The pieces of a streamed answer, as its engine hands them on: each one the stand-in wrote,
// never an empty one, none flagged as the model's reasoning (the stand-in writes none), and
// together the answer the request gives back.
void expect_pieces_are_the_answer(AppFixture& fx, const EngineInstance& inst, const Request& request,
                                  const fs::path& dir) {
  constexpr std::uint64_t kPieces = 8;
  testing::set_resident_answer(dir, testing::ResidentAnswer{.output_bytes = kPieces * 8, .pieces = kPieces});
  std::mutex mu;
  std::vector<std::pair<std::string, bool>> pieces;
  Terms terms;
  terms.on_text = [&](std::string_view piece, bool reasoning) {
    std::lock_guard g(mu);
    pieces.emplace_back(std::string(piece), reasoning);
  };
  const auto r = request(fx, inst, terms);
  ASSERT_TRUE(r.ok()) << r.error().message;
  std::string joined;
  std::lock_guard g(mu);
  for (const auto& [text, reasoning] : pieces) {
    EXPECT_FALSE(text.empty()) << "an empty piece was handed on";
    EXPECT_FALSE(reasoning) << "a piece of the answer was handed on as reasoning: \"" << text << "\"";
    joined += text;
  }
  EXPECT_EQ(pieces.size(), kPieces) << "not one piece handed on for each the stand-in wrote";
  EXPECT_EQ(joined, r.value()) << "the pieces handed on are not the answer given back";
}

// Whether the capability's request carries media (a member of its key table).
bool takes_media(Capability c) {
  const auto keys = member_keys().find(c);
  return keys != member_keys().end() &&
         std::any_of(keys->second.begin(), keys->second.end(), [](const MemberMark& m) { return m.media; });
}

// The bytes the process's allocator holds at this moment.
std::uint64_t live_heap_bytes() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
#endif
}

// A request's media goes back once the engine has built what it sends: while its engine, having
// begun the answer, stalls, the process holds either nothing more than before the request, or
// the body its server received alone (an exchange may hold what it sent until its answer ends),
// within an eighth of the clip; never the clip itself.
void expect_clip_given_back(AppFixture& fx, const EngineDescription& row, const EngineInstance& inst, Capability c,
                            const Request& request, const fs::path& dir) {
  constexpr std::uint64_t kClip = 24ull << 20;
  constexpr std::uint64_t kNoise = kClip / 8;
  const auto keys = member_keys().at(c);
  const auto media = std::find_if(keys.begin(), keys.end(), [](const MemberMark& m) { return m.media; });
  const fs::path written = dir / "written-clip";
  const fs::path received = dir / "received-clip";
  fs::remove(written);
  fs::remove(received);
  testing::set_resident_answer(dir, testing::ResidentAnswer{.stall_ms = 120000, .pieces = 2, .stall_after = 1,
                                                            .written_file = written, .received_file = received});
  const std::string task = fmt::format("clip-{}-{}", row.type.as_str(), capability_name(c));
  Terms terms{.task_id = task};
  std::string clip = media->distinct;
  clip.resize(kClip, 'x');
  terms.members[media->name] = std::move(clip);
  const std::uint64_t before = live_heap_bytes();
  auto answer = send_async(fx, inst, request, terms);
  ASSERT_TRUE(testing::wait_until([&] { return testing::pieces_written(written) >= 1 || finished(answer); }));
  ASSERT_FALSE(finished(answer)) << "the stalled answer ended early";
  const std::uint64_t during = live_heap_bytes();
  fx.state.cancelled_tasks.with([&](std::set<std::string>& s) { s.insert(task); });
  fx.state.task_cancel_marked.notify_waiters();
  (void)answer.get();
  fx.state.cancelled_tasks.with([&](std::set<std::string>& s) { s.erase(task); });
  const auto bodies = testing::received_bodies(received);
  ASSERT_EQ(bodies.size(), 1u) << "the stand-in did not receive the request once";
  const std::uint64_t body = bodies[0].size();
  const std::uint64_t grown = during > before ? during - before : 0;
  const bool nothing = grown < kNoise;
  const bool the_body = grown + kNoise > body && grown < body + kNoise;
  EXPECT_TRUE(nothing || the_body) << "the engine held " << grown << " bytes while its answer came, for a clip of "
                                   << kClip << " bytes and a body of " << body
                                   << ": the clip was not given back once its body was built";
}

// What every resident engine does with each capability's request, by the answer record of its
// stand-in; the stand-in answering as itself again afterwards.
void expect_resident_behaviour(AppFixture& fx, const EngineDescription& row, const EngineInstance& inst, Capability c,
                               const Request& request, const fs::path& dir, const StandIn& stand_in) {
  {
    SCOPED_TRACE("cancelled while the answer comes");
    expect_cancel_mid_answer(fx, row, inst, c, request, dir);
  }
  {
    SCOPED_TRACE("cancelled while the engine stalls");
    expect_cancel_ends_a_stall(fx, row, inst, c, request, dir);
  }
  {
    SCOPED_TRACE("an answer that never comes");
    expect_stall_ends_at_the_time_out(fx, inst, request, dir);
  }
  {
    SCOPED_TRACE("failure answers");
    expect_failure_flags(fx, inst, request, dir);
  }
  {
    SCOPED_TRACE("the row's output bound");
    expect_output_bound(fx, row, inst, request, dir);
  }
  if (streams(c)) {
    SCOPED_TRACE("a stream held back by the link");
    expect_stream_held_back(fx, inst, request, dir);
  }
  {
    SCOPED_TRACE("an answer cut after its head and some pieces");
    expect_cut_answer_fails(fx, inst, c, request, dir, stand_in);
  }
  if (streams(c)) {
    SCOPED_TRACE("the pieces of a stream are the answer's");
    expect_pieces_are_the_answer(fx, inst, request, dir);
  }
  if (takes_media(c)) {
    SCOPED_TRACE("the clip given back once the body is built");
    expect_clip_given_back(fx, row, inst, c, request, dir);
  }
  testing::set_resident_answer(dir, std::nullopt);
}

// Whether the body holds `text` whole: not as part of a longer word or number.
bool shows(std::string_view body, std::string_view text) {
  const auto word = [](char ch) { return std::isalnum(static_cast<unsigned char>(ch)) != 0; };
  for (auto at = body.find(text); at != std::string_view::npos; at = body.find(text, at + 1)) {
    const bool starts = at == 0 || !word(body[at - 1]) || !word(text.front());
    const bool ends = at + text.size() == body.size() || !word(body[at + text.size()]) || !word(text.back());
    if (starts && ends) return true;
  }
  return false;
}

// What the stand-in received, one body a request, while `send` runs.
std::vector<std::string> received_while(const fs::path& dir, const std::function<void()>& send) {
  const fs::path received = dir / "received";
  fs::remove(received);
  testing::set_resident_answer(dir, testing::ResidentAnswer{.received_file = received});
  send();
  testing::set_resident_answer(dir, std::nullopt);
  return testing::received_bodies(received);
}

// Each member the stand-in's row leaves out is a line of the key table or a member the engine
// carries, excused by a reason that may excuse it and that holds for the row; each member the
// engine carries has its line in the key table, or is left out; each line sets a member.
void expect_left_out_for_its_reasons(const EngineDescription& row, const StandIn& stand_in, Capability c,
                                     const std::vector<MemberMark>& keys,
                                     const std::map<std::string, LeftOut>& left_out) {
  const auto carried = carried_members().find(c);
  if (carried == carried_members().end()) {
    ADD_FAILURE() << "no list of the members its engine carries in carried_members()";
    return;
  }
  const CarriedMembers& members = carried->second;
  for (const auto& [name, reason] : left_out) {
    const bool known = std::any_of(keys.begin(), keys.end(), [&](const MemberMark& m) { return m.name == name; }) ||
                       std::find(members.carried.begin(), members.carried.end(), name) != members.carried.end();
    EXPECT_TRUE(known) << "the stand-in's row leaves out " << name
                       << ", which is neither a line of the key table nor a member the engine carries";
    const LeftOutReason why = left_out_reason(reason);
    EXPECT_TRUE(std::find(why.members.begin(), why.members.end(), name) != why.members.end())
        << "the stand-in's row leaves out " << name << " because \"" << why.says << "\", which excuses no "
        << name;
    EXPECT_TRUE(why.holds(row, stand_in, c))
        << "the stand-in's row leaves out " << name << " because \"" << why.says << "\", which needs " << why.needs;
  }
  for (const std::string& name : members.without_line)
    EXPECT_TRUE(left_out.contains(name))
        << "the member " << name << " of the request has no line in the key table (member_keys()): its engine "
        << "could drop it unseen";
  for (const std::string& name : members.lines_of_no_member)
    ADD_FAILURE() << "the key table's line " << name << " sets no member the request's engine carries";
}

// Each member of the capability's request (its key table), sent with a distinct value, arrives
// in the body the engine sends its server; a member the stand-in's row says the engine leaves
// out keeps the test's usual value.
void expect_members_reach_the_server(AppFixture& fx, const EngineInstance& inst, Capability c, const Request& request,
                                     const fs::path& dir, const StandIn& stand_in) {
  const auto keys = member_keys().find(c);
  if (keys == member_keys().end()) {
    ADD_FAILURE() << "no key table of the capability's request in member_keys()";
    return;
  }
  const auto left_out = stand_in.left_out.contains(c) ? stand_in.left_out.at(c) : std::map<std::string, LeftOut>{};
  expect_left_out_for_its_reasons(describe(inst.engine_type), stand_in, c, keys->second, left_out);
  Terms terms;
  for (const MemberMark& m : keys->second)
    if (!left_out.contains(m.name)) terms.members[m.name] = m.distinct;
  EngineResult<std::string> r = make_err(EngineError{});
  const auto bodies = received_while(dir, [&] { r = request(fx, inst, terms); });
  ASSERT_TRUE(r.ok()) << "a request with each member set: " << r.error().message;
  ASSERT_EQ(bodies.size(), 1u) << "the stand-in did not receive the request once";
  for (const MemberMark& m : keys->second) {
    if (left_out.contains(m.name)) continue;
    EXPECT_TRUE(shows(bodies[0], m.shows))
        << "the member " << m.name << " of the request (sent as \"" << (m.media ? m.shows : m.distinct)
        << "\") is not in the body the engine sent its server";
  }
}

// A request whose media is of a kind the engine does not take is refused before anything is
// sent, as the request's failure, not the engine's.
void expect_wrong_media_refused(AppFixture& fx, const EngineInstance& inst, Capability c, const Request& request,
                                const fs::path& dir, const StandIn& stand_in) {
  const auto keys = member_keys().find(c);
  if (keys == member_keys().end() ||
      std::none_of(keys->second.begin(), keys->second.end(), [](const MemberMark& m) { return m.media; }))
    return;
  const auto wrong = stand_in.wrong_media.find(c);
  if (wrong == stand_in.wrong_media.end()) {
    ADD_FAILURE() << "the capability's request takes media, and the stand-in's row has no input of a kind "
                     "the engine does not take (wrong_media)";
    return;
  }
  EngineResult<std::string> r = make_err(EngineError{});
  const auto bodies = received_while(dir, [&] { r = request(fx, inst, Terms{.members = wrong->second}); });
  EXPECT_FALSE(r.ok()) << "media of a kind the engine does not take was answered: " << r.value();
  if (!r.ok()) {
    EXPECT_FALSE(r.error().unhealthy) << "counted as the engine's failure: " << r.error().message;
  }
  EXPECT_TRUE(bodies.empty()) << "media of a kind the engine does not take was sent to its server";
}

// Each file of the test model that the stand-in's row says the launch hands the engine on its
// command line follows its option there.
void expect_files_passed(const LaunchSpec& launch, const StandIn& stand_in, const fs::path& models) {
  for (const auto& [role, option] : stand_in.passed_as) {
    const auto file = std::find_if(stand_in.files.begin(), stand_in.files.end(),
                                   [&](const ModelFileSpec& f) { return f.role == role; });
    if (file == stand_in.files.end()) {
      ADD_FAILURE() << "the test model has no " << role << " file, which its engine needs";
      continue;
    }
    const auto at = std::find(launch.args.begin(), launch.args.end(), option);
    EXPECT_TRUE(at != launch.args.end() && at + 1 != launch.args.end() &&
                *(at + 1) == util::path_text(models / file->filename))
        << "the launch does not pass the " << role << " file " << file->filename << " as " << option;
  }
}

// The stand-in answers its row's health path and its engine's request paths only: a path that is
// neither is not found, asked for or posted to.
void expect_only_its_paths_answered(AppFixture& fx, std::uint16_t port) {
  for (const char* method : {"GET", "POST"}) {
    SCOPED_TRACE(std::string(method) + " of a path no engine asks for");
    util::HttpRequest rq = util::local_json_post(fmt::format("http://localhost:{}/no-such-path", port), "{}",
                                                 std::chrono::seconds(60));
    rq.method = method;
    if (rq.method == "GET") rq.body.clear();
    auto op = util::HttpClient::shared().send(std::move(rq));
    const auto r = fx.runtime.block_on(std::move(op));
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r->status(), 404) << "the stand-in answers a path its engine never asks for";
  }
}

// Once its program is stopped, the engine says it is not ready, for each capability.
void expect_not_ready_once_stopped(AppFixture& fx, const EngineDescription& row, const EngineInstance& inst) {
  for (Capability c : kAllCapabilities) {
    if (!row.capabilities.has(c) || !holds(inst, c) || !requests().contains(c)) continue;
    SCOPED_TRACE(std::string(capability_name(c)) + " after the stop");
    const auto r = requests().at(c)(fx, inst, Terms{});
    EXPECT_TRUE(!r.ok() && r.error().message.find("not ready") != std::string::npos)
        << (r.ok() ? std::string("served") : r.error().message);
  }
}

// The row's launch for the stand-in's test model, checked, started and sent each capability's
// request; the stand-in's program stopped again.
void launch_and_serve(AppFixture& fx, const EngineDescription& row, const StandIn& stand_in, const fs::path& models) {
  const EngineType type = row.type;
  const fs::path root = stand_in.install();
  core::Config config;
  config.modelsDir = models.string();
  config.engineDir = root.string();
  fx.state.config.set(config);
  const std::vector<ModelFileSpec>& files = stand_in.files;
  for (const ModelFileSpec& f : files) std::ofstream(models / f.filename) << "GGUF test model " << f.role;
  const std::string model_id = "m-" + std::string(type.as_str());

  // The launch, as the model layer builds it.
  const std::uint16_t port = testing::free_port();
  LaunchInputs in{.app = fx.handle(), .model_id = model_id, .files = files};
  in.models_dir = models;
  in.engine_root = root;
  in.port = port;
  in.platform = "cpu";
  auto launch = row.run.launch_spec(in);
  ASSERT_TRUE(launch.ok()) << launch.error();
  ASSERT_GT(launch->ready_window, 0u) << "a launch without a ready window never waits for its engine";
  for (const ModelFileSpec& f : files)
    EXPECT_TRUE(std::find(launch->model_files.begin(), launch->model_files.end(), models / f.filename) !=
                launch->model_files.end())
        << "model file " << f.filename << " (" << f.role << ") not listed: not checked before the start";
  EXPECT_EQ(launch->engine_root, root);
  EXPECT_EQ(launch->log_file, row.run.log_file) << "the launch's log is not the row's";
  // Without these the start would wait out its whole ready window: the test stops here instead.
  ASSERT_EQ(launch->port, port) << "the launch does not carry the instance's port";
  ASSERT_EQ(launch->health_path, row.run.health_path) << "the launch does not carry the row's health path";
  expect_files_passed(*launch, stand_in, models);

  // Started from that launch; the window widened only, for a loaded machine.
  LaunchSpec started = launch.value();
  started.ready_window = std::max<std::uint64_t>(started.ready_window, 600);
  auto inst = std::make_shared<EngineInstance>();
  inst->model_id = model_id;
  inst->engine_type = type;
  inst->files = files;
  inst->port = port;
  inst->generation = std::make_shared<std::atomic<std::uint64_t>>(0);
  inst->process = ProcessHolder::create(inst->generation);
  auto st = start_launch(fx, inst->process, started);
  ASSERT_TRUE(st.ok()) << st.error();
  auto attached = row.attach(fx.handle(), *inst);
  EXPECT_TRUE(attached.ok()) << attached.error();
  expect_only_its_paths_answered(fx, port);

  for (Capability c : kAllCapabilities) {
    if (!attached.ok() || !row.capabilities.has(c)) continue;
    SCOPED_TRACE(std::string(capability_name(c)));
    if (!holds(*inst, c)) {
      EXPECT_TRUE(stand_in.elsewhere.contains(c)) << "the test model holds no " << capability_name(c);
      continue;
    }
    const auto request = requests().find(c);
    if (request == requests().end()) {
      ADD_FAILURE() << "no request of the capability in this test's table";
      continue;
    }
    auto served = request->second(fx, *inst, Terms{});
    EXPECT_TRUE(served.ok()) << served.error().message;
    const fs::path answers = root / stand_in.answer_folder;
    {
      SCOPED_TRACE("each member of the request in the server's body");
      expect_members_reach_the_server(fx, *inst, c, request->second, answers, stand_in);
    }
    {
      SCOPED_TRACE("media of a kind the engine does not take");
      expect_wrong_media_refused(fx, *inst, c, request->second, answers, stand_in);
    }
    expect_resident_behaviour(fx, row, *inst, c, request->second, root / stand_in.answer_folder, stand_in);
  }
  stop_launch(fx, inst->process);
  expect_not_ready_once_stopped(fx, row, *inst);
}

TEST(EngineContract, EveryResidentRowLaunchesItsStandInAndServesEachCapability) {
  AppFixture fx;
  const fs::path models = fx.shell.root() / "models";
  fs::create_directories(models);
  testing::FakeEngineRoot llama_root;
  testing::FakeMediaRoot media_root;
  // The stand-in of every resident engine type.
  const std::map<EngineType::Value, StandIn> stand_ins = {
      {EngineType::LlamaCpp,
       {.install = [&] { return llama_root.root(); },
        // A perceiving model carries its projector.
        .files = {{"main", "m.gguf"}, {"projector", "mmproj-m.gguf"}},
        .elsewhere = {{Capability::Decide, "DecisionEngineTest (a model with a decision head, on the fake llama-server)"}},
        .answer_folder = "llama",
        .wrong_media = {{Capability::Perceive, {{"format", "video/mp4"}, {"media", std::string("\0\0\0\x18" "ftypmp42", 12)}}}},
        .passed_as = {{"projector", "--mmproj"}},
        .keeps_cut = {{Capability::Perceive,
                       "a recognition is read whole, never streamed: what the recogniser wrote before the cut "
                       "is delivered, with a warning in the log"}}}},
      {EngineType::AudioCpp,
       {.install =
            [&] {
              media_root.install_audiocpp_server();
              return media_root.root();
            },
        .files = {{"main", "tts.gguf"}, {"voice_prompt", "v.wav"}, {"voice_transcript", "v.txt"}},
        .answer_folder = "audiocpp",
        .left_out = {{Capability::Synthesize,
                      {{"voice", LeftOut::VoiceGoesAsItsFiles},
                       {"init_image", LeftOut::SpeechTakesNoImageNorOption},
                       {"options", LeftOut::SpeechTakesNoImageNorOption}}}}}},
      {EngineType::RapidocrOnnx,
       {.install =
            [&] {
              media_root.install_ocr_server();
              return media_root.root();
            },
        .files = {},
        .answer_folder = "rapidocr",
        .left_out = {{Capability::Perceive,
                      {{"model", LeftOut::RecognisesTheMediaAlone},
                       {"format", LeftOut::KindOnlyChecked},
                       {"prompt", LeftOut::RecognisesTheMediaAlone},
                       {"system", LeftOut::RecognisesTheMediaAlone},
                       {"temperature", LeftOut::RecognisesTheMediaAlone},
                       {"max_tokens", LeftOut::RecognisesTheMediaAlone}}}},
        .wrong_media = {{Capability::Perceive, {{"format", "wav"}, {"media", "RIFF-not-an-image"}}}}}},
  };

  std::size_t resident = 0;
  for (auto value : EngineType::all()) {
    const EngineDescription& row = describe(value);
    if (row.run.residency != RunDescription::Residency::Resident) continue;
    ++resident;
    SCOPED_TRACE(std::string(row.type.as_str()));
    const auto stand_in = stand_ins.find(value);
    if (stand_in == stand_ins.end()) {
      ADD_FAILURE() << "engine " << row.type.as_str()
                    << " has no stand-in program: add one to tests/fakes and its row to this test's table";
      continue;
    }
    launch_and_serve(fx, row, stand_in->second, models);
  }
  EXPECT_GT(resident, 0u);
}

// A realistic output of an engine's kind, as its stand-in writes it, and what the engine must
// hand back of it.
struct RealisticOutput {
  // How the stand-in writes it ("control.json"), and its size.
  json::json control;
  std::uint64_t bytes = 0;
  // What is missing from what the engine gave back; none when all of it was kept.
  std::function<std::optional<std::string>(const std::string& given)> missing;
};

// Three hours of two speakers, a segment every four seconds.
constexpr int kSegments = 2700;

// The JSON of such a transcription as crispasr writes it (-oj): every segment must come back.
RealisticOutput long_transcription() {
  json::json segments = json::json::array();
  for (int i = 0; i < kSegments; ++i)
    segments.push_back({{"id", i},
                        {"speaker", fmt::format("SPEAKER_{:02}", i % 2)},
                        {"start", 4.0 * i},
                        {"end", 4.0 * i + 3.75},
                        {"text", fmt::format("第{}段：今天的会议讨论了下一季度的推理节点扩容计划。", i)}});
  const std::string text = json::json{{"segments", segments}, {"language", "zh"}}.dump();
  return {.control = {{"json", text}},
          .bytes = text.size(),
          .missing = [text](const std::string& given) -> std::optional<std::string> {
            if (given == text) return std::nullopt;
            const auto doc = json::json::parse(given, nullptr, false);
            const std::size_t kept = doc.is_object() && doc.contains("segments") && doc["segments"].is_array()
                                         ? doc["segments"].size()
                                         : 0;
            return fmt::format("{} of {} segments kept ({} of {} bytes)", kept, kSegments, given.size(), text.size());
          }};
}

// The largest image sd-cli makes (4096 x 4096, four channels) stored without compression: the
// whole file must come back.
RealisticOutput largest_image() {
  constexpr std::uint64_t kSide = 4096;
  const std::uint64_t bytes = kSide * (kSide * 4 + 1) + 1024;
  return {.control = {{"output_size", bytes}},
          .bytes = bytes,
          .missing = [bytes](const std::string& given) -> std::optional<std::string> {
            if (given.size() == bytes && given.starts_with("\x89PNG")) return std::nullopt;
            return fmt::format("{} of {} bytes of the PNG kept", given.size(), bytes);
          }};
}

// An engine run per request: its stand-in program and a model it runs, and what this test
// expects of its row (never read from the row under test).
struct RunStandIn {
  // Installs the program where the row's run finds it under the engine root; its folder, where
  // its "control.json" steers it.
  std::function<fs::path()> install;
  // The test model's files (written under the models folder) and its engine parameters.
  std::vector<ModelFileSpec> files;
  std::map<std::string, std::string> recipe;
  // The row's output bound, and the largest output of the engine's kind a task may bring.
  std::uint64_t output_bound = 0;
  std::function<RealisticOutput()> realistic;
};

// Sends each capability's request the row serves through the instance; the first error, or
// what the last one gave back.
Result<std::string> serve_each(AppFixture& fx, const EngineDescription& row, const EngineInstance& inst,
                               const Terms& terms = {}) {
  Result<std::string> given = std::string();
  for (Capability c : kAllCapabilities) {
    if (!row.capabilities.has(c) || !holds(inst, c)) continue;
    const auto request = requests().find(c);
    if (request == requests().end())
      return err_text("no request of the capability " + std::string(capability_name(c)) + " in this test's table");
    auto answer = request->second(fx, inst, terms);
    if (!answer.ok()) return err_text(std::string(capability_name(c)) + ": " + answer.error().message);
    given = std::move(answer).value();
  }
  return given;
}

bool within(const fs::path& p, const fs::path& dir) {
  const auto rel = p.lexically_normal().lexically_relative(dir.lexically_normal());
  return !rel.empty() && *rel.begin() != "..";
}

// Every path the stand-in was handed (an absolute argument) lies in the models folder or the
// private folder "run": the request's files never go anywhere else.
void expect_paths_within(const fs::path& dir, const fs::path& models, const fs::path& private_dir) {
  for (const auto& rec : testing::FakeMediaRoot::records(dir, "argv.jsonl")) {
    for (const auto& arg : rec["argv"]) {
      const std::string a = arg.get<std::string>();
      if (!a.starts_with("/")) continue;
      EXPECT_TRUE(within(a, models) || within(a, private_dir))
          << "the run was handed " << a << ", a file neither of the model nor in the private folder run/";
    }
  }
}

// The run's checks from this test's table: the output bound, and a realistic output of the kind
// served whole.
void expect_realistic_output(AppFixture& fx, const EngineDescription& row, const RunStandIn& stand_in,
                             const fs::path& dir, const EngineInstance& inst) {
  EXPECT_EQ(row.run.output_max_bytes, stand_in.output_bound) << "the row's output bound";
  const RealisticOutput out = stand_in.realistic();
  EXPECT_GE(stand_in.output_bound, out.bytes + out.bytes / 4)
      << "the bound holds the largest realistic output with room";
  testing::FakeMediaRoot::set_control(dir, out.control);
  auto given = serve_each(fx, row, inst);
  ASSERT_TRUE(given.ok()) << "a realistic output (" << out.bytes << " bytes) refused: " << given.error();
  const auto missing = out.missing(given.value());
  EXPECT_FALSE(missing.has_value()) << "the engine's reader dropped part of a realistic output: " << *missing;
  testing::FakeMediaRoot::set_control(dir, json::json::object());
}

// A request whose task was cancelled before its run: the child is killed at the first tick,
// long before the run's time-out.
void expect_cancel_stops_the_child(AppFixture& fx, const EngineDescription& row, const fs::path& dir,
                                   const EngineInstance& inst) {
  const std::string task = "cancel-" + std::string(row.type.as_str());
  fx.state.cancelled_tasks.with([&](std::set<std::string>& s) { s.insert(task); });
  testing::FakeMediaRoot::set_control(dir, {{"sleep_s", 600}});
  auto cancelled = serve_each(fx, row, inst, Terms{.task_id = task, .timeout_secs = 30});
  EXPECT_TRUE(!cancelled.ok() && cancelled.error().ends_with("task cancelled"))
      << (cancelled.ok() ? std::string("served") : cancelled.error());
  EXPECT_EQ(run_once::running_request_children(), 0u);
  testing::FakeMediaRoot::set_control(dir, json::json::object());
}

// A request's media goes back once the engine has written its file for the run: while the child
// runs, the process holds less than half the clip beside what it held before.
void expect_clip_given_back_while_running(AppFixture& fx, const EngineDescription& row, const fs::path& dir,
                                          const EngineInstance& inst) {
  constexpr std::uint64_t kClip = 24ull << 20;
  for (Capability c : kAllCapabilities) {
    if (!row.capabilities.has(c) || !holds(inst, c) || !takes_media(c) || !requests().contains(c)) continue;
    SCOPED_TRACE(std::string(capability_name(c)) + ": the clip given back once its file is written");
    const auto keys = member_keys().at(c);
    const auto media = std::find_if(keys.begin(), keys.end(), [](const MemberMark& m) { return m.media; });
    const std::string task = fmt::format("clip-run-{}-{}", row.type.as_str(), capability_name(c));
    testing::FakeMediaRoot::set_control(dir, {{"sleep_s", 600}});
    Terms terms{.task_id = task, .timeout_secs = 300};
    std::string clip = media->distinct;
    clip.resize(kClip, 'x');
    terms.members[media->name] = std::move(clip);
    const std::uint64_t before = live_heap_bytes();
    auto answer = send_async(fx, inst, requests().at(c), terms);
    ASSERT_TRUE(testing::wait_until([&] { return run_once::running_request_children() >= 1 || finished(answer); }));
    ASSERT_FALSE(finished(answer)) << "the run ended before its child slept";
    const std::uint64_t during = live_heap_bytes();
    fx.state.cancelled_tasks.with([&](std::set<std::string>& s) { s.insert(task); });
    fx.state.task_cancel_marked.notify_waiters();
    (void)answer.get();
    fx.state.cancelled_tasks.with([&](std::set<std::string>& s) { s.erase(task); });
    testing::FakeMediaRoot::set_control(dir, json::json::object());
    const std::uint64_t grown = during > before ? during - before : 0;
    EXPECT_LT(grown, kClip / 2) << "the engine held " << grown << " bytes while its run went on, for a clip of "
                                << kClip << " bytes: the clip was not given back once its file was written";
  }
}

// Each model file replaced by a folder: the instance is not ready, and a request is refused
// before the start; the executable gone: not ready.
void expect_each_file_checked(AppFixture& fx, const EngineDescription& row, const RunStandIn& stand_in,
                              const fs::path& root, const fs::path& models, const EngineInstance& inst) {
  for (const ModelFileSpec& f : stand_in.files) {
    SCOPED_TRACE("model file " + f.filename + " replaced by a folder");
    const fs::path p = models / f.filename;
    fs::remove(p);
    fs::create_directory(p);
    EXPECT_FALSE(artifacts_ready(fx.handle(), inst));
    auto refused = serve_each(fx, row, inst);
    EXPECT_TRUE(!refused.ok() && refused.error().find("模型文件未通过安全检查") != std::string::npos)
        << (refused.ok() ? std::string("served") : refused.error());
    fs::remove(p);
    std::ofstream(p) << "test model " << f.role;
  }
  const fs::path exe = executable_path(root, row.type);
  const fs::path aside = exe.string() + ".aside";
  fs::rename(exe, aside);
  EXPECT_FALSE(artifacts_ready(fx.handle(), inst)) << "ready without its executable";
  fs::rename(aside, exe);
  EXPECT_TRUE(artifacts_ready(fx.handle(), inst));
}

// The row's run for the stand-in's test model, checked; each capability's request served by the
// stand-in through the engine's own code; then the checks above, and an output one byte past the
// row's bound refused unread.
void run_and_serve(AppFixture& fx, const EngineDescription& row, const RunStandIn& stand_in, const fs::path& root,
                   const fs::path& models) {
  const fs::path dir = stand_in.install();
  core::Config config;
  config.modelsDir = models.string();
  config.engineDir = root.string();
  fx.state.config.set(config);
  for (const ModelFileSpec& f : stand_in.files) std::ofstream(models / f.filename) << "test model " << f.role;
  const std::string model_id = "m-" + std::string(row.type.as_str());
  fx.state.engine_params.with(
      [&](std::map<std::string, std::map<std::string, std::string>>& m) { m[model_id] = stand_in.recipe; });
  const fs::path private_dir = fx.shell.data_dir() / "run";

  // The run, as every request of the engine starts from it.
  auto run = run_from_row(fx.handle(), row.type, stand_in.files, Terms{.task_id = "t-run", .timeout_secs = 77});
  ASSERT_TRUE(run.ok()) << run.error();
  EXPECT_EQ(run->exe(), util::path_text(executable_path(root, row.type)));
  EXPECT_EQ(run->engine_root(), root);
  for (const ModelFileSpec& f : stand_in.files)
    EXPECT_TRUE(std::find(run->model_files().begin(), run->model_files().end(), models / f.filename) !=
                run->model_files().end())
        << "model file " << f.filename << " (" << f.role << ") not listed: not checked before the start";
  EXPECT_EQ(run->output_max_bytes(), row.run.output_max_bytes);
  EXPECT_EQ(run->work_dir(), private_dir);
  EXPECT_EQ(run->task_id(), std::optional<std::string>("t-run"));
  EXPECT_EQ(run->timeout_secs(), 77u);

  auto inst = std::make_shared<EngineInstance>();
  inst->model_id = model_id;
  inst->engine_type = row.type;
  inst->files = stand_in.files;
  auto attached = row.attach(fx.handle(), *inst);
  ASSERT_TRUE(attached.ok()) << attached.error();
  EXPECT_TRUE(artifacts_ready(fx.handle(), *inst)) << "the stand-in and the model's files are in place";
  for (Capability c : kAllCapabilities)
    if (row.capabilities.has(c) && !holds(*inst, c)) ADD_FAILURE() << "the test model holds no " << capability_name(c);

  auto served = serve_each(fx, row, *inst);
  EXPECT_TRUE(served.ok()) << served.error();
  expect_paths_within(dir, models, private_dir);
  expect_realistic_output(fx, row, stand_in, dir, *inst);
  expect_cancel_stops_the_child(fx, row, dir, *inst);
  expect_clip_given_back_while_running(fx, row, dir, *inst);
  expect_each_file_checked(fx, row, stand_in, root, models, *inst);

  testing::FakeMediaRoot::set_control(dir, {{"output_size", row.run.output_max_bytes + 1}});
  auto past = serve_each(fx, row, *inst);
  EXPECT_TRUE(!past.ok() &&
              past.error().find(fmt::format("文件过大（上限 {} 字节）", row.run.output_max_bytes)) != std::string::npos)
      << (past.ok() ? std::string("an output past the bound was taken") : past.error());
  testing::FakeMediaRoot::set_control(dir, {{"exit", 1}});
  auto failed = serve_each(fx, row, *inst);
  EXPECT_TRUE(!failed.ok() && failed.error().find("退出码 1") != std::string::npos)
      << (failed.ok() ? std::string("a run that exited 1 was taken") : failed.error());
  testing::FakeMediaRoot::set_control(dir, json::json::object());
  EXPECT_EQ(run_once::running_request_children(), 0u);
}

TEST(EngineContract, EveryPerRequestRowRunsItsStandInAndServesEachCapability) {
  AppFixture fx;
  const fs::path models = fx.shell.root() / "models";
  fs::create_directories(models);
  testing::FakeMediaRoot media_root;
  // The stand-in of every engine type run per request, and what this test expects of its row.
  const std::map<EngineType::Value, RunStandIn> stand_ins = {
      {EngineType::CrispasrCpp,
       {.install = [&] { return media_root.install_crispasr(); },
        .files = {{"main", "asr.gguf"}, {"speaker_embed", "titanet.gguf"}},
        .recipe = {{"backend", "cpu"}, {"chunkSeconds", "30"}, {"maxNewTokens", "256"}},
        .output_bound = 32ull << 20,
        .realistic = long_transcription}},
      {EngineType::SdCpp,
       {.install = [&] { return media_root.install_sd_cli(); },
        .files = {{"main", "z.gguf"}, {"vae", "vae.st"}, {"text_encoder", "te.gguf"}},
        .recipe = {{"steps", "4"}, {"cfgScale", "1.0"}, {"width", "64"}, {"height", "32"}},
        .output_bound = 96ull << 20,
        .realistic = largest_image}},
  };

  std::size_t per_request = 0;
  for (auto value : EngineType::all()) {
    const EngineDescription& row = describe(value);
    if (row.run.residency != RunDescription::Residency::PerRequest) continue;
    ++per_request;
    SCOPED_TRACE(std::string(row.type.as_str()));
    const auto stand_in = stand_ins.find(value);
    if (stand_in == stand_ins.end()) {
      ADD_FAILURE() << "engine " << row.type.as_str()
                    << " has no stand-in program: add one to tests/fakes and its row to this test's table";
      continue;
    }
    run_and_serve(fx, row, stand_in->second, media_root.root(), models);
  }
  EXPECT_GT(per_request, 0u);
}

}  // namespace
}  // namespace orvanta::engine
