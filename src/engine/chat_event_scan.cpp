/*
 * Walks the payload once by recursive descent, checking the JSON grammar while it reports keys,
 * containers and values to path_, which tells which strings are pieces. scan resets the cursor,
 * path and results, then object, array and value call one another, moving p_ past what they
 * accept. A false goes straight up without backtracking, and scan turns it into none. Pieces met
 * before such a stop stay stored, so content() and reasoning() count only after a scan that
 * returned an outcome.
 */
#include "engine/chat_event_scan.hpp"

namespace orvanta::engine {

namespace {

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The length of the well-formed UTF-8 sequence starting at p (a byte of 0x80 or more), or 0. The
// ranges are those of well-formed sequences: no overlong forms, no surrogates, nothing past
// U+10FFFF.
std::size_t utf8_sequence(const char* p, const char* end) {
  // Reads without a bounds check, so the tests of room must come before any b(1) to b(3).
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(p[i]); };
  const std::size_t room = static_cast<std::size_t>(end - p);
  const unsigned char c = b(0);
  if (c >= 0xC2 && c <= 0xDF) return room >= 2 && is_continuation(b(1)) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (room < 3) return 0;
    // Narrows the second byte for two leads: E0 9F BF would be an overlong U+07FF, and ED A0 80
    // the surrogate U+D800.
    const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    return b(1) >= lo && b(1) <= hi && is_continuation(b(2)) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (room < 4) return 0;
    // Likewise F0 8F BF BF would be an overlong U+FFFF, and F4 90 80 80 would give U+110000.
    const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    return b(1) >= lo && b(1) <= hi && is_continuation(b(2)) && is_continuation(b(3)) ? 4 : 0;
  }
  return 0;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The text of a string read by string_body, its simple escapes replaced.
void unescape(std::string_view raw, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const std::size_t esc = raw.find('\\', i);
    if (esc == std::string_view::npos) {
      out.append(raw.substr(i));
      break;
    }
    out.append(raw.substr(i, esc - i));
    // In range because string_body accepts a backslash only together with the byte after it.
    char c = raw[esc + 1];
    switch (c) {
      case 'b': c = '\b'; break;
      case 'f': c = '\f'; break;
      case 'n': c = '\n'; break;
      case 'r': c = '\r'; break;
      case 't': c = '\t'; break;
      default: break;  // '"', '\\', '/'
    }
    out.push_back(c);
    // With the loop's ++i this passes the escaped character, so in a\\n the second backslash
    // starts no new escape and the n stays a letter.
    i = esc + 1;
  }
}

}  // namespace

std::optional<ChatEventScan::Outcome> ChatEventQuickScan::scan(std::string_view payload) {
  p_ = payload.data();
  end_ = p_ + payload.size();
  path_.reset();
  content_ = reasoning_ = {};
  has_content_ = has_reasoning_ = false;
  skip_space();
  if (p_ == end_ || *p_ != '{') return std::nullopt;
  if (!object(1)) return std::nullopt;
  skip_space();
  // Anything but white space after the closing brace makes the document invalid.
  if (p_ != end_) return std::nullopt;
  return path_.whole() ? ChatEventScan::Outcome::Whole : ChatEventScan::Outcome::Pieces;
}

void ChatEventQuickScan::skip_space() {
  while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
}

// depth is that of the enclosing container, so at depth 32 plain values still pass but a further
// object or array is refused, which bounds the recursion.
bool ChatEventQuickScan::value(int depth) {
  if (p_ == end_) return false;
  switch (*p_) {
    case '{':
      return depth < kMaxDepth && object(depth + 1);
    case '[':
      return depth < kMaxDepth && array(depth + 1);
    case '"':
      return string_value();
    case 't':
      return literal("true");
    case 'f':
      return literal("false");
    case 'n':
      return literal("null");
    default:
      return number();
  }
}

bool ChatEventQuickScan::object(int depth) {
  ++p_;  // '{'
  path_.start_object();
  skip_space();
  // Only an object's start may meet the closing brace here; after a comma key() must find a quote,
  // so {"a":1,} fails.
  if (p_ != end_ && *p_ == '}') {
    ++p_;
    path_.end_object();
    return true;
  }
  for (;;) {
    if (!key()) return false;
    skip_space();
    if (p_ == end_ || *p_ != ':') return false;
    ++p_;
    skip_space();
    if (!value(depth)) return false;
    skip_space();
    if (p_ == end_) return false;
    if (*p_ == '}') {
      ++p_;
      path_.end_object();
      return true;
    }
    if (*p_ != ',') return false;
    ++p_;
    skip_space();
  }
}

