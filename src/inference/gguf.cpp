#include "inference/gguf.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "core/state.hpp"
#include "util/text.hpp"

namespace orvanta::inference::gguf {
namespace {

constexpr std::uint32_t kMagic = 0x46554747;  // "GGUF" read little-endian
constexpr std::uint32_t kTypeString = 8;
constexpr std::uint32_t kTypeArray = 9;
constexpr std::uint32_t kMaxType = 12;
constexpr std::size_t kBufferBytes = 8192;

std::string os_error(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

// Size in bytes of a fixed-size value type; 0 for strings and arrays.
std::uint64_t fixed_size(std::uint32_t type) {
  switch (type) {
    case 0: case 1: case 7: return 1;
    case 2: case 3: return 2;
    case 4: case 5: case 6: return 4;
    case 10: case 11: case 12: return 8;
    default: return 0;
  }
}

// Where the header bytes come from: an open file or bytes in memory.
class Source {
 public:
  virtual ~Source() = default;
  // Reads up to n bytes; 0 at the end; an error text on failure.
  virtual Result<std::size_t> read(char* dst, std::size_t n) = 0;
};

class FileSource final : public Source {
 public:
  explicit FileSource(int fd) : fd_(fd) {}
  ~FileSource() override { ::close(fd_); }
  Result<std::size_t> read(char* dst, std::size_t n) override {
    for (;;) {
      ssize_t r = ::read(fd_, dst, n);
      if (r >= 0) return static_cast<std::size_t>(r);
      if (errno != EINTR) return err_text(os_error(errno));
    }
  }

 private:
  int fd_;
};

class MemorySource final : public Source {
 public:
  explicit MemorySource(std::string_view b) : b_(b) {}
  Result<std::size_t> read(char* dst, std::size_t n) override {
    std::size_t k = std::min(n, b_.size());
    std::memcpy(dst, b_.data(), k);
    b_.remove_prefix(k);
    return k;
  }

 private:
  std::string_view b_;
};

// Sequential reader through one 8 KiB buffer that knows how many bytes the source still holds.
class Reader {
 public:
  Reader(Source& src, std::uint64_t size) : src_(src), left_(size) {}

  // Bytes not yet consumed (buffered ones included).
  std::uint64_t remaining() const { return left_; }

  Status<> read_exact(char* dst, std::size_t n) {
    while (n > 0) {
      if (pos_ == len_) {
        auto f = fill();
        if (!f.ok()) return make_err(std::move(f).error());
      }
      std::size_t k = std::min(n, len_ - pos_);
      std::memcpy(dst, buf_.data() + pos_, k);
      pos_ += k;
      dst += k;
      n -= k;
      left_ -= std::min<std::uint64_t>(k, left_);
    }
    return {};
  }

  template <class T>
  Result<T> read_le() {
    std::array<unsigned char, sizeof(T)> b{};
    auto st = read_exact(reinterpret_cast<char*>(b.data()), b.size());
    if (!st.ok()) return make_err(std::move(st).error());
    T v = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(b[i]) << (8 * i);
    return v;
  }

  // Discards n bytes, after checking that the file holds them.
  Status<> skip(std::uint64_t n) {
    if (n > left_) return err_text(fmt::format("value of {} bytes runs past the end of the file ({} bytes left)", n, left_));
    while (n > 0) {
      if (pos_ == len_) {
        auto f = fill();
        if (!f.ok()) return make_err(std::move(f).error());
      }
      std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(n, len_ - pos_));
      pos_ += k;
      n -= k;
      left_ -= std::min<std::uint64_t>(k, left_);
    }
    return {};
  }

 private:
  Status<> fill() {
    auto r = src_.read(buf_.data(), buf_.size());
    if (!r.ok()) return make_err(std::move(r).error());
    if (r.value() == 0) return err_text("unexpected end of file");
    pos_ = 0;
    len_ = r.value();
    return {};
  }

  Source& src_;
  std::array<char, kBufferBytes> buf_{};
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  std::uint64_t left_;
};

// The length of a GGUF string, checked against the rest of the file.
Result<std::uint64_t> read_length(Reader& r) {
  auto len = r.read_le<std::uint64_t>();
  if (!len.ok()) return len;
  if (len.value() > r.remaining())
    return err_text(fmt::format("string of {} bytes runs past the end of the file ({} bytes left)", len.value(), r.remaining()));
  return len;
}

// Reads one GGUF string whole (keys and remembered values only).
Result<std::string> read_string(Reader& r) {
  auto len = read_length(r);
  if (!len.ok()) return make_err(std::move(len).error());
  if (len.value() > kMaxStringBytes)
    return err_text(fmt::format("string of {} bytes is longer than the {} accepted", len.value(), kMaxStringBytes));
  std::string raw(static_cast<std::size_t>(len.value()), '\0');
  auto st = r.read_exact(raw.data(), raw.size());
  if (!st.ok()) return make_err(std::move(st).error());
  return util::utf8_lossy(raw);
}

Status<> skip_string(Reader& r) {
  auto len = read_length(r);
  if (!len.ok()) return make_err(std::move(len).error());
  return r.skip(len.value());
}

// Skips the elements of an array whose type and count are read.
Status<> skip_array_body(Reader& r, std::uint32_t type, std::uint64_t c, int depth);

// Skips one array value; nothing of it is kept.
Status<> skip_array(Reader& r, int depth) {
  if (depth > kMaxArrayDepth) return err_text(fmt::format("arrays nested deeper than {}", kMaxArrayDepth));
  auto type = r.read_le<std::uint32_t>();
  if (!type.ok()) return make_err(std::move(type).error());
  auto count = r.read_le<std::uint64_t>();
  if (!count.ok()) return make_err(std::move(count).error());
  return skip_array_body(r, type.value(), count.value(), depth);
}

Status<> skip_array_body(Reader& r, std::uint32_t type, std::uint64_t c, int depth) {
  if (c == 0) return {};
  if (type > kMaxType) return err_text(fmt::format("unknown value type {} in skip", type));
  if (std::uint64_t size = fixed_size(type)) {
    if (c > r.remaining() / size)
      return err_text(fmt::format("array of {} elements runs past the end of the file ({} bytes left)", c, r.remaining()));
    return r.skip(c * size);
  }
  // Strings take at least 8 bytes each, arrays at least 12: a count beyond that cannot be real.
  const std::uint64_t least = type == kTypeString ? 8 : 12;
  if (c > r.remaining() / least)
    return err_text(fmt::format("array of {} elements runs past the end of the file ({} bytes left)", c, r.remaining()));
  for (std::uint64_t i = 0; i < c; ++i) {
    auto st = type == kTypeString ? skip_string(r) : skip_array(r, depth + 1);
    if (!st.ok()) return st;
  }
  return {};
}

// Integer entries under these endings are the only ones ever looked up.
constexpr std::string_view kLookedUp[] = {".block_count",          ".embedding_length",          ".attention.head_count",
                                          ".attention.head_count_kv", ".attention.key_length", ".attention.value_length",
                                          ".attention.sliding_window", ".context_length",      ".vocab_size"};
// Of them, these may also come as one value per layer.
constexpr std::string_view kPerLayer[] = {".attention.head_count", ".attention.head_count_kv"};

bool ends_with_any(std::string_view key, std::span<const std::string_view> ends) {
  for (std::string_view end : ends)
    if (util::ends_with(key, end)) return true;
  return false;
}

bool is_integer_type(std::uint32_t t) { return t <= 5 || t == 10 || t == 11; }

// An integer of type t (signed ones as their two's complement bits, as the header stores them).
template <class T>
Result<std::uint64_t> widened(Reader& r) {
  auto v = r.read_le<T>();
  if (!v.ok()) return make_err(std::move(v).error());
  return std::uint64_t{v.value()};
}

Result<std::uint64_t> read_integer(Reader& r, std::uint32_t t) {
  switch (fixed_size(t)) {
    case 1: return widened<std::uint8_t>(r);
    case 2: return widened<std::uint16_t>(r);
    case 4: return widened<std::uint32_t>(r);
    default: return widened<std::uint64_t>(r);
  }
}

// What the entries of a header tell, before the architecture's own keys are picked.
struct Entries {
  std::map<std::string, std::uint64_t, std::less<>> ints;
  std::map<std::string, std::vector<std::uint64_t>, std::less<>> arrays;
  std::optional<std::string> arch;
  std::optional<std::uint64_t> tokens;
};

// Reads (or skips) one array entry: the vocabulary's length is kept, and a per-layer integer array
// whole, up to kMaxLayerValues values.
Status<> read_array_entry(Reader& r, std::string key, Entries& e) {
  auto type = r.read_le<std::uint32_t>();
  if (!type.ok()) return make_err(std::move(type).error());
  auto count = r.read_le<std::uint64_t>();
  if (!count.ok()) return make_err(std::move(count).error());
  const std::uint64_t c = count.value();
  if (key == "tokenizer.ggml.tokens") e.tokens = c;
  if (!is_integer_type(type.value()) || !ends_with_any(key, kPerLayer)) return skip_array_body(r, type.value(), c, 1);
  if (c > kMaxLayerValues)
    return err_text(fmt::format("{} holds {} values, more than the {} layers accepted", key, c, kMaxLayerValues));
  std::vector<std::uint64_t> values;
  values.reserve(static_cast<std::size_t>(c));
  for (std::uint64_t i = 0; i < c; ++i) {
    auto v = read_integer(r, type.value());
    if (!v.ok()) return make_err(std::move(v).error());
    values.push_back(v.value());
  }
  e.ints.erase(key);
  e.arrays.insert_or_assign(std::move(key), std::move(values));
  return {};
}

// Reads one metadata entry into `e`.
Status<> read_entry(Reader& r, Entries& e) {
  auto key = read_string(r);
  if (!key.ok()) return make_err(std::move(key).error());
  auto type = r.read_le<std::uint32_t>();
  if (!type.ok()) return make_err(std::move(type).error());
  const std::uint32_t t = type.value();
  if (t > kMaxType) return err_text(fmt::format("unknown value type {}", t));
  if (t == kTypeArray) return read_array_entry(r, std::move(key).value(), e);
  if (t == kTypeString) {
    if (key.value() != "general.architecture") return skip_string(r);
    auto v = read_string(r);
    if (!v.ok()) return make_err(std::move(v).error());
    e.arch = std::move(v).value();
    return {};
  }
  if (!is_integer_type(t)) return r.skip(fixed_size(t));  // FLOAT32, BOOL, FLOAT64
  auto v = read_integer(r, t);
  if (!v.ok()) return make_err(std::move(v).error());
  if (ends_with_any(key.value(), kLookedUp)) {
    e.arrays.erase(key.value());
    e.ints.insert_or_assign(std::move(key).value(), v.value());
  }
  return {};
}

// A head count as llama.cpp reads it: one number for every layer, or an array of exactly one
// value per layer. Fills `layers` for an array; the result is the first layer's count.
Result<std::optional<std::uint64_t>> layer_counts(const Entries& e, const std::string& key, std::uint64_t blocks,
                                                  std::vector<std::uint64_t>& layers) {
  if (auto it = e.ints.find(key); it != e.ints.end()) return std::optional<std::uint64_t>(it->second);
  auto it = e.arrays.find(key);
  if (it == e.arrays.end()) return std::optional<std::uint64_t>();
  if (it->second.size() != blocks)
    return err_text(fmt::format("{} holds {} values for {} layers", key, it->second.size(), blocks));
  layers = it->second;
  return std::optional<std::uint64_t>(layers.empty() ? 0 : layers.front());
}

// The architecture's numbers out of the entries read.
Result<ModelArch> resolve(const Entries& e) {
  if (!e.arch) return err_text("general.architecture not found");
  const std::string& name = *e.arch;
  auto lookup = [&](std::string_view suffix) -> std::optional<std::uint64_t> {
    auto it = e.ints.find(name + std::string(suffix));
    if (it == e.ints.end()) return std::nullopt;
    return it->second;
  };
  ModelArch a;
  auto blocks = lookup(".block_count");
  if (!blocks) return err_text(fmt::format("{}.block_count not found", name));
  auto embedding = lookup(".embedding_length");
  if (!embedding) return err_text(fmt::format("{}.embedding_length not found", name));
  a.block_count = *blocks;
  a.embedding_length = *embedding;
  auto heads = layer_counts(e, name + ".attention.head_count", *blocks, a.layer_head_count);
  if (!heads.ok()) return make_err(std::move(heads).error());
  if (!heads.value()) return err_text(fmt::format("{}.attention.head_count not found", name));
  a.head_count = *heads.value();
  auto kv = layer_counts(e, name + ".attention.head_count_kv", *blocks, a.layer_head_count_kv);
  if (!kv.ok()) return make_err(std::move(kv).error());
  if (kv.value()) {
    a.head_count_kv = *kv.value();
  } else {
    a.head_count_kv = a.head_count;  // absent: as many KV heads as heads, layer by layer
    a.layer_head_count_kv = a.layer_head_count;
  }
  a.key_length = lookup(".attention.key_length").value_or(0);
  a.value_length = lookup(".attention.value_length").value_or(0);
  a.context_length = lookup(".context_length").value_or(0);
  a.vocab_size = e.tokens ? *e.tokens : lookup(".vocab_size").value_or(0);
  a.sliding_window = lookup(".attention.sliding_window").value_or(0) != 0;
  return a;
}

Result<ModelArch> parse(Reader& r) {
  auto magic = r.read_le<std::uint32_t>();
  if (!magic.ok()) return make_err(std::move(magic).error());
  if (magic.value() != kMagic) return err_text("bad GGUF magic");
  auto version = r.read_le<std::uint32_t>();
  if (!version.ok()) return make_err(std::move(version).error());
  if (version.value() != 2 && version.value() != 3) return err_text(fmt::format("unsupported GGUF version {}", version.value()));
  auto tensors = r.read_le<std::uint64_t>();
  if (!tensors.ok()) return make_err(std::move(tensors).error());
  auto entries = r.read_le<std::uint64_t>();
  if (!entries.ok()) return make_err(std::move(entries).error());

  Entries e;
  for (std::uint64_t i = 0; i < entries.value(); ++i) {
    auto st = read_entry(r, e);
    if (!st.ok()) return make_err(std::move(st).error());
  }
  return resolve(e);
}

}  // namespace

Result<ModelArch> parse_arch(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return err_text(os_error(errno));
  FileSource src(fd);
  struct stat st {};
  std::uint64_t size = std::numeric_limits<std::uint64_t>::max();  // not a plain file: no bound known
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) size = static_cast<std::uint64_t>(st.st_size);
  Reader r(src, size);
  return parse(r);
}

Result<ModelArch> parse_arch_bytes(std::string_view bytes) {
  MemorySource src(bytes);
  Reader r(src, bytes.size());
  return parse(r);
}

Result<ModelArch> cached_arch(const core::AppHandle& app, const std::string& model_id, const std::filesystem::path& path) {
  auto hit = app.state->arch_cache.with([&](const std::map<std::string, ModelArch>& m) -> std::optional<ModelArch> {
    auto it = m.find(model_id);
    if (it == m.end()) return std::nullopt;
    return it->second;
  });
  if (hit) return *hit;
  auto parsed = parse_arch(path);
  if (parsed.ok())
    app.state->arch_cache.with([&](std::map<std::string, ModelArch>& m) { m.insert_or_assign(model_id, parsed.value()); });
  return parsed;
}

}  // namespace orvanta::inference::gguf
