#pragma once
// Reads the architecture numbers of a model from the metadata header of a GGUF file, without
// touching the tensors. Lengths and counts are checked against what is left of the file, and
// array nesting is bounded, so a hostile header ends in an error, never in a huge allocation.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/shell.hpp"
#include "core/sizing_types.hpp"
#include "util/result.hpp"

namespace orvanta::inference::gguf {

// Longest key or remembered string value accepted.
inline constexpr std::uint64_t kMaxStringBytes = 65535;
// Deepest array of arrays accepted.
inline constexpr int kMaxArrayDepth = 16;
// Most values of a per-layer array (a head count given layer by layer) accepted.
inline constexpr std::uint64_t kMaxLayerValues = 4096;

// Blocking file I/O. The head counts are read as llama.cpp reads them: one number, or an
// array of one integer per layer ("{key} holds {n} values for {blocks} layers" otherwise).
// Errors: "bad GGUF magic", "unsupported GGUF version {}", "unknown value type {}", "unknown
// value type {} in skip", "general.architecture not found", "{}.block_count not found",
// "{}.embedding_length not found", "{}.attention.head_count not found", the system's text when
// the file cannot be opened or read, "unexpected end of file" when the header is cut short, and
// a bound's text for a hostile header.
Result<ModelArch> parse_arch(const std::filesystem::path& path);
// The same over bytes in memory (fuzzing, tests).
Result<ModelArch> parse_arch_bytes(std::string_view bytes);

// The architecture of a model from the GGUF architecture cache of AppState; on a miss the file
// is read and a success is stored under the model id. Blocking on a miss.
Result<ModelArch> cached_arch(const core::AppHandle& app, const std::string& model_id,
                              const std::filesystem::path& path);

}  // namespace orvanta::inference::gguf
