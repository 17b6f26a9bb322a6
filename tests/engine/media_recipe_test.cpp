// The media engines' pure parts: recipe numbers and flags, argument lists, the voice table,
// the speech server's configuration, request sizing and error texts, the OCR reply.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "engine/audiocpp.hpp"
#include "engine/crispasr.hpp"
#include "engine/hooks.hpp"
#include "engine/rapidocr.hpp"
#include "engine/run_once.hpp"
#include "engine/sd.hpp"
#include "fakes/recording_shell.hpp"
#include "util/disk_space.hpp"
#include "util/fs.hpp"

namespace orvanta::engine {
namespace {

namespace fs = std::filesystem;
using testing::AppFixture;
using Map = std::map<std::string, std::string>;

// The two-argument form takes the text and an inclusive upper bound, and gives no value instead of
// a clamped one when the text is past the bound. Nothing is trimmed and no prefix is salvaged, so
// "30s" and " 1" are refused whole. Leading zeros are allowed and add nothing: "007" is 7, while
// "05" against a bound of 4 is still 5 and refused.
TEST(RecipeNumbers, DigitsWithOneOptionalPlus) {
  struct Case {
    std::string text;
    std::uint64_t max;
    std::optional<std::uint64_t> want;
  };
  // The rows around 4294967295 and 18446744073709551615 sit on each side of the 32-bit and 64-bit
  // limits. The last of them matters most: 18446744073709551616 would wrap to 0 in 64 bits and
  // look valid, so overflow has to be caught before the digit is added. With a bound of 12, "19"
  // has a first digit that is still fine (1 against 12 / 10 = 1), so the last digit needs its own
  // comparison.
  const Case cases[] = {
      {"8", UINT32_MAX, 8},
      {"+8", UINT32_MAX, 8},
      {"007", UINT32_MAX, 7},
      {"abc", UINT32_MAX, std::nullopt},
      {"30s", UINT64_MAX, std::nullopt},
      {"-1", UINT64_MAX, std::nullopt},
      {"", UINT32_MAX, std::nullopt},
      {"+", UINT32_MAX, std::nullopt},
      {"++1", UINT32_MAX, std::nullopt},
      {" 1", UINT32_MAX, std::nullopt},
      {"1.5", UINT32_MAX, std::nullopt},
      {"4294967295", UINT32_MAX, 4294967295u},
      {"4294967296", UINT32_MAX, std::nullopt},
      {"18446744073709551615", UINT64_MAX, UINT64_MAX},
      {"18446744073709551616", UINT64_MAX, std::nullopt},
      // A bound below 9: one digit above it, and a digit above it after others.
      {"4", 4, 4},
      {"5", 4, std::nullopt},
      {"9", 4, std::nullopt},
      {"+5", 4, std::nullopt},
      {"05", 4, std::nullopt},
      {"0", 0, 0},
      {"1", 0, std::nullopt},
      {"12", 12, 12},
      {"13", 12, std::nullopt},
      {"19", 12, std::nullopt},
  };
  // The quotes in the failure text make the empty string and the leading space visible.
  for (const auto& c : cases) EXPECT_EQ(run_once::parse_number(c.text, c.max), c.want) << '"' << c.text << '"';
}

// The whole string is compared without regard to case and without trimming, so "true " and "truee"
// are off. Anything unrecognised counts as off and is not an error, which is why "1" and "yes"
// switch nothing on.
TEST(RecipeNumbers, FlagsAreOnOnlyForTrue) {
  for (std::string on : {"true", "TRUE", "True", "tRuE"}) EXPECT_TRUE(run_once::flag_on(on)) << on;
  for (std::string off : {"1", "yes", "on", "", "true ", "truee"}) EXPECT_FALSE(run_once::flag_on(off)) << off;
}

// A recipe that read_recipe accepts as it stands. The tests below copy it and change or remove
// single keys, so a refusal can be traced to that one change; keep it valid, and keep 4.5, 512 and
// 768 in step with the expectations that repeat them.
const Map kSdParams = {{"steps", "20"}, {"cfgScale", "4.5"}, {"width", "512"}, {"height", "768"}};

// An option that does not parse is passed over and the recipe's own value stays, unlike a bad
// value in the recipe itself, which refuses the request. In the last row the width becomes 1024,
// while 4294967296 is one past 32 bits and leaves the height at 768.
TEST(SdRecipe, OptionsOverrideValidNumbersOnly) {
  struct Case {
    Map options;
    std::uint32_t steps, width, height;
  };
  const Case cases[] = {
      {{}, 20, 512, 768},
      {{{"steps", "+8"}}, 8, 512, 768},
      {{{"steps", "abc"}, {"width", "-1"}, {"height", ""}}, 20, 512, 768},
      {{{"width", "1024"}, {"height", "4294967296"}}, 20, 1024, 768},
  };
  for (const auto& c : cases) {
    auto r = SdEngine::read_recipe(kSdParams, "m", c.options);
    // A failed result has to end the test here, since the lines below read the recipe inside it.
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->steps, c.steps);
    EXPECT_EQ(r->width, c.width);
    EXPECT_EQ(r->height, c.height);
    // Comparing doubles for equality is sound here because 4.5 has an exact binary form.
    EXPECT_EQ(r->cfg_scale, 4.5);
  }
}

TEST(SdRecipe, FirstProblemInKeyOrderEndsTheRequest) {
  struct Case {
    Map params;
    std::string error;
  };
  Map no_steps = kSdParams;
  no_steps.erase("steps");
  Map bad_width = kSdParams;
  bad_width["width"] = "wide";
  // Two problems at once: cfgScale is missing and height is not a number. The expected text names
  // cfgScale alone, which pins that it is looked at before height and that reading stops at the
  // first problem.
  Map no_cfg_bad_height = kSdParams;
  no_cfg_bad_height.erase("cfgScale");
  no_cfg_bad_height["height"] = "x";
  // The messages are compared in full, so any change of wording, brackets or key name in the
  // engine has to be made here too.
  const Case cases[] = {
      {no_steps, "模型 m 配方缺必填键 steps（服务端 model_meta.engineParams）"},
      {bad_width, "模型 m 配方键 width 非法数值"},
      {no_cfg_bad_height, "模型 m 配方缺必填键 cfgScale（服务端 model_meta.engineParams）"},
  };
  for (const auto& c : cases) {
    auto r = SdEngine::read_recipe(c.params, "m", {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
  }
}

// Every engine parameter the platform sends to sd-cli and crispasr, each given a hostile value:
// read as its type within the client's bound, or the recipe is refused naming the key. A value
// taken is written back in the client's own form (the argument it becomes).
TEST(RecipeValues, HostileValuesAreRefusedAndTakenOnesRewritten) {
  // The crispasr counterpart of kSdParams: valid as it stands, so that overwriting one key makes
  // that key the sole possible reason for a refusal.
  const Map asr = {{"backend", "cuda"}, {"chunkSeconds", "30"}, {"maxNewTokens", "512"}};
  // A refused row fills in the first four fields and leaves flag and arg empty; a taken row leaves
  // error empty and must give both. The sd field picks which engine reads the value and builds the
  // arguments.
  struct Row {
    bool sd;
    std::string key;
    std::string value;
    std::string error;  // empty: taken
    std::string flag;   // for a value taken: the argument it gives ("-p" for the LoRA's tag)
    std::string arg;
  };
  // 1 + 63 = 64 bytes is the longest name taken, and one more byte is refused. The name starts
  // with a letter because a leading dash is refused whatever the length, as the "-m" and
  // "-o/tmp/x" rows show; dots are fine inside a name.
  const std::string name64 = "a" + std::string(63, '.'), name65 = name64 + "b";
  // "--x " is 4 bytes, so 4 + 4092 = 4096 bytes lands exactly on the limit and the added "z" goes
  // one past it.
  const std::string args4096 = "--x " + std::string(4092, 'y'), args4097 = args4096 + "z";
  // Two kinds of refusal are told apart: 18446744073709551615 still fits 64 bits and is reported
  // as out of range, while 99999999999999999999 does not fit and is reported as no valid number.
  // Taken numbers come out in shortest form: "0.80" as 0.8, "-0" as 0, "+0032768" as 32768. The
  // literal "a\xc2\x85" "b" is split because a hex escape would otherwise swallow the b as a
  // further digit; the two bytes are the UTF-8 form of the control character U+0085.
  const Row rows[] = {
      {true, "loraStrength", "1><lora:/home/other/shared/evil:1", "模型 m 配方键 loraStrength 非法数值"},
      {true, "loraStrength", "1:1", "模型 m 配方键 loraStrength 非法数值"},
      {true, "loraStrength", "NaN", "模型 m 配方键 loraStrength 非法数值"},
      {true, "loraStrength", "inf", "模型 m 配方键 loraStrength 非法数值"},
      {true, "loraStrength", "1e300", "模型 m 配方键 loraStrength 非法数值"},
      {true, "loraStrength", " 1", "模型 m 配方键 loraStrength 非法数值"},
      {true, "loraStrength", "4.01", "模型 m 配方键 loraStrength 超出范围（-4 至 4）"},  // one past: loraStrength
      {true, "loraStrength", "4", "", "-p", "<lora:style.safetensors:4>a cat"},  // at bound: loraStrength
      {true, "loraStrength", "-4.0001", "模型 m 配方键 loraStrength 超出范围（-4 至 4）"},
      {true, "loraStrength", "-2147483648", "模型 m 配方键 loraStrength 超出范围（-4 至 4）"},
      {true, "loraStrength", "0.80", "", "-p", "<lora:style.safetensors:0.8>a cat"},
      {true, "loraStrength", "-0", "", "-p", "<lora:style.safetensors:0>a cat"},
      {true, "steps", "2147483648", "模型 m 配方键 steps 超出范围（1 至 1000）"},
      {true, "steps", "0", "模型 m 配方键 steps 超出范围（1 至 1000）"},
      {true, "steps", "1001", "模型 m 配方键 steps 超出范围（1 至 1000）"},  // one past: steps
      {true, "steps", "1000", "", "--steps", "1000"},  // at bound: steps
      {true, "steps", "-1", "模型 m 配方键 steps 非法数值"},
      {true, "width", "4294967295", "模型 m 配方键 width 超出范围（8 至 4096）"},
      {true, "height", "0", "模型 m 配方键 height 超出范围（8 至 4096）"},
      {true, "height", "7", "模型 m 配方键 height 超出范围（8 至 4096）"},
      {true, "height", "8", "", "-H", "8"},
      {true, "width", "4097", "模型 m 配方键 width 超出范围（8 至 4096）"},  // one past: width
      {true, "width", "4096", "", "-W", "4096"},  // at bound: width
      {true, "cfgScale", "nan", "模型 m 配方键 cfgScale 非法数值"},
      {true, "cfgScale", "7 --vae /x", "模型 m 配方键 cfgScale 非法数值"},
      {true, "cfgScale", "-1", "模型 m 配方键 cfgScale 超出范围（0 至 30）"},
      {true, "cfgScale", "007.50", "", "--cfg-scale", "7.5"},
      {true, "cfgScale", "30.01", "模型 m 配方键 cfgScale 超出范围（0 至 30）"},  // one past: cfgScale
      {true, "cfgScale", "30", "", "--cfg-scale", "30"},  // at bound: cfgScale
      {true, "flowShift", "3 --x", "模型 m 配方键 flowShift 非法数值"},
      {true, "flowShift", "2147483648", "模型 m 配方键 flowShift 超出范围（0 至 50）"},
      {true, "flowShift", "3.0", "", "--flow-shift", "3"},
      {true, "flowShift", "50.01", "模型 m 配方键 flowShift 超出范围（0 至 50）"},  // one past: flowShift
      {true, "flowShift", "50", "", "--flow-shift", "50"},  // at bound: flowShift
      {true, "samplingMethod", "euler --lora-model-dir /", "模型 m 配方键 samplingMethod 取值不受支持"},
      {true, "samplingMethod", "-o/tmp/x", "模型 m 配方键 samplingMethod 取值不受支持"},
      {true, "samplingMethod", "", "模型 m 配方键 samplingMethod 取值不受支持"},
      {true, "samplingMethod", name65, "模型 m 配方键 samplingMethod 取值不受支持"},  // one past: samplingMethod
      {true, "samplingMethod", name64, "", "--sampling-method", name64},  // at bound: samplingMethod
      {true, "samplingMethod", "euler_cfg_pp", "", "--sampling-method", "euler_cfg_pp"},
      {true, "samplingMethod", "dpm++2m", "", "--sampling-method", "dpm++2m"},
      {true, "modelArgs", args4097, "模型 m 配方键 modelArgs 超出范围（至多 4096 字节）"},  // one past: modelArgs
      {true, "modelArgs", "a\nb", "模型 m 配方键 modelArgs 取值不受支持"},
      {true, "modelArgs", "a\xc2\x85" "b", "模型 m 配方键 modelArgs 取值不受支持"},
      {true, "modelArgs", args4096, "", "--model-args", args4096},  // at bound: modelArgs
      {true, "modelArgs", "", "", "--model-args", ""},
      {true, "modelArgs", "--vae /x; rm -rf ~", "", "--model-args", "--vae /x; rm -rf ~"},
      {false, "backend", "cuda --x", "模型 m 配方键 backend 取值不受支持"},
      {false, "backend", "../../bin/sh", "模型 m 配方键 backend 取值不受支持"},
      {false, "backend", "-m", "模型 m 配方键 backend 取值不受支持"},
      {false, "backend", name65, "模型 m 配方键 backend 取值不受支持"},  // one past: backend
      {false, "backend", name64, "", "--backend", name64},  // at bound: backend
      {false, "backend", "vulkan", "", "--backend", "vulkan"},
      {false, "backend", "CUDA", "", "--backend", "CUDA"},
      {false, "backend", "rocm", "", "--backend", "rocm"},
      {false, "backend", "sycl", "", "--backend", "sycl"},
      {false, "chunkSeconds", "2147483648", "模型 m 配方键 chunkSeconds 超出范围（1 至 600）"},
      {false, "chunkSeconds", "0", "模型 m 配方键 chunkSeconds 超出范围（1 至 600）"},
      {false, "chunkSeconds", "601", "模型 m 配方键 chunkSeconds 超出范围（1 至 600）"},  // one past: chunkSeconds
      {false, "chunkSeconds", "600", "", "--chunk-seconds", "600"},  // at bound: chunkSeconds
      {false, "maxNewTokens", "18446744073709551615", "模型 m 配方键 maxNewTokens 超出范围（1 至 32768）"},
      {false, "maxNewTokens", "99999999999999999999", "模型 m 配方键 maxNewTokens 非法数值"},
      {false, "maxNewTokens", "+0032768", "", "--max-new-tokens", "32768"},  // at bound: maxNewTokens
      {false, "maxNewTokens", "32769", "模型 m 配方键 maxNewTokens 超出范围（1 至 32768）"},  // one past: maxNewTokens
  };
  // The LoRA folder and file name are set so that a taken loraStrength shows up in the prompt's
  // tag. Without them the strength rows would have nothing to be checked against.
  const SdModelPaths paths{"/m/main.gguf", "/m/vae.st", "/m/te.gguf", std::nullopt, "/m", "style.safetensors"};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.key + "=" + row.value);
    Map params = row.sd ? kSdParams : asr;
    // Overwrites a key of the base recipe or adds an optional one such as flowShift, leaving the
    // rest valid.
    params[row.key] = row.value;
    std::vector<std::string> args;
    // Stays empty when the value is taken, so the single comparison below covers both outcomes: a
    // wrong refusal and a wrong acceptance each fail it.
    std::string error;
    if (row.sd) {
      auto r = SdEngine::read_recipe(params, "m", {});
      if (r.ok()) args = SdEngine::arguments(paths, r.value(), "a cat", 1, "/o.png", std::nullopt);
      else error = r.error();
    } else {
      auto r = CrispasrEngine::read_recipe(params, "m");
      if (r.ok()) args = CrispasrEngine::arguments(r.value(), "s", "m", "a", "o");
      else error = r.error();
    }
    EXPECT_EQ(error, row.error);
    // A refused recipe has produced no arguments to look at.
    if (!row.error.empty()) continue;
    // The value is expected in the element right after its flag, as one argument, even when it
    // holds spaces or semicolons as the modelArgs rows do. Both end checks must come before the
    // dereference.
    auto flag = std::find(args.begin(), args.end(), row.flag);
    ASSERT_NE(flag, args.end());
    ASSERT_NE(flag + 1, args.end());
    EXPECT_EQ(*(flag + 1), row.arg);
  }
}

// The LoRA's file name from the catalog goes into sd-cli's "<lora:NAME:W>" tag: a name the tag
// would read as another name, another tag or another strength never gets there.
TEST(SdEngineCreate, LoraNamesTheTagReadsAsOneName) {
  AppFixture fx;
  auto app = fx.handle();
  // In "<lora:NAME:W>" the colon ends the name, so "a:b.safetensors" would be read as a LoRA
  // called a. "x>a cat<lora:y" would close the tag early and open a second one. White space, the
  // bar, a control character and bytes that are not valid UTF-8 are refused too, while Chinese
  // letters, dots, plus signs and underscores pass.
  const std::pair<std::string, bool> names[] = {
      {"sd-lora.safetensors", true},  {"风格_v1.2+x.safetensors", true}, {"a:b.safetensors", false},
      {"x>a cat<lora:y", false},      {"<x>.safetensors", false},        {"a|high_noise|b", false},
      {"a b.safetensors", false},     {"a\tb", false},                   {"\xff.safetensors", false},
      {"a\xc2\x85" "b", false},
  };
  for (const auto& [name, ok] : names) {
    SCOPED_TRACE(name);
    // The three required roles are given valid names, so the LoRA's name decides the outcome.
    auto e = SdEngine::create(app, {{"main", "m"}, {"vae", "v"}, {"text_encoder", "t"}, {"lora", name}});
    EXPECT_EQ(e.ok(), ok);
    if (!ok) {
      // rfind with start position 0 is a starts-with test; what the message says after this prefix
      // is left open.
      EXPECT_EQ(e.error().rfind("sd 模型 LoRA 文件名含不允许的字符", 0), 0u) << e.error();
    }
  }
}

// A seed uses the full 64-bit range, so 18446744073709551615 is kept exactly. A missing, empty or
// negative seed gives no value instead of an error, and "-1" is not wrapped round to the largest
// number.
TEST(SdRecipe, SeedOption) {
  EXPECT_EQ(SdEngine::option_seed({{"seed", "42"}}), 42u);
  EXPECT_EQ(SdEngine::option_seed({{"seed", "18446744073709551615"}}), UINT64_MAX);
  EXPECT_EQ(SdEngine::option_seed({{"seed", "-1"}}), std::nullopt);
  EXPECT_EQ(SdEngine::option_seed({{"seed", ""}}), std::nullopt);
  EXPECT_EQ(SdEngine::option_seed({}), std::nullopt);
}

// The vectors are compared whole, so the order of the arguments and the absence of extra ones are
// both pinned. A new argument in SdEngine::arguments has to be added here in its place.
TEST(SdArguments, GoldenOrderWithAndWithoutOptionalParts) {
  // The three empty entries are the vision model, the LoRA folder and the LoRA name; with none of
  // them set, no flag for them may appear.
  SdModelPaths plain{"/m/main.gguf", "/m/vae.st", "/m/te.gguf", std::nullopt, std::nullopt, std::nullopt};
  EngineRecipe recipe;
  recipe.steps = 8;
  // Written as "1", not "1.0", since numbers are given in their shortest form.
  recipe.cfg_scale = 1.0;
  recipe.width = 256;
  recipe.height = 128;
  EXPECT_EQ(SdEngine::arguments(plain, recipe, "a cat", 7, "/run/sd-t1.png", std::nullopt),
            (std::vector<std::string>{"--diffusion-model", "/m/main.gguf", "--vae", "/m/vae.st", "--llm", "/m/te.gguf",
                                      "-p", "a cat", "--cfg-scale", "1", "--steps", "8", "-W", "256", "-H", "128",
                                      "--seed", "7", "-o", "/run/sd-t1.png"}));

  // Starts from the plain paths, so the second list shows what the optional parts add: the tag in
  // front of the prompt, and everything after the output file.
  SdModelPaths full = plain;
  full.llm_vision = "/m/vision.gguf";
  full.lora_dir = "/m";
  full.lora_name = "style.safetensors";
  EngineRecipe all = recipe;
  all.sampling_method = "euler";
  all.flow_shift = 3.0;
  // Passed on as one argument with its space inside, not split into two.
  all.model_args = "--clip-skip 2";
  all.vae_tiling = true;
  all.lora_strength = 0.8;
  // The optional parts follow -o in a fixed order. The LoRA tag is joined to the prompt with no
  // space between them, --vae-tiling stands alone without a value, and the last parameter, the
  // reference picture, becomes -r.
  EXPECT_EQ(SdEngine::arguments(full, all, "a cat", 18446744073709551615ull, "/run/o.png", "/run/ref.png"),
            (std::vector<std::string>{"--diffusion-model", "/m/main.gguf", "--vae", "/m/vae.st", "--llm",
                                      "/m/te.gguf", "-p", "<lora:style.safetensors:0.8>a cat", "--cfg-scale", "1",
                                      "--steps", "8", "-W", "256", "-H", "128", "--seed", "18446744073709551615",
                                      "-o", "/run/o.png", "--sampling-method", "euler", "--flow-shift", "3",
                                      "--model-args", "--clip-skip 2", "--vae-tiling", "--llm_vision", "/m/vision.gguf",
                                      "--lora-model-dir", "/m", "-r", "/run/ref.png"}));

  // A LoRA without a strength keeps the prompt but still names the folder.
  EngineRecipe no_strength = recipe;
  auto a = SdEngine::arguments(full, no_strength, "a cat", 1, "/o.png", std::nullopt);
  // Index 7 is the prompt: three model flags with their paths take 0 to 5, and -p is at 6. Without
  // a strength no tag is put in front of it.
  EXPECT_EQ(a[7], "a cat");
  EXPECT_NE(std::find(a.begin(), a.end(), "--lora-model-dir"), a.end());
}

// An odd value such as "yes" reads as off and the recipe is still accepted, whereas the numeric
// keys refuse a value they cannot read.
TEST(SdRecipe, VaeTilingOnlyForTrueInAnyCase) {
  for (auto [v, on] : std::vector<std::pair<std::string, bool>>{{"TRUE", true}, {"true", true}, {"1", false}, {"yes", false}}) {
    Map p = kSdParams;
    p["vaeTiling"] = v;
    auto r = SdEngine::read_recipe(p, "m", {});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->vae_tiling, on) << v;
  }
}

