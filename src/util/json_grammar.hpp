#pragma once
// The JSON grammar of every text the program reads from outside, in one place.
//
// GrammarReader reads a text once, front to back, by the grammar the JSON library's strict
// reader holds a document to (RFC 8259: one value, white space around it, UTF-8 and escapes
// checked; no byte order mark, no NUL byte, no comments; a reader may ask for the library's own
// edges, GrammarLimits). What it keeps does not grow with the
// text: its position, a bit per open container (at most max_depth of them when a depth is set)
// and what its listener keeps. A text it refuses fails with a text of its own: what was
// expected and where (line and column), never any of the text's bytes, so a failure costs the
// same whatever the text holds.
//
// The JSON library is reached only through this file, and only with a text the reader accepted
// (CheckedText): its own way out of a text it refuses builds a message from everything it kept
// of the text, several times over.
#include <array>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace orvanta::json {

// Why a text is no document, in the order the reader meets it.
enum class GrammarError : std::uint8_t {
  Trailing,                // something after the document's value
  EofValue,                // the text ends where its value should be
  EofObject,               // the text ends inside an object
  EofList,                 // the text ends inside an array
  EofString,               // the text ends inside a string
  BadUtf8,                 // a string holds bytes that are no UTF-8
  Control,                 // a string holds a control character
  Surrogate,               // a \u escape names half a surrogate pair
  Escape,                  // a backslash not followed by an escape
  Number,                  // a number broken off
  ExpectedValue,
  ExpectedColon,
  ExpectedCommaOrBracket,  // in an array
  ExpectedCommaOrBrace,    // in an object
  KeyMustBeString,
  TooDeep,                 // more containers open than the reader's depth
  NumberTooLong,           // a number's text longer than the reader's bound
};

// Where and why the reader stopped. `stop` counts the bytes read up to and including the one
// that failed (the text's end counts as one byte past it).
struct GrammarFailure {
  GrammarError what = GrammarError::ExpectedValue;
  std::size_t stop = 0;
  std::size_t bound = 0;  // of NumberTooLong: the reader's bound
  // Refused for a limit of the reader (depth, a number's length), not for the grammar.
  bool beyond_limits() const { return what == GrammarError::TooDeep || what == GrammarError::NumberTooLong; }
};

// The failure's one-line text: "expected value at line 1 column 9", "recursion limit exceeded".
std::string failure_text(std::string_view text, const GrammarFailure& f);
// Appends " at line L column C" of the last byte read when `stop` bytes were (the text's end: its
// last byte).
void append_line_column(std::string& out, std::string_view text, std::size_t stop);

struct GrammarLimits {
  std::size_t max_depth = 0;         // containers open at once; 0: any nesting (a bit a level)
  std::size_t max_number_bytes = 0;  // the longest number's text; 0: any
  // The edges of a text as the JSON library takes them by itself, for the readers that always
  // took them so: a byte order mark at the start skipped; a NUL byte where a token starts taken
  // for the text's end, what follows unread. The tree's reader takes neither.
  bool skip_bom = false;
  bool nul_ends = false;
};

// What a listener is told while a text is read; a listener derives from this and hides what it
// wants. Depth counts the containers open around a value (0 for the document's own value).
struct GrammarEvents {
  enum class Token : std::uint8_t { String, Number, Literal };
  // A value begins at byte `at`.
  void value(std::size_t /*depth*/, std::size_t /*at*/) {}
  // A container opened (after value()), `depth` now counting it, or closed.
  void open(bool /*is_object*/, std::size_t /*depth*/) {}
  void close() {}
  // A string or key begins; true asks for its decoded bytes, handed over in pieces.
  bool string_begins(bool /*is_key*/, std::size_t /*depth*/) { return false; }
  // Decoded bytes of the string; `one_char` when they are one character (never to be cut).
  void piece(const char* /*p*/, std::size_t /*n*/, bool /*one_char*/) {}
  // The string ended, `bytes` decoded in all.
  void string_ends(std::size_t /*bytes*/) {}
  // A scalar token read whole: bytes [begin, end) of the text.
  void token(Token /*kind*/, std::size_t /*begin*/, std::size_t /*end*/) {}
};

// A text the grammar holds: only check() makes one, and only such a text reaches the library.
class CheckedText {
 public:
  std::string_view text() const { return text_; }

 private:
  explicit CheckedText(std::string_view t) : text_(t) {}
  template <class Events>
  friend Result<CheckedText, GrammarFailure> check(std::string_view text, Events& events, GrammarLimits limits);
  std::string_view text_;
};

namespace grammar_detail {

// The reader's state and the parts of it that know no listener (json_grammar.cpp).
class ReaderCore {
 protected:
  ReaderCore(std::string_view text, GrammarLimits limits) : t_(text), limits_(limits) {}

  // A token as the scan reads it. Bad: a byte no token starts with, or a literal broken off
  // (whatever the place expected is what failed); Error: a string or number broken off, or a
  // number past its bound (failure_ says which).
  enum class Tok : std::uint8_t {
    End, Nul, OpenArray, OpenObject, CloseArray, CloseObject, Colon, Comma, String, Number, Literal, Bad, Error
  };
  // Where the reader is in the grammar, naming the token it reads next.
  enum class Want : std::uint8_t { Value, FirstValue, FirstKey, Key, Colon, NextInArray, NextInObject, End };

