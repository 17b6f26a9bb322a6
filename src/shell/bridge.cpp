#include "shell/bridge.hpp"

#include <sys/random.h>

#include <fmt/format.h>

#include "shell/context.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace orvanta::shell {

bool is_page_url(std::string_view url) {
  if (url.substr(0, kPageOrigin.size()) != kPageOrigin) return false;
  std::string_view rest = url.substr(kPageOrigin.size());
  return rest.empty() || rest[0] == '/' || rest[0] == '?' || rest[0] == '#';
}

std::vector<std::string> deep_links_in(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (const std::string& a : args) {
    std::size_t colon = a.find(':');
    if (colon == std::string::npos) continue;
    if (util::ascii_lower(std::string_view(a).substr(0, colon)) == kDeepLinkScheme) out.push_back(a);
  }
  return out;
}

std::string make_bridge_token() {
  unsigned char bytes[16] = {};
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  std::string hex;
  for (unsigned char b : bytes) hex += fmt::format("{:02x}", b);
  return hex;
}

std::string bridge_script(std::string_view token) {
  // The token is 32 hex digits: safe inside a string literal.
  return fmt::format(R"JS((() => {{
  "use strict";
  if (window.__ORVANTA__) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.{0};
  if (!channel) return;
  const token = "{1}";
  const post = channel.postMessage.bind(channel);
  const listeners = new Map();
  let nextId = 1;
  function invoke(cmd, args) {{
    let text;
    try {{
      text = JSON.stringify(args === undefined ? {{}} : args);
    }} catch (e) {{
      return Promise.reject(String(e));
    }}
    if (text === undefined) text = "{{}}";
    return post(token + JSON.stringify({{ cmd: String(cmd), args: text }})).then((reply) => {{
      const value = JSON.parse(reply.slice(1));
      if (reply.charAt(0) === "1") return value;
      throw value;
    }});
  }}
  function listen(event, handler) {{
    const name = String(event);
    let set = listeners.get(name);
    if (!set) {{
      set = new Map();
      listeners.set(name, set);
    }}
    const id = nextId++;
    set.set(id, handler);
    return () => {{
      const s = listeners.get(name);
      if (s) s.delete(id);
    }};
  }}
  function emit(event, payload) {{
    const set = listeners.get(event);
    if (!set) return;
    for (const [id, fn] of Array.from(set)) {{
      try {{
        fn({{ event, id, payload }});
      }} catch (e) {{
        console.error(e);
      }}
    }}
  }}
  Object.defineProperty(window, "__ORVANTA__", {{
    value: Object.freeze({{ invoke, listen, __emit: emit }}),
    writable: false,
    enumerable: false,
    configurable: false,
  }});
}})();
)JS",
                     kMessageHandler, token);
}

Result<BridgeCall> parse_bridge_message(std::string_view message, std::string_view token) {
  // Every byte of the token is compared, whatever the first difference.
  if (token.empty() || message.size() < token.size()) return err_text(std::string(kUnknownCaller));
  unsigned char diff = 0;
  for (std::size_t i = 0; i < token.size(); ++i)
    diff |= static_cast<unsigned char>(message[i] ^ token[i]);
  if (diff != 0) return err_text(std::string(kUnknownCaller));

  auto parsed = json::parse(message.substr(token.size()));
  if (!parsed.ok() || !parsed.value().is_object()) return err_text(std::string(kMalformedMessage));
  const json::Value& v = parsed.value();
  const json::Value* cmd = v.first_member("cmd");
  const json::Value* args = v.first_member("args");
  if (!cmd || !cmd->is_string()) return err_text(std::string(kMalformedMessage));
  BridgeCall call;
  call.cmd = cmd->as_string();
  call.args = args && args->is_string() ? args->as_string() : std::string("{}");
  return call;
}

std::string encode_answer(const core::IpcAnswer& answer) { return (answer.ok ? "1" : "0") + answer.json; }

EventPayload event_payload(const json::ordered_json& payload) {
  EventPayload out;
  out.text = json::dump(payload);
  out.value = json::json::parse(out.text);
  return out;
}

}  // namespace orvanta::shell
