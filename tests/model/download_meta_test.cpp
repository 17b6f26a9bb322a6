// The meta files: their exact form, the strict reader, the state rebuilt from them, and the
// saturating percentages.
#include <gtest/gtest.h>
#include "fakes/blocking_file.hpp"

#include <limits>

#include "support.hpp"

namespace orvanta::model::test {
namespace {

// Checks how a download's saved record is written, parsed and turned into progress for the page.
// sample() supplies one fully known record that the writing and reading tests compare against. The
// state tests put records into the fixture's models folder and then query
// get_model_download_state, which scans that folder and merges the records of one model into one
// item. The last test sends progress through emit_progress and compares the raw event text,
// because key order is part of what it checks.
ModelDownloadMeta sample() {
  ModelDownloadMeta m;
  m.model_name = "q";
  m.gguf_filename = "q.gguf";
  m.download_url = "https://h/q.gguf";
  m.target_file = "/m/q.gguf";
  m.part_file = "/m/q.gguf.part";
  m.expected_total_bytes = 1000;
  m.downloaded_bytes = 500;
  m.status = "paused";
  m.updated_at = 1700000000;
  m.message = "文件 1/1：q.gguf";
  return m;
}

TEST(DownloadMeta, WrittenPrettyInDeclaredOrderWithNulls) {
  // Comparing the whole text pins the two-space indent, the key order and the nulls written for
  // etag and last_modified, which sample() leaves unset.
  EXPECT_EQ(json::dump_pretty(sample().to_json()),
            "{\n  \"model_name\": \"q\",\n  \"gguf_filename\": \"q.gguf\",\n  \"download_url\": \"https://h/q.gguf\",\n"
            "  \"target_file\": \"/m/q.gguf\",\n  \"part_file\": \"/m/q.gguf.part\",\n  \"expected_total_bytes\": 1000,\n"
            "  \"downloaded_bytes\": 500,\n  \"etag\": null,\n  \"last_modified\": null,\n  \"status\": \"paused\",\n"
            "  \"updated_at\": 1700000000,\n  \"message\": \"文件 1/1：q.gguf\"\n}");
}

TEST(DownloadMeta, ReaderTable) {
  const std::string full = json::dump(sample().to_json());
  // Each helper reparses the full text, so a case differs from a valid record in exactly one key.
  auto without = [&](const std::string& key) {
    auto j = json::json::parse(full);
    j.erase(key);
    return j.dump();
  };
  auto with = [&](const std::string& key, json::json v) {
    auto j = json::json::parse(full);
    j[key] = std::move(v);
    return j.dump();
  };
  struct Case {
    std::string text;
    bool ok;
  };
  // Of the keys removed here, only etag, last_modified and message may be absent. Byte counts must
  // be whole and not negative, while updated_at is signed, so -5 passes. An unknown key is
  // ignored, but text after the closing brace refuses the record.
  const std::vector<Case> cases = {
      {full, true},
      {without("etag"), true},
      {without("last_modified"), true},
      {without("message"), true},
      {without("status"), false},
      {without("model_name"), false},
      {without("updated_at"), false},
      {with("downloaded_bytes", -1), false},
      {with("expected_total_bytes", 1.5), false},
      {with("updated_at", -5), true},
      {with("etag", 5), false},
      {with("extra", json::json::array()), true},
      {"", false},
      {"{", false},
      {std::string("{\"model_name\":\"\xff\"}"), false},
      {full + " x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_meta(c.text).has_value(), c.ok) << c.text;
  auto m = parse_meta(without("message"));
  ASSERT_TRUE(m);
  // A missing message comes back as no value, not as an empty string.
  EXPECT_EQ(m->message, std::nullopt);
  EXPECT_EQ(*parse_meta(full), sample());
}

TEST(DownloadMeta, PercentSaturates) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t done, total;
    int percent;
  };
  // Percentages round down and stop at 100: 1048575 of 1048576 is still 99, and 2560 of 1000 is
  // 256 % but gives 100. The kMax rows would overflow a plain 64-bit done * 100; kMax / 2 is just
  // under half, hence 49. A total of 0 gives 0 instead of dividing by it.
  const std::vector<Case> cases = {
      {0, 100, 0},       {1, 100, 1},          {99, 100, 99},       {100, 100, 100},   {101, 100, 100},
      {300, 100, 100},   {2560, 1000, 100},    {kMax, kMax, 100},   {kMax / 2, kMax, 49}, {kMax, 1, 100},
      {1048575, 1048576, 99}, {5, 0, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_of(c.done, c.total), c.percent) << c.done << "/" << c.total;
}

TEST(DownloadMeta, SideFileNames) {
  EXPECT_EQ(meta_path_for_file("/m/a.gguf"), fs::path("/m/a.gguf.download.json"));
  EXPECT_EQ(part_path_for_file("/m/a.gguf"), fs::path("/m/a.gguf.part"));
  // A file name that is not valid UTF-8 is replaced whole by model.gguf before the suffix is
  // added; the folder is kept.
  EXPECT_EQ(meta_path_for_file(fs::path("/m/\xff\xfe.gguf")), fs::path("/m/model.gguf.download.json"));
  EXPECT_EQ(part_path_for_file(fs::path("/m/\xff.gguf")), fs::path("/m/model.gguf.part"));
}

class DownloadStateTest : public ModelTest {
 protected:
  // Writes a record under the name the state query looks for. The ASSERT ends only this helper, so
  // a failed write marks the test failed but the caller runs on.
  void put(const std::string& file, const std::string& model, const std::string& status, std::uint64_t done,
           std::uint64_t total, std::int64_t at, std::optional<std::string> msg = std::nullopt) {
    ModelDownloadMeta m;
    m.model_name = model;
    m.gguf_filename = file;
    m.status = status;
    m.downloaded_bytes = done;
    m.expected_total_bytes = total;
    m.updated_at = at;
    m.message = std::move(msg);
    ASSERT_TRUE(write_meta(models / (file + ".download.json"), m).ok());
  }
};

TEST_F(DownloadStateTest, GroupsByModel) {
  // Both files of "a" are summed: 100 + 150 = 250 of 2000 bytes, which is 12.5 % and rounds down
  // to 12. updatedAt is the later of 10 and 30.
  put("a1.gguf", "a", "downloading", 100, 1000, 10, "文件 1/2：a1.gguf");
  put("a2.gguf", "a", "paused", 150, 1000, 30);
  put("b.gguf", "b", "failed", 7, 0, 3, "下载失败: x");
  // This record lacks required keys, so it is skipped without failing the query or adding to "a".
  write_all(models / "broken.gguf.download.json", "{\"model_name\":\"a\"}");
  // A name that is nothing but the suffix is still read; its content names model "q", which makes
  // the third group.
  write_all(models / ".download.json", json::dump(sample().to_json()));
  auto st = get_model_download_state(fx.state, std::nullopt);
  ASSERT_TRUE(st.ok());
  std::map<std::string, ModelDownloadProgress> by;
  for (auto& p : st->items) by[p.modelName] = p;
  ASSERT_EQ(by.size(), 3u);
  EXPECT_EQ(by["a"].downloadedBytes, 250u);
  EXPECT_EQ(by["a"].totalBytes, 2000u);
  EXPECT_EQ(by["a"].percent, 12);
  EXPECT_EQ(by["a"].updatedAt, 30);
  // One paused file is enough to offer a resume, whichever file was listed first.
  EXPECT_TRUE(by["a"].canResume);
  // Stage and message of the file met first in the listing.
  EXPECT_TRUE((by["a"].stage == "downloading" && by["a"].message == "文件 1/2：a1.gguf") ||
              (by["a"].stage == "paused" && by["a"].message == std::nullopt));
  EXPECT_EQ(by["b"].stage, "error");
  // With a total of 0 the percentage is unknown, so the item carries null although percent_of(7,
  // 0) would give 0.
  EXPECT_EQ(by["b"].percent, std::nullopt);
  EXPECT_FALSE(by["b"].canResume);
  EXPECT_EQ(by["q"].stage, "paused");

  auto one = get_model_download_state(fx.state, std::string("b"));
  ASSERT_TRUE(one.ok());
  ASSERT_EQ(one->items.size(), 1u);
  EXPECT_EQ(json::dump(one->to_json()), R"([{"modelName":"b","stage":"error","percent":null,"downloadedBytes":7,)"
                                        R"("totalBytes":0,"message":"下载失败: x","canResume":false,"updatedAt":3}])");
  // A models folder that does not exist yields an empty list, not an error.
  fx.state.config.with([&](core::Config& c) { c.modelsDir = (models / "absent").native(); });
  auto none = get_model_download_state(fx.state, std::nullopt);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->items.empty());
}

TEST_F(DownloadStateTest, AMetaFileThatIsAFifoIsSkipped) {
  put("a.gguf", "a", "paused", 100, 1000, 10);
  const fs::path fifo = models / "b.gguf.download.json";
  // Opening a FIFO for reading normally waits until someone opens it for writing, so a query that
  // opened it like a plain file would hang here.
  testing::make_fifo(fifo);
  std::optional<decltype(get_model_download_state(fx.state, std::nullopt))> st;
  EXPECT_TRUE(testing::returns_without_blocking([&] { st.emplace(get_model_download_state(fx.state, std::nullopt)); },
                                                {fifo}));
  ASSERT_TRUE(st && st->ok());
  ASSERT_EQ((*st)->items.size(), 1u);
  EXPECT_EQ((*st)->items[0].modelName, "a");
}

TEST_F(ModelTest, ProgressEventsReachThePageInRecordOrder) {
  // Keys sorted by name would put "canResume" first; the page gets the record's own order.
  const std::vector<std::pair<ModelDownloadProgress, std::string>> cases = {
      {{"q", "resuming", std::nullopt, 500, 1000, "文件 1/1：q.gguf", true, 1700000000},
       R"({"modelName":"q","stage":"resuming","percent":null,"downloadedBytes":500,"totalBytes":1000,)"
       R"("message":"文件 1/1：q.gguf","canResume":true,"updatedAt":1700000000})"},
      {{"q", "done", 100, 1000, 1000, std::nullopt, false, 5},
       R"({"modelName":"q","stage":"done","percent":100,"downloadedBytes":1000,"totalBytes":1000,)"
       R"("message":null,"canResume":false,"updatedAt":5})"},
  };
  // The event text is compared unparsed, since a parsed object would no longer show the order of
  // its keys.
  for (const auto& [p, text] : cases) emit_progress(app, p);
  auto ev = fx.shell.events_named(kProgressEvent);
  ASSERT_EQ(ev.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(ev[i].text, cases[i].second);
}

}  // namespace
}  // namespace orvanta::model::test