TEST(SdEngineCreate, RequiredRolesInOrderAndPlainNames) {
  AppFixture fx;
  auto app = fx.handle();
  struct Case {
    std::vector<ModelFileSpec> files;
    std::string error;
  };
  // The role named is the first one missing in the order main, vae, text_encoder. An empty list
  // therefore reports main, and the order of the entries themselves plays no part.
  const Case cases[] = {
      {{}, "sd 模型工件缺 main（服务端 model_meta.files 配置错误）"},
      {{{"text_encoder", "t"}, {"vae", "v"}}, "sd 模型工件缺 main（服务端 model_meta.files 配置错误）"},
      {{{"main", "m"}, {"text_encoder", "t"}}, "sd 模型工件缺 vae（服务端 model_meta.files 配置错误）"},
      {{{"main", "m"}, {"vae", "v"}}, "sd 模型工件缺 text_encoder（服务端 model_meta.files 配置错误）"},
  };
  for (const auto& c : cases) {
    auto r = SdEngine::create(app, c.files);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
  }
  // Climbing out of the folder, an absolute path and a subfolder are each refused, both for the
  // optional LoRA and for the required main file.
  for (std::string bad : {"../x.gguf", "/etc/passwd", "a/b"}) {
    EXPECT_FALSE(SdEngine::create(app, {{"main", "m"}, {"vae", "v"}, {"text_encoder", "t"}, {"lora", bad}}).ok()) << bad;
    EXPECT_FALSE(SdEngine::create(app, {{"main", bad}, {"vae", "v"}, {"text_encoder", "t"}}).ok()) << bad;
  }
  // Two entries share the role vae. The first one wins here, whereas the speech engine's voice
  // table lets the later entry replace the earlier.
  auto ok = SdEngine::create(app, {{"main", "m"}, {"vae", "v"}, {"vae", "second"}, {"text_encoder", "t"}});
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(fs::path(ok.value()->paths().vae).filename(), "v");  // the first entry of a role counts
}

