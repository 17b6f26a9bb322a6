#pragma once
// Shared fixture of the lifecycle tests: one AppState with a models folder and an engine root
// (llama-server present unless removed), GGUF files, and instances built by hand.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/wiring.hpp"
#include "core/state.hpp"
#include "engine/hooks.hpp"
#include "engine/registry.hpp"
#include "fakes/engine_mediator.hpp"
#include "fakes/gguf_writer.hpp"
#include "fakes/recording_shell.hpp"
#include "model/lifecycle.hpp"
#include "model_hooks_support.hpp"
#include "model/offline.hpp"
#include "model/startup.hpp"
#include "node/messages.hpp"
#include "node/model_control_fns.hpp"

namespace orvanta::model::test {

namespace fs = std::filesystem;

inline constexpr std::uint64_t kMiB = 1'048'576;

// A GGUF file with a llama head (32 blocks, width 4096, 32 heads, 8 KV heads: 256 MiB of KV
// cache per 2048-token request), padded (sparse) to `mib` MiB.
inline void write_gguf(const fs::path& p, std::uint64_t mib) {
  testing::GgufWriter w(5);
  w.arch("llama", 32, 4096, 32, 8);
  { std::ofstream(p, std::ios::binary) << w.bytes(); }
  if (mib) fs::resize_file(p, mib * kMiB);
}

inline gpu::GpuInfo cuda_gpu(std::uint32_t total, std::uint32_t free) {
  gpu::GpuInfo g;
  g.model = "NVIDIA GeForce RTX 4090";
  g.vramMb = total;
  g.vramAvailableMb = free;
  g.backend = gpu::LlamaBackend::CudaV12;
  g.vendor = "NVIDIA";
  return g;
}

inline const inference::ModelArch kArch{32, 4096, 32, 8};

// The engine runtime's reports (model status, error reports) go out over the link as the
// application wires them; with `offline`, a take-down of the last instance takes the node
// offline as well.
inline void wire_engine_reports(core::AppState& state, bool offline) {
  testing::MediatorFns m;
  m.send_model_status = node::send_model_status;
  m.send_error_report = node::send_error_report;
  if (offline) m.try_node_offline_if_empty = try_node_offline_if_empty;
  testing::set_mediator(state, std::move(m));
}

class LifecycleTest : public ::testing::Test {
 protected:
  testing::AppFixture fx;
  core::AppHandle app = fx.handle();
  fs::path models = fx.shell.root() / "models";
  fs::path engines = fx.shell.root() / "engines";

  void SetUp() override {
    app::install_frame_routes(*app.state);  // the link's routes, as start-up installs them
    // The layers above the engine runtime and the node, stood in for; a test hands in its own
    // where it steps in.
    testing::set_mediator(fx.state);
    node::test::set_model_control(fx.state);
    fs::create_directories(models);
    fs::create_directories(engines / "llama");
    std::ofstream(engines / "llama" / "llama-server") << "#!/bin/sh\n";
    fx.state.config.with([&](core::Config& c) {
      c.modelsDir = models.native();
      c.engineDir = engines.native();
    });
  }

  template <class T>
  T run(util::Task<T> t) {
    return fx.runtime.block_on(std::move(t));
  }

  void seed(const std::string& model, double tok_s) {
    fx.state.catalog_seed_tok_s.with([&](auto& m) -> void { m[model] = tok_s; });
  }
  void launch_params(const std::string& model, inference::ModelLaunchParams p) {
    fx.state.launch_params.with([&](auto& m) -> void { m[model] = p; });
  }
  bool arch_cached(const std::string& model) {
    return fx.state.arch_cache.with([&](auto& m) { return m.count(model) == 1; });
  }

  // An unregistered instance with a gate, as build_instance makes it, without an engine.
  static engine::InstancePtr instance(const std::string& model, engine::EngineType type = engine::EngineType::LlamaCpp,
                                      std::vector<engine::ModelFileSpec> files = {}, std::uint16_t port = 0) {
    auto inst = std::make_shared<engine::EngineInstance>();
    inst->model_id = model;
    inst->files = std::move(files);
    inst->engine_type = type;
    inst->generation = std::make_shared<std::atomic<std::uint64_t>>(0);
    inst->process = engine::ProcessHolder::create(inst->generation);
    inst->gate = inference::ConcurrencyGate::create(1);
    inst->port = port;
    return inst;
  }
};

}  // namespace orvanta::model::test
