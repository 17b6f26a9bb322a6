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

#include "util/result.hpp"
#include "util/runtime.hpp"

namespace orvanta::engine {

// The size past which an engine log is rotated, at a start and while it is written.
inline constexpr std::uintmax_t kEngineLogRotateBytes = 10'485'760;
// Rotated generations kept beside the log.
inline constexpr int kEngineLogGenerations = 3;
// How long a caller that reads the log after its child exited waits for the copy to end.
inline constexpr std::chrono::milliseconds kLogDrainLimit{2000};

// Shifts the generations of `log` (.log.3 dropped, .log.2 -> .log.3, .log.1 -> .log.2, the log
// -> .log.1); false when a rename failed.
bool shift_log_generations(const std::filesystem::path& log);

class EngineLogPipe {
 public:
  // Opens (creating with mode 0600) the log for appending, then the pipe, and starts the copy.
  // A folder someone else could change (util/trusted_folder.hpp) is refused, and only a file of
  // the user's own is written: anything else at the name is removed first, never followed.
  // `rotate_bytes`: the size no file of the log passes (a single piece larger than that is
  // written whole into a fresh file). The error is the system's text.
  static Result<std::shared_ptr<EngineLogPipe>> open(const std::filesystem::path& log,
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