// Covers reading and writing in one place: "+30" is read as 30, and the recipe struct is compared
// as a whole, so both flags must be off when their keys are absent.
TEST(CrispasrRecipe, KeysFlagsAndArguments) {
  const Map base = {{"backend", "cuda"}, {"chunkSeconds", "+30"}, {"maxNewTokens", "512"}};
  auto r = CrispasrEngine::read_recipe(base, "asr");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), (CrispasrRecipe{"cuda", 30, 512, false, false}));

  Map bad = base;
  // Refused outright; the leading 30 is not used.
  bad["chunkSeconds"] = "30s";
  EXPECT_EQ(CrispasrEngine::read_recipe(bad, "asr").error(), "模型 asr 配方键 chunkSeconds 非法数值");
  Map missing = base;
  missing.erase("backend");
  // With backend also missing this second problem goes unreported, which pins that backend is
  // checked before maxNewTokens.
  missing["maxNewTokens"] = "x";
  EXPECT_EQ(CrispasrEngine::read_recipe(missing, "asr").error(),
            "模型 asr 配方缺必填键 backend（服务端 model_meta.engineParams）");

  // Same rule as flag_on: "True" switches np on, and "1" leaves diarizeSpeakers off without
  // refusing the recipe.
  Map flags = base;
  flags["np"] = "True";
  flags["diarizeSpeakers"] = "1";
  auto f = CrispasrEngine::read_recipe(flags, "asr");
  ASSERT_TRUE(f.ok());
  EXPECT_TRUE(f->np);
  EXPECT_FALSE(f->diarize_speakers);

  // With both flags on, they come after the numbers and before the model paths. The speaker model
  // is the second parameter of arguments and the main model the third, so swapping the two in a
  // call would still compile.
  CrispasrRecipe all{"vulkan", 15, 64, true, true};
  EXPECT_EQ(CrispasrEngine::arguments(all, "/m/titanet.gguf", "/m/asr.gguf", "/run/crispasr-t.wav", "/run/crispasr-out-t"),
            (std::vector<std::string>{"--backend", "vulkan", "--chunk-seconds", "15", "--max-new-tokens", "64",
                                      "--diarize-speakers", "-np", "--titanet-model", "/m/titanet.gguf", "-m",
                                      "/m/asr.gguf", "-f", "/run/crispasr-t.wav", "-oj", "-of",
                                      "/run/crispasr-out-t"}));
  // A flag that is off leaves no trace in the list; it is not written with a false value.
  CrispasrRecipe plain{"cpu", 1, 2, false, false};
  EXPECT_EQ(CrispasrEngine::arguments(plain, "s", "m", "a", "o"),
            (std::vector<std::string>{"--backend", "cpu", "--chunk-seconds", "1", "--max-new-tokens", "2",
                                      "--titanet-model", "s", "-m", "m", "-f", "a", "-oj", "-of", "o"}));
}

