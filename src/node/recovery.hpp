#pragma once
// Automatic recovery after an eviction: repair the engines by the eviction code, register again
// and wait for the platform's answer, up to six attempts with growing pauses.
#include <array>
#include <chrono>
#include <string>

#include "core/shell.hpp"

namespace orvanta::node::recovery {

inline constexpr int kMaxAttempts = 6;
inline constexpr std::chrono::seconds kAckWait{90};
inline constexpr std::array<std::chrono::seconds, 5> kPauses{std::chrono::seconds(30), std::chrono::seconds(60),
                                                             std::chrono::seconds(300), std::chrono::seconds(900),
                                                             std::chrono::seconds(1800)};

// Starts the recovery task unless one is recorded.
void start_recovery(const core::AppHandle& app, const std::string& code);
// Every registration acknowledgement; forwarded to a running recovery.
void on_register_result(const core::AppHandle& app, bool success, const std::string& code);
// Takes the recorded recovery out and aborts it (going offline); no "recovery-failed".
void abort_recovery(const core::AppHandle& app);

}  // namespace orvanta::node::recovery
