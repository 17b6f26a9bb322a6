// An engine child does not outlive what started it: it is killed when its parent goes away.
#include <signal.h>

#include <gtest/gtest.h>

#include <thread>

#include "engine/child.hpp"
#include "fakes/recording_shell.hpp"

namespace orvanta::engine {
namespace {

TEST(ChildDeath, ChildIsKilledWhenItsParentGoes) {
  // The parent-death signal follows the thread that spawned the child; a thread that ends
  // stands in for a client process that was killed with SIGKILL (it cannot clean up either).
  testing::AppFixture fx;
  std::shared_ptr<ChildProcess> child;
  std::thread spawner([&] {
    SpawnOptions o;
    o.exe = "/bin/sleep";
    o.args = {"1000"};
    auto c = ChildProcess::spawn(fx.runtime.executor(), o);
    ASSERT_TRUE(c.ok()) << c.error();
    child = c.value();
  });
  spawner.join();
  ASSERT_TRUE(child);
  auto info = fx.runtime.block_on(child->wait());
  EXPECT_TRUE(info.signaled);
  EXPECT_EQ(info.signal, SIGKILL);
}

}  // namespace
}  // namespace orvanta::engine
