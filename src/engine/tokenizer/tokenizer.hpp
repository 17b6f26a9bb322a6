#pragma once
// A byte-level BPE tokenizer for the JSON tokenizer definition files that decision models ship
// ("tokenizer.json"): added tokens, an NFC normalizer, Split / ByteLevel pre-tokenizers and a BPE
// model with its merges. Only encoding is done (ids, no special tokens added, no decoding).
//
// A loaded tokenizer is immutable: one object is shared by every task of an instance and
// encode() may run on any number of threads at once.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace orvanta::engine::tokenizer {

class Tokenizer {
 public:
  ~Tokenizer();
  Tokenizer(const Tokenizer&) = delete;
  Tokenizer& operator=(const Tokenizer&) = delete;

  // Reads and loads a definition file. Errors name the file: "{path}: {reason}".
  static Result<std::shared_ptr<const Tokenizer>> from_file(const std::filesystem::path& path);
  // Loads a definition from its text; `name` goes in front of every error ("{name}: {reason}").
  static Result<std::shared_ptr<const Tokenizer>> from_json(std::string_view text, std::string_view name);

  // The ids of `text`, without special tokens added around it. Added tokens written in the text
  // (markers such as "<|im_start|>") become their own ids. Fails on text that is not UTF-8 and
  // when the pre-tokenizer's patterns need more matching work than a call may spend (a bounded
  // number of steps, linear in the text's length) or the pattern engine fails.
  Result<std::vector<std::uint32_t>> encode(std::string_view text) const;

  // The id of one token: the added tokens first, then the model's vocabulary.
  std::optional<std::uint32_t> token_to_id(std::string_view token) const;

  struct Impl;

 private:
  explicit Tokenizer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

using TokenizerPtr = std::shared_ptr<const Tokenizer>;

}  // namespace orvanta::engine::tokenizer
