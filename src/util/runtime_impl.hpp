#pragma once
// Template parts of runtime.hpp; included at its end.
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <utility>

namespace orvanta::util {

namespace detail {

// A move-only, type-erased job for the blocking pool (keeps the asio::post instantiation out of
// every caller of run_blocking).
class BlockingJob {
 public:
  struct Base {
    virtual ~Base() = default;
    virtual void run() = 0;
  };
  template <class Fn>
  explicit BlockingJob(Fn fn) : p_(std::make_unique<Impl<Fn>>(std::move(fn))) {}
  void operator()() { p_->run(); }

 private:
  template <class Fn>
  struct Impl final : Base {
    explicit Impl(Fn f) : fn(std::move(f)) {}
    void run() override { fn(); }
    Fn fn;
  };
  std::unique_ptr<Base> p_;
};

// Posts a job onto a blocking pool.
void post_blocking(asio::thread_pool& pool, BlockingJob job);

// The outcome of a blocking call: its value or the exception it threw.
template <class R>
struct Outcome {
  std::optional<R> value;
  std::exception_ptr error;
  R take() {
    if (error) std::rethrow_exception(error);
    return std::move(*value);
  }
};
template <>
struct Outcome<void> {
  std::exception_ptr error;
  void take() {
    if (error) std::rethrow_exception(error);
  }
};

template <class R, class F>
Outcome<R> invoke_captured(F& f) {
  Outcome<R> o;
  try {
    if constexpr (std::is_void_v<R>) {
      f();
    } else {
      o.value.emplace(f());
    }
  } catch (...) {
    o.error = std::current_exception();
  }
  return o;
}

}  // namespace detail

template <class F>
auto run_blocking(F f) -> Task<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  asio::thread_pool& pool = Runtime::current().blocking_pool();
  auto outcome = co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                               void(detail::Outcome<R>)>(
      [&f, &pool](auto handler) {
        using H = decltype(handler);
        struct Box {
          F fn;
          H handler;
        };
        auto box = std::make_shared<Box>(Box{std::move(f), std::move(handler)});
        detail::post_blocking(pool, detail::BlockingJob([box]() mutable {
          auto o = detail::invoke_captured<R>(box->fn);
          auto ex = asio::get_associated_executor(box->handler);
          asio::post(ex, [box, o = std::move(o)]() mutable {
            std::move(box->handler)(std::move(o));
          });
        }));
      },
      asio::use_awaitable);
  co_return outcome.take();
}

template <class T>
T Runtime::block_on(Task<T> task) {
  std::promise<T> done;
  auto fut = done.get_future();
  asio::co_spawn(
      asio::make_strand(io_),
      [](Task<T> t, std::promise<T> p) -> Task<void> {
        try {
          if constexpr (std::is_void_v<T>) {
            co_await std::move(t);
            p.set_value();
          } else {
            p.set_value(co_await std::move(t));
          }
        } catch (...) {
          p.set_exception(std::current_exception());
        }
      }(std::move(task), std::move(done)),
      asio::detached);
  return fut.get();
}

}  // namespace orvanta::util