  void skip_ws() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r')) ++i_;
  }
  // Fails with `what`, the byte at `at` the last one read (the text's end: one past it).
  bool fail_at(GrammarError what, std::size_t at) {
    failure_ = GrammarFailure{what, at + 1};
    i_ = at + 1;
    return false;
  }
  bool in_object() const;
  bool push(bool is_object);
  void pop() { --depth_; }
  // The failure of token `tok`, whole, where `want` names another.
  GrammarError unexpected(Want want, Tok tok) const;
  // What a text starting with part of a byte order mark reads of it before it fails.
  Tok partial_bom();
  // A number at i_, read whole; false (failure set) for a broken one.
  bool number();
  // A literal at i_ (true, false, null); false for a broken one, i_ past the byte that differs.
  bool literal();
  // One well-formed UTF-8 character at i_: its bytes, 0 (failure set) for none.
  std::size_t utf8_char();
  // Four hexadecimal digits at i_; false (failure set) at a byte that is none.
  bool hex4(std::uint32_t& out);
  // The escape after a backslash at i_, decoded into `out`; its bytes, 0 (failure set) for none.
  std::size_t escape(char out[4]);
  std::size_t unicode_escape(char out[4]);

  std::string_view t_;
  GrammarLimits limits_;
  std::size_t i_ = 0;
  std::size_t depth_ = 0;
  std::array<std::uint64_t, 2> near_{};  // the first 128 levels: set for an object
  std::vector<std::uint64_t> far_;       // the levels past them, when the depth is not limited
  GrammarFailure failure_;
};

template <class Events>
class GrammarReader : ReaderCore {
 public:
  GrammarReader(std::string_view text, Events& events, GrammarLimits limits) : ReaderCore(text, limits), ev_(events) {}

  bool read() {
    // The library skips a byte order mark; here a document starts with its value or white space,
    // unless the reader was asked for the library's edges.
    if (t_.substr(0, 3) == "\xEF\xBB\xBF") {
      if (!limits_.skip_bom) {
        failure_ = GrammarFailure{GrammarError::ExpectedValue, 1};
        return false;
      }
      i_ = 3;
    }
    Want want = Want::Value;
    for (;;) {
      skip_ws();
      Tok tok = scan(want);
      if (tok == Tok::Nul && limits_.nul_ends) tok = Tok::End;
      if (want == Want::End) {
        if (tok == Tok::End) return true;
        failure_ = GrammarFailure{GrammarError::Trailing, i_};
        return false;
      }
      if (tok == Tok::Error) return false;
      if (!step(want, tok)) {
        // (A container past the depth has said so already.)
        if (failure_.what != GrammarError::TooDeep) failure_ = GrammarFailure{unexpected(want, tok), i_};
        return false;
      }
    }
  }
  const GrammarFailure& failure() const { return failure_; }

 private:
  // Acts on one whole token read in state `want`; false where the grammar does not take it there.
  bool step(Want& want, Tok tok) {
    switch (want) {
      case Want::FirstValue:
        if (tok == Tok::CloseArray) return closed(want);
        [[fallthrough]];
      case Want::Value:
        return value(want, tok);
      case Want::FirstKey:
        if (tok == Tok::CloseObject) return closed(want);
        [[fallthrough]];
      case Want::Key:
        if (tok != Tok::String) return false;
        want = Want::Colon;
        return true;
      case Want::Colon:
        if (tok != Tok::Colon) return false;
        want = Want::Value;
        return true;
      case Want::NextInArray:
      case Want::NextInObject: {
        const bool object = want == Want::NextInObject;
        if (tok == Tok::Comma) {
          want = object ? Want::Key : Want::Value;
          return true;
        }
        if (tok != (object ? Tok::CloseObject : Tok::CloseArray)) return false;
        return closed(want);
      }
      case Want::End: break;
    }
    return false;
  }

  bool value(Want& want, Tok tok) {
    switch (tok) {
      case Tok::OpenArray:
      case Tok::OpenObject: {
        const bool object = tok == Tok::OpenObject;
        if (!push(object)) {
          failure_ = GrammarFailure{GrammarError::TooDeep, i_};
          return false;
        }
        ev_.open(object, depth_);
        want = object ? Want::FirstKey : Want::FirstValue;
        return true;
      }
      case Tok::String:
      case Tok::Number:
      case Tok::Literal:
        next_after_value(want);
        return true;
      default:
        return false;
    }
  }
  bool closed(Want& want) {
    pop();
    ev_.close();
    next_after_value(want);
    return true;
  }
  void next_after_value(Want& want) const {
    want = depth_ == 0 ? Want::End : in_object() ? Want::NextInObject : Want::NextInArray;
  }

