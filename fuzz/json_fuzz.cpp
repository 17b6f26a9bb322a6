// The strict JSON reader: any bytes either parse or fail with a one-line text; a parsed tree
// converts and prints. The JSON library is never handed a text the grammar refuses, and the two
// agree on what is a document: exactly, when the grammar takes the text's edges as the library
// does (a byte order mark skipped, a NUL byte the end), and with the tree's edges it refuses only
// texts with one of those besides. No text with a NUL byte in it is a document. What the reader asks its
// holder to hold bounds what it really allocates (every operator new of this program is
// counted). Reading without a
// tree gives, of a document that parses, the same members the tree's reader takes (the last of a
// key, a string cut at the bound with its size), and fails where the parse fails for the text's
// syntax. The compact text of a tree stays within its bound and is the start of the whole text.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <vector>

#include "harness/counted_new.hpp"
#include "util/json.hpp"
#include "util/json_grammar.hpp"
#include "util/json_skim.hpp"
#include "util/text.hpp"

namespace {

using namespace orvanta;

constexpr std::size_t kHead = 5;

// The tree's last member of each key, as skim_members gives it: a string's head and size, else
// null; in the order of the keys.
std::string members_of(const json::Value& v, const std::vector<std::string_view>& keys) {
  json::ordered_json out = json::ordered_json::object();
  for (auto k : keys)
    if (const json::Value* m = v.last_member(k))
      out[std::string(k)] = m->is_string()
                                ? json::ordered_json::array({std::string(util::cut_at_boundary(m->as_string(), kHead)),
                                                             m->as_string().size()})
                                : json::ordered_json(nullptr);
  return json::dump(out);
}

std::string skimmed_text(const json::Skimmed& s) {
  json::ordered_json out = json::ordered_json::object();
  for (const auto& m : s.members)
    out[m.key] = m.is_string ? json::ordered_json::array({m.head, m.bytes}) : json::ordered_json(nullptr);
  return json::dump(out);
}

void check_compact(const json::Value& v) {
  const std::string whole = json::compact_text(v, std::size_t{1} << 30);
  for (std::size_t max : {std::size_t{0}, std::size_t{7}, std::size_t{64}}) {
    const std::string cut = json::compact_text(v, max);
    if (cut.size() > max || !whole.starts_with(cut)) __builtin_trap();
    if (whole.size() > max && cut.size() + 4 <= max) __builtin_trap();  // cut short of its bound
  }
}

void check_counts(std::string_view text) {
  // A bound small enough that documents of a few hundred bytes meet it too.
  const std::size_t bound = 64 + text.size() * 8;
  std::size_t asked = 0;
  json::ParseLimits limits;
  limits.max_tree_bytes = bound;
  limits.hold = [&](std::size_t total) {
    asked = std::max(asked, total);
    return true;
  };
  std::int64_t peak = 0;
  bool whole = false;
  {
    testing::CountedNew count;
    auto r = json::parse_bounded(text, limits);
    peak = count.stop();
    whole = r.ok();
    // The error text, made once the parse has stopped, is no part of what it reads with.
    if (!r.ok()) peak = std::max<std::int64_t>(0, peak - static_cast<std::int64_t>(r.error().text.capacity() + 1));
  }
  // Beside what it counts, the library keeps a few bytes of its own (a bit per open container).
  if (peak > static_cast<std::int64_t>(asked) + 4096) __builtin_trap();
  if (!whole || asked == 0) return;
  // A holder that refuses at once: the refusal foresees what the whole read asked for, within
  // the holder's step of 64 KiB.
  json::ParseLimits none;
  none.max_tree_bytes = bound;
  none.hold = [](std::size_t) { return false; };
  auto refused = json::parse_refusable(text, none);
  if (refused.ok() || refused.error().room_needed == 0) __builtin_trap();
  const std::size_t foreseen = refused.error().read_need;
  if (foreseen > asked || foreseen + (std::size_t{64} << 10) <= asked) __builtin_trap();
}

// What the library makes of a text by itself: a document, or the failure's id.
struct LibraryVerdict : nlohmann::json::json_sax_t {
  int error = 0;
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error = e.id;
    return false;
  }
};

void check_agreement(std::string_view text) {
  const bool grammar = json::check(text).ok();
  const bool as_library = json::check(text, json::GrammarLimits{0, 0, /*skip_bom=*/true, /*nul_ends=*/true}).ok();
  LibraryVerdict lib;
  const bool library = nlohmann::json::sax_parse(text.data(), text.data() + text.size(), &lib);
  if (grammar && !as_library) __builtin_trap();
  // A number no double holds stops the library where the grammar reads on.
  if (lib.error == 406) return;
  if (as_library != library) __builtin_trap();
  const bool edges = text.find('\0') != std::string_view::npos || text.starts_with("\xEF\xBB\xBF");
  if (grammar != library && !edges) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_agreement(text);
  const std::uint64_t reads = json::library_reads();
  auto parsed = json::parse_refusable(text, json::ParseLimits{});
  // The tree's reader hands the library only a text the grammar accepts within the tree's limits.
  if (json::library_reads() != reads && !json::check(text, json::GrammarLimits{128, json::kMaxNumberBytes}).ok())
    __builtin_trap();
  if (!parsed.ok() && !parsed.error().refused() && json::library_reads() != reads &&
      parsed.error().error.text.find("number out of range") == std::string::npos)
    __builtin_trap();
  const std::vector<std::string_view> keys{"a", "b", "type"};
  auto skimmed = json::skim_members(text, keys, kHead);
  if (!parsed.ok()) {
    if (parsed.error().error.text.find('\n') != std::string::npos) __builtin_trap();
    if (skimmed.ok() && !parsed.error().refused()) __builtin_trap();
    check_counts(text);
    return 0;
  }
  auto& v = parsed;
  if (size > 0 && std::memchr(data, 0, size) != nullptr) __builtin_trap();
  if (skimmed.ok() != v.value().is_object()) __builtin_trap();
  if (skimmed.ok() && skimmed_text(skimmed.value()) != members_of(v.value(), keys)) __builtin_trap();
  check_counts(text);
  check_compact(v.value());
  (void)v.value().describe();
  (void)json::dump(v.value().to_json());
  (void)json::dump_pretty(v.value().to_ordered_json());
  (void)json::read<std::vector<std::string>>(v.value());
  (void)json::read<std::map<std::string, std::int64_t>>(v.value());
  (void)json::read<std::optional<double>>(v.value());
  return 0;
}
