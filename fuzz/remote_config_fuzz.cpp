// The remote configuration and the concurrency profile: read, then turned into what the client
// stores and shows; every limit the client keeps is within its bound, the external load's
// thresholds a pair under which a pause can end. The reader that names a refused key takes
// exactly what the plain reader takes, and its refusal is a named key or the undecodable
// answer's text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "auth/envelope.hpp"
#include "auth/remote_config.hpp"
#include "util/log.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvanta;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  if (auto c = auth::decode_envelope<auth::RemoteConfig>(body); c.ok() && c.value().data)
    (void)json::dump(c.value().data->to_json());
  if (auto v = auth::decode_envelope<json::Value>(body); v.ok() && v.value().data) {
    const auto named = auth::read_remote_config(*v.value().data);
    const bool plain = json::read<auth::RemoteConfig>(*v.value().data).ok();
    if (named.ok() != plain) __builtin_trap();
    if (!named.ok() && named.error().rfind("远程配置 ", 0) != 0 &&
        named.error() != "响应解析失败: " + std::string(auth::kDecodeError))
      __builtin_trap();
  }
  if (auto p = auth::decode_envelope<auth::ConcurrencyConfig>(body); p.ok() && p.value().data) {
    static const bool quiet = (log::set_stdout(false), true);  // the fallbacks' lines
    (void)quiet;
    const inference::ConcurrencyLimits l = p.value().data->to_limits();
    auto in = [](auto v, auto lo, auto hi) { return v >= lo && v <= hi; };
    bool ok = in(l.minTokensPerSecond, auth::kMinTokS, auth::kMaxTokS) && in(l.emaAlpha, auth::kMinRatio, auth::kMaxRatio) &&
              in(l.hysteresisBeats, auth::kMinBeats, auth::kMaxBeats) &&
              in(l.gpuExternalPauseUtil, 0u, auth::kMaxUtilPercent) &&
              in(l.gpuExternalResumeUtil, 0u, auth::kMaxUtilPercent) &&
              in(l.gpuExternalPauseBeats, auth::kMinBeats, auth::kMaxBeats) &&
              in(l.gpuExternalResumeBeats, auth::kMinBeats, auth::kMaxBeats) &&
              in(l.gpuExternalSampleSec, std::uint64_t{0}, auth::kMaxSampleSec) &&
              in(l.vramOverheadMb, std::uint64_t{0}, auth::kMaxVramOverheadMb) &&
              auth::pause_pair_sound(l.gpuExternalPauseUtil, l.gpuExternalResumeUtil);
    for (const inference::ProfileConfig& pr : {l.idle, l.full})
      ok = ok && in(pr.vramRatio, auth::kMinVramRatio, auth::kMaxVramRatio) && in(pr.modeCap, auth::kMinModeCap, auth::kMaxModeCap) &&
           in(pr.bandwidthGain, auth::kMinBandwidthGain, auth::kMaxBandwidthGain);
    if (!ok) __builtin_trap();
  }
  return 0;
}
