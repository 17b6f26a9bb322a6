/*
 * Replaces the global allocation functions so that every block carries a 16-byte header in front
 * of the address the caller gets. While a count runs on a thread, new adds to that thread's live
 * total and raises the peak, and delete steps back to the header to read the size and take it off
 * again. The array, sized and nothrow forms all lead to the plain pair, so the counting sits in
 * one place.
 */
#include "harness/counted_new.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace {

thread_local bool t_counting = false;
thread_local std::int64_t t_live = 0;
thread_local std::int64_t t_peak = 0;
constexpr std::size_t kHeader = 16;  // the size and whether it was counted; keeps malloc's alignment

}  // namespace

namespace orvanta::testing {

CountedNew::CountedNew() {
  t_live = t_peak = 0;
  t_counting = true;
}

CountedNew::~CountedNew() { t_counting = false; }

std::int64_t CountedNew::stop() {
  t_counting = false;
  return t_peak;
}

}  // namespace orvanta::testing

void* operator new(std::size_t n) {
  void* block = std::malloc(n + kHeader);
  if (!block) throw std::bad_alloc();
  static_cast<std::size_t*>(block)[0] = n;
  static_cast<std::size_t*>(block)[1] = t_counting ? 1 : 0;
  if (t_counting) {
    t_live += static_cast<std::int64_t>(n);
    t_peak = std::max(t_peak, t_live);
  }
  return static_cast<char*>(block) + kHeader;
}
void* operator new[](std::size_t n) { return ::operator new(n); }
void operator delete(void* p) noexcept {
  if (!p) return;
  auto* header = reinterpret_cast<std::size_t*>(static_cast<char*>(p) - kHeader);
  // A block taken while no count ran is marked 0, so freeing it during a count does not lower the
  // total.
  if (header[1] && t_counting) t_live -= static_cast<std::int64_t>(header[0]);
  std::free(header);
}
void operator delete[](void* p) noexcept { ::operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { ::operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { ::operator delete(p); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return ::operator new(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return ::operator new(n, t); }
void operator delete(void* p, const std::nothrow_t&) noexcept { ::operator delete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { ::operator delete(p); }
