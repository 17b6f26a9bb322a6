#pragma once
// Runs a vendor GPU tool found on the executable search path and collects its standard output.
// A tool that hangs (a wedged driver) is killed when the time-out passes, so detection never
// blocks its callers for longer than that.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace orvanta::gpu {

struct ToolOutput {
  std::string out;     // standard output as bytes
  bool exited = false;  // ended by exit() (not by a signal)
  int code = 0;         // exit code when exited
  bool success() const { return exited && code == 0; }
};

// Blocking. Standard input is empty, standard error is discarded, the environment is inherited;
// the tool runs in "/" (an empty or relative entry of PATH is looked up there). nullopt when the program cannot be started or did not finish within
// `timeout` (it is then killed with its whole process group).
std::optional<ToolOutput> run_tool(const std::string& name, const std::vector<std::string>& args,
                                   std::chrono::milliseconds timeout);

}  // namespace orvanta::gpu
