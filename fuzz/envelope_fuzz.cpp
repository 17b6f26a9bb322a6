// A platform answer read as the envelope of every record the platform sends.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "auth/authed.hpp"
#include "auth/envelope.hpp"
#include "auth/launch_config.hpp"
#include "auth/login.hpp"
#include "auth/remote_config.hpp"
#include "auth/wechat.hpp"
#include "core/version.hpp"
#include "engine/types.hpp"

namespace {

// A failed decode is an accepted outcome, so this returns nothing and checks nothing. The message
// is touched only once the code is 0 and data is present.
template <class T>
void decode(std::string_view body) {
  auto r = orvanta::auth::decode_envelope<T>(body);
  if (r.ok() && r.value().code == 0 && r.value().data) (void)r.value().message;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvanta;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  // The same bytes are tried as each type in turn, whatever the earlier readings returned.
  decode<auth::AnyData>(body);
  decode<std::string>(body);
  decode<auth::LoginData>(body);
  decode<auth::NodeTokenData>(body);
  decode<auth::RefreshData>(body);
  decode<auth::WechatLoginStatus>(body);
  decode<auth::ModelLaunchConfig>(body);
  // A launch configuration the client takes holds every bound.
  if (auto c = auth::decode_envelope<auth::ModelLaunchConfig>(body); c.ok() && c.value().data) {
    const auth::ModelLaunchConfig& l = *c.value().data;
    // No error text means the values were accepted; "m" stands in as the model's name.
    const bool taken = !auth::launch_value_error(l, "m");
    // Zero and negative values pass, and only the upper bound is tested: with hi 8, the values -1,
    // 0 and 8 pass and 9 fails.
    const auto count = [](std::int32_t v, std::int32_t hi) { return v <= 0 || v <= hi; };
    // The check runs one way: a refused configuration is skipped, even when all these bounds hold.
    // The context size and both token rates also have a lower bound, so zero gets no exemption
    // there as it does in count.
    if (taken && !(l.ctxPerRequest >= auth::kMinCtxPerRequest && l.ctxPerRequest <= auth::kMaxCtxPerRequest &&
                   l.tIdle >= auth::kMinTokensPerSecondTarget && l.tIdle <= auth::kMaxTokensPerSecondTarget &&
                   l.tFull >= auth::kMinTokensPerSecondTarget && l.tFull <= auth::kMaxTokensPerSecondTarget &&
                   count(l.ubatchPerRequest, auth::kMaxUbatchPerRequest) &&
                   count(l.textChunkSize, auth::kMaxTextChunkSize) &&
                   count(l.rapidocrWorkers, auth::kMaxRapidocrWorkers) &&
                   count(l.inferenceTimeoutSec, auth::kMaxInferenceTimeoutSec)))
      __builtin_trap();
  }
  // The load's own reading of the data names the key it refuses, and takes exactly what the
  // record's reader takes.
  if (auto v = auth::decode_envelope<json::Value>(body); v.ok() && v.value().data) {
    // Both readers get the same parsed value, so a broken envelope can't make them differ.
    auto named = auth::read_launch_config(*v.value().data, "m");
    auto plain = json::read<auth::ModelLaunchConfig>(*v.value().data);
    if (named.ok() != plain.ok()) __builtin_trap();
    // rfind from position 0 matches only at the start, so the text must open with the name passed
    // above.
    if (!named.ok() && named.error().rfind("模型 m 加载参数", 0) != 0) __builtin_trap();
  }
  decode<auth::RemoteConfig>(body);
  decode<auth::ConcurrencyConfig>(body);
  decode<core::VersionPolicy>(body);
  decode<std::vector<engine::ModelFileSpec>>(body);
  return 0;
}
