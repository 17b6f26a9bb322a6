// The catalog: strict records, the rows written for the page, the two seed tables and the
// listing command against the fake platform.
#include <gtest/gtest.h>

#include "engine/registry.hpp"
#include "fakes/fake_platform.hpp"
#include "model/catalog.hpp"
#include "support.hpp"

namespace orvanta::model::test {
namespace {

// Feeds catalog JSON through parse_catalog and checks what comes out the far side, first as pure
// functions and then through the list_model_catalog command. Parsed entries go to catalog_rows,
// which joins them with a map of local file sizes and two predicates, engine present and model
// loaded, and to the two map builders behind the seed and minimum VRAM tables. The fixture tests
// put a token and old table entries in the shared state, register a catalog reply on the fake
// platform, and only then run the command. After that they read both the answer and the state,
// since a call may change the tables as well as return rows. The last two tests change real file
// modes and owners to see rows marked as refused.
const char* kMinimal = R"({"modelName":"m","engineType":"llama_cpp","files":[],"needsDownload":true})";

// Inserts at size() - 1, just before the closing brace, so the extra text becomes the last member
// of the object. A key that kMinimal already has therefore appears twice: passing a second
// modelName builds the duplicate-key case rather than replacing the first value.
std::string with(std::string_view extra) {
  std::string s = kMinimal;
  s.insert(s.size() - 1, std::string(",") + std::string(extra));
  return "[" + s + "]";
}

TEST(CatalogRecords, DocumentsReadOrFail) {
  struct Case {
    std::string doc;
    bool ok;
  };
  // Has no fileSizeBytes, and a document holding it must still parse, so the size of a file is
  // optional while its downloadUrl is not.
  const std::string file = R"({"role":"main","filename":"m.gguf","downloadUrl":"https://x/m.gguf"})";
  const std::string fit = R"({"verdict":"ok","singleStreamTokS":12.5,"reasonUser":"u","reasonTech":"t"})";
  const std::string price =
      R"({"productCode":"chat","billingUnit":"tok","billingUnitDisplayName":"千 token","inputPrice":1,"outputPrice":2.5})";
  // Null is accepted for minVramMb, fit, prices and description, but not for productCode, which
  // may only be left out or be a string. Integers are judged by how they are written and by width:
  // 1e3 fails although its value is whole, 18446744073709551615 is the largest 64-bit value and
  // passes, and 4294967296 is one past 32 bits and fails. Whether a size is plausible is not
  // decided at this stage. Unknown keys are ignored, while a repeated known key fails the
  // document.
  const std::vector<Case> cases = {
      {std::string("[") + kMinimal + "]", true},
      {"[]", true},
      {with(R"("productCode":null)"), false},
      {with(R"("productCode":"chat")"), true},
      {with(R"("modelName":"again")"), false},
      {with(R"("fileSizeBytes":-1)"), false},
      {with(R"("fileSizeBytes":1.5)"), false},
      {with(R"("fileSizeBytes":1e3)"), false},
      {with(R"("fileSizeBytes":18446744073709551615)"), true},
      {with(R"("minVramMb":4294967296)"), false},
      {with(R"("minVramMb":null,"fit":null,"prices":null,"description":null)"), true},
      {with(R"("unknown":{"deep":[1,2]})"), true},
      {with("\"fit\":" + fit), true},
      {with(R"("fit":{"verdict":"ok","singleStreamTokS":1,"reasonUser":"u"})"), false},
      {with("\"prices\":[" + price + "]"), true},
      {with(R"("prices":[{"productCode":"chat","billingUnit":"tok","billingUnitDisplayName":"x","inputPrice":1}])"), false},
      {R"([{"modelName":"m","engineType":"llama_cpp","files":[)" + file + R"(],"needsDownload":true}])", true},
      {R"([{"modelName":"m","engineType":"llama_cpp","files":[{"role":"main","filename":"m.gguf"}],"needsDownload":true}])", false},
      {R"([{"modelName":"m","engineType":"llama_cpp","files":[{"role":"main","filename":"m.gguf","downloadUrl":"u","fileSizeBytes":null}],"needsDownload":true}])", true},
      {R"([{"engineType":"llama_cpp","files":[],"needsDownload":true}])", false},
      {R"([{"modelName":"m","files":[],"needsDownload":true}])", false},
      {R"([{"modelName":"m","engineType":"llama_cpp","needsDownload":true}])", false},
      {R"([{"modelName":"m","engineType":"llama_cpp","files":[]}])", false},
      {R"([{"modelName":"m","engineType":"llama_cpp","files":[],"needsDownload":"yes"}])", false},
      // One good entry beside a bad one: no partial catalog.
      {std::string("[") + kMinimal + R"(,{"modelName":"n"}])", false},
      // The array form of a record, with exactly its values.
      {R"([["m",null,"","llama_cpp",[],true,null,null,null,null]])", true},
      {R"([["m",null,"","llama_cpp",[],true]])", false},
  };
  for (const auto& c : cases) {
    auto r = parse_catalog(c.doc);
    // The error text is added only on failure, so a case that was wrongly accepted prints just its
    // document.
    EXPECT_EQ(r.ok(), c.ok) << c.doc << (r.ok() ? "" : " -> " + r.error());
  }
}

TEST(CatalogRecords, RowOfMinimalEntryHasEveryKeyInOrder) {
  auto items = parse_catalog(std::string("[") + kMinimal + "]");
  ASSERT_TRUE(items.ok());
  // A productCode that is left out reads as an empty string, not as an absent value.
  EXPECT_EQ(items->front().productCode, "");
  // The empty map stands for a disk with no model files; the first predicate answers for an engine
  // type, the second for a model name.
  auto rows = catalog_rows(items.value(), {}, [](std::string_view) { return false; },
                           [](const std::string&) { return false; });
  // Comparing the dumped text rather than parsed JSON makes key order part of the check. It also
  // fixes which absent values become null (minVramMb, fit) and which become an empty or zero value
  // (description, prices, sizeMb).
  EXPECT_EQ(json::dump(CatalogRows{rows}.to_json()),
            R"({"rows":[{"name":"m","description":"","productCode":"","engineType":"llama_cpp","files":[],"needsDownload":true,)"
            R"("sizeMb":0,"minVramMb":null,"localExists":false,"loaded":false,"prices":[],"fit":null,"refused":null,"refusedKind":null}],)"
            R"("leftOut":0,"leftOutReason":null})");
}

// Sizes are exact multiples so that the conversion is plain: 3145728 bytes are 3 MiB and 5242880
// bytes are 5 MiB. The unknown keys "extra" and "more" must not reach the row.
TEST(CatalogRecords, FullRowCopiesEveryValue) {
  auto items = parse_catalog(R"([{"modelName":"q","description":"d","productCode":"chat","engineType":"x_cpp",
    "files":[{"role":"main","filename":"q.gguf","downloadUrl":"https://h/q","fileSizeBytes":3145728,"extra":1}],
    "needsDownload":true,"fileSizeBytes":5242880,"minVramMb":0,
    "prices":[{"productCode":"chat","billingUnit":"tok","billingUnitDisplayName":"k","inputPrice":0.5,"outputPrice":2}],
    "fit":{"verdict":"good","singleStreamTokS":-3.5,"reasonUser":"ru","reasonTech":"rt"},"more":true}])");
  ASSERT_TRUE(items.ok()) << items.error();
  // The engine predicate says yes and the model counts as loaded, yet localExists must stay false:
  // the entry needs a download and its file is not in the empty map. The three facts are
  // independent.
  auto rows = catalog_rows(items.value(), {}, [](std::string_view) { return true; },
                           [](const std::string& m) { return m == "q"; });
  // A minVramMb of 0 stays 0 and does not turn into null, and the negative speed passes through
  // unchanged, because neither parsing nor row building bounds it. The price 2 prints as 2.0 since
  // prices are held as floating point.
  EXPECT_EQ(json::dump(CatalogRows{rows}.to_json()["rows"]),
            R"([{"name":"q","description":"d","productCode":"chat","engineType":"x_cpp",)"
            R"("files":[{"role":"main","filename":"q.gguf","downloadUrl":"https://h/q","sizeMb":3}],)"
            R"("needsDownload":true,"sizeMb":5,"minVramMb":0,"localExists":false,"loaded":true,)"
            R"("prices":[{"productCode":"chat","billingUnit":"tok","billingUnitDisplayName":"k","inputPrice":0.5,"outputPrice":2.0}],)"
            R"("fit":{"verdict":"good","singleStreamTokS":-3.5,"reasonUser":"ru","reasonTech":"rt"},"refused":null,"refusedKind":null}])");
}

