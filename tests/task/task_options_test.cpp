// The readers of a task's free-form options and of its input format.
#include <gtest/gtest.h>

#include <limits>

#include "task/perception.hpp"

namespace orvanta::task::perception {
namespace {

// Pins option_f64 to consuming the whole text: a leading or trailing space, a stray suffix or a
// second sign gives nullopt, not the number that could be read from the part before it.
TEST(TaskOptionReaders, FloatReadsOnlyWholeFiniteDecimals) {
  struct Case {
    std::string text;
    std::optional<double> want;
  };
  // "1e400" is well formed but exceeds the range of a double, so it counts as unreadable, as "inf"
  // and "nan" do.
  for (const Case& c : {Case{"0.7", 0.7}, Case{"+1.5", 1.5}, Case{"-0.5", -0.5}, Case{"1e-3", 0.001}, Case{".5", 0.5},
                        Case{"2", 2.0}, Case{"", std::nullopt}, Case{" 1", std::nullopt}, Case{"1 ", std::nullopt},
                        Case{"abc", std::nullopt}, Case{"1.5x", std::nullopt}, Case{"inf", std::nullopt},
                        Case{"nan", std::nullopt}, Case{"+-1", std::nullopt}, Case{"0x10", std::nullopt},
                        Case{"1e400", std::nullopt}, Case{"+", std::nullopt}}) {
    // The comparison is exact, with no tolerance, so "1e-3" must parse to the same double as the
    // literal 0.001.
    EXPECT_EQ(option_f64(Options{{"temperature", c.text}}, "temperature"), c.want) << '"' << c.text << '"';
  }
  // The key has to match in full: "temp" does not answer for "temperature".
  EXPECT_EQ(option_f64(Options{{"temp", "1"}}, "temperature"), std::nullopt);
}

TEST(TaskOptionReaders, UnsignedReadsDigitsWithoutOverflow) {
  struct Case {
    std::string text;
    std::optional<std::uint32_t> want;
  };
  // 4294967295 is the largest 32-bit value; one more must give nullopt and not wrap to 0.
  for (const Case& c : {Case{"4096", 4096}, Case{"+7", 7}, Case{"0", 0}, Case{"007", 7}, Case{"4294967295", 4294967295u},
                        Case{"4294967296", std::nullopt}, Case{"-1", std::nullopt}, Case{"+", std::nullopt},
                        Case{"1.0", std::nullopt}, Case{" 1", std::nullopt}, Case{"", std::nullopt},
                        Case{"++1", std::nullopt}, Case{"1e3", std::nullopt}}) {
    EXPECT_EQ(option_u32(Options{{"maxTokens", c.text}}, "maxTokens"), c.want) << '"' << c.text << '"';
  }
  EXPECT_EQ(option_u32(Options{}, "maxTokens"), std::nullopt);
}

TEST(TaskOptionReaders, AudioFormats) {
  // "audiox" passes and "wave" below does not: "audio" matches as a prefix, the short format names
  // only whole, both regardless of case.
  for (std::string_view f : {"audio/wav", "WAV", "Audio/MPEG", "audio", "mp3", "M4A", "flac", "audiox"})
    EXPECT_TRUE(is_audio_format(f)) << f;
  for (std::string_view f : {"png", "image/png", "wave", "", "ogg", "x-audio", " wav", "wav "})
    EXPECT_FALSE(is_audio_format(f)) << f;
}

TEST(TaskOptionReaders, MediaLimitFallsBackToThirty) {
  // Converted to unsigned unchecked, -1 would become a huge limit, so non-positive values take the
  // default.
  EXPECT_EQ(media_limit_mb(-1), 30u);
  EXPECT_EQ(media_limit_mb(0), 30u);
  EXPECT_EQ(media_limit_mb(1), 1u);
  EXPECT_EQ(media_limit_mb(100), 100u);
}

// The model's own limit is taken as it comes: no constant of ours bounds it, the memory budget
// does (TaskHolding.APerceptionsMediaLimitFitsTheMachinesBudget).
TEST(TaskOptionReaders, MediaLimitIsTheModelsOwn) {
  EXPECT_EQ(media_limit_mb(256), 256u);
  EXPECT_EQ(media_limit_mb(257), 257u);
  EXPECT_EQ(media_limit_mb(std::numeric_limits<std::int32_t>::max()), 2147483647u);
}

}  // namespace
}  // namespace orvanta::task::perception
