/*
 * Decides by its own scan whether a text is JSON, and words a refusal as one line with a position.
 * The ReaderCore routines share a cursor, i_, over the text t_, and a stack of open containers
 * kept as one bit per level. Each scanner takes one kind of token or part of one, and signals
 * failure with false or a zero length. A failure carries an error kind and a stop offset, which
 * failure_text turns into a phrase with line and column. parse_plain ties the steps together:
 * check comes first, and only a text it accepts reaches the nlohmann parser.
 */
#include "util/json_grammar.hpp"

#include <algorithm>
#include <atomic>

namespace orvanta::json {

namespace grammar_detail {

namespace {

// Levels below this use near_, deeper ones far_, so ordinary nesting never grows the vector. It
// must stay a multiple of 64, because push and in_object take the bit as level % 64 in both
// stores.
constexpr std::size_t kNearLevels = 128;

bool is_digit(unsigned b) { return b >= '0' && b <= '9'; }

}  // namespace

// Needs at least one open container: at depth_ 0 the subtraction would wrap round. unexpected
// tests for that before it asks.
bool ReaderCore::in_object() const {
  const std::size_t level = depth_ - 1;
  const std::uint64_t word = level < kNearLevels ? near_[level / 64] : far_[(level - kNearLevels) / 64];
  return (word >> (level % 64)) & 1;
}

// Returns false with nothing changed when the depth limit is reached; a max_depth of zero means no
// limit. Level 130, for example, lies in far_[0] at bit 2.
bool ReaderCore::push(bool is_object) {
  if (limits_.max_depth && depth_ >= limits_.max_depth) return false;
  const std::size_t level = depth_;
  std::uint64_t* word = nullptr;
  if (level < kNearLevels) {
    word = &near_[level / 64];
  } else {
    const std::size_t k = (level - kNearLevels) / 64;
    // Depth rises one level at a time, so at most one new word is needed here.
    if (k >= far_.size()) far_.push_back(0);
    word = &far_[k];
  }
  // The bit is written for arrays as well as objects, since an earlier container at the same level
  // may have left it set.
  const std::uint64_t bit = std::uint64_t{1} << (level % 64);
  *word = is_object ? *word | bit : *word & ~bit;
  ++depth_;
  return true;
}

GrammarError ReaderCore::unexpected(Want want, Tok tok) const {
  // The text's end (not a NUL byte, which the library takes for one): what was open ends with it.
  if (tok == Tok::End) return depth_ == 0 ? GrammarError::EofValue : in_object() ? GrammarError::EofObject : GrammarError::EofList;
  switch (want) {
    case Want::Value:
    case Want::FirstValue: return GrammarError::ExpectedValue;
    case Want::FirstKey:
    case Want::Key: return GrammarError::KeyMustBeString;
    case Want::Colon: return GrammarError::ExpectedColon;
    case Want::NextInArray: return GrammarError::ExpectedCommaOrBracket;
    case Want::NextInObject: return GrammarError::ExpectedCommaOrBrace;
    // The outermost value is already complete, so whatever token came instead of the end counts as
    // trailing.
    case Want::End: break;
  }
  return GrammarError::Trailing;
}

// With EF BB 41 the third byte is the first wrong one and i_ becomes 3; with EF 41 it becomes 2. A
// lone EF also gives 2, one past the text's end.
ReaderCore::Tok ReaderCore::partial_bom() {
  // Read as the library reads a mark: byte by byte, up to the first that differs.
  i_ = static_cast<unsigned char>(t_.size() > 1 ? t_[1] : 0) != 0xBB || t_.size() < 2 ? 2 : 3;
  return Tok::Bad;
}

// Works on a local index and moves i_ only once the whole number is accepted. After a leading zero
// no further digit is taken, so "01" ends behind the 0 and the 1 is left for the next token.
bool ReaderCore::number() {
  // 0x100 stands for the text's end: it equals no byte value, so every comparison below fails
  // there without a bounds check of its own.
  auto byte = [&](std::size_t at) { return at < t_.size() ? static_cast<unsigned char>(t_[at]) : 0x100u; };
  std::size_t j = i_;
  if (byte(j) == '-') ++j;
  if (byte(j) == '0') {
    ++j;
  } else if (is_digit(byte(j))) {
    while (is_digit(byte(j))) ++j;
  } else {
    return fail_at(GrammarError::Number, j);
  }
  if (byte(j) == '.') {
    ++j;
    if (!is_digit(byte(j))) return fail_at(GrammarError::Number, j);
    while (is_digit(byte(j))) ++j;
  }
  if (byte(j) == 'e' || byte(j) == 'E') {
    ++j;
    if (byte(j) == '+' || byte(j) == '-') ++j;
    if (!is_digit(byte(j))) return fail_at(GrammarError::Number, j);
    while (is_digit(byte(j))) ++j;
  }
  i_ = j;
  return true;
}

// The caller must have seen t, f or n at i_, as any other byte would be matched as "null". For
// "trux" the cursor moves by 4, onto the count of bytes read.
bool ReaderCore::literal() {
  const char c = t_[i_];
  const std::string_view word = c == 't' ? "true" : c == 'f' ? "false" : "null";
  for (std::size_t k = 1; k < word.size(); ++k) {
    if (i_ + k >= t_.size() || t_[i_ + k] != word[k]) {
      i_ += k + 1;  // the byte that differs was read (the text's end: one past it)
      return false;
    }
  }
  i_ += word.size();
  return true;
}

// Returns the length of the multi-byte character at i_, or 0 on failure; success does not move i_.
// ASCII bytes are refused here, so they must be handled before the call.
std::size_t ReaderCore::utf8_char() {
  auto byte = [&](std::size_t k) { return i_ + k < t_.size() ? static_cast<unsigned char>(t_[i_ + k]) : 0x100u; };
  struct Range {
    unsigned lo, hi;
  };
  const unsigned b0 = byte(0);
  // Only the first continuation byte has narrower ranges. After E0 and F0 they shut out overlong
  // forms, after ED the surrogates, after F4 anything above U+10FFFF. C0 and C1 could only start
  // overlong forms, so they are no lead bytes at all.
  Range next[3] = {{0x80, 0xBF}, {0x80, 0xBF}, {0x80, 0xBF}};
  std::size_t more = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    more = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    more = 2;
    if (b0 == 0xE0) next[0] = {0xA0, 0xBF};
    if (b0 == 0xED) next[0] = {0x80, 0x9F};
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    more = 3;
    if (b0 == 0xF0) next[0] = {0x90, 0xBF};
    if (b0 == 0xF4) next[0] = {0x80, 0x8F};
  } else {
    fail_at(GrammarError::BadUtf8, i_);
    return 0;
  }
  for (std::size_t k = 0; k < more; ++k) {
    const unsigned b = byte(k + 1);
    if (b < next[k].lo || b > next[k].hi) {
      fail_at(GrammarError::BadUtf8, i_ + k + 1);
      return 0;
    }
  }
  return more + 1;
}

// Advances i_ digit by digit, so on failure it rests on the first byte that is not a hex digit.
bool ReaderCore::hex4(std::uint32_t& out) {
  out = 0;
  for (int k = 0; k < 4; ++k) {
    const unsigned b = i_ < t_.size() ? static_cast<unsigned char>(t_[i_]) : 0x100u;
    const int d = b >= '0' && b <= '9' ? int(b - '0') : b >= 'a' && b <= 'f' ? int(b - 'a' + 10) : b >= 'A' && b <= 'F' ? int(b - 'A' + 10) : -1;
    if (d < 0) return fail_at(GrammarError::Escape, i_);
    out = out * 16 + static_cast<std::uint32_t>(d);
    ++i_;
  }
  return true;
}

std::size_t ReaderCore::unicode_escape(char out[4]) {
  std::uint32_t cp = 0;
  if (!hex4(cp)) return 0;
  if (cp >= 0xDC00 && cp <= 0xDFFF) {
    // All four digits have been consumed, so i_ - 1 is the last of them.
    fail_at(GrammarError::Surrogate, i_ - 1);
    return 0;
  }
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    // A high surrogate: "\u" and a low one must follow; each byte is read up to the first wrong.
    for (const char want : {'\\', 'u'}) {
      if (i_ >= t_.size() || t_[i_] != want) {
        fail_at(GrammarError::Surrogate, i_);
        return 0;
      }
      ++i_;
    }
    std::uint32_t low = 0;
    if (!hex4(low)) return 0;
    if (low < 0xDC00 || low > 0xDFFF) {
      fail_at(GrammarError::Surrogate, i_ - 1);
      return 0;
    }
    // For D83D followed by DE00 this is 0x10000 + 0xF400 + 0x200 = 0x1F600, written below as F0 9F
    // 98 80.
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

// Expects i_ just behind the backslash. The result is the number of bytes written to out, 0 on
// failure.
std::size_t ReaderCore::escape(char out[4]) {
  if (i_ >= t_.size()) {
    fail_at(GrammarError::Escape, t_.size());
    return 0;
  }
  const char e = t_[i_++];
  switch (e) {
    case '"': case '\\': case '/': out[0] = e; return 1;
    case 'b': out[0] = '\b'; return 1;
    case 'f': out[0] = '\f'; return 1;
    case 'n': out[0] = '\n'; return 1;
    case 'r': out[0] = '\r'; return 1;
    case 't': out[0] = '\t'; return 1;
    case 'u': return unicode_escape(out);
    default:
      fail_at(GrammarError::Escape, i_ - 1);
      return 0;
  }
}

}  // namespace grammar_detail

namespace {

// Relaxed order is enough for this count, since no other data is published through it.
std::atomic<std::uint64_t> g_library_reads{0};

std::string_view phrase(GrammarError what) {
  switch (what) {
    case GrammarError::Trailing: return "trailing characters";
    case GrammarError::EofValue: return "EOF while parsing a value";
    case GrammarError::EofObject: return "EOF while parsing an object";
    case GrammarError::EofList: return "EOF while parsing a list";
    case GrammarError::EofString: return "EOF while parsing a string";
    case GrammarError::BadUtf8: return "invalid UTF-8 in string";
    case GrammarError::Control: return "control character (\\u0000-\\u001F) found while parsing a string";
    case GrammarError::Surrogate: return "invalid unicode code point";
    case GrammarError::Escape: return "invalid escape";
    case GrammarError::Number: return "invalid number";
    case GrammarError::ExpectedValue: return "expected value";
    case GrammarError::ExpectedColon: return "expected `:`";
    case GrammarError::ExpectedCommaOrBracket: return "expected `,` or `]`";
    case GrammarError::ExpectedCommaOrBrace: return "expected `,` or `}`";
    case GrammarError::KeyMustBeString: return "key must be a string";
    case GrammarError::TooDeep: return "recursion limit exceeded";
    case GrammarError::NumberTooLong: return "number too long";
  }
  return "invalid JSON";
}

}  // namespace

void append_line_column(std::string& out, std::string_view text, std::size_t stop) {
  const std::size_t end = std::min(stop, text.size());
  const std::size_t scan = stop <= text.size() && end > 0 ? end - 1 : end;
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < scan; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  const std::size_t column = end - std::min(end, line_start);
  out += " at line ";
  out += std::to_string(line);
  out += " column ";
  out += std::to_string(column);
}

std::string failure_text(std::string_view text, const GrammarFailure& f) {
  // Made in one allocation: the longest phrase and two numbers of 20 digits fit.
  std::string out;
  out.reserve(128);
  out += phrase(f.what);
  // The two limit errors carry no position; the second names its bound instead.
  if (f.what == GrammarError::TooDeep) return out;
  if (f.what == GrammarError::NumberTooLong) {
    out += ": more than ";
    out += std::to_string(f.bound);
    out += " bytes";
    return out;
  }
  append_line_column(out, text, f.stop);
  return out;
}

Result<CheckedText, GrammarFailure> check(std::string_view text, GrammarLimits limits) {
  GrammarEvents none;
  return check(text, none, limits);
}

std::uint64_t library_reads() { return g_library_reads.load(std::memory_order_relaxed); }
void count_library_read() { g_library_reads.fetch_add(1, std::memory_order_relaxed); }

Result<nlohmann::json> parse_plain(std::string_view text) {
  // The library itself skips a leading byte order mark and takes a NUL byte for the end of input,
  // so both cases are settled explicitly here.
  auto checked = check(text, GrammarLimits{0, kPlainNumberBytes, /*skip_bom=*/true, /*nul_ends=*/false});
  if (!checked.ok()) return err_text(failure_text(text, checked.error()));
  count_library_read();
  // With exceptions off, a failure comes back as a discarded value; 1e999, for instance, is valid
  // grammar but overflows a double.
  nlohmann::json root = nlohmann::json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  // Only a number no double holds is left to fail here.
  if (root.is_discarded()) return err_text("number out of range");
  return root;
}

}  // namespace orvanta::json
