#pragma once
// The asynchronous runtime: one io_context driven by a small thread pool, a network loop of one
// thread, a separate pool for blocking work, spawn helpers and an injectable clock.
#include <atomic>
#include <boost/asio.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <type_traits>
#include <vector>

namespace orvanta::util {

namespace asio = boost::asio;
template <class T = void>
using Task = asio::awaitable<T>;
using Executor = asio::any_io_executor;

class Runtime {
  // An io_context whose pending work can be destroyed before the context itself.
  class Loop : public asio::io_context {
   public:
    using asio::io_context::io_context;
    using asio::execution_context::shutdown;
  };

 public:
  // threads == 0: min(4, hardware threads), at least 2. blocking_threads: size of the blocking pool.
  explicit Runtime(unsigned threads = 0, unsigned blocking_threads = 4);
  ~Runtime();  // stops the loop and joins every thread
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return io_; }
  Executor executor() { return io_.get_executor(); }
  // The network loop: one thread ("orv-net") for the platform link and the engines' token
  // streams. A token's whole way (the engine's socket, its event, its frame, the link's write)
  // then runs on that one thread without a hand-off. Only network work belongs here: anything
  // that computes or touches the disk for long runs on the pool or the blocking pool.
  asio::io_context& net_io() { return net_; }
  Executor net_executor() { return net_.get_executor(); }
  asio::thread_pool& blocking_pool() { return blocking_; }
  // Stops the loops and joins the threads, then destroys the work still pending in either
  // loop; idempotent.
  void shutdown();

  // The runtime the process (or the current test) runs on: set by the constructor, cleared by
  // the destructor. run_blocking and the spawn helpers without an executor use it.
  static Runtime& current();
  static bool has_current();

  // Runs a coroutine to completion on this runtime from a thread outside it (tests, main).
  template <class T>
  T block_on(Task<T> task);

 private:
  Loop io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  Loop net_;
  asio::executor_work_guard<asio::io_context::executor_type> net_work_;
  asio::thread_pool blocking_;
  std::vector<std::thread> threads_;
  std::thread net_thread_;
  bool stopped_ = false;
};

// Runs f() on the blocking pool and resumes the caller on its own executor with the result.
// Exceptions thrown by f are rethrown in the caller.
template <class F>
auto run_blocking(F f) -> Task<std::invoke_result_t<F>>;

// Spawns a detached coroutine; an exception escaping it is logged, never rethrown. Each spawned
// coroutine (also by block_on and spawn_task) runs on a strand of its own, so the waits it
// combines with || and && are never resumed on two threads at once.
void spawn_detached(Executor ex, Task<void> task, const char* what = "task");
void spawn_detached(Task<void> task, const char* what = "task");  // on Runtime::current()

// Whether work on ex is serialised already: ex belongs to a loop that one thread alone runs (the
// network loop), directly or through strands. Such work needs no strand of its own.
bool is_serial(const Executor& ex);
// ex itself where it is serial, otherwise a new strand on it.
Executor serial_executor(Executor ex);

// ---------------------------------------------------------------------------------------------
// Time. Everything that waits on a timer or reads the time for a decision goes through a Clock,
// so tests can run back-offs, drains and watchdogs fast.
class Clock {
 public:
  using steady_point = std::chrono::steady_clock::time_point;
  using system_point = std::chrono::system_clock::time_point;
  virtual ~Clock() = default;
  virtual steady_point now() const = 0;
  virtual system_point system_now() const = 0;
  // Sleeps for d (cancellable through the awaiting coroutine's cancellation slot).
  virtual Task<void> sleep(std::chrono::steady_clock::duration d) = 0;
  // Sleeps until the clock reads t, done at once when it does already (cancellable as sleep).
  // Unless a clock says otherwise: sleep(t - now()).
  virtual Task<void> sleep_until(steady_point t);
};

// Real time.
class SystemClock final : public Clock {
 public:
  steady_point now() const override;
  system_point system_now() const override;
  Task<void> sleep(std::chrono::steady_clock::duration d) override;
};

class Notify;

// Virtual time for tests: sleep(d) advances the clock by d and yields once, without waiting
// (time scale 0), or waits d * scale of real time when a scale is set. sleep_until(t) never
// moves the time itself: it ends once advance() or the sleeps have moved it to t, so a deadline
// that a task keeps while it waits for something else passes only when the test's time does.
class TestClock final : public Clock {
 public:
  explicit TestClock(double scale = 0.0);
  steady_point now() const override;
  system_point system_now() const override;
  Task<void> sleep(std::chrono::steady_clock::duration d) override;
  Task<void> sleep_until(steady_point t) override;
  void advance(std::chrono::steady_clock::duration d);

 private:
  double scale_;
  std::shared_ptr<Notify> advanced_;  // told on every advance
  std::atomic<int64_t> offset_ns_{0};
  steady_point steady_base_;
  system_point system_base_;
};

// The process clock; SystemClock unless a test installs another one.
Clock& clock();
void set_clock(std::shared_ptr<Clock> c);  // nullptr restores SystemClock

// Convenience: co_await sleep_for(d) on the process clock.
inline Task<void> sleep_for(std::chrono::steady_clock::duration d) { return clock().sleep(d); }

}  // namespace orvanta::util

#include "util/runtime_impl.hpp"
