#pragma once
// The constructors of the media engines (sd-cli, crispasr, the speech and OCR sidecars) as the
// instance builder reaches them, and the exit handling of their per-request children.
#include <memory>

#include "engine/hooks.hpp"

namespace orvanta::engine {

class MediaEngineFactory : public EngineFactory {
 public:
  Result<std::shared_ptr<SpeechSynthesizer>> audiocpp(const core::AppHandle& app, std::uint16_t port,
                                                      SharedProcess process,
                                                      const std::vector<ModelFileSpec>& files) override;
  Result<std::shared_ptr<MediaPerceiver>> rapidocr(const core::AppHandle& app, std::uint16_t port,
                                                   SharedProcess process) override;
  Result<std::shared_ptr<MediaPerceiver>> crispasr(const core::AppHandle& app,
                                                   const std::vector<ModelFileSpec>& files) override;
  Result<std::shared_ptr<SpeechSynthesizer>> sd(const core::AppHandle& app,
                                                const std::vector<ModelFileSpec>& files) override;
};

// Installs MediaEngineFactory as the engine factory (start-up).
void install_media_engines();
// Kills the children of sd-cli and crispasr requests still running (exit).
void end_media_children();

}  // namespace orvanta::engine
