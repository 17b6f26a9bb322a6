// The models directory: the scan, the model list and deleting a model's files.
#include <gtest/gtest.h>

#include "model/catalog.hpp"
#include "model/local_files.hpp"
#include "fakes/temp_dir.hpp"
#include "support.hpp"

namespace orvanta::model::test {
namespace {

class LocalFilesTest : public ModelTest {};

TEST_F(LocalFilesTest, ScanSeesRegularFilesWithWholeMiB) {
  write_all(models / "a.gguf", std::string(1048575, 'a'));
  write_all(models / "b.gguf", std::string(1048576 * 2, 'b'));
  fs::create_directories(models / "dir.gguf");
  fs::create_symlink(models / "b.gguf", models / "link.gguf");
  fs::create_symlink(models / "missing", models / "dangling.gguf");
  auto scan = scan_local_models(models.native());
  EXPECT_EQ(scan, (std::map<std::string, std::uint64_t>{{"a.gguf", 0}, {"b.gguf", 2}, {"link.gguf", 2}}));
  EXPECT_TRUE(scan_local_models("").empty());
  EXPECT_TRUE(scan_local_models((models / "nope").native()).empty());
}

// In a models folder others can write, what another user put there is not listed as installed:
// their file, their link (to one of the user's files above all), or the user's link to theirs.
TEST_F(LocalFilesTest, ScanListsNothingAnotherUserPutThere) {
  write_all(models / "own.gguf", "m");
  write_all(fx.shell.root() / "secret", "the user's");
  write_all(fx.shell.root() / "theirs-real", "m");
  if (!testing::give_to_other_user(fx.shell.root() / "theirs-real")) GTEST_SKIP() << "needs root to play another user";
  write_all(models / "theirs.gguf", "m");
  ASSERT_TRUE(testing::give_to_other_user(models / "theirs.gguf"));
  fs::create_symlink(fx.shell.root() / "secret", models / "hostile-chat.gguf");
  ASSERT_TRUE(testing::give_to_other_user(models / "hostile-chat.gguf"));
  fs::create_symlink(fx.shell.root() / "theirs-real", models / "to-theirs.gguf");
  fs::create_symlink(models / "own.gguf", models / "own-link.gguf");
  EXPECT_EQ(scan_local_models(models.native()),
            (std::map<std::string, std::uint64_t>{{"own.gguf", 0}, {"own-link.gguf", 0}}));
  auto answer = call("list_models");
  ASSERT_TRUE(answer.ok);
  EXPECT_EQ(json::json::parse(answer.json).size(), 2u) << answer.json;
}

TEST_F(LocalFilesTest, ListModelsFilter) {
  struct Case {
    std::string file;
    std::optional<std::string> listed_as;
  };
  const std::vector<Case> cases = {
      {"model.gguf", "model"},   {"mmproj-x.gguf", std::nullopt}, {"notes.txt", std::nullopt},
      {"other.gguf.part", std::nullopt}, {"MMPROJ-A.GGUF", std::nullopt}, {"B.GGUF", "B.GGUF"},
      {"a.gguf.gguf", "a"},      {"c.Gguf", "c.Gguf"},            {"x.gguf.download.json", std::nullopt},
  };
  for (const auto& c : cases) write_all(models / c.file, "1");
  fx.state.primary_model.set("a");
  auto answer = call("list_models");
  ASSERT_TRUE(answer.ok);
  auto list = json::json::parse(answer.json);
  std::map<std::string, json::json> by_name;
  for (auto& m : list) by_name[m["name"].get<std::string>()] = m;
  std::size_t expected = 0;
  for (const auto& c : cases) {
    if (!c.listed_as) continue;
    ++expected;
    ASSERT_TRUE(by_name.count(*c.listed_as)) << c.file;
    EXPECT_EQ(by_name[*c.listed_as]["loaded"], *c.listed_as == "a") << c.file;
    EXPECT_EQ(by_name[*c.listed_as]["sizeMb"], 0);
  }
  EXPECT_EQ(list.size(), expected);
  EXPECT_EQ(json::dump(ModelInfo{"n", 3, true}.to_json()), R"({"name":"n","sizeMb":3,"loaded":true})");

  fx.state.config.with([](core::Config& c) { c.modelsDir.clear(); });
  EXPECT_EQ(call("list_models").json, "[]");
}

TEST_F(LocalFilesTest, DeleteRemovesFilesLeftoversAndTheCachedArchitecture) {
  write_all(models / "m.gguf", "m");
  write_all(models / "m.gguf.part", "p");
  write_all(models / "proj.gguf.part", "p");
  write_all(models / "proj.gguf.download.json", "{}");
  write_all(models / "keep.gguf", "k");
  fx.state.arch_cache.set({{"m", inference::ModelArch{1, 2, 3, 4}}, {"k", {}}});
  auto r = call("delete_local_model", {{"modelName", "m"}, {"files", {"m.gguf", "proj.gguf"}}});
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(r.json, "null");
  EXPECT_EQ(scan_local_models(models.native()), (std::map<std::string, std::uint64_t>{{"keep.gguf", 0}}));
  EXPECT_EQ(fx.state.arch_cache.get().count("m"), 0u);
  EXPECT_EQ(fx.state.arch_cache.get().count("k"), 1u);

  // Only leftovers of a download that never finished.
  write_all(models / "n.gguf.part", "p");
  write_all(models / "n.gguf.download.json", "{}");
  EXPECT_TRUE(call("delete_local_model", {{"modelName", "n"}, {"files", {"n.gguf"}}}).ok);
  EXPECT_FALSE(exists("n.gguf.part"));
  EXPECT_FALSE(exists("n.gguf.download.json"));
}

TEST_F(LocalFilesTest, DeleteRefusals) {
  write_all(models / "m.gguf", "m");
  struct Case {
    std::string name;
    std::function<void()> setup;
    json::json files;
    std::string message;  // empty: succeeds with null
  };
  const std::vector<Case> cases = {
      {"empty-list", [] {}, json::json::array(), ""},
      {"nothing-found", [] {}, {"absent.gguf"}, "未找到可删除的本地模型文件"},
      {"loaded", [&] { fx.state.primary_model.set("m"); }, {"m.gguf"}, "模型正在加载，请先卸载后再删除"},
      {"downloading", [&] { fx.state.primary_model.set(std::nullopt); ASSERT_TRUE(register_download(fx.state, "m").ok()); },
       {"m.gguf"}, "模型正在下载，请先暂停或取消下载"},
      {"escaping-name", [&] { fx.state.downloads.set({}); }, {"m.gguf", "../m.gguf"}, "*"},
      {"absolute-name", [] {}, {"/etc/hostname"}, "*"},
      // The system's reason is shown in Chinese.
      {"folder-in-the-way", [&] { fs::create_directories(models / "busy.gguf"); write_all(models / "busy.gguf" / "x", "x"); }, {"busy.gguf"},
       "删除模型文件失败: 目录不为空"},
      {"no-dir", [&] { fx.state.config.with([](core::Config& c) { c.modelsDir.clear(); }); }, {"m.gguf"},
       "请先在设置中配置模型目录"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    auto r = call("delete_local_model", {{"modelName", "m"}, {"files", c.files}});
    if (c.message.empty()) {
      EXPECT_TRUE(r.ok);
      EXPECT_EQ(r.json, "null");
    } else {
      EXPECT_FALSE(r.ok);
      if (c.message != "*") {
        EXPECT_EQ(r.json, core::AppError{c.message}.to_json());
      }
    }
    EXPECT_TRUE(exists("m.gguf"));
  }
  EXPECT_TRUE(fs::exists("/etc/hostname"));
}

// A models folder may be the client's data folder: deleting a "model" never takes the saved
// login, the settings or the machine id with it.
TEST_F(LocalFilesTest, DeleteTakesOnlyModelFilesFromTheDataFolder) {
  auto data = fx.shell.app_data_dir();
  ASSERT_TRUE(data.ok());
  const fs::path dir = data.value();
  fs::create_directories(dir);
  fx.state.config.with([&](core::Config& c) { c.modelsDir = dir.native(); });
  const std::vector<std::string> own = {"auth.json", "config.json", "machine_id", ".hidden.gguf"};
  for (const auto& f : own) write_all(dir / f, "keep");
  write_all(dir / "m.gguf", "m");
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"auth.json", "非法文件名: auth.json: 是客户端自身的文件，不能作为模型文件"},
      {"config.json", "非法文件名: config.json: 是客户端自身的文件，不能作为模型文件"},
      {"machine_id", "非法文件名: machine_id: 不是模型或其配套文件的类型（如 .gguf、.safetensors、.onnx）"},
      {".hidden.gguf", "非法文件名: .hidden.gguf: 不能以 . 开头"},
  };
  for (const auto& [name, text] : refused) {
    SCOPED_TRACE(name);
    // Refused whole, the model's own file listed beside it included.
    auto r = call("delete_local_model", {{"modelName", "m"}, {"files", {"m.gguf", name}}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.json, core::AppError{text}.to_json());
    EXPECT_TRUE(fs::exists(dir / "m.gguf"));
  }
  for (const auto& f : own) EXPECT_EQ(read_all(dir / f), "keep") << f;
  EXPECT_TRUE(call("delete_local_model", {{"modelName", "m"}, {"files", {"m.gguf"}}}).ok);
  EXPECT_FALSE(fs::exists(dir / "m.gguf"));
}

}  // namespace
}  // namespace orvanta::model::test
