#include "util/async.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <string>
#include <vector>

#include "util/log.hpp"

namespace orvanta::util {

namespace {

using ErrorCode = boost::system::error_code;
// Completes with the kind of wake-up (see WakeKind) or operation_aborted.
using Handler = asio::any_completion_handler<void(ErrorCode, int)>;

enum WakeKind : int {
  kNotReady = 0,
  kByOne = 1,  // a permit, the lock, or notify_one's wake-up: passed on if the waiter goes away
  kByAll = 2,  // notify_waiters or a stale ticket
};

// A waiter's life: waiting, then exactly one of granted (by the primitive) or cancelled (by its
// cancellation slot). The compare-and-swap decides which side owns the completion handler.
enum : int { kWaiting = 0, kGranted = 1, kCancelled = 2 };

// Owned by the primitive's queue while it waits (the cancellation slot holds a weak reference),
// so destroying a primitive with waiters destroys their suspended coroutines instead of leaking
// them in a cycle.
struct Waiter {
  std::atomic<int> state{kWaiting};
  Handler handler;
  Executor ex;  // the waiting coroutine's executor
};
using WaiterPtr = std::shared_ptr<Waiter>;

// Completes a waiter on its own executor, never inline.
void complete(Executor ex, Handler h, ErrorCode ec, int kind = kByOne) {
  asio::post(ex, [h = std::move(h), ec, kind]() mutable { std::move(h)(ec, kind); });
}

bool is_cancelled(const asio::cancellation_state& cs) {
  return cs.cancelled() != asio::cancellation_type::none;
}

[[noreturn]] void throw_aborted(const char* what) {
  throw boost::system::system_error(asio::error::operation_aborted, what);
}

// The FIFO of waiters of one primitive, guarded by the primitive's mutex.
struct WaitQueue {
  std::mutex mu;
  std::deque<WaiterPtr> waiters;

  // Under mu: removes and returns the first waiter that is granted by this call.
  WaiterPtr grant_one() {
    while (!waiters.empty()) {
      WaiterPtr w = std::move(waiters.front());
      waiters.pop_front();
      int expected = kWaiting;
      if (w->state.compare_exchange_strong(expected, kGranted)) return w;
    }
    return nullptr;
  }

  void remove(const Waiter* w) {
    for (auto it = waiters.begin(); it != waiters.end(); ++it) {
      if (it->get() == w) {
        waiters.erase(it);
        return;
      }
    }
  }
};

// Installed in the waiting coroutine's cancellation slot.
struct CancelWait {
  std::weak_ptr<Waiter> weak;
  WaitQueue* queue;
  void operator()(asio::cancellation_type_t type) {
    if (type == asio::cancellation_type::none) return;
    WaiterPtr w = weak.lock();
    if (!w) return;
    int expected = kWaiting;
    if (!w->state.compare_exchange_strong(expected, kCancelled)) return;  // already granted
    {
      std::lock_guard lk(queue->mu);
      queue->remove(w.get());
    }
    complete(w->ex, std::move(w->handler), asio::error::operation_aborted);
  }
};

// Waits until try_now() (called under the queue's mutex; gives a WakeKind) succeeds or the
// waiter is granted. Gives the kind of wake-up.
template <class TryNow>
Task<int> wait_in(WaitQueue& queue, TryNow try_now) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(ErrorCode, int)>(
      [&queue, try_now](auto handler) mutable {
        auto w = std::make_shared<Waiter>();
        auto slot = asio::get_associated_cancellation_slot(handler);
        w->ex = asio::get_associated_executor(handler);
        // (any_completion_handler's move assignment recurses in Boost 1.81; swap instead.)
        Handler(std::move(handler)).swap(w->handler);
        std::unique_lock lk(queue.mu);
        if (int kind = try_now(); kind != kNotReady) {
          lk.unlock();
          w->state.store(kGranted);
          complete(w->ex, std::move(w->handler), {}, kind);
          return;
        }
        if (slot.is_connected()) slot.template emplace<CancelWait>(CancelWait{w, &queue});
        queue.waiters.push_back(std::move(w));
      },
      asio::use_awaitable);
}

}  // namespace

