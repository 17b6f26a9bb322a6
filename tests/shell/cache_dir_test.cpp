#include <gtest/gtest.h>

#include <map>
#include <string>

#include "shell/cache_dir.hpp"

namespace orvanta::shell {
namespace {

TEST(CacheDir, TheUsersOwnOrNone) {
  struct Case {
    std::map<std::string, std::string> env;
    const char* dir;  // nullptr: none
  };
  const Case cases[] = {
      {{{"XDG_CACHE_HOME", "/x/cache"}, {"HOME", "/h"}}, "/x/cache"},
      {{{"HOME", "/h"}}, "/h/.cache"},
      {{{"XDG_CACHE_HOME", ""}, {"HOME", "/h"}}, "/h/.cache"},
      // A relative XDG folder is no folder (the base directory rules).
      {{{"XDG_CACHE_HOME", "cache"}, {"HOME", "/h"}}, "/h/.cache"},
      // Without either there is nothing to fall back to.
      {{}, nullptr},
      {{{"HOME", ""}}, nullptr},
      {{{"XDG_CACHE_HOME", "cache"}}, nullptr},
      {{{"HOME", "h"}}, nullptr},
  };
  for (const auto& c : cases) {
    auto got = user_cache_dir([&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    });
    if (c.dir) {
      ASSERT_TRUE(got.ok()) << c.dir;
      EXPECT_EQ(got.value(), c.dir);
    } else {
      ASSERT_FALSE(got.ok()) << got.value();
      EXPECT_NE(got.error().find("HOME"), std::string::npos) << got.error();
    }
  }
}

}  // namespace
}  // namespace orvanta::shell
