#pragma once
// The engines' logs. A child's standard output and error go into a pipe, never straight into the
// file: a thread of the client copies what comes into the log and rotates the log as it writes,
// so that no file passes its size (the log becomes ".log.1", ".log.1" ".log.2", ".log.2" ".log.3";
// the old ".log.3" goes). An engine that runs for weeks or prints without end keeps at most four
// files of that size. Children that write to one log (two llama-server instances, two runs of
// sd-cli) share its writer, so their rotations never cross.
//
// The thread sleeps in read() while the child is silent (no timer, no polling: nothing runs at
// idle) and ends once every holder of the write end (the child, whatever it started) has closed
// it, after copying everything. It writes on a thread of its own, never on the runtime's.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include "util/result.hpp"
#include "util/runtime.hpp"

namespace orvanta::core {
struct AppHandle;
}

namespace orvanta::engine {

// The size past which an engine log is rotated, at a start and while it is written.
inline constexpr std::uintmax_t kEngineLogRotateBytes = 10'485'760;
// Rotated generations kept beside the log.
inline constexpr int kEngineLogGenerations = 3;
// How long a caller that reads the log after its child exited waits for the copy to end.
inline constexpr std::chrono::milliseconds kLogDrainLimit{2000};

// The engine log `name` ("llama-server.log") in the data folder's logs/, for a reader: the data
// folder judged as for a write (core::data_folder_to_write, whose text is the error) and logs/
// held to the folder rule (util/trusted_folder.hpp: "日志目录不安全：…"). Nothing is made.
Result<std::filesystem::path> engine_log_path(const core::AppHandle& app, std::string_view name);

// Rotates the engine log `name` once it has reached kEngineLogRotateBytes (.log.3 dropped, .log.2
// -> .log.3, .log.1 -> .log.2, the log -> .log.1), as an engine's start does: only where
// engine_log_path allows, right after it judged the folders; elsewhere nothing is touched.
void rotate_engine_log(const core::AppHandle& app, std::string_view name);

class EngineLogPipe {
 public:
  // Opens the engine log `name` in the data folder's logs/ for appending, then the pipe, and
  // starts the copy. This is the one way an engine's output reaches the disk, so every start
  // passes the data folder's judgement right before it writes there: a refused data folder
  // (core::data_folder_to_write) fails with its refusal's text, and nothing is made, renamed or
  // removed in it. Otherwise logs/ is made when missing (mode 0700), a logs/ someone else could
  // change is refused (util/trusted_folder.hpp), a log at its size is rotated, and only a file of
  // the user's own is written (created mode 0600): anything else at the name is removed first,
  // never followed. Each rotation while the copy writes judges logs/ again, and one that no
  // longer keeps the rule is not renamed in: the file is emptied instead. `rotate_bytes`: the size
  // no file of the log passes (a single piece larger than that is written whole into a fresh
  // file). Else the error says what failed, in Chinese.
  static Result<std::shared_ptr<EngineLogPipe>> open(const core::AppHandle& app, std::string_view name,
                                                     std::uintmax_t rotate_bytes = kEngineLogRotateBytes);
  ~EngineLogPipe();
  EngineLogPipe(const EngineLogPipe&) = delete;
  EngineLogPipe& operator=(const EngineLogPipe&) = delete;

  // The write end for the child's standard output and error (close-on-exec in the client); -1
  // once closed.
  int writer() const { return writer_; }
  // Closes the client's copy of the write end: called once the child was spawned (or was not),
  // so that the copy ends with the child.
  void close_writer();
  // Waits until everything written was copied and the copy ended, at most `limit` of real time;
  // whether it ended.
  util::Task<bool> drained(std::chrono::milliseconds limit = kLogDrainLimit) const;
  bool finished() const;

  struct State;

 private:
  EngineLogPipe(int writer, std::shared_ptr<State> state) : writer_(writer), state_(std::move(state)) {}
  int writer_ = -1;
  std::shared_ptr<State> state_;
};

}  // namespace orvanta::engine
