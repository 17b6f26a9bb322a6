#include "util/json.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <exception>
#include <iterator>
#include <limits>
#include <optional>
#include <string_view>

#include "util/json_grammar.hpp"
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

// The capacity of a string the JSON library decoded `bytes` into: its buffer grows by doubling
// from the 15 bytes a string holds in itself.
std::size_t decoded_capacity(std::size_t bytes) {
  std::size_t capacity = 15;
  while (capacity < bytes) capacity *= 2;
  return capacity;
}

// What a text's structure says, from the grammar's pass over it.
struct Shape {
  std::size_t containers = 0;    // arrays and objects
  std::size_t longest_token = 0; // bytes of its longest string (quotes included) or other token
  // Bytes of its longest stretch from the start of a string or number to the start of the next
  // (or the text's end; the text's start counts as one): what the JSON library's raw copy of a
  // token keeps at most, as it only clears it when a string or number starts.
  std::size_t longest_run = 0;
  // What the tree's containers and strings of more than 15 bytes take, as the builder counts
  // them (each container at its size, each string at its decoded capacity), and the largest
  // such capacity.
  std::size_t tree_bytes = 0;
  std::size_t largest_string = 0;
};

// Gathers a text's Shape while the grammar reads it.
struct ShapeEvents : GrammarEvents {
  Shape shape;
  std::size_t run_start = 0;
  std::array<std::size_t, kMaxDepth + 1> elements{};  // of each open container, by depth
  std::array<bool, kMaxDepth + 1> object{};
  std::size_t depth = 0;
  void value(std::size_t d, std::size_t) {
    if (d > 0) ++elements[d - 1];
  }
  void open(bool is_object, std::size_t d) {
    ++shape.containers;
    depth = d;
    elements[d - 1] = 0;
    object[d - 1] = is_object;
  }
  void close() {
    shape.tree_bytes += elements[depth - 1] * (object[depth - 1] ? sizeof(Value::Member) : sizeof(Value));
    --depth;
  }
  bool string_begins(bool, std::size_t) { return true; }
  void string_ends(std::size_t bytes) {
    if (bytes <= 15) return;
    const std::size_t capacity = decoded_capacity(bytes);
    shape.tree_bytes += capacity + 1;
    shape.largest_string = std::max(shape.largest_string, capacity);
  }
  void token(Token kind, std::size_t begin, std::size_t end) {
    shape.longest_token = std::max(shape.longest_token, end - begin);
    if (kind == Token::Literal) return;
    shape.longest_run = std::max(shape.longest_run, begin - run_start);
    run_start = begin;
  }
  void finish(std::size_t text_bytes) { shape.longest_run = std::max(shape.longest_run, text_bytes - run_start); }
};

// Counts the elements of each container, in the order they open, while the grammar reads a text
// it has read once already (so no deeper than the tree goes).
struct SizeEvents : GrammarEvents {
  explicit SizeEvents(std::vector<std::uint32_t>& s) : sizes(s) {}
  std::vector<std::uint32_t>& sizes;
  std::array<std::uint32_t, kMaxDepth> open_at{};  // the index of each open container
  std::uint32_t next = 0;
  void value(std::size_t depth, std::size_t) {
    if (depth > 0) ++sizes[open_at[depth - 1]];
  }
  void open(bool, std::size_t depth) { open_at[depth - 1] = next++; }
};

// How the tree's reader reads a text: as deep as a tree goes, numbers as long as it converts.
constexpr GrammarLimits kTreeLimits{kMaxDepth, kMaxNumberBytes};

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

  // Reads the text by the grammar, then counts the elements of every array and object before the
  // parse, so that each is allocated once, at its size, when it opens; false when the text is no
  // document, passes the reader's limits or its counts alone pass the budget.
  bool count_sizes() {
    ShapeEvents ev;
    auto checked = check(text_, ev, kTreeLimits);
    if (!checked.ok()) {
      beyond_limits_ = checked.error().beyond_limits();
      error_ = failure_text(text_, checked.error());
      return false;
    }
    ev.finish(text_.size());
    const Shape& shape = ev.shape;
    buffers_ = token_buffers(shape.longest_token, shape.longest_run);
    longest_text_ = decoded_capacity(shape.longest_token);
    // What the whole read holds at its end, as spend() will count it: the buffer of the longest
    // token, moved into the tree, leaves the library's.
    const bool moved = shape.largest_string >= longest_text_ && longest_text_ > 15;
    read_need_ = shape.containers * sizeof(std::uint32_t) + shape.tree_bytes + buffers_ - (moved ? longest_text_ + 1 : 0);
    if (!spend(shape.containers * sizeof(std::uint32_t))) return false;
    sizes_.assign(shape.containers, 0);
    SizeEvents sizes(sizes_);
    (void)check(text_, sizes, kTreeLimits);
    checked_.emplace(std::move(checked).value());
    return true;
  }
  // The text, checked by the grammar (once count_sizes() said yes).
  const CheckedText& checked() const { return *checked_; }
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

  // The grammar has read the text: what the library may still fail on is a number no double holds.
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    beyond_limits_ = ex.id == 406;
    error_.reserve(96);  // the text made in one allocation
    error_ = beyond_limits_ ? "number out of range" : "invalid JSON";
    append_line_column(error_, text_, position);
    return false;
  }

  bool done() const { return root_done_; }
  // The failure, once the parse has stopped.
  ParseFailure failure() {
    ParseFailure f;
    f.error.too_large = too_large_;
    f.error.buffers = buffers_;
    f.error.text = take_error();
    f.beyond_limits = beyond_limits_;
    f.room_needed = room_needed_;
    if (room_needed_ != 0) f.read_need = std::max(read_need_, room_needed_);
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

  // The holder is asked in steps of this much, not at every value.
  static constexpr std::size_t kHoldStep = std::size_t(64) << 10;

  std::string_view text_;
  std::optional<CheckedText> checked_;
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
  std::size_t read_need_ = 0;  // what reading the whole text holds at its end (count_sizes)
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
  DomBuilder builder(text, limits);
  if (!builder.count_sizes()) return make_err(builder.failure());
  bool ok = false;
  try {
    ok = library_sax_parse(builder.checked(), &builder);
  } catch (const std::exception& e) {
    return make_err(ParseFailure{ParseError{std::string("invalid JSON: ") + e.what()}});
  }
  if (!ok || !builder.done()) return make_err(builder.failure());
  return builder.take_root();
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
