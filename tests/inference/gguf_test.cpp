// The GGUF header reader: real files written by the test's own writer, the reader's errors,
// and headers built to exhaust memory or stack.
#include <gtest/gtest.h>

#include <fstream>

#include "core/state.hpp"
#include "fakes/gguf_writer.hpp"
#include "fakes/recording_shell.hpp"
#include "inference/gguf.hpp"

namespace orvanta::inference::gguf {
namespace {

namespace fs = std::filesystem;
using testing::GgufWriter;
using W = GgufWriter;

// Puts a header on disk for as long as the object lives. `dir` has to stay declared before `path`:
// members are initialised in declaration order, and `path` is built from `dir`.
struct File {
  testing::TempDir dir;
  fs::path path = dir.path() / "model.gguf";
  // The stream is a temporary, destroyed at the end of this statement, so the bytes are flushed
  // and the file closed before a parser opens it. Binary mode keeps bytes such as 0x0A as they
  // are.
  explicit File(const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }
};

// The temporary file outlives the parse because `f` is destroyed after the return value has been
// built.
Result<ModelArch> parse_file(const std::string& bytes) {
  File f(bytes);
  return parse_arch(f.path);
}

// Flattens a result to one string, so a table row can expect a success or a failure in the same
// column: "32/4096/32/8" is blocks, embedding length, heads and KV heads, and a failure is the
// full error text after "error: ".
std::string outcome(const Result<ModelArch>& r) {
  if (!r.ok()) return "error: " + r.error();
  const auto& a = r.value();
  return std::to_string(a.block_count) + "/" + std::to_string(a.embedding_length) + "/" + std::to_string(a.head_count) +
         "/" + std::to_string(a.head_count_kv);
}

TEST(GgufReader, HeadersAndTheirErrors) {
  // The writer's first argument is the entry count declared in the header, and it has to match
  // what is chained after it. `arch` with a KV head count adds five entries, so `extra` is the
  // number a case appends: `llama(3)` is followed by three more. With a KV head count of 0 `arch`
  // adds four, hence the `W(4)` of the qwen2 case.
  auto llama = [](std::uint64_t extra) { return W(5 + extra).arch("llama", 32, 4096, 32, 8); };
  // Integers are expected zero-extended from their stored width: the I8 byte 0xFE reads as 254,
  // and an I32 of -1 as 4294967295. The big-endian case stores its version as 00 00 00 03, which
  // read as little-endian is 3 * 2^24 = 50331648. A type number is rejected when a value of it
  // must be read or skipped, so an empty array of type 200 passes while one with a single element
  // fails.
  const struct {
    const char* name;
    std::string bytes;
    std::string want;
  } cases[] = {
      {"llama", llama(0).bytes(), "32/4096/32/8"},
      {"version 2", W(5, 2).arch("llama", 32, 4096, 32, 8).bytes(), "32/4096/32/8"},
      {"no head_count_kv", W(4).arch("qwen2", 28, 3584, 28, 0).bytes(), "28/3584/28/28"},
      {"vocabulary and merges skipped",
       llama(3).kv_strings("tokenizer.ggml.tokens", {"a", "b", "<|im_end|>"}).kv_u32s("tokenizer.ggml.token_type", 3, 1)
           .kv_strings("tokenizer.ggml.merges", {"a b"}).bytes(),
       "32/4096/32/8"},
      {"every scalar type before the head",
       W(14).key("u8", W::U8).u8(1).key("i8", W::I8).u8(0xFF).key("u16", W::U16).u16(2).key("i16", W::I16).u16(3)
           .key("f32", W::F32).u32(0).key("bool", W::BOOL).u8(1).key("i64", W::I64).u64(5).key("f64", W::F64).u64(0)
           .key("llama.context_length", W::U64).u64(4096).arch("llama", 32, 4096, 32, 8).bytes(),
       "32/4096/32/8"},
      {"later entry replaces", llama(1).kv_u32("llama.block_count", 40).bytes(), "40/4096/32/8"},
      {"later architecture replaces", W(6).arch("llama", 32, 4096, 32, 8).kv_str("general.architecture", "gemma").bytes(),
       "error: gemma.block_count not found"},
      {"narrow integer types",
       W(5).kv_str("general.architecture", "a").key("a.block_count", W::U8).u8(24).key("a.embedding_length", W::U16)
           .u16(2048).key("a.attention.head_count", W::I64).u64(16).key("a.attention.head_count_kv", W::I8).u8(0xFE)
           .bytes(),
       "24/2048/16/254"},
      {"int32 -1", W(4).kv_str("general.architecture", "a").kv_u32("a.block_count", 1).kv_u32("a.embedding_length", 1)
                       .key("a.attention.head_count", W::I32).u32(0xFFFFFFFF).bytes(),
       "1/1/4294967295/4294967295"},
      {"empty array of type 200", llama(1).key("odd", W::ARRAY).u32(200).u64(0).bytes(), "32/4096/32/8"},
      {"one element of type 200", llama(1).key("odd", W::ARRAY).u32(200).u64(1).u8(0).bytes(),
       "error: unknown value type 200 in skip"},
      {"value type 13", W(1).key("x", static_cast<W::Type>(13)).u32(0).bytes(), "error: unknown value type 13"},
      {"version 1", W(5, 1).arch("llama", 32, 4096, 32, 8).bytes(), "error: unsupported GGUF version 1"},
      {"big-endian", "GGUF" + std::string("\0\0\0\3", 4) + std::string(16, '\0'), "error: unsupported GGUF version 50331648"},
      {"other magic", "GGML" + std::string(20, '\0'), "error: bad GGUF magic"},
      {"empty file", "", "error: unexpected end of file"},
      {"cut short", llama(0).bytes().substr(0, 60), "error: unexpected end of file"},
      {"architecture not a string",
       W(4).key("general.architecture", W::U32).u32(7).kv_u32("llama.block_count", 1).kv_u32("llama.embedding_length", 1)
           .kv_u32("llama.attention.head_count", 1).bytes(),
       "error: general.architecture not found"},
      {"no architecture", W(0).bytes(), "error: general.architecture not found"},
      {"no block_count", W(1).kv_str("general.architecture", "llama").bytes(), "error: llama.block_count not found"},
      {"no embedding_length", W(2).kv_str("general.architecture", "llama").kv_u32("llama.block_count", 1).bytes(),
       "error: llama.embedding_length not found"},
      {"no head_count",
       W(3).kv_str("general.architecture", "llama").kv_u32("llama.block_count", 1).kv_u32("llama.embedding_length", 1)
           .bytes(),
       "error: llama.attention.head_count not found"},
      {"head count stored as float",
       W(4).kv_str("general.architecture", "llama").kv_u32("llama.block_count", 1).kv_u32("llama.embedding_length", 1)
           .key("llama.attention.head_count", W::F32).u32(0).bytes(),
       "error: llama.attention.head_count not found"},
  };
  for (const auto& c : cases) {
    // The same bytes go through the file and the in-memory entry point, which must agree down to
    // the error text. These are EXPECTs, so one failing case does not hide the rest of the table.
    EXPECT_EQ(outcome(parse_file(c.bytes)), c.want) << c.name;
    EXPECT_EQ(outcome(parse_arch_bytes(c.bytes)), c.want) << c.name << " (bytes)";
  }
  // Searches for the system's message inside the error, leaving the wording around it free.
  EXPECT_NE(parse_arch("/nonexistent/model.gguf").error().find("No such file or directory"), std::string::npos);
}

// The head counts as llama.cpp reads them (a number, or one value for each layer) and the other
// fields the memory of a launch is counted from.
TEST(GgufReader, HeadCountsPerLayerAndTheFieldsOfTheMemoryCount) {
  using V = std::vector<std::uint64_t>;
  // Writes three entries itself; `entries` is how many head-count entries the case adds. The block
  // count is 4, so a per-layer array needs four values to be accepted.
  auto head = [](std::uint64_t entries) {
    return W(entries + 3).kv_str("general.architecture", "a").kv_u32("a.block_count", 4).kv_u32("a.embedding_length", 2048);
  };
  const struct {
    const char* name;
    std::string bytes;
    std::string want;  // outcome()
    // Empty when the file gave a single number. The summary in `want` then shows the first layer's
    // value for an array: {16, 32, 16, 32} gives 16 and {8, 0, 8, 0} gives 8, so a zero in a later
    // layer does not affect it.
    V heads, kv;       // per layer
  } cases[] = {
      {"both per layer", head(2).kv_u32s("a.attention.head_count", 4, 32).kv_u32s("a.attention.head_count_kv", 4, 8).bytes(),
       "4/2048/32/8", {32, 32, 32, 32}, {8, 8, 8, 8}},
      {"KV heads per layer, a number of heads",
       head(2).kv_u32("a.attention.head_count", 32).kv_u32_list("a.attention.head_count_kv", {8, 0, 8, 0}).bytes(),
       "4/2048/32/8", {}, {8, 0, 8, 0}},
      {"heads per layer, no KV heads: as many, layer by layer",
       head(1).kv_u32_list("a.attention.head_count", {16, 32, 16, 32}).bytes(), "4/2048/16/16", {16, 32, 16, 32},
       {16, 32, 16, 32}},
      {"a later number replaces an array",
       head(2).kv_u32s("a.attention.head_count", 4, 32).kv_u32("a.attention.head_count", 16).bytes(), "4/2048/16/16", {},
       {}},
      {"a later array replaces a number",
       head(2).kv_u32("a.attention.head_count", 16).kv_u32s("a.attention.head_count", 4, 32).bytes(), "4/2048/32/32",
       {32, 32, 32, 32}, {32, 32, 32, 32}},
      {"an array of another length than the layers",
       head(2).kv_u32("a.attention.head_count", 32).kv_u32s("a.attention.head_count_kv", 3, 8).bytes(),
       "error: a.attention.head_count_kv holds 3 values for 4 layers", {}, {}},
      {"more values than any model has layers",
       head(1).kv_u32s("a.attention.head_count", kMaxLayerValues + 1, 8).bytes(),
       "error: a.attention.head_count holds 4097 values, more than the 4096 layers accepted", {}, {}},
      {"an array of floats is no head count",
       head(1).key("a.attention.head_count", W::ARRAY).u32(W::F32).u64(4).u32(0).u32(0).u32(0).u32(0).bytes(),
       "error: a.attention.head_count not found", {}, {}},
  };
  for (const auto& c : cases) {
    for (const auto& r : {parse_file(c.bytes), parse_arch_bytes(c.bytes)}) {
      EXPECT_EQ(outcome(r), c.want) << c.name;
      // A failed result has no value to read, so the empty lists in the error cases are not
      // compared.
      if (!r.ok()) continue;
      EXPECT_EQ(r.value().layer_head_count, c.heads) << c.name;
      EXPECT_EQ(r.value().layer_head_count_kv, c.kv) << c.name;
    }
  }

  // Key and value lengths, the trained context, the vocabulary (its tokens, else vocab_size) and
  // a sliding window; each absent reads as 0.
  const std::string full = W(10).arch("qwen3", 28, 1024, 16, 8).kv_u32("qwen3.attention.key_length", 128)
                               .kv_u32("qwen3.attention.value_length", 96).kv_u64("qwen3.context_length", 40960)
                               .kv_strings("tokenizer.ggml.tokens", {"a", "b", "c"}).kv_u32("qwen3.vocab_size", 7)
                               .bytes();
  auto r = parse_arch_bytes(full);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->key_length, 128u);
  EXPECT_EQ(r->value_length, 96u);
  EXPECT_EQ(r->context_length, 40960u);
  // Three tokens win over the `vocab_size` entry of 7, although that entry comes later in the
  // file.
  EXPECT_EQ(r->vocab_size, 3u);
  EXPECT_FALSE(r->sliding_window);
  // Without a token list the `vocab_size` entry is what counts. The declared 7 is the five entries
  // of `arch` plus the two added here.
  r = parse_arch_bytes(W(7).arch("gemma2", 26, 2304, 8, 4).kv_u32("gemma2.vocab_size", 256000)
                           .kv_u32("gemma2.attention.sliding_window", 4096).bytes());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->vocab_size, 256000u);
  EXPECT_TRUE(r->sliding_window);
  EXPECT_EQ(r->key_length, 0u);
  EXPECT_EQ(r->context_length, 0u);
}

