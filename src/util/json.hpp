#pragma once
// Strict JSON record reading and JSON writing, shared by every record of the program.
//
// Reading: a document is read first by the grammar (util/json_grammar.hpp), which alone says
// whether a text is JSON and where it is not; only a text it accepted goes through the JSON
// library's SAX pass, into a small DOM that keeps member order, repeated keys and the literal kind
// of numbers. Records are then read from it with the rules
// every record follows: a known key given twice fails ("duplicate field `x`"), unknown keys are
// skipped (and may repeat), integers come only from integer literals and are range-checked
// per kind, floats accept integers, null counts as absent for optional fields, a record may
// allow its array form, trailing data and invalid UTF-8 fail the parse.
//
// Members are visited in document order; the first conversion failure ends reading; missing
// required fields are reported afterwards in declaration order.
//
// Error texts: "missing field `x`", "duplicate field `x`", "invalid type: <found>, expected
// <what>", "invalid value: <found>, expected <what>", "invalid length N, expected <what>",
// "unknown variant `v`, expected one of `a`, `b`", "trailing characters".
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.hpp"

namespace orvanta::json {

using nlohmann::json;          // objects we assemble ourselves: keys in byte order
using nlohmann::ordered_json;  // records: keys in field order

// ---------------------------------------------------------------------------------------------
// DOM
class Value {
 public:
  enum class Kind { Null, Bool, Int, UInt, Float, String, Array, Object };
  using Member = std::pair<std::string, Value>;

  Value() = default;
  static Value null() { return Value(); }
  static Value boolean(bool b);
  static Value integer(int64_t i);   // kind Int
  static Value unsigned_(uint64_t u);  // kind UInt (non-negative literal above INT64_MAX or parsed unsigned)
  static Value floating(double d);
  static Value string(std::string s);
  static Value array(std::vector<Value> items = {});
  static Value object(std::vector<Member> members = {});

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::Null; }
  bool is_bool() const { return kind_ == Kind::Bool; }
  bool is_integer() const { return kind_ == Kind::Int || kind_ == Kind::UInt; }
  bool is_number() const { return is_integer() || kind_ == Kind::Float; }
  bool is_string() const { return kind_ == Kind::String; }
  bool is_array() const { return kind_ == Kind::Array; }
  bool is_object() const { return kind_ == Kind::Object; }

  bool as_bool() const { return b_; }
  int64_t as_int() const { return i_; }      // valid for Int
  uint64_t as_uint() const { return u_; }    // valid for UInt
  double as_double() const;                  // any number
  const std::string& as_string() const { return s_; }
  const std::vector<Value>& items() const { return arr_; }
  std::vector<Value>& items() { return arr_; }
  const std::vector<Member>& members() const { return obj_; }
  std::vector<Member>& members() { return obj_; }

  // Repeated keys are kept in members(); these two name which one a reader takes. Both give
  // nullptr for a missing key and for a value that is not an object.
  // The first member with this key.
  const Value* first_member(std::string_view key) const;
  // The last member with this key: a repeated key counts with its last value, as a map keeps it.
  const Value* last_member(std::string_view key) const;

  // Describes the value as the reader's error texts do: "integer `5`", "floating point `1.5`",
  // "string \"x\"", "boolean `true`", "null", "sequence", "map".
  std::string describe() const;

  // Conversion to a plain JSON value (a repeated key keeps its last value).
  json to_json() const;
  ordered_json to_ordered_json() const;
  static Value from_json(const json& j);

 private:
  Kind kind_ = Kind::Null;
  bool b_ = false;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double d_ = 0;
  std::string s_;
  std::vector<Value> arr_;
  std::vector<Member> obj_;
};

