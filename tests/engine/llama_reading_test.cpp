// The readings of a llama-server answer taken as a whole stream (what the fuzz targets drive):
// they must give what chat() and perceive() give for the same bytes.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "engine/llama.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace orvanta::engine {
namespace {

TEST(LlamaReading, ChatStreamOutcome) {
  const std::string stream =
      "data: {\"choices\":[{\"delta\":{\"reasoning_content\":\"think\"}}]}\n\n"
      "data: {\"choices\":[{\"delta\":{\"content\":\"Hel\"}}]}\r\n\r\n"
      "data: not json\n\n"
      "data: {\"choices\":[{\"delta\":{\"content\":\"lo\"}}]}\n\n"
      "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}],\"timings\":{\"prompt_n\":8,\"cache_n\":2,"
      "\"predicted_n\":2,\"prompt_ms\":12.5,\"predicted_ms\":40},\"usage\":{\"prompt_tokens\":99}}\n\n"
      "data: [DONE]\n\n";
  ChatOutcome out = read_chat_stream(stream);
  EXPECT_EQ(out.content, "Hello");
  EXPECT_EQ(out.reasoning_content, "think");
  EXPECT_EQ(out.streamed_pieces, 3u);
  EXPECT_EQ(out.prompt_tokens, 8u);  // timings win over usage
  EXPECT_EQ(out.cached_tokens, 2u);
  EXPECT_EQ(out.completion_tokens, 2u);
  EXPECT_EQ(out.prompt_ms, 12.5);
  EXPECT_EQ(out.predicted_ms, 40.0);
  // A last line without its line break carries no event.
  EXPECT_EQ(read_chat_stream("data: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}").content, "");
  // Nor does one with bytes after a NUL: that is not JSON.
  EXPECT_EQ(read_chat_stream("data: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}" + std::string(1, '\0') + "{{\n\n")
                .content,
            "");
}

// Pieces are read from each event as from the whole document: the last of repeated keys counts,
// "0" names the first element of "choices" or its member "0", only choices[0].delta's strings
// are pieces, and an event that is not JSON has none.
TEST(LlamaReading, ChatPiecesAsTheWholeDocumentHasThem) {
  struct Case {
    const char* event;
    const char* content;
    const char* reasoning;
    unsigned pieces;
  };
  const Case cases[] = {
      {R"({"choices":[{"delta":{"content":"a","content":"b"}}]})", "b", "", 1},
      {R"({"choices":[{"delta":{"content":"a","content":5}}]})", "", "", 0},
      {R"({"choices":[{"delta":{"content":"a"}}],"choices":[{"delta":{}}]})", "", "", 0},
      {R"({"choices":[{"delta":{"content":"a"},"delta":{"reasoning_content":"r"}}]})", "", "r", 1},
      {R"({"choices":{"0":{"delta":{"content":"member"}}}})", "member", "", 1},
      {R"({"choices":[{"delta":{"content":"first"}},{"delta":{"content":"second"}}]})", "first", "", 1},
      {R"({"choices":[5,{"delta":{"content":"x"}}]})", "", "", 0},
      {R"({"choices":[[{"delta":{"content":"x"}}]]})", "", "", 0},
      {R"({"choices":[{"x":{"delta":{"content":"deep"}},"delta":{"content":"ok","more":[{"content":"no"}]}}]})", "ok",
       "", 1},
      {R"({"nested":{"choices":[{"delta":{"content":"no"}}]}})", "", "", 0},
      {R"([{"choices":[{"delta":{"content":"no"}}]}])", "", "", 0},
      {R"({"choices":[{"delta":{"content":"a\u00e9\"b"}}]})", "a\xc3\xa9\"b", "", 1},
      {R"({"choices":[{"delta":{"reasoning_content":"r","content":"c"}}]})", "c", "r", 2},
      {R"({"choices":[{"delta":{"content":""}}]})", "", "", 0},
      {R"({"choices":[{"delta":{"content":"x"}}]} x)", "", "", 0},
      {R"({"choices":[{"delta":{"content":"\ud800"}}]})", "", "", 0},
      {R"({"choices":[{"delta":{"content":"x"},"finish_reason":"length"}],"usage":{"completion_tokens":3}})", "x", "", 1},
  };
  auto stream_of = [](const char* event) {
    std::string s("data: ");
    s.append(event);
    s.append("\n\n");
    return s;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.event);
    const ChatOutcome out = read_chat_stream(stream_of(c.event));
    EXPECT_EQ(out.content, c.content);
    EXPECT_EQ(out.reasoning_content, c.reasoning);
    EXPECT_EQ(out.streamed_pieces, c.pieces);
  }
  // A closing event's counts come with its piece.
  EXPECT_EQ(read_chat_stream(stream_of(cases[16].event)).completion_tokens, 3u);
}

