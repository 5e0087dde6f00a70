// The report on standard output. A line that does not arrive is a failure:
// the reason for the first one is kept so that the program can say why and
// exit 1.
#pragma once

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

// Static, because nothing here goes on the heap.
inline char sReportBuf[BUFSIZ];

// errno of the first report line that did not reach stdout; 0 while all did.
inline int sReportErrno = 0;

// Line-buffer stdout: each report line reaches a pipe or a file as it is
// printed, ahead of anything later on stderr.
inline void report_start()
{
    setvbuf(stdout, sReportBuf, _IOLBF, sizeof(sReportBuf));
}

// Print one report line. stdio's error flag outlives a failed write, but its
// errno does not: the next call overwrites it, so the reason is taken here.
// NOLINTNEXTLINE(cert-dcl50-cpp): a printf wrapper; the format attribute checks its arguments
[[gnu::format(printf, 1, 2)]] inline void report(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int printed = vprintf(format, args);
    va_end(args);
    if ((printed < 0 || fflush(stdout) == EOF) && sReportErrno == 0)
        sReportErrno = errno != 0 ? errno : EIO;
}

// True when every report line so far reached stdout. Otherwise says why on
// stderr, as "PROGRAM: standard output: reason", and returns false.
inline bool report_delivered(const char *program)
{
    if (sReportErrno == 0)
        return true;
    fprintf(stderr, "%s: standard output: %s\n", program, strerror(sReportErrno));
    return false;
}
