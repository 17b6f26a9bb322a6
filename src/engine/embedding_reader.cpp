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

bool valid_number(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && s[i] == '-') ++i;
  if (i >= s.size()) return false;
  if (s[i] == '0') {
    ++i;
  } else if (s[i] >= '1' && s[i] <= '9') {
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
  } else {
    return false;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    const std::size_t d = i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
    if (i == d) return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    const std::size_t d = i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
    if (i == d) return false;
  }
  return i == s.size();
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
  std::string buf;
  bool escape = false;
  int unicode_left = 0;

  // shape facts
  bool top_array = false;
  bool first_object = false;
  bool have_rows = false;
  bool row_error = false;
  EmbeddingRows out;
  std::vector<float>* current = nullptr;  // the kept row being filled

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
          if (container_is_array && !have_rows) {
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

  void on_scalar(Tok kind, std::string_view text) {
    if (stack.empty()) return;  // top-level scalar: shape error at the end
    Frame& p = stack.back();
    if (p.role == Role::Row) {
      if (current) {
        float f = 0.0f;
        if (kind == Tok::Number) {
          double d = 0;
          auto r = std::from_chars(text.data(), text.data() + text.size(), d);
          if (r.ec == std::errc::result_out_of_range) d = std::strtod(std::string(text).c_str(), nullptr);
          f = static_cast<float>(d);
        }
        current->push_back(f);
      }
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
        if (f.role == Role::First && buf == "embedding" && !have_rows) f.at_embedding = true;
        else if (f.role == Role::First) f.at_embedding = false;
        expect = Expect::Colon;
        return;
      }
      on_scalar(Tok::String, buf);
      after_value();
      return;
    }
    if (kind == Tok::Number) {
      if (!valid_number(buf)) return fail("invalid number");
      on_scalar(Tok::Number, buf);
      after_value();
      return;
    }
    if (kind == Tok::Literal) {
      if (buf != "true" && buf != "false" && buf != "null") return fail("expected value");
      on_scalar(Tok::Literal, buf);
      after_value();
    }
  }

  bool feed(std::string_view chunk) {
    for (std::size_t i = 0; i < chunk.size() && error.empty(); ++i, ++offset) {
      const char c = chunk[i];
      if (tok == Tok::String) {
        if (escape) {
          if (unicode_left > 0) {
            if (!std::isxdigit(static_cast<unsigned char>(c))) {
              fail("invalid escape");
              break;
            }
            if (--unicode_left == 0) escape = false;
            continue;
          }
          switch (c) {
            case '"': buf += '"'; break;
            case '\\': buf += '\\'; break;
            case '/': buf += '/'; break;
            case 'b': buf += '\b'; break;
            case 'f': buf += '\f'; break;
            case 'n': buf += '\n'; break;
            case 'r': buf += '\r'; break;
            case 't': buf += '\t'; break;
            case 'u': unicode_left = 4; buf += '?'; continue;
            default: fail("invalid escape"); continue;
          }
          escape = false;
          continue;
        }
        if (c == '\\') {
          escape = true;
        } else if (c == '"') {
          end_token();
        } else if (static_cast<unsigned char>(c) < 0x20) {
          fail("control character in string");
        } else if (buf.size() < 64) {
          buf += c;  // only short strings (keys) matter
        }
        continue;
      }
      if (tok == Tok::Number) {
        if ((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-') {
          if (buf.size() < 512) buf += c;
          else fail("number too long");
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
            tok = Tok::String;
            buf.clear();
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
            tok = Tok::String;
            buf.clear();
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