// --- AsyncMutex ------------------------------------------------------------------------------------

struct AsyncMutex::Impl {
  WaitQueue q;
  bool locked = false;  // guarded by q.mu; ownership passes straight to the next waiter
};

AsyncMutex::AsyncMutex() : impl_(std::make_unique<Impl>()) {}
AsyncMutex::~AsyncMutex() = default;

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& o) noexcept {
  if (this != &o) {
    unlock();
    m_ = std::exchange(o.m_, nullptr);
  }
  return *this;
}

void AsyncMutex::Guard::unlock() {
  if (AsyncMutex* m = std::exchange(m_, nullptr)) m->unlock_();
}

Task<AsyncMutex::Guard> AsyncMutex::lock() {
  if (Guard g = try_lock()) co_return g;
  Impl* impl = impl_.get();
  co_await wait_in(impl->q, [impl]() -> int {
    if (impl->locked) return kNotReady;
    impl->locked = true;
    return kByOne;
  });
  Guard g(this);
  if (is_cancelled(co_await asio::this_coro::cancellation_state)) {
    g.unlock();
    throw_aborted("AsyncMutex::lock");
  }
  co_return g;
}

AsyncMutex::Guard AsyncMutex::try_lock() {
  std::lock_guard lk(impl_->q.mu);
  if (impl_->locked) return Guard();
  impl_->locked = true;
  return Guard(this);
}

bool AsyncMutex::is_locked() const {
  std::lock_guard lk(impl_->q.mu);
  return impl_->locked;
}

void AsyncMutex::unlock_() {
  WaiterPtr next;
  {
    std::lock_guard lk(impl_->q.mu);
    next = impl_->q.grant_one();
    if (!next) impl_->locked = false;
  }
  if (next) complete(next->ex, std::move(next->handler), {});
}

// --- AsyncSemaphore --------------------------------------------------------------------------------

struct AsyncSemaphore::Impl {
  WaitQueue q;
  std::size_t permits = 0;  // guarded by q.mu; never > 0 while somebody waits
};

AsyncSemaphore::AsyncSemaphore(std::size_t permits) : impl_(std::make_unique<Impl>()) {
  impl_->permits = permits;
}
AsyncSemaphore::~AsyncSemaphore() = default;

AsyncSemaphore::Permit& AsyncSemaphore::Permit::operator=(Permit&& o) noexcept {
  if (this != &o) {
    release();
    s_ = std::exchange(o.s_, nullptr);
  }
  return *this;
}

void AsyncSemaphore::Permit::release() {
  if (AsyncSemaphore* s = std::exchange(s_, nullptr)) s->release_();
}

Task<AsyncSemaphore::Permit> AsyncSemaphore::acquire() {
  if (Permit p = try_acquire()) co_return p;
  Impl* impl = impl_.get();
  co_await wait_in(impl->q, [impl]() -> int {
    if (impl->permits == 0) return kNotReady;
    --impl->permits;
    return kByOne;
  });
  Permit p(this);
  if (is_cancelled(co_await asio::this_coro::cancellation_state)) {
    p.release();
    throw_aborted("AsyncSemaphore::acquire");
  }
  co_return p;
}

AsyncSemaphore::Permit AsyncSemaphore::try_acquire() {
  std::lock_guard lk(impl_->q.mu);
  if (impl_->permits == 0) return Permit();
  --impl_->permits;
  return Permit(this);
}

std::size_t AsyncSemaphore::available() const {
  std::lock_guard lk(impl_->q.mu);
  return impl_->permits;
}

void AsyncSemaphore::release_() {
  WaiterPtr next;
  {
    std::lock_guard lk(impl_->q.mu);
    next = impl_->q.grant_one();
    if (!next) ++impl_->permits;
  }
  if (next) complete(next->ex, std::move(next->handler), {});
}

// --- Notify ----------------------------------------------------------------------------------------