TEST(CrispasrEngineCreate, RequiredRoles) {
  AppFixture fx;
  EXPECT_EQ(CrispasrEngine::create(fx.handle(), {{"speaker_embed", "s"}}).error(),
            "crispasr 模型工件缺 main（服务端 model_meta.files 配置错误）");
  EXPECT_EQ(CrispasrEngine::create(fx.handle(), {{"main", "m"}}).error(),
            "crispasr 模型工件缺 speaker_embed（服务端 model_meta.files 配置错误）");
  // ".." holds no slash but is still not accepted as a plain file name.
  EXPECT_FALSE(CrispasrEngine::create(fx.handle(), {{"main", "m"}, {"speaker_embed", ".."}}).ok());
  EXPECT_TRUE(CrispasrEngine::create(fx.handle(), {{"main", "m"}, {"speaker_embed", "s"}}).ok());
}

// The shared log of the engines run per request is rotated as it is written: a file never
// passes kEngineLogRotateBytes. A piece that fits is appended (the size itself is taken), one
// byte more moves the file aside first; a writer that does not stop keeps four files at most.
TEST(EngineLog, RotatedAsItIsWrittenAtItsSize) {
  AppFixture fx;
  auto app = fx.handle();
  const fs::path log = fx.shell.data_dir() / "logs" / "sd-cpp.log";
  const fs::path first = log.native() + ".1";
  // Sends the bytes the way an engine's error output would travel, through the descriptor from
  // open_engine_log, and returns once the pipe has been drained, so the file sizes read afterwards
  // are final. It returns nothing because a fatal gtest assertion needs a void function; such a
  // failure leaves this lambda, not the whole test.
  auto write_through = [&](std::string_view bytes) {
    auto fds = run_once::open_engine_log(app, "sd-cpp.log");
    ASSERT_TRUE(fds.ok()) << fds.error();
    for (std::size_t at = 0; at < bytes.size();) {
      // One write may take fewer bytes than offered, hence the loop that moves on by the count
      // returned.
      const ssize_t n = ::write(fds->err, bytes.data() + at, bytes.size() - at);
      ASSERT_GT(n, 0);
      at += static_cast<std::size_t>(n);
    }
    // The writing end has to be closed before the wait, because a pipe's reader meets the end of
    // the data only when no writer is left.
    fds->pipe->close_writer();
    EXPECT_TRUE(fx.runtime.block_on(fds->pipe->drained(std::chrono::seconds(60))));
  };
  struct Case {
    std::uintmax_t before;
    std::string_view piece;
    std::uintmax_t log_after;
    std::uintmax_t moved_aside;  // size of sd-cpp.log.1; 0: none
  };
  // Row one: limit - 2 + 2 is exactly the limit, so the piece is appended and nothing moves. Row
  // two: limit - 2 + 3 would be one byte over, so the old file goes to .1 at its full size and the
  // new one holds just the 3 bytes. Row three: a file already past the limit is moved aside before
  // even one byte is added.
  const std::vector<Case> cases = {
      {kEngineLogRotateBytes - 2, "xx", kEngineLogRotateBytes, 0},
      {kEngineLogRotateBytes - 2, "xxx", 3, kEngineLogRotateBytes - 2},
      {kEngineLogRotateBytes + 5, "x", 1, kEngineLogRotateBytes + 5},  // too large already
  };
  for (const auto& c : cases) {
    // Clears the .1 file of the row before, which would otherwise be mistaken for a rotation in
    // this one.
    fs::remove_all(log.parent_path());
    fs::create_directories(log.parent_path());
    {
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ASSERT_GE(fd, 0);
      // Stretches the empty file to the wanted size without writing its contents.
      ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(c.before)), 0);  // sparse
      ::close(fd);
    }
    write_through(c.piece);
    EXPECT_EQ(fs::file_size(log), c.log_after) << c.before << "+" << c.piece.size();
    // A size of 0 in the table means that no file was moved aside, so the .1 file must not exist
    // at all.
    if (c.moved_aside) EXPECT_EQ(fs::file_size(first), c.moved_aside) << c.before << "+" << c.piece.size();
    else EXPECT_FALSE(fs::exists(first)) << c.before << "+" << c.piece.size();
  }

  // Forty-five MiB written without a pause: four files, none past its size.
  fs::remove_all(log.parent_path());
  // 45 × 1,048,576 = 47,185,920 bytes through a single opening of the log, so the rotation has to
  // happen while data flows and not just when the log is opened.
  write_through(std::string(45 * 1'048'576, 'y'));
  // file_size throws for a file that is not there, so this loop also demands that all four files
  // exist.
  for (const char* suffix : {"", ".1", ".2", ".3"})
    EXPECT_LE(fs::file_size(log.native() + suffix), kEngineLogRotateBytes) << suffix;
  EXPECT_FALSE(fs::exists(log.native() + ".4"));
}

