#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <future>
#include <mutex>
#include <sstream>

#include "core/config.hpp"
#include "app/commands.hpp"
#include "app/wiring.hpp"
#include "core/state.hpp"
#include "fakes/fake_platform.hpp"
#include "fakes/recording_shell.hpp"
#include "fakes/test_paths.hpp"

using namespace orvanta;
using core::ArgReader;
using core::IpcAnswer;
namespace fs = std::filesystem;

namespace {

struct FileSpec {
  std::string role;
  std::string filename;
};

}  // namespace

template <>
struct orvanta::json::Reader<FileSpec> {
  static Result<FileSpec> read(const Value& v) {
    FileSpec f;
    RecordSpec r("struct FileSpec");
    r.required("role", f.role);
    r.required("filename", f.filename);
    return r.read_into(v, f, true);
  }
};

namespace {

class IpcTest : public ::testing::Test {
 protected:
  orvanta::testing::AppFixture fx;
  core::CommandTable table{fx.handle()};

  void SetUp() override {
    app::register_app_commands(table);
    // Commands shaped like the real ones, to exercise argument reading.
    table.add_sync("load_like", [](const core::AppHandle&, const ArgReader& a) {
      auto name = a.required<std::string>("modelName");
      if (!name.ok()) return IpcAnswer::error_text(name.error());
      auto files = a.required<std::vector<FileSpec>>("modelFiles");
      if (!files.ok()) return IpcAnswer::error_text(files.error());
      auto type = a.required<std::string>("engineType");
      if (!type.ok()) return IpcAnswer::error_text(type.error());
      return IpcAnswer::value(json::json{{"n", name.value()}, {"files", files.value().size()}, {"t", type.value()}});
    });
    table.add_sync("page_like", [](const core::AppHandle&, const ArgReader& a) {
      auto page = a.optional<std::uint32_t>("page");
      if (!page.ok()) return IpcAnswer::error_text(page.error());
      return page.value() ? IpcAnswer::value(json::json(*page.value())) : IpcAnswer::null();
    });
    table.add_sync("fails", [](const core::AppHandle&, const ArgReader&) {
      return IpcAnswer::error(core::AppError::make("请先在设置中配置模型目录"));
    });
    table.add_sync("throws", [](const core::AppHandle&, const ArgReader&) -> IpcAnswer {
      throw std::out_of_range("vector::_M_range_check: __n (which is 3) >= this->size() (which is 0)");
    });
    table.add_async("throws_later", [](core::AppHandle, ArgReader) -> util::Task<IpcAnswer> {
      throw std::out_of_range("vector::_M_range_check: __n (which is 3) >= this->size() (which is 0)");
      co_return IpcAnswer::null();
    });
  }

  IpcAnswer call(std::string_view name, std::string args, bool bytes = false) {
    std::promise<IpcAnswer> p;
    auto f = p.get_future();
    table.dispatch(name, core::IpcPayload{std::move(args), bytes}, [&p](IpcAnswer a) { p.set_value(std::move(a)); });
    return f.get();
  }
};

}  // namespace

