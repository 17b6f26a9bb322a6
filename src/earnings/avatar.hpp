#pragma once
// The account's avatar. Its address is the platform's (`avatarUrl` of the account record), so the
// page never loads it itself: the client fetches it as any address the platform chooses
// (auth::chosen_url_request: outward only, judged on the connection made), over https only,
// capped in size, and hands the page the image as a `data:` URL of a type the page may show. The
// client decodes nothing of the image: the type is read from its first bytes, and the web
// process decodes it as it decodes any image of the page.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/shell.hpp"
#include "util/runtime.hpp"

namespace orvanta::earnings {

// The most an avatar may weigh: an account picture is a few KiB to a few hundred.
inline constexpr std::size_t kMaxAvatarBytes = 2 * 1024 * 1024;
inline constexpr std::chrono::seconds kAvatarTimeLimit{20};
inline constexpr std::string_view kAvatarFailedText = "头像加载失败";

// The media type of an image the page may show (PNG, JPEG, GIF, WebP), read from its signature;
// none for anything else (SVG, which is a document, among them).
std::optional<std::string_view> avatar_image_type(std::string_view bytes);

// The image at `url` as "data:<type>;base64,…", or the text why not ("头像加载失败: …").
util::Task<core::AppResult<std::string>> get_avatar(core::AppHandle app, std::string url);

}  // namespace orvanta::earnings
