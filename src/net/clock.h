#pragma once
// The clock of the long waits (cooldowns, retry waits, stall limits): monotonic, and running
// time_scale times faster under the test network settings. Every long wait reads it here.

#include <chrono>

namespace net {

using WaitClock = std::chrono::nanoseconds (*)();

// Time on the waits' clock, from an arbitrary start.
std::chrono::nanoseconds wait_now();
// Replaces the clock (tests); gives back the previous one. nullptr restores the real clock.
WaitClock set_wait_clock(WaitClock clock);

}  // namespace net
