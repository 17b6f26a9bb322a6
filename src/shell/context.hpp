#pragma once
// The application context: the fixed description of the application the shell builds its
// window and services from. Every value is a constant of the build.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace orvanta::shell {

// The page is served from this scheme; its origin is the only one the bridge answers.
inline constexpr std::string_view kPageScheme = "orvanta-ui";
inline constexpr std::string_view kPageOrigin = "orvanta-ui://localhost";
inline constexpr std::string_view kPageStartUrl = "orvanta-ui://localhost/";
// The desktop URL scheme of deep links.
inline constexpr std::string_view kDeepLinkScheme = "orvanta";
// Event that carries deep links reaching the running instance (payload: list of URL texts).
inline constexpr std::string_view kDeepLinkEvent = "deep-link://new-url";
// Event that carries log records to the page.
inline constexpr std::string_view kLogEvent = "log://log";
inline constexpr std::string_view kMainLabel = "main";

struct SemVer {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;
};
// "major.minor.patch" with decimal parts (no leading zeros, no sign, no extra text).
Result<SemVer> parse_semver(std::string_view text);

struct WindowDef {
  std::string label;
  std::string title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  bool centered = false;
  bool visible = true;
  bool focus = true;
  bool resizable = true;
};

inline constexpr int kIconSize = 32;
using IconPixels = std::array<std::uint8_t, kIconSize * kIconSize * 4>;  // RGBA, row by row

struct AppContext {
  std::string product_name;
  SemVer version;
  std::string identifier;
  std::string description;
  std::string authors;
  WindowDef window;
  std::vector<std::string> deep_link_schemes;
  IconPixels icon{};
};

// Builds the context; fails only when a build constant is malformed.
Result<AppContext> build_app_context();

// The 32 x 32 window icon: the product mark (three nodes joined by faint lines) on a deep-blue
// rounded square.
IconPixels product_icon();

}  // namespace orvanta::shell
