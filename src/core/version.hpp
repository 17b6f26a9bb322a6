#pragma once
// The client's version and the version-policy records.
#include <cstdint>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace orvanta::core {

inline constexpr std::string_view CLIENT_VERSION = "0.4.9";

namespace version {
// True when `second` is newer than `first` (triples of u32; leading lower-case "v"s removed;
// a part that is not a number counts as 0).
bool is_newer(std::string_view first, std::string_view second);
}  // namespace version

struct VersionPolicy {
  std::string minVersion;
  std::string latestVersion;
  std::string downloadUrl;
};

struct VersionPolicyResult {
  std::string minVersion;
  std::string latestVersion;
  bool mustUpdate = false;
  std::string downloadUrl;
  json::ordered_json to_json() const;
};

VersionPolicyResult make_policy_result(const VersionPolicy& p);

}  // namespace orvanta::core

template <>
struct orvanta::json::Reader<orvanta::core::VersionPolicy> {
  static Result<orvanta::core::VersionPolicy> read(const Value& v);
};
