// The account's avatar as the page gets it: fetched by the client from the address the platform
// names, under the rule for platform-chosen addresses, and handed over as a data URL of an image
// type the page may show.
#include <gtest/gtest.h>

#include <future>

#include "auth/support.hpp"
#include "earnings/avatar.hpp"
#include "earnings/commands.hpp"
#include "fakes/fake_platform.hpp"
#include "fakes/recording_shell.hpp"
#include "util/text.hpp"

namespace orvanta::earnings::avatar_test {
namespace {

using testing::HttpServer;
using testing::Response;

const std::string kPng = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + std::string(16, '\x01');

class AvatarTest : public ::testing::Test {
 protected:
  testing::FakePlatform platform{{.tls = true}};
  testing::AppFixture fx;

  core::IpcAnswer call(const std::string& url) {
    core::CommandTable table(fx.handle());
    register_commands(table);
    std::promise<core::IpcAnswer> p;
    auto f = p.get_future();
    table.dispatch("get_avatar", core::IpcPayload{json::json{{"url", url}}.dump()},
                   [&p](core::IpcAnswer a) { p.set_value(std::move(a)); });
    return f.get();
  }
  // The platform's own origin: the API base's address and port, which the rule allows.
  std::string own(std::string_view path) { return platform.http().url(path); }
};

// What the platform's server answers, and what the page gets: the image's data URL with the type
// its bytes say (never the type the server claims), or the refusal's text.
TEST_F(AvatarTest, OnlyImagesThePageMayShowWithinTheCapBecomeDataUrls) {
  const std::string jpeg = std::string("\xff\xd8\xff\xe0", 4) + "JFIF";
  const std::string gif = "GIF89a" + std::string(8, '\0');
  const std::string webp = std::string("RIFF\x10\0\0\0WEBPVP8 ", 16);
  const std::string at_cap = kPng + std::string(kMaxAvatarBytes - kPng.size(), '\0');
  struct Case {
    const char* name;
    Response response;
    std::string expected;  // the data URL, or the error's message
  };
  const Case cases[] = {
      {"png", Response::text(200, kPng, "image/png"), "data:image/png;base64," + util::base64_encode(kPng)},
      {"jpeg called png", Response::text(200, jpeg, "image/png"), "data:image/jpeg;base64," + util::base64_encode(jpeg)},
      {"gif", Response::text(200, gif, "image/gif"), "data:image/gif;base64," + util::base64_encode(gif)},
      {"webp", Response::text(200, webp, "image/webp"), "data:image/webp;base64," + util::base64_encode(webp)},
      {"at the cap", Response::text(200, at_cap, "image/png"), "data:image/png;base64," + util::base64_encode(at_cap)},  // at bound: avatarUrl
      {"a byte past the cap", Response::text(200, at_cap + '\0', "image/png"), "头像加载失败: 图片超过 2 MiB"},  // one past: avatarUrl
      {"svg", Response::text(200, "<svg xmlns=\"http://www.w3.org/2000/svg\"/>", "image/svg+xml"),
       "头像加载失败: 不是可显示的图片"},
      {"html called png", Response::text(200, "<html><img src=x></html>", "image/png"), "头像加载失败: 不是可显示的图片"},
      {"empty", Response::text(200, "", "image/png"), "头像加载失败: 不是可显示的图片"},
      {"not found", Response::text(404, kPng, "image/png"), "头像加载失败: 服务器返回 404"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform.http().route("GET", "/avatar", c.response);
    const core::IpcAnswer a = call(own("/avatar"));
    if (c.expected.starts_with("data:")) {
      ASSERT_TRUE(a.ok) << a.json;
      EXPECT_EQ(json::json::parse(a.json), c.expected);
    } else {
      ASSERT_FALSE(a.ok);
      EXPECT_EQ(auth::test::error_message(a), c.expected);
    }
  }
}

// An avatar inside the machine or its network is never fetched, named directly or reached by a
// redirect from the platform's own origin: no connection reaches the listener. Plain http is
// not taken either.
TEST_F(AvatarTest, InwardAddressesAreNeverConnectedTo) {
  HttpServer other_port({.tls = true});
  HttpServer other_address({.tls = true, .address = "127.0.0.2"});
  for (HttpServer* s : {&other_port, &other_address}) s->route("GET", "/avatar.png", Response::text(200, kPng, "image/png"));
  platform.http().route("GET", "/to-lan", Response::redirect(302, other_address.url("/avatar.png")));
  platform.http().route("GET", "/avatar.png", Response::text(200, kPng, "image/png"));
  const std::string refused = "头像加载失败: 媒体地址指向本机或内网，已拒绝";
  struct Case {
    std::string url;
    std::string expected;
  };
  const Case cases[] = {
      {other_port.url("/avatar.png"), refused},
      {other_address.url("/avatar.png"), refused},
      {"https://localhost:" + std::to_string(platform.http().port()) + "/avatar.png", refused},
      {own("/to-lan"), refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const core::IpcAnswer a = call(c.url);
    ASSERT_FALSE(a.ok) << a.json;
    EXPECT_EQ(auth::test::error_message(a), c.expected);
  }
  EXPECT_EQ(other_port.connection_count(), 0u);
  EXPECT_EQ(other_address.connection_count(), 0u);
  std::string plain = own("/avatar.png");
  plain.replace(0, 5, "http");
  EXPECT_FALSE(call(plain).ok);
  EXPECT_TRUE(call(own("/avatar.png")).ok);
}

}  // namespace
}  // namespace orvanta::earnings::avatar_test
