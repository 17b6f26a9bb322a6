#include "engine/embedding_reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace orvanta::engine {

namespace {

constexpr std::string_view kShapeError = "/embedding 响应形状非预期（缺 [0].embedding 数组）";
constexpr std::string_view kRowError = "/embedding 响应向量行非数组";
constexpr std::size_t kMaxDepth = 128;
// Strings are checked whole but kept only this far: the one key that matters is short.
constexpr std::size_t kStringKept = 64;

// What a container stands for in the answer.
enum class Role : std::uint8_t {
  Top,    // the answer's array
  First,  // its first element, the object holding "embedding"
  Rows,   // the "embedding" array
  Row,    // one row
  Skip,   // anything else
};

enum class Expect : std::uint8_t {
  Value,           // a value (array element or after ':')
  ValueOrClose,    // first array element or ']'
  KeyOrClose,      // first object key or '}'
  Key,             // key after ','
  Colon,
  CommaOrClose,
};

struct Frame {
  bool object = false;
  Role role = Role::Skip;
  std::size_t index = 0;   // elements seen (arrays)
  bool at_embedding = false;  // the value being read is the "embedding" member (Role::First)
};

enum class Tok : std::uint8_t { None, String, Number, Literal };

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A number literal as the JSON grammar has it, and what its text tells of its size.
struct NumberShape {
  bool valid = false;
  bool integral = false;  // no fraction, no exponent
  // The value may be too large for a double (the place of its first significant digit, from
  // the point and with the exponent, passes 300); smaller ones never are.
  bool may_overflow = false;
};

NumberShape number_shape(std::string_view s) {
  NumberShape out;
  std::size_t i = 0;
  if (i < s.size() && s[i] == '-') ++i;
  if (i >= s.size()) return out;
  // The place of the first significant digit: the integer digits, or minus the zeros that open
  // the fraction of a "0."; then the exponent. Zero has none and is never out of range.
  std::int64_t magnitude = 0;
  bool significant = false;
  if (s[i] == '0') {
    ++i;
  } else if (s[i] >= '1' && s[i] <= '9') {
    const std::size_t d = i;
    while (i < s.size() && is_digit(s[i])) ++i;
    magnitude = static_cast<std::int64_t>(i - d);
    significant = true;
  } else {
    return out;
  }
  out.integral = true;
  if (i < s.size() && s[i] == '.') {
    out.integral = false;
    ++i;
    const std::size_t d = i;
    for (; i < s.size() && is_digit(s[i]); ++i) {
      if (significant) continue;
      if (s[i] == '0') {
        --magnitude;
      } else {
        significant = true;
      }
    }
    if (i == d) return out;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    out.integral = false;
    ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    const std::size_t d = i;
    // Kept from growing past about 10^15: far past a double's range and any count of digits above.
    std::int64_t exponent = 0;
    for (; i < s.size() && is_digit(s[i]); ++i)
      if (exponent < 100'000'000'000'000) exponent = exponent * 10 + (s[i] - '0');
    if (i == d) return out;
    magnitude += negative ? -exponent : exponent;
  }
  out.valid = i == s.size();
  out.may_overflow = significant && magnitude > 300;
  return out;
}

// The value of a valid number literal as the JSON reader gives it: integers that fit 64 bits
// go through their integer value, others are read as doubles. False when it is too large for a
// double.
bool number_value(std::string_view s, const NumberShape& shape, double& out) {
  const char* b = s.data();
  const char* e = s.data() + s.size();
  if (shape.integral) {
    if (s[0] == '-') {
      std::int64_t i = 0;
      if (auto r = std::from_chars(b, e, i); r.ec == std::errc() && r.ptr == e) {
        out = static_cast<double>(i);
        return true;
      }
    } else {
      std::uint64_t u = 0;
      if (auto r = std::from_chars(b, e, u); r.ec == std::errc() && r.ptr == e) {
        out = static_cast<double>(u);
        return true;
      }
    }
  }
  double d = 0;
  auto r = std::from_chars(b, e, d);
  if (r.ec == std::errc()) {
    out = d;
    return std::isfinite(d);
  }
  // Out of range: too large, or too small even for a subnormal (then it reads as a zero).
  if (shape.may_overflow) return false;
  out = s[0] == '-' ? -0.0 : 0.0;
  return true;
}

// Appends code point cp as UTF-8, keeping at most `cap` bytes in out.
void append_utf8(std::string& out, char32_t cp, std::size_t cap) {
  char u[4];
  std::size_t n = 0;
  if (cp < 0x80) {
    u[n++] = static_cast<char>(cp);
  } else if (cp < 0x800) {
    u[n++] = static_cast<char>(0xC0 | (cp >> 6));
    u[n++] = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    u[n++] = static_cast<char>(0xE0 | (cp >> 12));
    u[n++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    u[n++] = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    u[n++] = static_cast<char>(0xF0 | (cp >> 18));
    u[n++] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    u[n++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    u[n++] = static_cast<char>(0x80 | (cp & 0x3F));
  }
  if (out.size() + n <= cap) out.append(u, n);
  else out.resize(cap, '\0');  // too long to be a key of interest: keep it unequal to any
}

}  // namespace

const std::vector<float>* EmbeddingRows::row(std::size_t i) const {
  auto it = std::lower_bound(index_.begin(), index_.end(), i);
  if (it == index_.end() || *it != i) return nullptr;
  return &rows_[static_cast<std::size_t>(it - index_.begin())];
}

struct EmbeddingReader::Impl {
  RowSelection keep;
  std::size_t next_wanted = 0;  // position in keep.indices
  std::vector<Frame> stack;
  Expect expect = Expect::Value;
  bool done = false;            // the top value is complete
  std::string error;            // JSON error
  std::size_t offset = 0;       // bytes consumed

  // token in progress
  Tok tok = Tok::None;
  std::string buf;  // a string's first kStringKept bytes, decoded; a number or literal whole
  bool escape = false;
  int unicode_left = 0;      // hex digits still to come in a \u escape
  char32_t unit = 0;         // the \u escape's value so far
  char32_t high = 0;         // a high surrogate waiting for its low half
  int low_intro = 0;         // after a high surrogate: 2 = "\" then "u" expected, 1 = "u" expected
  int utf8_left = 0;         // continuation bytes still to come
  unsigned char utf8_lo = 0x80, utf8_hi = 0xBF;  // the range of the next one

  // shape facts
  bool top_array = false;
  bool first_object = false;
  bool have_rows = false;
  bool row_error = false;
  EmbeddingRows out;
  std::vector<float>* current = nullptr;  // the kept row being filled
  double number = 0;                      // the value of the number just read, when kept

  void fail(std::string_view what) {
    if (error.empty()) error = fmt::format("error decoding response body: {} at byte {}", what, offset);
  }

  bool wanted(std::size_t row) {
    if (keep.all) return true;
    while (next_wanted < keep.indices.size() && keep.indices[next_wanted] < row) ++next_wanted;
    return next_wanted < keep.indices.size() && keep.indices[next_wanted] == row;
  }

  // The role of a value starting now, given its parent; also notes shape facts.
  Role role_for(bool container_is_array, bool container_is_object) {
    if (stack.empty()) {
      if (container_is_array) {
        top_array = true;
        return Role::Top;
      }
      return Role::Skip;
    }
    Frame& p = stack.back();
    switch (p.role) {
      case Role::Top:
        if (p.index == 1 && container_is_object) {  // the element counted already
          first_object = true;
          return Role::First;
        }
        return Role::Skip;
      case Role::First:
        if (p.at_embedding) {
          p.at_embedding = false;
          if (container_is_array) {
            have_rows = true;
            return Role::Rows;
          }
          return Role::Skip;
        }
        return Role::Skip;
      case Role::Rows:
        if (!container_is_array) row_error = true;
        return container_is_array ? Role::Row : Role::Skip;
      default:
        return Role::Skip;
    }
  }

  // A value begins: counts array elements and handles the roles of scalars.
  void begin_value() {
    if (!stack.empty() && !stack.back().object) ++stack.back().index;
  }

  void on_scalar(Tok kind) {
    if (stack.empty()) return;  // top-level scalar: shape error at the end
    Frame& p = stack.back();
    if (p.role == Role::Row) {
      if (current) current->push_back(kind == Tok::Number ? static_cast<float>(number) : 0.0f);
    } else if (p.role == Role::Rows) {
      row_error = true;
      ++out.count_;
    } else if (p.role == Role::First && p.at_embedding) {
      p.at_embedding = false;  // "embedding" is not an array
    }
  }

  void open(bool object) {
    if (stack.size() >= kMaxDepth) return fail("recursion limit exceeded");
    Role parent_role = stack.empty() ? Role::Skip : stack.back().role;
    const std::size_t parent_index = stack.empty() ? 0 : stack.back().index;
    Role r = role_for(!object, object);
    if (parent_role == Role::Rows) {
      const std::size_t row_no = out.count_++;
      (void)parent_index;
      if (r == Role::Row && !row_error && wanted(row_no)) {
        out.index_.push_back(row_no);
        out.rows_.emplace_back();
        current = &out.rows_.back();
      }
    } else if (parent_role == Role::Row) {
      if (current) current->push_back(0.0f);  // a nested value counts as 0
    }
    stack.push_back(Frame{object, r, 0, false});
    expect = object ? Expect::KeyOrClose : Expect::ValueOrClose;
  }

  void close(bool object) {
    if (stack.empty() || stack.back().object != object) return fail("mismatched bracket");
    if (stack.back().role == Role::Row) current = nullptr;
    stack.pop_back();
    after_value();
  }

  void after_value() {
    if (stack.empty()) {
      done = true;
      expect = Expect::CommaOrClose;
    } else {
      expect = Expect::CommaOrClose;
    }
  }

  void end_token() {
    const Tok kind = tok;
    tok = Tok::None;
    if (kind == Tok::String) {
      if (expect == Expect::Key || expect == Expect::KeyOrClose) {
        Frame& f = stack.back();
        if (f.role == Role::First && buf == "embedding") {
          // A repeated key counts with its last value, as in the JSON reader: what an earlier
          // "embedding" gave is dropped.
          f.at_embedding = true;
          have_rows = false;
          row_error = false;
          out = EmbeddingRows{};
          next_wanted = 0;
        } else if (f.role == Role::First) {
          f.at_embedding = false;
        }
        expect = Expect::Colon;
        return;
      }
      on_scalar(Tok::String);
      after_value();
      return;
    }
    if (kind == Tok::Number) {
      const NumberShape shape = number_shape(buf);
      if (!shape.valid) return fail("invalid number");
      // Every number is checked to fit a double; only kept ones need their value otherwise.
      const bool kept = current && !stack.empty() && stack.back().role == Role::Row;
      if ((kept || shape.may_overflow) && !number_value(buf, shape, number)) return fail("number out of range");
      on_scalar(Tok::Number);
      after_value();
      return;
    }
    if (kind == Tok::Literal) {
      if (buf != "true" && buf != "false" && buf != "null") return fail("expected value");
      on_scalar(Tok::Literal);
      after_value();
    }
  }

  void begin_string() {
    tok = Tok::String;
    buf.clear();
    escape = false;
    unicode_left = 0;
    high = 0;
    low_intro = 0;
    utf8_left = 0;
  }

  void keep_byte(char c) {
    if (buf.size() < kStringKept) buf += c;
  }

  // A \u escape is complete: a code point, or one half of a surrogate pair.
  void end_unicode_escape() {
    const char32_t u = unit;
    if (high != 0) {
      if (u < 0xDC00 || u > 0xDFFF) return fail("invalid unicode code point");
      append_utf8(buf, 0x10000 + ((high - 0xD800) << 10) + (u - 0xDC00), kStringKept);
      high = 0;
    } else if (u >= 0xD800 && u <= 0xDBFF) {
      high = u;
      low_intro = 2;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      fail("invalid unicode code point");
    } else {
      append_utf8(buf, u, kStringKept);
    }
  }

  // One byte inside a string: escapes are decoded and the text must be UTF-8, as the JSON reader
  // has it.
  void string_byte(char c) {
    const auto b = static_cast<unsigned char>(c);
    if (utf8_left > 0) {
      if (b < utf8_lo || b > utf8_hi) return fail("invalid UTF-8 in string");
      utf8_lo = 0x80;
      utf8_hi = 0xBF;
      --utf8_left;
      return keep_byte(c);
    }
    if (low_intro > 0) {  // a high surrogate must be followed by "\u" and its low half
      if (c != (low_intro == 2 ? '\\' : 'u')) return fail("invalid unicode code point");
      if (--low_intro == 0) {
        unicode_left = 4;
        unit = 0;
      }
      return;
    }
    if (unicode_left > 0) {
      int digit = -1;
      if (c >= '0' && c <= '9') digit = c - '0';
      else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
      if (digit < 0) return fail("invalid escape");
      unit = unit * 16 + static_cast<char32_t>(digit);
      if (--unicode_left == 0) end_unicode_escape();
      return;
    }
    if (escape) {
      escape = false;
      switch (c) {
        case '"': return keep_byte('"');
        case '\\': return keep_byte('\\');
        case '/': return keep_byte('/');
        case 'b': return keep_byte('\b');
        case 'f': return keep_byte('\f');
        case 'n': return keep_byte('\n');
        case 'r': return keep_byte('\r');
        case 't': return keep_byte('\t');
        case 'u':
          unicode_left = 4;
          unit = 0;
          return;
        default: return fail("invalid escape");
      }
    }
    if (c == '\\') {
      escape = true;
    } else if (c == '"') {
      end_token();
    } else if (b < 0x20) {
      fail("control character in string");
    } else if (b < 0x80) {
      keep_byte(c);
    } else {
      // The lead byte of a multi-byte sequence: how many follow, and the range of the first
      // (no overlong forms, no surrogates, nothing above U+10FFFF).
      utf8_lo = 0x80;
      utf8_hi = 0xBF;
      if (b >= 0xC2 && b <= 0xDF) {
        utf8_left = 1;
      } else if (b >= 0xE0 && b <= 0xEF) {
        utf8_left = 2;
        if (b == 0xE0) utf8_lo = 0xA0;
        if (b == 0xED) utf8_hi = 0x9F;
      } else if (b >= 0xF0 && b <= 0xF4) {
        utf8_left = 3;
        if (b == 0xF0) utf8_lo = 0x90;
        if (b == 0xF4) utf8_hi = 0x8F;
      } else {
        return fail("invalid UTF-8 in string");
      }
      keep_byte(c);
    }
  }

  bool feed(std::string_view chunk) {
    for (std::size_t i = 0; i < chunk.size() && error.empty(); ++i, ++offset) {
      const char c = chunk[i];
      if (tok == Tok::String) {
        string_byte(c);
        continue;
      }
      if (tok == Tok::Number) {
        if ((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-') {
          buf += c;  // whole, as the JSON reader takes it: a long number is still a number
          continue;
        }
        end_token();
        if (!error.empty()) break;
      } else if (tok == Tok::Literal) {
        if (c >= 'a' && c <= 'z') {
          if (buf.size() < 8) buf += c;
          else fail("expected value");
          continue;
        }
        end_token();
        if (!error.empty()) break;
      }
      // between tokens
      if (c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
      if (done) {
        fail("trailing characters");
        break;
      }
      switch (expect) {
        case Expect::Value:
        case Expect::ValueOrClose:
          if (c == ']' && expect == Expect::ValueOrClose) {
            close(false);
            break;
          }
          begin_value();
          if (c == '[' || c == '{') {
            open(c == '{');
          } else if (c == '"') {
            begin_string();
          } else if (c == '-' || (c >= '0' && c <= '9')) {
            tok = Tok::Number;
            buf.assign(1, c);
          } else if (c >= 'a' && c <= 'z') {
            tok = Tok::Literal;
            buf.assign(1, c);
          } else {
            fail("expected value");
          }
          break;
        case Expect::KeyOrClose:
        case Expect::Key:
          if (c == '}' && expect == Expect::KeyOrClose) {
            close(true);
          } else if (c == '"') {
            begin_string();
          } else {
            fail("key must be a string");
          }
          break;
        case Expect::Colon:
          if (c == ':') expect = Expect::Value;
          else fail("expected `:`");
          break;
        case Expect::CommaOrClose:
          if (c == ',') {
            expect = stack.back().object ? Expect::Key : Expect::Value;
          } else if (c == ']' || c == '}') {
            close(c == '}');
          } else {
            fail("expected `,` or a closing bracket");
          }
          break;
      }
    }
    return error.empty();
  }

  Result<EmbeddingRows> finish() {
    if (error.empty() && (tok == Tok::Number || tok == Tok::Literal)) end_token();
    if (error.empty() && (tok == Tok::String || !done)) fail("EOF while parsing a value");
    if (!error.empty()) return err_text(error);
    if (!top_array || !first_object || !have_rows) return err_text(std::string(kShapeError));
    if (row_error) return err_text(std::string(kRowError));
    return std::move(out);
  }
};

EmbeddingReader::EmbeddingReader(RowSelection keep) : impl_(new Impl) {
  std::sort(keep.indices.begin(), keep.indices.end());
  keep.indices.erase(std::unique(keep.indices.begin(), keep.indices.end()), keep.indices.end());
  impl_->keep = std::move(keep);
}
EmbeddingReader::~EmbeddingReader() { delete impl_; }

bool EmbeddingReader::feed(std::string_view chunk) { return impl_->feed(chunk); }
Result<EmbeddingRows> EmbeddingReader::finish() { return impl_->finish(); }

Result<EmbeddingRows> read_embeddings(std::string_view body, RowSelection keep) {
  EmbeddingReader r(std::move(keep));
  r.feed(body);
  return r.finish();
}

}  // namespace orvanta::engine
