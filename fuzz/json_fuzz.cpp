// The strict JSON reader: any bytes either parse or fail with a one-line text; a parsed tree
// converts and prints. No text with a NUL byte in it is a document. What the reader asks its
// holder to hold bounds what it really allocates (every operator new of this program is
// counted). Reading without a
// tree gives, of a document that parses, the same members the tree has, and fails where the
// parse fails for anything but its size.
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

namespace {

using namespace orvanta;

// The tree's members of `keys` as skim_members gives them: strings as they are, else null.
json::Value members_of(const json::Value& v, const std::vector<std::string_view>& keys) {
  json::Value out = json::Value::object();
  for (const auto& [k, value] : v.members())
    if (std::find(keys.begin(), keys.end(), k) != keys.end())
      out.members().emplace_back(k, value.is_string() ? value : json::Value());
  return out;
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
  {
    testing::CountedNew count;
    auto r = json::parse_bounded(text, limits);
    peak = count.stop();
    // The error text, made once the parse has stopped, is no part of what it reads with.
    if (!r.ok()) peak = std::max<std::int64_t>(0, peak - static_cast<std::int64_t>(r.error().text.capacity() + 1));
  }
  // Beside what it counts, the library keeps a few bytes of its own (a bit per open container).
  if (peak > static_cast<std::int64_t>(asked) + 4096) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = json::parse(text);
  const std::vector<std::string_view> keys{"a", "b", "type"};
  auto skimmed = json::skim_members(text, keys);
  if (!v.ok()) {
    if (v.error().find('\n') != std::string::npos) __builtin_trap();
    if (skimmed.ok() && !v.error().starts_with("document too large")) __builtin_trap();
    check_counts(text);
    return 0;
  }
  if (size > 0 && std::memchr(data, 0, size) != nullptr) __builtin_trap();
  if (skimmed.ok() != v.value().is_object()) __builtin_trap();
  if (skimmed.ok() && json::dump(skimmed.value().to_ordered_json()) != json::dump(members_of(v.value(), keys).to_ordered_json()))
    __builtin_trap();
  check_counts(text);
  (void)v.value().describe();
  (void)json::dump(v.value().to_json());
  (void)json::dump_pretty(v.value().to_ordered_json());
  (void)json::read<std::vector<std::string>>(v.value());
  (void)json::read<std::map<std::string, std::int64_t>>(v.value());
  (void)json::read<std::optional<double>>(v.value());
  return 0;
}
