#include "shell/webview_policy.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fakes/recording_shell.hpp"
#include "util/fs.hpp"

namespace orvanta::shell {
namespace {

TEST(WebviewPolicy, GpuCompositingOnlyWithAnOpenableRenderNode) {
  testing::TempDir dri;
  EXPECT_FALSE(gpu_render_node_available(dri.path() / "missing"));
  EXPECT_FALSE(gpu_render_node_available(dri.path()));  // no GPU at all
  ASSERT_TRUE(util::atomic_write(dri.path() / "card0", "", 0666).ok());
  EXPECT_FALSE(gpu_render_node_available(dri.path()));  // a display card alone is not a render node
  ASSERT_TRUE(util::atomic_write(dri.path() / "renderD128", "", 0000).ok());
  if (::geteuid() != 0) {
    EXPECT_FALSE(gpu_render_node_available(dri.path()));  // not ours to open
  }
  ASSERT_EQ(::chmod((dri.path() / "renderD128").c_str(), 0666), 0);
  EXPECT_TRUE(gpu_render_node_available(dri.path()));
}

}  // namespace
}  // namespace orvanta::shell