TEST(CatalogRows, PresenceAndSizes) {
  constexpr std::uint64_t MiB = 1048576;
  // The checks below address rows by index, so the order of these entries matters; a new one
  // belongs at the end.
  auto items = parse_catalog(R"([
    {"modelName":"alt","engineType":"llama_cpp","needsDownload":true,"fileSizeBytes":99999999,
     "files":[{"role":"main","filename":"other-name.gguf","downloadUrl":"u"},
              {"role":"mmproj","filename":"alt-proj.gguf","downloadUrl":"u"}]},
    {"modelName":"half","engineType":"llama_cpp","needsDownload":true,"fileSizeBytes":10485760,
     "files":[{"role":"main","filename":"half.gguf","downloadUrl":"u","fileSizeBytes":7340032},
              {"role":"vocab","filename":"half.vocab","downloadUrl":"u","fileSizeBytes":3145728}]},
    {"modelName":"empty","engineType":"llama_cpp","needsDownload":true,"fileSizeBytes":2097152,"files":[]},
    {"modelName":"ocr","engineType":"rapidocr_onnx","needsDownload":false,
     "files":[{"role":"main","filename":"ocr.onnx","downloadUrl":"u"},{"role":"x","filename":"gone","downloadUrl":"u"}]},
    {"modelName":"odd","engineType":"vllm","needsDownload":false,"files":[]},
    {"modelName":"tiny","engineType":"llama_cpp","needsDownload":true,
     "files":[{"role":"main","filename":"tiny.gguf","downloadUrl":"u"}]},
    {"modelName":"proj","engineType":"llama_cpp","needsDownload":true,
     "files":[{"role":"mmproj","filename":"elsewhere.gguf","downloadUrl":"u"}]}
  ])");
  ASSERT_TRUE(items.ok()) << items.error();
  // Maps a file name to its size in MiB. The names alt.gguf and proj.gguf match no filename in the
  // catalog, only a modelName with .gguf added.
  const std::map<std::string, std::uint64_t> local = {
      {"alt.gguf", 4}, {"alt-proj.gguf", 1}, {"half.gguf", 7}, {"ocr.onnx", 2}, {"tiny.gguf", to_mib(MiB - 1)},
      {"proj.gguf", 9}};
  // Only rapidocr_onnx counts as installed, which is what separates "ocr" from "odd": neither
  // needs a download.
  auto rows = catalog_rows(items.value(), local,
                           [](std::string_view t) { return t == "rapidocr_onnx"; },
                           [](const std::string&) { return false; });
  ASSERT_EQ(rows.size(), 7u);
  // The main file found under "{modelName}.gguf" with that name's size.
  EXPECT_TRUE(rows[0].localExists);
  EXPECT_EQ(rows[0].files[0].sizeMb, 4u);
  // The sum of the local sizes, 4 + 1. The 99999999 bytes the catalog states, about 95 MiB, are
  // not used once the files are on disk.
  EXPECT_EQ(rows[0].sizeMb, 5u);
  // Second file missing: not local, catalog sizes where nothing is on disk.
  EXPECT_FALSE(rows[1].localExists);
  // The local size and the catalog's 7340032 bytes both come to 7 MiB.
  EXPECT_EQ(rows[1].files[0].sizeMb, 7u);
  EXPECT_EQ(rows[1].files[1].sizeMb, 3u);
  // The entry's own 10485760 bytes and the sum of its files, 7 + 3, agree on 10.
  EXPECT_EQ(rows[1].sizeMb, 10u);
  // No files: never local.
  EXPECT_FALSE(rows[2].localExists);
  // With no files to add up, the size comes from the entry: 2097152 bytes are 2 MiB.
  EXPECT_EQ(rows[2].sizeMb, 2u);
  // Nothing to download: present with its engine; local sizes of what is there.
  EXPECT_TRUE(rows[3].localExists);
  // Only ocr.onnx is on disk, with 2 MiB. The file named "gone" adds nothing and does not make the
  // model absent, because no download is needed.
  EXPECT_EQ(rows[3].sizeMb, 2u);
  EXPECT_FALSE(rows[4].localExists);
  // 1,048,575 bytes are 0 MiB.
  EXPECT_TRUE(rows[5].localExists);
  // Presence follows from the name being in the map, not from a size above zero, so a file that
  // rounds down to 0 MiB still counts.
  EXPECT_EQ(rows[5].sizeMb, 0u);
  // Only the main role may use the model's own name.
  EXPECT_FALSE(rows[6].localExists);
  // The other side of the rounding edge: 1048576 bytes are the first size that gives 1.
  EXPECT_EQ(to_mib(MiB), 1u);
}

