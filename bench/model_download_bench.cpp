// Model download throughput: the client's downloader next to `curl -o` fetching the same file
// from the same loopback server in the same run. Prints wall time, throughput, CPU time and
// their ratios, how many meta writes and progress events the download made, and how often the
// client's threads went to sleep meanwhile (voluntary context switches).
//
//   bench_model_download_bench [--size-mib=N] [--full] [--rounds=N] [--no-curl]
//   (default 512 MiB; --full: 2 GiB; --no-curl: the downloader alone, to profile it)
//
// The server runs in a process of its own, so each side's CPU time is its own. It is the API
// base for the run, as a platform serving its own files is: a download reaches an inward
// address only there. Every downloaded file is compared with the source; a download that fails
// or differs ends the program with status 1.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "fakes/api_base_at.hpp"
#include "fakes/file_server.hpp"
#include "fakes/recording_shell.hpp"
#include "model/download.hpp"
#include "model/download_meta.hpp"

extern char** environ;

namespace fs = std::filesystem;
using namespace orvanta;

namespace {

double secs(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

struct Figures {
  double wall = 0;
  double cpu = 0;
  long switches = 0;  // voluntary context switches
  bool ok = false;
};

void make_file(const fs::path& p, std::uint64_t size) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char> buf(1 << 20);
  std::mt19937_64 g(7);
  for (auto& c : buf) c = static_cast<char>(g());
  for (std::uint64_t left = size; left > 0;) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
    if (::write(fd, buf.data(), n) != static_cast<ssize_t>(n)) break;
    buf[0]++;
    left -= n;
  }
  ::close(fd);
}

// Whether the files at a and b hold the same bytes.
bool same_bytes(const fs::path& a, const fs::path& b) {
  std::error_code ea, eb;
  if (fs::file_size(a, ea) != fs::file_size(b, eb) || ea || eb) return false;
  int fa = ::open(a.c_str(), O_RDONLY), fb = ::open(b.c_str(), O_RDONLY);
  bool same = fa >= 0 && fb >= 0;
  std::vector<char> x(1 << 20), y(1 << 20);
  while (same) {
    const ssize_t n = ::read(fa, x.data(), x.size());
    if (n <= 0) {
      same = n == 0;
      break;
    }
    ssize_t got = 0;
    while (got < n) {
      const ssize_t k = ::read(fb, y.data() + got, static_cast<std::size_t>(n - got));
      if (k <= 0) break;
      got += k;
    }
    same = got == n && std::memcmp(x.data(), y.data(), static_cast<std::size_t>(n)) == 0;
  }
  if (fa >= 0) ::close(fa);
  if (fb >= 0) ::close(fb);
  return same;
}

