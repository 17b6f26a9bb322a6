#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <string>
#include <vector>

#include "fakes/recording_shell.hpp"
#include "ws/dispatch.hpp"

namespace orvanta::ws::test {
namespace {

// The link hands each frame to the route of its "type" (the last one given) and reads the next
// frame only when an async route's operation has finished.
TEST(Routes, EachTypeGoesToItsOwnRouteAndAnAsyncRouteIsAwaited) {
  testing::AppFixture fx;
  core::AppHandle app = fx.handle();
  std::vector<std::string> seen;
  Routes r;
  r.add_sync("a", [&](const core::AppHandle&, const json::Value& f) { seen.push_back("a:" + compact(f)); });
  r.add_async("b", [&](core::AppHandle, json::Value f) -> util::Task<void> {
    // A few turns of the loop before the handler finishes.
    for (int i = 0; i < 3; ++i) co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    seen.push_back("b:" + compact(f));
  });
  set_routes(*app.state, std::move(r));

  struct Case {
    std::string text;
    std::string seen;  // "" when no route acts
  };
  const Case cases[] = {
      {R"({"type":"a","x":1})", R"(a:{"type":"a","x":1})"},
      {R"({"type":"b"})", R"(b:{"type":"b"})"},
      {R"({"type":"b","type":"a"})", R"(a:{"type":"b","type":"a"})"},
      {R"({"type":"c"})", ""},
      {R"({"type":"error","message":"m"})", ""},
      {R"({"type":1})", ""},
      {R"(["a"])", ""},
      {"not json", ""},
  };
  for (const auto& c : cases) {
    seen.clear();
    fx.runtime.block_on(dispatch_text(app, c.text));
    EXPECT_EQ(seen, c.seen.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.seen}) << c.text;
  }

  // One frame at a time: the next frame's route runs after the async one has finished.
  seen.clear();
  fx.runtime.block_on([&]() -> util::Task<void> {
    co_await dispatch_text(app, R"({"type":"b"})");
    co_await dispatch_text(app, R"({"type":"a"})");
  }());
  EXPECT_EQ(seen, (std::vector<std::string>{R"(b:{"type":"b"})", R"(a:{"type":"a"})"}));

  set_routes(*app.state, {});
  seen.clear();
  fx.runtime.block_on(dispatch_text(app, R"({"type":"a"})"));
  EXPECT_TRUE(seen.empty());  // replaced: no route is left
}

}  // namespace
}  // namespace orvanta::ws::test