// Parses exactly one JSON value with optional surrounding white space. Fails on an empty
// document, invalid UTF-8, bad syntax and trailing characters; the error is a one-line text naming
// what was expected and where (json::failure_text), none of the text's own bytes, so that a text
// that is no JSON costs one pass over it and nothing more.
//
// The tree built from a document is bounded: the parse counts every byte the tree allocates
// before it allocates it (each array and object is counted before the parse and allocated once,
// at its size, where it lies in the tree; a long string or key counts its whole capacity; those
// counts themselves take four bytes a container), so its count is the most the tree takes at any
// moment. A document whose tree would pass max_tree_bytes fails with "document too large: its
// values need more than N bytes" (so that a document of many tiny values cannot take a hundred
// times its own size). Zero means default_tree_budget(text.size()). Beside the tree, the JSON
// library's buffers take up to about five times the text's longest token while they read it
// (ParseError::buffers says how much, for the text).
//
// `hold`, when set, is asked to hold what the parse takes (the tree's count and what the
// library's buffers may take) before that passes what it holds already (in steps of 64 KiB), with
// the new total; when it says false the document fails with "document too large: no room in the
// memory budget for reading it (N bytes)".
struct ParseLimits {
  std::size_t max_tree_bytes = 0;
  std::function<bool(std::size_t)> hold;
};
// A parse's failure: its one-line text, whether it came from the tree's bound or its holder
// (the text up to there was read as JSON; what follows was not), and the most the JSON library's
// buffers may take while they read this text.
struct ParseError {
  std::string text;
  bool too_large = false;
  std::size_t buffers = 0;
};
// 1 MiB plus 24 bytes of tree per byte of text (a document of numbers of a few digits each fits;
// one of one-byte values does not).
std::size_t default_tree_budget(std::size_t text_bytes);
Result<Value> parse(std::string_view text);
Result<Value> parse(std::string_view text, ParseLimits limits);
// parse(), telling a document refused for its size from one that is no JSON.
Result<Value, ParseError> parse_bounded(std::string_view text, const ParseLimits& limits);

// Why a document was refused, and what a refused one still says without its tree: see
// util/json_skim.hpp.

// Reading one member of an object leniently (frames, arguments): the last member with the key
// counts; a missing member, one of another JSON type or a value that is not an object gives the
// fallback.
std::string string_member(const Value& v, std::string_view key, std::string_view fallback = "");
bool bool_member(const Value& v, std::string_view key);
// A signed 64-bit integer member; 0 for a fraction, a number out of range or anything else.
std::int64_t i64_member(const Value& v, std::string_view key);

// ---------------------------------------------------------------------------------------------
// Typed reading. Reader<T>::read(const Value&) -> Result<T>; specialisations exist for bool,
// int32_t, uint32_t, int64_t, uint64_t, uint16_t, uint8_t, double, std::string, std::optional<T>
// (null -> nullopt), std::vector<T>, std::map<std::string, T> (a repeated key keeps its last
// value), json / ordered_json (any value, as is) and Value (as is).
// A record type gets its reader by specialising Reader<T> with read_record (below).
template <class T, class Enable = void>
struct Reader;

template <class T>
Result<T> read(const Value& v) {
  return Reader<T>::read(v);
}

// Parses text and reads a T from it.
template <class T>
Result<T> from_str(std::string_view text, ParseLimits limits = {}) {
  auto v = parse(text, limits);
  if (!v.ok()) return make_err(std::move(v).error());
  return Reader<T>::read(v.value());
}

// Error-text helpers in the reader's own words.
std::string invalid_type(const Value& found, std::string_view expected);
std::string invalid_value(const Value& found, std::string_view expected);
std::string invalid_length(std::size_t len, std::string_view expected);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
// "unknown variant `v`, expected one of `a`, `b`" (or "expected `a`" for one, "there are no
// variants" for none).
std::string unknown_variant(std::string_view found, const std::vector<std::string_view>& expected);

