// The serial port, on a descriptor of its own.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

// Opens the port at PATH with FLAGS; -1 on failure. When stdio is closed
// (a service, a cron job), open() hands out 0, 1 or 2, and report lines
// would then go onto the line, or errors into it: such a descriptor is moved
// above stderr first.
inline int port_open(const char *path, int flags)
{
    int fd = open(path, flags);
    if (fd < 0 || fd > STDERR_FILENO)
        return fd;
    int high = fcntl(fd, F_DUPFD, STDERR_FILENO + 1);
    int saved = errno;
    close(fd);
    errno = saved;
    return high;
}
