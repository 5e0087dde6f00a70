// The programs' own descriptors: the one layer for writes that a signal
// interrupts or a driver cuts short (every write to the port, to stderr
// from a signal handler, and to a lock file goes through it), and the move
// of a descriptor above stdio. POSIX alone, and async-signal-safe.
#pragma once

#include <sys/types.h>

#include <stddef.h>

// Writes all SIZE bytes of BYTES to FD, again after EINTR and after a
// write that moved only some of them. Returns SIZE when all went out;
// otherwise the bytes that did go out before a write failed, with errno
// set to its reason, or -1 when none did. A write that moves nothing and
// reports no error ends it too (errno EIO), so that nothing spins.
ssize_t fd_write_all(int fd, const void *bytes, size_t size);

// FD, or, if it is 0, 1 or 2, a duplicate of it above stderr that is never
// handed on, FD then closed: with stdio closed (a service, a cron job), a
// report line would otherwise land in the file, or on the line. -1 where
// FD is -1 (errno as its call left it) or cannot be moved (errno set).
int fd_above_stdio(int fd);
