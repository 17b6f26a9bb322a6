// Entry point of builds without the desktop shell (sanitizer and server builds): prints the
// version and exits.
#include <cstdio>

#include "core/version.hpp"

int main() {
  std::printf("orvanta %.*s (built without the desktop shell)\n", static_cast<int>(orvanta::core::CLIENT_VERSION.size()),
              orvanta::core::CLIENT_VERSION.data());
  return 0;
}
