#include "util/json.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <exception>
#include <iterator>
#include <limits>
#include <string_view>

#include "util/json_skim.hpp"
#include "util/text.hpp"

namespace orvanta::json {

namespace {

// Deepest nesting of arrays and objects a document may have.
constexpr std::size_t kMaxDepth = 128;

std::string format_float(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  // Shortest text that reads back to the same double, never in exponent form; an integral value
  // keeps a ".0" so that it reads as a float.
  char buf[512];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  std::string out(buf, res.ec == std::errc() ? res.ptr : buf);
  if (out.find('.') == std::string::npos) out += ".0";
  return out;
}

// Control characters escaped as \n, \r, \t or \u{hex}, so that an error naming outside text
// stays on one line; `quotes_too` also escapes the double quote and the backslash.
void append_escaped(std::string& out, std::string_view s, bool quotes_too) {
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += quotes_too ? "\\\"" : "\""; break;
      case '\\': out += quotes_too ? "\\\\" : "\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          static constexpr char hex[] = "0123456789abcdef";
          out += "\\u{";
          if (c >= 0x10) out += hex[c >> 4];
          out += hex[c & 0xf];
          out += '}';
        } else {
          out += static_cast<char>(c);
        }
    }
  }
}

// A string as the error texts show it: in double quotes, escaped.
std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  append_escaped(out, s, true);
  out += '"';
  return out;
}

// A name from the input inside an error's backticks: raw but for control characters.
std::string one_line(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  append_escaped(out, s, false);
  return out;
}

// What a text's structure says before it is parsed.
struct Shape {
  std::size_t containers = 0;    // arrays and objects
  std::size_t longest_token = 0; // bytes of its longest string (quotes included) or other token
  std::size_t longest_number = 0;  // bytes of its longest token that starts as a number does
  // Bytes of its longest stretch from the start of a string or number to the start of the next
  // (or the text's end; the text's start counts as one): what the JSON library's raw copy of a
  // token keeps at most, as it only clears it when a string or number starts.
  std::size_t longest_run = 0;
};

// Walks the structure of a text outside its strings, as deep as a document may nest (the parse
// fails deeper): counts its containers and its longest token, and fills `sizes`, when given, with
// the number of elements of each container, in the order they open. Of a text that is no JSON
// the numbers are only what its brackets and commas say; its parse fails there anyway.
Shape scan_containers(std::string_view text, std::vector<std::uint32_t>* sizes) {
  struct Open {
    std::size_t index;
    bool any;  // an element has begun
  };
  std::array<Open, kMaxDepth> open{};
  Shape shape;
  std::size_t depth = 0;
  std::size_t token_start = std::string_view::npos;
  std::size_t run_start = 0;
  bool in_string = false;
  bool number = false;  // the token began as a number
  auto run_ends = [&](std::size_t end) { shape.longest_run = std::max(shape.longest_run, end - run_start); };
  auto element_ends = [&](std::size_t d) {
    if (sizes && open[d].any) ++(*sizes)[open[d].index];
  };
  auto token_ends = [&](std::size_t end) {
    if (token_start != std::string_view::npos) shape.longest_token = std::max(shape.longest_token, end - token_start);
    if (token_start != std::string_view::npos && number)
      shape.longest_number = std::max(shape.longest_number, end - token_start);
    token_start = std::string_view::npos;
    number = false;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
        token_ends(i + 1);
      }
      continue;
    }
    switch (c) {
      case ' ': case '\t': case '\n': case '\r': case ':': token_ends(i); break;
      case ',':
        token_ends(i);
        if (depth > 0) {
          element_ends(depth - 1);
          open[depth - 1].any = false;
        }
        break;
      case ']': case '}':
        token_ends(i);
        if (depth > 0) element_ends(--depth);
        break;
      case '[': case '{':
        token_ends(i);
        if (depth > 0) open[depth - 1].any = true;
        if (depth == kMaxDepth) {
          run_ends(i + 1);
          return shape;
        }
        open[depth++] = Open{shape.containers++, false};
        break;
      default:
        if (depth > 0) open[depth - 1].any = true;
        if (c == '"') {
          token_ends(i);
          in_string = true;
        }
        if (token_start == std::string_view::npos) {
          token_start = i;
          number = c == '-' || (c >= '0' && c <= '9');
          if (c == '"' || number) {
            run_ends(i);
            run_start = i;
          }
        }
    }
  }
  token_ends(text.size());
  run_ends(text.size());
  while (depth > 0) element_ends(--depth);
  return shape;
}

// What the JSON library's buffers take at most while they read a text whose longest token is
// `token` bytes and whose longest stretch between two strings or numbers is `run` bytes
// (Shape::longest_run): the text it decodes (a string growing by doubling from 15 bytes, moved
// into the tree as it ends) and the raw bytes it keeps for its error texts (a vector of bytes
// growing by doubling, cleared only where a string or number starts), each at its largest, and
// the larger of the two twice over for the moment it grows.
std::size_t token_buffers(std::size_t token, std::size_t run) {
  std::size_t text = 15;
  while (text < token) text *= 2;
  std::size_t raw = 1;
  while (raw < std::max(token, run) + 2) raw *= 2;
  return text + 1 + raw + std::max(text, raw) / 2;
}

// ------------------------------------------------------------------------------------------
// SAX handler building the DOM.

using sax_json = nlohmann::json;

class DomBuilder {
 public:
  DomBuilder(std::string_view text, const ParseLimits& limits)
      : text_(text),
        budget_(limits.max_tree_bytes ? limits.max_tree_bytes : default_tree_budget(text.size())),
        hold_(limits.hold) {}

