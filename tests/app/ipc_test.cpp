#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "core/config.hpp"
#include "app/commands.hpp"
#include "core/state.hpp"
#include "fakes/fake_platform.hpp"
#include "fakes/recording_shell.hpp"

using namespace orvanta;
using core::ArgReader;
using core::IpcAnswer;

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

TEST(IpcTable, RegisteredNamesAgainstTheFullTable) {
  // The page's whole command table. Subsystems register their commands as they land; this
  // test shows which are still missing and fails if anything unexpected is registered.
  const std::vector<std::string> all = {
      "load_model", "unload_model", "retry_register", "stop_node", "get_node_status", "get_concurrency_mode",
      "switch_concurrency_mode_cmd", "open_log_dir", "get_feedback_history", "submit_feedback", "get_version_policy",
      "update_engine", "delete_engine", "get_engine_statuses", "check_engine_update", "download_engine",
      "get_machine_metrics", "detect_gpu", "get_user_info", "get_inference_stats", "is_feedback_log_enabled",
      "get_remote_config", "get_node_info", "withdraw", "get_withdrawals", "get_earnings_summary", "get_app_version",
      "save_config_cmd", "get_default_paths", "get_config", "delete_local_model", "get_model_download_state",
      "cancel_model_download", "resume_model_download", "pause_model_download", "download_model",
      "list_model_catalog", "list_models", "login_with_wechat", "wechat_pay_unbind", "wechat_unbind",
      "wechat_pay_bind_url", "wechat_bind_url", "wechat_login_status", "wechat_authorize", "bind_phone",
      "refresh_access", "is_logged_in", "logout", "login", "send_sms"};
  ASSERT_EQ(all.size(), 51u);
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

// The commands registered today, each called once through the whole table: a command that
// drops out of the table, or lands under another name, fails here. Commands that read
// arguments answer a call without them with the missing first key, which pins what each name
// reaches. (One name per line: a branch that adds a command adds one line.)
TEST(IpcTable, EveryRegisteredCommandAnswersThroughTheTable) {
  struct Case {
    const char* name;
    const char* first_key;  // "" when the command reads no required argument
  };
  const std::vector<Case> registered = {
      {"bind_phone", "phone"},
      {"cancel_model_download", "modelName"},
      {"check_engine_update", ""},
      {"delete_engine", "engineType"},
      {"delete_local_model", "modelName"},
      {"detect_gpu", ""},
      {"download_engine", "engineType"},
      {"download_model", "modelName"},
      {"get_app_version", ""},
      {"get_concurrency_mode", ""},
      {"get_config", ""},
      {"get_default_paths", ""},
      {"get_earnings_summary", ""},
      {"get_engine_statuses", ""},
      {"get_feedback_history", ""},
      {"get_inference_stats", ""},
      {"get_machine_metrics", ""},
      {"get_model_download_state", ""},
      {"get_node_info", ""},
      {"get_node_status", ""},
      {"get_remote_config", ""},
      {"get_user_info", ""},
      {"get_version_policy", ""},
      {"get_withdrawals", ""},
      {"is_feedback_log_enabled", ""},
      {"is_logged_in", ""},
      {"list_model_catalog", ""},
      {"list_models", ""},
      {"load_model", "modelName"},
      {"login", "phone"},
      {"login_with_wechat", "token"},
      {"logout", ""},
      {"open_log_dir", ""},
      {"pause_model_download", "modelName"},
      {"refresh_access", ""},
      {"resume_model_download", "modelName"},
      {"retry_register", ""},
      {"save_config_cmd", "modelsDir"},
      {"send_sms", "phone"},
      {"stop_node", ""},
      {"submit_feedback", "content"},
      {"switch_concurrency_mode_cmd", "mode"},
      {"unload_model", "modelName"},
      {"update_engine", "engineType"},
      {"wechat_authorize", "role"},
      {"wechat_bind_url", "role"},
      {"wechat_login_status", "state"},
      {"wechat_pay_bind_url", "role"},
      {"wechat_pay_unbind", ""},
      {"wechat_unbind", ""},
      {"withdraw", "amount"},
  };
  orvanta::testing::FakePlatform platform;  // platform calls stay on loopback
  orvanta::testing::AppFixture fx;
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
    if (*c.first_key) {
      EXPECT_FALSE(a.ok);
      EXPECT_EQ(a.json, json::dump(json::json("invalid args `" + std::string(c.first_key) + "` for command `" + c.name +
                                               "`: command " + c.name + " missing required key " + c.first_key)));
    }
  }
}
