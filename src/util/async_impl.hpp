#pragma once
// Template parts of async.hpp; included at its end.

namespace orvanta::util {

template <class T>
UnboundedQueue<T>::UnboundedQueue() = default;

template <class T>
UnboundedQueue<T>::~UnboundedQueue() = default;

template <class T>
bool UnboundedQueue<T>::push(T item) {
  {
    std::lock_guard lk(mu_);
    if (closed_) return false;
    items_.push_back(std::move(item));
  }
  notify_.notify_one();
  return true;
}

template <class T>
void UnboundedQueue<T>::close() {
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
  }
  notify_.notify_waiters();
  notify_.notify_one();
}

template <class T>
bool UnboundedQueue<T>::is_closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

template <class T>
std::size_t UnboundedQueue<T>::size() const {
  std::lock_guard lk(mu_);
  return items_.size();
}

template <class T>
std::optional<T> UnboundedQueue<T>::try_pop() {
  std::lock_guard lk(mu_);
  if (items_.empty()) return std::nullopt;
  std::optional<T> out(std::move(items_.front()));
  items_.pop_front();
  return out;
}

template <class T>
Task<void> UnboundedQueue<T>::pushed() {
  return notify_.notified();
}

template <class T>
Task<std::optional<T>> UnboundedQueue<T>::pop() {
  for (;;) {
    auto ticket = notify_.ticket();
    {
      std::lock_guard lk(mu_);
      if (!items_.empty()) {
        std::optional<T> out(std::move(items_.front()));
        items_.pop_front();
        co_return out;
      }
      if (closed_) co_return std::nullopt;
    }
    co_await notify_.notified(ticket);
  }
}

}  // namespace orvanta::util