  // Counts the elements of every array and object before the parse, so that each is allocated
  // once, at its size, when it opens; false when the counts alone pass the budget.
  bool count_sizes() {
    const Shape shape = scan_containers(text_, nullptr);
    buffers_ = token_buffers(shape.longest_token, shape.longest_run);
    // A number is converted from its whole text, which the library first copies: a long one is
    // refused before any of it is read.
    if (shape.longest_number > kMaxNumberBytes) {
      beyond_limits_ = true;
      error_.reserve(64);  // the text made in one allocation
      error_ += "number too long: more than ";
      error_ += std::to_string(kMaxNumberBytes);
      error_ += " bytes";
      return false;
    }
    longest_text_ = 15;
    while (longest_text_ < shape.longest_token) longest_text_ *= 2;
    if (!spend(shape.containers * sizeof(std::uint32_t))) return false;
    sizes_.assign(shape.containers, 0);
    scan_containers(text_, &sizes_);
    return true;
  }
  // What the JSON library's buffers may take while this text is read (token_buffers).
  std::size_t buffers() const { return buffers_; }

  bool null() { return add(Value()); }
  bool boolean(bool b) { return add(Value::boolean(b)); }
  bool number_integer(sax_json::number_integer_t i) { return add(Value::integer(i)); }
  bool number_unsigned(sax_json::number_unsigned_t u) {
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return add(Value::integer(static_cast<int64_t>(u)));
    return add(Value::unsigned_(u));
  }
  bool number_float(sax_json::number_float_t d, const sax_json::string_t&) { return add(Value::floating(d)); }
  bool string(sax_json::string_t& s) {
    if (!spend_moved(s)) return false;
    return add(Value::string(std::move(s)));
  }
  bool binary(sax_json::binary_t&) {
    error_ = "unexpected binary value";
    return false;
  }
  bool start_object(std::size_t) { return open(true); }
  bool key(sax_json::string_t& k) {
    auto& members = frames_.back().container->members();
    if (!make_room(members)) return false;
    if (!spend_moved(k)) return false;
    members.emplace_back(std::move(k), Value());
    return true;
  }
  bool end_object() {
    frames_.pop_back();
    return true;
  }
  bool start_array(std::size_t) { return open(false); }
  bool end_array() {
    frames_.pop_back();
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    error_ = describe_error(position, ex) + location(position);
    if (ex.id == 406) beyond_limits_ = true;  // a number no double holds
    return false;
  }

  // The JSON library takes a NUL byte for the end of its input (it was written for C strings);
  // here a NUL is a byte like any other, and after a whole value it is trailing data.
  void fail_trailing_nul(std::size_t nul) { error_ = "trailing characters" + location(nul + 1); }

  bool done() const { return root_done_; }
  // The failure, once the parse has stopped.
  ParseFailure failure() {
    ParseFailure f;
    f.error.too_large = too_large_;
    f.error.buffers = buffers_;
    f.error.text = take_error();
    f.beyond_limits = beyond_limits_;
    f.room_needed = room_needed_;
    return f;
  }
  Value take_root() { return std::move(root_); }
  std::string take_error() { return error_.empty() ? std::string("invalid JSON") : std::move(error_); }

 private:
  // An open array or object, built where it lies in its parent: only the innermost open
  // container takes elements, so none of those holding it moves while it is open.
  struct Frame {
    bool is_object;
    Value* container;
  };

  // Bytes a string holds outside its own object: its whole capacity (the parser's buffer, moved
  // in, grew by doubling), short strings living inside it.
  static std::size_t heap_bytes(const std::string& s) { return s.capacity() > 15 ? s.capacity() + 1 : 0; }

  // A string the library's buffer hands over: the tree takes the buffer as it is. The buffer of
  // the longest token, once in the tree, is no longer the library's.
  bool spend_moved(const std::string& s) {
    if (!longest_moved_ && s.capacity() >= longest_text_ && longest_text_ > 15) {
      longest_moved_ = true;
      buffers_ -= longest_text_ + 1;
    }
    return spend(heap_bytes(s));
  }

  // Counts what the tree allocates, before it allocates it; a document whose tree would pass
  // the budget, or whose count the holder refuses, fails. The holder holds the count and what
  // the library's buffers may take.
  bool spend(std::size_t bytes) {
    if (bytes > budget_ - std::min(budget_, spent_)) {
      too_large_ = true;
      error_ = "document too large: its values need more than " + std::to_string(budget_) + " bytes";
      return false;
    }
    const std::size_t need = spent_ + bytes + buffers_;
    if (hold_ && need > held_) {
      const std::size_t want = (need + kHoldStep - 1) / kHoldStep * kHoldStep;
      if (!hold_(want)) {
        too_large_ = true;
        room_needed_ = want;
        error_ = "document too large: no room in the memory budget for reading it (" + std::to_string(need) + " bytes)";
        return false;
      }
      held_ = want;
    }
    spent_ += bytes;
    return true;
  }

  // Room for one more element; a container that the count before the parse did not foresee
  // (only a text that fails later can do that) grows, counting the new storage beside the old.
  template <class T>
  bool make_room(std::vector<T>& v) {
    if (v.size() < v.capacity()) return true;
    const std::size_t grown = std::max<std::size_t>(1, 2 * v.capacity());
    if (!spend(grown * sizeof(T))) return false;
    const std::size_t old = v.capacity() * sizeof(T);
    v.reserve(grown);
    spent_ -= old;
    return true;
  }

  template <class T>
  bool reserve(std::vector<T>& v, std::size_t n) {
    if (n == 0) return true;
    if (!spend(n * sizeof(T))) return false;
    v.reserve(n);
    return true;
  }