bool ChatEventQuickScan::array(int depth) {
  ++p_;  // '['
  path_.start_array();
  skip_space();
  if (p_ != end_ && *p_ == ']') {
    ++p_;
    path_.end_array();
    return true;
  }
  for (;;) {
    // After a comma a closing bracket falls through to number(), which refuses it, so [1,] fails.
    if (!value(depth)) return false;
    skip_space();
    if (p_ == end_) return false;
    if (*p_ == ']') {
      ++p_;
      path_.end_array();
      return true;
    }
    if (*p_ != ',') return false;
    ++p_;
    skip_space();
  }
}

bool ChatEventQuickScan::key() {
  if (p_ == end_ || *p_ != '"') return false;
  std::string_view raw;
  bool escaped = false;
  // path_ compares names with raw bytes, which for an escaped key are not the decoded name.
  if (!string_body(raw, escaped) || escaped) return false;
  path_.key(raw);
  return true;
}

bool ChatEventQuickScan::string_value() {
  std::string_view raw;
  bool escaped = false;
  if (!string_body(raw, escaped)) return false;
  std::string* buf = nullptr;
  // Asked before path_.string(), which clears the pending slot. The finish reason needs decoding
  // too, since path_ compares it with fixed words.
  switch (path_.pending()) {
    case ChatEventPath::Slot::Content: buf = &content_buf_; break;
    case ChatEventPath::Slot::Reasoning: buf = &reasoning_buf_; break;
    case ChatEventPath::Slot::FinishReason: buf = &finish_buf_; break;
    default: break;
  }
  std::string_view text = raw;
  // Strings outside these slots are never decoded, and unescaped ones stay views into the payload.
  if (escaped && buf) {
    unescape(raw, *buf);
    text = *buf;
  }
  switch (path_.string(text)) {
    case ChatEventPath::Slot::Content:
      content_ = text;
      has_content_ = true;
      break;
    case ChatEventPath::Slot::Reasoning:
      reasoning_ = text;
      has_reasoning_ = true;
      break;
    default:
      break;
  }
  return true;
}

bool ChatEventQuickScan::string_body(std::string_view& raw, bool& escaped) {
  const char* start = ++p_;  // '"'
  escaped = false;
  for (;;) {
    // Runs over plain ASCII; the checks below handle the byte that stopped it.
    while (p_ != end_) {
      const auto c = static_cast<unsigned char>(*p_);
      if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
      ++p_;
    }
    if (p_ == end_) return false;
    const auto c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      raw = std::string_view(start, static_cast<std::size_t>(p_ - start));
      ++p_;
      return true;
    }
    if (c == '\\') {
      if (end_ - p_ < 2) return false;
      switch (p_[1]) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
          break;
        default:
          return false;  // \u and anything invalid
      }
      escaped = true;
      // Stepping over both bytes keeps an escaped quote from ending the string.
      p_ += 2;
      continue;
    }
    if (c < 0x20) return false;
    const std::size_t n = utf8_sequence(p_, end_);
    if (n == 0) return false;
    p_ += n;
  }
}

bool ChatEventQuickScan::number() {
  const char* start = p_;
  if (*p_ == '-') ++p_;
  if (p_ == end_) return false;
  // A leading zero stands alone: of 01 the 1 is left over, and the enclosing object or array
  // refuses it.
  if (*p_ == '0') {
    ++p_;
  } else if (*p_ >= '1' && *p_ <= '9') {
    while (p_ != end_ && is_digit(*p_)) ++p_;
  } else {
    return false;
  }
  if (p_ != end_ && *p_ == '.') {
    ++p_;
    if (p_ == end_ || !is_digit(*p_)) return false;
    while (p_ != end_ && is_digit(*p_)) ++p_;
  }
  // An exponent may take the value past what a double holds, which the library refuses; and a
  // long number of digits alone may too.
  if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) return false;
  // Sign and decimal point count as well: 64 characters pass, 65 do not.
  if (p_ - start > 64) return false;
  path_.scalar();
  return true;
}

bool ChatEventQuickScan::literal(std::string_view word) {
  // The length is tested first so the comparison stays inside the payload. Of truex the x remains
  // for the enclosing container to refuse.
  if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
  p_ += word.size();
  // Drops the slot its key had set, so "content":null leaves has_content_ unset.
  path_.scalar();
  return true;
}

}  // namespace orvanta::engine