TEST_F(IpcTest, DispatchTable) {
  struct Case {
    const char* name;
    const char* args;
    bool ok;
    const char* answer;
  };
  const Case cases[] = {
      {"get_app_version", "{}", true, R"("0.4.9")"},
      {"get_concurrency_mode", "{}", true, R"("idle")"},
      {"Load_like", "{}", false, R"("Command Load_like not found")"},
      {"load_like ", "{}", false, R"("Command load_like  not found")"},
      {"load_like", R"({"modelName":"m","modelFiles":[{"role":"main","filename":"a.gguf","sizeMb":3}],"engineType":"llama_cpp"})",
       true, R"({"files":1,"n":"m","t":"llama_cpp"})"},
      {"load_like", R"({"modelName":"m","modelFiles":[]})", false,
       R"("invalid args `engineType` for command `load_like`: command load_like missing required key engineType")"},
      {"load_like", R"({"modelName":null,"modelFiles":[],"engineType":"x"})", false,
       R"("invalid args `modelName` for command `load_like`: invalid type: null, expected a string")"},
      {"load_like", R"({"modelName":5})", false,
       R"("invalid args `modelName` for command `load_like`: invalid type: integer `5`, expected a string")"},
      {"load_like", R"({"modelName":"m","modelFiles":[{"role":"main"}],"engineType":"x"})", false,
       R"("invalid args `modelFiles` for command `load_like`: missing field `filename`")"},
      {"load_like", R"({"modelName":"m","modelFiles":[{"role":"a","role":"b","filename":"f"}],"engineType":"x"})", false,
       R"("invalid args `modelFiles` for command `load_like`: duplicate field `role`")"},
      {"page_like", "{}", true, "null"},
      {"page_like", R"({"page":null})", true, "null"},
      {"page_like", R"({"page":4294967295})", true, "4294967295"},
      {"page_like", R"({"page":-1})", false,
       R"("invalid args `page` for command `page_like`: invalid value: integer `-1`, expected u32")"},
      {"page_like", R"({"page":1.5})", false,
       R"("invalid args `page` for command `page_like`: invalid type: floating point `1.5`, expected u32")"},
      {"fails", "{}", false, R"({"message":"请先在设置中配置模型目录"})"},
      // An exception's English text stays in the log.
      {"throws", "{}", false, R"("命令执行出错")"},
      {"throws_later", "{}", false, R"("命令执行出错")"},
      {"save_config_cmd", R"({"modelsDir":"/m"})", false,
       R"("invalid args `engineDir` for command `save_config_cmd`: command save_config_cmd missing required key engineDir")"},
      // Argument text the JSON reader refuses fails the first argument read with the reader's
      // message; it is never read as an empty argument object (the defaults).
      {"page_like", R"({"page":"x"})", false,
       R"("invalid args `page` for command `page_like`: invalid type: string \"x\", expected u32")"},
      {"page_like", R"({"page":"\udc00"})", false,
       R"("invalid args `page` for command `page_like`: invalid unicode code point at line 1 column 15")"},
      {"page_like", R"({"page":)", false,
       R"("invalid args `page` for command `page_like`: EOF while parsing an object at line 1 column 8")"},
      {"save_config_cmd", R"({"modelsDir":"/m","engineDir":"\ud800"})", false,
       R"("invalid args `modelsDir` for command `save_config_cmd`: invalid unicode code point at line 1 column 38")"},
  };
  for (const auto& c : cases) {
    auto a = call(c.name, c.args);
    EXPECT_EQ(a.ok, c.ok) << c.name << " " << c.args;
    EXPECT_EQ(a.json, c.answer) << c.name << " " << c.args;
  }
  auto bytes = call("load_like", "\x01\x02", true);
  EXPECT_FALSE(bytes.ok);
  EXPECT_EQ(bytes.json,
            R"("invalid args `modelName` for command `load_like`: command load_like expected a value for key modelName but the IPC call used a bytes payload")");
}

// The page asks why the data folder cannot be used: the refusal naming the folder and why while
// others may change it, and nothing once it is sound again (no warning outlives its cause).
TEST_F(IpcTest, TheDataFolderRefusalIsAnsweredWhileItsCauseLasts) {
  const fs::path root = fx.shell.root();
  const std::string data = fx.shell.data_dir().string();
  ASSERT_EQ(::chmod(root.c_str(), 0777), 0);
  auto refused = call("get_data_folder_refusal", "{}");
  ::chmod(root.c_str(), 0700);
  EXPECT_TRUE(refused.ok);
  // Why, and the steps that mend it: the folder and the permission to take away from it, as the
  // command that does it, then the restart.
  EXPECT_EQ(json::json::parse(refused.json),
            (json::json{{"text", "数据目录 " + data + " 不安全：" + root.string() +
                                     " 可被同组或其他用户写入（权限 0777），其他用户可以替换其中的文件"},
                        {"mends",
                         {{{"text", "去掉 " + root.string() + " 的同组和其他用户写权限（现为 0777），可在终端中运行："},
                           {"command", "chmod go-w '" + root.string() + "'"}},
                          {{"text", "然后点“重启客户端”"}, {"command", nullptr}}}},
                        {"then", "restart"}}));
  auto sound = call("get_data_folder_refusal", "{}");
  EXPECT_TRUE(sound.ok);
  EXPECT_EQ(sound.json, "null");
}

TEST_F(IpcTest, ConfigCommands) {
  auto h = fx.handle();
  fx.state.config.set(core::load_config(h));
  const std::string engines = (fx.shell.root() / "engines").string();
  auto a = call("save_config_cmd", json::json{{"modelsDir", ""}, {"engineDir", engines}}.dump());
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.json, "null");
  auto cfg = call("get_config", "{}");
  EXPECT_NE(cfg.json.find(R"("engineDir":")" + engines + R"(","llamaServerPath":"","concurrencyMode":null)"),
            std::string::npos)
      << cfg.json;
  fx.state.concurrency_mode.set(inference::ConcurrencyMode::Full);
  EXPECT_EQ(call("get_concurrency_mode", "{}").json, R"("full")");
}

