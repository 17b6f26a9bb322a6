#pragma once
// Where the tests find the source tree and the fake engine. The paths are compiled into one
// file of the fakes library only: a test file that named them on its own command line would
// differ between checkouts, and ccache could not reuse it from another folder.
#include <filesystem>

namespace orvanta::testing {

// The checkout the tests were built from (checked-in fixtures, ui/src, the npm references).
std::filesystem::path source_dir();
// The fake llama-server the tests start as an engine.
std::filesystem::path fake_llama_server_binary();

}  // namespace orvanta::testing