// The body of a perception is the JSON text of its request object, byte for byte, whatever the
// texts carry (quotes, escapes, broken UTF-8, a format that needs escaping), and it is made at
// its exact length, the media given back.
TEST(LlamaReading, PerceptionBodyIsItsObjectWrittenOnceAtItsLength) {
  struct Case {
    const char* format;
    bool audio;
    std::string kind;  // the format or mime type the body names
    std::optional<std::string> system;
    std::string prompt;
  };
  const Case cases[] = {
      {"wav", true, "wav", std::nullopt, "transcribe"},
      {"audio/w\"av", true, "w\"av", std::string("line\nbreak \"quoted\" \x01"), std::string("a\\b\xff")},
      {"png", false, "image/png", std::string(""), "描述"},
      {"image/p\"n\\g", false, "image/p\"n\\g", std::nullopt, std::string("\x7f\t")},
  };
  // Named in full: a test file compiled beside this one may bring another `json` into the namespace.
  using Json = ::orvanta::json::json;
  std::string media;
  for (int i = 0; i < 100'000; ++i) media.push_back(static_cast<char>(i * 7));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    PerceptionRequest rq;
    rq.model = "m\"1";
    rq.media = media;
    rq.format = c.format;
    rq.prompt = c.prompt;
    rq.system = c.system;
    rq.max_tokens = 77;
    rq.temperature = -0.5;
    Result<std::string> body = perception_request_body(rq);
    ASSERT_TRUE(body.ok()) << body.error();

    const std::string data = util::base64_encode(media);
    Json part = c.audio ? Json{{"type", "input_audio"}, {"input_audio", {{"data", data}, {"format", c.kind}}}}
                              : Json{{"type", "image_url"}, {"image_url", {{"url", "data:" + c.kind + ";base64," + data}}}};
    Json messages = Json::array();
    if (c.system) messages.push_back({{"role", "system"}, {"content", *c.system}});
    messages.push_back({{"role", "user"}, {"content", Json::array({part, Json{{"type", "text"}, {"text", c.prompt}}})}});
    const Json want = {{"model", "m\"1"}, {"messages", messages}, {"stream", true}, {"max_tokens", 77}, {"temperature", -0.5}};
    EXPECT_EQ(*body, ::orvanta::json::dump(want));
    EXPECT_EQ(body->capacity(), body->size());
    EXPECT_TRUE(rq.media.empty());
  }
}

TEST(LlamaReading, PerceptionTextAndMediaKinds) {
  auto piece = [](const std::string& s) { return "data: {\"choices\":[{\"delta\":{\"content\":\"" + s + "\"}}]}\n\n"; };
  EXPECT_EQ(read_perception_stream(piece("lang zh<asr_text>") + piece(" 你好 ") + piece("</asr_text> tail")), "你好");
  EXPECT_EQ(read_perception_stream(piece("  a cat on a mat ")), "a cat on a mat");
  struct Case {
    const char* format;
    const char* kind;  // "" when refused
  };
  const Case cases[] = {
      {"wav", "audio:wav"},          {"audio/audio/mp3", "audio:mp3"}, {"AUDIO_X", "audio:audio_x"},
      {"png", "image:image/png"},    {"image/webp", "image:image/webp"}, {"text", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    auto r = perception_media_type(c.format);
    if (!*c.kind) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), std::string("不支持的感知输入格式: ") + c.format);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.value(), c.kind);
  }
}

}  // namespace
}  // namespace orvanta::engine
