// Every value of a catalog row given a hostile value: the row is left out with a log line naming
// the value, the sound rows around it stay. A download's meta file, which carries the catalog's
// names and the sizes the download learnt, is read only within the same kind of bounds.
#include <gtest/gtest.h>

#include "fakes/fake_platform.hpp"
#include "model/catalog.hpp"
#include "model/download_meta.hpp"
#include "support.hpp"
#include "util/log.hpp"

namespace orvanta::model::test {
namespace {

json::json sound_row(const std::string& name) {
  return {{"modelName", name},
          {"engineType", "sd_cpp"},
          {"needsDownload", true},
          {"fileSizeBytes", 3u << 30},
          {"minVramMb", 8192},
          {"fit", {{"verdict", "ok"}, {"singleStreamTokS", 42.5}, {"reasonUser", ""}, {"reasonTech", ""}}},
          {"files",
           {{{"role", "main"}, {"filename", "z.gguf"}, {"downloadUrl", "https://h/z"}, {"fileSizeBytes", 1u << 30}},
            {{"role", "lora"}, {"filename", "风格.safetensors"}, {"downloadUrl", "https://h/l"}}}}};
}

TEST(CatalogValues, RowsWithAValueOutOfBoundAreLeftOut) {
  const std::uint64_t big = std::uint64_t{1} << 63;
  json::json many = json::json::array();
  for (int i = 0; i < 257; ++i) many.push_back({{"role", "voice_prompt:v" + std::to_string(i)}, {"filename", "v.wav"}, {"downloadUrl", "u"}});
  json::json most = many;
  most.erase(most.size() - 1);
  struct Row {
    const char* pointer;
    json::json value;
    std::string log;  // what the left-out row's line says; empty: the row is kept
  };
  const Row rows[] = {
      {"/modelName", "", "模型目录条目名称不合法（1 至 128 字节的 UTF-8 文本，无控制字符）"},
      {"/modelName", std::string(129, 'm'), "模型目录条目名称不合法"},  // one past: modelName
      {"/modelName", std::string(128, 'm'), ""},  // at bound: modelName
      {"/modelName", "m\n2026-01-01 INFO forged", "模型目录条目名称不合法"},
      {"/modelName", "m\xc2\x85", "模型目录条目名称不合法"},
      {"/files", many, "模型目录条目 x 的文件数超出范围（至多 256）: 257"},  // one past: files
      {"/files", most, ""},  // at bound: files
      {"/files/0/role", "", "模型目录条目 x 的第 1 个文件角色不合法（1 至 64 字节的 UTF-8 文本，无控制字符）"},
      {"/files/1/role", std::string(65, 'r'), "模型目录条目 x 的第 2 个文件角色不合法"},  // one past: files[].role
      {"/files/1/role", std::string(64, 'r'), ""},  // at bound: files[].role
      {"/files/0/filename", "../../.ssh/authorized_keys", "模型目录条目 x 的第 1 个文件: "},
      {"/files/1/filename", "a:b>c.safetensors.part", "模型目录条目 x 的第 2 个文件: 非法文件名"},
      {"/files/1/filename", "auth.json", "模型目录条目 x 的第 2 个文件: "},
      {"/files/0/fileSizeBytes", big, "模型目录条目 x 的第 1 个文件 fileSizeBytes 超出范围（至多 1099511627776）: 9223372036854775808"},
      {"/fileSizeBytes", UINT64_MAX, "模型目录条目 x 的 fileSizeBytes 超出范围（至多 1099511627776）: 18446744073709551615"},
      {"/fileSizeBytes", kMaxCatalogFileBytes + 1,  // one past: fileSizeBytes
       "模型目录条目 x 的 fileSizeBytes 超出范围（至多 1099511627776）: 1099511627777"},
      {"/fileSizeBytes", kMaxCatalogFileBytes, ""},  // at bound: fileSizeBytes
      {"/minVramMb", 4294967295u, "模型目录条目 x 的 minVramMb 超出范围（至多 1048576）: 4294967295"},
      {"/minVramMb", 1048577, "模型目录条目 x 的 minVramMb 超出范围（至多 1048576）: 1048577"},  // one past: minVramMb
      {"/minVramMb", 1048576, ""},  // at bound: minVramMb
      {"/fit/singleStreamTokS", -1, "模型目录条目 x 的 fit.singleStreamTokS 超出范围（0 至 100000）: -1"},
      {"/fit/singleStreamTokS", 1e300, "模型目录条目 x 的 fit.singleStreamTokS 超出范围（0 至 100000）: 1e+300"},
      {"/fit/singleStreamTokS", 100000.5,  // one past: fit.singleStreamTokS
       "模型目录条目 x 的 fit.singleStreamTokS 超出范围（0 至 100000）: 100000.5"},
      {"/fit/singleStreamTokS", 100000, ""},  // at bound: fit.singleStreamTokS
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.pointer) + " = " + row.value.dump().substr(0, 80));
    json::json hostile = sound_row("x");
    hostile[json::json::json_pointer(row.pointer)] = row.value;
    const json::json doc = json::json::array({sound_row("before"), hostile, sound_row("after")});
    auto items = parse_catalog(doc.dump());
    ASSERT_TRUE(items.ok()) << items.error();
    log::Capture logs;
    auto kept = sound_catalog_items(std::move(items).value());
    if (row.log.empty()) {
      ASSERT_EQ(kept.size(), 3u) << "a value at its bound is taken";
      EXPECT_FALSE(logs.contains("模型目录条目已忽略"));
      continue;
    }
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].modelName, "before");
    EXPECT_EQ(kept[1].modelName, "after");
    EXPECT_TRUE(logs.contains("模型目录条目已忽略: " + row.log));
  }
}

