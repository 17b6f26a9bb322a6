#include "util/json.hpp"
#include "util/json_skim.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "util/text.hpp"

namespace orvanta::json {
namespace {

// A reply record of three fields, readable from an object or from its array form.
struct Reply {
  int32_t code = 0;
  std::optional<json> data;
  std::optional<std::string> message;
};

// An entry of a list: both fields required, array form not allowed.
struct Entry {
  std::string name;
  uint64_t size = 0;
};

// Fields with defaults.
struct Settings {
  std::string dir = "models";
  uint32_t limit = 7;
  std::optional<bool> flag;
};

}  // namespace

template <>
struct Reader<Reply> {
  static Result<Reply> read(const Value& v) {
    Reply r;
    RecordSpec fields("struct Reply");
    fields.required("code", r.code);
    fields.optional("data", r.data);
    fields.optional("message", r.message);
    ORVANTA_TRY(fields.read(v, /*allow_array=*/true));
    return r;
  }
};

template <>
struct Reader<Entry> {
  static Result<Entry> read(const Value& v) {
    Entry e;
    RecordSpec fields("struct Entry");
    fields.required("name", e.name);
    fields.required("size", e.size);
    ORVANTA_TRY(fields.read(v));
    return e;
  }
};

template <>
struct Reader<Settings> {
  static Result<Settings> read(const Value& v) {
    Settings s;
    RecordSpec fields("struct Settings");
    fields.defaulted("dir", s.dir);
    fields.defaulted_or_null("limit", s.limit);
    fields.optional("flag", s.flag);
    ORVANTA_TRY(fields.read(v));
    return s;
  }
};

namespace {

// "code=<c> data=<compact json or -> message=<text or ->" or "error: <text>".
std::string outcome(const Result<Reply>& r) {
  if (!r.ok()) return "error: " + r.error();
  return "code=" + std::to_string(r->code) + " data=" + (r->data ? dump(*r->data) : "-") +
         " message=" + (r->message ? *r->message : "-");
}

TEST(JsonRecord, ReadsOrRejectsDocuments) {
  struct Case {
    std::string doc;
    std::string want;
  };
  const std::vector<Case> cases = {
      {R"({"code":0})", "code=0 data=- message=-"},
      {R"({"code":0,"data":null,"message":null})", "code=0 data=- message=-"},
      {R"({"message":"m","data":{"b":[1,2.5,"x"]},"code":12})", R"(code=12 data={"b":[1,2.5,"x"]} message=m)"},
      {R"({"code":0,"data":false,"message":""})", "code=0 data=false message="},
      {R"({"data":1,"message":"m"})", "error: missing field `code`"},
      {R"({})", "error: missing field `code`"},
      // integers only from integer literals, range-checked
      {R"({"code":"0"})", R"(error: invalid type: string "0", expected i32)"},
      {R"({"code":0.0})", "error: invalid type: floating point `0.0`, expected i32"},
      {R"({"code":1e0})", "error: invalid type: floating point `1.0`, expected i32"},
      {R"({"code":-1.5})", "error: invalid type: floating point `-1.5`, expected i32"},
      {R"({"code":2147483648})", "error: invalid value: integer `2147483648`, expected i32"},
      {R"({"code":-2147483649})", "error: invalid value: integer `-2147483649`, expected i32"},
      {R"({"code":18446744073709551615})", "error: invalid value: integer `18446744073709551615`, expected i32"},
      {R"({"code":2147483647})", "code=2147483647 data=- message=-"},
      {R"({"code":-2147483648})", "code=-2147483648 data=- message=-"},
      {R"({"code":null})", "error: invalid type: null, expected i32"},
      {R"({"code":true})", "error: invalid type: boolean `true`, expected i32"},
      {R"({"code":[]})", "error: invalid type: sequence, expected i32"},
      {R"({"code":{}})", "error: invalid type: map, expected i32"},
      // keys: duplicates of known keys fail, unknown keys are skipped however often they come
      {R"({"code":1,"code":1})", "error: duplicate field `code`"},
      {R"({"code":1,"message":null,"message":"x"})", "error: duplicate field `message`"},
      {R"({"x":1,"code":3,"x":[true],"x":{"y":null},"x":null})", "code=3 data=- message=-"},
      {R"({"Code":5,"code":7,"CODE":"x"})", "code=7 data=- message=-"},
      {R"({"\u0063ode":4})", "code=4 data=- message=-"},
      {R"({"co\u0064e":4,"code":4})", "error: duplicate field `code`"},
      // the first conversion failure wins over a missing field, in document order
      {R"({"message":5})", "error: invalid type: integer `5`, expected a string"},
      {R"({"message":5,"code":"x"})", "error: invalid type: integer `5`, expected a string"},
      {R"({"code":"x","message":5})", R"(error: invalid type: string "x", expected i32)"},
      // array form
      {R"([0,null,null])", "code=0 data=- message=-"},
      {R"([1,{"a":1},"hi"])", R"(code=1 data={"a":1} message=hi)"},
      {R"([])", "error: invalid length 0, expected struct Reply with 3 elements"},
      {R"([0])", "error: invalid length 1, expected struct Reply with 3 elements"},
      {R"([0,null])", "error: invalid length 2, expected struct Reply with 3 elements"},
      {R"([0,null,null,null])", "error: invalid length 4, expected fewer elements in array"},
      {R"(["0",null,null])", R"(error: invalid type: string "0", expected i32)"},
      {R"([null,null,null])", "error: invalid type: null, expected i32"},
      // other kinds at the top
      {R"("ok")", R"(error: invalid type: string "ok", expected struct Reply)"},
      {R"(5)", "error: invalid type: integer `5`, expected struct Reply"},
      {R"(null)", "error: invalid type: null, expected struct Reply"},
      {R"(false)", "error: invalid type: boolean `false`, expected struct Reply"},
      // the document itself
      {" \t\r\n{\"code\":0} \t\r\n", "code=0 data=- message=-"},
      {R"({"code":0} x)", "error: trailing characters at line 1 column 12"},
      {R"({"code":0}{})", "error: trailing characters at line 1 column 11"},
      {R"({"code":0},)", "error: trailing characters at line 1 column 11"},
      {"{\"code\":0}\n\"", "error: trailing characters at line 2 column 1"},
      {"", "error: EOF while parsing a value at line 1 column 0"},
      {"   ", "error: EOF while parsing a value at line 1 column 3"},
      {R"({"code":0)", "error: EOF while parsing an object at line 1 column 9"},
      {"{\"code\":0,\"message\":\"a\xff\"}", "error: invalid UTF-8 in string at line 1 column 23"},
      {"{\"code\":0,\"message\":\"\xed\xa0\x80\"}", "error: invalid UTF-8 in string at line 1 column 23"},
      {"{\"code\":0,\"x\xc3\":1}", "error: invalid UTF-8 in string at line 1 column 14"},
      {"\xef\xbb\xbf{\"code\":0}", "error: expected value at line 1 column 1"},
      {R"({"code":0,"message":"\ud800"})", "error: invalid unicode code point at line 1 column 28"},
      {R"({"code":01})", "error: expected `,` or `}` at line 1 column 10"},
      {R"({"code":0,})", "error: key must be a string at line 1 column 11"},
      {R"({'code':0})", "error: key must be a string at line 1 column 2"},
      // a NUL byte is no end of the text: after the value it is trailing, before it the value
      // is cut short
      {std::string("{\"code\":0}\0xyz{{{", 17), "error: trailing characters at line 1 column 11"},
      {std::string("{\"code\":0}\0", 11), "error: trailing characters at line 1 column 11"},
      {std::string("{\"code\":0} \n\0", 13), "error: trailing characters at line 2 column 1"},
      {std::string("\0", 1), "error: expected value at line 1 column 1"},
      {std::string("{\"code\":\0}", 10), "error: expected value at line 1 column 9"},
      {std::string("{\"code\":0\0}", 11), "error: expected `,` or `}` at line 1 column 10"},
      {std::string("{\"code\":0,\0", 11), "error: key must be a string at line 1 column 11"},
      {std::string("{\"code\":0,\"message\":\"a\0\"}", 25),
       "error: control character (\\u0000-\\u001F) found while parsing a string at line 1 column 23"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(from_str<Reply>(c.doc)), c.want) << "document: " << c.doc;
  }
}

TEST(JsonRecord, ArrayFormOnlyWhenAllowedAndNestedRecordsReportTheirErrors) {
  EXPECT_EQ(from_str<Entry>(R"(["a",1])").error(), "invalid type: sequence, expected struct Entry");

  // Records inside an array ignore keys they do not name; the first faulty element ends reading.
  auto ok = from_str<std::vector<Entry>>(R"([{"name":"a","size":1,"extra":[]},{"size":2,"name":"b"}])");
  ASSERT_TRUE(ok.ok()) << ok.error();
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[1].name, "b");
  EXPECT_EQ((*ok)[1].size, 2u);
  EXPECT_EQ(from_str<std::vector<Entry>>(R"([{"name":"a","size":1},{"name":"b"},{"size":-1}])").error(),
            "missing field `size`");
  EXPECT_EQ(from_str<std::vector<Entry>>(R"([{"name":"a","size":-1},{"name":"b"}])").error(),
            "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(from_str<std::vector<Entry>>(R"({"name":"a","size":1})").error(), "invalid type: map, expected a sequence");
}

TEST(JsonRecord, DefaultsAndNulls) {
  struct Case {
    std::string doc;
    std::string want;  // "dir|limit|flag" or "error: ..."
  };
  const std::vector<Case> cases = {
      {R"({})", "models|7|-"},
      {R"({"dir":"/m","limit":3,"flag":true})", "/m|3|true"},
      {R"({"limit":null,"flag":null})", "models|7|-"},
      {R"({"dir":null})", "error: invalid type: null, expected a string"},
      {R"({"limit":4294967296})", "error: invalid value: integer `4294967296`, expected u32"},
      {R"({"flag":1})", "error: invalid type: integer `1`, expected a boolean"},
      {R"({"flag":null,"flag":true})", "error: duplicate field `flag`"},
  };
  for (const auto& c : cases) {
    auto r = from_str<Settings>(c.doc);
    std::string got = r.ok() ? r->dir + "|" + std::to_string(r->limit) + "|" +
                                   (r->flag ? (*r->flag ? "true" : "false") : "-")
                             : "error: " + r.error();
    EXPECT_EQ(got, c.want) << "document: " << c.doc;
  }
}

// Reads a document as T and prints the value or the error.
template <class T>
std::string read_as(const std::string& doc) {
  auto r = from_str<T>(doc);
  if (!r.ok()) return "error: " + r.error();
  if constexpr (std::is_same_v<T, double>) {
    return Value::floating(*r).describe();
  } else if constexpr (std::is_same_v<T, bool>) {
    return *r ? "true" : "false";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return *r;
  } else {
    return std::to_string(*r);
  }
}

TEST(JsonScalars, IntegerKindsAndTheirBoundaries) {
  struct Case {
    std::string (*read)(const std::string&);
    std::string doc;
    std::string want;
  };
  const std::vector<Case> cases = {
      {read_as<uint64_t>, "18446744073709551615", "18446744073709551615"},
      {read_as<uint64_t>, "0", "0"},
      {read_as<uint64_t>, "18446744073709551616",
       "error: invalid type: floating point `18446744073709551616.0`, expected u64"},
      {read_as<uint64_t>, "-1", "error: invalid value: integer `-1`, expected u64"},
      {read_as<uint64_t>, "512.0", "error: invalid type: floating point `512.0`, expected u64"},
      {read_as<uint64_t>, R"("512")", R"(error: invalid type: string "512", expected u64)"},
      {read_as<int64_t>, "9223372036854775807", "9223372036854775807"},
      {read_as<int64_t>, "-9223372036854775808", "-9223372036854775808"},
      {read_as<int64_t>, "9223372036854775808", "error: invalid value: integer `9223372036854775808`, expected i64"},
      {read_as<int64_t>, "-9223372036854775809",
       "error: invalid type: floating point `-9223372036854775808.0`, expected i64"},
      {read_as<int64_t>, "-0", "0"},
      {read_as<uint32_t>, "4294967295", "4294967295"},
      {read_as<uint32_t>, "4294967296", "error: invalid value: integer `4294967296`, expected u32"},
      {read_as<uint32_t>, "-1", "error: invalid value: integer `-1`, expected u32"},
      {read_as<uint16_t>, "65535", "65535"},
      {read_as<uint16_t>, "65536", "error: invalid value: integer `65536`, expected u16"},
      {read_as<uint8_t>, "255", "255"},
      {read_as<uint8_t>, "256", "error: invalid value: integer `256`, expected u8"},
      {read_as<uint8_t>, "1e2", "error: invalid type: floating point `100.0`, expected u8"},
      {read_as<int32_t>, "1.0", "error: invalid type: floating point `1.0`, expected i32"},
      // floats accept every number
      {read_as<double>, "1", "floating point `1.0`"},
      {read_as<double>, "-7", "floating point `-7.0`"},
      {read_as<double>, "18446744073709551615", "floating point `18446744073709551616.0`"},
      {read_as<double>, "0.25", "floating point `0.25`"},
      {read_as<double>, "1e400", "error: number out of range at line 1 column 5"},
      {read_as<double>, R"("1")", R"(error: invalid type: string "1", expected f64)"},
      {read_as<double>, "null", "error: invalid type: null, expected f64"},
      {read_as<bool>, "true", "true"},
      {read_as<bool>, "0", "error: invalid type: integer `0`, expected a boolean"},
      {read_as<std::string>, R"("h\u00e9\n")", "h\xc3\xa9\n"},
      {read_as<std::string>, "1", "error: invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.doc), c.want) << "document: " << c.doc;
}

TEST(JsonScalars, DescribeKeepsErrorsOnOneLine) {
  EXPECT_EQ(Value::floating(0.0).describe(), "floating point `0.0`");
  EXPECT_EQ(Value::floating(1e20).describe(), "floating point `100000000000000000000.0`");
  EXPECT_EQ(Value::floating(0.1).describe(), "floating point `0.1`");
  EXPECT_EQ(Value::string("a\"b\\c\nd\x01" "\xc3\xa9").describe(), "string \"a\\\"b\\\\c\\nd\\u{1}\xc3\xa9\"");
  EXPECT_EQ(unknown_variant("Auto", {"autoregressive", "perception"}),
            "unknown variant `Auto`, expected one of `autoregressive`, `perception`");
  EXPECT_EQ(unknown_variant("b", {"a"}), "unknown variant `b`, expected `a`");
  EXPECT_EQ(unknown_variant("b", {}), "unknown variant `b`, there are no variants");
  // Names taken from the document keep quotes and backslashes but not line breaks.
  EXPECT_EQ(unknown_variant("a\\\"\nb\r\x01", {"a"}), "unknown variant `a\\\"\\nb\\r\\u{1}`, expected `a`");
  EXPECT_EQ(duplicate_field("k\ny"), "duplicate field `k\\ny`");
}

TEST(JsonContainers, OptionalMapAndAnyValue) {
  EXPECT_FALSE(from_str<std::optional<int32_t>>("null").value().has_value());
  EXPECT_EQ(from_str<std::optional<int32_t>>("3").value(), 3);
  EXPECT_EQ(from_str<std::optional<int32_t>>("\"3\"").error(), "invalid type: string \"3\", expected i32");

  // A repeated key keeps its last value.
  using StringMap = std::map<std::string, std::string>;
  auto m = from_str<StringMap>(R"({"a":"1","b":"2","a":"3"})");
  ASSERT_TRUE(m.ok()) << m.error();
  EXPECT_EQ(*m, (StringMap{{"a", "3"}, {"b", "2"}}));
  EXPECT_EQ(from_str<StringMap>(R"({"a":"1","speed":1.2})").error(),
            "invalid type: floating point `1.2`, expected a string");
  EXPECT_EQ(from_str<StringMap>("[]").error(), "invalid type: sequence, expected a map");
  EXPECT_TRUE(from_str<StringMap>("{}").value().empty());

  // Any value is taken as it stands; numbers keep their kind.
  auto any = from_str<json>(R"({"z":[1,-1,1.0,18446744073709551615],"a":null,"z2":{"k":1,"k":2}})");
  ASSERT_TRUE(any.ok()) << any.error();
  EXPECT_EQ(dump(*any), R"({"a":null,"z":[1,-1,1.0,18446744073709551615],"z2":{"k":2}})");
  const auto& nums = (*any)["z"];
  EXPECT_TRUE(nums[0].is_number_unsigned());
  EXPECT_TRUE(nums[1].is_number_integer() && !nums[1].is_number_unsigned());
  EXPECT_TRUE(nums[2].is_number_float());
  EXPECT_EQ(nums[3].get<uint64_t>(), UINT64_MAX);
  auto ordered = from_str<ordered_json>(R"({"z":1,"a":2,"z":3})");
  EXPECT_EQ(dump(ordered.value()), R"({"z":3,"a":2})");
}

TEST(JsonDom, KeepsOrderRepeatedKeysAndNumberKinds) {
  auto v = parse(R"({"b":1,"a":[18446744073709551615,-3,2.5,"s",true,null],"b":{}})");
  ASSERT_TRUE(v.ok()) << v.error();
  ASSERT_EQ(v->members().size(), 3u);
  EXPECT_EQ(v->members()[0].first, "b");
  EXPECT_EQ(v->members()[2].first, "b");
  ASSERT_NE(v->first_member("b"), nullptr);
  EXPECT_EQ(v->first_member("b")->kind(), Value::Kind::Int);  // the first of the repeated key
  EXPECT_EQ(v->first_member("missing"), nullptr);
  const auto& items = v->first_member("a")->items();
  std::vector<Value::Kind> kinds;
  for (const auto& item : items) kinds.push_back(item.kind());
  EXPECT_EQ(kinds, (std::vector<Value::Kind>{Value::Kind::UInt, Value::Kind::Int, Value::Kind::Float,
                                             Value::Kind::String, Value::Kind::Bool, Value::Kind::Null}));
  EXPECT_EQ(items[0].as_uint(), UINT64_MAX);
  EXPECT_EQ(items[1].as_int(), -3);

  // Values built in code may hold small numbers in the unsigned kind; they read like any integer.
  EXPECT_EQ(read<int32_t>(Value::unsigned_(5)).value(), 5);
  EXPECT_EQ(read<uint8_t>(Value::unsigned_(255)).value(), 255);
  EXPECT_EQ(read<int64_t>(Value::unsigned_(1ULL << 63)).error(), "invalid value: integer `9223372036854775808`, expected i64");

  // Round trip through the plain JSON types: the last of a repeated key, kinds kept.
  EXPECT_EQ(dump(v->to_ordered_json()), R"({"b":{},"a":[18446744073709551615,-3,2.5,"s",true,null]})");
  Value back = Value::from_json(v->to_json());
  EXPECT_EQ(dump(back.to_json()), dump(v->to_json()));
  EXPECT_EQ(back.first_member("a")->items()[0].kind(), Value::Kind::UInt);
  EXPECT_EQ(back.first_member("a")->items()[1].kind(), Value::Kind::Int);
  EXPECT_EQ(back.first_member("a")->items()[2].kind(), Value::Kind::Float);
}

// The lenient member readers of frames and arguments: the last of a repeated key counts, and
// anything that is not a member of the asked type gives the fallback.
TEST(JsonDom, MemberReadersTakeTheLastOfARepeatedKey) {
  struct Case {
    const char* doc;
    std::string str;  // string_member(v, "k", "none")
    bool flag;        // bool_member(v, "k")
    std::int64_t num; // i64_member(v, "k")
  };
  const Case cases[] = {
      {R"({"k":"a","k":"b"})", "b", false, 0},
      {R"({"k":true,"x":1,"k":false})", "none", false, 0},
      {R"({"k":false,"k":true})", "none", true, 0},
      {R"({"k":7,"k":-9})", "none", false, -9},
      {R"({"k":"s","k":3})", "none", false, 3},
      {R"({"k":3,"k":"s"})", "s", false, 0},
      {R"({"k":1.0})", "none", false, 0},
      {R"({"k":18446744073709551615})", "none", false, 0},
      {R"({"k":null})", "none", false, 0},
      {R"({"x":"a"})", "none", false, 0},
      {R"(["k","a"])", "none", false, 0},
      {R"("k")", "none", false, 0},
  };
  for (const auto& c : cases) {
    auto v = parse(c.doc);
    ASSERT_TRUE(v.ok()) << c.doc;
    EXPECT_EQ(string_member(*v, "k", "none"), c.str) << c.doc;
    EXPECT_EQ(bool_member(*v, "k"), c.flag) << c.doc;
    EXPECT_EQ(i64_member(*v, "k"), c.num) << c.doc;
  }
  auto v = parse(R"({"k":1,"k":2})");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->first_member("k")->as_int(), 1);
  EXPECT_EQ(v->last_member("k")->as_int(), 2);
  EXPECT_EQ(v->last_member("missing"), nullptr);
}

TEST(JsonParse, NestingIsLimitedWithoutExhaustingTheStack) {
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse(nested(128)).ok());
  EXPECT_EQ(parse(nested(129)).error(), "recursion limit exceeded");
  EXPECT_EQ(parse(std::string(1'000'000, '[')).error(), "recursion limit exceeded");
  std::string objects;
  for (int i = 0; i < 200; ++i) objects += "{\"a\":";
  EXPECT_EQ(parse(objects).error(), "recursion limit exceeded");
  EXPECT_EQ(from_str<Reply>(R"({"code":0,"data":)" + nested(127) + "}").value().code, 0);
  EXPECT_EQ(from_str<Reply>(R"({"code":0,"data":)" + nested(128) + "}").error(), "recursion limit exceeded");
}

// The tree of a document is bounded by a budget of bytes: many tiny values fail early with a
// clear error, while the same number of input bytes in long strings passes.
TEST(JsonParse, TreeOfTinyValuesIsBounded) {
  auto zeros = [](std::size_t n) {
    std::string s = "[0";
    for (std::size_t i = 1; i < n; ++i) s += ",0";
    return s + "]";
  };
  auto strings = [](std::size_t n, std::size_t len) {
    std::string s = "[";
    for (std::size_t i = 0; i < n; ++i) s += (i ? ",\"" : "\"") + std::string(len, 'x') + "\"";
    return s + "]";
  };
  auto empties = [](std::size_t n) {
    std::string s = "[[]";
    for (std::size_t i = 1; i < n; ++i) s += ",[]";
    return s + "]";
  };
  auto numbers = [](std::size_t n) {
    std::string s = "[10000";
    for (std::size_t i = 1; i < n; ++i) s += "," + std::to_string(10000 + i % 90000);
    return s + "]";
  };
  const std::string too_large = "document too large: its values need more than ";
  struct Case {
    const char* name;
    std::string text;
    std::size_t budget;  // 0: the default for the text's size
    bool ok;
  };
  const Case cases[] = {
      {"small document, default budget", R"({"a":[1,2,3],"b":"x"})", 0, true},
      {"a million tiny values, default budget", zeros(1'000'000), 0, false},
      {"same bytes in long strings, default budget", strings(20'000, 100), 0, true},
      {"many empty arrays, default budget", empties(500'000), 0, false},
      {"many five-digit numbers, default budget", numbers(200'000), 0, true},
      {"tiny values within an explicit budget", zeros(1000), 1000 * sizeof(Value) + sizeof(Value), true},
      {"one value past an explicit budget", zeros(1000), 1000 * sizeof(Value), false},
      {"a long string counts its bytes", strings(1, 10'000), 4096, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse(c.text, ParseLimits{c.budget});
    ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? std::string() : r.error());
    if (!c.ok) {
      EXPECT_TRUE(r.error().starts_with(too_large)) << r.error();
    }
  }
  // The default budget grows with the text: 1 MiB plus 24 bytes per byte.
  EXPECT_EQ(default_tree_budget(0), std::size_t(1) << 20);
  EXPECT_EQ(default_tree_budget(1000), (std::size_t(1) << 20) + 24000);
  // Records read through from_str are bounded the same way.
  EXPECT_TRUE(from_str<json>(zeros(1'000'000)).error().starts_with(too_large));
}

// Reading without a tree keeps, of the top-level members asked for, the last of each key (as the
// tree's reader takes it), a string as its decoded head (cut on a character boundary) and whole
// size and anything else as null; it reads any nesting and number the tree's reader refuses, and
// fails where the text is no JSON or no object.
TEST(JsonParse, SkimKeepsTheLastTopLevelMemberOfEachKeyAskedFor) {
  const std::vector<std::string_view> keys{"type", "id"};
  const std::string cat = "猫猫猫";  // three bytes a character: a bound of 7 falls inside the third
  struct Case {
    std::string text;
    std::string members;  // as an object of [head, bytes] or null; "": fails
  };
  const Case cases[] = {
      {R"({"type":"task","big":[1,2,{"id":"inner"}],"id":"x"})", R"({"type":["task",4],"id":["x",1]})"},
      {R"({"id":"a","id":5,"other":"o"})", R"({"id":null})"},
      {R"({"id":5,"id":"a","id":"b"})", R"({"id":["b",1]})"},
      {R"({"id":{"type":"t"},"type":["t"]})", R"({"type":null,"id":null})"},
      {R"({"\u0074ype":"a\"\u00e9\ud83d\ude00"})", "{\"type\":[\"a\\\"\xc3\xa9\",8]}"},
      {R"({"id":"0123456789abc"})", R"({"id":["0123456",13]})"},
      {R"({"id":")" + cat + R"("})", R"({"id":["猫猫",9]})"},
      {R"({"typ":"a","types":"b"})", R"({})"},
      {R"({"id":"x","n":1e400,"m":-123456789012345678901234567890})", R"({"id":["x",1]})"},
      {R"({"deep":)" + std::string(200, '[') + std::string(200, ']') + R"(,"id":"x"})", R"({"id":["x",1]})"},
      {" \t\r\n{}\n ", R"({})"},
      {R"(["type","id"])", ""},
      {R"("type")", ""},
      {R"({"type":"t",})", ""},
      {R"({"type":"t"} x)", ""},
      {R"({"type":"t"}})", ""},
      {R"({"type":"t")", ""},
      {R"({"type":"t","a":[1,2})", ""},
      {R"({"type":"t","a":01})", ""},
      {R"({"type":"t","a":1.})", ""},
      {R"({"type":"t","a":-})", ""},
      {R"({"type":"t","a":tru})", ""},
      {R"({"type":"t","a":"\x"})", ""},
      {R"({"type":"t","a":"\udc00"})", ""},
      {R"({"type":"t","a":"\ud800x"})", ""},
      {"{\"type\":\"t\",\"a\":\"\xc0\xaf\"}", ""},
      {"{\"type\":\"t\",\"a\":\"\x01\"}", ""},
      {"\xEF\xBB\xBF{}", ""},
      {std::string(R"({"type":"t"})") + '\0', ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = skim_members(c.text, keys, 7);
    ASSERT_EQ(r.ok(), !c.members.empty());
    if (!r.ok()) continue;
    ordered_json got = ordered_json::object();
    for (const auto& m : r.value().members)
      got[m.key] = m.is_string ? ordered_json::array({m.head, m.bytes}) : ordered_json(nullptr);
    EXPECT_EQ(dump(got), c.members);
  }
}

// What a refused frame is, and what is no JSON: the tree's reader refuses a document for its size,
// its nesting, or a number it does not take (too long to read, or out of any double's range), and
// each of these is told from a text that is no JSON.
TEST(JsonParse, ARefusalIsToldFromTextThatIsNoJson) {
  struct Case {
    std::string text;
    bool refused;
    std::string starts;
  };
  const std::string digits(kMaxNumberBytes - 2, '7');
  const Case cases[] = {
      {"[1e400]", true, "number out of range"},
      {"[0." + digits + "]", false, ""},  // at the bound: read
      {"[0." + digits + "7]", true, "number too long: more than 4096 bytes"},
      {"[-" + digits + "77]", true, "number too long"},
      {std::string(129, '[') + std::string(129, ']'), true, "recursion limit exceeded"},
      {"[1,]", false, "expected value"},
      {"[01]", false, "expected `,` or `]`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    auto r = parse_refusable(c.text, ParseLimits{});
    if (c.starts.empty()) {
      EXPECT_TRUE(r.ok()) << r.error().error.text;
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().refused(), c.refused) << r.error().error.text;
    EXPECT_TRUE(r.error().error.text.starts_with(c.starts)) << r.error().error.text;
  }
}

// A read the holder refused says what the whole read would have held: the most the same text asks
// of a holder that grants it all, within the holder's step, whatever point the refusal came at.
TEST(JsonParse, ARefusedReadForeseesWhatTheWholeReadHolds) {
  const std::string long_text(std::size_t{3} << 20, 'p');
  std::string escaped;
  for (int i = 0; i < 40000; ++i) escaped += "\\u00e9\\n";
  std::string many = "[";
  for (int i = 0; i < 20000; ++i) many += (i ? ",\"" : "\"") + std::string(20 + i % 40, 'k') + "\"";
  many += "]";
  std::string wide = "{";
  for (int i = 0; i < 20000; ++i) wide += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
  wide += "}";
  std::string nested;
  for (int i = 0; i < 60; ++i) nested += "[{\"" + std::string(30, 'n') + "\":";
  nested += "1";
  for (int i = 0; i < 60; ++i) nested += "}]";
  const std::pair<const char*, std::string> cases[] = {
      {"one long string", R"({"a":")" + long_text + R"(","b":[1,2,3]})"},
      {"escapes", "[\"" + escaped + "\"]"},
      {"many strings", many},
      {"nested, long keys", nested},
      {"a wide object", wide},
      {"a string of 16 bytes", R"(["0123456789abcdef"])"},
  };
  constexpr std::size_t kStep = std::size_t{64} << 10;
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    std::size_t most = 0;
    ParseLimits all;
    all.hold = [&](std::size_t total) {
      most = std::max(most, total);
      return true;
    };
    ASSERT_TRUE(parse_refusable(text, all).ok());
    for (const std::size_t room : {std::size_t{0}, most / 2, most - kStep}) {
      ParseLimits some;
      some.hold = [&](std::size_t total) { return total <= room; };
      const auto r = parse_refusable(text, some);
      ASSERT_FALSE(r.ok()) << "room " << room;
      EXPECT_NE(r.error().room_needed, 0u);
      EXPECT_LE(r.error().read_need, most) << "room " << room;
      EXPECT_GT(r.error().read_need + kStep, most) << "room " << room;
    }
  }
}

TEST(JsonWrite, CompactAndPrettyBytes) {
  ordered_json record = ordered_json::object();
  record["modelsDir"] = "/home/u/模型";
  record["limit"] = 16.0;
  record["count"] = -2;
  record["empty"] = ordered_json::array();
  record["nested"] = {{"z", nullptr}, {"a", {true, "x\"y\n"}}};
  record["none"] = ordered_json::object();
  record["broken"] = std::string("a\xff" "b");

  EXPECT_EQ(dump(record),
            "{\"modelsDir\":\"/home/u/模型\",\"limit\":16.0,\"count\":-2,\"empty\":[],"
            "\"nested\":{\"z\":null,\"a\":[true,\"x\\\"y\\n\"]},\"none\":{},\"broken\":\"a\xef\xbf\xbd" "b\"}");
  EXPECT_EQ(dump_pretty(record),
            "{\n"
            "  \"modelsDir\": \"/home/u/模型\",\n"
            "  \"limit\": 16.0,\n"
            "  \"count\": -2,\n"
            "  \"empty\": [],\n"
            "  \"nested\": {\n"
            "    \"z\": null,\n"
            "    \"a\": [\n"
            "      true,\n"
            "      \"x\\\"y\\n\"\n"
            "    ]\n"
            "  },\n"
            "  \"none\": {},\n"
            "  \"broken\": \"a\xef\xbf\xbd" "b\"\n"
            "}");

  // Objects we assemble ourselves come out in byte order of their keys.
  json assembled = {{"b", 1}, {"B", 2}, {"a", "\xc3\xa9"}, {"_", 0.5}};
  EXPECT_EQ(dump(assembled), "{\"B\":2,\"_\":0.5,\"a\":\"\xc3\xa9\",\"b\":1}");
  EXPECT_EQ(dump_pretty(json::object()), "{}");
}

// The compact text written for a log is the library's dump of the same tree, cut on a character
// boundary at its bound; a repeated key stays repeated.
TEST(JsonWrite, CompactTextIsTheDumpCutAtItsBound) {
  const std::string text =
      R"({"type":"error","n":[-1,0,18446744073709551615,1.5,-2.0e-7,1e300,true,false,null],)"
      R"("s":"q\"b\\c\n\t\r\b\f\u0001\u001f/é猫😀","o":{"a":{},"b":[]},"long":")" +
      std::string(3000, 'x') + R"("})";
  const Value v = parse(text).value();
  const std::string whole = dump(v.to_ordered_json());
  EXPECT_EQ(compact_text(v, whole.size()), whole);
  EXPECT_EQ(compact_text(v, std::size_t{1} << 20), whole);
  const std::size_t maxes[] = {0, 1, 9, 60, 117, 118, 119, 120, 121, 122, 200, 1024};
  for (std::size_t max : maxes) {
    SCOPED_TRACE(max);
    const std::string cut = compact_text(v, max);
    EXPECT_EQ(cut, std::string(util::cut_at_boundary(whole, max)));
  }
  EXPECT_EQ(compact_text(parse(R"({"a":1,"a":2})").value(), 100), R"({"a":1,"a":2})");
  EXPECT_EQ(compact_text(Value::string("a\xff" "b"), 100), "\"a\xef\xbf\xbd" "b\"");
}

// The large bodies are written once at their exact length: the count matches what dump()
// writes, byte for byte, for every kind of value and every escape (U+FFFD for broken UTF-8
// included), and the text is never grown past it.
TEST(JsonWrite, ExactTextsAreDumpsOfTheirExactLength) {
  std::string long_text(100'000, 'x');
  long_text += "\x01\"\\\n\xff中";
  const json cases[] = {
      json(nullptr),
      json(true),
      json(-12),
      json(18446744073709551615ull),
      json(0.1),
      json(-1.5e300),
      json(""),
      json(std::string("a\xff" "b\xc3")),
      json(std::string("\x00\x1f\x7f\t\r\b\f", 7)),
      json::array(),
      json::object(),
      json{{"messages", json::array({json{{"role", "user"}, {"content", long_text}}})}, {"stream", true}, {"n", 3.25}},
  };
  for (const json& j : cases) {
    const std::string want = dump(j);
    EXPECT_EQ(dumped_size(j), want.size()) << want.substr(0, 80);
    const std::string exact = dump_exact(j);
    EXPECT_EQ(exact, want);
    // (A short text may get the room the library gives a first allocation.)
    if (want.size() > 1024) {
      EXPECT_EQ(exact.capacity(), exact.size());
    }
  }
}

}  // namespace
}  // namespace orvanta::json
