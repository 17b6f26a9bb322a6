/*
 * Fetches the avatar under fixed limits and returns it as a data: URL. The checks run in order:
 * transport failure, HTTP status, then the image signature. Each failure leaves through refused,
 * so it is both logged and told to the caller.
 */
#include "earnings/avatar.hpp"

#include <fmt/format.h>

#include "auth/chosen_url.hpp"
#include "util/http.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace orvanta::earnings {

std::optional<std::string_view> avatar_image_type(std::string_view bytes) {
  using namespace std::string_view_literals;
  if (bytes.starts_with("\x89PNG\r\n\x1a\n"sv)) return "image/png";
  if (bytes.starts_with("\xff\xd8\xff"sv)) return "image/jpeg";
  if (bytes.starts_with("GIF87a"sv) || bytes.starts_with("GIF89a"sv)) return "image/gif";
  // RIFF is a container that WAV and AVI use too, so the form name at offset 8, after the four
  // size bytes, must match as well. The length test comes first because substr throws when its
  // start lies past the end.
  if (bytes.size() >= 12 && bytes.starts_with("RIFF"sv) && bytes.substr(8, 4) == "WEBP"sv) return "image/webp";
  return std::nullopt;
}

namespace {

core::AppResult<std::string> refused(std::string_view why) {
  log::warn("account", "头像未显示: {}", why);
  return core::app_err(fmt::format("{}: {}", kAvatarFailedText, why));
}

}  // namespace

util::Task<core::AppResult<std::string>> get_avatar(core::AppHandle, std::string url) {
  util::HttpRequest rq = auth::chosen_url_request("GET", std::move(url), kAvatarTimeLimit);
  rq.https_only = true;
  rq.follow_redirects = true;
  rq.max_redirects = 5;
  rq.max_body_bytes = kMaxAvatarBytes;
  auto op = util::HttpClient::shared().send(std::move(rq));
  util::HttpResult r = co_await std::move(op);
  if (!r.ok()) {
    // Singled out so that the message can name the limit, here 2 MiB.
    if (r.error().kind == util::HttpError::Kind::BodyTooLarge) {
      co_return refused(fmt::format("图片超过 {} MiB", kMaxAvatarBytes / (1024 * 1024)));
    }
    co_return refused(auth::chosen_url_failure(std::move(r).error()));
  }
  // Tested before the body, so an error page is reported by its status and not as a bad image.
  if (!util::is_success(r->status())) co_return refused(fmt::format("服务器返回 {}", r->status()));
  const auto type = avatar_image_type(r->body);
  if (!type) co_return refused("不是可显示的图片");
  // The type comes from the bytes, not from the server's Content-Type. Base64 turns 3 bytes into 4
  // characters, so a full 2 MiB image becomes about 2.8 million.
  co_return fmt::format("data:{};base64,{}", *type, util::base64_encode(r->body));
}

}  // namespace orvanta::earnings