TEST(DownloadMetaValues, MetasWithAValueOutOfBoundDoNotRead) {
  ModelDownloadMeta sound;
  sound.model_name = "模型-a";
  sound.gguf_filename = "a.gguf";
  sound.download_url = "https://h/a.gguf";
  sound.status = "paused";
  sound.expected_total_bytes = kMaxMetaBytes;
  sound.downloaded_bytes = 1;
  ASSERT_TRUE(parse_meta(json::dump(sound.to_json())));
  struct Row {
    const char* key;
    json::json value;
    bool reads = false;
  };
  const Row rows[] = {
      {"status", "done"},
      {"status", ""},
      {"status", "Paused"},
      {"model_name", ""},
      {"model_name", std::string(129, 'm')},  // one past: model_name
      {"model_name", std::string(128, 'm'), true},  // at bound: model_name
      {"model_name", "a\r\nb"},
      {"model_name", "a\xc2\x85"},
      {"expected_total_bytes", kMaxMetaBytes + 1},  // one past: expected_total_bytes
      {"expected_total_bytes", kMaxMetaBytes, true},  // at bound: expected_total_bytes
      {"downloaded_bytes", UINT64_MAX},
      {"downloaded_bytes", kMaxMetaBytes + 1},  // one past: downloaded_bytes
      {"downloaded_bytes", kMaxMetaBytes, true},  // at bound: downloaded_bytes
      {"gguf_filename", "../../.ssh/authorized_keys"},
      {"gguf_filename", "a.gguf.part"},
      {"gguf_filename", ""},
      {"gguf_filename", "模型-a.gguf", true},
      {"download_url", "https://h/a\nb"},
      {"download_url", "https://h/" + std::string(kMaxMetaUrlBytes - 9, 'u')},  // one past: download_url
      {"download_url", "https://h/" + std::string(kMaxMetaUrlBytes - 10, 'u'), true},  // at bound: download_url
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.key) + " = " + row.value.dump().substr(0, 80));
    json::json doc = json::json::parse(json::dump(sound.to_json()));
    doc[row.key] = row.value;
    EXPECT_EQ(parse_meta(doc.dump()).has_value(), row.reads);
  }
}

class CatalogValuesFetch : public ModelTest {
 protected:
  testing::FakePlatform platform;
  void SetUp() override {
    ModelTest::SetUp();
    platform.accept_access_token("tok");
    fx.state.access_token.set("tok");
    fx.state.machine_id.set("id");
  }
};

// The page's listing and the seed tables the load sizes itself by leave out a row out of bound;
// the listing says how many it left out, and why the first was.
TEST_F(CatalogValuesFetch, ListingAndTablesLeaveTheRowOut) {
  json::json hostile = sound_row("x");
  hostile["minVramMb"] = 4294967295u;
  json::json huge = sound_row("y");
  huge["fileSizeBytes"] = (std::uint64_t{1} << 40) + 1;
  const json::json rows = json::json::array({sound_row("a"), hostile, huge});
  platform.protected_route("GET", "/supplier-client/models/catalog", testing::envelope_response(0, rows));
  auto r = call("list_model_catalog");
  ASSERT_TRUE(r.ok) << r.json;
  const auto answer = json::json::parse(r.json);
  const auto& listed = answer["rows"];
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["name"], "a");
  EXPECT_EQ(answer["leftOut"], 2);
  EXPECT_EQ(answer["leftOutReason"], "模型目录条目 x 的 minVramMb 超出范围（至多 1048576）: 4294967295");
  EXPECT_EQ(fx.state.catalog_min_vram_mb.get(), (std::map<std::string, std::uint32_t>{{"a", 8192}}));
  EXPECT_EQ(fx.state.catalog_seed_tok_s.get(), (std::map<std::string, double>{{"a", 42.5}}));
}

}  // namespace
}  // namespace orvanta::model::test
