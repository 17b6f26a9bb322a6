// Running a vendor tool found on the executable search path.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "fakes/temp_dir.hpp"
#include "gpu/tool.hpp"

namespace orvanta::gpu {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A tool of that name another user put in the folder the client was started from (one every
// user may write, as /tmp is) is never run, though PATH has an empty entry, which stands for
// the working folder. The test is a process of its own; the folder and PATH are put back.
TEST(GpuTool, NeverTakenFromTheClientsWorkingFolder) {
  testing::TempDir dir;
  fs::permissions(dir.path(), fs::perms(01777));
  const fs::path marker = dir.path() / "planted-ran";
  const fs::path tool = dir.path() / "orvanta-test-gpu-tool";
  std::ofstream(tool) << "#!/bin/sh\ntouch '" << marker.native() << "'\necho planted\n";
  fs::permissions(tool, fs::perms(0755));
  const fs::path before = fs::current_path();
  const char* path = std::getenv("PATH");
  const std::string saved = path ? path : "";
  fs::current_path(dir.path());
  ::setenv("PATH", (":" + saved).c_str(), 1);
  const auto out = run_tool("orvanta-test-gpu-tool", {}, 10s);
  ::setenv("PATH", saved.c_str(), 1);
  fs::current_path(before);
  EXPECT_FALSE(out.has_value());
  EXPECT_FALSE(fs::exists(marker));
}

}  // namespace
}  // namespace orvanta::gpu