  bool add(Value v) {
    if (frames_.empty()) {
      root_ = std::move(v);
      root_done_ = true;
      return true;
    }
    Frame& f = frames_.back();
    if (f.is_object) {
      f.container->members().back().second = std::move(v);
      return true;
    }
    auto& items = f.container->items();
    if (!make_room(items)) return false;
    items.push_back(std::move(v));
    return true;
  }
  bool open(bool is_object) {
    if (frames_.size() >= kMaxDepth) {
      beyond_limits_ = true;
      error_ = "recursion limit exceeded";
      return false;
    }
    const std::size_t size = next_ < sizes_.size() ? sizes_[next_] : 0;
    ++next_;
    if (!add(is_object ? Value::object() : Value::array())) return false;
    Value* c = &root_;
    if (!frames_.empty()) {
      Value* parent = frames_.back().container;
      c = frames_.back().is_object ? &parent->members().back().second : &parent->items().back();
    }
    if (!(is_object ? reserve(c->members(), size) : reserve(c->items(), size))) return false;
    if (!make_room(frames_)) return false;
    frames_.push_back(Frame{is_object, c});
    return true;
  }

  // " at line L column C" for the parser's count of bytes read; the last byte read is the one
  // that failed (or the end of the text).
  std::string location(std::size_t position) const {
    std::size_t end = std::min(position, text_.size());
    std::size_t scan = position <= text_.size() && end > 0 ? end - 1 : end;
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < scan; ++i) {
      if (text_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    std::size_t column = end - std::min(end, line_start);
    return " at line " + std::to_string(line) + " column " + std::to_string(column);
  }

  std::string describe_error(std::size_t position, const nlohmann::detail::exception& ex) const {
    if (root_done_ && frames_.empty()) return "trailing characters";
    // A NUL byte read as the end of the input: the error is about what was expected there.
    const bool at_nul = position >= 1 && position <= text_.size() && text_[position - 1] == '\0';
    if (ex.id == 406) return "number out of range";
    std::string_view what = ex.what();
    std::string_view detail;
    if (auto p = what.find(" - "); p != std::string_view::npos) detail = what.substr(p + 3);
    std::string_view expected;
    if (auto p = detail.rfind("; expected "); p != std::string_view::npos) expected = detail.substr(p + 11);

    auto starts = [&](std::string_view prefix) { return detail.substr(0, prefix.size()) == prefix; };
    if (starts("unexpected end of input") && !at_nul) {
      if (frames_.empty()) return "EOF while parsing a value";
      return frames_.back().is_object ? "EOF while parsing an object" : "EOF while parsing a list";
    }
    if (starts("invalid string: ill-formed UTF-8 byte")) return "invalid UTF-8 in string";
    if (starts("invalid string: missing closing quote")) return "EOF while parsing a string";
    if (starts("invalid string: control character"))
      return "control character (\\u0000-\\u001F) found while parsing a string";
    if (starts("invalid string: surrogate")) return "invalid unicode code point";
    if (starts("invalid string:")) return "invalid escape";
    if (starts("invalid number")) return "invalid number";
    if (expected == "'[', '{', or a literal") return "expected value";
    if (expected == "':'") return "expected `:`";
    if (expected == "']'") return "expected `,` or `]`";
    if (expected == "'}'") return "expected `,` or `}`";
    if (expected == "string literal") return "key must be a string";
    if (starts("invalid literal") || starts("invalid BOM") || at_nul) return "expected value";
    return "syntax error";
  }

  // The holder is asked in steps of this much, not at every value.
  static constexpr std::size_t kHoldStep = std::size_t(64) << 10;

  std::string_view text_;
  std::size_t budget_;
  std::function<bool(std::size_t)> hold_;
  std::size_t held_ = 0;
  std::size_t spent_ = 0;
  std::size_t buffers_ = 0;       // what the library's buffers may take (token_buffers)
  std::size_t longest_text_ = 0;  // the capacity of the longest token's decoded text
  bool longest_moved_ = false;
  std::vector<std::uint32_t> sizes_;  // elements of each container, in the order they open
  std::size_t next_ = 0;
  std::vector<Frame> frames_;
  Value root_;
  bool root_done_ = false;
  bool too_large_ = false;
  bool beyond_limits_ = false;
  std::size_t room_needed_ = 0;
  std::string error_;
};

template <class T>
Result<T> read_signed(const Value& v, std::string_view name) {
  switch (v.kind()) {
    case Value::Kind::Int:
      if (v.as_int() < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
          v.as_int() > static_cast<int64_t>(std::numeric_limits<T>::max()))
        return err_text(invalid_value(v, name));
      return static_cast<T>(v.as_int());
    case Value::Kind::UInt:
      if (v.as_uint() > static_cast<uint64_t>(std::numeric_limits<T>::max())) return err_text(invalid_value(v, name));
      return static_cast<T>(v.as_uint());
    default:
      return err_text(invalid_type(v, name));
  }
}

template <class T>
Result<T> read_unsigned(const Value& v, std::string_view name) {
  switch (v.kind()) {
    case Value::Kind::Int:
      if (v.as_int() < 0 || static_cast<uint64_t>(v.as_int()) > std::numeric_limits<T>::max())
        return err_text(invalid_value(v, name));
      return static_cast<T>(v.as_int());
    case Value::Kind::UInt:
      if (v.as_uint() > std::numeric_limits<T>::max()) return err_text(invalid_value(v, name));
      return static_cast<T>(v.as_uint());
    default:
      return err_text(invalid_type(v, name));
  }
}

template <class J>
J convert_to(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: return J(nullptr);
    case Value::Kind::Bool: return J(v.as_bool());
    case Value::Kind::Int:
      // Non-negative integers take the unsigned kind, as the JSON library gives them when it
      // parses text itself.
      if (v.as_int() >= 0) return J(static_cast<uint64_t>(v.as_int()));
      return J(v.as_int());
    case Value::Kind::UInt: return J(v.as_uint());
    case Value::Kind::Float: return J(v.as_double());
    case Value::Kind::String: return J(v.as_string());
    case Value::Kind::Array: {
      J out = J::array();
      for (const auto& item : v.items()) out.push_back(convert_to<J>(item));
      return out;
    }
    case Value::Kind::Object: {
      J out = J::object();
      for (const auto& [key, value] : v.members()) out[key] = convert_to<J>(value);
      return out;
    }
  }
  return J(nullptr);
}

