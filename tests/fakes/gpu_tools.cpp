#include "gpu_tools.hpp"

#include <cstdlib>
#include <fstream>

namespace orvanta::testing {

namespace fs = std::filesystem;

fs::path fake_nvml_library() { return ORVANTA_FAKE_NVML; }
fs::path fake_nvml_library_without_v2() { return ORVANTA_FAKE_NVML_NO_V2; }

FakeGpuTools::FakeGpuTools(bool nvidia, bool rocm) {
  const fs::path src = ORVANTA_FAKE_GPU_TOOLS_DIR;
  if (nvidia) fs::copy_file(src / "nvidia-smi", dir() / "nvidia-smi");
  if (rocm) fs::copy_file(src / "rocm-smi", dir() / "rocm-smi");
  // Remembered only when PATH was set, so that the destructor can tell an unset variable from an
  // empty one.
  if (const char* p = std::getenv("PATH")) old_path_ = p;
  ::setenv("PATH", dir().c_str(), 1);
}

FakeGpuTools::~FakeGpuTools() {
  if (old_path_) ::setenv("PATH", old_path_->c_str(), 1);
  else ::unsetenv("PATH");
}

void FakeGpuTools::write(const std::string& name, const std::string& text) const {
  // Truncates, so a later script replaces the earlier one.
  std::ofstream(dir() / name, std::ios::binary | std::ios::trunc) << text;
}

void FakeGpuTools::query(const std::string& out, int code) const {
  write("query.out", out);
  write("query.rc", std::to_string(code) + "\n");
}

void FakeGpuTools::banner(const std::string& out, int code) const {
  write("banner.out", out);
  write("banner.rc", std::to_string(code) + "\n");
}

std::string FakeGpuTools::banner_with_cuda(const std::string& version) {
  return "+-----------------------------------------------------------------------------------------+\n"
         "| NVIDIA-SMI 535.104.05             Driver Version: 535.104.05   CUDA Version: " + version + "     |\n"
         "|-----------------------------------------+------------------------+----------------------+\n";
}

void FakeGpuTools::rocm(const std::string& out, int code) const {
  write("rocm.out", out);
  write("rocm.rc", std::to_string(code) + "\n");
}

// The file is an empty marker; its name carries the meaning.
void FakeGpuTools::hang(const std::string& which) const { write(which + ".hang", ""); }

std::vector<std::string> FakeGpuTools::calls() const {
  std::vector<std::string> out;
  // With no log yet the stream fails to open and the list comes back empty.
  std::ifstream in(dir() / "calls.log");
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

}  // namespace orvanta::testing
