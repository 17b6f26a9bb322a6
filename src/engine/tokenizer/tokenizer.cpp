#include "engine/tokenizer/tokenizer.hpp"

#include <oniguruma.h>
#include <utf8proc.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <queue>
#include <unordered_map>

#include "util/fs.hpp"
#include "util/json_grammar.hpp"
#include "util/text.hpp"

namespace orvanta::engine::tokenizer {

namespace {

using nlohmann::json;

// --- UTF-8 ---------------------------------------------------------------------------------------

// Length of the UTF-8 sequence that starts with byte c (1 for stray bytes).
std::size_t utf8_len(unsigned char c) {
  if (c < 0x80) return 1;
  if ((c >> 5) == 0x6) return 2;
  if ((c >> 4) == 0xE) return 3;
  if ((c >> 3) == 0x1E) return 4;
  return 1;
}

// Decodes one code point at s[i] (valid UTF-8 assumed); advances i.
char32_t decode_one(std::string_view s, std::size_t& i) {
  const auto c = static_cast<unsigned char>(s[i]);
  std::size_t n = std::min(utf8_len(c), s.size() - i);
  char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += n;
  return cp;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The byte-level alphabet: every byte has a printable stand-in character, and vocabularies of
// byte-level models are written in those characters.
struct ByteAlphabet {
  std::array<char32_t, 256> to_char{};
  std::unordered_map<char32_t, unsigned char> to_byte;
  ByteAlphabet() {
    std::array<bool, 256> direct{};
    for (int b = '!'; b <= '~'; ++b) direct[b] = true;
    for (int b = 0xA1; b <= 0xAC; ++b) direct[b] = true;
    for (int b = 0xAE; b <= 0xFF; ++b) direct[b] = true;
    char32_t next = 256;
    for (int b = 0; b < 256; ++b) {
      to_char[b] = direct[b] ? static_cast<char32_t>(b) : next++;
      to_byte[to_char[b]] = static_cast<unsigned char>(b);
    }
  }
  // The raw bytes a vocabulary entry stands for, or none when it holds other characters.
  std::optional<std::string> decode(std::string_view token) const {
    std::string out;
    std::size_t i = 0;
    while (i < token.size()) {
      auto it = to_byte.find(decode_one(token, i));
      if (it == to_byte.end()) return std::nullopt;
      out.push_back(static_cast<char>(it->second));
    }
    return out;
  }
};

const ByteAlphabet& byte_alphabet() {
  static const ByteAlphabet a;
  return a;
}

// --- regular expressions ---------------------------------------------------------------------------

void init_oniguruma() {
  static std::once_flag once;
  std::call_once(once, [] {
    OnigEncoding encodings[] = {ONIG_ENCODING_UTF8};
    onig_initialize(encodings, 1);
  });
}

// The matching work one encode call may spend in the pre-tokenizer's patterns, in the engine's
// backtracking steps: a fixed part plus a part per byte of text. Patterns of real definitions
// need a few dozen steps per match; a pattern that backtracks without end runs out of it and
// the call fails instead of taking seconds.
constexpr std::uint64_t kRegexStepsBase = 1'000'000;
constexpr std::uint64_t kRegexStepsPerByte = 1024;

// The steps left to one encode call. Every search is first allowed a few steps; a search that
// needs more is run again with four times as many, up to what is left, and every run is charged
// what it was allowed. So the work done stays within the budget (and within 4/3 of it counting
// the repeated runs), while the charge is at most a small multiple of the work needed.
class RegexBudget {
 public:
  static constexpr std::uint64_t kFirstTry = 64;
  explicit RegexBudget(std::uint64_t steps) : total_(steps), left_(steps) {}
  std::uint64_t total() const { return total_; }
  std::uint64_t left() const { return left_; }
  // Reserves the allowance of the next run (after one that was allowed `previous`); zero when
  // nothing is left.
  std::uint64_t next_allowance(std::uint64_t previous) {
    std::uint64_t want = previous == 0 ? kFirstTry : previous * 4;
    std::uint64_t give = std::min(want, left_);
    left_ -= give;
    return give;
  }

 private:
  std::uint64_t total_;
  std::uint64_t left_;
};

enum class SearchEnd { Done, OutOfSteps, Failed };

// A compiled pattern; searching a compiled pattern from several threads is safe.
class Regex {
 public:
  static Result<std::unique_ptr<Regex>> compile(std::string_view pattern) {
    init_oniguruma();
    regex_t* reg = nullptr;
    OnigErrorInfo info{};
    const auto* p = reinterpret_cast<const OnigUChar*>(pattern.data());
    int r = onig_new(&reg, p, p + pattern.size(), ONIG_OPTION_NONE, ONIG_ENCODING_UTF8, ONIG_SYNTAX_DEFAULT, &info);
    if (r != ONIG_NORMAL) {
      OnigUChar buf[ONIG_MAX_ERROR_MESSAGE_LEN];
      onig_error_code_to_str(buf, r, &info);
      return err_text(fmt::format("invalid pattern {:?}: {}", pattern, reinterpret_cast<const char*>(buf)));
    }
    return std::unique_ptr<Regex>(new Regex(reg));
  }
  ~Regex() { onig_free(reg_); }
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // Calls on_match(begin, end) for every non-empty match, left to right, spending steps of the
  // budget. Failed leaves the engine's error code in *code.
  template <class F>
  SearchEnd for_each_match(std::string_view text, RegexBudget& budget, int* code, F&& on_match) const {
    OnigRegion* region = onig_region_new();
    OnigMatchParam* param = onig_new_match_param();
    const auto* start = reinterpret_cast<const OnigUChar*>(text.data());
    const auto* end = start + text.size();
    std::size_t pos = 0;
    SearchEnd outcome = SearchEnd::Done;
    while (pos <= text.size()) {
      int r = ONIG_MISMATCH;
      for (std::uint64_t allowed = 0;;) {
        allowed = budget.next_allowance(allowed);
        if (allowed == 0) {  // zero would mean "no limit" to the engine
          r = ONIGERR_RETRY_LIMIT_IN_SEARCH_OVER;
          break;
        }
        onig_initialize_match_param(param);
        onig_set_retry_limit_in_match_of_match_param(param, static_cast<unsigned long>(allowed));
        onig_set_retry_limit_in_search_of_match_param(param, static_cast<unsigned long>(allowed));
        r = onig_search_with_param(reg_, start, end, start + pos, end, region, ONIG_OPTION_NONE, param);
        if (r != ONIGERR_RETRY_LIMIT_IN_MATCH_OVER && r != ONIGERR_RETRY_LIMIT_IN_SEARCH_OVER) break;
      }
      if (r == ONIG_MISMATCH) break;
      if (r == ONIGERR_RETRY_LIMIT_IN_MATCH_OVER || r == ONIGERR_RETRY_LIMIT_IN_SEARCH_OVER) {
        outcome = SearchEnd::OutOfSteps;
        break;
      }
      if (r < 0) {
        *code = r;
        outcome = SearchEnd::Failed;
        break;
      }
      const auto b = static_cast<std::size_t>(region->beg[0]);
      const auto e = static_cast<std::size_t>(region->end[0]);
      if (e == b) {
        if (b >= text.size()) break;
        pos = b + utf8_len(static_cast<unsigned char>(text[b]));
        continue;
      }
      on_match(b, e);
      pos = e;
    }
    onig_free_match_param(param);
    onig_region_free(region, 1);
    return outcome;
  }

 private:
  explicit Regex(regex_t* reg) : reg_(reg) {}
  regex_t* reg_;
};

std::string escape_pattern(std::string_view literal) {
  std::string out;
  for (char c : literal) {
    if (std::string_view("\\^$.|?*+()[]{}-/").find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// The pre-tokenizer pattern byte-level models use when ByteLevel splits by itself.
constexpr std::string_view kByteLevelPattern =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

// --- components ---------------------------------------------------------------------------------------

struct AddedToken {
  std::string content;
  std::uint32_t id = 0;
  bool lstrip = false;
  bool rstrip = false;
};

// Leftmost-longest matching of a set of literal tokens.
struct TokenMatcher {
  std::vector<AddedToken> tokens;
  std::array<std::vector<std::uint32_t>, 256> by_first_byte;  // indices, longest first

  void build() {
    for (auto& v : by_first_byte) v.clear();
    for (std::uint32_t i = 0; i < tokens.size(); ++i)
      by_first_byte[static_cast<unsigned char>(tokens[i].content[0])].push_back(i);
    for (auto& v : by_first_byte)
      std::stable_sort(v.begin(), v.end(), [&](std::uint32_t a, std::uint32_t b) {
        return tokens[a].content.size() > tokens[b].content.size();
      });
  }
  bool empty() const { return tokens.empty(); }

  // Splits text into pieces of plain text (on_text) and tokens (on_token), in order.
  template <class OnText, class OnToken>
  void split(std::string_view text, OnText&& on_text, OnToken&& on_token) const {
    std::size_t gap = 0;  // start of the pending plain text
    std::size_t i = 0;
    while (i < text.size()) {
      const AddedToken* hit = nullptr;
      for (std::uint32_t idx : by_first_byte[static_cast<unsigned char>(text[i])]) {
        if (text.substr(i, tokens[idx].content.size()) == tokens[idx].content) {
          hit = &tokens[idx];
          break;
        }
      }
      if (!hit) {
        ++i;
        continue;
      }
      std::size_t b = i;
      std::size_t e = i + hit->content.size();
      if (hit->lstrip)
        while (b > gap && is_space(text[b - 1])) --b;
      if (hit->rstrip)
        while (e < text.size() && is_space(text[e])) ++e;
      if (b > gap) on_text(text.substr(gap, b - gap));
      on_token(hit->id);
      gap = i = e;
    }
    if (gap < text.size()) on_text(text.substr(gap));
  }
};

struct PreStep {
  enum class Kind { Split, ByteLevel } kind = Kind::Split;
  std::unique_ptr<Regex> regex;  // Split pattern, or ByteLevel's own when it splits
  bool remove_matches = false;   // Split "Removed": keep only the text between matches
  bool add_prefix_space = false; // ByteLevel
};

struct MergeHit {
  std::uint32_t rank;
  std::uint32_t id;
};

}  // namespace

struct Tokenizer::Impl {
  std::string name;
  TokenMatcher raw_added;         // matched on the text as given
  TokenMatcher normalized_added;  // matched on the normalized text
  std::unordered_map<std::string, std::uint32_t> added_by_content;
  bool nfc = false;
  std::vector<PreStep> pre;
  bool byte_level = false;
  // BPE model
  std::unordered_map<std::string, std::uint32_t> vocab;        // as written in the file
  std::unordered_map<std::string, std::uint32_t> vocab_bytes;  // by the bytes a token stands for
  std::array<std::optional<std::uint32_t>, 256> byte_ids{};
  std::unordered_map<std::uint64_t, MergeHit> merges;
  std::optional<std::uint32_t> unk;
  bool ignore_merges = false;

  Result<Unit> load(const json& root);
  Result<Unit> load_added(const json& root);
  Result<Unit> load_normalizer(const json& n, int depth = 0);
  Result<Unit> load_pre_tokenizer(const json& p, int depth = 0);
  Result<Unit> load_model(const json& m);

  void encode_word(std::string_view word, std::vector<std::uint32_t>& out,
                   std::unordered_map<std::string, std::vector<std::uint32_t>>& cache) const;
  Status<> encode_plain(std::string_view text, std::vector<std::uint32_t>& out,
                        std::unordered_map<std::string, std::vector<std::uint32_t>>& cache, RegexBudget& budget) const;
};

namespace {

// Sequences of normalizers and of pre-tokenizers nest; real definitions use one or two levels.
constexpr int kMaxSequenceDepth = 32;

std::string type_of(const json& j) {
  if (!j.is_object()) return {};
  auto it = j.find("type");
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool flag(const json& j, std::string_view key, bool fallback) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return fallback;
  return it->is_boolean() ? it->get<bool>() : fallback;
}

std::optional<std::uint32_t> id_of(const json& v) {
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= UINT32_MAX) return static_cast<std::uint32_t>(v.get<std::uint64_t>());
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0 && v.get<std::int64_t>() <= UINT32_MAX)
    return static_cast<std::uint32_t>(v.get<std::int64_t>());
  return std::nullopt;
}

}  // namespace

Result<Unit> Tokenizer::Impl::load_added(const json& root) {
  auto it = root.find("added_tokens");
  if (it == root.end() || it->is_null()) return Unit{};
  if (!it->is_array()) return err_text("\"added_tokens\" is not an array");
  for (const auto& t : *it) {
    if (!t.is_object()) return err_text("an added token is not an object");
    auto c = t.find("content");
    auto id = t.find("id");
    if (c == t.end() || !c->is_string() || c->get_ref<const std::string&>().empty())
      return err_text("an added token has no content");
    std::optional<std::uint32_t> tid = id == t.end() ? std::nullopt : id_of(*id);
    if (!tid) return err_text(fmt::format("added token {:?} has no valid id", c->get<std::string>()));
    if (flag(t, "single_word", false))
      return err_text(fmt::format("added token {:?}: single_word is not supported", c->get<std::string>()));
    const bool special = flag(t, "special", false);
    AddedToken a{c->get<std::string>(), *tid, flag(t, "lstrip", false), flag(t, "rstrip", false)};
    added_by_content.emplace(a.content, a.id);
    (flag(t, "normalized", !special) ? normalized_added : raw_added).tokens.push_back(std::move(a));
  }
  raw_added.build();
  normalized_added.build();
  return Unit{};
}

Result<Unit> Tokenizer::Impl::load_normalizer(const json& n, int depth) {
  if (n.is_null()) return Unit{};
  if (depth > kMaxSequenceDepth) return err_text(fmt::format("normalizer Sequences nested deeper than {}", kMaxSequenceDepth));
  const std::string t = type_of(n);
  if (t == "NFC") {
    nfc = true;
    return Unit{};
  }
  if (t == "Sequence") {
    auto it = n.find("normalizers");
    if (it == n.end() || !it->is_array()) return err_text("normalizer Sequence without \"normalizers\"");
    for (const auto& sub : *it) {
      auto r = load_normalizer(sub, depth + 1);
      if (!r.ok()) return r;
    }
    return Unit{};
  }
  return err_text(fmt::format("unsupported normalizer type `{}`", t));
}

Result<Unit> Tokenizer::Impl::load_pre_tokenizer(const json& p, int depth) {
  if (p.is_null()) return Unit{};
  if (depth > kMaxSequenceDepth)
    return err_text(fmt::format("pre-tokenizer Sequences nested deeper than {}", kMaxSequenceDepth));
  const std::string t = type_of(p);
  if (t == "Sequence") {
    auto it = p.find("pretokenizers");
    if (it == p.end() || !it->is_array()) return err_text("pre-tokenizer Sequence without \"pretokenizers\"");
    for (const auto& sub : *it) {
      auto r = load_pre_tokenizer(sub, depth + 1);
      if (!r.ok()) return r;
    }
    return Unit{};
  }
  if (t == "Split") {
    if (byte_level) return err_text("a Split pre-tokenizer after ByteLevel is not supported");
    if (flag(p, "invert", false)) return err_text("Split with invert is not supported");
    PreStep step;
    step.kind = PreStep::Kind::Split;
    auto pat = p.find("pattern");
    std::string pattern;
    if (pat != p.end() && pat->is_object() && pat->contains("Regex") && (*pat)["Regex"].is_string()) {
      pattern = (*pat)["Regex"].get<std::string>();
    } else if (pat != p.end() && pat->is_object() && pat->contains("String") && (*pat)["String"].is_string()) {
      pattern = escape_pattern((*pat)["String"].get<std::string>());
    } else {
      return err_text("Split without a pattern");
    }
    auto behavior = p.find("behavior");
    const std::string b = behavior != p.end() && behavior->is_string() ? behavior->get<std::string>() : "";
    if (b == "Removed") {
      step.remove_matches = true;
    } else if (b != "Isolated") {
      return err_text(fmt::format("unsupported Split behavior `{}`", b));
    }
    auto re = Regex::compile(pattern);
    if (!re.ok()) return make_err(std::move(re).error());
    step.regex = std::move(re).value();
    pre.push_back(std::move(step));
    return Unit{};
  }
  if (t == "ByteLevel") {
    PreStep step;
    step.kind = PreStep::Kind::ByteLevel;
    step.add_prefix_space = flag(p, "add_prefix_space", false);
    if (flag(p, "use_regex", true)) {
      auto re = Regex::compile(kByteLevelPattern);
      if (!re.ok()) return make_err(std::move(re).error());
      step.regex = std::move(re).value();
    }
    byte_level = true;
    pre.push_back(std::move(step));
    return Unit{};
  }
  return err_text(fmt::format("unsupported pre-tokenizer type `{}`", t));
}

Result<Unit> Tokenizer::Impl::load_model(const json& m) {
  if (!m.is_object()) return err_text("no \"model\" object");
  const std::string t = type_of(m);
  if (t != "BPE" && !(t.empty() && m.contains("merges"))) return err_text(fmt::format("unsupported model type `{}`", t));
  if (flag(m, "byte_fallback", false)) return err_text("BPE byte_fallback is not supported");
  if (auto d = m.find("dropout"); d != m.end() && d->is_number() && d->get<double>() != 0.0)
    return err_text("BPE dropout is not supported");
  for (const char* key : {"continuing_subword_prefix", "end_of_word_suffix"}) {
    auto it = m.find(key);
    if (it != m.end() && !it->is_null() && !(it->is_string() && it->get_ref<const std::string&>().empty()))
      return err_text(fmt::format("BPE {} is not supported", key));
  }
  ignore_merges = flag(m, "ignore_merges", false);

  auto v = m.find("vocab");
  if (v == m.end() || !v->is_object()) return err_text("BPE model without a \"vocab\" object");
  vocab.reserve(v->size());
  vocab_bytes.reserve(v->size());
  const ByteAlphabet& alphabet = byte_alphabet();
  for (auto it = v->begin(); it != v->end(); ++it) {
    auto id = id_of(it.value());
    if (!id) return err_text(fmt::format("vocabulary entry {:?} has no valid id", it.key()));
    vocab.emplace(it.key(), *id);
    if (byte_level) {
      if (auto bytes = alphabet.decode(it.key())) {
        if (bytes->size() == 1) byte_ids[static_cast<unsigned char>((*bytes)[0])] = *id;
        vocab_bytes.emplace(std::move(*bytes), *id);
      }
    } else {
      vocab_bytes.emplace(it.key(), *id);
      if (it.key().size() == 1) byte_ids[static_cast<unsigned char>(it.key()[0])] = *id;
    }
  }
  if (auto u = m.find("unk_token"); u != m.end() && u->is_string()) {
    auto it = vocab.find(u->get<std::string>());
    if (it == vocab.end()) return err_text(fmt::format("unk_token {:?} is not in the vocabulary", u->get<std::string>()));
    unk = it->second;
  }

  auto ms = m.find("merges");
  if (ms == m.end() || ms->is_null()) return Unit{};
  if (!ms->is_array()) return err_text("BPE \"merges\" is not an array");
  merges.reserve(ms->size());
  std::uint32_t rank = 0;
  for (const auto& e : *ms) {
    std::string a, b;
    if (e.is_string()) {
      const auto& s = e.get_ref<const std::string&>();
      auto sp = s.find(' ');
      if (sp == std::string::npos || s.find(' ', sp + 1) != std::string::npos)
        return err_text(fmt::format("merge {:?} is not two tokens", s));
      a = s.substr(0, sp);
      b = s.substr(sp + 1);
    } else if (e.is_array() && e.size() == 2 && e[0].is_string() && e[1].is_string()) {
      a = e[0].get<std::string>();
      b = e[1].get<std::string>();
    } else {
      return err_text(fmt::format("merge {} is neither \"a b\" nor [\"a\", \"b\"]", rank));
    }
    auto ia = vocab.find(a);
    auto ib = vocab.find(b);
    auto iab = vocab.find(a + b);
    if (ia == vocab.end() || ib == vocab.end() || iab == vocab.end())
      return err_text(fmt::format("merge {:?} {:?} uses a token outside the vocabulary", a, b));
    const std::uint64_t key = (static_cast<std::uint64_t>(ia->second) << 32) | ib->second;
    merges.emplace(key, MergeHit{rank, iab->second});  // the first (best) rank of a pair wins
    ++rank;
  }
  return Unit{};
}

Result<Unit> Tokenizer::Impl::load(const json& root) {
  if (!root.is_object()) return err_text("not a tokenizer definition (expected a JSON object)");
  auto r = load_added(root);
  if (!r.ok()) return r;
  if (auto n = root.find("normalizer"); n != root.end()) {
    r = load_normalizer(*n);
    if (!r.ok()) return r;
  }
  if (auto p = root.find("pre_tokenizer"); p != root.end()) {
    r = load_pre_tokenizer(*p);
    if (!r.ok()) return r;
  }
  auto m = root.find("model");
  if (m == root.end()) return err_text("no \"model\" object");
  return load_model(*m);
}

// BPE over one pre-tokenized word.
void Tokenizer::Impl::encode_word(std::string_view word, std::vector<std::uint32_t>& out,
                                  std::unordered_map<std::string, std::vector<std::uint32_t>>& cache) const {
  if (word.empty()) return;
  if (ignore_merges) {
    if (auto it = vocab_bytes.find(std::string(word)); it != vocab_bytes.end()) {
      out.push_back(it->second);
      return;
    }
  }
  constexpr std::size_t kCachedWordBytes = 64;
  std::string key;
  if (word.size() <= kCachedWordBytes) {
    key.assign(word);
    if (auto it = cache.find(key); it != cache.end()) {
      out.insert(out.end(), it->second.begin(), it->second.end());
      return;
    }
  }

  // Initial symbols: one per byte (byte-level) or per character.
  std::vector<std::uint32_t> ids;
  ids.reserve(word.size());
  std::size_t i = 0;
  while (i < word.size()) {
    std::size_t n = byte_level ? 1 : std::min(utf8_len(static_cast<unsigned char>(word[i])), word.size() - i);
    std::optional<std::uint32_t> id;
    if (n == 1) {
      id = byte_ids[static_cast<unsigned char>(word[i])];
    } else if (auto it = vocab_bytes.find(std::string(word.substr(i, n))); it != vocab_bytes.end()) {
      id = it->second;
    }
    if (!id) id = unk;
    if (id) ids.push_back(*id);
    i += n;
  }

  // Merges, best rank first, leftmost first among equal ranks.
  const std::size_t count = ids.size();
  std::vector<std::int64_t> prev(count), next(count);
  std::vector<bool> alive(count, true);
  for (std::size_t k = 0; k < count; ++k) {
    prev[k] = static_cast<std::int64_t>(k) - 1;
    next[k] = k + 1 < count ? static_cast<std::int64_t>(k + 1) : -1;
  }
  struct Cand {
    std::uint32_t rank;
    std::size_t pos;
    std::uint32_t left, right;
    bool operator>(const Cand& o) const { return rank != o.rank ? rank > o.rank : pos > o.pos; }
  };
  std::priority_queue<Cand, std::vector<Cand>, std::greater<Cand>> heap;
  auto push_pair = [&](std::size_t pos) {
    if (next[pos] < 0) return;
    const auto r = static_cast<std::size_t>(next[pos]);
    auto it = merges.find((static_cast<std::uint64_t>(ids[pos]) << 32) | ids[r]);
    if (it != merges.end()) heap.push(Cand{it->second.rank, pos, ids[pos], ids[r]});
  };
  for (std::size_t k = 0; k + 1 < count; ++k) push_pair(k);
  while (!heap.empty()) {
    Cand c = heap.top();
    heap.pop();
    if (!alive[c.pos] || next[c.pos] < 0) continue;
    const auto r = static_cast<std::size_t>(next[c.pos]);
    if (ids[c.pos] != c.left || ids[r] != c.right) continue;
    ids[c.pos] = merges.at((static_cast<std::uint64_t>(c.left) << 32) | c.right).id;
    alive[r] = false;
    next[c.pos] = next[r];
    if (next[r] >= 0) prev[static_cast<std::size_t>(next[r])] = static_cast<std::int64_t>(c.pos);
    if (prev[c.pos] >= 0) push_pair(static_cast<std::size_t>(prev[c.pos]));
    push_pair(c.pos);
  }
  std::vector<std::uint32_t> result;
  for (std::int64_t k = count ? 0 : -1; k >= 0; k = next[static_cast<std::size_t>(k)]) result.push_back(ids[k]);
  out.insert(out.end(), result.begin(), result.end());
  if (!key.empty()) cache.emplace(std::move(key), std::move(result));
}

// Pre-tokenization and BPE of text without added tokens in it.
Status<> Tokenizer::Impl::encode_plain(std::string_view text, std::vector<std::uint32_t>& out,
                                       std::unordered_map<std::string, std::vector<std::uint32_t>>& cache,
                                       RegexBudget& budget) const {
  if (text.empty()) return {};
  std::vector<std::string> pieces{std::string(text)};
  for (const auto& step : pre) {
    std::vector<std::string> next_pieces;
    for (auto& piece : pieces) {
      if (step.kind == PreStep::Kind::ByteLevel && step.add_prefix_space && (piece.empty() || piece[0] != ' '))
        piece.insert(piece.begin(), ' ');
      if (!step.regex) {
        next_pieces.push_back(std::move(piece));
        continue;
      }
      std::size_t last = 0;
      const bool keep_matches = !step.remove_matches;
      int code = 0;
      const SearchEnd end = step.regex->for_each_match(piece, budget, &code, [&](std::size_t b, std::size_t e) {
        if (b > last) next_pieces.emplace_back(piece.substr(last, b - last));
        if (keep_matches) next_pieces.emplace_back(piece.substr(b, e - b));
        last = e;
      });
      if (end == SearchEnd::OutOfSteps)
        return err_text(fmt::format("the pre-tokenizer patterns need more than {} matching steps for this text",
                                    budget.total()));
      if (end == SearchEnd::Failed) {
        OnigUChar buf[ONIG_MAX_ERROR_MESSAGE_LEN];
        onig_error_code_to_str(buf, code);
        return err_text(fmt::format("pre-tokenizer pattern search failed: {}", reinterpret_cast<const char*>(buf)));
      }
      if (last < piece.size()) next_pieces.emplace_back(piece.substr(last));
    }
    pieces = std::move(next_pieces);
  }
  for (const auto& w : pieces) encode_word(w, out, cache);
  return {};
}

Tokenizer::Tokenizer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Tokenizer::~Tokenizer() = default;

Result<std::shared_ptr<const Tokenizer>> Tokenizer::from_json(std::string_view text, std::string_view name) {
  // Read with the JSON library's own tree, not the strict record reader (util/json): a definition
  // is a vocabulary and a merge list of some 150,000 entries each (11 MB for Qwen3), walked once
  // into the tokenizer's tables and dropped. The strict reader's tree keeps every value at its full
  // width and took twice the memory for it (96 MB against 49 MB above the text), while record
  // rules (repeated keys, integer kinds) are not what this walk needs: it checks what it uses.
  auto parsed = orvanta::json::parse_plain(text);
  if (!parsed.ok()) return err_text(fmt::format("{}: not valid JSON", name));
  json root = std::move(parsed).value();
  auto impl = std::make_unique<Impl>();
  impl->name = std::string(name);
  auto r = impl->load(root);
  if (!r.ok()) return err_text(fmt::format("{}: {}", name, r.error()));
  return std::shared_ptr<const Tokenizer>(new Tokenizer(std::move(impl)));
}

Result<std::shared_ptr<const Tokenizer>> Tokenizer::from_file(const std::filesystem::path& path) {
  auto text = util::read_file(path);
  if (!text.ok()) return err_text(fmt::format("{}: {}", util::path_text(path), text.error()));
  return from_json(text.value(), util::path_text(path.filename()));
}

std::optional<std::uint32_t> Tokenizer::token_to_id(std::string_view token) const {
  const std::string key(token);
  if (auto it = impl_->added_by_content.find(key); it != impl_->added_by_content.end()) return it->second;
  if (auto it = impl_->vocab.find(key); it != impl_->vocab.end()) return it->second;
  return std::nullopt;
}

Result<std::vector<std::uint32_t>> Tokenizer::encode(std::string_view text) const {
  if (!util::is_valid_utf8(text)) return err_text("input is not valid UTF-8");
  std::vector<std::uint32_t> out;
  std::unordered_map<std::string, std::vector<std::uint32_t>> cache;
  const Impl& m = *impl_;
  const std::uint64_t bytes = text.size();
  RegexBudget budget(bytes > (UINT64_MAX - kRegexStepsBase) / kRegexStepsPerByte
                         ? UINT64_MAX
                         : kRegexStepsBase + kRegexStepsPerByte * bytes);
  Status<> status;
  auto on_token = [&](std::uint32_t id) { out.push_back(id); };
  auto on_normalized = [&](std::string_view piece) {
    if (status.ok()) status = m.encode_plain(piece, out, cache, budget);
  };
  auto on_raw = [&](std::string_view piece) {
    if (!status.ok()) return;
    std::string normalized;
    if (m.nfc) {
      utf8proc_uint8_t* nfc = nullptr;
      const auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(piece.data()),
                                  static_cast<utf8proc_ssize_t>(piece.size()), &nfc,
                                  static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
      if (n >= 0 && nfc) normalized.assign(reinterpret_cast<const char*>(nfc), static_cast<std::size_t>(n));
      else normalized.assign(piece);
      std::free(nfc);
    } else {
      normalized.assign(piece);
    }
    if (m.normalized_added.empty()) status = m.encode_plain(normalized, out, cache, budget);
    else m.normalized_added.split(normalized, on_normalized, on_token);
  };
  if (m.raw_added.empty()) on_raw(text);
  else m.raw_added.split(text, on_raw, on_token);
  if (!status.ok()) return make_err(std::move(status).error());
  return out;
}

}  // namespace orvanta::engine::tokenizer
