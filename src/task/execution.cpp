// GCC 12 misreads the coroutine frames of Asio's awaitables as a mismatched new/delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "task/execution.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <limits>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "auth/launch_config.hpp"
#include "core/state.hpp"
#include "engine/breaker.hpp"
#include "inference/gate.hpp"
#include "inference/memory_budget.hpp"
#include "task/autoregressive.hpp"
#include "task/decision.hpp"
#include "task/holding.hpp"
#include "task/hooks.hpp"
#include "task/input_fetch.hpp"
#include "task/media_transfer.hpp"
#include "task/perception.hpp"
#include "task/report.hpp"
#include "task/serving.hpp"
#include "task/serving_stream.hpp"
#include "task/synthesis.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace orvanta::task {

namespace {

constexpr std::string_view kLog = "task";
constexpr std::uint64_t kChatExtraSecs = 10;
constexpr std::uint64_t kChatDefaultSecs = 130;
constexpr std::uint64_t kMediaExtraSecs = 30;
constexpr std::uint64_t kMediaDefaultSecs = 330;
// The platform's inference time-out when its configuration gave none (or zero).
constexpr std::uint64_t kInferenceDefaultSecs = 120;
// The longest wait at the gate any time-out stands for (a year): keeps the deadline in range.
constexpr std::uint64_t kLongestWaitSecs = 365ull * 24 * 3600;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::uint64_t elapsed_ms(Instant since) {
  const auto d = util::clock().now() - since;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

// What the execution decides for a task of any kind before its step: the time-out it runs
// under (its own, else the one its row names).
struct StepTerms {
  std::uint64_t timeout_secs = 0;
};

// One handler per kind of task, each handed the capability that serves its kind (kServedBy),
// never the instance, the terms every kind runs under and the task's one input fetch (the only
// way a step downloads an input), and a kind whose capability streams its pieces' stream
// (PieceStream), which the execution closes; no catch-all: a kind added without its handler, or
// a streaming kind's handler without the stream, does not compile (the check below).
struct RunKind {
  const core::AppHandle& app;
  // What a chat task's throughput sample feeds.
  autoregressive::Calibration calibration;
  StepTerms terms;
  InputFetch& input;

  util::Task<TaskOutcome> operator()(AutoregressiveTask& t, engine::ChatExecutor& chat, PieceStream& pieces) const {
    return autoregressive::run(chat, t, terms.timeout_secs, calibration, pieces);
  }
  util::Task<TaskOutcome> operator()(const PerceptionTask& t, engine::MediaPerceiver& perceiver) const {
    return perception::run(perceiver, t, terms.timeout_secs, input);
  }
  util::Task<TaskOutcome> operator()(const SynthesisTask& t, engine::SpeechSynthesizer& synthesizer) const {
    return synthesis::run(app, synthesizer, t, terms.timeout_secs, input);
  }
  util::Task<TaskOutcome> operator()(const DecisionTask& t, engine::DecisionExecutor& decider) const {
    return decision::run(decider, t, terms.timeout_secs);
  }
};
template <class Kind>
constexpr bool has_its_handler() {
  if constexpr (engine::streams(Kind::kServedBy))
    return std::is_invocable_r_v<util::Task<TaskOutcome>, const RunKind&, Kind&, ServingInterface<Kind>&, PieceStream&>;
  else
    return std::is_invocable_r_v<util::Task<TaskOutcome>, const RunKind&, Kind&, ServingInterface<Kind>&>;
}
template <class... Kind>
constexpr bool run_kind_of_every(const std::variant<Kind...>*) {
  return (has_its_handler<Kind>() && ...);
}
static_assert(run_kind_of_every(static_cast<const TaskMessage::Variant*>(nullptr)),
              "every kind of task has its handler in RunKind, taking the capability that serves it and, when "
              "that capability streams, the task's PieceStream");

// Whether a successful result carries nothing of an answer: no text, no reasoning, no token, no
// product's byte.
bool carries_nothing(const TaskOutcome& o) {
  return o.content.empty() && o.reasoning_content.empty() && o.completion_tokens == 0 &&
         (!o.product || o.product->output.bytes.empty());
}

// The row's empty-answer rule over the step's result, as over its engine's answer (attach_from_row):
// a result that carries nothing, of a kind whose capability's row says an empty answer fails, fails
// so, whatever the step made of its engine's answer.
TaskOutcome judged_by_row(engine::Capability served_by, TaskOutcome outcome) {
  if (!outcome.success || engine::empty_answer_of(served_by) != engine::EmptyAnswer::Fails || !carries_nothing(outcome))
    return outcome;
  return TaskOutcome::failed(engine::empty_answer_failure(served_by));
}

// Runs the step of the task's kind on the instance's capability that serves it. The entry has
// refused a task whose model's engine lacks it; a slot found empty here still fails the task
// with the same text. A task the platform cancelled before its step fails "task cancelled"
// without it; one cancelled while its input came, at the input fetch: no kind calls its engine
// for a cancelled task.
template <class Kind>
util::Task<TaskOutcome> run_served(core::AppHandle app, engine::InstancePtr inst, const TaskMessage& task, Kind& t,
                                   StepTerms terms) {
  // Held here, so the capability outlives its step.
  std::shared_ptr<ServingInterface<Kind>> served = serving_slot<Kind>(*inst);
  if (!served) co_return TaskOutcome::failed(unserved_refusal(*inst, task).value_or(std::string()));
  if (take_cancelled(app, task.inference_id())) co_return TaskOutcome::failed(kTaskCancelled);
  InputFetch input(app, task.inference_id(), task.model(), terms.timeout_secs);
  const RunKind run{app, {inst->calibrator, inst->gate}, terms, input};
  if constexpr (engine::streams(Kind::kServedBy)) {
    PieceStream pieces(app, task.inference_id());
    auto op = run(t, *served, pieces);
    TaskOutcome outcome = co_await std::move(op);
    outcome = judged_by_row(Kind::kServedBy, std::move(outcome));
    if (outcome.success) pieces.close();
    co_return outcome;
  } else {
    auto op = run(t, *served);
    TaskOutcome outcome = co_await std::move(op);
    co_return judged_by_row(Kind::kServedBy, std::move(outcome));
  }
}

StepTerms step_terms(const core::AppHandle& app, const TaskMessage& task);

// The step of the task's kind, then what follows every step (after_engine). `hold` is what the
// task holds while it runs, `output_bytes` of it the engine's output bound: once the step is done
// what the engine gave back is in the outcome (a product holds its own room), so that share is
// given back before the upload.
util::Task<TaskOutcome> run_kind(core::AppHandle app, engine::InstancePtr inst, TaskMessage& task,
                                 inference::BudgetHold& hold, std::uint64_t output_bytes) {
  const StepTerms terms = step_terms(app, task);
  auto op = std::visit([&](auto& t) { return run_served(app, inst, task, t, terms); }, task.get());
  TaskOutcome outcome = co_await std::move(op);
  hold.resize(hold.bytes() - std::min(hold.bytes(), output_bytes));
  auto after = after_engine(app, task.inference_id(), std::move(outcome));
  co_return co_await std::move(after);
}

}  // namespace

std::uint64_t chat_timeout_secs(const core::AppHandle& app) {
  const std::optional<std::uint64_t> configured = app.state->inference_timeout_sec.get();
  return configured ? saturating_add(*configured, kChatExtraSecs) : kChatDefaultSecs;
}

std::uint64_t media_timeout_secs(std::int32_t inference_timeout_sec) {
  if (inference_timeout_sec > 0) return static_cast<std::uint64_t>(inference_timeout_sec) + kMediaExtraSecs;
  return kMediaDefaultSecs;
}

namespace {

// The option "timeoutSec" of a kind whose record lists it (kOptionKeys; another does not
// compile), when it reads as a positive decimal integer ("+"? digits): the time-out the task
// carries itself, read by every such kind's case in OwnTimeout.
template <class Record>
std::optional<std::uint64_t> option_timeout_secs(const std::optional<RecordOptions<Record>>& options) {
  if (!options) return std::nullopt;
  const std::string* value = options->find("timeoutSec");
  if (!value) return std::nullopt;
  std::string_view text = *value;
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (auto v = util::parse_u64(text); v && *v > 0) return *v;
  return std::nullopt;
}

// The time-out a task carries itself, by kind: a kind whose options list "timeoutSec" reads it
// through option_timeout_secs (perception's, today). No catch-all: a kind without its case stops
// the build at the check below.
struct OwnTimeout {
  std::optional<std::uint64_t> operator()(const AutoregressiveTask&) const { return std::nullopt; }
  std::optional<std::uint64_t> operator()(const PerceptionTask& t) const { return option_timeout_secs(t.options); }
  std::optional<std::uint64_t> operator()(const SynthesisTask&) const { return std::nullopt; }
  std::optional<std::uint64_t> operator()(const DecisionTask&) const { return std::nullopt; }
};
template <class... Kind>
constexpr bool own_timeout_of_every(const std::variant<Kind...>*) {
  return (std::is_invocable_v<OwnTimeout, const Kind&> && ...);
}
static_assert(own_timeout_of_every(static_cast<const TaskMessage::Variant*>(nullptr)),
              "every kind of task has its case in OwnTimeout");

}  // namespace

std::uint64_t perception_timeout_secs(const std::optional<perception::Options>& options, std::int32_t inference_timeout_sec) {
  if (auto own = option_timeout_secs(options)) return *own;
  return media_timeout_secs(inference_timeout_sec);
}

util::Task<TaskOutcome> after_engine(core::AppHandle app, std::string inference_id, TaskOutcome outcome) {
  if (!outcome.success) co_return outcome;
  if (take_cancelled(app, inference_id)) co_return TaskOutcome::failed(kTaskCancelled);
  if (!outcome.product) co_return outcome;
  TaskOutcome::Product product = std::move(*outcome.product);
  outcome.product.reset();
  auto upload_op = synthesis::upload_product(std::move(product.url), std::move(product.output));
  auto uploaded = co_await std::move(upload_op);
  if (!uploaded.ok()) co_return TaskOutcome::failed(fmt::format("产物上传失败: {}", uploaded.error()));
  co_return outcome;
}

namespace {

// The time-out of the task's step: its own (OwnTimeout), else the one its row names.
StepTerms step_terms(const core::AppHandle& app, const TaskMessage& task) {
  StepTerms terms;
  if (auto own = std::visit(OwnTimeout{}, task.get())) {
    terms.timeout_secs = *own;
    return terms;
  }
  if (task.step_timeout() == StepTimeout::Stream) {
    terms.timeout_secs = chat_timeout_secs(app);
  } else {
    // Media; no row is Unset (the check beside kModes).
    terms.timeout_secs = media_timeout_secs(auth::cached_model_launch_params(app, task.model()).inferenceTimeoutSec);
  }
  return terms;
}

}  // namespace

std::uint64_t admission_wait_secs(const core::AppHandle& app, const TaskMessage& task) {
  if (auto own = std::visit(OwnTimeout{}, task.get())) return *own;
  const std::optional<std::uint64_t> platform = app.state->inference_timeout_sec.get();
  return platform && *platform > 0 ? *platform : kInferenceDefaultSecs;
}

namespace {

// How a task entered its gate: admitted on arrival (a permit and its room in the memory
// budget), or waiting with a place in the gate's queue (perhaps with its permit already); none
// of them when the caller left admission to the execution. What it holds while it runs is
// decided once, on arrival: what its kind builds from its record (running_bytes) and, beside it,
// the most its engine gives back (the serving row's output bound), so that no kind can count less
// than its engine may hand back.
struct Admission {
  inference::GatePermit permit;
  inference::BudgetHold hold;
  inference::QueuePlace place;
  std::uint64_t need = 0;
  std::uint64_t output_bytes = 0;
};

Admission planned(const core::AppHandle& app, const engine::EngineInstance& inst, const TaskMessage& task) {
  Admission a;
  a.output_bytes = engine_output_bytes(inst.engine_type);
  const std::uint64_t built = running_bytes(task, perception_media_limit_mb(app, task.model()));
  a.need = built > UINT64_MAX - a.output_bytes ? UINT64_MAX : built + a.output_bytes;
  return a;
}

constexpr std::uint64_t kMiB = 1'048'576;

std::uint64_t whole_mib(std::uint64_t bytes) { return bytes / kMiB + (bytes % kMiB != 0); }

}  // namespace

std::string beyond_budget_text(std::uint64_t need, std::uint64_t capacity) {
  return fmt::format("任务所需内存约 {} MiB，超过本机任务内存预算 {} MiB，任务未执行", whole_mib(need),
                     capacity / kMiB);
}

std::string queue_full_text(std::string_view model) {
  if (model.empty()) return "排队任务已满（本节点繁忙），任务未执行";
  return fmt::format("模型 {} 排队任务已满（本节点繁忙），任务未执行", model);
}

namespace {

std::string not_loaded_text(const TaskMessage& task) { return fmt::format("模型 {} 未加载或已卸载", task.model()); }

// How a wait of the admission ended: with what it waited for, past the task's deadline
// (nothing), or cancelled by the platform.
template <class T>
struct Waited {
  std::optional<T> got;
  bool cancelled = false;
};

// Waits for `op` until the task's deadline passes or the platform cancels the task, whichever
// comes first.
template <class T>
util::Task<Waited<T>> before_deadline_or_cancel(util::Task<T> op, Instant deadline, core::AppHandle app,
                                                std::string inference_id) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto expiry = util::clock().sleep_until(deadline);
  auto cancel = until_cancelled(std::move(app), std::move(inference_id));
  auto first = co_await (std::move(op) || std::move(expiry) || std::move(cancel));
  Waited<T> w;
  if (first.index() == 0) w.got = std::move(std::get<0>(first));
  w.cancelled = first.index() == 2;
  co_return w;
}

// Waits for what the task still lacks of its admission: its gate's permit, then its room in the
// memory budget, both before the task's deadline. Nothing once admitted; else the failure to
// report. A task the platform cancels while it waits for either leaves at once, with the result
// of a cancelled task.
util::Task<std::optional<std::string>> complete_admission(core::AppHandle app, engine::InstancePtr inst,
                                                          const TaskMessage& task, Instant received, Admission& a) {
  // A task that waited past its time is of no more use to the platform, which has given up on
  // it: it fails then, instead of taking the engine's time later.
  const std::uint64_t limit = admission_wait_secs(app, task);
  const auto deadline = received + std::chrono::seconds(std::min(limit, kLongestWaitSecs));
  if (!a.permit) {
    auto admit = before_deadline_or_cancel(inference::ConcurrencyGate::acquire(inst->gate), deadline, app,
                                           task.inference_id());
    Waited<inference::GatePermit> waited = co_await std::move(admit);
    if (waited.cancelled) {
      take_cancelled(app, task.inference_id());
      co_return kTaskCancelled;
    }
    std::optional<inference::GatePermit>& admitted = waited.got;
    if (!admitted) {
      log::warn(kLog, "task waited at the gate past its time, failed without running: inference_id={} model={} limit={}s",
                task.inference_id(), task.model(), limit);
      co_return fmt::format("模型 {} 排队超时（等待超过 {} 秒仍未开始），任务未执行", task.model(), limit);
    }
    // The instance left for good, or the node stops sharing, while the task waited.
    if (!*admitted) co_return not_loaded_text(task);
    a.permit = std::move(*admitted);
  }
  if (!a.hold) {
    auto budget = memory_budget(app);
    const std::uint64_t capacity = budget->capacity();
    // What the task held while it waited stays held: only the rest is reserved now.
    const std::uint64_t rest = a.need - std::min(a.need, a.place.bytes());
    inference::BudgetHold now = inference::MemoryBudget::try_reserve(budget, rest);
    if (!now) {
      auto reserve = before_deadline_or_cancel(inference::MemoryBudget::reserve(std::move(budget), rest), deadline, app,
                                               task.inference_id());
      Waited<inference::BudgetHold> held = co_await std::move(reserve);
      if (held.cancelled) {
        take_cancelled(app, task.inference_id());
        co_return kTaskCancelled;
      }
      if (!held.got) {
        log::warn(kLog, "task waited for memory past its time, failed without running: inference_id={} model={} need={} limit={}s",
                  task.inference_id(), task.model(), a.need, limit);
        co_return fmt::format("模型 {} 排队超时（本机任务内存预算已满，等待超过 {} 秒仍未开始），任务未执行", task.model(), limit);
      }
      if (!*held.got) co_return beyond_budget_text(a.need, capacity);
      now = std::move(*held.got);
    }
    a.hold = std::move(now);
    a.hold.absorb(a.place.admit());
  }
  co_return std::nullopt;
}

// The task's registration as live, held by its execution: it ends in the step that queues the
// task's result, or, for an execution that never gets there, with the execution's frame.
class LiveTask {
 public:
  LiveTask(core::AppHandle app, std::string id, std::uint64_t held_bytes) : app_(std::move(app)), id_(std::move(id)) {
    task_live(app_, *id_, held_bytes);
  }
  // An execution the entry did not take in: nothing is registered.
  explicit LiveTask(core::AppHandle app) : app_(std::move(app)) {}
  LiveTask(LiveTask&& o) noexcept : app_(std::move(o.app_)), id_(std::exchange(o.id_, std::nullopt)) {}
  LiveTask(const LiveTask&) = delete;
  LiveTask& operator=(const LiveTask&) = delete;
  LiveTask& operator=(LiveTask&&) = delete;
  ~LiveTask() {
    if (id_) task_ended(app_, *id_);
  }

