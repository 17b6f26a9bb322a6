/*
 * Carries out the calls the page makes on the shell, by looking each name up in a table and
 * running the handler found there against an OperationHost. dispatch wraps the payload in an
 * ArgReader; the handler reads its arguments, answers an error and stops if one is bad, and
 * otherwise calls the host. Where the host finishes later, the handler gives it a copy of reply,
 * so the answer may come after dispatch has returned. The handlers keep no state of their own, and
 * the shared table is read through a const reference once it is filled.
 */
#include "shell/operations.hpp"

#include <fmt/format.h>

namespace orvanta::shell {

using core::ArgReader;
using core::IpcAnswer;
using Reply = ShellOperations::Reply;

// Adding a name a second time replaces its earlier handler.
void ShellOperations::add(std::string name, Fn fn) { entries_[std::move(name)] = std::move(fn); }

// The map's std::less<> lets find compare a string_view with the keys directly, without building a
// std::string.
bool ShellOperations::has(std::string_view name) const { return entries_.find(name) != entries_.end(); }

// The views point into the map's keys, so they must not outlive the table.
std::vector<std::string_view> ShellOperations::names() const {
  std::vector<std::string_view> out;
  out.reserve(entries_.size());
  for (const auto& [name, fn] : entries_) out.push_back(name);
  return out;
}

void ShellOperations::dispatch(OperationHost& host, std::string_view name, const core::IpcPayload& payload,
                               Reply reply) const {
  auto it = entries_.find(name);
  if (it == entries_.end()) {
    reply(IpcAnswer::error_text(fmt::format("{} not allowed", name)));
    return;
  }
  const ArgReader args = ArgReader::from_payload(std::string(name), payload);
  // args and reply are locals of this call. A handler that answers later has to copy what it
  // needs, as the lambdas below do by capturing reply by value.
  it->second(host, args, reply);
}

namespace {

// Returns void so that a handler can answer and leave in one statement, "return fail(...)".
void fail(const Reply& reply, const std::string& text) { reply(IpcAnswer::error_text(text)); }

// Answers null once the host has done what it was asked.
ShellOperations::Fn then_null(void (OperationHost::*act)()) {
  return [act](OperationHost& host, const ArgReader&, const Reply& reply) {
    (host.*act)();
    reply(IpcAnswer::null());
  };
}

void get_start_urls(OperationHost& host, const ArgReader&, const Reply& reply) {
  const auto& urls = host.start_urls();
  // No links answers null rather than an empty array; otherwise the page gets an array of strings,
  // even for one link.
  reply(urls.empty() ? IpcAnswer::null() : IpcAnswer::value(json::json(urls)));
}

void open_url(OperationHost& host, const ArgReader& args, const Reply& reply) {
  auto url = args.required<std::string>("url");
  if (!url.ok()) return fail(reply, url.error());
  host.open_address(url.value(), [reply](Status<std::string> st) {
    if (!st.ok()) return fail(reply, st.error());
    reply(IpcAnswer::null());
  });
}

void message_dialog(OperationHost& host, const ArgReader& args, const Reply& reply) {
  auto message = args.required<std::string>("message");
  if (!message.ok()) return fail(reply, message.error());
  MessageDialogSpec options;
  options.message = message.value();
  auto title = args.optional<std::string>("title");
  auto kind = args.optional<std::string>("kind");
  auto buttons = args.optional<std::string>("buttons");
  auto ok_label = args.optional<std::string>("okLabel");
  auto cancel_label = args.optional<std::string>("cancelLabel");
  // All five are checked before any value() is read. With several bad arguments the page hears of
  // the first in this order, so a bad title hides a bad kind.
  for (const auto* r : {&title, &kind, &buttons, &ok_label, &cancel_label}) {
    if (!r->ok()) return fail(reply, r->error());
  }
  options.title = title.value().value_or("");
  options.kind = kind.value().value_or("info");
  // The match is exact: "OkCancel" sets the flag, while "okcancel" or any other text leaves it
  // false.
  options.ok_cancel = buttons.value().value_or("Ok") == "OkCancel";
  // A label the page leaves out or empty keeps the box's own.
  if (!ok_label.value().value_or("").empty()) options.ok_label = *ok_label.value();
  // An absent label becomes "" through value_or, so the dereference is reached only when a label
  // is present and not empty.
  if (!cancel_label.value().value_or("").empty()) options.cancel_label = *cancel_label.value();
  host.show_message_dialog(options, [reply](bool ok) { reply(IpcAnswer::value(json::json(ok))); });
}

void open_dialog(OperationHost& host, const ArgReader& args, const Reply& reply) {
  OpenDialogSpec options;
  auto title = args.optional<std::string>("title");
  auto directory = args.optional<bool>("directory");
  auto multiple = args.optional<bool>("multiple");
  auto default_path = args.optional<std::string>("defaultPath");
  if (!title.ok()) return fail(reply, title.error());
  if (!directory.ok()) return fail(reply, directory.error());
  if (!multiple.ok()) return fail(reply, multiple.error());
  if (!default_path.ok()) return fail(reply, default_path.error());
  options.title = title.value().value_or("");
  options.directory = directory.value().value_or(false);
  options.multiple = multiple.value().value_or(false);
  options.default_path = default_path.value().value_or("");
  // options ends with this function, so the flag the answer depends on is copied into the
  // callback.
  host.show_open_dialog(options, [reply, multiple = options.multiple](std::vector<std::string> chosen) {
    if (chosen.empty()) {
      reply(IpcAnswer::null());
    } else if (multiple) {
      // The shape follows the request, not the number chosen: picking /a alone answers ["/a"] with
      // multiple set and "/a" without it.
      reply(IpcAnswer::value(json::json(chosen)));
    } else {
      reply(IpcAnswer::value(json::json(chosen.front())));
    }
  });
}

// The host gets reply itself and gives the answer, so nothing is answered here.
void check_update(OperationHost& host, const ArgReader&, const Reply& reply) { host.check_update(reply); }

void install_update(OperationHost& host, const ArgReader& args, const Reply& reply) {
  auto rid = args.required<std::uint64_t>("rid");
  if (!rid.ok()) return fail(reply, rid.error());
  host.install_update(rid.value(), reply);
}

void cancel_update(OperationHost& host, const ArgReader& args, const Reply& reply) {
  auto rid = args.required<std::uint64_t>("rid");
  if (!rid.ok()) return fail(reply, rid.error());
  // The host call returns nothing, so null is also the answer when no install of this rid was
  // running.
  host.cancel_update(rid.value());
  reply(IpcAnswer::null());
}

void update_state(OperationHost& host, const ArgReader&, const Reply& reply) { host.update_state(reply); }

void install_kept_update(OperationHost& host, const ArgReader&, const Reply& reply) { host.install_kept_update(reply); }

void write_clipboard(OperationHost& host, const ArgReader& args, const Reply& reply) {
  auto text = args.required<std::string>("text");
  if (!text.ok()) return fail(reply, text.error());
  host.copy_text(text.value());
  reply(IpcAnswer::null());
}

void exit_process(OperationHost& host, const ArgReader& args, const Reply& reply) {
  auto code = args.optional<std::int32_t>("code");
  if (!code.ok()) return fail(reply, code.error());
  // The answer goes out before the exit is requested, since afterwards the process may be gone. A
  // code of the wrong type has already returned an error above, and then no exit is requested.
  reply(IpcAnswer::null());
  host.request_exit(code.value().value_or(0));
}

void restart_process(OperationHost& host, const ArgReader&, const Reply& reply) {
  // Answered first for the same reason as in exit_process.
  reply(IpcAnswer::null());
  host.request_restart();
}

void emit_event(OperationHost& host, const ArgReader& args, const Reply& reply) {
  auto event = args.required<std::string>("event");
  if (!event.ok()) return fail(reply, event.error());
  // A payload left out reaches the listeners as the JSON text "null".
  auto payload = args.optional<json::json>("payload");
  if (!payload.ok()) return fail(reply, payload.error());
  // The page's own events go back to the page's listeners only.
  host.deliver_to_page(event.value(), json::dump(payload.value().value_or(nullptr)));
  reply(IpcAnswer::null());
}

// The flag is a template argument so that listen and unlisten become two plain functions with the
// signature Fn expects.
template <bool Listening>
void page_listens(OperationHost& host, const ArgReader& args, const Reply& reply) {
  auto event = args.required<std::string>("event");
  if (!event.ok()) return fail(reply, event.error());
  host.page_listens(event.value(), Listening);
  reply(IpcAnswer::null());
}

}  // namespace

// Names given here need the "plugin:" prefix: check_permission lets a name without it pass as an
// application command and does not consult this table.
void register_shell_operations(ShellOperations& t) {
  t.add("plugin:deep-link|get_current", get_start_urls);
  t.add("plugin:opener|open_url", open_url);
  t.add("plugin:dialog|message", message_dialog);
  t.add("plugin:dialog|open", open_dialog);
  t.add("plugin:updater|check", check_update);
  t.add("plugin:updater|download_and_install", install_update);
  t.add("plugin:updater|cancel", cancel_update);
  t.add("plugin:updater|state", update_state);
  t.add("plugin:updater|install_kept", install_kept_update);
  t.add("plugin:clipboard-manager|write_text", write_clipboard);
  t.add("plugin:process|exit", exit_process);
  t.add("plugin:process|restart", restart_process);
  t.add("plugin:event|emit", emit_event);
  t.add("plugin:event|listen", page_listens<true>);
  t.add("plugin:event|unlisten", page_listens<false>);
  t.add("plugin:window|show", then_null(&OperationHost::show_window));
  t.add("plugin:window|hide", then_null(&OperationHost::hide_window));
  t.add("plugin:window|set_focus", then_null(&OperationHost::focus_window));
}

const ShellOperations& shell_operations() {
  // A function-local static is initialised once even if several threads arrive together. The table
  // is filled as a local because registering needs a non-const reference.
  static const ShellOperations table = [] {
    ShellOperations t;
    register_shell_operations(t);
    return t;
  }();
  return table;
}

}  // namespace orvanta::shell
