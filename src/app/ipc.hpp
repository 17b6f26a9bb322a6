#pragma once
// The IPC command table: the page calls a command by name with one JSON object of camelCase
// arguments and receives a JSON value or an error value.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/error.hpp"
#include "app/shell.hpp"
#include "util/json.hpp"
#include "util/runtime.hpp"

namespace orvanta::app {

// One answer: ok with the JSON text of the result, or failed with the JSON text of the error
// value ({"message": text} of an AppError, or a bare JSON string).
struct IpcAnswer {
  bool ok = true;
  std::string json;  // compact JSON text

  static IpcAnswer null() { return {true, "null"}; }
  static IpcAnswer value(const json::json& j) { return {true, json::dump(j)}; }
  static IpcAnswer value(const json::ordered_json& j) { return {true, json::dump(j)}; }
  static IpcAnswer raw(std::string json_text) { return {true, std::move(json_text)}; }
  static IpcAnswer error(const AppError& e) { return {false, e.to_json()}; }
  static IpcAnswer error_text(std::string_view text);  // bare JSON string
  // Result<void/T, AppError> helpers: ok -> to_json(value) / null, error -> {"message"}.
  template <class T, class F>
  static IpcAnswer from(const AppResult<T>& r, F&& to_json) {
    if (!r.ok()) return error(r.error());
    return value(to_json(r.value()));
  }
  static IpcAnswer from(const AppResult<Unit>& r) { return r.ok() ? null() : error(r.error()); }
};

// What arrived from the page: a JSON text of arguments, or raw bytes.
struct IpcPayload {
  std::string text;
  bool is_bytes = false;
};

// Reads page arguments with the dispatcher's error texts:
//   missing: "invalid args `{key}` for command `{cmd}`: command {cmd} missing required key {key}"
//   wrong type: "invalid args `{key}` for command `{cmd}`: {reader's message}"
//   bytes payload: "invalid args `{key}` for command `{cmd}`: command {cmd} expected a value
//                   for key {key} but the IPC call used a bytes payload"
// The error is the bare text; the dispatcher sends it as a JSON string.
class ArgReader {
 public:
  ArgReader(std::string command, std::shared_ptr<const json::Value> args, bool bytes_payload);

  template <class T>
  Result<T> required(std::string_view key) const {
    auto v = lookup(key);
    if (!v.ok()) return make_err(std::move(v).error());
    if (!v.value()) return make_err(fail(key, "command " + command_ + " missing required key " + std::string(key)));
    auto r = json::read<T>(*v.value());
    if (!r.ok()) return make_err(fail(key, r.error()));
    return std::move(r).value();
  }
  template <class T>
  Result<std::optional<T>> optional(std::string_view key) const {
    auto v = lookup(key);
    if (!v.ok()) return make_err(std::move(v).error());
    if (!v.value() || v.value()->is_null()) return std::optional<T>{};
    auto r = json::read<T>(*v.value());
    if (!r.ok()) return make_err(fail(key, r.error()));
    return std::optional<T>(std::move(r).value());
  }
  const std::string& command() const { return command_; }

 private:
  Result<const json::Value*> lookup(std::string_view key) const;
  std::string fail(std::string_view key, std::string_view reason) const;
  std::string command_;
  std::shared_ptr<const json::Value> args_;
  bool bytes_;
};

class CommandTable {
 public:
  using Reply = std::function<void(IpcAnswer)>;
  using SyncFn = std::function<IpcAnswer(const AppHandle&, const ArgReader&)>;
  using AsyncFn = std::function<util::Task<IpcAnswer>(AppHandle, ArgReader)>;

  explicit CommandTable(AppHandle app);

  void add_sync(std::string name, SyncFn fn);
  void add_async(std::string name, AsyncFn fn);

  bool has(std::string_view name) const;
  bool is_async(std::string_view name) const;
  std::vector<std::string> names() const;  // sorted
  const AppHandle& app() const { return app_; }

  // Runs on the GUI thread. A sync command answers before dispatch returns; an async one is
  // spawned on the runtime and answers from there (reply is then called on a runtime thread;
  // the shell carries it back to its own thread). Unknown names answer the bare string
  // "Command {name} not found".
  void dispatch(std::string_view name, const IpcPayload& payload, Reply reply) const;

 private:
  struct Entry {
    SyncFn sync;
    AsyncFn async;
  };
  AppHandle app_;
  std::map<std::string, Entry, std::less<>> entries_;
};

// The whole table: subsystem 1's commands and every other subsystem's registration
// (each subsystem has one register_commands in its own folder).
void register_app_commands(CommandTable& t);
std::unique_ptr<CommandTable> build_command_table(AppHandle app);

}  // namespace orvanta::app

namespace orvanta::auth {
void register_commands(app::CommandTable& t);  // src/auth
}
namespace orvanta::engine {
void register_commands(app::CommandTable& t);  // src/engine
}