// These relative paths are what presence means for a model that needs no download, so a change in
// the layout of the engines folder has to be made here too.
TEST(CatalogRows, EngineExecutables) {
  const fs::path root = "/e";
  EXPECT_EQ(catalog_engine_executable(root, "llama_cpp"), fs::path("/e/llama/llama-server"));
  EXPECT_EQ(catalog_engine_executable(root, "audio_cpp"), fs::path("/e/audiocpp/audiocpp_server"));
  EXPECT_EQ(catalog_engine_executable(root, "rapidocr_onnx"), fs::path("/e/rapidocr/python/bin/python3"));
  EXPECT_EQ(catalog_engine_executable(root, "crispasr_cpp"), fs::path("/e/crispasr/crispasr"));
  EXPECT_EQ(catalog_engine_executable(root, "sd_cpp"), fs::path("/e/sd_cpp/sd-cli"));
  // Engine types match by exact case, and an unknown one gives no path at all.
  EXPECT_EQ(catalog_engine_executable(root, "LLAMA_CPP"), std::nullopt);
}

// Entry "a" appears twice. Its later speed, -2, replaces 5, but its later record has no minVramMb
// and so leaves the earlier 100 standing. For "c", a missing fit still gives a seed of 0.0, while
// a missing minVramMb gives no key; "b" keeps its key because 0 is a stated value.
TEST(CatalogTables, LaterEntriesWinAndMissingVramLeavesNoKey) {
  auto items = parse_catalog(R"([
    {"modelName":"a","engineType":"t","files":[],"needsDownload":true,"minVramMb":100,
     "fit":{"verdict":"v","singleStreamTokS":5,"reasonUser":"","reasonTech":""}},
    {"modelName":"b","engineType":"t","files":[],"needsDownload":true,"minVramMb":0},
    {"modelName":"a","engineType":"t","files":[],"needsDownload":true,
     "fit":{"verdict":"v","singleStreamTokS":-2,"reasonUser":"","reasonTech":""}},
    {"modelName":"c","engineType":"t","files":[],"needsDownload":true}
  ])");
  ASSERT_TRUE(items.ok());
  EXPECT_EQ(build_catalog_seed_map(items.value()), (std::map<std::string, double>{{"a", -2.0}, {"b", 0.0}, {"c", 0.0}}));
  EXPECT_EQ(build_min_vram_map(items.value()), (std::map<std::string, std::uint32_t>{{"a", 100}, {"b", 0}}));
}