template <class J>
std::string dump_with(const J& j, int indent) {
  try {
    return j.dump(indent, ' ', false, J::error_handler_t::replace);
  } catch (const std::exception&) {
    // Only allocation failures can get here; an empty text is no valid JSON and shows it.
    return std::string();
  }
}

// Reads a text as JSON, by the grammar the library's strict reader holds it to (UTF-8 and
// escapes included), without converting a number or keeping a string: of a document that is an
// object, only the last top-level member of each key asked for, a string as its head and size
// (skim_members). One pass; what it keeps is the heads, a key's first bytes and a bit per level of
// nesting.
class SkimReader {
 public:
  SkimReader(std::string_view text, const std::vector<std::string_view>& keys, std::size_t max_string_bytes)
      : t_(text), keys_(keys), max_string_(max_string_bytes), slots_(keys.size()), found_(keys.size(), 0) {
    for (auto k : keys) longest_key_ = std::max(longest_key_, k.size());
  }

  bool read() {
    skip_ws();
    if (i_ >= t_.size() || t_[i_] != '{') return false;  // only an object is skimmed
    Next next = Next::Value;
    for (;;) {
      skip_ws();
      if (i_ >= t_.size()) return false;
      const char c = t_[i_];
      switch (next) {
        case Next::Value:
          if (!value()) return false;
          next = opened_ == Opened::Object ? Next::KeyOrClose
                 : opened_ == Opened::Array ? Next::ValueOrClose
                                            : Next::CommaOrClose;
          break;
        case Next::KeyOrClose:
        case Next::ValueOrClose:
          if (c == (next == Next::KeyOrClose ? '}' : ']')) {
            if (!close()) return at_end();
            next = Next::CommaOrClose;
          } else {
            next = next == Next::KeyOrClose ? Next::Key : Next::Value;
          }
          break;
        case Next::Key:
          if (c != '"' || !key()) return false;
          skip_ws();
          if (i_ >= t_.size() || t_[i_] != ':') return false;
          ++i_;
          next = Next::Value;
          break;
        case Next::CommaOrClose:
          if (c == ',') {
            ++i_;
            next = in_object() ? Next::Key : Next::Value;
          } else if (c == (in_object() ? '}' : ']')) {
            if (!close()) return at_end();
          } else {
            return false;
          }
          break;
      }
    }
  }

  Skimmed take() {
    Skimmed out;
    for (std::size_t k = 0; k < keys_.size(); ++k)
      if (found_[k]) {
        slots_[k].key = std::string(keys_[k]);
        out.members.push_back(std::move(slots_[k]));
      }
    return out;
  }

 private:
  enum class Next { Value, KeyOrClose, ValueOrClose, Key, CommaOrClose };
  enum class Opened { None, Object, Array };

