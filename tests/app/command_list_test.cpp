// The page's list of commands and argument keys (ui/src/native/commands.json) against the real
// table: the same names, and every listed key is one the command reads. Each call leaves out
// or mistypes exactly one key, so it ends at argument reading and no operation runs.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <sstream>

#include "app/commands.hpp"
#include "fakes/fake_platform.hpp"
#include "fakes/recording_shell.hpp"
#include "fakes/test_paths.hpp"

using namespace orvanta;
using core::IpcAnswer;

namespace {

struct ListedArg {
  std::string key;
  std::string type;  // "text", "number" or "array"
  bool optional = false;
};

// Reads an object of commands, each an object of key to type. A trailing "?" marks an optional
// key: "number?" is stored as type "number" with optional set. The map sorts the commands by name,
// whatever their order in the file.
std::map<std::string, std::vector<ListedArg>> read_command_list() {
  std::ifstream in(orvanta::testing::source_dir() / "ui/src/native/commands.json");
  EXPECT_TRUE(in) << "ui/src/native/commands.json not readable";
  std::stringstream text;
  text << in.rdbuf();
  auto doc = json::ordered_json::parse(text.str());
  std::map<std::string, std::vector<ListedArg>> out;
  for (const auto& [name, args] : doc.items()) {
    // Creates the entry even for a command without arguments, so its name still takes part in the
    // name comparison.
    auto& list = out[name];
    for (const auto& [key, type] : args.items()) {
      std::string t = type.get<std::string>();
      bool opt = !t.empty() && t.back() == '?';
      if (opt) t.pop_back();
      list.push_back({key, t, opt});
    }
  }
  return out;
}

json::json valid_value(const std::string& type) {
  if (type == "text") return "x";
  if (type == "number") return 1;
  if (type == "array") return json::json::array();
  ADD_FAILURE() << "unknown argument type " << type;
  return nullptr;
}

// A number for "text" and a string for "number" or "array", so the value mismatches each of the
// three listed types.
json::json wrong_value(const std::string& type) { return type == "text" ? json::json(1) : json::json("x"); }

// Members are built in the order declared and destroyed in reverse: the table is built from the
// fixture's handle, so it has to come after fx and goes before it.
class CommandList : public ::testing::Test {
 protected:
  orvanta::testing::FakePlatform platform;  // anything that did reach the platform stays on loopback
  orvanta::testing::AppFixture fx;
  std::unique_ptr<core::CommandTable> table = app::build_command_table(fx.handle());
  std::map<std::string, std::vector<ListedArg>> listed = read_command_list();

  IpcAnswer call(const std::string& name, const json::json& args) {
    // The callback holds a share of the promise, which therefore lives as long as the callback
    // does, even past the end of this call.
    auto p = std::make_shared<std::promise<IpcAnswer>>();
    auto f = p->get_future();
    table->dispatch(name, core::IpcPayload{json::dump(args), false}, [p](IpcAnswer a) { p->set_value(std::move(a)); });
    EXPECT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    return f.get();
  }
  // Every required key with a valid value, except `skip`.
  json::json required_args(const std::vector<ListedArg>& args, const std::string& skip) {
    json::json obj = json::json::object();
    for (const auto& a : args)
      if (!a.optional && a.key != skip) obj[a.key] = valid_value(a.type);
    return obj;
  }
};

TEST_F(CommandList, NamesAreTheTablesNames) {
  std::vector<std::string> names;
  for (const auto& [name, _] : listed) names.push_back(name);
  // Compares order as well as content: the listed names come sorted out of the map, so the table
  // has to return its names sorted too.
  EXPECT_EQ(names, table->names());
}

// Leaves out one required key per call and keeps the others valid, so the error must name that
// key. A command requiring a and b is called twice, once with only b and once with only a.
TEST_F(CommandList, EveryRequiredKeyIsReadByItsCommand) {
  for (const auto& [name, args] : listed) {
    for (const auto& a : args) {
      if (a.optional) continue;
      SCOPED_TRACE(name + " " + a.key);
      IpcAnswer answer = call(name, required_args(args, a.key));
      EXPECT_FALSE(answer.ok);
      EXPECT_EQ(answer.json, json::dump(json::json("invalid args `" + a.key + "` for command `" + name +
                                                   "`: command " + name + " missing required key " + a.key)));
    }
  }
}

TEST_F(CommandList, EveryOptionalKeyIsReadWithItsType) {
  int optional_keys = 0;
  for (const auto& [name, args] : listed) {
    for (const auto& a : args) {
      if (!a.optional) continue;
      ++optional_keys;
      SCOPED_TRACE(name + " " + a.key);
      // The empty skip leaves no required key out, so the mistyped optional key is the only thing
      // the command can complain about.
      json::json obj = required_args(args, "");
      obj[a.key] = wrong_value(a.type);
      IpcAnswer answer = call(name, obj);
      EXPECT_FALSE(answer.ok);
      // Dumped as a JSON string because the answer is one. The real message goes on after "invalid
      // type", so the prefix must not end in a quote.
      std::string prefix = json::dump(json::json("invalid args `" + a.key + "` for command `" + name + "`: invalid type"));
      prefix.pop_back();  // the closing quote
      EXPECT_EQ(answer.json.rfind(prefix, 0), 0u) << answer.json;
    }
  }
  // Without an optional key in the list the loops would check nothing and still pass.
  EXPECT_GT(optional_keys, 0);
}

}  // namespace
