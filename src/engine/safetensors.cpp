/*
 * Parses a safetensors image held in memory and hands out tensor bytes from it. The parse step
 * checks the header and each tensor entry against the file size, and returns an object only if all
 * of them pass. Lookup and byte access rely on those checks and do no bounds tests of their own.
 * The float reader builds on both and copies the values out, so its result does not depend on the
 * object.
 */
#include "engine/safetensors.hpp"

#include <fmt/format.h>

#include <cstring>

#include "util/json.hpp"

namespace orvanta::engine {

namespace {

// Header sizes above this are refused before anything is parsed.
constexpr std::uint64_t kMaxHeaderBytes = 100ull * 1024 * 1024;

// Bytes per element. 0 stands for a type not listed here, which parse turns into an error.
std::size_t dtype_size(std::string_view d) {
  if (d == "F64" || d == "I64" || d == "U64") return 8;
  if (d == "F32" || d == "I32" || d == "U32") return 4;
  if (d == "F16" || d == "BF16" || d == "I16" || d == "U16") return 2;
  if (d == "I8" || d == "U8" || d == "BOOL" || d == "F8_E4M3" || d == "F8_E5M2") return 1;
  return 0;
}

// A JSON integer may arrive as the signed or the unsigned kind, so both are accepted. Negative
// numbers and every other kind give none.
std::optional<std::uint64_t> count_of(const json::Value& v) {
  if (v.kind() == json::Value::Kind::Int && v.as_int() >= 0) return static_cast<std::uint64_t>(v.as_int());
  if (v.kind() == json::Value::Kind::UInt) return v.as_uint();
  return std::nullopt;
}

}  // namespace

Result<SafeTensors> SafeTensors::parse(std::string bytes) {
  if (bytes.size() < 8) return err_text(fmt::format("file too short for a header length ({} bytes)", bytes.size()));
  std::uint64_t n = 0;
  // Folds the bytes from the highest down, so the result is the same on any host byte order: 10 01
  // 00 … 00 (hex) gives 0x0110 = 272.
  for (int i = 7; i >= 0; --i) n = (n << 8) | static_cast<unsigned char>(bytes[static_cast<std::size_t>(i)]);
  if (n > kMaxHeaderBytes) return err_text(fmt::format("header length {} too large", n));
  // Written as a subtraction because the size is known to be at least 8 here, so it cannot wrap.
  if (n > bytes.size() - 8) return err_text(fmt::format("header length {} past the end of the file ({} bytes)", n, bytes.size()));
  auto header = json::parse(std::string_view(bytes).substr(8, static_cast<std::size_t>(n)));
  if (!header.ok()) return err_text(fmt::format("header is not JSON: {}", header.error()));
  if (!header->is_object()) return err_text("header is not a JSON object");

  SafeTensors st;
  st.data_start_ = 8 + static_cast<std::size_t>(n);
  const std::size_t data_size = bytes.size() - st.data_start_;
  for (const auto& [name, v] : header->members()) {
    if (name == "__metadata__") continue;
    if (!v.is_object()) return err_text(fmt::format("tensor {} is not an object", name));
    const json::Value* dtype = v.first_member("dtype");
    const json::Value* shape = v.first_member("shape");
    const json::Value* offsets = v.first_member("data_offsets");
    if (!dtype || !dtype->is_string()) return err_text(fmt::format("tensor {} has no dtype", name));
    if (!shape || !shape->is_array()) return err_text(fmt::format("tensor {} has no shape", name));
    if (!offsets || !offsets->is_array() || offsets->items().size() != 2)
      return err_text(fmt::format("tensor {} has no data_offsets pair", name));
    TensorInfo t;
    t.dtype = dtype->as_string();
    const std::size_t elem = dtype_size(t.dtype);
    if (elem == 0) return err_text(fmt::format("tensor {} has an unknown dtype {}", name, t.dtype));
    // The product starts at 1, so an empty shape counts as one element. Clamping to data_size + 1
    // after each step keeps it from overflowing 128 bits while still failing the size check. With
    // 100 data bytes, shape [1000, 0] goes 1000, 101, 0, so a later zero still counts.
    unsigned __int128 elements = 1;
    for (const auto& d : shape->items()) {
      auto dim = count_of(d);
      if (!dim) return err_text(fmt::format("tensor {} has a bad shape entry", name));
      t.shape.push_back(*dim);
      elements *= *dim;
      if (elements > data_size) elements = static_cast<unsigned __int128>(data_size) + 1;  // clamp, still too big
    }
    auto b = count_of(offsets->items()[0]);
    auto e = count_of(offsets->items()[1]);
    if (!b || !e || *b > *e) return err_text(fmt::format("tensor {} has bad data_offsets", name));
    if (*e > data_size)
      return err_text(fmt::format("tensor {} ends at {} past the data ({} bytes)", name, *e, data_size));
    // An F32 tensor of shape [2, 3] needs 6 * 4 = 24 bytes, so offsets [0, 24] pass and [0, 20]
    // fail. read_f32 depends on this to get whole groups of four bytes.
    if (elements * elem != *e - *b)
      return err_text(fmt::format("tensor {}: {} bytes do not hold its shape of {} {}", name, *e - *b,
                                  t.dtype, fmt::join(t.shape, "x")));
    t.begin = static_cast<std::size_t>(*b);
    t.end = static_cast<std::size_t>(*e);
    if (!st.tensors_.emplace(name, std::move(t)).second) return err_text(fmt::format("tensor {} given twice", name));
  }
  st.bytes_ = std::move(bytes);
  return st;
}

const TensorInfo* SafeTensors::find(std::string_view name) const {
  auto it = tensors_.find(name);
  return it == tensors_.end() ? nullptr : &it->second;
}

// Offsets count from the end of the header, hence data_start_. Pass only a TensorInfo of this same
// object; the view is valid while the object lives unchanged.
std::string_view SafeTensors::data(const TensorInfo& t) const {
  return std::string_view(bytes_).substr(data_start_ + t.begin, t.end - t.begin);
}

Result<std::vector<float>> read_f32(const SafeTensors& st, std::string_view name) {
  const TensorInfo* t = st.find(name);
  if (!t) return err_text(fmt::format("safetensors 缺张量 {}", name));
  if (t->dtype != "F32") return err_text(fmt::format("safetensors 张量 {} 非 f32（{}），导出侧需转 f32", name, t->dtype));
  std::string_view raw = st.data(*t);
  std::vector<float> out(raw.size() / 4);
  for (std::size_t i = 0; i < out.size(); ++i) {
    std::uint32_t bits = 0;
    // Assembles each little-endian value byte by byte, since the data may be unaligned; memcpy
    // then reinterprets the bits as a float without an aliasing violation.
    for (int k = 3; k >= 0; --k) bits = (bits << 8) | static_cast<unsigned char>(raw[i * 4 + static_cast<std::size_t>(k)]);
    std::memcpy(&out[i], &bits, 4);
  }
  return out;
}

}  // namespace orvanta::engine
