/*
 * Routes a call by its name to a registered function and sends back one answer, as JSON text with
 * a success flag. Commands are registered first; dispatch then looks the name up, wraps the
 * payload in an ArgReader and runs the function, either in place or as a task on the runtime. A
 * payload that cannot be parsed does not stop the call: the reader keeps the parser's message and
 * gives it out when the command asks for an argument. A std::exception thrown by a command is
 * logged, and the page gets a fixed text in its place.
 */
#include "core/ipc.hpp"

#include <exception>

#include "core/state.hpp"
#include "util/log.hpp"

namespace orvanta::core {

IpcAnswer IpcAnswer::error_text(std::string_view text) { return {false, json::dump(json::json(std::string(text)))}; }

// ---------------------------------------------------------------------------------------------
ArgReader::ArgReader(std::string command, std::shared_ptr<const json::Value> args, bool bytes_payload)
    : command_(std::move(command)), args_(std::move(args)), bytes_(bytes_payload) {}

ArgReader ArgReader::from_payload(std::string command, const IpcPayload& payload) {
  // Stays an empty object for bytes or unreadable text; lookup tests those two cases first, so
  // neither is reported as a missing key.
  auto args = std::make_shared<json::Value>(json::Value::object());
  std::string unreadable;
  if (!payload.is_bytes) {
    auto parsed = json::parse(payload.text.empty() ? std::string_view("{}") : std::string_view(payload.text));
    if (parsed.ok()) *args = std::move(parsed).value();
    else unreadable = std::move(parsed).error();
  }
  ArgReader reader(std::move(command), std::move(args), payload.is_bytes);
  reader.unreadable_ = std::move(unreadable);
  return reader;
}

std::string ArgReader::fail(std::string_view key, std::string_view reason) const {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reason);
}

Result<const json::Value*> ArgReader::lookup(std::string_view key) const {
  if (bytes_) {
    return make_err(fail(key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                          command_, key)));
  }
  if (!unreadable_.empty()) return make_err(fail(key, unreadable_));
  // Text that parses to something other than an object, such as [1,2], has no keys: required then
  // reports the key missing and optional gives an empty value.
  if (!args_ || !args_->is_object()) return static_cast<const json::Value*>(nullptr);
  // A key given twice in the argument object keeps its last value, as a map would.
  return args_->last_member(key);
}

// ---------------------------------------------------------------------------------------------
CommandTable::CommandTable(AppHandle app) : app_(app) {}

// Registering a name again replaces its entry, and the other slot is left empty, so an entry never
// holds both kinds.
void CommandTable::add_sync(std::string name, SyncFn fn) { entries_[std::move(name)] = Entry{std::move(fn), {}}; }
void CommandTable::add_async(std::string name, AsyncFn fn) { entries_[std::move(name)] = Entry{{}, std::move(fn)}; }

bool CommandTable::has(std::string_view name) const { return entries_.find(name) != entries_.end(); }

bool CommandTable::is_async(std::string_view name) const {
  auto it = entries_.find(name);
  return it != entries_.end() && static_cast<bool>(it->second.async);
}

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  for (const auto& [k, _] : entries_) out.push_back(k);
  return out;
}

namespace {

// What the page is told when a command ends in an exception; the log keeps the exception's text.
constexpr std::string_view kUnexpectedFailure = "命令执行出错";

// The task reads its own arguments: the GUI thread only hands the text over.
util::Task<void> run_async(CommandTable::AsyncFn fn, AppHandle app, std::string name, IpcPayload payload,
                           CommandTable::Reply reply) {
  // The parameters are values because this coroutine can outlive dispatch and the caller's
  // payload. Its copy of fn also keeps a lambda's captures alive while the task made from it is
  // awaited.
  IpcAnswer answer;
  try {
    ArgReader reader = ArgReader::from_payload(std::move(name), payload);
    answer = co_await fn(app, std::move(reader));
  } catch (const std::exception& e) {
    log::error("ipc", "command failed unexpectedly: {}", e.what());
    answer = IpcAnswer::error_text(std::string(kUnexpectedFailure));
  }
  // Outside the try block, so an exception thrown by reply itself is not answered with a second
  // reply.
  reply(std::move(answer));
}

}  // namespace

void CommandTable::dispatch(std::string_view name, const IpcPayload& payload, Reply reply) const {
  auto it = entries_.find(name);
  if (it == entries_.end()) {
    reply(IpcAnswer::error_text(fmt::format("Command {} not found", name)));
    return;
  }
  if (it->second.sync) {
    const ArgReader reader = ArgReader::from_payload(it->first, payload);
    IpcAnswer answer;
    try {
      answer = it->second.sync(app_, reader);
    } catch (const std::exception& e) {
      log::error("ipc", "command failed unexpectedly: {}", e.what());
      answer = IpcAnswer::error_text(std::string(kUnexpectedFailure));
    }
    reply(std::move(answer));
    return;
  }
  util::spawn_detached(app_.runtime->executor(), run_async(it->second.async, app_, it->first, payload, std::move(reply)),
                       "ipc command");
}

}  // namespace orvanta::core
