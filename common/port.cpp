// flock() is BSD, not POSIX: this file alone asks the C library for it, so
// the rest of the build stays strictly POSIX.
#define _DEFAULT_SOURCE

#include "port.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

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