  void skip_ws() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r')) ++i_;
  }
  bool at_end() {
    skip_ws();
    return i_ == t_.size();
  }
  bool in_object() const { return (bits_[(depth_ - 1) / 64] >> ((depth_ - 1) % 64)) & 1; }
  void push(bool is_object) {
    if (depth_ / 64 >= bits_.size()) bits_.push_back(0);
    const std::uint64_t bit = std::uint64_t{1} << (depth_ % 64);
    bits_[depth_ / 64] = is_object ? bits_[depth_ / 64] | bit : bits_[depth_ / 64] & ~bit;
    ++depth_;
  }
  // Past the closing bracket; false once the document's own object has closed.
  bool close() {
    ++i_;
    --depth_;
    return depth_ > 0;
  }

  // A value at i_: a scalar read whole, or a container opened.
  bool value() {
    opened_ = Opened::None;
    SkimmedMember* kept = nullptr;
    if (depth_ == 1 && pending_ < slots_.size()) {
      kept = &slots_[pending_];
      found_[pending_] = 1;
      kept->is_string = false;
      kept->head.clear();
      kept->bytes = 0;
    }
    pending_ = kNone;
    const char c = t_[i_];
    switch (c) {
      case '{':
      case '[':
        ++i_;
        push(c == '{');
        opened_ = c == '{' ? Opened::Object : Opened::Array;
        return true;
      case '"':
        if (!kept) return string(nullptr, 0, nullptr);
        kept->is_string = true;
        return string(&kept->head, max_string_, &kept->bytes);
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: return number();
    }
  }

  bool key() {
    if (depth_ != 1) return string(nullptr, 0, nullptr);
    key_.clear();
    std::size_t bytes = 0;
    if (!string(&key_, longest_key_, &bytes)) return false;
    pending_ = kNone;
    if (bytes == key_.size())
      for (std::size_t k = 0; k < keys_.size(); ++k)
        if (keys_[k] == key_) pending_ = k;
    return true;
  }

  bool literal(std::string_view word) {
    if (t_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  bool digits() {
    const std::size_t start = i_;
    while (i_ < t_.size() && t_[i_] >= '0' && t_[i_] <= '9') ++i_;
    return i_ > start;
  }
  bool number() {
    if (t_[i_] == '-') ++i_;
    if (i_ < t_.size() && t_[i_] == '0') {
      ++i_;
    } else if (i_ >= t_.size() || t_[i_] < '1' || t_[i_] > '9' || !digits()) {
      return false;
    }
    if (i_ < t_.size() && t_[i_] == '.') {
      ++i_;
      if (!digits()) return false;
    }
    if (i_ < t_.size() && (t_[i_] == 'e' || t_[i_] == 'E')) {
      ++i_;
      if (i_ < t_.size() && (t_[i_] == '+' || t_[i_] == '-')) ++i_;
      if (!digits()) return false;
    }
    return true;
  }

  // Four hexadecimal digits at i_.
  bool hex4(std::uint32_t& out) {
    if (t_.size() - i_ < 4) return false;
    out = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = t_[i_++];
      const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (d < 0) return false;
      out = out * 16 + static_cast<std::uint32_t>(d);
    }
    return true;
  }
  // The bytes of one well-formed UTF-8 character at i_ (the ranges of RFC 3629), 0 for none.
  std::size_t utf8_char() const {
    auto byte = [&](std::size_t k) { return i_ + k < t_.size() ? static_cast<unsigned char>(t_[i_ + k]) : 0u; };
    auto in = [](unsigned b, unsigned lo, unsigned hi) { return b >= lo && b <= hi; };
    const unsigned b0 = byte(0);
    if (in(b0, 0xC2, 0xDF)) return in(byte(1), 0x80, 0xBF) ? 2 : 0;
    if (in(b0, 0xE0, 0xEF)) {
      const unsigned lo = b0 == 0xE0 ? 0xA0 : 0x80, hi = b0 == 0xED ? 0x9F : 0xBF;
      return in(byte(1), lo, hi) && in(byte(2), 0x80, 0xBF) ? 3 : 0;
    }
    if (in(b0, 0xF0, 0xF4)) {
      const unsigned lo = b0 == 0xF0 ? 0x90 : 0x80, hi = b0 == 0xF4 ? 0x8F : 0xBF;
      return in(byte(1), lo, hi) && in(byte(2), 0x80, 0xBF) && in(byte(3), 0x80, 0xBF) ? 4 : 0;
    }
    return 0;
  }
  // A \u escape (the backslash read), as UTF-8 in `out`; its bytes, 0 for a malformed one.
  std::size_t unicode_escape(char out[4]) {
    std::uint32_t cp = 0;
    if (!hex4(cp)) return 0;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return 0;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      std::uint32_t low = 0;
      if (t_.substr(i_, 2) != "\\u") return 0;
      i_ += 2;
      if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return 0;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    if (cp < 0x80) {
      out[0] = static_cast<char>(cp);
      return 1;
    }
    if (cp < 0x800) {
      out[0] = static_cast<char>(0xC0 | (cp >> 6));
      out[1] = static_cast<char>(0x80 | (cp & 0x3F));
      return 2;
    }
    if (cp < 0x10000) {
      out[0] = static_cast<char>(0xE0 | (cp >> 12));
      out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out[2] = static_cast<char>(0x80 | (cp & 0x3F));
      return 3;
    }
    out[0] = static_cast<char>(0xF0 | (cp >> 18));
    out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (cp & 0x3F));
    return 4;
  }
  // One escape after its backslash, as the bytes it stands for; 0 for a malformed one.
  std::size_t escape(char out[4]) {
    if (i_ >= t_.size()) return 0;
    const char e = t_[i_++];
    switch (e) {
      case '"': case '\\': case '/': out[0] = e; return 1;
      case 'b': out[0] = '\b'; return 1;
      case 'f': out[0] = '\f'; return 1;
      case 'n': out[0] = '\n'; return 1;
      case 'r': out[0] = '\r'; return 1;
      case 't': out[0] = '\t'; return 1;
      case 'u': return unicode_escape(out);
      default: return 0;
    }
  }

  // A string at i_ (its opening quote), decoded: its first bytes, up to `cap` and cut on a
  // character boundary, go to `head` when given, its whole size to `bytes`.
  bool string(std::string* head, std::size_t cap, std::size_t* bytes) {
    ++i_;
    std::size_t n = 0;
    bool cut = head == nullptr;
    auto put = [&](const char* p, std::size_t len, bool one_char) {
      n += len;
      if (cut) return;
      const std::size_t room = cap - head->size();
      if (len > room) {
        cut = true;
        if (one_char) return;
        len = room;
      }
      head->append(p, len);
    };
    for (;;) {
      if (i_ >= t_.size()) return false;
      const unsigned char c = static_cast<unsigned char>(t_[i_]);
      if (c == '"') break;
      if (c == '\\') {
        ++i_;
        char decoded[4];
        const std::size_t len = escape(decoded);
        if (len == 0) return false;
        put(decoded, len, true);
      } else if (c < 0x20) {
        return false;
      } else if (c < 0x80) {
        std::size_t j = i_;
        while (j < t_.size() && static_cast<unsigned char>(t_[j]) >= 0x20 && static_cast<unsigned char>(t_[j]) < 0x80 &&
               t_[j] != '"' && t_[j] != '\\')
          ++j;
        put(t_.data() + i_, j - i_, false);
        i_ = j;
      } else {
        const std::size_t len = utf8_char();
        if (len == 0) return false;
        put(t_.data() + i_, len, true);
        i_ += len;
      }
    }
    ++i_;
    if (bytes) *bytes = n;
    return true;
  }

  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  std::string_view t_;
  std::size_t i_ = 0;
  const std::vector<std::string_view>& keys_;
  std::size_t max_string_;
  std::size_t longest_key_ = 0;
  std::vector<SkimmedMember> slots_;  // the last member of each key, by the key's index
  std::vector<char> found_;
  std::string key_;                   // the key just read, as far as the longest asked for
  std::size_t pending_ = kNone;       // the index of the key whose value comes next
  std::vector<std::uint64_t> bits_;   // per open container: set for an object
  std::size_t depth_ = 0;
  Opened opened_ = Opened::None;
};

