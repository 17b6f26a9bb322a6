// The free-memory check before a load: who passes, the refusal texts and the client report.
#include <gtest/gtest.h>

#include "lifecycle_support.hpp"
#include "model/vram_precheck.hpp"
#include "util/log.hpp"

namespace orvanta::model::test {
namespace {

using engine::EngineType;
using vram_precheck::precheck_vram;

class PrecheckTest : public LifecycleTest {
 protected:
  std::shared_ptr<util::UnboundedQueue<std::string>> queue = std::make_shared<util::UnboundedQueue<std::string>>();
  log::Capture logs;

  void SetUp() override {
    LifecycleTest::SetUp();
    fx.state.ws_sender.set(queue);
    fx.state.ws_status.set(core::WsStatus::Connected);
  }
  void min_vram(const std::string& model, std::uint32_t mb) {
    fx.state.catalog_min_vram_mb.with([&](auto& m) -> void { m[model] = mb; });
  }
  void loaded(const std::string& model, EngineType type = EngineType::LlamaCpp) {
    ASSERT_TRUE(engine::registry_insert(app, instance(model, type)).ok());
  }
  std::vector<json::json> reports() {
    std::vector<json::json> out;
    while (auto t = queue->try_pop()) out.push_back(json::json::parse(*t));
    return out;
  }
};

TEST_F(PrecheckTest, PassesWithoutLookupWhenTheCheckDoesNotApply) {
  min_vram("big", 30000);
  gpu::GpuInfo vulkan = cuda_gpu(24576, 4000);
  vulkan.backend = gpu::LlamaBackend::Vulkan;
  gpu::GpuInfo cpu;
  struct Case {
    const char* name;
    EngineType type;
    gpu::GpuInfo gpu;
  };
  const std::vector<Case> cases = {
      {"vulkan", EngineType::LlamaCpp, vulkan},
      {"cpu", EngineType::LlamaCpp, cpu},
      {"ocr", EngineType::RapidocrOnnx, cuda_gpu(24576, 4000)},
      {"free 0", EngineType::LlamaCpp, cuda_gpu(24576, 0)},
      {"free equals total", EngineType::LlamaCpp, cuda_gpu(24576, 24576)},
  };
  for (const auto& c : cases) EXPECT_TRUE(precheck_vram(app, c.type, "big", c.gpu).ok()) << c.name;
  EXPECT_TRUE(reports().empty());
  EXPECT_FALSE(logs.contains("vram precheck"));

  // Applicable, but no catalogue minimum: passes with the info line.
  EXPECT_TRUE(precheck_vram(app, EngineType::LlamaCpp, "unknown", cuda_gpu(24576, 4000)).ok());
  EXPECT_TRUE(logs.contains("vram precheck skipped (no catalog min_vram_mb): model=unknown"));

  // Exactly the free amount fits; one MiB more does not.
  min_vram("exact", 4000);
  EXPECT_TRUE(precheck_vram(app, EngineType::LlamaCpp, "exact", cuda_gpu(24576, 4000)).ok());
  min_vram("exact", 4001);
  EXPECT_FALSE(precheck_vram(app, EngineType::LlamaCpp, "exact", cuda_gpu(24576, 4000)).ok());
}

TEST_F(PrecheckTest, NothingLoadedBlamesOtherPrograms) {
  min_vram("q", 8192);
  auto r = precheck_vram(app, EngineType::LlamaCpp, "q", cuda_gpu(24576, 4000));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            "显存不足，无法加载 q：剩余 3.9 GB，本模型约需 8.0 GB。\n"
            "已加载模型合计约 0.0 GB，其余显存被其他程序（游戏、视频软件等）占用——请关闭后重试，或重启电脑释放显存。");
  EXPECT_TRUE(logs.contains("vram precheck blocked: model=q required=8192MB available=4000MB kind=external"));
  auto rs = reports();
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0]["type"], "client_report");
  const auto& p = rs[0]["payload"];
  EXPECT_EQ(p["loaded"], "");
  EXPECT_EQ(p["kind"], "external");
  EXPECT_EQ(p["message"], "显存预检拦截 q（需 8.0 GB / 剩 3.9 GB，外部程序占用）");
}

TEST_F(PrecheckTest, LoadedModelsWithAndWithoutEstimateAreExternalBeyondTheMargin) {
  // ours = 7024 + 1024 = 8048, used = 20576: 12528 over, so other programs hold it. The OCR
  // model counts nowhere.
  min_vram("q", 8192);
  min_vram("a", 6000);
  loaded("a");
  loaded("b");
  loaded("ocr", EngineType::RapidocrOnnx);
  min_vram("ocr", 20000);
  auto r = precheck_vram(app, EngineType::LlamaCpp, "q", cuda_gpu(24576, 4000));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            "显存不足，无法加载 q：剩余 3.9 GB，本模型约需 8.0 GB。\n"
            "已加载模型合计约 5.9 GB，其余显存被其他程序（游戏、视频软件等）占用——请关闭后重试，或重启电脑释放显存。");
  auto rs = reports();
  ASSERT_EQ(rs.size(), 1u);
  const auto& p = rs[0]["payload"];
  EXPECT_EQ(p, (json::json{{"model", "q"},
                           {"message", "显存预检拦截 q（需 8.0 GB / 剩 3.9 GB，外部程序占用）"},
                           {"requiredMb", 8192},
                           {"availableMb", 4000},
                           {"vramTotalMb", 24576},
                           {"kind", "external"},
                           {"loaded", "a:6000,b:0"}}));
}

TEST_F(PrecheckTest, OwnModelsHoldingTheMemoryAreNamed) {
  // ours = 20024, used = 20576: 552 over, within the margin.
  min_vram("q", 8192);
  min_vram("big", 19000);
  loaded("big");
  auto r = precheck_vram(app, EngineType::LlamaCpp, "q", cuda_gpu(24576, 4000));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            "显存不足，无法加载 q：剩余 3.9 GB，本模型约需 8.0 GB。\n"
            "当前已加载：big（约 18.6 GB）——请先卸载其中一个再试。");
  EXPECT_TRUE(logs.contains("kind=self"));
  auto rs = reports();
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0]["payload"]["message"], "显存预检拦截 q（需 8.0 GB / 剩 3.9 GB，自家模型占用）");
  EXPECT_EQ(rs[0]["payload"]["loaded"], "big:19000");

  // Our share above the used memory (negative difference) is ours as well; a model without
  // an estimate is listed as unknown.
  loaded("x");
  r = precheck_vram(app, EngineType::LlamaCpp, "q", cuda_gpu(24576, 4000));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("当前已加载："), std::string::npos);
  EXPECT_NE(r.error().find("x（占用未知）"), std::string::npos);
  EXPECT_NE(r.error().find("big（约 18.6 GB）"), std::string::npos);
  EXPECT_NE(r.error().find("、"), std::string::npos);
}

}  // namespace
}  // namespace orvanta::model::test
