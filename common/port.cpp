// flock() is BSD, not POSIX, and the line's error counts are Linux's: this
// file alone asks the system for them, so the rest of the build stays
// strictly POSIX.
#define _DEFAULT_SOURCE

#include "port.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/serial.h>
#endif

#include <cerrno>
#include <cstdio>

// Moves FD above stderr if it is 0, 1 or 2; -1 if it cannot.
static int fd_above_stdio(int fd)
{
    if (fd < 0 || fd > STDERR_FILENO)
        return fd;
    int high = fcntl(fd, F_DUPFD, STDERR_FILENO + 1);
    int saved = errno;
    close(fd);
    errno = saved;
    return high;
}

int port_open(const char *program, const char *path, int flags)
{
    int fd = fd_above_stdio(open(path, flags));
    if (fd < 0)
        return fd;
    // Each byte that arrives goes to one reader only: taking a port that
    // another program reads or writes would split or mix its data. Without
    // locks (a file system that has none) the port is used as before.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        fprintf(stderr, "%s: %s: another program holds the port\n", program, path);
        close(fd);
        return -1;
    }
    return fd;
}

bool port_errors_read(int fd, LINE_ERRORS *counts)
{
#ifdef TIOCGICOUNT
    // Reads the counts and changes no setting; a pty or a FIFO refuses it.
    serial_icounter_struct icount = {};
    if (ioctl(fd, TIOCGICOUNT, &icount) != 0)
        return false;
    counts->framing = icount.frame;
    counts->parity = icount.parity;
    counts->overrun = static_cast<long>(icount.overrun) + icount.buf_overrun;
    counts->breaks = icount.brk;
    return true;
#else
    (void)fd;
    (void)counts;
    return false;
#endif
}
