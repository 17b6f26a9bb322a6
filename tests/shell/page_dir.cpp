#include "page_dir.hpp"

namespace orvanta::testing {

std::filesystem::path embedded_page_dir() { return std::filesystem::path(ORVANTA_EMBEDDED_PAGE_DIR); }

bool embedded_page_is_ui() {
#ifdef ORVANTA_EMBEDDED_PAGE_IS_UI
  return true;
#else
  return false;
#endif
}

}  // namespace orvanta::testing
