#pragma once
// The completion of an HTTP exchange awaited by a coroutine: the awaiting handler, type-erased;
// invoking it posts the result to the handler's own executor. Shared by the curl client and the
// engines' loopback stream reader.
#include <boost/asio/append.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/post.hpp>

#include <memory>
#include <string>
#include <utility>

#include "util/http.hpp"

namespace orvanta::util {

class HttpCompletion {
 public:
  HttpCompletion() = default;
  template <class H>
  explicit HttpCompletion(H h) : p_(std::make_unique<Impl<H>>(std::move(h))) {}
  explicit operator bool() const { return static_cast<bool>(p_); }
  void operator()(HttpResult r) {
    auto p = std::move(p_);
    p->post(std::move(r));
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void post(HttpResult r) = 0;
  };
  template <class H>
  struct Impl final : Base {
    explicit Impl(H h) : handler(std::move(h)) {}
    void post(HttpResult r) override {
      auto ex = boost::asio::get_associated_executor(handler);
      boost::asio::post(ex, boost::asio::append(std::move(handler), std::move(r)));
    }
    H handler;
  };
  std::unique_ptr<Base> p_;
};

}  // namespace orvanta::util
