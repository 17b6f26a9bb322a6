// The account, earnings, feedback-history and version-policy answers of the platform.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "auth/envelope.hpp"
#include "core/version.hpp"
#include "earnings/records.hpp"
#include "feedback/feedback.hpp"

using namespace orvanta;

namespace {
// Decodes the text as an envelope around T and, if it carries data, dumps that back to JSON; both
// results are dropped, so only a crash counts.
template <class T>
void decode(std::string_view text) {
  auto r = auth::decode_envelope<T>(text);
  if (r.ok() && r->data) {
    // Checked at compile time: a T without a const to_json(), such as the std::vector below, is
    // only decoded.
    if constexpr (requires(const T& v) { v.to_json(); }) (void)json::dump(r->data->to_json());
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // Each reader gets the same whole input, and one refusing it does not stop the rest.
  decode<earnings::UserInfo>(text);
  decode<earnings::InferenceStats>(text);
  decode<earnings::NodeInfo>(text);
  decode<earnings::EarningsSummary>(text);
  decode<earnings::WithdrawalList>(text);
  decode<earnings::WithdrawalIdData>(text);
  decode<std::vector<feedback::FeedbackHistoryItem>>(text);
  decode<core::VersionPolicy>(text);
  return 0;
}
