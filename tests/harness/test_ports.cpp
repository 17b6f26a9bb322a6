// Linked into every test program that links the engine runtime. Before any test runs, the program takes a block of local
// ports of its own for the engines it starts: away from the client's ports (8090 and up), and
// held with a lock file for as long as the program lives, so that test programs of other runs
// on the same machine (another ctest run, another build) never hand out the same port. Port
// reclamation ends only processes the program started itself: an engine of another run, or of
// a client running on this machine, is never ended by a test.
//
// ORVANTA_TEST_PORT_POOL="first-last" replaces the pool the blocks come from
// (default 20000-31999, below the usual ephemeral ports).
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>

#include "engine/port_reclaim.hpp"
#include "engine/ports.hpp"

namespace {

constexpr std::uint32_t kBlock = 200;

std::pair<std::uint32_t, std::uint32_t> pool() {
  std::uint32_t lo = 20000, hi = 31999;
  if (const char* v = std::getenv("ORVANTA_TEST_PORT_POOL"); v && *v) {
    std::string_view s = v;
    auto dash = s.find('-');
    std::uint32_t a = 0, b = 0;
    if (dash != std::string_view::npos &&
        std::from_chars(s.data(), s.data() + dash, a).ec == std::errc() &&
        std::from_chars(s.data() + dash + 1, s.data() + s.size(), b).ec == std::errc() && a >= 1024 && b <= 65535 &&
        b >= a + kBlock - 1) {
      lo = a;
      hi = b;
    } else {
      std::fprintf(stderr, "ORVANTA_TEST_PORT_POOL=%s ignored (want first-last, at least %u ports)\n", v, kBlock);
    }
  }
  return {lo, hi};
}

struct TestPorts {
  int fd = -1;

  TestPorts() {
    namespace fs = std::filesystem;
    // Plain names, not a structured binding: clang 14 cannot capture one in the lambda below.
    const auto range = pool();
    const std::uint32_t lo = range.first, hi = range.second;
    const std::uint32_t blocks = (hi - lo + 1) / kBlock;
    std::error_code ec;
    fs::path dir = fs::temp_directory_path(ec) / ("orvanta-test-ports-" + std::to_string(::getuid()));
    ::mkdir(dir.c_str(), 0700);
    std::random_device rd;
    const std::uint32_t start = rd() % blocks;
    auto try_block = [&](std::uint32_t i, int how) {
      const std::uint32_t first = lo + ((start + i) % blocks) * kBlock;
      fs::path lock = dir / (std::to_string(first) + ".lock");
      int f = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      if (f < 0) return false;
      if (::flock(f, how) != 0) {
        ::close(f);
        return false;
      }
      fd = f;
      orvanta::engine::set_port_range(static_cast<std::uint16_t>(first), static_cast<std::uint16_t>(first + kBlock - 1));
      return true;
    };
    bool got = false;
    for (std::uint32_t i = 0; i < blocks && !got; ++i) got = try_block(i, LOCK_EX | LOCK_NB);
    if (!got) {
      std::fprintf(stderr, "every test port block of %u-%u is taken; waiting for one\n", lo, hi);
      got = try_block(0, LOCK_EX);
    }
    if (!got) {
      std::fprintf(stderr, "no test port block could be locked under %s\n", dir.c_str());
      std::abort();
    }
    orvanta::engine::reclaim_only_own_children(true);
  }
} g_test_ports;

}  // namespace
