// Readout manifests and calibration files: the input is used as both, next to a valid readout.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "engine/decision_readout.hpp"

namespace {
// The layout is an 8-byte header length, the JSON header, then the raw floats.
std::string small_readout() {
  // 2 x 2 F32 "weight"
  std::string header = R"({"weight":{"dtype":"F32","shape":[4],"data_offsets":[0,16]}})";
  std::string out;
  // The length goes low byte first: this header has 60 bytes, giving 0x3C and seven zero bytes.
  for (int k = 0; k < 8; ++k) out.push_back(static_cast<char>((header.size() >> (8 * k)) & 0xFF));
  out += header;
  const float w[4] = {1.0f, 0.5f, -1.0f, 2.0f};
  // Four floats make the 16 bytes that data_offsets promises, so the array and the header must
  // change together.
  out.append(reinterpret_cast<const char*>(w), sizeof w);
  return out;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  static const std::string readout = small_readout();
  (void)orvanta::engine::PellanReadout::from_contents(readout, in, R"({"fit":{"temperature":1.5}})");
  // The manifest is fixed and valid here, so a bad one can't keep the input from being read as
  // calibration.
  auto r = orvanta::engine::PellanReadout::from_contents(readout, R"({"codes":[{"code":"A"},{"code":"B"}]})", in);
  if (r.ok()) {
    const float h[2] = {0.25f, -0.5f};
    (void)r.value().probabilities(h, 1);
  }
  return 0;
}
