#include "util/runtime.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include "util/async.hpp"
#include "util/log.hpp"

namespace orvanta::util {

namespace {

std::atomic<Runtime*> g_current{nullptr};

unsigned loop_threads(unsigned requested) {
  if (requested != 0) return requested;
  unsigned hw = std::thread::hardware_concurrency();
  return std::max(2u, std::min(4u, hw == 0 ? 2u : hw));
}

std::string describe(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown exception";
  }
}

// Marks a loop that exactly one thread runs.
class OneThreadLoop final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit OneThreadLoop(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

 private:
  void shutdown() override {}
};
asio::execution_context::id OneThreadLoop::id;

// The io_context behind ex, for each form of its executor (blocking, relationship and
// outstanding-work bits); null for any other executor.
template <unsigned... Bits>
asio::io_context* io_context_of(const Executor& ex, std::integer_sequence<unsigned, Bits...>) {
  asio::io_context* ctx = nullptr;
  auto try_one = [&](auto* target) {
    if (!ctx && target) ctx = &target->context();
  };
  (try_one(ex.target<asio::io_context::basic_executor_type<std::allocator<void>, Bits>>()), ...);
  return ctx;
}

}  // namespace

bool is_serial(const Executor& ex) {
  if (auto* s = ex.target<asio::strand<Executor>>()) return is_serial(s->get_inner_executor());
  asio::io_context* ctx = io_context_of(ex, std::make_integer_sequence<unsigned, 8>{});
  return ctx && asio::has_service<OneThreadLoop>(*ctx);
}

Executor serial_executor(Executor ex) {
  if (is_serial(ex)) return ex;
  return asio::make_strand(std::move(ex));
}

Runtime::Runtime(unsigned threads, unsigned blocking_threads)
    : io_(static_cast<int>(loop_threads(threads))),
      work_(asio::make_work_guard(io_)),
      // A hint of one: what the loop's own thread posts runs next on it, without waking anybody.
      net_(1),
      net_work_(asio::make_work_guard(net_)),
      blocking_(std::max(1u, blocking_threads)) {
  unsigned n = loop_threads(threads);
  threads_.reserve(n);
  for (unsigned i = 0; i < n; ++i) {
    threads_.emplace_back([this, i] {
      std::string name = "orv-rt-" + std::to_string(i);
      pthread_setname_np(pthread_self(), name.c_str());
      io_.run();
    });
  }
  // Nothing else ever runs the network loop, so work on it needs no strands.
  asio::make_service<OneThreadLoop>(net_);
  net_thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "orv-net");
    net_.run();
  });
  g_current.store(this);
}

Runtime::~Runtime() {
  shutdown();
  Runtime* self = this;
  g_current.compare_exchange_strong(self, nullptr);
}

void Runtime::shutdown() {
  if (stopped_) return;
  stopped_ = true;
  work_.reset();
  net_work_.reset();
  io_.stop();
  net_.stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  if (net_thread_.joinable()) net_thread_.join();
  blocking_.stop();
  blocking_.join();
  // Work pending in one loop may hold objects of the other (a coroutine on the pool awaiting a
  // transfer driven by the network loop, a strand of one captured by a handler of the other).
  // It is destroyed here, while the services of both loops still exist; what its destruction
  // posts into a loop already cleared is destroyed by the second round.
  for (int round = 0; round < 2; ++round) {
    io_.shutdown();
    net_.shutdown();
  }
}

Runtime& Runtime::current() {
  Runtime* r = g_current.load();
  if (r == nullptr) throw std::logic_error("no runtime is running");
  return *r;
}

bool Runtime::has_current() { return g_current.load() != nullptr; }

namespace detail {
void post_blocking(asio::thread_pool& pool, BlockingJob job) { asio::post(pool, std::move(job)); }
}  // namespace detail

void spawn_detached(Executor ex, Task<void> task, const char* what) {
  // Each spawned coroutine runs on a strand of its own, so the waits it combines (||, &&) and
  // their cancellations never run on two threads at once; on the network loop, its one thread
  // already sees to that.
  asio::co_spawn(serial_executor(std::move(ex)), std::move(task),
                 [name = std::string(what ? what : "task")](std::exception_ptr e) {
                   if (e) log::error("runtime", "{} ended with an error: {}", name, describe(e));
                 });
}

void spawn_detached(Task<void> task, const char* what) {
  spawn_detached(Runtime::current().executor(), std::move(task), what);
}

// --- clocks --------------------------------------------------------------------------------------

Clock::steady_point SystemClock::now() const { return std::chrono::steady_clock::now(); }
Clock::system_point SystemClock::system_now() const { return std::chrono::system_clock::now(); }

Task<void> SystemClock::sleep(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

Task<void> Clock::sleep_until(steady_point t) {
  const auto d = t - now();
  if (d.count() <= 0) co_return;
  auto op = sleep(d);
  co_await std::move(op);
}

TestClock::TestClock(double scale)
    : scale_(scale),
      advanced_(std::make_shared<Notify>()),
      steady_base_(std::chrono::steady_clock::now()),
      system_base_(std::chrono::system_clock::now()) {}

Clock::steady_point TestClock::now() const {
  return steady_base_ + std::chrono::nanoseconds(offset_ns_.load());
}

Clock::system_point TestClock::system_now() const {
  return system_base_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                            std::chrono::nanoseconds(offset_ns_.load()));
}

void TestClock::advance(std::chrono::steady_clock::duration d) {
  if (d.count() <= 0) return;
  offset_ns_.fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
  advanced_->notify_waiters();
}

Task<void> TestClock::sleep_until(steady_point t) {
  for (;;) {
    // The ticket before the look at the time, so an advance in between is not lost.
    auto ticket = advanced_->ticket();
    if (now() >= t) co_return;
    auto woken = advanced_->notified(ticket);
    co_await std::move(woken);
  }
}

Task<void> TestClock::sleep(std::chrono::steady_clock::duration d) {
  auto ex = co_await asio::this_coro::executor;
  if (scale_ > 0.0 && d.count() > 0) {
    auto real = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double, std::nano>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(d).count() * scale_));
    asio::steady_timer timer(ex, real);
    co_await timer.async_wait(asio::use_awaitable);
    advance(d);
    co_return;
  }
  advance(d);
  co_await asio::post(ex, asio::use_awaitable);
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted, "sleep");
  }
}

namespace {
std::mutex g_clock_mu;
std::shared_ptr<Clock> g_clock;
std::atomic<Clock*> g_clock_ptr{nullptr};
// Replaced clocks stay alive: a coroutine may still be sleeping on one of them.
std::vector<std::shared_ptr<Clock>>* g_retired = nullptr;
}  // namespace

Clock& clock() {
  Clock* c = g_clock_ptr.load(std::memory_order_acquire);
  if (c != nullptr) return *c;
  std::lock_guard lk(g_clock_mu);
  if (!g_clock) {
    g_clock = std::make_shared<SystemClock>();
    g_clock_ptr.store(g_clock.get(), std::memory_order_release);
  }
  return *g_clock;
}

void set_clock(std::shared_ptr<Clock> c) {
  if (!c) c = std::make_shared<SystemClock>();
  std::lock_guard lk(g_clock_mu);
  if (g_clock) {
    if (g_retired == nullptr) g_retired = new std::vector<std::shared_ptr<Clock>>();
    g_retired->push_back(std::move(g_clock));
  }
  g_clock = std::move(c);
  g_clock_ptr.store(g_clock.get(), std::memory_order_release);
}

}  // namespace orvanta::util
