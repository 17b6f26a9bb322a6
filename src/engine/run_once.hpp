#pragma once
// What the engines that run one child per request share (sd-cli, crispasr): the recipe's number
// and flag rules, the run id, the client's private folder for per-request files, the shared
// engine log, and running the child under a deadline with the cancellation ticker.
//
// Per-request files live in "run" under the application data directory (mode 0700), never in
// the shared temporary folder: the folder is refused when it is a symbolic link or belongs to
// someone else, files are created exclusively with mode 0600 without following a link, and
// every name passes safe_join. Children of abandoned requests are killed; those still running
// at exit are ended by end_request_children.
#include <chrono>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/shell.hpp"
#include "engine/child.hpp"
#include "engine/engine_log.hpp"
#include "engine/types.hpp"
#include "util/disk_space.hpp"
#include "util/result.hpp"
#include "util/runtime.hpp"

namespace orvanta::engine {
namespace run_once {
class RunSpec;

// What stops a run: the task whose cancel kills the child (none for a self-probe's run), and the
// time-out after which it is killed. It is made from the request being served alone, so a run
// cannot be built without them.
class RunStop {
 public:
  template <class Request>
    requires requires(const Request& r) {
      { r.task_id } -> std::convertible_to<std::optional<std::string>>;
      { r.timeout_secs } -> std::convertible_to<std::uint64_t>;
    }
  RunStop(const Request& request)  // NOLINT(google-explicit-constructor)
      : task_id(request.task_id), timeout_secs(request.timeout_secs) {}

 private:
  friend class RunSpec;
  std::optional<std::string> task_id;
  std::uint64_t timeout_secs = 0;
};
}  // namespace run_once
Result<run_once::RunSpec> run_from_row(const core::AppHandle& app, EngineType type,
                                       const std::vector<ModelFileSpec>& files, const run_once::RunStop& stop);
}  // namespace orvanta::engine

namespace orvanta::engine::run_once {

using EngineParams = std::map<std::string, std::string>;

// Decimal digits, optionally after one "+"; nothing else; at most `max`.
std::optional<std::uint64_t> parse_number(std::string_view text, std::uint64_t max);
// On only for "true" in any mix of letter case.
bool flag_on(std::string_view text);

// "模型 {} 缺生成配方（engineParams 为空：服务端 model_meta 配置缺失或未下发）"
std::string recipe_missing(std::string_view model_id);
// `key` as listed in a reader's key list, checked while compiling: a recipe reader names each key
// it reads through this, so its list (what the values table is checked against) holds them all.
consteval std::string_view listed_key(std::span<const std::string_view> keys, std::string_view key) {
  for (std::string_view k : keys)
    if (k == key) return k;
  throw "a key its reader's key list leaves out";
}
Result<std::string> recipe_string(const EngineParams& m, std::string_view model_id, std::string_view key);
// A whole number of the recipe within [lo, hi]: the missing-key text, "模型 {} 配方键 {} 非法数值"
// for anything parse_number refuses, "模型 {} 配方键 {} 超出范围（{} 至 {}）" outside the bound.
Result<std::uint64_t> recipe_number(const EngineParams& m, std::string_view model_id, std::string_view key,
                                    std::uint64_t lo, std::uint64_t hi);

// A decimal as the client reads one from the platform: an optional "-", digits, then at most one
// "." and digits; no exponent, no spaces, no "inf" or "nan", at most 32 characters.
std::optional<double> parse_decimal(std::string_view text);
// An optional decimal key of the recipe within [lo, hi]: none when the key is missing, the texts
// of recipe_number otherwise.
Result<std::optional<double>> recipe_decimal(const EngineParams& m, std::string_view model_id, std::string_view key,
                                             double lo, double hi);
// A name the engine reads as one word of its own option (a sampler, a backend): 1 … kMaxNameBytes
// of ASCII letters, digits, "_", "-", "+" and ".", not beginning with "-" (no option of its own).
inline constexpr std::size_t kMaxNameBytes = 64;
bool safe_name(std::string_view text);
// An optional key of the recipe read as such a name: none when the key is missing,
// "模型 {} 配方键 {} 取值不受支持" otherwise.
Result<std::optional<std::string>> recipe_name(const EngineParams& m, std::string_view model_id,
                                               std::string_view key);
// An optional key of the recipe handed to the engine whole as the value of one option: at most
// kMaxArgumentBytes of UTF-8 without a control character ("" included); none when the key is
// missing, "模型 {} 配方键 {} 超出范围（至多 {} 字节）" or "… 取值不受支持" otherwise.
inline constexpr std::size_t kMaxArgumentBytes = 4096;
Result<std::optional<std::string>> recipe_argument(const EngineParams& m, std::string_view model_id,
                                                   std::string_view key);
// The client's own text of a number read by parse_decimal: the shortest that reads back the same.
std::string decimal_text(double v);
// The model's engine parameters; the no-recipe error when none or empty.
Result<EngineParams> engine_params(const core::AppHandle& app, std::string_view model_id);

// The task id, or "run-{ms since the epoch}".
std::string run_id(const std::optional<std::string>& task_id);

// The private folder, created when missing; refused when it is not a plain directory of ours, and
// in a refused data folder (core::data_folder_to_write, whose text is the error) nothing is made.
Result<std::filesystem::path> private_dir(const core::AppHandle& app);
// A file name in the private folder; the name must be a plain name.
Result<std::filesystem::path> private_path(const core::AppHandle& app, std::string_view name);
// The free space every per-request file leaves on the private folder's disk.
inline constexpr std::uint64_t kPrivateDiskFloorBytes = util::kDiskFloorBytes;
// That floor, its free space read as this application's hooks say (Hooks::private_free_bytes).
util::DiskFloor private_disk_floor(const core::AppHandle& app);
// Writes bytes to a new file (an old entry of that name is removed first), created exclusively
// with mode 0600 and without following a symbolic link. The disk keeps `floor` free: without
// room for the bytes above it nothing is written, and a write that would pass it stops; either
// gives "磁盘剩余空间不足（需保留 {} MiB），未写入". Otherwise the error is the system's text. A
// failed write leaves no file.
Status<> write_private_file(const std::filesystem::path& path, std::string_view bytes, util::DiskFloor floor);
// Removes the files named when it goes out of scope (failures ignored) unless released.
class FileSweeper {
 public:
  FileSweeper() = default;
  ~FileSweeper();
  FileSweeper(const FileSweeper&) = delete;
  FileSweeper& operator=(const FileSweeper&) = delete;
  void add(std::filesystem::path p) { paths_.push_back(std::move(p)); }