// Starts each test signed in and with one "old" entry in both tables. That entry shows what a call
// did: it is gone after a replacement and still there after a failure.
class CatalogFetch : public ModelTest {
 protected:
  testing::FakePlatform platform;
  void SetUp() override {
    ModelTest::SetUp();
    platform.accept_access_token("tok");
    // Must equal the token the platform was told to accept, or the protected route would not
    // answer with the catalog.
    fx.state.access_token.set("tok");
    // Holds an ampersand and an equals sign on purpose, so that an unescaped id would change the
    // query.
    fx.state.machine_id.set("id&x=1");
    fx.state.catalog_seed_tok_s.set({{"old", 1.0}});
    fx.state.catalog_min_vram_mb.set({{"old", 7}});
  }
  // Replies with HTTP 200 whatever the body, so failures are told by the code inside the body. The
  // loops below call this repeatedly and rely on the newest body being served.
  void reply(const std::string& body) {
    platform.protected_route("GET", "/supplier-client/models/catalog", testing::Response::json(200, body));
  }
  // Compares with the values from SetUp; change them together.
  bool tables_untouched() {
    return fx.state.catalog_seed_tok_s.get() == std::map<std::string, double>{{"old", 1.0}} &&
           fx.state.catalog_min_vram_mb.get() == std::map<std::string, std::uint32_t>{{"old", 7}};
  }
};

