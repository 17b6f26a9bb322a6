#pragma once
// Text helpers.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvanta::util {

// True when s is valid UTF-8.
bool is_valid_utf8(std::string_view s);
// Decodes bytes as UTF-8, replacing each maximal invalid subsequence with one U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// Trims Unicode White_Space characters from both ends (ASCII and U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);
// s made fit for one line of a log: the C0 controls and DEL as visible escapes ("\n", "\r",
// "\t", otherwise "\xHH"), the C1 controls as "\u0080" to "\u009f", and each byte of what is
// not UTF-8 as "\xHH". Everything else (backslashes too) is unchanged, so valid text without
// controls comes back as it was.
std::string escape_control_chars(std::string_view s);
// The longest prefix of s of at most max_bytes bytes that ends on a code-point boundary.
std::string_view cut_at_boundary(std::string_view s, std::size_t max_bytes);
// The first max_chars code points of s (s itself when shorter).
std::string_view first_chars(std::string_view s, std::size_t max_chars);
// Number of code points.
std::size_t char_count(std::string_view s);
// A decimal number of digits only (no sign, no white space); none when empty or above
// UINT64_MAX.
std::optional<std::uint64_t> parse_u64(std::string_view digits);
// Percent-encodes a query value: bytes outside A-Z a-z 0-9 - . _ ~ become %XX (upper case).
std::string percent_encode(std::string_view s);
// ASCII lower case.
std::string ascii_lower(std::string_view s);
bool starts_with(std::string_view s, std::string_view prefix);
bool ends_with(std::string_view s, std::string_view suffix);
// Base64 (RFC 4648 alphabet, padded).
std::string base64_encode(std::string_view bytes);
// The length of base64_encode of `n` bytes.
constexpr std::uint64_t base64_size(std::uint64_t n) { return (n / 3 + (n % 3 != 0)) * 4; }
// base64_encode(bytes) appended to `out`, which grows by exactly that length.
void base64_append(std::string& out, std::string_view bytes);
// The strict inverse of base64_encode: the RFC 4648 alphabet, a length that is a multiple of 4,
// at most two '=' and only at the end, zero padding bits, nothing else (no white space).
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace orvanta::util
