#include "node/hooks.hpp"

#include <mutex>

namespace orvanta::node {

namespace {
std::mutex g_mu;
LifecycleHooks g_hooks;
}  // namespace

void set_lifecycle_hooks(LifecycleHooks h) {
  std::lock_guard g(g_mu);
  g_hooks = std::move(h);
}

LifecycleHooks lifecycle_hooks() {
  std::lock_guard g(g_mu);
  return g_hooks;
}

}  // namespace orvanta::node