TEST_F(CatalogFetch, SuccessReplacesBothTablesWhole) {
  reply(testing::envelope(0, json::json::parse(
                                 R"([{"modelName":"a","engineType":"t","files":[],"needsDownload":true,"minVramMb":3}])")));
  auto r = run(refresh_catalog_seeds(app));
  ASSERT_TRUE(r.ok()) << r.error();
  // "old" is gone, so the new map replaced the table and was not merged into it. The entry has no
  // fit, hence 0.0.
  EXPECT_EQ(fx.state.catalog_seed_tok_s.get(), (std::map<std::string, double>{{"a", 0.0}}));
  EXPECT_EQ(fx.state.catalog_min_vram_mb.get(), (std::map<std::string, std::uint32_t>{{"a", 3}}));
  auto rq = platform.requests_to("GET", "/supplier-client/models/catalog").back();
  EXPECT_EQ(rq.header("Authorization"), "Bearer tok");
  // The machine id travels as one query value.
  EXPECT_EQ(rq.query, "machineId=id%26x%3D1");
}

TEST_F(CatalogFetch, EmptyDataEmptiesTables) {
  // Data that is not given, null or an empty array all mean an empty catalog, which is a success
  // and not an error.
  for (std::string body : {testing::envelope(0), std::string(R"({"code":0,"data":null})"), testing::envelope(0, json::json::array())}) {
    // The pass before emptied this table, so it is refilled to give the next body something to
    // clear.
    fx.state.catalog_seed_tok_s.set({{"old", 1.0}});
    reply(body);
    auto r = call("list_model_catalog");
    EXPECT_TRUE(r.ok) << body;
    EXPECT_EQ(r.json, R"({"rows":[],"leftOut":0,"leftOutReason":null})");
    EXPECT_TRUE(fx.state.catalog_seed_tok_s.get().empty());
    EXPECT_TRUE(fx.state.catalog_min_vram_mb.get().empty());
  }
}

TEST_F(CatalogFetch, FailuresKeepTables) {
  struct Case {
    std::string body;
    std::string message;
  };
  // The fixed text is used only when the message is absent: an empty message is passed on as
  // empty. The last two bodies report success but hold data that does not parse, one for missing
  // keys and one for a repeated key, and both give the same general text.
  const std::vector<Case> cases = {
      {R"({"code":500})", "获取模型目录失败"},
      {R"({"code":500,"message":""})", ""},
      {R"({"code":500,"message":"维护中"})", "维护中"},
      {R"({"code":0,"data":[{"modelName":"a"}]})", "响应解析失败: error decoding response body"},
      {R"({"code":0,"data":[{"modelName":"a","modelName":"b","engineType":"t","files":[],"needsDownload":true}]})",
       "响应解析失败: error decoding response body"},
  };
  for (const auto& c : cases) {
    reply(c.body);
    auto r = call("list_model_catalog");
    EXPECT_FALSE(r.ok) << c.body;
    EXPECT_EQ(r.json, core::AppError{c.message}.to_json()) << c.body;
    EXPECT_TRUE(tables_untouched()) << c.body;
  }
  // Comes last because the cases above need the token to get as far as the platform's answer.
  fx.state.access_token.set(std::nullopt);
  auto r = call("list_model_catalog");
  EXPECT_EQ(r.json, core::AppError{"未登录"}.to_json());
  EXPECT_TRUE(tables_untouched());
}

TEST_F(CatalogFetch, ListingMarksLocalAndLoadedModels) {
  // Five bytes over 2 MiB, while the catalog states a size of 1 byte. The expected sizeMb of 2 can
  // thus only come from the disk, rounded down.
  write_all(models / "a.gguf", std::string(2 * 1048576 + 5, 'x'));
  const fs::path engines = fx.shell.root() / "engines";
  fs::create_directories(engines / "sd_cpp");
  // This is the path catalog_engine_executable gives for sd_cpp. Nothing is created for audio_cpp,
  // so "img" is present and "tts" is not.
  write_all(engines / "sd_cpp" / "sd-cli", "#!");
  fx.state.config.with([&](core::Config& c) { c.engineDir = engines.native(); });
  reply(testing::envelope(0, json::json::parse(R"([
    {"modelName":"a","engineType":"llama_cpp","needsDownload":true,"fileSizeBytes":1,
     "files":[{"role":"main","filename":"a.gguf","downloadUrl":"u"}]},
    {"modelName":"img","engineType":"sd_cpp","needsDownload":false,"files":[]},
    {"modelName":"tts","engineType":"audio_cpp","needsDownload":false,"files":[]}])")));
  auto r = call("list_model_catalog");
  ASSERT_TRUE(r.ok) << r.json;
  auto rows = json::json::parse(r.json)["rows"];
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]["localExists"], true);
  EXPECT_EQ(rows[0]["sizeMb"], 2);
  EXPECT_EQ(rows[0]["loaded"], false);
  EXPECT_EQ(rows[1]["localExists"], true);
  EXPECT_EQ(rows[2]["localExists"], false);
  for (const auto& row : rows) EXPECT_TRUE(row["refused"].is_null()) << row["name"];
  for (const auto& row : rows) EXPECT_TRUE(row["refusedKind"].is_null()) << row["name"];
}