// The compact text of a tree as far as a bound (compact_text).
class BoundedText {
 public:
  explicit BoundedText(std::size_t max_bytes) : max_(max_bytes) {}
  bool full() const { return full_; }
  std::size_t room() const { return max_ - out_.size(); }
  void add(std::string_view piece) {
    if (full_) return;
    if (piece.size() <= room()) {
      out_ += piece;
      return;
    }
    out_ += util::cut_at_boundary(piece, room());
    full_ = true;
  }
  void add_string(std::string_view s) {
    add("\"");
    if (full_) return;
    // Each byte of the string writes at least one, so no more of it than the room left (and a
    // character cut at its end, which lies past the room) is looked at.
    const std::string_view part = s.substr(0, room() + 4);
    const std::string clean = util::is_valid_utf8(part) ? std::string(part) : util::utf8_lossy(part);
    std::string escaped;
    escaped.reserve(std::min(clean.size(), room()) + 16);
    for (char ch : clean) {
      if (escaped.size() > room()) break;
      const auto c = static_cast<unsigned char>(ch);
      switch (c) {
        case '"': escaped += "\\\""; break;
        case '\\': escaped += "\\\\"; break;
        case '\b': escaped += "\\b"; break;
        case '\f': escaped += "\\f"; break;
        case '\n': escaped += "\\n"; break;
        case '\r': escaped += "\\r"; break;
        case '\t': escaped += "\\t"; break;
        default:
          if (c < 0x20) {
            static constexpr char hex[] = "0123456789abcdef";
            escaped += "\\u00";
            escaped += hex[c >> 4];
            escaped += hex[c & 0xf];
          } else {
            escaped += ch;
          }
      }
    }
    add(escaped);
    add("\"");
  }
  void add_value(const Value& v) {
    if (full_) return;
    switch (v.kind()) {
      case Value::Kind::Null: add("null"); return;
      case Value::Kind::Bool: add(v.as_bool() ? "true" : "false"); return;
      case Value::Kind::Int: add(std::to_string(v.as_int())); return;
      case Value::Kind::UInt: add(std::to_string(v.as_uint())); return;
      case Value::Kind::Float: add(json(v.as_double()).dump()); return;
      case Value::Kind::String: add_string(v.as_string()); return;
      case Value::Kind::Array:
        add("[");
        for (std::size_t k = 0; k < v.items().size() && !full_; ++k) {
          if (k) add(",");
          add_value(v.items()[k]);
        }
        add("]");
        return;
      case Value::Kind::Object:
        add("{");
        for (std::size_t k = 0; k < v.members().size() && !full_; ++k) {
          if (k) add(",");
          add_string(v.members()[k].first);
          add(":");
          add_value(v.members()[k].second);
        }
        add("}");
        return;
    }
  }
  std::string take() { return std::move(out_); }

