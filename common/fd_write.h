// The one layer for writes that a signal interrupts or a driver cuts
// short: every write to the port, to stderr from a signal handler, and to
// a lock file goes through it. POSIX alone, and async-signal-safe.
#pragma once

#include <sys/types.h>

#include <cstddef>

// Writes all SIZE bytes of BYTES to FD, again after EINTR and after a
// write that moved only some of them. Returns SIZE when all went out;
// otherwise the bytes that did go out before a write failed, with errno
// set to its reason, or -1 when none did. A write that moves nothing and
// reports no error ends it too (errno EIO), so that nothing spins.
ssize_t fd_write_all(int fd, const void *bytes, size_t size);
