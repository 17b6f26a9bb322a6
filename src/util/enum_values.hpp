#pragma once
// Every value of an enumeration numbered 0, 1, 2, ... without gaps, found through the function
// that names each value: a switch without a default (under -Werror=switch a value without its
// case does not compile) that gives an empty name past the last value. A list of all the values
// is then never written by hand, and a value added to the enumeration is in it once it compiles.
#include <array>
#include <cstddef>
#include <string_view>
#include <type_traits>

namespace orvanta::util {

template <class E, auto Name>
  requires std::is_enum_v<E>
constexpr auto named_values() {
  constexpr std::size_t count = [] {
    constexpr std::size_t kMost = 256;  // the values an enumeration of ours may have
    std::size_t n = 0;
    while (n < kMost && !std::string_view(Name(static_cast<E>(n))).empty()) ++n;
    return n;
  }();
  std::array<E, count> values{};
  for (std::size_t i = 0; i < count; ++i) values[i] = static_cast<E>(i);
  return values;
}

}  // namespace orvanta::util
