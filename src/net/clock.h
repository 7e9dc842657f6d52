#pragma once
// The clock of the cooldowns: monotonic, and running time_scale times faster under the test
// network settings, so the seconds left read as the program's own while a test waits a fraction
// of them. A plain sleep scales its length with net::scaled_wait (testnet.h) instead.

#include <chrono>

namespace net {

using WaitClock = std::chrono::nanoseconds (*)();

// Time on the waits' clock, from an arbitrary start.
std::chrono::nanoseconds wait_now();
// Replaces the clock (tests); gives back the previous one. nullptr restores the real clock.
WaitClock set_wait_clock(WaitClock clock);

}  // namespace net
