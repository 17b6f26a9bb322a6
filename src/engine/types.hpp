#pragma once
// Engine types, model files and the record of one loaded model (an engine instance).
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/capabilities.hpp"
#include "engine/ports.hpp"
#include "engine/process.hpp"
#include "inference/calibrator.hpp"
#include "inference/gate.hpp"
#include "util/enum_values.hpp"
#include "util/json.hpp"

namespace orvanta::engine {

// The engine kinds (all()). Usable like an enumeration (==) with their text forms; what each one
// is and does is its row in engine/descriptions.hpp.
class EngineType {
 public:
  enum Value : std::uint8_t { LlamaCpp, AudioCpp, RapidocrOnnx, CrispasrCpp, SdCpp };

  // The text form of a value, also the key of the engine's package record and of its page label.
  // Empty past the last value; no default, so a value without its text form does not compile.
  static constexpr std::string_view key_of(Value v) {
    switch (v) {
      case LlamaCpp: return "llama_cpp";
      case AudioCpp: return "audio_cpp";
      case RapidocrOnnx: return "rapidocr_onnx";
      case CrispasrCpp: return "crispasr_cpp";
      case SdCpp: return "sd_cpp";
    }
    return {};
  }

  constexpr EngineType() = default;
  constexpr EngineType(Value v) : v_(v) {}  // NOLINT: implicit on purpose
  constexpr operator Value() const { return v_; }  // NOLINT
  constexpr Value value() const { return v_; }

  // key_of(value()).
  constexpr std::string_view as_str() const { return key_of(v_); }
  // Its row's display name.
  std::string_view display_name() const;
  // Its row's runtime folder under the engine root.
  std::string_view runtime_subdir() const;
  // Exact, case-sensitive match of a string form.
  static std::optional<EngineType> from_value(std::string_view text);

  // Every type, in the order of its values.
  static constexpr auto all() { return util::named_values<Value, key_of>(); }

 private:
  Value v_ = LlamaCpp;
};

// One file of a model; filename is relative to the models directory.
struct ModelFileSpec {
  std::string role;
  std::string filename;
  bool operator==(const ModelFileSpec&) const = default;
};

// The first file of the role, or none.
const ModelFileSpec* file_with_role(const std::vector<ModelFileSpec>& files, std::string_view role);

// One loaded model on one engine. Shared between the registry and every task, watchdog and
// command working on it; the atomics are updated in place without a lock.
struct EngineInstance {
  std::string model_id;
  std::vector<ModelFileSpec> files;
  SharedProcess process;
  std::shared_ptr<std::atomic<std::uint64_t>> generation;
  std::shared_ptr<inference::ConcurrencyGate> gate;
  std::shared_ptr<inference::ThroughputCalibrator> calibrator;  // slot-sized engines only
  double t_idle = 0.0;
  double t_full = 0.0;
  std::atomic<std::uint64_t> last_failure_ms{0};
  std::atomic<std::uint64_t> last_trip_ms{0};
  // One slot per capability (its row in engine::kCapabilities); the engine's attach fills those
  // it holds.
  std::shared_ptr<ChatExecutor> chat;
  std::shared_ptr<MediaPerceiver> perceiver;
  std::shared_ptr<SpeechSynthesizer> synthesizer;
  std::shared_ptr<DecisionExecutor> decider;
  // The engine's slot count ("-np"). Written by restarts, read by the heartbeat and the sizing
  // on other threads; written together with the admission limit under sizing_mu (see
  // engine::apply_sizing).
  std::atomic<std::uint32_t> launch_concurrency{0};
  std::atomic<std::uint32_t> effective_concurrency{0};
  std::atomic<std::uint32_t> candidate_concurrency{0};
  std::atomic<std::uint32_t> candidate_streak{0};
  std::atomic<std::uint32_t> running_tasks{0};
  std::atomic<std::uint32_t> failure_count{0};
  std::atomic<std::uint32_t> trip_count{0};
  std::uint16_t port = 0;
  EngineType engine_type;
  std::atomic<bool> tripping{false};
  std::atomic<bool> probe_failed{false};

  // Set once by the take-down, so a second take-down of the same instance does nothing.
  std::atomic<bool> taken_down{false};
  // Set for good once the instance is taken down or unloaded (see retire_instance).
  std::atomic<bool> retired{false};
  // Keeps the instance's port out of alloc_port while the instance lives.
  PortClaim port_claim;

  // Orders a restart's or a mode switch's new sizing (slots, admission limit, effective
  // concurrency) against the heartbeat's re-decision of the effective concurrency: each new
  // sizing advances sizing_epoch, and a re-decision made from an older sizing is dropped.
  std::mutex sizing_mu;
  std::uint64_t sizing_epoch = 0;  // guarded by sizing_mu
  // Held by a restart of the instance for its whole run: restarts take turns.
  util::AsyncMutex restart_turn;
};

using InstancePtr = std::shared_ptr<EngineInstance>;

}  // namespace orvanta::engine

template <>
struct orvanta::json::Reader<orvanta::engine::ModelFileSpec> {
  static Result<orvanta::engine::ModelFileSpec> read(const Value& v);
};
