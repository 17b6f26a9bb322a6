/*
 * Drives the minisign program as a child process to make one key pair per object and then
 * signatures with it. The constructor puts the pair in the object's temporary folder and keeps the
 * public key's text in memory. Signing writes the data to a new file there, runs the program and
 * reads the signature file back. Failures are reported to the current gtest test, and signing then
 * returns empty text.
 */
#include "fakes/minisign_tool.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <vector>

#include "util/fs.hpp"
#include "util/text.hpp"

extern char** environ;

namespace orvanta::testing {

namespace {

// Runs minisign with the arguments, its input from /dev/null (it never waits for a password)
// and its output discarded. True on exit status 0.
bool run_minisign(const std::vector<std::string>& args) {
  std::vector<std::string> all = {"minisign"};
  all.insert(all.end(), args.begin(), args.end());
  // These are pointers into the strings of `all`, so `all` must be complete before they are taken
  // and must outlive the spawn.
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "minisign", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Shared by all signers in the process, so concurrent calls never get the same file name.
std::atomic<int> g_counter{0};

}  // namespace

MinisignTool::MinisignTool() {
  const auto pub = dir_.path() / "key.pub";
  const auto sec = dir_.path() / "key.sec";
  // -W makes a key without a password, so later signing has nothing to ask for.
  if (!run_minisign({"-G", "-W", "-p", pub.string(), "-s", sec.string()})) {
    ADD_FAILURE() << "minisign could not make a key pair (is it installed? scripts/setup installs it)";
    return;
  }
  auto text = util::read_file(pub);
  if (!text.ok()) {
    ADD_FAILURE() << text.error();
    return;
  }
  public_key_ = text.value();
  ok_ = true;
}

std::string MinisignTool::public_key_setting() const { return util::base64_encode(public_key_); }

std::string MinisignTool::key_id_text() const {
  constexpr std::string_view kPrefix = "untrusted comment: minisign public key ";
  // Also covers a failed constructor, where public_key_ is still empty.
  if (!util::starts_with(public_key_, kPrefix)) return {};
  std::string_view rest = std::string_view(public_key_).substr(kPrefix.size());
  return std::string(rest.substr(0, rest.find('\n')));
}

std::string MinisignTool::sign(std::string_view data, std::string_view trusted_comment, bool legacy) const {
  // Silent, because the constructor has already failed the test.
  if (!ok_) return {};
  const int n = g_counter.fetch_add(1);
  const auto file = dir_.path() / ("data-" + std::to_string(n));
  const auto sig = dir_.path() / ("data-" + std::to_string(n) + ".minisig");
  if (!util::atomic_write(file, data).ok()) {
    ADD_FAILURE() << "cannot write " << file;
    return {};
  }
  std::vector<std::string> args = {"-S", "-s", (dir_.path() / "key.sec").string(), "-m", file.string(),
                                   "-x", sig.string(), "-t", std::string(trusted_comment)};
  if (legacy) args.push_back("-l");
  if (!run_minisign(args)) {
    ADD_FAILURE() << "minisign could not sign";
    return {};
  }
  auto text = util::read_file(sig);
  if (!text.ok()) {
    ADD_FAILURE() << text.error();
    return {};
  }
  return text.value();
}

}  // namespace orvanta::testing
