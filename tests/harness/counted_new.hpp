#pragma once
// What this thread takes through operator new while a count runs, so that a test or a fuzz target
// can hold what a reader says it takes against what it really took. A program that uses it links
// counted_new.cpp, which replaces the global operator new and delete for the whole program; other
// threads are never counted.
#include <cstdint>

namespace orvanta::testing {

// Counts from its making until stop(): the most this thread held at once of what it allocated
// in that time.
class CountedNew {
 public:
  CountedNew();
  ~CountedNew();
  CountedNew(const CountedNew&) = delete;
  CountedNew& operator=(const CountedNew&) = delete;
  // Ends the count and answers its peak, in bytes.
  std::int64_t stop();
};

}  // namespace orvanta::testing
