#pragma once
// This process's resident memory, as the kernel counts it.
#include <cstdlib>
#include <fstream>
#include <string>

namespace orvanta::bench {

// VmRSS of /proc/self/status in KiB; 0 where it cannot be read.
inline long rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return 0;
}

}  // namespace orvanta::bench
