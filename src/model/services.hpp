#pragma once
// What the model store calls in other subsystems, gathered in one place so each call can be
// replaced (by tests) or pointed at its owner in one line.
#include <filesystem>
#include <functional>
#include <string>

#include "core/shell.hpp"
#include "core/sizing_types.hpp"
#include "util/result.hpp"

namespace orvanta::model {

struct Services {
  // Reads the architecture numbers of a finished main model file. Empty: nothing is cached.
  std::function<Result<inference::ModelArch, std::string>(const std::filesystem::path&)> read_arch;
  // This machine's id when the shared state holds none yet.
  std::function<std::string(const core::AppHandle&)> machine_id;
};

// The services of the running program.
Services default_services();

}  // namespace orvanta::model