// Lengths and counts that no file of this size can hold, and arrays nested without end: an
// error each time, found before anything is allocated or recursed into.
TEST(GgufReader, HostileSizes) {
  // This is 2^64 - 16, so adding it to an offset of 16 or more wraps round to a small number. A
  // bounds check written as offset plus length would let it through; the length has to be compared
  // with the bytes that remain.
  const std::uint64_t huge = 0xFFFFFFFFFFFFFFF0ull;
  std::string deep = W(1).key("deep", W::ARRAY).bytes();
  // Each round adds 12 bytes: element type 9 (array) as a 32-bit number, then a count of 1 as a
  // 64-bit one, both little-endian. That makes 100000 levels in about 1.2 MB. The explicit length
  // is needed because the literal contains zero bytes, at which the string would otherwise end.
  for (int i = 0; i < 100000; ++i) deep += std::string("\x09\0\0\0\x01\0\0\0\0\0\0\0", 12);
  // The wrapping case declares 2^61 elements of 8 bytes: the product is 2^64, which is 0 in 64
  // bits, so a check on the product would see an empty array. The 70000-byte key is really present
  // in the file, so it must be refused for its length and not for running past the end.
  const struct {
    const char* name;
    std::string bytes;
    // Only the start of the message is pinned; what follows it may change freely.
    std::string starts;
  } cases[] = {
      {"key length", W(1).u64(huge).bytes(), "string of 18446744073709551600 bytes runs past the end"},
      {"long key", W(1).str(std::string(70000, 'k')).u32(W::U32).u32(1).bytes(), "string of 70000 bytes is longer"},
      {"string value length", W(1).key("general.name", W::STRING).u64(huge).bytes(), "string of 18446744073709551600"},
      {"architecture length", W(1).key("general.architecture", W::STRING).u64(1ull << 40).bytes(), "string of 1099511627776"},
      {"fixed array count", W(1).key("t", W::ARRAY).u32(W::U64).u64(huge).bytes(), "array of 18446744073709551600 elements"},
      {"fixed array count times size wraps", W(1).key("t", W::ARRAY).u32(W::U64).u64(1ull << 61).u64(0).bytes(),
       "array of 2305843009213693952 elements"},
      {"string array count", W(1).key("t", W::ARRAY).u32(W::STRING).u64(huge).bytes(), "array of 18446744073709551600"},
      {"string in array", W(1).key("t", W::ARRAY).u32(W::STRING).u64(1).u64(huge).bytes(), "string of 18446744073709551600"},
      {"nested arrays", deep, "arrays nested deeper than 16"},
      {"many entries", W(huge).bytes(), "unexpected end of file"},
  };
  for (const auto& c : cases) {
    for (const auto& r : {parse_file(c.bytes), parse_arch_bytes(c.bytes)}) {
      // An ASSERT, because the next line reads the error, which a successful result does not have.
      ASSERT_FALSE(r.ok()) << c.name;
      // `rfind` with position 0 can match only at the very start, so a result of 0 means the error
      // begins with `starts`.
      EXPECT_EQ(r.error().rfind(c.starts, 0), 0u) << c.name << ": " << r.error();
    }
  }
}

// The two halves use different keys, "m" and "n", so the entry cached by the good file cannot
// affect the check on the bad one.
TEST(GgufReader, ArchitectureCacheKeepsSuccessesOnly) {
  testing::AppFixture fx;
  auto app = fx.handle();
  File good(W(5).arch("llama", 32, 4096, 32, 8).bytes());
  auto first = cached_arch(app, "m", good.path);
  ASSERT_TRUE(first.ok());
  fs::remove(good.path);  // a hit never reads the file again
  auto again = cached_arch(app, "m", good.path);
  ASSERT_TRUE(again.ok()) << again.error();
  // Compares the whole parsed architecture, so a cached copy that lost a field would fail here.
  EXPECT_EQ(again.value(), first.value());

  File bad("GGML");
  EXPECT_FALSE(cached_arch(app, "n", bad.path).ok());
  // Looks into the cache itself: a second failing call would not tell a remembered failure from a
  // fresh parse of the same bad file.
  EXPECT_EQ(fx.state.arch_cache.get().count("n"), 0u);
}

}  // namespace
}  // namespace orvanta::inference::gguf
