/*
 * Appends GGUF fields to a growing byte string, with integers in little-endian order and strings
 * behind a 64-bit length. Construction writes the fixed head, and the chained calls then add
 * metadata in the order they are made. Nothing checks the result against the head, so the caller
 * has to announce the right entry count up front, or a wrong one on purpose.
 */
#pragma once
// Builds GGUF header bytes for tests and benchmarks: the fixed head, then metadata entries of
// any value type (raw pieces too, for broken and hostile headers).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvanta::testing {

class GgufWriter {
 public:
  // The values are the type tags as they stand in the file, each written as a u32.
  enum Type : std::uint32_t {
    U8 = 0, I8 = 1, U16 = 2, I16 = 3, U32 = 4, I32 = 5, F32 = 6, BOOL = 7,
    STRING = 8, ARRAY = 9, U64 = 10, I64 = 11, F64 = 12
  };

  // Magic, version, tensor count and metadata entry count.
  explicit GgufWriter(std::uint64_t entries, std::uint32_t version = 3, std::uint64_t tensors = 0) {
    // The magic goes in raw, without the length prefix that str() would add.
    raw("GGUF");
    u32(version);
    u64(tensors);
    u64(entries);
  }

  GgufWriter& u8(std::uint8_t v) { return le(v, 1); }
  GgufWriter& u16(std::uint16_t v) { return le(v, 2); }
  GgufWriter& u32(std::uint32_t v) { return le(v, 4); }
  GgufWriter& u64(std::uint64_t v) { return le(v, 8); }
  GgufWriter& raw(std::string_view b) {
    bytes_.append(b);
    return *this;
  }
  // No terminator is written: "abc" takes 11 bytes, 8 for the length and 3 for the text.
  GgufWriter& str(std::string_view s) {
    u64(s.size());
    return raw(s);
  }
  // Writes just the start of an entry; a value of type t has to follow.
  GgufWriter& key(std::string_view k, Type t) {
    str(k);
    return u32(t);
  }

  // Whole entries.
  GgufWriter& kv_u32(std::string_view k, std::uint32_t v) { return key(k, U32).u32(v); }
  GgufWriter& kv_u64(std::string_view k, std::uint64_t v) { return key(k, U64).u64(v); }
  GgufWriter& kv_str(std::string_view k, std::string_view v) { return key(k, STRING).str(v); }
  GgufWriter& kv_strings(std::string_view k, const std::vector<std::string>& v) {
    // An array value is its element type (u32), its element count (u64) and then the bare
    // elements, without a tag on each.
    key(k, ARRAY).u32(STRING).u64(v.size());
    for (const auto& s : v) str(s);
    return *this;
  }
  // Writes n copies of one value, for arrays whose size matters more than their content.
  GgufWriter& kv_u32s(std::string_view k, std::uint64_t n, std::uint32_t value = 0) {
    key(k, ARRAY).u32(U32).u64(n);
    for (std::uint64_t i = 0; i < n; ++i) u32(value);
    return *this;
  }

  GgufWriter& kv_u32_list(std::string_view k, const std::vector<std::uint32_t>& v) {
    key(k, ARRAY).u32(U32).u64(v.size());
    for (std::uint32_t x : v) u32(x);
    return *this;
  }

  // A usual llama-like head: architecture, the four numbers (head_count_kv when kv != 0).
  GgufWriter& arch(std::string_view name, std::uint32_t blocks, std::uint32_t embd, std::uint32_t heads, std::uint32_t kv) {
    // The name prefixes the other keys: "llama" gives "llama.block_count".
    std::string a(name);
    kv_str("general.architecture", a);
    kv_u32(a + ".block_count", blocks);
    kv_u32(a + ".embedding_length", embd);
    kv_u32(a + ".attention.head_count", heads);
    if (kv) kv_u32(a + ".attention.head_count_kv", kv);
    return *this;
  }

  const std::string& bytes() const { return bytes_; }

 private:
  // Writes the n lowest bytes of v, lowest first: 0x0102 with n = 2 becomes 02 01.
  GgufWriter& le(std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) bytes_.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return *this;
  }
  std::string bytes_;
};

}  // namespace orvanta::testing
