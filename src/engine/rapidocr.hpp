#pragma once
// RapidOcrEngine: text recognition in images, served by ocr_server.py run by the Python of the
// engine package. Each perceive call is one HTTP request to the server.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/shell.hpp"
#include "engine/capabilities.hpp"
#include "engine/launch_spec.hpp"
#include "engine/process.hpp"
#include "util/result.hpp"

namespace orvanta::engine {

class RapidOcrEngine final : public MediaPerceiver, public std::enable_shared_from_this<RapidOcrEngine> {
 public:
  RapidOcrEngine(core::AppHandle app, SharedProcess process, std::uint16_t port)
      : app_(std::move(app)), process_(std::move(process)), port_(port) {}

  // The most a recognition gives back: the texts of a page of dense print many times over. Past
  // it the answer is refused.
  static constexpr std::uint64_t kMaxOutputBytes = 1ull << 20;

  static Result<LaunchSpec> build_launch_spec(const core::AppHandle& app, const std::filesystem::path& engine_dir,
                                              const std::string& model_id, std::uint16_t port);

  util::Task<EngineResult<std::string>> perceive(PerceptionRequest request) override;

  // Images only: "image..." or png, jpg, jpeg, bmp, webp, in any letter case.
  static bool accepts_format(std::string_view format);
  // The recognised text of a 2xx answer: the strings of "texts" joined by line feeds and
  // trimmed; empty when there is no such array. Fails when the body is not JSON.
  static Result<std::string> read_reply(std::string_view body);

 private:
  core::AppHandle app_;
  SharedProcess process_;
  std::uint16_t port_ = 0;
};


}  // namespace orvanta::engine
