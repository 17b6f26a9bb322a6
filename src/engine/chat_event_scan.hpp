#pragma once
// The scans of one streamed chat event (an SSE payload of llama-server): choices[0].delta's
// "content" and "reasoning_content", read without building the event.
//
// ChatEventQuickScan reads the usual event shape by hand in one pass; where it meets anything it
// does not settle with certainty it says so, and ChatEventScan, a pass of the JSON library's own
// parser, reads the event. Both follow the document with the same ChatEventPath, so they mark the
// same events for the whole reading.
#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"
#include "util/json_grammar.hpp"

namespace orvanta::engine {

// Where the pieces of a chat event sit: follows the structure of a document as it is read and
// says which strings are pieces. Events it cannot settle alone (a closing event, whose counts are
// read from the whole document; "choices" as an object; a repeated key on the way to a piece,
// where the last one counts) are marked for the whole reading.
class ChatEventPath {
 public:
  enum class Slot { None, Choices, Element, Delta, Content, Reasoning, FinishReason };

  void reset() { *this = ChatEventPath(); }
  bool whole() const { return whole_; }
  // The slot of a string value about to be read.
  Slot pending() const { return next_; }

  void key(std::string_view k) {
    next_ = Slot::None;
    if (depth_ == 1 && k == "choices") {
      claim(kChoices, Slot::Choices);
    } else if (element_depth_ != 0 && depth_ == element_depth_) {
      if (k == "delta") claim(kDelta, Slot::Delta);
      else if (k == "finish_reason") claim(kFinish, Slot::FinishReason);
    } else if (delta_depth_ != 0 && depth_ == delta_depth_) {
      if (k == "content") claim(kContent, Slot::Content);
      else if (k == "reasoning_content") claim(kReasoning, Slot::Reasoning);
    }
  }
  void start_object() {
    const Slot slot = take_slot();
    ++depth_;
    if (slot == Slot::Choices) whole_ = true;  // "0" names a member then
    if (slot == Slot::Element) element_depth_ = depth_;
    if (slot == Slot::Delta) delta_depth_ = depth_;
  }
  void end_object() {
    if (depth_ == element_depth_) element_depth_ = 0;
    if (depth_ == delta_depth_) delta_depth_ = 0;
    --depth_;
  }
  void start_array() {
    const Slot slot = take_slot();
    ++depth_;
    if (slot == Slot::Choices) {
      choices_depth_ = depth_;
      choices_index_ = 0;
    }
  }
  void end_array() {
    if (depth_ == choices_depth_) choices_depth_ = 0;
    --depth_;
  }
  // A value that is no string, object or array.
  void scalar() {
    if (next_ == Slot::None && choices_depth_ != 0 && depth_ == choices_depth_) ++choices_index_;
    next_ = Slot::None;
  }
  // A string value; returns the slot it fills.
  Slot string(std::string_view s) {
    const Slot slot = next_;
    if (slot == Slot::FinishReason && (s == "stop" || s == "length")) whole_ = true;
    scalar();
    return slot;
  }

 private:
  static constexpr unsigned kChoices = 1, kDelta = 2, kFinish = 4, kContent = 8, kReasoning = 16;

  // A key on the way to a piece: a second one hands the event to the whole reading.
  void claim(unsigned bit, Slot slot) {
    if (seen_ & bit) whole_ = true;
    seen_ |= bit;
    next_ = slot;
  }
  // The slot of the value about to start: set by its key, or the first element of "choices".
  Slot take_slot() {
    Slot s = next_;
    next_ = Slot::None;
    if (s == Slot::None && choices_depth_ != 0 && depth_ == choices_depth_ && choices_index_++ == 0) s = Slot::Element;
    return s;
  }

  bool whole_ = false;
  int depth_ = 0, choices_depth_ = 0, element_depth_ = 0, delta_depth_ = 0;
  std::size_t choices_index_ = 0;
  unsigned seen_ = 0;
  Slot next_ = Slot::None;
};

// The JSON library's SAX pass over a text the grammar holds: it checks the document exactly as a
// whole parse does.
class ChatEventScan final : public json::json::json_sax_t {
 public:
  enum class Outcome { Pieces, Whole, Invalid };

