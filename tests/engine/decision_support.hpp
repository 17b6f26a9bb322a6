#pragma once
// Small decision artefacts built in memory: safetensors files, and a byte-level tokenizer in
// which every byte of ordinary text is one token (so token counts are byte counts).
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <tuple>
#include <vector>

namespace orvanta::testing {

inline std::string f32_bytes(const std::vector<float>& v) {
  std::string out;
  for (float f : v) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &f, 4);
    for (int k = 0; k < 4; ++k) out.push_back(static_cast<char>((bits >> (8 * k)) & 0xFF));
  }
  return out;
}

struct TensorSpec {
  std::string name;
  std::string dtype = "F32";
  std::vector<std::uint64_t> shape;
  std::string data;
};

// A safetensors file; `pad` spaces after the header move the data to any alignment.
inline std::string safetensors_file(const std::vector<TensorSpec>& tensors, std::size_t pad = 0) {
  nlohmann::ordered_json header = nlohmann::ordered_json::object();
  header["__metadata__"] = {{"format", "pt"}};
  std::string data;
  for (const auto& t : tensors) {
    header[t.name] = {{"dtype", t.dtype}, {"shape", t.shape}, {"data_offsets", {data.size(), data.size() + t.data.size()}}};
    data += t.data;
  }
  std::string h = header.dump() + std::string(pad, ' ');
  std::string out;
  const std::uint64_t n = h.size();
  for (int k = 0; k < 8; ++k) out.push_back(static_cast<char>((n >> (8 * k)) & 0xFF));
  return out + h + data;
}

inline TensorSpec f32_tensor(std::string name, const std::vector<float>& v) {
  return {std::move(name), "F32", {v.size()}, f32_bytes(v)};
}

// Marker ids of the byte tokenizer.
inline constexpr std::uint32_t kFimPrefix = 1000, kFimMiddle = 1001, kBoxStart = 1002, kBoxEnd = 1003,
                               kFimSuffix = 1004, kImStart = 1005, kImEnd = 1006, kThink = 1007, kThinkEnd = 1008;

// Byte-level vocabulary of the 256 single bytes (id = byte value), no merges, the markers as
// added tokens. `without` leaves one marker out.
inline std::string byte_tokenizer_json(const std::string& without = {}) {
  // The byte-level stand-in characters, as the format writes them.
  std::vector<char32_t> to_char(256);
  char32_t next = 256;
  for (int b = 0; b < 256; ++b) {
    bool direct = (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
    to_char[b] = direct ? static_cast<char32_t>(b) : next++;
  }
  auto utf8 = [](char32_t cp) {
    std::string s;
    if (cp < 0x80) {
      s.push_back(static_cast<char>(cp));
    } else {
      s.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
    return s;
  };
  nlohmann::json vocab = nlohmann::json::object();
  for (int b = 0; b < 256; ++b) vocab[utf8(to_char[b])] = b;
  nlohmann::json added = nlohmann::json::array();
  const std::vector<std::pair<std::string, std::uint32_t>> markers = {
      {"<|fim_prefix|>", kFimPrefix}, {"<|fim_middle|>", kFimMiddle}, {"<|box_start|>", kBoxStart},
      {"<|box_end|>", kBoxEnd},       {"<|fim_suffix|>", kFimSuffix}, {"<|im_start|>", kImStart},
      {"<|im_end|>", kImEnd},         {"<think>", kThink},            {"</think>", kThinkEnd}};
  for (const auto& [content, id] : markers)
    if (content != without)
      added.push_back({{"id", id}, {"content", content}, {"special", true}, {"normalized", false},
                       {"lstrip", false}, {"rstrip", false}, {"single_word", false}});
  return nlohmann::json{{"version", "1.0"},
                        {"added_tokens", added},
                        {"normalizer", {{"type", "NFC"}}},
                        {"pre_tokenizer", {{"type", "ByteLevel"}, {"add_prefix_space", false}, {"use_regex", false}}},
                        {"model", {{"type", "BPE"}, {"vocab", vocab}, {"merges", nlohmann::json::array()}}}}
      .dump();
}

}  // namespace orvanta::testing
