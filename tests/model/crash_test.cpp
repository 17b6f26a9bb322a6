// A download killed with SIGKILL at random moments (in a child process running the real
// downloader) and then resumed ends with a file byte-identical to the server's.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "fakes/api_base_at.hpp"
#include "fakes/file_server.hpp"
#include "support.hpp"

extern char** environ;

namespace orvanta::model::test {
namespace {

constexpr const char* kChildDir = "ORVANTA_DOWNLOAD_CHILD_DIR";
constexpr const char* kChildUrl = "ORVANTA_DOWNLOAD_CHILD_URL";

// Runs in the child only: one download of model "crash" into the given folder.
TEST(DownloadCrashChild, Run) {
  const char* dir = std::getenv(kChildDir);
  const char* url = std::getenv(kChildUrl);
  if (!dir || !url) GTEST_SKIP() << "runs only as the child of the crash test";
  testing::AppFixture fx;
  fx.state.config.with([&](core::Config& c) { c.modelsDir = dir; });
  DownloadContext ctx = DownloadContext::for_app(fx.handle());
  auto r = fx.runtime.block_on(download_model(ctx, "crash", {DownloadFileArg{"main", "crash.gguf", url}}));
  std::_Exit(r.ok() ? 0 : 3);
}

pid_t spawn_child(const fs::path& dir, const std::string& url) {
  std::vector<std::string> env_s;
  for (char** e = environ; *e; ++e) env_s.emplace_back(*e);
  env_s.push_back(std::string(kChildDir) + "=" + dir.native());
  env_s.push_back(std::string(kChildUrl) + "=" + url);
  std::vector<char*> envp;
  for (auto& s : env_s) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string exe = fs::read_symlink("/proc/self/exe").native();
  std::string filter = "--gtest_filter=DownloadCrashChild.Run";
  std::string quiet = "--gtest_brief=1";
  char* argv[] = {exe.data(), filter.data(), quiet.data(), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return -1;
  return pid;
}

// Waits for the child to end; its status.
int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

std::uint64_t size_or_zero(const fs::path& p) {
  std::error_code ec;
  auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

class DownloadCrashTest : public ModelTest {};

TEST_F(DownloadCrashTest, KilledAtRandomPointsThenResumedIsByteIdentical) {
  const std::uint64_t size = 6 * 1048576 + 12345;
  const std::string body = random_bytes(size, 21);
  testing::FileServer server;
  // The file's address is the platform's choice: loopback is reached only at the API base's own
  // address and port (the child takes it from the environment).
  testing::ApiBaseAt api(server.http().base_url() + "/orv");
  std::mt19937_64 rng(std::random_device{}());
  const fs::path part = models / "crash.gguf.part";
  int kills = 0;

  for (int round = 0; round < 14; ++round) {
    if (fs::exists(models / "crash.gguf")) break;
    const std::uint64_t offset = size_or_zero(part);
    testing::ServedFile served = testing::ServedFile::of(body);
    served.etag = "\"crash-v1\"";
    served.piece = 16 * 1024;
    auto gate = std::make_shared<testing::Gate>();
    const bool to_the_end = round == 12;
    std::uint64_t stop_at = size;
    if (!to_the_end) {
      // Stall somewhere after the partial file's end so the kill lands while bytes flow.
      stop_at = std::min<std::uint64_t>(size - 1, offset + 1 + rng() % (1536 * 1024));
      served.stall_at = stop_at;
      served.stall_gate = gate;
    }
    server.serve("/f/crash.gguf", served);
    const std::uint64_t sent_before = server.body_bytes_sent();
    // Kill once a random share of the bytes up to the stall has gone out (0: right away).
    const std::uint64_t share = (stop_at - std::min(stop_at, offset)) * (rng() % 101) / 100;
    pid_t pid = spawn_child(models, server.url("/f/crash.gguf"));
    ASSERT_GT(pid, 0);
    if (share > 0) server.wait_body_bytes(sent_before + share, std::chrono::seconds(60));
    ::kill(pid, SIGKILL);
    int status = reap(pid);
    gate->open();
    if (WIFSIGNALED(status)) {
      ++kills;
    } else {
      ASSERT_EQ(WEXITSTATUS(status), 0) << "round " << round;
    }
    // Whatever the moment, what is on disk is a prefix of the file or the file itself.
    if (fs::exists(part)) {
      const std::string have = read_all(part);
      ASSERT_LE(have.size(), body.size());
      ASSERT_EQ(have, body.substr(0, have.size())) << "round " << round;
    }
  }
  EXPECT_GT(kills, 0);

  testing::ServedFile served = testing::ServedFile::of(body);
  served.etag = "\"crash-v1\"";
  server.serve("/f/crash.gguf", served);
  auto r = run(download_model(ctx(), "crash", {DownloadFileArg{"main", "crash.gguf", server.url("/f/crash.gguf")}}));
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_TRUE(read_all(models / "crash.gguf") == body);
  EXPECT_FALSE(fs::exists(part));
  EXPECT_FALSE(fs::exists(models / "crash.gguf.download.json"));
}

}  // namespace
}  // namespace orvanta::model::test