// A model on disk in a models folder someone else could change is listed as refused, with the
// folder's refusal; one still to download, and a model of an engine alone, are not.
TEST_F(CatalogFetch, AModelInAFolderSomeoneElseCanChangeIsListedAsRefused) {
  write_all(models / "a.gguf", "GGUF");
  // The parent is opened up, not the models folder itself. Whoever can write to a parent can swap
  // the folder inside it, so the check has to look above the folder too.
  const fs::path shared = models.parent_path();
  fs::permissions(shared, fs::perms(0775));
  reply(testing::envelope(0, json::json::parse(R"([
    {"modelName":"a","engineType":"llama_cpp","needsDownload":true,
     "files":[{"role":"main","filename":"a.gguf","downloadUrl":"u"}]},
    {"modelName":"b","engineType":"llama_cpp","needsDownload":true,
     "files":[{"role":"main","filename":"b.gguf","downloadUrl":"u"}]},
    {"modelName":"img","engineType":"sd_cpp","needsDownload":false,"files":[]}])")));
  auto r = call("list_model_catalog");
  // Restored before the first ASSERT, which would leave the function early and keep the folder
  // writable.
  fs::permissions(shared, fs::perms(0755));
  ASSERT_TRUE(r.ok) << r.json;
  // Kept as a named value because rows below is a reference into it; a reference into a temporary
  // would dangle.
  const auto answer = json::json::parse(r.json);
  const auto& rows = answer["rows"];
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]["localExists"], true);
  // The text names both paths: the models folder that is refused, and the parent whose mode 0775
  // is the reason.
  EXPECT_EQ(rows[0]["refused"], "模型目录 " + models.string() + " 不安全：" + shared.string() +
                                    " 可被同组或其他用户写入（权限 0775），其他用户可以替换其中的文件。请换一个目录，或去掉同组和其他用户的写权限");
  EXPECT_EQ(rows[0]["refusedKind"], "folder");
  // "b" sits in the same refused folder but has no file there, so there is nothing to refuse.
  EXPECT_TRUE(rows[1]["refused"].is_null());
  EXPECT_TRUE(rows[2]["refused"].is_null());
  EXPECT_TRUE(rows[1]["refusedKind"].is_null());
}