  // Queues the result under `id` and ends the registration in one step (end_with_result); false
  // when the task was answered already.
  bool end_with_result(const std::string& id, const TaskOutcome& outcome, const ReportTimings& timings) {
    if (!id_) {
      report::send_task_result(app_, id, outcome, timings);
      return true;
    }
    id_.reset();
    return task::end_with_result(app_, id, outcome, timings);
  }

 private:
  core::AppHandle app_;
  std::optional<std::string> id_;
};

// Sends the execution's own result, unless the task was answered already (a node that stopped
// sharing failed it when its time was up): one result per task. The task is no longer live here
// once its result is queued.
void send_own_result(const core::AppHandle& app, LiveTask& live, const std::string& id, const TaskOutcome& outcome,
                     const ReportTimings& timings) {
  if (!live.end_with_result(id, outcome, timings))
    log::info(kLog, "task result not sent, the task was answered already: inference_id={}", id);
  if (const auto h = hooks(app); h->after_result) h->after_result(id);
}

util::Task<void> execute_admitted(LiveTask live, core::AppHandle app, engine::InstancePtr inst, TaskMessage task,
                                  Instant received, Admission admission) {
  const std::string id = task.inference_id();

  auto admit = complete_admission(app, inst, task, received, admission);
  std::optional<std::string> refused = co_await std::move(admit);
  admission.place.release();  // admitted (or turned away): no longer waiting
  if (refused) {
    // The task still gets its one result.
    admission.permit.release();
    ReportTimings timings;
    timings.queue_ms = timings.total_ms = elapsed_ms(received);
    send_own_result(app, live, id, TaskOutcome::failed(*refused), timings);
    co_return;
  }
  const std::uint64_t queue_ms = elapsed_ms(received);
  inst->running_tasks.fetch_add(1);
  app.state->active_tasks.with([](std::uint32_t& n) { ++n; });

  TaskOutcome outcome;
  try {
    auto op = run_kind(app, inst, task, admission.hold, admission.output_bytes);
    outcome = co_await std::move(op);
  } catch (const std::exception& e) {
    log::error(kLog, "task step failed: inference_id={} {}", id, e.what());
    outcome = TaskOutcome::failed(fmt::format("任务执行异常: {}", e.what()));
  }

  if (outcome.success) {
    inst->failure_count.store(0);
    inst->trip_count.store(0);
  } else if (outcome.engine_unhealthy) {
    engine::note_engine_failure(app, inst);
  }
  inst->running_tasks.fetch_sub(1);
  app.state->active_tasks.with([](std::uint32_t& n) {
    if (n > 0) --n;
  });

  ReportTimings timings;
  timings.queue_ms = queue_ms;
  timings.total_ms = elapsed_ms(received);
  if (outcome.success) {
    timings.prompt_ms = outcome.prompt_ms.value_or(0.0);
    timings.predicted_ms = outcome.predicted_ms.value_or(0.0);
    timings.run_concurrency = inst->gate->in_flight();
  }
  send_own_result(app, live, id, outcome, timings);
  admission.permit.release();
  admission.hold.release();
}

}  // namespace

