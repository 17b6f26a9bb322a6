// safetensors files: the header length, the JSON header, offsets, dtypes and shapes; every
// tensor that parses is read back.
#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/decision_head.hpp"
#include "engine/safetensors.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  auto st = orvanta::engine::SafeTensors::parse(bytes);
  if (st.ok()) {
    for (const auto& [name, info] : st.value().tensors()) {
      (void)st.value().data(info);
      (void)orvanta::engine::read_f32(st.value(), name);
    }
  }
  (void)orvanta::engine::DecisionHead::from_bytes(std::move(bytes));
  return 0;
}
