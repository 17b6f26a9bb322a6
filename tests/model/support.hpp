#pragma once
// Shared fixture of the model store tests: a runtime, a recording shell, one AppState whose
// models directory is a fresh folder, and helpers to read events, metas and files.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/ipc.hpp"
#include "core/state.hpp"
#include "fakes/recording_shell.hpp"
#include "model/commands.hpp"
#include "model/download.hpp"
#include "model/download_meta.hpp"
#include "util/fs.hpp"

namespace orvanta::model::test {

namespace fs = std::filesystem;

// Deterministic pseudo-random bytes.
inline std::string random_bytes(std::size_t n, unsigned seed = 1) {
  std::mt19937_64 g(seed);
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(g() & 0xff);
  return s;
}

inline std::string read_all(const fs::path& p) {
  auto r = util::read_file(p);
  return r.ok() ? r.value() : std::string("<missing>");
}

inline void write_all(const fs::path& p, std::string_view data) {
  ASSERT_TRUE(util::atomic_write(p, data).ok()) << p;
}

class ModelTest : public ::testing::Test {
 protected:
  testing::AppFixture fx;
  core::AppHandle app = fx.handle();
  fs::path models = fx.shell.root() / "models";

  void SetUp() override {
    fs::create_directories(models);
    fx.state.config.with([&](core::Config& c) { c.modelsDir = models.native(); });
  }

  template <class T>
  T run(util::Task<T> t) {
    return fx.runtime.block_on(std::move(t));
  }

  DownloadContext ctx() {
    DownloadContext c = DownloadContext::for_app(app);
    c.control_poll = std::chrono::milliseconds(20);
    return c;
  }

  // Calls a page command through the command table and waits for its answer.
  core::IpcAnswer call(std::string_view name, const json::json& args = json::json::object()) {
    core::CommandTable table(app);
    register_commands(table);
    std::promise<core::IpcAnswer> p;
    auto f = p.get_future();
    table.dispatch(name, core::IpcPayload{args.dump()}, [&p](core::IpcAnswer a) { p.set_value(std::move(a)); });
    return f.get();
  }

  std::vector<json::json> progress() const {
    std::vector<json::json> out;
    for (auto& e : fx.shell.events_named(kProgressEvent)) out.push_back(e.payload);
    return out;
  }
  std::vector<std::string> stages() const {
    std::vector<std::string> out;
    for (auto& p : progress()) out.push_back(p["stage"].get<std::string>());
    return out;
  }
  // Waits until `n` events of the given stage have been sent.
  bool wait_stage(const std::string& stage, std::size_t n = 1) const {
    for (int i = 0; i < 1000; ++i) {
      std::size_t c = 0;
      for (auto& s : stages()) c += s == stage;
      if (c >= n) return true;
      fx.shell.wait_for_event(kProgressEvent, fx.shell.events_named(kProgressEvent).size() + 1,
                              std::chrono::milliseconds(50));
    }
    return false;
  }

  // Waits until the file holds at least n bytes (the downloader has written what was sent).
  static bool wait_file_size(const fs::path& p, std::uint64_t n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      std::error_code ec;
      if (fs::file_size(p, ec) >= n && !ec) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }

  std::optional<ModelDownloadMeta> meta_of(const std::string& file) const {
    return read_meta(models / (file + ".download.json"));
  }
  bool exists(const std::string& name) const { return fs::exists(models / name); }
};

}  // namespace orvanta::model::test
