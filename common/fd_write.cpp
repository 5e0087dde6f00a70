/*
 * Repeats write() from where the last one stopped, and renumbers a low descriptor with fcntl();
 * the two functions share no state.
 */
#include "fd_write.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

ssize_t fd_write_all(int fd, const void *bytes, size_t size)
{
    const char *next = static_cast<const char *>(bytes);
    size_t done = 0;
    while (done < size) {
        ssize_t put = write(fd, next + done, size - done);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0) {
            if (put == 0)
                errno = EIO;
            // With 5 of 12 bytes out before the error, this gives 5, not -1.
            return done > 0 ? static_cast<ssize_t>(done) : -1;
        }
        done += static_cast<size_t>(put);
    }
    return static_cast<ssize_t>(done);
}

int fd_above_stdio(int fd)
{
    if (fd < 0 || fd > STDERR_FILENO)
        return fd;
    int high = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    // close() may overwrite errno, which must still tell why fcntl() failed.
    int saved = errno;
    close(fd);
    errno = saved;
    return high;
}