// ---------------------------------------------------------------------------------------------
// Records.
//
// template <> struct orvanta::json::Reader<Config> {
//   static Result<Config> read(const Value& v) {
//     Config c;
//     RecordSpec r("struct Config");
//     r.required("modelsDir", c.modelsDir);
//     r.defaulted("engineDir", c.engineDir);
//     r.optional("concurrencyMode", c.concurrencyMode);
//     return r.read_into(v, c);   // or r.read_into(v, c, /*allow_array=*/true)
//   }
// };
class RecordSpec {
 public:
  explicit RecordSpec(std::string expected_name);

  // Key must be present; null is read by T's own reader (so null fails for a string).
  template <class T>
  void required(std::string key, T& out) {
    add(std::move(key), true, false, [&out](const Value& v) { return assign(out, v); });
  }
  // Key may be absent or null: out stays nullopt.
  template <class T>
  void optional(std::string key, std::optional<T>& out) {
    add(std::move(key), false, true, [&out](const Value& v) { return assign(out, v); });
  }
  // Key may be absent (out keeps its default); a present value, null included, is read by T's
  // reader.
  template <class T>
  void defaulted(std::string key, T& out) {
    add(std::move(key), false, false, [&out](const Value& v) { return assign(out, v); });
  }
  // Key may be absent or null (out keeps its default); other values are read by T's reader.
  template <class T>
  void defaulted_or_null(std::string key, T& out) {
    add(std::move(key), false, true, [&out](const Value& v) { return assign(out, v); });
  }
  // Custom conversion of one member.
  void custom(std::string key, bool required, std::function<Status<>(const Value&)> f) {
    add(std::move(key), required, false, std::move(f));
  }

  // Reads v: an object always; an array (fields by position, exactly as many elements as
  // fields) only when allow_array is set. Other kinds fail with "invalid type: ..., expected
  // <expected_name>".
  Status<> read(const Value& v, bool allow_array = false) const;
  // read(), then the record whose fields were bound above, or the first error.
  template <class T>
  Result<T> read_into(const Value& v, T& out, bool allow_array = false) const {
    auto st = read(v, allow_array);
    if (!st.ok()) return make_err(std::move(st).error());
    return std::move(out);
  }
  // The keys bound above, in their order: what the record reads.
  std::vector<std::string> keys() const {
    std::vector<std::string> out;
    for (const auto& f : fields_) out.push_back(f.key);
    return out;
  }

 private:
  template <class T>
  static Status<> assign(T& out, const Value& v) {
    auto r = Reader<T>::read(v);
    if (!r.ok()) return make_err(std::move(r).error());
    out = std::move(r).value();
    return {};
  }
  void add(std::string key, bool required, bool null_is_absent, std::function<Status<>(const Value&)> f);
  struct Field {
    std::string key;
    bool required;
    bool null_is_absent;
    std::function<Status<>(const Value&)> read;
  };
  std::string expected_;
  std::vector<Field> fields_;
};

// Appends `keys` to `out`, each after `prefix` ("heartbeat." for a member record, "files[]." for
// the entries of a list): how a reader's key list names the members of the records it holds.
inline void append_keys(std::vector<std::string>& out, std::string_view prefix, const std::vector<std::string>& keys) {
  for (const auto& k : keys) out.push_back(std::string(prefix) + k);
}

// ---------------------------------------------------------------------------------------------
// Writing.
// Compact form (bodies, IPC answers, events). Invalid UTF-8 inside strings is replaced by U+FFFD.
std::string dump(const json& j);
std::string dump(const ordered_json& j);
// The pretty form of the local files: two spaces per level, ": " between key and value, no
// final line break.
std::string dump_pretty(const json& j);
std::string dump_pretty(const ordered_json& j);
// The length of dump(j), counted without making the text; 0 where dump gives an empty text.
std::uint64_t dumped_size(const json& j);
// dump(j) in a text allocated once at its exact length (dump grows its text by doubling, up to
// twice the length at its peak): for the large bodies.
std::string dump_exact(const json& j);

}  // namespace orvanta::json

#include "util/json_impl.hpp"
