#pragma once
// The IPC command table: the page calls a command by name with one JSON object of camelCase
// arguments and receives a JSON value or an error value.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/error.hpp"
#include "core/shell.hpp"
#include "util/json.hpp"
#include "util/runtime.hpp"

namespace orvanta::core {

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

// The operation a command starts, or the bare error text of an argument that cannot be read.
template <class T>
using CommandStart = Result<util::Task<AppResult<T>>, std::string>;

// The answer for a command's value.
inline IpcAnswer to_answer(const Unit&) { return IpcAnswer::null(); }
inline IpcAnswer to_answer(const json::json& j) { return IpcAnswer::value(j); }
inline IpcAnswer to_answer(const json::ordered_json& j) { return IpcAnswer::value(j); }
template <class T>
  requires requires(const T& v) { v.to_json(); }
IpcAnswer to_answer(const T& v) {
  return IpcAnswer::value(v.to_json());
}
template <class T>
  requires(std::is_arithmetic_v<T> || std::is_convertible_v<const T&, std::string_view>)
IpcAnswer to_answer(const T& v) {
  if constexpr (std::is_arithmetic_v<T>) return IpcAnswer::value(json::json(v));
  else return IpcAnswer::value(json::json(std::string(std::string_view(v))));
}
template <class T>
  requires requires(const T& v) { v.to_json(); }
IpcAnswer to_answer(const std::vector<T>& items) {
  json::ordered_json a = json::ordered_json::array();
  for (const auto& v : items) a.push_back(v.to_json());
  return IpcAnswer::value(a);
}
template <class T>
IpcAnswer to_answer(const AppResult<T>& r) {
  if (!r.ok()) return IpcAnswer::error(r.error());
  return to_answer(r.value());
}

// Reads page arguments with the dispatcher's error texts:
//   missing: "invalid args `{key}` for command `{cmd}`: command {cmd} missing required key {key}"
//   wrong type: "invalid args `{key}` for command `{cmd}`: {reader's message}"
//   bytes payload: "invalid args `{key}` for command `{cmd}`: command {cmd} expected a value
//                   for key {key} but the IPC call used a bytes payload"
//   argument text the JSON reader refuses: "invalid args `{key}` for command `{cmd}`: {reader's
//                   message}" for every key (never read as an empty argument object)
// The error is the bare text; the dispatcher sends it as a JSON string.
class ArgReader {
 public:
  ArgReader(std::string command, std::shared_ptr<const json::Value> args, bool bytes_payload);
  // The reader of a call's payload: its JSON text ("" reads as no arguments), or raw bytes.
  static ArgReader from_payload(std::string command, const IpcPayload& payload);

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
  std::string unreadable_;  // the JSON reader's message when the argument text cannot be read
};

class CommandTable {
 public:
  using Reply = std::function<void(IpcAnswer)>;
  using SyncFn = std::function<IpcAnswer(const AppHandle&, const ArgReader&)>;
  using AsyncFn = std::function<util::Task<IpcAnswer>(AppHandle, ArgReader)>;

  explicit CommandTable(AppHandle app);

  void add_sync(std::string name, SyncFn fn);
  void add_async(std::string name, AsyncFn fn);

  // One-line registration of an async operation that gives AppResult<T>: `start` reads the
  // arguments (a bare error text when one cannot be read) and returns the operation; its
  // value is answered through to_answer (Unit -> null, a record through its to_json()).
  //   t.add_result("unload_model", [](AppHandle app, ArgReader a) -> CommandStart<Unit> {
  //     auto id = ORVANTA_TRY(a.required<std::string>("modelId"));
  //     return unload_model(app, std::move(id));
  //   });
  template <class Start>
  void add_result(std::string name, Start start);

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

template <class Start>
void CommandTable::add_result(std::string name, Start start) {
  add_async(std::move(name), [start = std::move(start)](AppHandle app, ArgReader args) -> util::Task<IpcAnswer> {
    // The operation is built outside the co_await expression (GCC 12 miscompiles temporaries
    // inside it).
    auto op = start(std::move(app), std::move(args));
    if (!op.ok()) co_return IpcAnswer::error_text(op.error());
    auto task = std::move(op).value();
    auto r = co_await std::move(task);
    co_return to_answer(r);
  });
}

}  // namespace orvanta::core
