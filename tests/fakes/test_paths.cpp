#include "fakes/test_paths.hpp"

namespace orvanta::testing {

std::filesystem::path source_dir() { return std::filesystem::path(ORVANTA_SOURCE_DIR); }

}  // namespace orvanta::testing
