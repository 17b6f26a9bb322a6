#pragma once
// Result<T, E>: a value or an error. Errors are values in this code base; exceptions never
// cross a module boundary.
#include <cassert>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace orvanta {

template <class E>
struct Err {
  E error;
};
template <class E>
Err<std::decay_t<E>> make_err(E&& e) {
  return Err<std::decay_t<E>>{std::forward<E>(e)};
}
// Shorthand for an error of text.
inline Err<std::string> err_text(std::string text) { return Err<std::string>{std::move(text)}; }

struct Unit {
  bool operator==(const Unit&) const = default;
};

template <class T, class E = std::string>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  Result()
    requires std::is_same_v<T, Unit>
      : v_(std::in_place_index<0>, Unit{}) {}
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  template <class E2>
    requires std::is_constructible_v<E, E2&&>
  Result(Err<E2> e) : v_(std::in_place_index<1>, E(std::move(e.error))) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  E& error() & { assert(!ok()); return std::get<1>(v_); }
  const E& error() const& { assert(!ok()); return std::get<1>(v_); }
  E&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

  T value_or(T fallback) const& { return ok() ? std::get<0>(v_) : std::move(fallback); }

 private:
  std::variant<T, E> v_;
};

template <class E = std::string>
using Status = Result<Unit, E>;

}  // namespace orvanta

// Propagates the error of a Result-returning expression; evaluates to its value otherwise.
// Usable in plain functions (not in coroutines).
#define ORVANTA_TRY(expr)                                                  \
  ({                                                                       \
    auto orvanta_try_r_ = (expr);                                          \
    if (!orvanta_try_r_.ok()) return ::orvanta::make_err(std::move(orvanta_try_r_).error()); \
    std::move(orvanta_try_r_).value();                                     \
  })
