/*
 * Compares dotted versions as three numbers and builds the update decision from the platform's
 * policy. Texts pass through triple and read_part, which never fail: whatever cannot be read
 * becomes 0, so a malformed version compares as a low one instead of raising an error.
 */
#include "core/version.hpp"

#include <array>
#include <charconv>

namespace orvanta::core {

namespace {

// A part as an unsigned 32-bit decimal: optional leading "+", then digits only; anything else
// (empty, other characters, too large) counts as 0.
std::uint32_t read_part(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return 0;
  for (char c : s)
    if (c < '0' || c > '9') return 0;
  std::uint32_t v = 0;
  // The characters are known to be digits by now, so what can still fail is the range:
  // "4294967295" is kept, "4294967296" gives 0.
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return 0;
  return v;
}

std::array<std::uint32_t, 3> triple(std::string_view v) {
  while (!v.empty() && v.front() == 'v') v.remove_prefix(1);
  std::array<std::uint32_t, 3> out{0, 0, 0};
  for (int i = 0; i < 3; ++i) {
    if (i == 2) {
      out[2] = read_part(v);
      break;
    }
    auto dot = v.find('.');
    // Without another dot the parts left over stay 0, so "v1.2" equals "1.2.0".
    if (dot == std::string_view::npos) {
      out[i] = read_part(v);
      break;
    }
    out[i] = read_part(v.substr(0, dot));
    v.remove_prefix(dot + 1);
  }
  return out;
}

}  // namespace

bool version::is_newer(std::string_view first, std::string_view second) {
  // Arrays compare element by element from the left, as numbers: 0.4.10 is newer than 0.4.9, which
  // a text comparison would reverse. Equal triples give false.
  return triple(second) > triple(first);
}

json::ordered_json VersionPolicyResult::to_json() const {
  json::ordered_json j = json::ordered_json::object();
  j["minVersion"] = minVersion;
  j["latestVersion"] = latestVersion;
  j["mustUpdate"] = mustUpdate;
  j["downloadUrl"] = downloadUrl;
  return j;
}

VersionPolicyResult make_policy_result(const VersionPolicy& p) {
  // Only minVersion forces an update; latestVersion is passed on for information. With client
  // 0.4.9, a minimum of "0.5.0" gives true and "0.4.9" gives false.
  return VersionPolicyResult{p.minVersion, p.latestVersion, version::is_newer(CLIENT_VERSION, p.minVersion),
                             p.downloadUrl};
}

}  // namespace orvanta::core

orvanta::Result<orvanta::core::VersionPolicy> orvanta::json::Reader<orvanta::core::VersionPolicy>::read(const Value& v) {
  core::VersionPolicy p;
  RecordSpec r("struct VersionPolicy");
  r.required("minVersion", p.minVersion);
  r.required("latestVersion", p.latestVersion);
  r.required("downloadUrl", p.downloadUrl);
  return r.read_into(v, p, /*allow_array=*/true);
}