Figures run_curl(const std::string& url, const fs::path& out) {
  std::string o = out.native();
  char* argv[] = {const_cast<char*>("curl"), const_cast<char*>("-s"), const_cast<char*>("--noproxy"),
                  const_cast<char*>("*"), const_cast<char*>("-o"), o.data(), const_cast<char*>(url.c_str()), nullptr};
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid;
  if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv, environ) != 0) return {};
  int status = 0;
  rusage ru{};
  ::wait4(pid, &status, 0, &ru);
  Figures f;
  f.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  f.cpu = secs(ru.ru_utime) + secs(ru.ru_stime);
  f.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t size_mib = 512;
  int rounds = 2;
  bool with_curl = true;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--full") size_mib = 2048;
    else if (a.rfind("--size-mib=", 0) == 0) size_mib = std::stoull(a.substr(11));
    else if (a.rfind("--rounds=", 0) == 0) rounds = std::stoi(a.substr(9));
    else if (a == "--no-curl") with_curl = false;
  }
  const std::uint64_t size = size_mib << 20;
  const fs::path dir = fs::temp_directory_path() / ("orvanta-dl-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir / "models");
  const fs::path source = dir / "source.bin";
  make_file(source, size);

  // The server, in a child process forked before any thread exists.
  int port_pipe[2], hold_pipe[2];
  if (::pipe(port_pipe) != 0 || ::pipe(hold_pipe) != 0) return 1;
  pid_t server_pid = ::fork();
  if (server_pid == 0) {
    ::close(port_pipe[0]);
    ::close(hold_pipe[1]);
    {
      testing::FileServer server;
      testing::ServedFile served = testing::ServedFile::of_file(source);
      served.etag = "\"bench\"";
      served.piece = 1 << 20;
      server.serve("/f/model.gguf", served);
      std::uint16_t port = server.http().port();
      (void)!::write(port_pipe[1], &port, sizeof port);
      char c;
      (void)!::read(hold_pipe[0], &c, 1);  // until the parent closes its end
    }
    std::_Exit(0);
  }
  ::close(port_pipe[1]);
  ::close(hold_pipe[0]);
  std::uint16_t port = 0;
  if (::read(port_pipe[0], &port, sizeof port) != sizeof port) return 1;
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  const std::string url = base + "/f/model.gguf";
  testing::ApiBaseAt api_base(base + "/orv");

  testing::RecordingShell shell;
  core::AppState state;
  util::Runtime runtime{2, 2};
  state.config.with([&](core::Config& c) { c.modelsDir = (dir / "models").native(); });
  core::AppHandle app{&shell, &state, &runtime};

  std::printf("download of %llu MiB from a loopback server, %d rounds each\n",
              static_cast<unsigned long long>(size_mib), rounds);
  Figures curl_sum, ours_sum;
  bool failed = false;
  std::vector<double> ratios;      // each round's throughput, downloader / curl
  std::vector<double> cpu_ratios;  // each round's CPU time, downloader / curl
  std::uint64_t meta_writes = 0, events = 0;
  for (int r = 0; r < rounds; ++r) {
    const fs::path curl_out = dir / "curl.out";
    Figures c;
    if (with_curl) {
      c = run_curl(url, curl_out);
      fs::remove(curl_out);
    } else {
      c.ok = true;
    }
    if (!c.ok) {
      std::printf("  curl failed\n");
      failed = true;
      break;
    }
    if (with_curl)
      std::printf("  curl -o      : %7.3f s  %8.1f MiB/s  cpu %6.3f s\n", c.wall, size_mib / c.wall, c.cpu);

    model::DownloadContext ctx = model::DownloadContext::for_app(app);
    const std::size_t events_before = shell.events_named(model::kProgressEvent).size();
    rusage ru0{}, ru1{};
    ::getrusage(RUSAGE_SELF, &ru0);
    auto t0 = std::chrono::steady_clock::now();
    auto res = runtime.block_on(model::download_model(ctx, "bench", {model::DownloadFileArg{"x", "model.gguf", url}}));
    Figures o;
    o.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ::getrusage(RUSAGE_SELF, &ru1);
    o.cpu = secs(ru1.ru_utime) - secs(ru0.ru_utime) + secs(ru1.ru_stime) - secs(ru0.ru_stime);
    o.switches = ru1.ru_nvcsw - ru0.ru_nvcsw;
    if (!res.ok()) {
      std::printf("  download failed: %s\n", res.error().message.c_str());
      failed = true;
      break;
    }
    meta_writes = ctx.meta_writes->load();
    events = shell.events_named(model::kProgressEvent).size() - events_before;
    const bool same = same_bytes(dir / "models" / "model.gguf", source);
    fs::remove(dir / "models" / "model.gguf");
    if (!same) {
      std::printf("  the downloaded file differs from the served one\n");
      failed = true;
      break;
    }
    std::printf("  downloader   : %7.3f s  %8.1f MiB/s  cpu %6.3f s  meta writes %llu  events %llu"
                "  switches %ld  (throughput %.3f x curl's, cpu %.3f x)\n",
                o.wall, size_mib / o.wall, o.cpu, static_cast<unsigned long long>(meta_writes),
                static_cast<unsigned long long>(events), o.switches, c.wall / o.wall, c.cpu > 0 ? o.cpu / c.cpu : 0.0);
    ratios.push_back(c.wall / o.wall);
    if (c.cpu > 0) cpu_ratios.push_back(o.cpu / c.cpu);
    curl_sum.wall += c.wall;
    curl_sum.cpu += c.cpu;
    ours_sum.wall += o.wall;
    ours_sum.cpu += o.cpu;
  }
  if (ours_sum.wall > 0) {
    std::sort(ratios.begin(), ratios.end());
    std::printf("throughput ratio (downloader / curl): %.3f, median of rounds %.3f (%.3f-%.3f)   "
                "cpu ratio (downloader / curl): %.3f",
                curl_sum.wall / ours_sum.wall, ratios[ratios.size() / 2], ratios.front(), ratios.back(),
                curl_sum.cpu > 0 ? ours_sum.cpu / curl_sum.cpu : 0.0);
    if (!cpu_ratios.empty()) {
      std::sort(cpu_ratios.begin(), cpu_ratios.end());
      std::printf(", median of rounds %.3f (%.3f-%.3f)", cpu_ratios[cpu_ratios.size() / 2], cpu_ratios.front(),
                  cpu_ratios.back());
    }
    std::printf("\n");
  }

  ::close(hold_pipe[1]);
  int st = 0;
  ::waitpid(server_pid, &st, 0);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return failed ? 1 : 0;
}
