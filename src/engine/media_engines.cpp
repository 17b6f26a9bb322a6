#include "engine/media_engines.hpp"

#include "engine/audiocpp.hpp"
#include "engine/crispasr.hpp"
#include "engine/rapidocr.hpp"
#include "engine/run_once.hpp"
#include "engine/sd.hpp"

namespace orvanta::engine {

namespace {

Result<std::shared_ptr<SpeechSynthesizer>> make_audiocpp(const core::AppHandle& app, std::uint16_t port,
                                                   SharedProcess process, const std::vector<ModelFileSpec>& files) {
  return std::shared_ptr<SpeechSynthesizer>(std::make_shared<AudiocppEngine>(app, port, std::move(process), files));
}

Result<std::shared_ptr<MediaPerceiver>> make_rapidocr(const core::AppHandle&, std::uint16_t port,
                                                SharedProcess process) {
  return std::shared_ptr<MediaPerceiver>(std::make_shared<RapidOcrEngine>(std::move(process), port));
}

Result<std::shared_ptr<MediaPerceiver>> make_crispasr(const core::AppHandle& app,
                                                const std::vector<ModelFileSpec>& files) {
  auto e = CrispasrEngine::create(app, files);
  if (!e.ok()) return make_err(std::move(e).error());
  return std::shared_ptr<MediaPerceiver>(std::move(e).value());
}

Result<std::shared_ptr<SpeechSynthesizer>> make_sd(const core::AppHandle& app,
                                             const std::vector<ModelFileSpec>& files) {
  auto e = SdEngine::create(app, files);
  if (!e.ok()) return make_err(std::move(e).error());
  return std::shared_ptr<SpeechSynthesizer>(std::move(e).value());
}

}  // namespace

void add_media_engines(Hooks& h) {
  h.audiocpp = make_audiocpp;
  h.rapidocr = make_rapidocr;
  h.crispasr = make_crispasr;
  h.sd = make_sd;
}

void end_media_children() { run_once::end_request_children(); }

}  // namespace orvanta::engine
