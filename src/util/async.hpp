#pragma once
// Asynchronous primitives for coroutines on the runtime. Every wait honours the awaiting
// coroutine's cancellation slot: a cancelled waiter leaves its queue and never holds a permit.
// Waiters are resumed through their own executor, never inside the caller of notify/unlock/
// release. All members may be called from any thread. Destroy a primitive before the runtime
// its waiters run on; waiters still queued then are dropped with their coroutines.
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "util/runtime.hpp"

namespace orvanta::util {

// --- AsyncMutex -------------------------------------------------------------------------------
// Fair (FIFO) asynchronous mutex. lock() gives a guard; the guard unlocks on destruction.
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }
    void unlock();
    bool owns_lock() const { return m_ != nullptr; }
    explicit operator bool() const { return owns_lock(); }

   private:
    AsyncMutex* m_ = nullptr;
  };

  AsyncMutex();
  ~AsyncMutex();
  Task<Guard> lock();
  // Takes the lock only if it is free at this moment; an empty guard otherwise. Never waits.
  Guard try_lock();
  bool is_locked() const;

 private:
  friend class Guard;
  void unlock_();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// --- AsyncSemaphore ---------------------------------------------------------------------------
// Counting semaphore; acquire() gives a permit that is given back on destruction.
class AsyncSemaphore {
 public:
  class Permit {
   public:
    Permit() = default;
    explicit Permit(AsyncSemaphore* s) : s_(s) {}
    Permit(Permit&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
    Permit& operator=(Permit&& o) noexcept;
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { release(); }
    void release();
    explicit operator bool() const { return s_ != nullptr; }

   private:
    AsyncSemaphore* s_ = nullptr;
  };

  explicit AsyncSemaphore(std::size_t permits = 1);
  ~AsyncSemaphore();
  Task<Permit> acquire();
  Permit try_acquire();
  std::size_t available() const;

 private:
  void release_();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// --- Notify -----------------------------------------------------------------------------------
// Wake-up without data. notify_one wakes one waiter or, when nobody waits, stores one permit
// that the next wait consumes at once. notify_waiters wakes every current waiter and stores
// nothing. To wait on a condition without losing a wake-all that lands between the check and
// the wait, take a ticket first:
//     auto t = n.ticket(); if (!ready()) co_await n.notified(t);
// notified(t) completes at once when notify_waiters has run since the ticket was taken.
class Notify {
 public:
  using Ticket = std::uint64_t;
  Notify();
  ~Notify();
  void notify_one();
  void notify_waiters();
  Ticket ticket() const;
  Task<void> notified();
  Task<void> notified(Ticket t);
  // Waiters parked right now (none of them woken yet).
  std::size_t waiting() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// --- TaskHandle -------------------------------------------------------------------------------
// A spawned task that can be tested for having finished and aborted. abort() never waits and
// may be called from inside the task itself: the task ends at its next suspension point
// (its current wait is cancelled; it then resumes with operation_aborted and unwinds).
class TaskHandle {
 public:
  TaskHandle() = default;
  bool is_finished() const;
  void abort() const;
  bool valid() const { return static_cast<bool>(state_); }

  struct State;

 private:
  friend TaskHandle spawn_task(Executor, Task<void>, const char*);
  std::shared_ptr<State> state_;
};
TaskHandle spawn_task(Executor ex, Task<void> task, const char* what = "task");
TaskHandle spawn_task(Task<void> task, const char* what = "task");  // on Runtime::current()

// --- UnboundedQueue ---------------------------------------------------------------------------
// Multi-producer queue without a bound. push never waits; pop waits for an item and gives
// nullopt once the queue is closed and empty. One consumer at a time.
template <class T>
class UnboundedQueue {
 public:
  UnboundedQueue();
  ~UnboundedQueue();
  // False when the queue is closed (the item is dropped).
  bool push(T item);
  void close();
  bool is_closed() const;
  std::size_t size() const;
  std::optional<T> try_pop();
  Task<std::optional<T>> pop();
  // For a consumer that takes items with try_pop: waits for a push or the close. One that came
  // while nobody waited completes the next wait at once; items already queued do not.
  Task<void> pushed();

 private:
  mutable std::mutex mu_;
  std::deque<T> items_;
  bool closed_ = false;
  Notify notify_;
};

}  // namespace orvanta::util

#include "util/async_impl.hpp"
