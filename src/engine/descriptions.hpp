#pragma once
// One row per engine kind: everything the folders above the engine runtime need to know of an
// engine (its package, how it runs and is checked, how it is sized and probed, how its instance
// is made), so that none of them asks which engine it is. A new engine is its value and text
// form in EngineType, one row in descriptions.cpp and its own file (CONTRIBUTING.md, "An engine,
// and a new kind of request", lists every step).
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/shell.hpp"
#include "engine/launch_spec.hpp"
#include "engine/run_once.hpp"
#include "engine/types.hpp"
#include "util/enum_values.hpp"
#include "util/result.hpp"

namespace orvanta::engine {

// What the engine's package brings, and how it sits under the engine root.
struct PackageDescription {
  enum class Shape {
    Flat,    // loose files, placed straight into the runtime folder
    Rooted,  // one folder, found in the unpacked archive and moved whole to the runtime folder
  };
  // The executable, relative to the runtime folder (may hold "/").
  std::string_view exe_name;
  Shape shape = Shape::Rooted;
  // The same package serves every GPU platform: asked for with this backend. Empty: the backend
  // of the detected GPU.
  std::string_view fixed_backend;
  // Its version record is also kept in the configuration's engineVersion and engineBuildNo (as
  // it was before packages were recorded per engine).
  bool legacy_config_fields = false;
  // The installation runs "<exe> --version" once to verify it.
  bool version_check = false;
  // In an engine root the user chose, the runtime is the user's own: not upgraded automatically.
  bool user_owned_in_custom_root = false;
};

// What a resident engine's command line and surroundings (`LaunchSpec`) are built from.
struct LaunchInputs {
  const core::AppHandle& app;
  const std::string& model_id;
  const std::vector<ModelFileSpec>& files;
  std::filesystem::path models_dir;
  std::filesystem::path engine_root;
  std::uint16_t port = 0;
  std::uint32_t np = 1;
  // The detected GPU's platform name; none when no GPU was detected.
  std::optional<std::string> platform;
};

// How the engine runs.
struct RunDescription {
  enum class Residency {
    Resident,    // a server child started with the load and kept running
    PerRequest,  // a command-line child started per request
  };
  Residency residency = Residency::Resident;
  // Resident: the readiness and health path of its server.
  std::string_view health_path;
  // Resident: builds its `LaunchSpec`.
  Result<LaunchSpec> (*launch_spec)(const LaunchInputs&) = nullptr;
  // PerRequest: what the engine needs in place beyond what artifacts_ready() checks of every
  // such engine (its executable and every file of its model), when anything; it can only add.
  bool (*also_ready)(const core::AppHandle&, const EngineInstance&) = nullptr;
  // The most the engine gives back to one request, which the task's memory holds while its engine
  // works: PerRequest, what a run's output file may hold (a larger one is refused unread);
  // Resident, what its server's answer may carry (a chat's content and reasoning, a product's
  // bytes, a recognition's text; past it the answer is refused as it comes). Every row states it.
  std::uint64_t output_max_bytes = 0;
  // The engine's log in the data folder's logs/ ("llama-server.log"): a resident launch's
  // `log_file`, the log a run once per request opens. Every row names it, and the files guide
  // names it in its engine logs row.
  std::string_view log_file;
  // Takes GPU memory: counted by the VRAM check before a load.
  bool uses_vram = true;
};

// A set of values of an enumeration numbered from 0.
template <class E>
class KindSet {
 public:
  constexpr KindSet() = default;
  constexpr KindSet(std::initializer_list<E> es) {
    for (E e : es) add(e);
  }
  constexpr void add(E e) { bits_ |= bit(e); }
  constexpr bool has(E e) const { return (bits_ & bit(e)) != 0; }
  constexpr bool empty() const { return bits_ == 0; }
  constexpr bool meets(KindSet o) const { return (bits_ & o.bits_) != 0; }