TEST_F(IpcTest, SyncAnswersInOrderAsyncMayOvertake) {
  std::promise<void> release;
  auto released = release.get_future().share();
  table.add_async("slow", [released](core::AppHandle, ArgReader) -> util::Task<IpcAnswer> {
    auto wait = util::run_blocking([released] { released.wait(); });
    co_await std::move(wait);
    co_return IpcAnswer::value(json::json("slow"));
  });
  std::mutex mu;
  std::vector<std::string> order;
  std::promise<void> slow_done;
  auto record = [&](std::string tag) {
    return [&, tag](IpcAnswer a) {
      std::lock_guard g(mu);
      order.push_back(tag + ":" + a.json);
      if (tag == "slow") slow_done.set_value();
    };
  };
  table.dispatch("slow", {"{}"}, record("slow"));
  table.dispatch("get_app_version", {"{}"}, record("a"));
  table.dispatch("get_concurrency_mode", {"{}"}, record("b"));
  {
    std::lock_guard g(mu);
    ASSERT_EQ(order.size(), 2u);  // both sync answers before the async one
    EXPECT_EQ(order[0], R"(a:"0.4.9")");
    EXPECT_EQ(order[1], R"(b:"idle")");
  }
  release.set_value();
  slow_done.get_future().wait();
  std::lock_guard g(mu);
  EXPECT_EQ(order.back(), R"(slow:"slow")");
}

namespace {

// The page's commands as ui/src/native/commands.json lists them, by name: each with the first of
// its required argument keys in the listed order ("" when it takes none).
std::map<std::string, std::string> page_commands_first_keys() {
  std::ifstream in(orvanta::testing::source_dir() / "ui/src/native/commands.json");
  EXPECT_TRUE(in) << "ui/src/native/commands.json not readable";
  std::stringstream text;
  text << in.rdbuf();
  std::map<std::string, std::string> out;
  const auto doc = json::ordered_json::parse(text.str());
  for (const auto& [name, args] : doc.items()) {
    std::string& first = out[name];
    for (const auto& [key, type] : args.items()) {
      const std::string t = type.get<std::string>();
      if (!t.empty() && t.back() == '?') continue;
      first = key;
      break;
    }
  }
  return out;
}

}  // namespace

TEST(IpcTable, RegisteredNamesAgainstTheFullTable) {
  // The page's whole command table (commands.json). Subsystems register their commands as they
  // land; this test shows which are still missing and fails if anything unexpected is registered.
  std::vector<std::string> all;
  for (const auto& [name, _] : page_commands_first_keys()) all.push_back(name);
  ASSERT_FALSE(all.empty());
  // The commands that answer on the spot, in the order of the calls (add_sync); every other
  // command of the table is asynchronous.
  const std::set<std::string> sync = {"get_node_status", "get_concurrency_mode", "open_log_dir", "get_app_version",
                                      "save_config_cmd", "get_default_paths", "get_config", "delete_local_model",
                                      "get_model_download_state", "cancel_model_download", "pause_model_download",
                                      "list_models", "is_logged_in", "logout"};
  orvanta::testing::AppFixture fx;
  auto table = app::build_command_table(fx.handle());
  std::vector<std::string> missing;
  for (const auto& n : all) {
    if (!table->has(n)) {
      missing.push_back(n);
      continue;
    }
    EXPECT_EQ(table->is_async(n), !sync.count(n)) << n;
  }
  for (const auto& n : table->names())
    EXPECT_NE(std::find(all.begin(), all.end(), n), all.end()) << "unexpected command " << n;
  std::string list;
  for (const auto& n : missing) list += n + " ";
  std::cout << "commands not registered yet (" << missing.size() << "): " << list << "\n";
}

// Every command of the page's list, each called once through the whole table: a command that
// drops out of the table, or lands under another name, fails here. Commands that read
// arguments answer a call without them with the first required key of their listed ones, which
// pins what each name reaches.
TEST(IpcTable, EveryRegisteredCommandAnswersThroughTheTable) {
  struct Case {
    std::string name;
    std::string first_key;  // "" when the command reads no required argument
  };
  std::vector<Case> registered;
  for (const auto& [name, first_key] : page_commands_first_keys()) registered.push_back({name, first_key});
  ASSERT_FALSE(registered.empty());
  orvanta::testing::FakePlatform platform;  // platform calls stay on loopback
  orvanta::testing::AppFixture fx;
  app::install_subsystem_hooks(fx.state);  // the layers reach each other as start-up wires them
  auto table = app::build_command_table(fx.handle());
  std::vector<std::string> names;
  for (const auto& c : registered) names.emplace_back(c.name);
  EXPECT_EQ(table->names(), names);

  for (const auto& c : registered) {
    SCOPED_TRACE(c.name);
    auto p = std::make_shared<std::promise<IpcAnswer>>();
    auto f = p->get_future();
    table->dispatch(c.name, core::IpcPayload{"{}", false}, [p](IpcAnswer a) { p->set_value(std::move(a)); });
    ASSERT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    IpcAnswer a = f.get();
    EXPECT_EQ(a.json.find("not found"), std::string::npos) << a.json;
    if (!c.first_key.empty()) {
      EXPECT_FALSE(a.ok);
      EXPECT_EQ(a.json, json::dump(json::json("invalid args `" + c.first_key + "` for command `" + c.name +
                                               "`: command " + c.name + " missing required key " + c.first_key)));
    }
  }
}
