#pragma once
// Shared pieces of the engine package tests: archives built in memory (gzip tar through
// libarchive's writer, zip through a small writer of our own so that every compression method
// and every hostile member can be made), and a fixture with a TLS fake platform that also
// serves the package files.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/ipc.hpp"
#include "core/state.hpp"
#include "engine_pkg/policy.hpp"
#include "fakes/fake_platform.hpp"
#include "fakes/recording_shell.hpp"
#include "util/runtime.hpp"

namespace orvanta::engine_pkg::test {

namespace fs = std::filesystem;

struct Member {
  enum class Type { File, Dir, Symlink, Hardlink, Fifo, CharDevice };
  std::string name;
  std::string data;  // File: contents; Symlink / Hardlink: the target
  int mode = 0644;
  Type type = Type::File;
  std::string body;  // Hardlink (tar only): data the link carries, as a pax hard link may

  static Member file(std::string name, std::string data, int mode = 0644) {
    return {std::move(name), std::move(data), mode, Type::File};
  }
  static Member exe(std::string name, std::string data) { return file(std::move(name), std::move(data), 0755); }
  static Member dir(std::string name) { return {std::move(name), {}, 0755, Type::Dir}; }
  static Member symlink(std::string name, std::string target) {
    return {std::move(name), std::move(target), 0777, Type::Symlink};
  }
  static Member hardlink(std::string name, std::string target, std::string body = {}, int mode = 0644) {
    return {std::move(name), std::move(target), mode, Type::Hardlink, std::move(body)};
  }
};

// Compression methods of zip members (the numbers are the zip format's).
enum class ZipMethod { Stored = 0, Deflate = 8, Deflate64 = 9, Bzip2 = 12, Zstd = 93, Xz = 95 };

std::string make_targz(const std::vector<Member>& members);
std::string make_zip(const std::vector<Member>& members, ZipMethod method = ZipMethod::Deflate,
                     bool encrypted = false);

// A shell script that prints a line and exits with `code` (what a fake engine executable is).
std::string exit_script(int code);

void write_file(const fs::path& p, std::string_view data);
std::string slurp(const fs::path& p);

// Every path below `dir` (relative, sorted), for before/after comparisons.
std::vector<std::string> tree(const fs::path& dir);

class EnginePkgTest : public ::testing::Test {
 protected:
  EnginePkgTest();
  ~EnginePkgTest() override;

  testing::FakePlatform platform{{.tls = true}};
  testing::AppFixture fx;
  core::AppHandle app = fx.handle();
  std::shared_ptr<util::TestClock> clock = std::make_shared<util::TestClock>();

  template <class T>
  T run(util::Task<T> t) {
    return fx.runtime.block_on(std::move(t));
  }

  fs::path root() const;  // the configured engine root (a folder of the test)
  // Serves bytes at /pkg/<name> on the platform's server; gives the https address.
  std::string serve(const std::string& name, std::string bytes);
  // The policy endpoint for one engine type answers this policy (code 0).
  void policy_for(std::string_view engine_type, const json::json& policy);
  // A policy with one archive per (fileName, bytes): the archives are served too.
  json::json policy_json(std::string version, std::int64_t build_no, std::string exe,
                         const std::vector<std::pair<std::string, std::string>>& archives);

  std::vector<testing::RecordedEvent> progress() const { return fx.shell.events_named("download-progress"); }

  core::IpcAnswer call(std::string_view name, const json::json& args = json::json::object());

 private:
  struct Policies {
    std::mutex mu;
    std::map<std::string, json::json> by_type;
  };
  std::shared_ptr<Policies> policies_ = std::make_shared<Policies>();
};

std::string error_message(const core::IpcAnswer& a);

}  // namespace orvanta::engine_pkg::test
