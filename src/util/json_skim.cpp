#include "util/json_skim.hpp"

#include <algorithm>

#include "util/json_grammar.hpp"

namespace orvanta::json {

namespace {

// Decoded bytes kept as far as a bound: a run of ASCII is cut at it, a character that does not fit
// whole is left out, and the size counts everything.
struct Head {
  std::string* out = nullptr;  // none: only the size is counted
  std::size_t cap = 0;
  bool cut = false;
  void put(const char* p, std::size_t len, bool one_char) {
    if (!out || cut) return;
    const std::size_t room = cap - out->size();
    if (len > room) {
      cut = true;
      if (one_char) return;
      len = room;
    }
    out->append(p, len);
  }
};

// What skim_members keeps while the grammar reads the text: of the document's own object, the
// key of each member (as far as the longest asked for) and, for a key asked for, its value.
class SkimEvents : public GrammarEvents {
 public:
  SkimEvents(const std::vector<std::string_view>& keys, std::size_t max_string_bytes)
      : keys_(keys), max_string_(max_string_bytes), slots_(keys.size()), found_(keys.size(), 0) {
    for (auto k : keys) longest_key_ = std::max(longest_key_, k.size());
  }

  void value(std::size_t depth, std::size_t) {
    kept_ = nullptr;
    if (depth == 1 && pending_ < slots_.size()) {
      kept_ = &slots_[pending_];
      found_[pending_] = 1;
      kept_->is_string = false;
      kept_->head.clear();
      kept_->bytes = 0;
    }
    pending_ = kNone;
  }
  bool string_begins(bool is_key, std::size_t depth) {
    if (depth != 1) return false;
    if (is_key) {
      key_.clear();
      head_ = Head{&key_, longest_key_};
      in_key_ = true;
      return true;
    }
    if (!kept_) return false;
    kept_->is_string = true;
    head_ = Head{&kept_->head, max_string_};
    in_key_ = false;
    return true;
  }
  void piece(const char* p, std::size_t n, bool one_char) { head_.put(p, n, one_char); }
  void string_ends(std::size_t bytes) {
    if (!in_key_) {
      kept_->bytes = bytes;
      return;
    }
    pending_ = kNone;
    if (bytes == key_.size())
      for (std::size_t k = 0; k < keys_.size(); ++k)
        if (keys_[k] == key_) pending_ = k;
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
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  const std::vector<std::string_view>& keys_;
  std::size_t max_string_;
  std::size_t longest_key_ = 0;
  std::vector<SkimmedMember> slots_;  // the last member of each key, by the key's index
  std::vector<char> found_;
  std::string key_;                   // the key just read, as far as the longest asked for
  std::size_t pending_ = kNone;       // the index of the key whose value comes next
  SkimmedMember* kept_ = nullptr;     // the member whose value is being read
  Head head_;
  bool in_key_ = false;
};

}  // namespace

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
  // Only an object is skimmed.
  const std::size_t first = text.find_first_not_of(" \t\n\r");
  if (first == std::string_view::npos || text[first] != '{') return err_text("invalid JSON");
  SkimEvents events(keys, max_string_bytes);
  if (!check(text, events, GrammarLimits{}).ok()) return err_text("invalid JSON");
  return events.take();
}

}  // namespace orvanta::json