struct Notify::Impl {
  WaitQueue q;
  bool permit = false;   // guarded by q.mu
  Ticket generation = 0;  // guarded by q.mu; bumped by notify_waiters
};

Notify::Notify() : impl_(std::make_unique<Impl>()) {}
Notify::~Notify() = default;

void Notify::notify_one() {
  WaiterPtr w;
  {
    std::lock_guard lk(impl_->q.mu);
    w = impl_->q.grant_one();
    if (!w) {
      impl_->permit = true;
      return;
    }
  }
  complete(w->ex, std::move(w->handler), {}, kByOne);
}

void Notify::notify_waiters() {
  std::vector<WaiterPtr> woken;
  {
    std::lock_guard lk(impl_->q.mu);
    ++impl_->generation;
    while (WaiterPtr w = impl_->q.grant_one()) woken.push_back(std::move(w));
  }
  for (auto& w : woken) complete(w->ex, std::move(w->handler), {}, kByAll);
}

Notify::Ticket Notify::ticket() const {
  std::lock_guard lk(impl_->q.mu);
  return impl_->generation;
}

std::size_t Notify::waiting() const {
  std::lock_guard lk(impl_->q.mu);
  std::size_t n = 0;
  for (const auto& w : impl_->q.waiters)
    if (w->state.load() == kWaiting) ++n;
  return n;
}

Task<void> Notify::notified() { return notified(ticket()); }

Task<void> Notify::notified(Ticket t) {
  Impl* impl = impl_.get();
  {
    std::lock_guard lk(impl->q.mu);
    if (impl->generation != t) co_return;
    if (impl->permit) {
      impl->permit = false;
      co_return;
    }
  }
  const int kind = co_await wait_in(impl->q, [impl, t]() -> int {
    if (impl->generation != t) return kByAll;
    if (impl->permit) {
      impl->permit = false;
      return kByOne;
    }
    return kNotReady;
  });
  if (is_cancelled(co_await asio::this_coro::cancellation_state)) {
    // A single wake-up taken by a waiter that is going away goes to the next one.
    if (kind == kByOne) notify_one();
    throw_aborted("Notify::notified");
  }
}

// --- TaskHandle ------------------------------------------------------------------------------------

struct TaskHandle::State {
  explicit State(Executor ex, const char* w)
      : strand(serial_executor(std::move(ex))), what(w ? w : "task") {}
  Executor strand;                    // a strand of the task's own, or the network loop
  asio::cancellation_signal signal;  // emitted on the strand only
  std::atomic<bool> finished{false};
  std::atomic<bool> aborted{false};
  std::string what;
};

bool TaskHandle::is_finished() const { return !state_ || state_->finished.load(); }

void TaskHandle::abort() const {
  if (!state_ || state_->finished.load()) return;
  state_->aborted.store(true);
  asio::post(state_->strand, [st = state_] {
    if (!st->finished.load()) st->signal.emit(asio::cancellation_type::terminal);
  });
}

namespace {
// Logs the error a task ended with; the end of an aborted task is not an error.
void report_failure(const TaskHandle::State& st, std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& x) {
    if (st.aborted.load() && x.code() == asio::error::operation_aborted) return;
    log::error("runtime", "{} ended with an error: {}", st.what, x.what());
  } catch (const std::exception& x) {
    log::error("runtime", "{} ended with an error: {}", st.what, x.what());
  } catch (...) {
    log::error("runtime", "{} ended with an unknown error", st.what);
  }
}
}  // namespace

TaskHandle spawn_task(Executor ex, Task<void> task, const char* what) {
  auto st = std::make_shared<TaskHandle::State>(std::move(ex), what);
  TaskHandle h;
  h.state_ = st;
  asio::co_spawn(st->strand, std::move(task),
                 asio::bind_cancellation_slot(st->signal.slot(), [st](std::exception_ptr e) {
                   if (e) report_failure(*st, e);
                   st->finished.store(true);
                 }));
  return h;
}

TaskHandle spawn_task(Task<void> task, const char* what) {
  return spawn_task(Runtime::current().executor(), std::move(task), what);
}

}  // namespace orvanta::util
