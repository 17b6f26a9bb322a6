#pragma once
// The GPU vendor tools on a test PATH. FakeGpuTools installs the stand-in `nvidia-smi` and/or
// `rocm-smi` scripts (tests/fakes/fake_gpu) into a temporary folder, makes that folder the whole
// PATH while it lives (absent tools are really absent), and scripts their answers. The fake
// NVIDIA library paths are fake_nvml_library() and fake_nvml_library_without_v2().
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "recording_shell.hpp"

namespace orvanta::testing {

std::filesystem::path fake_nvml_library();
std::filesystem::path fake_nvml_library_without_v2();

class FakeGpuTools {
 public:
  FakeGpuTools(bool nvidia, bool rocm);
  ~FakeGpuTools();
  FakeGpuTools(const FakeGpuTools&) = delete;
  FakeGpuTools& operator=(const FakeGpuTools&) = delete;

  // The `nvidia-smi --query-gpu=...` call: its standard output and exit code.
  void query(const std::string& out, int code = 0) const;
  // The `nvidia-smi` call without arguments.
  void banner(const std::string& out, int code = 0) const;
  // A usual banner line reporting this CUDA version.
  static std::string banner_with_cuda(const std::string& version);
  void rocm(const std::string& out, int code = 0) const;
  // Makes a call never finish: "query", "banner" or "rocm".
  void hang(const std::string& which) const;

  // Every call so far, one line each: the tool's name and its arguments.
  std::vector<std::string> calls() const;
  const std::filesystem::path& dir() const { return tmp_.path(); }

 private:
  void write(const std::string& name, const std::string& text) const;
  TempDir tmp_;
  std::optional<std::string> old_path_;
};

}  // namespace orvanta::testing