  Outcome scan(std::string_view payload) {
    content_.clear();
    reasoning_.clear();
    has_content_ = has_reasoning_ = false;
    path_.reset();
    // Read as the library reads by itself: a byte order mark skipped, a NUL byte the end.
    const bool ok = json::sax_read(payload, this, json::GrammarLimits{0, 0, /*skip_bom=*/true, /*nul_ends=*/true});
    if (!ok) return Outcome::Invalid;
    return path_.whole() ? Outcome::Whole : Outcome::Pieces;
  }

  // Non-empty pieces, as the whole reading finds them.
  std::optional<std::string_view> content() const {
    if (!has_content_ || content_.empty()) return std::nullopt;
    return std::string_view(content_);
  }
  std::optional<std::string_view> reasoning() const {
    if (!has_reasoning_ || reasoning_.empty()) return std::nullopt;
    return std::string_view(reasoning_);
  }

  bool null() override { return scalar(); }
  bool boolean(bool) override { return scalar(); }
  bool number_integer(number_integer_t) override { return scalar(); }
  bool number_unsigned(number_unsigned_t) override { return scalar(); }
  bool number_float(number_float_t, const string_t&) override { return scalar(); }
  bool binary(binary_t&) override { return scalar(); }
  bool string(string_t& s) override {
    switch (path_.string(s)) {
      case ChatEventPath::Slot::Content:
        content_.assign(s);
        has_content_ = true;
        break;
      case ChatEventPath::Slot::Reasoning:
        reasoning_.assign(s);
        has_reasoning_ = true;
        break;
      default:
        break;
    }
    return true;
  }
  bool start_object(std::size_t) override {
    path_.start_object();
    return true;
  }
  bool end_object() override {
    path_.end_object();
    return true;
  }
  bool start_array(std::size_t) override {
    path_.start_array();
    return true;
  }
  bool end_array() override {
    path_.end_array();
    return true;
  }
  bool key(string_t& k) override {
    path_.key(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  bool scalar() {
    path_.scalar();
    return true;
  }

  std::string content_, reasoning_;
  bool has_content_ = false, has_reasoning_ = false;
  ChatEventPath path_;
};

// A hand-written single pass over the usual event: a JSON object, checked as strictly as the
// library checks it, whose strings use no \u escapes and whose numbers have no exponent. Settles
// an event as Pieces or Whole, or returns none (an invalid document, a \u escape, an escape in a
// key, a number with an exponent or of more than 64 characters, a document that is not an
// object, nesting past kMaxDepth): ChatEventScan reads it then. Pieces are views into the payload
// or, where they hold escapes, into buffers of the scan, valid until the next scan.
class ChatEventQuickScan {
 public:
  static constexpr int kMaxDepth = 32;

  std::optional<ChatEventScan::Outcome> scan(std::string_view payload);

  std::optional<std::string_view> content() const {
    if (!has_content_ || content_.empty()) return std::nullopt;
    return content_;
  }
  std::optional<std::string_view> reasoning() const {
    if (!has_reasoning_ || reasoning_.empty()) return std::nullopt;
    return reasoning_;
  }

 private:
  void skip_space();
  bool value(int depth);
  bool object(int depth);
  bool array(int depth);
  bool string_value();
  bool key();
  // Reads a string whose opening quote is at p_: its raw bytes and whether it holds escapes.
  bool string_body(std::string_view& raw, bool& escaped);
  bool number();
  bool literal(std::string_view word);

  const char* p_ = nullptr;
  const char* end_ = nullptr;
  ChatEventPath path_;
  std::string_view content_, reasoning_;
  bool has_content_ = false, has_reasoning_ = false;
  std::string content_buf_, reasoning_buf_, finish_buf_;
};

}  // namespace orvanta::engine
