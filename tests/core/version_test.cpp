/*
 * Checks three things the rest of the client relies on: which of two version texts counts as
 * newer, how a version policy record is read and handed on, and the JSON text an AppError becomes.
 * The tests share no state and use no network, since they work on literals only. The policy test
 * sends its text through from_str, make_policy_result and to_json in turn, then feeds the reader
 * malformed records and compares the exact error text.
 */
#include <gtest/gtest.h>

#include "core/error.hpp"
#include "core/version.hpp"

using orvanta::core::AppError;
using orvanta::core::CLIENT_VERSION;
namespace version = orvanta::core::version;

TEST(Version, IsNewerTable) {
  struct Case {
    const char* first;
    const char* second;
    // True only when second is strictly above first, so equal versions expect false with or
    // without a leading v.
    bool newer;
  };
  const Case cases[] = {
      {"0.4.9", "0.4.10", true},  // numbers, not text
      {"0.4.9", "v0.4.9", false},
      {"v0.4.9", "0.4.9", false},
      {"vv0.4.9", "v0.4.9", false},
      {"0.4.9", "vv0.4.10", true},
      {"0.4.9", "0.5", true},  // missing patch is 0
      {"0.4.9", "0.4", false},
      {"1.2.0", "1.2.3.4", false},  // third part "3.4" is not a number
      {"1.2.0", "1.2.3-beta", false},
      {"0.0.0", "V1.0.0", false},  // upper-case V stays: first part reads 0
      {"0.0.0", " 1.0.0", false},
      {"1.0.2", "1..3", true},
      {"1.0.3", "1..3", false},
      {"1.2.2", "+1.2.3", true},
      {"0.0.0", "4294967296.0.0", false},  // too large reads 0
      {"0.0.0", "4294967295.0.0", true},
      {"0.4.9", "", false},
      {"", "", false},
      {"0.4.9", "0.5.0", true},
      {"0.4.9", "0.4.9", false},
      {"0.4.9", "0.3.99", false},
  };
  for (const auto& c : cases) EXPECT_EQ(version::is_newer(c.first, c.second), c.newer) << c.first << " vs " << c.second;
}

TEST(Version, PolicyRecordAndResult) {
  auto p = orvanta::json::from_str<orvanta::core::VersionPolicy>(
      R"({"minVersion":"0.5.0","latestVersion":"0.6.1","downloadUrl":"","extra":1})");
  ASSERT_TRUE(p.ok()) << p.error();
  // The unknown key extra neither fails the reading nor reappears in the output.
  auto r = orvanta::core::make_policy_result(p.value());
  EXPECT_EQ(orvanta::json::dump(r.to_json()),
            R"({"minVersion":"0.5.0","latestVersion":"0.6.1","mustUpdate":true,"downloadUrl":""})");
  // Array form and the reader's errors.
  EXPECT_TRUE(orvanta::json::from_str<orvanta::core::VersionPolicy>(R"(["0.4.9","0.5","u"])").ok());
  auto missing = orvanta::json::from_str<orvanta::core::VersionPolicy>(R"({"minVersion":"1","latestVersion":"2"})");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "missing field `downloadUrl`");
  auto dup = orvanta::json::from_str<orvanta::core::VersionPolicy>(
      R"({"minVersion":"1","minVersion":"1","latestVersion":"2","downloadUrl":""})");
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error(), "duplicate field `minVersion`");
  auto wrong = orvanta::json::from_str<orvanta::core::VersionPolicy>("5");
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error(), "invalid type: integer `5`, expected struct VersionPolicy");
  // A version bump has to change this line too. The value lies below the minVersion 0.5.0 for
  // which mustUpdate is expected true above.
  EXPECT_EQ(CLIENT_VERSION, "0.4.9");
}

TEST(AppError, SerialisedForm) {
  EXPECT_EQ(AppError::make("").to_json(), R"({"message":""})");
  EXPECT_EQ(AppError::make("a\"b\\c\nd 登录已过期").to_json(), R"({"message":"a\"b\\c\nd 登录已过期"})");
}
