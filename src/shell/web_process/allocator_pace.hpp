#pragma once
// The pace of WebKit's memory allocator in a process.
//
// WebKit's allocator gives freed memory back to the system from a thread of its own, which wakes
// every 100 ms for as long as anything was freed in the ten seconds before. The page repaints
// once a second while its status dots blink, so that thread never sleeps: 0.2 to 0.3 % of a core
// in the web process and about 0.1 % in the client, a third of what the client costs with its
// window open and nothing changing. Woken once a second it gives back the same memory, less than
// a second later.
//
// The period is a variable the allocator exports and reads on each of its rounds; it is set in the
// client's own process at start and in the web process by the client's web process module
// (web_process/module.cpp) as WebKit loads it.

namespace orvanta::shell {

inline constexpr char kAllocatorPeriodSymbol[] = "pas_scavenger_period_in_milliseconds";
inline constexpr double kAllocatorPeriodMs = 1000;

// Sets *period to ms when it holds a plausible period (a finite number of milliseconds from 1 to
// 60000); anything else is left alone. True when set.
bool pace_allocator(volatile double* period, double ms);

// The same for the allocator of the calling process, found by its exported name and only when
// that name is a data object the size of a double (a WebKit that changed it is left alone). True
// when set; false in a process without WebKit's allocator.
bool pace_own_allocator(double ms = kAllocatorPeriodMs);

}  // namespace orvanta::shell