 private:
  std::vector<std::filesystem::path> paths_;
};
void remove_quietly(const std::filesystem::path& p);

// The shared engine log "logs/{name}" under the application data directory, its folder created
// when missing, opened by EngineLogPipe::open (which judges the data folder first): a child's standard output and error reach it through an EngineLogPipe, which
// rotates it as it is written past kEngineLogRotateBytes (engine/engine_log.hpp). `out` and
// `err` are the pipe's write end, which run_child closes once its child is spawned.
struct LogFds {
  std::string name;  // "sd-cpp.log", named in the text of a failed exit
  int out = -1;
  int err = -1;
  std::shared_ptr<EngineLogPipe> pipe;
  LogFds() = default;
  LogFds(const LogFds&) = delete;
  LogFds& operator=(const LogFds&) = delete;
  LogFds(LogFds&&) noexcept = default;
};
Result<LogFds> open_engine_log(const core::AppHandle& app, std::string_view name);

// One run of a per-request engine's child. What the engine's row and its model give, the
// executable and the engine root it lies in, every model file (each checked right before the
// start), the bound of what the run may leave as its output and the working folder its files of
// the request go in, and what stops it (the task's cancel, the time-out), is set by
// engine::run_from_row (engine/descriptions.hpp) alone: no engine builds a run by hand. The
// engine adds its arguments and the text of its time-out.
class RunSpec {
 public:
  std::vector<std::string> args;
  std::string timeout_text;  // the error at the deadline

  const std::string& exe() const { return exe_; }
  // "sd-cli", "crispasr": the row's executable name, for the start and wait errors.
  const std::string& tool() const { return tool_; }
  const std::filesystem::path& engine_root() const { return engine_root_; }  // see LaunchSpec::engine_root
  const std::vector<std::filesystem::path>& model_files() const { return model_files_; }  // see LaunchSpec::model_files
  std::uint64_t output_max_bytes() const { return output_max_bytes_; }
  const std::filesystem::path& work_dir() const { return work_dir_; }
  // The task polled for cancellation every 5 s, first at once; none for a self-probe's run.
  const std::optional<std::string>& task_id() const { return stop_.task_id; }
  std::uint64_t timeout_secs() const { return stop_.timeout_secs; }

  // A file of the request in the working folder; the name must be a plain name.
  Result<std::filesystem::path> file(std::string_view name) const;
  // Writes a file of the request in the working folder (write_private_file, with the private
  // folder's disk floor of `app`); its path.
  Result<std::filesystem::path> write_file(const core::AppHandle& app, std::string_view name,
                                           std::string_view bytes) const;
  // The run's output file, read whole when it is a regular file of the working folder of at most
  // output_max_bytes(); a larger one is refused unread ("{path}: 文件过大（上限 {} 字节）"), one
  // elsewhere unread ("{path}: 不在私有目录 run/ 中").
  Result<std::string> read_output(const std::filesystem::path& path) const;

 private:
  friend Result<RunSpec> engine::run_from_row(const core::AppHandle& app, EngineType type,
                                              const std::vector<ModelFileSpec>& files, const run_once::RunStop& stop);
  explicit RunSpec(RunStop stop) : stop_(std::move(stop)) {}
  std::string exe_;
  std::string tool_;
  std::filesystem::path engine_root_;
  std::vector<std::filesystem::path> model_files_;
  std::uint64_t output_max_bytes_ = 0;
  std::filesystem::path work_dir_;
  RunStop stop_;
};
// Starts the child with its output going to the log and waits for it, then for the log to hold
// all of its output (at most kLogDrainLimit). A run ends well only when the child exited with
// status 0; else the error is "task cancelled" or the time-out text after the child was killed
// and reaped, "{tool} 退出码 {code}（详见 {log name}）" for a child that exited otherwise (-1 for
// one a signal ended). A start failure, or an executable that check_engine_executable refuses,
// gives "启动 {tool} 失败（{exe}）: {reason}". An abandoned call kills its child.
util::Task<Status<>> run_child(core::AppHandle app, RunSpec run_spec, const LogFds& log);

// The exit code for the messages: the code, or -1 when a signal ended the child.
int exit_code_of(const ExitInfo& info);

// Kills every child of a request that still runs (exit handling).
void end_request_children();
// Children of requests that are running now (for tests).
std::size_t running_request_children();

}  // namespace orvanta::engine::run_once
