/*
 * Carries calls from the page's scripts to the shell and the answers back, by way of two injected
 * scripts that talk to each other in DOM events. A call leaves the page's world numbered, gets the
 * token put before it in the bridge's world and is posted as one string. parse_bridge_message
 * checks the token and splits the rest into command and argument text; encode_answer marks the
 * reply as success or error, and the number leads it back to the waiting promise. Both
 * bridge_channel_script and parse_bridge_message must be given the same token, or calls are
 * refused.
 */
#include "shell/bridge.hpp"

#include <sys/random.h>

#include <fmt/format.h>

#include "shell/context.hpp"
#include "util/json.hpp"
#include "util/json_grammar.hpp"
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
    // The scheme is what stands before the first colon, compared without regard to ASCII case:
    // "ORVANTA:x" is kept, spelled as it came. An argument without a colon has no scheme and is
    // passed over.
    std::size_t colon = a.find(':');
    if (colon == std::string::npos) continue;
    if (util::ascii_lower(std::string_view(a).substr(0, colon)) == kDeepLinkScheme) out.push_back(a);
  }
  return out;
}

std::string make_bridge_token() {
  unsigned char bytes[16] = {};
  std::size_t got = 0;
  // getrandom may give fewer bytes than asked, or fail when a signal interrupts it. Only a
  // positive count moves the position on, so the loop ends with all 16 bytes filled and no token
  // is built from the zeros of the initialiser.
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  std::string hex;
  // The zero padding keeps two digits a byte (10 gives "0a"), hence the fixed length of 32.
  for (unsigned char b : bytes) hex += fmt::format("{:02x}", b);
  return hex;
}

std::string bridge_script() {
  // The text is a fmt format string: a brace of the script is written twice, and {0} and {1} take
  // the event names below. A single brace added to the script would be read as a placeholder.
  return fmt::format(R"JS((() => {{
  "use strict";
  if (window.__ORVANTA__) return;
  // A call goes to the bridge's own script world as one string, "<id> <message>", and its
  // answer comes back the same way, "<id> <answer>". Only that world reaches the shell.
  const send = EventTarget.prototype.dispatchEvent.bind(window);
  const CallEvent = CustomEvent;
  const waiting = new Map();
  let nextCall = 1;
  window.addEventListener("{1}", (event) => {{
    const detail = event.detail;
    if (typeof detail !== "string") return;
    const space = detail.indexOf(" ");
    const id = Number(detail.slice(0, space));
    const settle = waiting.get(id);
    if (space < 1 || !settle) return;
    waiting.delete(id);
    settle(detail.slice(space + 1));
  }});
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
    const id = nextCall++;
    return new Promise((resolve, reject) => {{
      waiting.set(id, (reply) => {{
        let value;
        try {{
          value = JSON.parse(reply.slice(1));
        }} catch (e) {{
          reject(e);
          return;
        }}
        if (reply.charAt(0) === "1") resolve(value);
        else reject(value);
      }});
      send(new CallEvent("{0}", {{ detail: id + " " + JSON.stringify({{ cmd: String(cmd), args: text }}) }}));
    }});
  }}
  // The shell sends only the events that have a listener here: it hears of the first handler
  // of a name and of the last one leaving. The messages go in order with the calls.
  function tellShell(cmd, name) {{
    invoke(cmd, {{ event: name }}).catch(() => {{}});
  }}
  function listen(event, handler) {{
    const name = String(event);
    let set = listeners.get(name);
    if (!set) {{
      set = new Map();
      listeners.set(name, set);
      tellShell("plugin:event|listen", name);
    }}
    const id = nextId++;
    set.set(id, handler);
    return () => {{
      const s = listeners.get(name);
      if (!s || !s.delete(id) || s.size > 0) return;
      listeners.delete(name);
      tellShell("plugin:event|unlisten", name);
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
                     kCallEvent, kAnswerEvent);
}

// The limit counts the token and the message but not the call's number: with a token of 32
// characters a message of 1048544 is still posted, and one more character gets the refusal as its
// answer. Call numbers have at most 15 digits, which a JavaScript number holds exactly. A rejected
// post is turned into an error answer too, so the page's promise does not stay open.
std::string bridge_channel_script(std::string_view token) {
  // The token is 32 hex digits and the refusal a JSON string literal: both safe inside the script.
  return fmt::format(R"JS((() => {{
  "use strict";
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.{0};
  if (!channel) return;
  const token = "{1}";
  const post = channel.postMessage.bind(channel);
  const tooLarge = "0" + JSON.stringify({4});
  const answer = (id, reply) => window.dispatchEvent(new CustomEvent("{3}", {{ detail: id + " " + reply }}));
  // Nothing but a string of bounded length is ever posted: whatever else the page's world
  // sends is dropped here, before the shell or the message's conversion sees it.
  window.addEventListener("{2}", (event) => {{
    const detail = event.detail;
    if (typeof detail !== "string") return;
    const space = detail.indexOf(" ");
    const id = detail.slice(0, space);
    if (space < 1 || space > 15 || !/^[0-9]+$/.test(id)) return;
    if (token.length + detail.length - space - 1 > {5}) {{
      answer(id, tooLarge);
      return;
    }}
    post(token + detail.slice(space + 1)).then(
      (reply) => answer(id, String(reply)),
      (error) => answer(id, "0" + JSON.stringify(String(error))));
  }});
}})();
)JS",
                     kMessageHandler, token, kCallEvent, kAnswerEvent, json::dump(json::json(std::string(kMessageTooLarge))),
                     kMaxMessageChars);
}

Result<BridgeCall> parse_bridge_message(std::string_view message, std::string_view token) {
  // Every byte of the token is compared, whatever the first difference.
  if (token.empty() || message.size() < token.size()) return err_text(std::string(kUnknownCaller));
  // Differences gather in one byte: equal characters add 0, 'a' against 'c' adds 2, and a bit once
  // set stays set. Leaving the loop early would make its duration depend on where the first
  // difference lies.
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
  // Absent arguments, or ones that are not a string, count as an empty object. The text itself is
  // not parsed here, so broken JSON inside it goes on to whoever takes the call.
  call.args = args && args->is_string() ? args->as_string() : std::string("{}");
  return call;
}

// A success with the JSON 42 becomes "142" and an error with "x" becomes 0"x": the script takes
// off the first character and parses the rest, so nothing may stand between the two.
std::string encode_answer(const core::IpcAnswer& answer) { return (answer.ok ? "1" : "0") + answer.json; }

// The text comes straight from the ordered payload and the value from that text, so both tell of
// the same event.
EventPayload event_payload(const json::ordered_json& payload) {
  EventPayload out;
  out.text = json::dump(payload);
  // The text is the compact form of a tree, so it reads back.
  out.value = json::parse_plain(out.text).value_or(json::json());
  return out;
}

}  // namespace orvanta::shell
