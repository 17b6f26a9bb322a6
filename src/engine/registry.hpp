#pragma once
// The engine instance registry (AppState::engines, keyed by model id) and the instance builder.
// The registry's mutex is held only for one map operation; visits work on a snapshot.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/shell.hpp"
#include "engine/types.hpp"
#include "util/result.hpp"

namespace orvanta::engine {

std::vector<InstancePtr> registry_all(const core::AppHandle& app);
InstancePtr registry_get(const core::AppHandle& app, const std::string& model_id);
// Registers the instance under its model id. An id that is already registered is refused with
// "模型已加载，请先卸载" and the registered instance stays.
Status<> registry_insert(const core::AppHandle& app, InstancePtr inst);
// Removes and gives the instance registered under the id.
InstancePtr registry_remove(const core::AppHandle& app, const std::string& model_id);
// Removes the entry only when it is this very instance; true when it was removed.
bool registry_remove_if_same(const core::AppHandle& app, const InstancePtr& inst);
// Marks the instance as out of service for good: its process holder refuses every later start,
// its gate closes (every task waiting at it, and every later one, ends with a failed result;
// permits already held stay valid), the breaker ignores its failures, its watchdog ends and a
// later take-down does nothing. Called by every path that retires an instance (the take-down,
// unloading, stopping the node, the registration replay's removal), before they stop the engine
// under the process lock (a restart that takes the lock afterwards then finds the holder
// retired and starts nothing).
void retire_instance(EngineInstance& inst);
// A new sizing of the instance: the slot count (when given), the admission limit (at least 1)
// and the effective concurrency, written together and advancing the instance's sizing epoch.
void apply_sizing(EngineInstance& inst, std::optional<std::uint32_t> launch_concurrency, std::uint32_t gate);
// The slot count and the sizing epoch it belongs to.
struct SizingView {
  std::uint32_t launch_concurrency = 0;
  std::uint64_t epoch = 0;
};
SizingView read_sizing(EngineInstance& inst);
// Sets the effective concurrency and the admission limit to `target` unless a new sizing was
// applied since `epoch` (the decision was made from an older slot count); false then.
bool apply_effective_if_current(EngineInstance& inst, std::uint64_t epoch, std::uint32_t target);
std::map<std::string, std::uint32_t> effective_map(const core::AppHandle& app);
// Wrapping u32 sum; 0 for an empty registry.
std::uint32_t total_effective_concurrency(const core::AppHandle& app);
// The slot-sized instance (an engine whose slots are sized, llama_cpp) with the lowest port (the
// first met wins a tie).
InstancePtr primary_slot_sized(const core::AppHandle& app);
// Withdraws the gate of every registered instance (inference::ConcurrencyGate::withdraw): its
// waiting tasks, and each that comes until it resumes, are turned away at once.
void withdraw_all_gates(const core::AppHandle& app);
std::filesystem::path engine_subdir(std::filesystem::path root, EngineType type);

// What an instance is built from.
struct InstanceBuild {
  std::string model_id;
  EngineType engine_type;
  std::uint16_t port = 0;
  std::vector<ModelFileSpec> files;
  std::uint32_t launch_concurrency = 0;     // the engine's slot count
  std::uint32_t effective_concurrency = 0;  // the admission limit
  double seed_tok_s = 0.0;                  // the calibrator's first throughput (slot-sized engines)
  double ema_alpha = 0.0;                   // and its smoothing weight
  double t_idle = 0.0;
  double t_full = 0.0;
};
// Builds an unregistered instance whose process holder holds no child yet.
Result<InstancePtr> build_instance(const core::AppHandle& app, InstanceBuild b);

// The decision family that the files of a llama model carry.
struct DecisionFamily {
  enum class Kind { None, Surt, Pellan };
  Kind kind = Kind::None;
  // Surt: head, tokenizer. Pellan: readout, readout_manifest, calibration, tokenizer.
  std::vector<std::string> paths;
};
// Reads the roles of the files; the paths are joined onto models_dir. Fails with the texts of a
// mixed or incomplete family, or when a file name is not a plain name.
Result<DecisionFamily> choose_decision_family(const std::filesystem::path& models_dir,
                                              const std::vector<ModelFileSpec>& files);

}  // namespace orvanta::engine
