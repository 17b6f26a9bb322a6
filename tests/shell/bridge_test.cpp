#include <gtest/gtest.h>

#include "shell/bridge.hpp"

namespace orvanta::shell {
namespace {

TEST(Bridge, PageOrigin) {
  struct Case {
    const char* url;
    bool own;
  };
  const Case cases[] = {
      {"orvanta-ui://localhost/", true},
      {"orvanta-ui://localhost", true},
      {"orvanta-ui://localhost/index.html?x=1#y", true},
      {"orvanta-ui://localhost.evil.com/", false},
      {"orvanta-ui://localhost@evil.com/", false},
      {"orvanta-ui://other/", false},
      {"https://localhost/", false},
      {"about:blank", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_page_url(c.url), c.own) << c.url;
}

// An ordered record (a download progress) reaches the page in its own key order, and native
// listeners get the same content as a value.
TEST(Bridge, OrderedEventPayloadGivesTextAndValue) {
  json::ordered_json progress;
  progress["modelName"] = "tiny-chat";
  progress["stage"] = "downloading";
  progress["percent"] = 0;
  progress["message"] = "文件 1/1：tiny-chat.gguf";
  progress["canResume"] = false;
  const EventPayload p = event_payload(progress);
  EXPECT_EQ(p.text,
            R"({"modelName":"tiny-chat","stage":"downloading","percent":0,"message":"文件 1/1：tiny-chat.gguf","canResume":false})");
  EXPECT_EQ(p.value, json::json::parse(progress.dump()));
}

TEST(Bridge, DeepLinksAmongArguments) {
  EXPECT_EQ(deep_links_in({"--flag", "orvanta://a?b=1", "ORVANTA://b", "https://x", "orvantax://y", "orvanta"}),
            (std::vector<std::string>{"orvanta://a?b=1", "ORVANTA://b"}));
  EXPECT_TRUE(deep_links_in({}).empty());
}

TEST(Bridge, MessagesNeedTheToken) {
  const std::string token = make_bridge_token();
  EXPECT_EQ(token.size(), 32u);
  EXPECT_NE(token, make_bridge_token());

  auto ok = parse_bridge_message(token + R"({"cmd":"load_model","args":"{\"modelName\":\"m\"}"})", token);
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(ok.value().cmd, "load_model");
  EXPECT_EQ(ok.value().args, R"({"modelName":"m"})");

  // Without args the command gets an empty object.
  auto bare = parse_bridge_message(token + R"({"cmd":"get_app_version"})", token);
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(bare.value().args, "{}");

  // The token is checked before anything is parsed: without it even a malformed message is an
  // unknown caller.
  std::string other = token;
  other[31] = other[31] == '0' ? '1' : '0';
  struct Case {
    std::string message;
    std::string_view refusal;
  };
  const Case cases[] = {
      {other + R"({"cmd":"x","args":"{}"})", kUnknownCaller},
      {token.substr(0, 31), kUnknownCaller},
      {"", kUnknownCaller},
      {R"({"token":")" + token + R"(","cmd":"x","args":"{}"})", kUnknownCaller},
      {other + std::string(100000, '['), kUnknownCaller},
      {token + R"({"args":"{}"})", kMalformedMessage},
      {token + R"({"cmd":5})", kMalformedMessage},
      {token + "[]", kMalformedMessage},
      {token, kMalformedMessage},
      {token + "not json", kMalformedMessage},
      {token + std::string(100000, '[') + std::string(100000, ']'), kMalformedMessage},
  };
  for (const auto& c : cases) {
    auto r = parse_bridge_message(c.message, token);
    ASSERT_FALSE(r.ok()) << c.message.substr(0, 80);
    EXPECT_EQ(r.error(), c.refusal) << c.message.substr(0, 80);
  }
}

TEST(Bridge, AnswersKeepBothErrorForms) {
  EXPECT_EQ(encode_answer(core::IpcAnswer::value(json::json("0.4.9"))), "1\"0.4.9\"");
  EXPECT_EQ(encode_answer(core::IpcAnswer::null()), "1null");
  EXPECT_EQ(encode_answer(core::IpcAnswer::error(core::AppError{"请先在设置中配置模型目录"})),
            "0{\"message\":\"请先在设置中配置模型目录\"}");
  EXPECT_EQ(encode_answer(core::IpcAnswer::error_text("Command x not found")), "0\"Command x not found\"");
}

TEST(Bridge, ScriptCarriesTheTokenAndTheEntryPoint) {
  const std::string token = "0123456789abcdef0123456789abcdef";
  // The page's world gets the entry point, and neither the token nor the handler.
  const std::string page = bridge_script();
  EXPECT_NE(page.find("window.__ORVANTA__"), std::string::npos);
  EXPECT_EQ(page.find(token), std::string::npos);
  EXPECT_EQ(page.find("messageHandlers"), std::string::npos);
  // The bridge's world: the token, the handler, and a call posted as one string, the token first.
  const std::string channel = bridge_channel_script(token);
  EXPECT_NE(channel.find("\"" + token + "\""), std::string::npos);
  EXPECT_NE(channel.find("handlers.orvanta"), std::string::npos);
  EXPECT_NE(channel.find("post(token + "), std::string::npos);
  EXPECT_NE(channel.find("调用被拒绝：消息过大"), std::string::npos);
  EXPECT_EQ(channel.find("__ORVANTA__"), std::string::npos);
}

}  // namespace
}  // namespace orvanta::shell
