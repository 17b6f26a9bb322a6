#pragma once
// Ending engine servers left over from an earlier run: on the port of each engine start
// (reclaim_port_if_occupied) and once at start-up (sweep_orphans_at_startup). What was ended
// is reported to the platform as "orphan_reclaimed"; the sweep's reports wait in a process-wide
// queue until the link has been acknowledged (flush_pending_reports).
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/shell.hpp"
#include "util/result.hpp"
#include "util/runtime.hpp"

namespace orvanta::engine {

inline constexpr std::chrono::milliseconds kTermGrace{10'000};
inline constexpr std::chrono::milliseconds kKillGrace{5'000};
inline constexpr std::chrono::milliseconds kExitPoll{500};
inline constexpr std::chrono::seconds kLsofTimeout{10};

// (executable path, command line with arguments joined by single blanks)
struct ProcessIdentity {
  std::string exe;
  std::string cmdline;
  bool operator==(const ProcessIdentity&) const = default;
};

// Frees the port for an engine start: succeeds when it is free or was held by one of the
// client's engine servers (ended with SIGTERM, then SIGKILL); fails with a text otherwise. An
// engine that was ended is reported to the platform through the application's link.
util::Task<Status<>> reclaim_port_if_occupied(core::AppHandle app, std::uint16_t port);

// With this on, reclaim_port_if_occupied ends only processes that this process started itself
// and treats any other holder of the port as foreign. Test runs turn it on, so that they never
// end an engine of another run or of a client running on the same machine; off by default.
void reclaim_only_own_children(bool on);

// Something accepts a TCP connection on 127.0.0.1:port.
bool port_occupied(std::uint16_t port);
// The first listener's pid as `lsof -nP -iTCP:{port} -sTCP:LISTEN -t` tells it (run for at
// most kLsofTimeout), run in "/". Blocking.
std::optional<std::int32_t> listener_pid(std::uint16_t port);
// From /proc; ("", "") for a missing process. A " (deleted)" suffix of the executable link
// (the file was replaced on disk) is dropped.
ProcessIdentity process_identity(pid_t pid);
// llama-server, audiocpp_server (with or without ".exe"), or python/python3/python.exe running
// ocr_server.py.
bool engine_exe_name_matches(std::string_view exe, std::string_view cmdline);
// Equal once all trailing "/" are removed from each.
bool same_engine_dir(std::string_view a, std::string_view b);
// The process exists and has not exited (a zombie counts as gone).
bool process_alive(pid_t pid);
util::Task<bool> await_port_free(std::uint16_t port, std::chrono::milliseconds timeout);
util::Task<bool> await_process_exit(pid_t pid, std::chrono::milliseconds timeout);

// Engine servers whose executable lies under one of dirs and that started (whole seconds)
// before the client. nullopt when the process table or the client's start time cannot be read.
// Blocking.
std::optional<std::vector<std::pair<std::uint32_t, std::string>>> collect_orphan_pids(
    const std::vector<std::string>& dirs);
// The same against a given start time (seconds since the epoch).
std::optional<std::vector<std::pair<std::uint32_t, std::string>>> collect_orphan_pids_before(
    const std::vector<std::string>& dirs, std::uint64_t start_sec);
// Start time of a process in whole seconds since the epoch.
std::optional<std::uint64_t> process_start_sec(pid_t pid);

// SIGTERM, up to 10 s, SIGKILL, up to 5 s.
util::Task<void> terminate_pid(pid_t pid);

// The directories the sweep visits: the configured engine root and the default one (once when
// they are the same; empty texts skipped).
std::vector<std::string> sweep_dirs(const core::AppHandle& app);
util::Task<void> sweep_orphans_at_startup(core::AppHandle app);
// The sweep against a given client start time (seconds since the epoch); nullopt: unknown.
util::Task<void> sweep_orphans(core::AppHandle app, std::optional<std::uint64_t> client_start_sec);

void queue_pending_report(std::string message);
std::vector<std::string> pending_reports();  // a copy, for tests
void flush_pending_reports(const core::AppHandle& app);

}  // namespace orvanta::engine
