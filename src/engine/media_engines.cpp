#include "engine/media_engines.hpp"

#include "engine/audiocpp.hpp"
#include "engine/crispasr.hpp"
#include "engine/rapidocr.hpp"
#include "engine/run_once.hpp"
#include "engine/sd.hpp"

namespace orvanta::engine {

Result<std::shared_ptr<SpeechSynthesizer>> MediaEngineFactory::audiocpp(const core::AppHandle& app,
                                                                        std::uint16_t port, SharedProcess process,
                                                                        const std::vector<ModelFileSpec>& files) {
  return std::shared_ptr<SpeechSynthesizer>(std::make_shared<AudiocppEngine>(app, port, std::move(process), files));
}

Result<std::shared_ptr<MediaPerceiver>> MediaEngineFactory::rapidocr(const core::AppHandle&, std::uint16_t port,
                                                                     SharedProcess process) {
  return std::shared_ptr<MediaPerceiver>(std::make_shared<RapidOcrEngine>(std::move(process), port));
}

Result<std::shared_ptr<MediaPerceiver>> MediaEngineFactory::crispasr(const core::AppHandle& app,
                                                                     const std::vector<ModelFileSpec>& files) {
  auto e = CrispasrEngine::create(app, files);
  if (!e.ok()) return make_err(std::move(e).error());
  return std::shared_ptr<MediaPerceiver>(std::move(e).value());
}

Result<std::shared_ptr<SpeechSynthesizer>> MediaEngineFactory::sd(const core::AppHandle& app,
                                                                  const std::vector<ModelFileSpec>& files) {
  auto e = SdEngine::create(app, files);
  if (!e.ok()) return make_err(std::move(e).error());
  return std::shared_ptr<SpeechSynthesizer>(std::move(e).value());
}

void install_media_engines() { set_engine_factory(std::make_shared<MediaEngineFactory>()); }

void end_media_children() { run_once::end_request_children(); }

}  // namespace orvanta::engine