 private:
  std::size_t max_;
  std::string out_;
  bool full_ = false;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Value

Value Value::boolean(bool b) {
  Value v;
  v.kind_ = Kind::Bool;
  v.b_ = b;
  return v;
}
Value Value::integer(int64_t i) {
  Value v;
  v.kind_ = Kind::Int;
  v.i_ = i;
  return v;
}
Value Value::unsigned_(uint64_t u) {
  Value v;
  v.kind_ = Kind::UInt;
  v.u_ = u;
  return v;
}
Value Value::floating(double d) {
  Value v;
  v.kind_ = Kind::Float;
  v.d_ = d;
  return v;
}
Value Value::string(std::string s) {
  Value v;
  v.kind_ = Kind::String;
  v.s_ = std::move(s);
  return v;
}
Value Value::array(std::vector<Value> items) {
  Value v;
  v.kind_ = Kind::Array;
  v.arr_ = std::move(items);
  return v;
}
Value Value::object(std::vector<Member> members) {
  Value v;
  v.kind_ = Kind::Object;
  v.obj_ = std::move(members);
  return v;
}

double Value::as_double() const {
  switch (kind_) {
    case Kind::Int: return static_cast<double>(i_);
    case Kind::UInt: return static_cast<double>(u_);
    case Kind::Float: return d_;
    default: return 0;
  }
}

const Value* Value::first_member(std::string_view key) const {
  for (const auto& m : obj_)
    if (m.first == key) return &m.second;
  return nullptr;
}

const Value* Value::last_member(std::string_view key) const {
  const Value* found = nullptr;
  for (const auto& m : obj_)
    if (m.first == key) found = &m.second;
  return found;
}

std::string string_member(const Value& v, std::string_view key, std::string_view fallback) {
  const Value* m = v.last_member(key);
  if (m && m->is_string()) return m->as_string();
  return std::string(fallback);
}

bool bool_member(const Value& v, std::string_view key) {
  const Value* m = v.last_member(key);
  return m && m->is_bool() && m->as_bool();
}

std::int64_t i64_member(const Value& v, std::string_view key) {
  const Value* m = v.last_member(key);
  if (m && m->kind() == Value::Kind::Int) return m->as_int();
  return 0;
}

std::string Value::describe() const {
  switch (kind_) {
    case Kind::Null: return "null";
    case Kind::Bool: return b_ ? "boolean `true`" : "boolean `false`";
    case Kind::Int: return "integer `" + std::to_string(i_) + "`";
    case Kind::UInt: return "integer `" + std::to_string(u_) + "`";
    case Kind::Float: return "floating point `" + format_float(d_) + "`";
    case Kind::String: return "string " + quote(s_);
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
  }
  return "null";
}

json Value::to_json() const { return convert_to<json>(*this); }
ordered_json Value::to_ordered_json() const { return convert_to<ordered_json>(*this); }

Value Value::from_json(const json& j) {
  switch (j.type()) {
    case json::value_t::null:
    case json::value_t::discarded: return Value();
    case json::value_t::boolean: return boolean(j.get<bool>());
    case json::value_t::number_integer: return integer(j.get<int64_t>());
    case json::value_t::number_unsigned: {
      uint64_t u = j.get<uint64_t>();
      if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return integer(static_cast<int64_t>(u));
      return unsigned_(u);
    }
    case json::value_t::number_float: return floating(j.get<double>());
    case json::value_t::string: return string(j.get_ref<const std::string&>());
    case json::value_t::binary: {
      std::vector<Value> bytes;
      for (uint8_t b : j.get_binary()) bytes.push_back(integer(b));
      return array(std::move(bytes));
    }
    case json::value_t::array: {
      std::vector<Value> items;
      items.reserve(j.size());
      for (const auto& item : j) items.push_back(from_json(item));
      return array(std::move(items));
    }
    case json::value_t::object: {
      std::vector<Member> members;
      members.reserve(j.size());
      for (const auto& [key, value] : j.items()) members.emplace_back(key, from_json(value));
      return object(std::move(members));
    }
  }
  return Value();
}

// ---------------------------------------------------------------------------------------------
// Parsing

std::size_t default_tree_budget(std::size_t text_bytes) {
  constexpr std::size_t kFloor = std::size_t(1) << 20;
  constexpr std::size_t kPerInputByte = 24;
  if (text_bytes > (std::numeric_limits<std::size_t>::max() - kFloor) / kPerInputByte)
    return std::numeric_limits<std::size_t>::max();
  return kFloor + kPerInputByte * text_bytes;
}

Result<Value> parse(std::string_view text) { return parse(text, ParseLimits{}); }

Result<Value> parse(std::string_view text, ParseLimits limits) {
  auto r = parse_bounded(text, limits);
  if (!r.ok()) return err_text(std::move(r).error().text);
  return std::move(r).value();
}

Result<Value, ParseError> parse_bounded(std::string_view text, const ParseLimits& limits) {
  auto r = parse_refusable(text, limits);
  if (!r.ok()) return make_err(std::move(r).error().error);
  return std::move(r).value();
}

Result<Value, ParseFailure> parse_refusable(std::string_view text, const ParseLimits& limits) {
  // The JSON library skips a byte order mark; a document here starts with its value or white
  // space.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") return make_err(ParseFailure{ParseError{"expected value at line 1 column 1"}});
  DomBuilder builder(text, limits);
  if (!builder.count_sizes()) return make_err(builder.failure());
  bool ok = false;
  try {
    ok = sax_json::sax_parse(text.data(), text.data() + text.size(), &builder, sax_json::input_format_t::json,
                             /*strict=*/true, /*ignore_comments=*/false);
  } catch (const std::exception& e) {
    return make_err(ParseFailure{ParseError{std::string("invalid JSON: ") + e.what()}});
  }
  if (ok && builder.done()) {
    // Success with a NUL byte in the text means the library stopped there, after the value (a NUL
    // anywhere else fails: inside a string it is a control character).
    if (auto nul = text.find('\0'); nul != std::string_view::npos) {
      builder.fail_trailing_nul(nul);
      ok = false;
    }
  }
  if (!ok || !builder.done()) return make_err(builder.failure());
  return builder.take_root();
}

const SkimmedMember* Skimmed::find(std::string_view key) const {
  for (const auto& m : members)
    if (m.key == key) return &m;
  return nullptr;
}

Value Skimmed::as_object() const {
  Value out = Value::object();
  for (const auto& m : members) out.members().emplace_back(m.key, m.is_string ? Value::string(m.head) : Value());
  return out;
}

Result<Skimmed> skim_members(std::string_view text, const std::vector<std::string_view>& keys,
                             std::size_t max_string_bytes) {
  SkimReader reader(text, keys, max_string_bytes);
  if (!reader.read()) return err_text("invalid JSON");
  return reader.take();
}

// ---------------------------------------------------------------------------------------------
// Readers

Result<bool> Reader<bool>::read(const Value& v) {
  if (!v.is_bool()) return err_text(invalid_type(v, "a boolean"));
  return v.as_bool();
}
Result<int32_t> Reader<int32_t>::read(const Value& v) { return read_signed<int32_t>(v, "i32"); }
Result<int64_t> Reader<int64_t>::read(const Value& v) { return read_signed<int64_t>(v, "i64"); }
Result<uint32_t> Reader<uint32_t>::read(const Value& v) { return read_unsigned<uint32_t>(v, "u32"); }
Result<uint64_t> Reader<uint64_t>::read(const Value& v) { return read_unsigned<uint64_t>(v, "u64"); }
Result<uint16_t> Reader<uint16_t>::read(const Value& v) { return read_unsigned<uint16_t>(v, "u16"); }
Result<uint8_t> Reader<uint8_t>::read(const Value& v) { return read_unsigned<uint8_t>(v, "u8"); }
Result<double> Reader<double>::read(const Value& v) {
  if (!v.is_number()) return err_text(invalid_type(v, "f64"));
  return v.as_double();
}
Result<std::string> Reader<std::string>::read(const Value& v) {
  if (!v.is_string()) return err_text(invalid_type(v, "a string"));
  return v.as_string();
}
Result<json> Reader<json>::read(const Value& v) { return v.to_json(); }
Result<ordered_json> Reader<ordered_json>::read(const Value& v) { return v.to_ordered_json(); }

// ---------------------------------------------------------------------------------------------
// Error texts

std::string invalid_type(const Value& found, std::string_view expected) {
  return "invalid type: " + found.describe() + ", expected " + std::string(expected);
}
std::string invalid_value(const Value& found, std::string_view expected) {
  return "invalid value: " + found.describe() + ", expected " + std::string(expected);
}
std::string invalid_length(std::size_t len, std::string_view expected) {
  return "invalid length " + std::to_string(len) + ", expected " + std::string(expected);
}
std::string missing_field(std::string_view key) { return "missing field `" + one_line(key) + "`"; }
std::string duplicate_field(std::string_view key) { return "duplicate field `" + one_line(key) + "`"; }
std::string unknown_variant(std::string_view found, const std::vector<std::string_view>& expected) {
  std::string out = "unknown variant `" + one_line(found) + "`, ";
  if (expected.empty()) return out + "there are no variants";
  if (expected.size() == 1) return out + "expected `" + std::string(expected[0]) + "`";
  out += "expected one of ";
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (i) out += ", ";
    out += "`";
    out += expected[i];
    out += "`";
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Records

RecordSpec::RecordSpec(std::string expected_name) : expected_(std::move(expected_name)) {}

void RecordSpec::add(std::string key, bool required, bool null_is_absent, std::function<Status<>(const Value&)> f) {
  if (fields_.empty()) fields_.reserve(16);
  fields_.push_back(Field{std::move(key), required, null_is_absent, std::move(f)});
}

Status<> RecordSpec::read(const Value& v, bool allow_array) const {
  if (v.is_object()) {
    // Few fields per record: a flag per field and a linear search beat any map here.
    char seen_small[32] = {};
    std::vector<char> seen_large;
    char* seen = seen_small;
    if (fields_.size() > sizeof seen_small) {
      seen_large.assign(fields_.size(), 0);
      seen = seen_large.data();
    }
    for (const auto& [key, value] : v.members()) {
      std::size_t i = 0;
      while (i < fields_.size() && fields_[i].key != key) ++i;
      if (i == fields_.size()) continue;  // unknown keys are skipped, repeated or not
      if (seen[i]) return err_text(duplicate_field(key));
      seen[i] = 1;
      const Field& f = fields_[i];
      if (f.null_is_absent && value.is_null()) continue;
      auto r = f.read(value);
      if (!r.ok()) return r;
    }
    for (std::size_t i = 0; i < fields_.size(); ++i)
      if (fields_[i].required && !seen[i]) return err_text(missing_field(fields_[i].key));
    return {};
  }
  if (allow_array && v.is_array()) {
    const auto& items = v.items();
    std::size_t n = std::min(items.size(), fields_.size());
    for (std::size_t i = 0; i < n; ++i) {
      const Field& f = fields_[i];
      if (f.null_is_absent && items[i].is_null()) continue;
      auto r = f.read(items[i]);
      if (!r.ok()) return r;
    }
    if (items.size() < fields_.size())
      return err_text(invalid_length(items.size(), expected_ + " with " + std::to_string(fields_.size()) +
                                                       (fields_.size() == 1 ? " element" : " elements")));
    if (items.size() > fields_.size()) return err_text(invalid_length(items.size(), "fewer elements in array"));
    return {};
  }
  return err_text(invalid_type(v, expected_));
}

// ---------------------------------------------------------------------------------------------
// Writing

namespace {

// Counts what a serializer writes, and keeps nothing.
class CountingOutput final : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  void write_character(char) override { ++n; }
  void write_characters(const char*, std::size_t length) override { n += length; }
  std::uint64_t n = 0;
};

// The compact form of dump(), written to `out`.
void serialize_compact(const json& j, nlohmann::detail::output_adapter_t<char> out) {
  nlohmann::detail::serializer<json> s(std::move(out), ' ', json::error_handler_t::replace);
  s.dump(j, false, false, 0);
}

}  // namespace

std::uint64_t dumped_size(const json& j) {
  try {
    auto counter = std::make_shared<CountingOutput>();
    serialize_compact(j, counter);
    return counter->n;
  } catch (const std::exception&) {
    return 0;
  }
}

std::string dump_exact(const json& j) {
  try {
    std::string out;
    out.reserve(static_cast<std::size_t>(dumped_size(j)));
    serialize_compact(j, nlohmann::detail::output_adapter<char, std::string>(out));
    return out;
  } catch (const std::exception&) {
    // As dump(): only allocation failures get here.
    return std::string();
  }
}

std::string compact_text(const Value& v, std::size_t max_bytes) {
  BoundedText out(max_bytes);
  out.add_value(v);
  return out.take();
}

std::string dump(const json& j) { return dump_with(j, -1); }
std::string dump(const ordered_json& j) { return dump_with(j, -1); }
std::string dump_pretty(const json& j) { return dump_with(j, 2); }
std::string dump_pretty(const ordered_json& j) { return dump_with(j, 2); }

}  // namespace orvanta::json
