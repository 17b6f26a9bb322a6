#include "fakes/blocking_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include "fakes/wait.hpp"

namespace orvanta::testing {

void make_fifo(const std::filesystem::path& p) {
  std::filesystem::create_directories(p.parent_path());
  if (::mkfifo(p.c_str(), 0600) != 0) throw std::system_error(errno, std::generic_category(), "mkfifo " + p.string());
}

bool returns_without_blocking(const std::function<void()>& f, const std::vector<std::filesystem::path>& fifos,
                              std::chrono::milliseconds limit) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread t([&f, done] {
    f();
    done->store(true);
  });
  const bool in_time = wait_until([&] { return done->load(); }, limit);
  // A reader stuck on a FIFO: give it a writer that leaves at once, until the reader is through.
  while (!done->load()) {
    for (const auto& p : fifos) {
      const int fd = ::open(p.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
    }
    wait_until([&] { return done->load(); }, std::chrono::milliseconds(50));
  }
  t.join();
  return in_time;
}

}  // namespace orvanta::testing
