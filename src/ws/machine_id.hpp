#pragma once
// This machine's id towards the platform.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/shell.hpp"

namespace orvanta::ws {

// The first non-empty content (white space trimmed) of "/etc/machine-id", then
// "/var/lib/dbus/machine-id", then "machine_id" in the application data directory; otherwise a
// new random UUID (v4) as 32 lower-case hex digits, saved to that last file (a failed save is
// ignored). Never fails.
std::string get_machine_id(const core::AppHandle& app);

// The same with the system files given (tests).
std::string get_machine_id_from(const std::vector<std::filesystem::path>& system_files,
                                const std::optional<std::filesystem::path>& own_file);

}  // namespace orvanta::ws
