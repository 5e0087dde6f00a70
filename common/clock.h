// The clock of every wait and bound of the programs, the monotonic one,
// POSIX alone and async-signal-safe: the look's budget and its timer, the
// receiver's quiet spells and its watch after a hang-up, the sender's
// hold. Only /proc's start times, which count from boot, are read on
// another (port_sharers.cpp).
#pragma once

#include <time.h>

constexpr long long nsPerSecond = 1000000000LL;
constexpr long long nsPerMs = 1000000LL;

// Nanoseconds on a clock that only goes forward, counted past 32 bits, as
// a long is not on a 32-bit board after 24 days of uptime.
inline long long clock_ns()
{
    timespec now = {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * nsPerSecond + now.tv_nsec;
}

// Sleeps until clock_ns() reaches END_NS, whatever signals come:
// nanosleep() on what is left, for clock_nanosleep() is an option of
// POSIX that not every system has.
inline void sleep_until(long long endNs)
{
    for (long long leftNs = endNs - clock_ns(); leftNs > 0; leftNs = endNs - clock_ns()) {
        timespec left = {static_cast<time_t>(leftNs / nsPerSecond),
                         static_cast<long>(leftNs % nsPerSecond)};
        nanosleep(&left, nullptr);
    }
}
