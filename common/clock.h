// Waits on the monotonic clock, POSIX alone and async-signal-safe: the
// sender's hold and the receiver's watch after a hang-up.
#pragma once

#include <time.h>

// Sleeps until the monotonic clock reaches END, whatever signals come:
// nanosleep() on what is left, for clock_nanosleep() is an option of
// POSIX that not every system has.
inline void sleep_until(const timespec &end)
{
    for (;;) {
        timespec now = {};
        clock_gettime(CLOCK_MONOTONIC, &now);
        timespec left = {end.tv_sec - now.tv_sec, end.tv_nsec - now.tv_nsec};
        if (left.tv_nsec < 0) {
            left.tv_sec -= 1;
            left.tv_nsec += 1000000000L;
        }
        if (left.tv_sec < 0 || (left.tv_sec == 0 && left.tv_nsec == 0))
            return;
        nanosleep(&left, nullptr);
    }
}
