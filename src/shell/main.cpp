#include <cstdio>

#include "app/version.hpp"

int main() {
  std::printf("orvanta %.*s\n", static_cast<int>(orvanta::app::CLIENT_VERSION.size()),
              orvanta::app::CLIENT_VERSION.data());
  return 0;
}
