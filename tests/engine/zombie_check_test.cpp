// After every test of this program: no child of ours is left exited but unreaped.
#include <gtest/gtest.h>

#include <thread>

#include "fakes/engine_fixture.hpp"

namespace {

class NoZombies : public ::testing::Environment {
 public:
  void TearDown() override {
    std::vector<pid_t> left;
    for (int i = 0; i < 200; ++i) {
      left = orvanta::testing::zombie_children();
      if (left.empty()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(left.empty()) << left.size() << " zombie children, first pid " << (left.empty() ? 0 : left[0]);
  }
};

const auto* const kNoZombies = ::testing::AddGlobalTestEnvironment(new NoZombies);

}  // namespace