 private:
  static constexpr std::uint64_t bit(E e) { return std::uint64_t{1} << static_cast<unsigned>(e); }
  std::uint64_t bits_ = 0;
};

// The self-probe run once an instance is loaded; model/ holds the probe of each kind.
struct ProbeDescription {
  enum class Kind { Chat, Speech, Ocr, Transcription, Image };
  Kind kind = Kind::Chat;
  // The time allowed for the whole probe; every row names its own (none stops the build).
  std::chrono::seconds limit{0};
};

// A kind of request an engine serves: the capabilities through which tasks and the self-probe
// reach an engine (capabilities.hpp), one slot of EngineInstance each. Each is its value here,
// its name in capability_name and its row in kCapabilities.
enum class Capability : std::uint8_t { Chat, Perceive, Synthesize, Decide };

// The capability's name (for messages); empty past the last value. No default: a capability
// without its case does not compile, and kAllCapabilities follows from it.
constexpr std::string_view capability_name(Capability c) {
  switch (c) {
    case Capability::Chat: return "chat";
    case Capability::Perceive: return "perceive";
    case Capability::Synthesize: return "synthesize";
    case Capability::Decide: return "decide";
  }
  return {};
}

// Every capability, in the order of its values.
inline constexpr auto kAllCapabilities = util::named_values<Capability, capability_name>();

// Whether an answer of a capability that came back empty (empty_answer, capabilities.hpp) is a
// failed one. Every row states it.
enum class EmptyAnswer : std::uint8_t { Unstated, Fails, Stands };

// A capability's row: its interface (capabilities.hpp), the slot that holds it, the probes that
// call it, whether its answer streams and whether an empty one fails.
template <class I>
struct CapabilityRow {
  using Interface = I;
  Capability capability;
  // What it does, in the user's words: a task of a kind it serves, sent to a model whose engine
  // does not hold it, fails with "引擎 … 不支持<label>（…）".
  std::string_view label;
  // The instance's slot that holds it.
  std::shared_ptr<I> EngineInstance::*slot = nullptr;
  // The probes that reach an engine through it (the chat probe calls the decider of a decision
  // engine, and reads a chat engine's stream itself).
  KindSet<ProbeDescription::Kind> probed_by;
  // Its answer comes piece by piece while the engine works (a chat's token callback): the house
  // sends a task's pieces to the platform, numbered, with the closing piece (PieceStream,
  // task/serving_stream.hpp), and the link's hold-back reaches the engine, whose exchange is
  // stream_from_server (sidecar.hpp) for a resident one, which hands each piece on (PieceSink).
  bool streams = false;
  // An empty answer: a failure, which the house gives for every engine of the capability
  // (attach_from_row), or an answer that stands.
  EmptyAnswer empty_answer = EmptyAnswer::Unstated;
};

// One row per capability, in the order of its values (a capability without its row, or rows out
// of order, do not compile). holds() and probe_capabilities() follow from it.
inline constexpr std::tuple kCapabilities{
    CapabilityRow<ChatExecutor>{.capability = Capability::Chat,
                                .label = "自回归推理",
                                .slot = &EngineInstance::chat,
                                .probed_by = {ProbeDescription::Kind::Chat},
                                .streams = true,
                                .empty_answer = EmptyAnswer::Fails},
    CapabilityRow<MediaPerceiver>{
        .capability = Capability::Perceive,
        .label = "媒体感知",
        .slot = &EngineInstance::perceiver,
        .probed_by = {ProbeDescription::Kind::Ocr, ProbeDescription::Kind::Transcription},
        // An image without writing reads as no text.
        .empty_answer = EmptyAnswer::Stands},
    CapabilityRow<SpeechSynthesizer>{
        .capability = Capability::Synthesize,
        .label = "语音合成",
        .slot = &EngineInstance::synthesizer,
        .probed_by = {ProbeDescription::Kind::Speech, ProbeDescription::Kind::Image},
        // A product without a byte is none.
        .empty_answer = EmptyAnswer::Fails},
    CapabilityRow<DecisionExecutor>{.capability = Capability::Decide,
                                    .label = "决策读出",
                                    .slot = &EngineInstance::decider,
                                    .probed_by = {ProbeDescription::Kind::Chat},
                                    .empty_answer = EmptyAnswer::Fails},
};

// Calls f with each row of kCapabilities, in order.
template <class F>
constexpr void for_each_capability(F&& f) {
  std::apply([&](const auto&... row) { (f(row), ...); }, kCapabilities);
}

static_assert(std::tuple_size_v<decltype(kCapabilities)> == kAllCapabilities.size(),
              "every capability has its row in kCapabilities");
static_assert(
    [] {
      bool in_order = true;
      std::size_t i = 0;
      for_each_capability([&](const auto& row) { in_order = in_order && row.capability == kAllCapabilities[i++]; });
      return in_order;
    }(),
    "the rows of kCapabilities in the order of Capability's values");
static_assert(
    [] {
      bool complete = true;
      for_each_capability([&](const auto& row) { complete = complete && row.slot != nullptr; });
      return complete;
    }(),
    "every row of kCapabilities has its slot");
static_assert(
    [] {
      bool complete = true;
      for_each_capability([&](const auto& row) { complete = complete && !row.label.empty(); });
      return complete;
    }(),
    "every row of kCapabilities has its label");
static_assert(
    [] {
      bool stated = true;
      for_each_capability([&](const auto& row) { stated = stated && row.empty_answer != EmptyAnswer::Unstated; });
      return stated;
    }(),
    "every row of kCapabilities states whether an empty answer fails");

// The row of kCapabilities of the capability C (the rows are in the order of the values).
template <Capability C>
constexpr const auto& capability_row() {
  return std::get<static_cast<std::size_t>(C)>(kCapabilities);
}

using CapabilitySet = KindSet<Capability>;

// Whether the capability's answer streams, and what its empty answer is (its row's).
constexpr bool streams(Capability c) {
  bool s = false;
  for_each_capability([&](const auto& row) { s = s || (row.capability == c && row.streams); });
  return s;
}
constexpr EmptyAnswer empty_answer_of(Capability c) {
  EmptyAnswer e = EmptyAnswer::Unstated;
  for_each_capability([&](const auto& row) {
    if (row.capability == c) e = row.empty_answer;
  });
  return e;
}

// The failure of an empty answer of a capability whose row says it fails
// ("<label>无产出：引擎返回空结果"): the slot's (attach_from_row), and a task's whose step made an
// empty result of its engine's answer.
std::string empty_answer_failure(Capability c);

// Whether the instance's slot of the capability is filled.
bool holds(const EngineInstance& inst, Capability c);

// The capabilities the probe of a kind calls: those whose rows name it in probed_by.
constexpr CapabilitySet probe_capabilities(ProbeDescription::Kind kind) {
  CapabilitySet set;
  for_each_capability([&](const auto& row) {
    if (row.probed_by.has(kind)) set.add(row.capability);
  });
  return set;
}

struct EngineDescription {
  EngineType type;  // its text form (as_str) is the key of its package record
  // "llama.cpp", ...
  std::string_view display_name;
  // "llama", ...: the runtime folder under the engine root.
  std::string_view runtime_subdir;
  PackageDescription package;
  RunDescription run;
  ProbeDescription probe;
  // Serves chat with slots ("-np"): sized from the model and the GPU at load and on a mode
  // switch, with a throughput calibrator and the heartbeat's re-decision of its concurrency;
  // its starts are shown as the page's llama status; a forced offline restarts it (others are
  // reset in place).
  bool slot_sized = false;
  // Keeps a table of voices, refreshed from the catalog after each registration.
  bool voice_table = false;
  // The capabilities its instances may hold: `attach` fills no other slot, the probe of its kind
  // calls one of them, and the page has a label for its key.
  CapabilitySet capabilities;
  // Gives the instance (whose process holder, port and files are set) its capabilities.
  Status<> (*attach)(const core::AppHandle&, EngineInstance&) = nullptr;
};

const EngineDescription& describe(EngineType type);

// The row's attach, then the house's rules over each slot it filled: a capability whose row says
// an empty answer fails has its slot's empty answers fail ("<label>无产出：引擎返回空结果"),
// whatever the engine's own code gives. Every instance's capabilities are attached through it.
Status<> attach_from_row(const core::AppHandle& app, const EngineDescription& row, EngineInstance& inst);

// The launch of a resident engine as far as its row gives it (its health path): every builder of
// a resident engine's LaunchSpec starts from it, so no engine writes its row's values again.
LaunchSpec launch_from_row(EngineType type);

// The run of an engine run per request as far as its row, the model and the request give it:
// the executable under the configured engine root and that root, every file of the model (under
// the configured models folder, each checked right before the start), the row's output bound, the
// private folder "run" as the working folder of the request's files, and what stops it (`stop`,
// made from the request: its task's cancel and its time-out). Every per-request engine builds its
// runs through it (run_once::RunSpec has no other maker); the error is a model file name that is
// no plain name, or the private folder refused.
Result<run_once::RunSpec> run_from_row(const core::AppHandle& app, EngineType type,
                                       const std::vector<ModelFileSpec>& files, const run_once::RunStop& stop);

// Whether an instance of an engine run per request can run (it is loaded, and replayed as
// loaded, only then): its executable under the configured engine root is a regular file, every
// file of its model is one an engine may be handed (util::is_trusted_file), and its row's
// also_ready, when it has one, agrees.
bool artifacts_ready(const core::AppHandle& app, const EngineInstance& inst);

// The engine's executable under the engine root: root / runtime folder / executable name.
std::filesystem::path executable_path(const std::filesystem::path& engine_root, EngineType type);

}  // namespace orvanta::engine