// A model whose file on disk the client refuses (one group or others can write, a link to another
// user's file, another user's file, a link into a folder anybody may write) is listed as there
// and refused, with the text its load would
// fail with, as a model in a refused folder is; a model of sound files, and one not on disk, are
// not.
TEST_F(CatalogFetch, AModelWhoseFileIsRefusedIsListedAsRefusedWithTheReason) {
  // Giving a file to another user takes root, so the ownership cases run only then.
  const bool as_root = ::geteuid() == 0;
  const std::string kRefused = "模型文件未通过安全检查，已拒绝使用：";
  write_all(models / "sound.gguf", "GGUF");
  write_all(models / "open.gguf", "GGUF");
  fs::permissions(models / "open.gguf", fs::perms(0666));
  write_all(models / "proj.gguf", "GGUF");
  write_all(models / "mmproj-proj.gguf", "GGUF");
  // Only the second file is group-writable, and the main one is sound: one refused file is enough
  // to refuse the whole model.
  fs::permissions(models / "mmproj-proj.gguf", fs::perms(0620));
  const fs::path theirs = fx.shell.root() / "theirs.gguf";
  write_all(theirs, "GGUF");
  // The link itself belongs to the user; only its target changes hands below, so the refusal must
  // come from following the link.
  fs::create_symlink(theirs, models / "linked.gguf");
  write_all(models / "owned.gguf", "GGUF");
  // The user's own link to the user's own file, in a folder anybody may write.
  const fs::path open_dir = fx.shell.root() / "open-to-all";
  fs::create_directories(open_dir);
  write_all(open_dir / "shared.gguf", "GGUF");
  // The link and the file are both the user's own. What is refused is the folder around the
  // target, where others could put a different file under the same name.
  fs::permissions(open_dir, fs::perms(0777));
  fs::create_symlink(open_dir / "shared.gguf", models / "shared.gguf");
  if (as_root) {
    ASSERT_TRUE(testing::give_to_other_user(theirs));
    ASSERT_TRUE(testing::give_to_other_user(models / "owned.gguf"));
  }
  reply(testing::envelope(0, json::json::parse(R"([
    {"modelName":"sound","engineType":"llama_cpp","needsDownload":true,
     "files":[{"role":"main","filename":"sound.gguf","downloadUrl":"u"}]},
    {"modelName":"open","engineType":"llama_cpp","needsDownload":true,
     "files":[{"role":"main","filename":"open-q4.gguf","downloadUrl":"u"}]},
    {"modelName":"proj","engineType":"llama_cpp","needsDownload":true,
     "files":[{"role":"main","filename":"proj.gguf","downloadUrl":"u"},
              {"role":"mmproj","filename":"mmproj-proj.gguf","downloadUrl":"u"}]},
    {"modelName":"linked","engineType":"llama_cpp","needsDownload":true,
     "files":[{"role":"main","filename":"linked.gguf","downloadUrl":"u"}]},
    {"modelName":"owned","engineType":"llama_cpp","needsDownload":true,
     "files":[{"role":"main","filename":"owned.gguf","downloadUrl":"u"}]},
    {"modelName":"shared","engineType":"llama_cpp","needsDownload":true,
     "files":[{"role":"main","filename":"shared.gguf","downloadUrl":"u"}]},
    {"modelName":"absent","engineType":"llama_cpp","needsDownload":true,
     "files":[{"role":"main","filename":"absent.gguf","downloadUrl":"u"}]}])")));
  auto r = call("list_model_catalog");
  fs::permissions(open_dir, fs::perms(0755));
  ASSERT_TRUE(r.ok) << r.json;
  const auto answer = json::json::parse(r.json);
  std::map<std::string, json::json> rows;
  // Keyed by model name so that the cases need not follow the order of the listing.
  for (const auto& row : answer["rows"]) rows[row["name"].get<std::string>()] = row;
  struct Case {
    const char* model;
    bool local_exists;
    // No value means the row must carry null, not an empty string.
    std::optional<std::string> refused;
    bool needs_root = false;
    const char* kind = nullptr;  // refusedKind, what the page says mends it
  };
  const Case cases[] = {
      {"sound", true, std::nullopt},
      // The main file found by the model's name, as catalog_rows finds it.
      {"open", true, kRefused + (models / "open.gguf").string() + " 可被同组或其他用户写入（权限 0666）", false,
       "writable"},
      {"proj", true, kRefused + (models / "mmproj-proj.gguf").string() + " 可被同组或其他用户写入（权限 0620）",
       false, "writable"},
      {"linked", true,
       kRefused + (models / "linked.gguf").string() + " 指向其他用户的文件 " + theirs.string(), true, "link"},
      {"owned", true, kRefused + (models / "owned.gguf").string() + " 属于其他用户", true, "owner"},
      {"shared", true,
       kRefused + (models / "shared.gguf").string() + " 指向的 " + (open_dir / "shared.gguf").string() +
           " 所在的目录不安全：" + open_dir.string() + " 可被同组或其他用户写入（权限 0777），其他用户可以替换其中的文件",
       false, "link"},
      {"absent", false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    // Without root, theirs.gguf and owned.gguf still belong to the user, so the expected refusals
    // would not hold.
    if (c.needs_root && !as_root) continue;
    // Checked first because operator[] on the map would otherwise insert a null row and hide that
    // the model is missing.
    ASSERT_TRUE(rows.count(c.model));
    const json::json& row = rows[c.model];
    EXPECT_EQ(row["localExists"], c.local_exists);
    if (c.refused) EXPECT_EQ(row["refused"], *c.refused);
    else EXPECT_TRUE(row["refused"].is_null()) << row["refused"];
    if (c.kind) EXPECT_EQ(row["refusedKind"], c.kind);
    else EXPECT_TRUE(row["refusedKind"].is_null()) << row["refusedKind"];
  }
}

}  // namespace
}  // namespace orvanta::model::test
