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

TEST(WebviewPolicy, TheUsersCompositingSettingDecidesOverTheRenderNode) {
  struct Case {
    const char* setting;
    bool render_node;
    bool composites;
  } cases[] = {
      {nullptr, false, false}, {nullptr, true, true},  // unset: the machine decides
      {"0", false, true},      {"0", true, true},      // asked for, even in software
      {"1", true, false},      {"", true, false},       // WebKit takes any other value as "off"
      {"yes", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(webview_composites(c.setting, c.render_node), c.composites)
        << (c.setting ? c.setting : "(unset)") << " render node " << c.render_node;
  }
}

}  // namespace
}  // namespace orvanta::shell
