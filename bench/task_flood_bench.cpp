// Memory under a flood of large chat tasks. Task frames of about 15 MiB each come from the fake
// platform over TLS (/ws/node), one after the other, while the fake llama-server holds every
// reply (its head is delayed for ten minutes): the gate admits its limit, which then runs, the
// queue takes what its bound allows, and the rest are turned away at once. Printed: the
// process's peak resident memory over idle (VmHWM after "5" is written to /proc/self/clear_refs,
// less VmRSS at idle) and what is still held when the flood has settled, with the gate's count
// and bytes of waiting tasks.
//
// Beside it, in the same run, a control: the same frames for a model that is not loaded, which
// the client reads, parses and answers at once, holding nothing. Its peak is the reading's (the
// frame, its JSON tree, the task record made from it) and the fake platform's frame in flight,
// which lives in this process too; the flood's peak less the control's is what the running and
// waiting tasks hold. Nothing here asserts on memory or time; every wait has a limit.
//
// The running tasks hold at most the memory budget (this machine's, or one of the size given in
// MiB, or none at all for the client without it: "none"): with a gate above what it takes, the
// tasks beyond it wait in the queue.
// Usage: bench_task_flood_bench [tasks] [MiB per task] [gate limit] [budget MiB|none]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <string>
#include <thread>

#include "app/wiring.hpp"
#include "core/state.hpp"
#include "engine/llama.hpp"
#include "engine/ports.hpp"
#include "engine/process.hpp"
#include "engine/registry.hpp"
#include "fakes/engine_mediator.hpp"
#include "fakes/fake_node_ws.hpp"
#include "fakes/fake_platform.hpp"
#include "fakes/recording_shell.hpp"
#include "fakes/engine_fixture.hpp"
#include "inference/memory_budget.hpp"
#include "node/model_control_fns.hpp"
#include "task/holding.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "ws/link.hpp"

using namespace orvanta;
using Clock = std::chrono::steady_clock;

namespace {

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM").
long status_kib(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field + ":", 0) == 0) return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  return 0;
}

// Starts a new peak: VmHWM falls to the resident memory of now.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

template <class Pred>
bool wait_until(Pred pred, std::chrono::seconds limit) {
  const auto end = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

int fail(const char* what) {
  std::fprintf(stderr, "task_flood_bench: %s\n", what);
  return 1;
}

std::string chat_frame(const std::string& id, const std::string& model, std::size_t content_bytes) {
  json::json frame = {{"type", "task"},      {"inferenceMode", "autoregressive"},
                      {"inferenceId", id},   {"model", model},
                      {"maxTokens", 16},     {"temperature", 0},
                      {"cachePrompt", false}, {"nKeep", 0}};
  frame["messages"] = json::json::array({{{"role", "user"}, {"content", std::string(content_bytes, 'x')}}});
  return frame.dump();
}

struct Flood {
  testing::FakePlatform platform{testing::FakePlatformOptions{.tls = true}};
  testing::FakeNodeWs node_ws{platform.http()};
  testing::FakeEngineRoot engine_root;
  testing::AppFixture fx;
  core::AppHandle app = fx.handle();
  engine::InstancePtr inst;

  std::size_t results() const {
    std::size_t n = 0;
    for (const auto& t : node_ws.texts())
      if (t.find(R"("type":"task_result")") != std::string::npos) ++n;
    return n;
  }
  std::size_t live() const {
    std::size_t n = 0;
    for (const auto& [id, c] : fx.state.live_tasks.get()) n += c.live;
    return n;
  }

  bool start(std::uint32_t limit) {
    platform.accept_access_token("jwt");
    platform.protected_route("POST", "/auth/supplier/node-token", testing::envelope_response(0, json::json{{"nodeToken", "nt"}}));
    platform.protected_route("GET", "/supplier-client/config", testing::envelope_response(0, json::json::object()));
    fx.state.access_token.set("jwt");
    const std::uint16_t port = engine::alloc_port();
    auto holder = engine::ProcessHolder::create(std::make_shared<std::atomic<std::uint64_t>>(0));
    // The fake from an engine root of its own (engines run only from there), recording nothing:
    // the bodies it would write are the fake's cost, not the client's.
    engine::LaunchSpec launch = engine_root.launch_spec(port);
    launch.env = {{"FAKE_LLAMA_HEAD_DELAY_MS", "600000"}};
    auto started = fx.runtime.block_on([](core::AppHandle a, engine::SharedProcess h, engine::LaunchSpec s) -> util::Task<Status<>> {
      auto g = co_await h->lock();
      auto op = g->start(a, s);
      co_return co_await std::move(op);
    }(app, holder, launch));
    if (!started.ok()) {
      std::fprintf(stderr, "fake engine did not start: %s\n", started.error().c_str());
      return false;
    }
    inst = std::make_shared<engine::EngineInstance>();
    inst->model_id = "flood";
    inst->engine_type = engine::EngineType::LlamaCpp;
    inst->port = port;
    inst->process = holder;
    inst->gate = inference::ConcurrencyGate::create(limit);
    inst->chat = engine::make_llama_engine(app, holder, port);
    if (!engine::registry_insert(app, inst).ok()) return false;
    app::install_frame_routes(fx.state);
    testing::set_mediator(fx.state);
    node::test::set_model_control(fx.state);
    ws::start(app);
    return node_ws.wait_for_frames(1, std::chrono::seconds(30));  // "register"
  }

  // Sends `n` frames for `model`, each once the client has taken the one before in (answered it,
  // or holds it as a live task), so the fake platform holds one frame at a time. The peak starts
  // anew from the resident memory before (`idle`).
  bool send(const std::string& tag, const std::string& model, int n, std::size_t bytes) {
    const std::size_t taken0 = results() + live();
    idle = status_kib("VmRSS");
    reset_peak();
    for (int i = 0; i < n; ++i) {
      node_ws.send(testing::WsOut::text(chat_frame(tag + std::to_string(i), model, bytes)));
      if (!wait_until([&] { return results() + live() >= taken0 + i + 1; }, std::chrono::seconds(60))) return false;
    }
    return true;
  }
  long idle = 0;
  double peak_mib() const { return (status_kib("VmHWM") - idle) / 1024.0; }
  double held_mib() const { return (status_kib("VmRSS") - idle) / 1024.0; }
};

}  // namespace

