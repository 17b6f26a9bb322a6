#pragma once
// The media engine stand-ins (tests/fakes/media_tools) installed under a temporary engine root
// where the engines look for them, with helpers to steer them and read what they recorded.
#include <filesystem>
#include <string>
#include <vector>

#include "recording_shell.hpp"
#include "util/json.hpp"

namespace orvanta::testing {

class FakeMediaRoot {
 public:
  FakeMediaRoot() = default;
  FakeMediaRoot(const FakeMediaRoot&) = delete;
  FakeMediaRoot& operator=(const FakeMediaRoot&) = delete;

  // The engine root.
  const std::filesystem::path& root() const { return tmp_.path(); }
  // Installs the one-run tool as "sd_cpp/sd-cli" or "crispasr/crispasr"; gives its folder.
  std::filesystem::path install_sd_cli() const;
  std::filesystem::path install_crispasr() const;
  // "audiocpp/audiocpp_server".
  std::filesystem::path install_audiocpp_server() const;
  // "rapidocr/ocr_server.py" and the real python3 at "rapidocr/python/bin/python3".
  std::filesystem::path install_ocr_server() const;

  // Replaces "control.json" in a tool's folder.
  static void set_control(const std::filesystem::path& dir, const json::json& knobs);
  // The JSON lines of a record file in a tool's folder ("argv.jsonl", "requests.jsonl").
  static std::vector<json::json> records(const std::filesystem::path& dir, const std::string& file);

 private:
  std::filesystem::path install(const std::string& script, const std::string& subdir, const std::string& name) const;
  TempDir tmp_;
};

// The python3 of the PATH.
std::filesystem::path real_python3();

}  // namespace orvanta::testing