// An engine's log is written only into a file of the user's own: a link planted at its name is
// removed, never written through; and only in a logs folder nobody else can change.
TEST(EngineLog, NeverWrittenThroughALinkNorInAFolderOthersCanChange) {
  AppFixture fx;
  auto app = fx.handle();
  const fs::path logs = fx.shell.data_dir() / "logs";
  const fs::path chosen = fx.shell.root() / "chosen";
  fs::create_directories(logs);
  // Set explicitly so that the process's umask cannot leave the folder open to others and spoil
  // the first half of the test.
  fs::permissions(logs, fs::perms(0700));
  { std::ofstream(chosen) << ""; }
  // The link points at an empty file, so a single byte written through it would show in that
  // file's size.
  fs::create_symlink(chosen, logs / "sd-cpp.log");
  {
    auto fds = run_once::open_engine_log(app, "sd-cpp.log");
    ASSERT_TRUE(fds.ok()) << fds.error();
    ASSERT_EQ(::write(fds->err, "x", 1), 1);
    fds->pipe->close_writer();
    EXPECT_TRUE(fx.runtime.block_on(fds->pipe->drained(std::chrono::seconds(60))));
  }
  // Three sides of the same rule: the link's target is untouched, the name is no longer a link,
  // and the byte landed in the regular file now standing there.
  EXPECT_EQ(fs::file_size(chosen), 0u);
  EXPECT_FALSE(fs::is_symlink(logs / "sd-cpp.log"));
  EXPECT_EQ(fs::file_size(logs / "sd-cpp.log"), 1u);

  // The same folder and name were accepted a moment ago; the mode alone has changed, so it must be
  // the reason for the refusal. The message gives the folder and its mode in octal.
  fs::permissions(logs, fs::perms(0777));
  auto refused = run_once::open_engine_log(app, "sd-cpp.log");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "日志目录不安全：" + logs.string() + " 可被同组或其他用户写入（权限 0777）");
}