util::Task<void> execute(core::AppHandle app, engine::InstancePtr inst, TaskMessage task, Instant received) {
  Admission admission = planned(app, *inst, task);
  LiveTask unregistered(app);
  auto op = execute_admitted(std::move(unregistered), std::move(app), std::move(inst), std::move(task), received,
                             std::move(admission));
  co_await std::move(op);
}

namespace {

// Admits the task at once when its gate has a free slot and the memory budget room for it, else
// gives it a place in the gate's queue (keeping a permit it got). Nothing when the queue is
// full: the task is then turned away.
std::optional<Admission> admit_on_arrival(const core::AppHandle& app, const engine::InstancePtr& inst,
                                          const TaskMessage& task, Admission a) {
  a.permit = inference::ConcurrencyGate::try_acquire(inst->gate);
  if (a.permit) {
    a.hold = inference::MemoryBudget::try_reserve(memory_budget(app), a.need);
    if (a.hold) return a;
  }
  a.place = inference::ConcurrencyGate::enter_queue(inst->gate, memory_budget(app), task.held_bytes());
  if (a.place) return a;
  return std::nullopt;
}

}  // namespace

void spawn_execution(const core::AppHandle& app, engine::InstancePtr inst, TaskMessage task, Instant received) {
  // A kind whose row runs it under the stream's time-out is a token stream, network work from
  // end to end: it runs on the network loop, beside the link, so each token goes from the
  // engine's socket to the link's socket on one thread. The other kinds compute (tokenizer,
  // decision maths, media coding) and run on the runtime's threads.
  util::Runtime& rt = app.runtime ? *app.runtime : util::Runtime::current();
  auto ex = task.step_timeout() == StepTimeout::Stream ? rt.net_executor() : rt.executor();
  // Decided here, in the order the frames came: a task that cannot be admitted (the gate turns
  // every task away) or is beyond what may wait gets its one result now, so that the platform
  // can hand it to another node.
  if (inst->gate->refusing()) {
    report::fail_fast(app, task.inference_id(), not_loaded_text(task));
    return;
  }
  Admission plan = planned(app, *inst, task);
  if (const std::uint64_t capacity = memory_budget(app)->capacity(); plan.need > capacity) {
    log::warn(kLog, "task refused, beyond the memory budget: inference_id={} model={} need={} budget={}",
              task.inference_id(), task.model(), plan.need, capacity);
    report::fail_fast(app, task.inference_id(), beyond_budget_text(plan.need, capacity));
    return;
  }
  std::optional<Admission> admission = admit_on_arrival(app, inst, task, std::move(plan));
  if (!admission) {
    log::warn(kLog, "task refused, queue full: inference_id={} model={} queued={} queued_bytes={}", task.inference_id(),
              task.model(), inst->gate->queued(), inst->gate->queued_bytes());
    report::fail_fast(app, task.inference_id(), queue_full_text(task.model()));
    return;
  }
  // Live from here on: the next frame, perhaps its cancel, is read only after this returns.
  LiveTask live(app, task.inference_id(), task.held_bytes());
  util::spawn_detached(
      ex, execute_admitted(std::move(live), app, std::move(inst), std::move(task), received, std::move(*admission)),
      "task execution");
}

}  // namespace orvanta::task
