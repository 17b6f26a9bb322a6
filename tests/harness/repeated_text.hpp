#pragma once
// Large documents of one shape, for what a reader takes of the largest input.
#include <cstddef>
#include <string>

namespace orvanta::testing {

// `head`, then `item` repeated (with `sep` between) for as long as the text with `tail`, which
// closes it, stays within `size` bytes.
inline std::string repeated_text(const std::string& head, const std::string& item, const std::string& sep,
                                 const std::string& tail, std::size_t size) {
  std::string s = head;
  s.reserve(size);
  bool first = true;
  while (s.size() + sep.size() + item.size() + tail.size() <= size) {
    if (!first) s += sep;
    s += item;
    first = false;
  }
  return s + tail;
}

}  // namespace orvanta::testing
