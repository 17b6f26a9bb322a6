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
  // The engine's log in the data folder's logs/ ("llama-server.log"), which receives its standard
  // output and error: a name, never a path, so that the start places it only where the data
  // folder's judgement allows (EngineLogPipe::open).
  std::string log_file;
  std::string health_path;                                // "/health", "/healthz"
  std::uint64_t ready_window = 0;                         // seconds (health attempts)
  std::uint16_t port = 0;                                 // 127.0.0.1 port
  // The engine root the executable was found in; the executable may not lead out of it (see
  // check_engine_executable). Empty: the file system's root.
  std::filesystem::path engine_root;
  // The model files the engine is handed (every role): each must pass util::untrusted_file_error
  // (the file, and the folders it lies in) right before the start, or the start is refused.
  std::vector<std::filesystem::path> model_files;
  // What the start asks of the engine, in the user's words ("模型 m，上下文 4096（2 个并发 × 2048）"),
  // named by the error of an engine that exits before it is ready. Empty: nothing is named.
  std::string asked;
  // Where the kernel's memory kills are counted (util::memory_kills), so that an engine it killed
  // for want of memory is said as such. Empty: "/".
  std::filesystem::path memory_root;
};

// Puts the model first into what the start asks: "模型 {id}" or "模型 {id}，{asked}".
inline void name_asked_model(LaunchSpec& s, const std::string& model_id) {
  s.asked = s.asked.empty() ? "模型 " + model_id : "模型 " + model_id + "，" + s.asked;
}

}  // namespace orvanta::engine