  // The next token at i_, read whole, i_ past it (past the byte that broke it off, or one past
  // the text's end).
  Tok scan(Want want) {
    const std::size_t at = i_;
    if (at >= t_.size()) {
      i_ = t_.size() + 1;
      return Tok::End;
    }
    const char c = t_[at];
    if (want == Want::Value || (want == Want::FirstValue && c != ']')) ev_.value(depth_, at);
    switch (c) {
      case '[': ++i_; return Tok::OpenArray;
      case '{': ++i_; return Tok::OpenObject;
      case ']': ++i_; return Tok::CloseArray;
      case '}': ++i_; return Tok::CloseObject;
      case ':': ++i_; return Tok::Colon;
      case ',': ++i_; return Tok::Comma;
      case '\0': ++i_; return Tok::Nul;
      case '"': return string(want == Want::Key || want == Want::FirstKey) ? Tok::String : Tok::Error;
      case 't': case 'f': case 'n':
        if (!literal()) return Tok::Bad;
        ev_.token(GrammarEvents::Token::Literal, at, i_);
        return Tok::Literal;
      default: break;
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      if (!number()) return Tok::Error;
      if (limits_.max_number_bytes && i_ - at > limits_.max_number_bytes) {
        failure_ = GrammarFailure{GrammarError::NumberTooLong, i_, limits_.max_number_bytes};
        return Tok::Error;
      }
      ev_.token(GrammarEvents::Token::Number, at, i_);
      return Tok::Number;
    }
    if (at == 0 && static_cast<unsigned char>(c) == 0xEF) return partial_bom();
    ++i_;
    return Tok::Bad;
  }

  // A string at i_ (its opening quote), read whole, its decoded bytes handed to the listener when
  // it asks for them.
  bool string(bool is_key) {
    const std::size_t at = i_++;
    const bool keep = ev_.string_begins(is_key, depth_);
    std::size_t n = 0;
    for (;;) {
      if (i_ >= t_.size()) return fail_at(GrammarError::EofString, t_.size());
      const unsigned char c = static_cast<unsigned char>(t_[i_]);
      if (c == '"') break;
      if (c == '\\') {
        ++i_;
        char decoded[4];
        const std::size_t len = escape(decoded);
        if (len == 0) return false;
        n += len;
        if (keep) ev_.piece(decoded, len, true);
      } else if (c < 0x20) {
        return fail_at(GrammarError::Control, i_);
      } else if (c < 0x80) {
        std::size_t j = i_ + 1;
        while (j < t_.size() && static_cast<unsigned char>(t_[j]) >= 0x20 && static_cast<unsigned char>(t_[j]) < 0x80 &&
               t_[j] != '"' && t_[j] != '\\')
          ++j;
        n += j - i_;
        if (keep) ev_.piece(t_.data() + i_, j - i_, false);
        i_ = j;
      } else {
        const std::size_t len = utf8_char();
        if (len == 0) return false;
        n += len;
        if (keep) ev_.piece(t_.data() + i_, len, true);
        i_ += len;
      }
    }
    ++i_;
    ev_.token(GrammarEvents::Token::String, at, i_);
    if (keep) ev_.string_ends(n);
    return true;
  }

  Events& ev_;
};

}  // namespace grammar_detail

// Reads the whole text by the grammar, telling `events` what it meets; the text, checked, or
// where and why it is no document.
template <class Events>
Result<CheckedText, GrammarFailure> check(std::string_view text, Events& events, GrammarLimits limits) {
  grammar_detail::GrammarReader<Events> reader(text, events, limits);
  if (!reader.read()) return make_err(reader.failure());
  return CheckedText(text);
}
Result<CheckedText, GrammarFailure> check(std::string_view text, GrammarLimits limits = {});

// The library's SAX pass over a text once the grammar accepts it (at `limits`); false for a text it
// refuses, which the library never sees, or where `sax` stops.
template <class Sax>
bool sax_read(std::string_view text, Sax* sax, GrammarLimits limits = {});

// How many times the library was handed a text, for the checks that it only ever sees checked
// ones.
std::uint64_t library_reads();
void count_library_read();

// The JSON library's SAX pass over a checked text. Of the library's own failures only a number no
// double holds is left (its text at most the reader's bound on numbers, when one was set).
template <class Sax>
bool library_sax_parse(const CheckedText& checked, Sax* sax) {
  const std::string_view t = checked.text();
  count_library_read();
  return nlohmann::json::sax_parse(t.data(), t.data() + t.size(), sax, nlohmann::json::input_format_t::json,
                                   /*strict=*/true, /*ignore_comments=*/false);
}

template <class Sax>
bool sax_read(std::string_view text, Sax* sax, GrammarLimits limits) {
  auto checked = check(text, limits);
  return checked.ok() && library_sax_parse(checked.value(), sax);
}

// The JSON library's own tree of a text, for readers that walk a large document once and need
// none of the record rules (duplicate keys, integer kinds): the grammar first, any nesting, a
// number's text at most kPlainNumberBytes, a byte order mark skipped as the library skips it, no
// NUL byte; a failure is failure_text().
inline constexpr std::size_t kPlainNumberBytes = 4096;
Result<nlohmann::json> parse_plain(std::string_view text);

}  // namespace orvanta::json