// Follows a per-request file from its folder to its name to its bytes. private_dir gives the
// folder, private_path turns a name into a path inside it or refuses, and write_private_file
// creates the file. Among the refused ids, the one with a NUL is built with an explicit length of
// 3, since a plain literal would end at the NUL and become "a".
TEST(PrivateFolder, ModeNamesAndLinks) {
  AppFixture fx;
  auto app = fx.handle();
  auto dir = run_once::private_dir(app);
  ASSERT_TRUE(dir.ok()) << dir.error();
  struct stat st {};
  // lstat reports on a link itself and not on what it points to, so a link in the folder's place
  // could not pass for the folder.
  ASSERT_EQ(::lstat(dir->c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0700);

  // Task ids become file names only when they are plain names.
  for (std::string id : {std::string("../x"), std::string("a/b"), std::string("a\0b", 3)})
    EXPECT_FALSE(run_once::private_path(app, "sd-" + id + ".png").ok());

  // A file is created afresh with mode 0600, and a link planted under its name is replaced, not
  // followed.
  const fs::path target = fx.shell.root() / "victim";
  { std::ofstream(target) << "keep"; }
  auto p = run_once::private_path(app, "crispasr-t1.wav");
  ASSERT_TRUE(p.ok());
  // Planted after the path is handed out and before the write, so the write itself has to deal
  // with it.
  fs::create_symlink(target, p.value());
  // A floor of 0 keeps the free-space rule out of this part of the test.
  ASSERT_TRUE(run_once::write_private_file(p.value(), "RIFF", util::DiskFloor(0)).ok());
  EXPECT_FALSE(fs::is_symlink(p.value()));
  ASSERT_EQ(::lstat(p->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  // The old contents show that the write neither followed the link nor emptied its target.
  EXPECT_EQ(util::read_file(target).value(), "keep");

  // A folder that is a link is refused.
  fs::remove_all(dir.value());
  fs::create_directories(fx.shell.root() / "elsewhere");
  // The link leads to a real folder, so private_dir has to look at the entry itself; a check that
  // followed links would accept it.
  fs::create_directory_symlink(fx.shell.root() / "elsewhere", dir.value());
  EXPECT_FALSE(run_once::private_dir(app).ok());
}

// A per-request file never takes the disk's last space: without room for its bytes above the
// floor nothing is written, and once the free space falls below the floor while it is written
// the write stops; neither leaves a file. The free space is read as the application's hooks say.
TEST(PrivateFolder, AFileThatWouldPassTheDiskFloorIsNotWritten) {
  AppFixture fx;
  auto p = run_once::private_path(fx.handle(), "crispasr-t2.wav");
  ASSERT_TRUE(p.ok()) << p.error();
  constexpr std::uint64_t kFloor = run_once::kPrivateDiskFloorBytes;
  const std::string clip(3 << 20, 'w');  // three steps between readings of the free space
  // The free space each reading gives: the first `high_reads` ones `high`, the later ones `low`.
  auto disk = [](std::uint64_t high, int high_reads, std::uint64_t low) {
    // The count is shared through a pointer because the reader is copied, into the case and then
    // into the hooks; with a count of its own, each copy would start again from 0.
    auto reads = std::make_shared<int>(0);
    // The count is compared before it goes up: with high_reads at 2, readings 0 and 1 give the
    // high figure and the third gives the low one.
    return [=](int, const fs::path&) -> std::optional<std::uint64_t> { return (*reads)++ < high_reads ? high : low; };
  };
  struct Case {
    const char* what;
    util::DiskFloor::Reader read;
    bool written;
  };
  // The first row is one byte short of floor plus clip and the second has exactly enough; 99 is
  // more readings than a clip of this size needs, so their low figure stays unused. The third
  // passes the check at the start and then finds the space one byte under the floor. A reading
  // that fails counts as no room and gives the same message.
  const Case cases[] = {
      {"no room for the bytes above the floor", disk(kFloor + clip.size() - 1, 99, 0), false},
      {"room for exactly the bytes", disk(kFloor + clip.size(), 99, 0), true},
      {"the space falls below the floor while writing", disk(kFloor + clip.size(), 2, kFloor - 1), false},
      {"free space that cannot be read", [](int, const fs::path&) { return std::optional<std::uint64_t>(); }, false},
  };
  for (const Case& c : cases) {
    Hooks h;
    h.private_free_bytes = c.read;
    // Has to come before private_disk_floor is called below, which takes its reader from the
    // hooks.
    set_hooks(fx.state, h);
    auto st = run_once::write_private_file(p.value(), clip, run_once::private_disk_floor(fx.handle()));
    if (c.written) {
      ASSERT_TRUE(st.ok()) << c.what << ": " << st.error();
      EXPECT_EQ(util::read_file(p.value()).value_or(""), clip) << c.what;
    } else {
      ASSERT_FALSE(st.ok()) << c.what;
      EXPECT_EQ(st.error(), "磁盘剩余空间不足（需保留 1024 MiB），未写入") << c.what;
      // The second row leaves its finished file at this same path, so the third row also shows
      // that an older file does not stay behind after a write that was stopped.
      EXPECT_FALSE(fs::exists(p.value())) << c.what;
    }
  }
}

// --- speech sidecar --------------------------------------------------------------------------

TEST(AudiocppVoices, PairingTable) {
  const fs::path m = "/models";
  // A voice enters the table only with both a prompt and a transcript: bob and carol each have one
  // half and are dropped. evil is dropped too, since "../e.wav" is not a plain name.
  // "voice_prompt:" with nothing after the colon is a voice whose code is the empty string, and
  // voice_promptx is no voice role at all. Of alice's two prompts the later one, a2.wav, stays.
  auto table = AudiocppEngine::collect_voices({{"main", "tts.gguf"},
                                               {"voice_prompt", "d.wav"},
                                               {"voice_transcript", "d.txt"},
                                               {"voice_prompt:alice", "a.wav"},
                                               {"voice_transcript:alice", "a.txt"},
                                               {"voice_prompt:bob", "b.wav"},
                                               {"voice_transcript:carol", "c.txt"},
                                               {"voice_prompt:", "e.wav"},
                                               {"voice_transcript:", "e.txt"},
                                               {"voice_prompt:alice", "a2.wav"},
                                               {"voice_promptx", "x.wav"},
                                               {"voice_transcriptx", "x.txt"},
                                               {"voice_prompt:evil", "../e.wav"},
                                               {"voice_transcript:evil", "e.txt"}},
                                              m);
  VoiceTable want = {{"default", {m / "d.wav", m / "d.txt"}},
                     {"alice", {m / "a2.wav", m / "a.txt"}},
                     {"", {m / "e.wav", m / "e.txt"}}};
  EXPECT_EQ(table, want);

  // The bare role stands for the default voice. Otherwise a colon must follow the role, and all
  // that comes after that first colon is the code, so "a:b" keeps its own colon.
  EXPECT_EQ(AudiocppEngine::voice_code_of("voice_prompt", "voice_prompt"), "default");
  EXPECT_EQ(AudiocppEngine::voice_code_of("voice_prompt:a:b", "voice_prompt"), "a:b");
  EXPECT_EQ(AudiocppEngine::voice_code_of("voice_promptx", "voice_prompt"), std::nullopt);
  EXPECT_EQ(AudiocppEngine::voice_code_of("main", "voice_prompt"), std::nullopt);
}

TEST(AudiocppConfig, FileGolden) {
  // Compared byte for byte: keys in alphabetical order, two spaces of indent and no line end after
  // the last brace. The four arguments fill in backend, id, path and port; host, family, mode and
  // task are the same for any call, and the host keeps the server on the loopback address.
  EXPECT_EQ(AudiocppEngine::config_text("cuda", "cosy", "/models/cosy.gguf", 8093),
            "{\n"
            "  \"backend\": \"cuda\",\n"
            "  \"host\": \"127.0.0.1\",\n"
            "  \"models\": [\n"
            "    {\n"
            "      \"family\": \"cosyvoice3\",\n"
            "      \"id\": \"cosy\",\n"
            "      \"mode\": \"offline\",\n"
            "      \"path\": \"/models/cosy.gguf\",\n"
            "      \"task\": \"clon\"\n"
            "    }\n"
            "  ],\n"
            "  \"port\": 8093\n"
            "}");
}

// The count is 12 tokens a character with a floor of 1600. 100 characters give 1200 and are raised
// to 1600; 134 is the first length above the floor, with 134 × 12 = 1608.
TEST(AudiocppRequest, MaxTokensCountsCharactersNotBytes) {
  EXPECT_EQ(AudiocppEngine::max_tokens_for(""), 1600u);
  EXPECT_EQ(AudiocppEngine::max_tokens_for(std::string(100, 'a')), 1600u);
  EXPECT_EQ(AudiocppEngine::max_tokens_for(std::string(134, 'a')), 1608u);
  EXPECT_EQ(AudiocppEngine::max_tokens_for(std::string(200, 'a')), 2400u);
  std::string chinese;
  // Counting bytes would give 600 × 12 = 7200 in place of 2400.
  for (int i = 0; i < 200; ++i) chinese += "猫";  // 600 bytes, 200 characters
  EXPECT_EQ(AudiocppEngine::max_tokens_for(chinese), 2400u);
}

// The speech server is asked for at most kMaxSpeechTokens, whatever the length of the text (a
// 16 MiB text would ask 201,326,592): the longest text within the bound gets its own count, one
// character more is held to the bound.
TEST(AudiocppRequest, MaxTokensStopAtTheBound) {
  constexpr std::uint64_t kBound = AudiocppEngine::kMaxSpeechTokens;
  struct Case {
    std::size_t chars;
    std::uint64_t want;
  };
  // Integer division finds the longest text whose full count fits: kBound / 12 characters ask for
  // the largest multiple of 12 within the bound. One character more would pass it and gets exactly
  // kBound.
  const Case cases[] = {
      {kBound / 12, kBound / 12 * 12},  // at bound: max_tokens
      {kBound / 12 + 1, kBound},        // one past: max_tokens
      {std::size_t{16} << 20, kBound},
  };
  for (const auto& c : cases) EXPECT_EQ(AudiocppEngine::max_tokens_for(std::string(c.chars, 'a')), c.want) << c.chars;
}

// The text at error.message is used when it is a string. When it is a number, or the body is not
// JSON, the raw body stands in for it, cut to 300 characters.
TEST(AudiocppRequest, ErrorDetail) {
  EXPECT_EQ(AudiocppEngine::error_detail(R"({"error":{"message":"voice too short","code":400}})"), "voice too short");
  EXPECT_EQ(AudiocppEngine::error_detail(R"({"error":{"message":5}})"), R"({"error":{"message":5}})");
  EXPECT_EQ(AudiocppEngine::error_detail(std::string(1000, 'e')), std::string(300, 'e'));
  std::string wide;
  // Each of these characters takes 3 bytes, so the expected 300 come to 900 bytes; a cut at 300
  // bytes would keep just 100 of them.
  for (int i = 0; i < 400; ++i) wide += "错";
  std::string want;
  for (int i = 0; i < 300; ++i) want += "错";
  EXPECT_EQ(AudiocppEngine::error_detail(wide), want);
}

// build_launch_spec does more than describe the process: it checks that the default voice's files
// exist and writes the server's configuration file. The test creates the voice files one at a time
// to reach each answer, and never creates cosy.gguf, so the main file's existence is not checked
// at this point.
TEST(AudiocppLaunch, SpecConfigFileAndMissingParts) {
  AppFixture fx;
  auto app = fx.handle();
  const fs::path models = fx.shell.root() / "models";
  fs::create_directories(models);
  { std::ofstream(models / "d.wav") << "RIFF"; }
  const std::vector<ModelFileSpec> files = {{"main", "cosy.gguf"}, {"voice_prompt", "d.wav"}, {"voice_transcript", "d.txt"}};

  // The recording exists by now and the transcript does not, so the error has to name the
  // transcript with its full path.
  auto missing_transcript = AudiocppEngine::build_launch_spec(app, "/engines", models, files, "cosy", 8091, "cpu");
  ASSERT_FALSE(missing_transcript.ok());
  EXPECT_EQ(missing_transcript.error(), "voice_transcript 转写工件不存在: " + (models / "d.txt").string());
  { std::ofstream(models / "d.txt") << "你好"; }

  auto run_spec = AudiocppEngine::build_launch_spec(app, "/engines", models, files, "cosy", 8091, "vulkan");
  ASSERT_TRUE(run_spec.ok()) << run_spec.error();
  // The port is part of the file name, so servers on different ports do not overwrite each other's
  // configuration.
  const fs::path cfg = fx.shell.data_dir() / "engine" / "audiocpp-server-8091.json";
  EXPECT_EQ(run_spec->exe, "/engines/audiocpp/audiocpp_server");
  EXPECT_EQ(run_spec->args, (std::vector<std::string>{"--config", cfg.string(), "--no-ui"}));
  EXPECT_EQ(run_spec->log_file, "audiocpp-server.log");
  EXPECT_EQ(run_spec->health_path, "/health");
  EXPECT_EQ(run_spec->ready_window, 60u);
  EXPECT_EQ(run_spec->port, 8091);
  // Ties the file on disk to config_text called with the same backend, id, path and port, whose
  // exact form is pinned in the test above.
  EXPECT_EQ(util::read_file(cfg).value(),
            AudiocppEngine::config_text("vulkan", "cosy", (models / "cosy.gguf").string(), 8091));

  struct Case {
    std::vector<ModelFileSpec> files;
    std::string error;
  };
  // The second row has a complete voice called a and is still refused: the default voice, with no
  // code in its role, is required. In the last row the transcript exists and the recording does
  // not.
  const Case cases[] = {
      {{{"voice_prompt", "d.wav"}, {"voice_transcript", "d.txt"}}, "audiocpp 模型缺少 main 工件"},
      {{{"main", "m"}, {"voice_prompt:a", "d.wav"}, {"voice_transcript:a", "d.txt"}},
       "audiocpp 模型缺少 voice_prompt 音色工件"},
      {{{"main", "m"}, {"voice_prompt", "d.wav"}}, "audiocpp 模型缺少 voice_transcript 转写工件"},
      {{{"main", "m"}, {"voice_prompt", "nope.wav"}, {"voice_transcript", "d.txt"}},
       "voice_prompt 音色工件不存在: " + (models / "nope.wav").string()},
  };
  for (const auto& c : cases) {
    auto r = AudiocppEngine::build_launch_spec(app, "/engines", models, c.files, "cosy", 8091, "cpu");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
  }
  // Both names resolve to a folder and file pattern the other rows use, apart from the step
  // upwards, which is refused before any server could be described.
  EXPECT_FALSE(AudiocppEngine::build_launch_spec(app, "/engines", models,
                                                 {{"main", "m"}, {"voice_prompt", "../d.wav"}, {"voice_transcript", "d.txt"}},
                                                 "cosy", 8091, "cpu")
                   .ok());
}

// --- OCR sidecar -----------------------------------------------------------------------------

TEST(RapidOcr, FormatTable) {
  // Case does not matter, and a format is taken either as a known short name or by starting with
  // "image"; "imagex" shows that no slash is needed after it.
  for (std::string f : {"png", "PNG", "jpg", "jpeg", "bmp", "webp", "image/png", "Image/JPEG", "imagex"})
    EXPECT_TRUE(RapidOcrEngine::accepts_format(f)) << f;
  // Nothing is trimmed, so "png " is refused, and "application/png" shows that a known name at the
  // end is not enough.
  for (std::string f : {"pdf", "gif", "wav", "", "png ", "application/png", "tiff"})
    EXPECT_FALSE(RapidOcrEngine::accepts_format(f)) << f;
}

// Texts are joined with line ends first and the ends trimmed afterwards. " \n x " and "y\n " join
// to " \n x \ny\n ", and trimming gives "x \ny", where the space after x survives because it is
// now inside. Entries that are not strings are left out.
TEST(RapidOcr, ReplyJoining) {
  struct Case {
    std::string body;
    std::string want;
  };
  // Valid JSON of another shape, such as a bare array or texts given as a string, counts as a page
  // without text and not as an error.
  const Case cases[] = {
      {R"({"texts":["a",1,"b"]})", "a\nb"},
      {R"({"texts":[" \n x ","y\n "]})", "x \ny"},
      {R"({"other":1})", ""},
      {R"({"texts":"ab"})", ""},
      {R"(["a"])", ""},
      {R"({"texts":[]})", ""},
  };
  for (const auto& c : cases) {
    auto r = RapidOcrEngine::read_reply(c.body);
    ASSERT_TRUE(r.ok()) << c.body;
    EXPECT_EQ(r.value(), c.want) << c.body;
  }
  // A body that is not JSON at all is the case that fails.
  EXPECT_FALSE(RapidOcrEngine::read_reply("not json").ok());
}

TEST(RapidOcr, LaunchSpecWorkers) {
  AppFixture fx;
  auto app = fx.handle();
  // Worker counts below 1 are raised to 1, so the server is never started with zero or a negative
  // number; larger ones pass through unchanged.
  for (auto [workers, want] : std::vector<std::pair<int, std::string>>{{-1, "1"}, {0, "1"}, {1, "1"}, {2, "2"}, {4, "4"}}) {
    inference::ModelLaunchParams p;
    p.rapidocrWorkers = workers;
    // The parameters are stored under the model's id, the same "ocr" given to build_launch_spec
    // below; under another key the setting would not be found. Each round replaces the entry of
    // the round before.
    fx.state.launch_params.with([&](std::map<std::string, inference::ModelLaunchParams>& m) { m["ocr"] = p; });
    auto run_spec = RapidOcrEngine::build_launch_spec(app, "/e", "ocr", 8095);
    ASSERT_TRUE(run_spec.ok());
    EXPECT_EQ(run_spec->exe, "/e/rapidocr/python/bin/python3");
    // The program is the engine folder's own Python, so the script's path has to come first, ahead
    // of the script's own flags.
    EXPECT_EQ(run_spec->args, (std::vector<std::string>{"/e/rapidocr/ocr_server.py", "--port", "8095", "--workers", want}));
    EXPECT_EQ(run_spec->health_path, "/healthz");
    EXPECT_EQ(run_spec->ready_window, 30u);
    EXPECT_EQ(run_spec->log_file, "rapidocr.log");
  }
}

}  // namespace
}  // namespace orvanta::engine
