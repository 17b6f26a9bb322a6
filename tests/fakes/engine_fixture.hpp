#pragma once
// The fake llama-server installed under a temporary engine root, with helpers to steer it and
// to read what it recorded. See tests/fakes/fake_llama_server/main.cpp for the knobs.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/launch_spec.hpp"
#include "recording_shell.hpp"
#include "util/json.hpp"

namespace orvanta::testing {

// The built fake executable.
std::filesystem::path fake_llama_server_binary();

class FakeEngineRoot {
 public:
  FakeEngineRoot();
  FakeEngineRoot(const FakeEngineRoot&) = delete;
  FakeEngineRoot& operator=(const FakeEngineRoot&) = delete;

  // The engine root (its "llama" subdirectory holds llama-server).
  const std::filesystem::path& root() const { return tmp_.path(); }
  std::filesystem::path exe() const { return root() / "llama" / "llama-server"; }
  std::filesystem::path record_dir() const { return root() / "record"; }
  std::filesystem::path control_file() const { return root() / "control.json"; }
  std::filesystem::path model_path() const { return root() / "model.gguf"; }

  // Replaces the control file (read by the fake at every request); keys are the knob names in
  // lower case.
  void set_control(const json::json& knobs) const;
  // The environment that points a fake at this root's control file and record folder, plus
  // extra FAKE_LLAMA_* settings given as {"NAME", "value"}.
  std::vector<std::pair<std::string, std::string>> env(
      std::vector<std::pair<std::string, std::string>> extra = {}) const;
  // A launch of the installed fake on `port`. The readiness window counts health attempts a
  // clock second apart, and the tests scale their clocks down (1 s of it is 5 ms of real time in
  // some): the default is wide enough that a slow start on a loaded machine still fits, and the
  // wait ends as soon as the fake answers. Tests of the window itself pass their own.
  static constexpr std::uint64_t kWideReadyWindow = 6000;
  engine::LaunchSpec launch_spec(std::uint16_t port, std::uint64_t ready_window = kWideReadyWindow,
                          std::vector<std::pair<std::string, std::string>> extra_env = {}) const;

  // Records of the fakes started with this root's environment.
  std::vector<json::json> argv_records() const;
  std::vector<json::json> request_records() const;
  std::size_t count_requests(std::string_view path) const;
  // Where a fake launched with {"HEALTH_COUNT_FILE", health_count_file()} counts the health
  // probes it answered, and that count (0 before the first answer).
  std::filesystem::path health_count_file() const { return root() / "health-answers"; }
  std::size_t health_answers() const;

 private:
  TempDir tmp_;
};

// Starts a process directly (not through the engine runtime), as an earlier run of the client
// would have left it. Returns its pid; the caller reaps it with reap().
pid_t spawn_detached_process(const std::filesystem::path& exe, const std::vector<std::string>& args,
                             const std::vector<std::pair<std::string, std::string>>& env);
// Kills (when still running) and reaps a process started by spawn_detached_process.
void reap(pid_t pid, bool kill_first = true);
// Waits (bounded) until something accepts connections on 127.0.0.1:port.
bool wait_listening(std::uint16_t port, std::chrono::milliseconds limit = std::chrono::seconds(10));
// Waits (bounded) until a process has exited (gone or a zombie).
bool wait_exited(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(10));
// A listening socket of this process on a free port of the engine port range: (fd, port); fd -1
// when none could be had.
std::pair<int, std::uint16_t> listen_on_free_port();
// Leaves the closed end of a finished connection on 127.0.0.1:port, as a busy machine has on
// its ports: a listener with SO_REUSEADDR accepts one connection, closes its end first and is
// closed itself; its end stays in TIME-WAIT for a minute. False when the port could not be had.
bool leave_closed_connection_on(std::uint16_t port);
// Children of this process that have exited and were never reaped.
std::vector<pid_t> zombie_children();

}  // namespace orvanta::testing
