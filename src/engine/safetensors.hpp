#pragma once
// Reader of safetensors weight files: an 8-byte little-endian header length, a JSON header that
// maps tensor names to {dtype, shape, data_offsets}, then the tensor bytes. Every offset, size
// and shape is checked against the file before any tensor byte is read.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace orvanta::engine {

struct TensorInfo {
  std::string dtype;                 // "F32", "F16", "BF16", ...
  std::vector<std::uint64_t> shape;
  std::size_t begin = 0;             // byte range inside the data section
  std::size_t end = 0;
};

class SafeTensors {
 public:
  // Takes the whole file. Errors describe what is wrong with the file.
  static Result<SafeTensors> parse(std::string bytes);

  const TensorInfo* find(std::string_view name) const;
  // The tensor's bytes (not aligned in any way).
  std::string_view data(const TensorInfo& t) const;
  const std::map<std::string, TensorInfo, std::less<>>& tensors() const { return tensors_; }

 private:
  std::string bytes_;
  std::size_t data_start_ = 0;
  std::map<std::string, TensorInfo, std::less<>> tensors_;
};

// The values of an F32 tensor. Errors: "safetensors 缺张量 {}" (missing) and
// "safetensors 张量 {} 非 f32（{}），导出侧需转 f32" (another data type).
Result<std::vector<float>> read_f32(const SafeTensors& st, std::string_view name);

}  // namespace orvanta::engine