int main(int argc, char** argv) {
  const int tasks = argc > 1 ? std::atoi(argv[1]) : 40;
  const double mib = argc > 2 ? std::atof(argv[2]) : 15.0;
  const auto limit = static_cast<std::uint32_t>(argc > 3 ? std::atoi(argv[3]) : 4);
  const std::string budget_arg = argc > 4 ? argv[4] : "";
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  log::set_stdout(false);
  // The content of one message: the frame stays below the link's 16 MiB for a message.
  const auto bytes = static_cast<std::size_t>(mib * 1024 * 1024) - 1024;

  Flood f;
  if (!f.start(limit)) return fail("the fake engine or the link did not come up");
  if (budget_arg == "none") {
    f.fx.state.memory_budget.set(std::make_shared<inference::MemoryBudget>(std::numeric_limits<std::uint64_t>::max()));
  } else if (const long budget_mib = std::atol(budget_arg.c_str()); budget_mib > 0) {
    f.fx.state.memory_budget.set(std::make_shared<inference::MemoryBudget>(static_cast<std::uint64_t>(budget_mib) << 20));
  }
  const auto budget = task::memory_budget(f.app);
  if (budget_arg == "none")
    std::printf("memory budget: none\n");
  else
    std::printf("memory budget: %.1f MiB\n", budget->capacity() / 1048576.0);
  std::printf("idle: VmRSS %ld KiB\n", status_kib("VmRSS"));

  if (!f.send("c", "absent", tasks, bytes)) return fail("the control frames were not answered");
  const double control_peak = f.peak_mib();
  std::printf("control: %d frames of %.1f MiB for a model not loaded, answered at once: peak +%.1f MiB, held +%.1f MiB\n",
              tasks, mib, control_peak, f.held_mib());

  const std::size_t results0 = f.results();
  if (!f.send("t", "flood", tasks, bytes)) return fail("the flood's frames were not taken in");
  // Every task taken in runs, or waits for the gate or for memory.
  auto settled = [&] {
    const std::uint32_t running = f.inst->running_tasks.load();
    return running > 0 && (running == limit || f.live() == running + f.inst->gate->queued());
  };
  if (!wait_until(settled, std::chrono::seconds(60))) return fail("the admitted tasks did not reach the engine");
  const double peak = f.peak_mib();
  const std::size_t refused = f.results() - results0;
  std::printf("flood: %d chat tasks of %.1f MiB, gate limit %u, engine holding its replies: %u running, %u waiting "
              "(%.1f MiB accounted), %zu turned away\n",
              tasks, mib, limit, f.inst->running_tasks.load(), f.inst->gate->queued(),
              f.inst->gate->queued_bytes() / 1048576.0, refused);
  std::printf("flood: peak +%.1f MiB over idle, held +%.1f MiB; less the control's peak: +%.1f MiB; the budget "
              "counts %.1f MiB held by running tasks, %zu waiting for memory\n",
              peak, f.held_mib(), peak - control_peak, budget->held() / 1048576.0, budget->waiting());

  // The engine stops: every task gets its result before the run ends.
  {
    auto h = f.inst->process;
    f.fx.runtime.block_on([](engine::SharedProcess p) -> util::Task<void> {
      auto g = co_await p->lock();
      auto op = g->stop();
      co_await std::move(op);
    }(h));
  }
  if (!wait_until([&] { return f.results() - results0 == static_cast<std::size_t>(tasks); }, std::chrono::seconds(120)))
    return fail("not every task got its result after the engine stopped");
  std::printf("end: the engine stopped, every task has its one result\n");
  return 0;
}
