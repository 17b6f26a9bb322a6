#pragma once
// How to start one engine child.
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace orvanta::engine {

struct LaunchSpec {
  std::string exe;                                        // path of the executable
  std::vector<std::string> args;                          // in order
  std::vector<std::pair<std::string, std::string>> env;   // added to the inherited environment
  std::filesystem::path log_path;                         // receives stdout and stderr
  std::string health_path;                                // "/health", "/healthz"
  std::uint64_t ready_window = 0;                         // seconds (health attempts)
  std::uint16_t port = 0;                                 // 127.0.0.1 port
  // The engine root the executable was found in; the executable may not lead out of it (see
  // check_engine_executable). Empty: the file system's root.
  std::filesystem::path engine_root;
  // The model files the engine is handed (every role): each must pass util::untrusted_file_error
  // (the file, and the folders it lies in) right before the start, or the start is refused.
  std::vector<std::filesystem::path> model_files;
};

}  // namespace orvanta::engine
