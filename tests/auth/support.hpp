#pragma once
// Shared fixture of the account tests: a fake platform (ORVANTA_API_BASE points at it), a
// runtime, a recording shell and one AppState.
#include <gtest/gtest.h>

#include <future>
#include <string>

#include "core/ipc.hpp"
#include "auth/commands.hpp"
#include "core/state.hpp"
#include "auth/envelope.hpp"
#include "fakes/fake_platform.hpp"
#include "fakes/recording_shell.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"

namespace orvanta::auth::test {

class AuthTest : public ::testing::Test {
 protected:
  testing::FakePlatform platform;
  testing::AppFixture fx;
  core::AppHandle app = fx.handle();

  void TearDown() override { set_request_timeout(std::chrono::seconds(15)); }

  template <class T>
  T run(util::Task<T> t) {
    return fx.runtime.block_on(std::move(t));
  }

  void sign_in(std::optional<std::string> access, std::optional<std::string> node = std::nullopt,
               std::optional<std::string> refresh = std::nullopt) {
    fx.state.access_token.set(std::move(access));
    fx.state.node_token.set(std::move(node));
    fx.state.refresh_token.set(std::move(refresh));
  }

  std::filesystem::path auth_file() const { return fx.shell.data_dir() / "auth.json"; }
  std::string saved_text() const {
    auto r = util::read_file(auth_file());
    return r.ok() ? r.value() : std::string("<missing>");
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
};

// {"message": text} of a failed command.
inline std::string error_message(const core::IpcAnswer& a) {
  auto j = json::json::parse(a.json, nullptr, false);
  if (j.is_object() && j.contains("message") && j["message"].is_string()) return j["message"].get<std::string>();
  return "<not an AppError: " + a.json + ">";
}

}  // namespace orvanta::auth::test
