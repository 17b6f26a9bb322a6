#pragma once
// The page folder the build embedded into the client. Compiled into one small file of the test
// program (page_dir.cpp), so that the test files' command lines name no folder of the checkout
// and the compiler cache can reuse them from another one.
#include <filesystem>

namespace orvanta::testing {

std::filesystem::path embedded_page_dir();
// True when that folder is the built page of ui/, not the placeholder page.
bool embedded_page_is_ui();

}  // namespace orvanta::testing
