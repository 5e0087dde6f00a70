// Preloaded into the receiver on a pty, this plays a UART's driver: it
// answers each TIOCGICOUNT with the next reading in ICOUNT_READINGS and
// passes every other request on. The readings are separated by "/", each
// "frame,parity,overrun,buf_overrun,brk", or "refuse" for a driver that
// keeps no counts; past the last one the request is refused. Each request
// is logged to the file ICOUNT_LOG, where set, as the count of bytes read
// from the port before it, a line each, so that a case sees which request
// each reading answered.
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{

int sReadings = 0;
int sPort = -1;      // the descriptor of the first request: the port's
long sPortBytes = 0; // read from it so far

// The reading INDEX of ICOUNT_READINGS into COUNTS; false to refuse it.
bool reading(int index, serial_icounter_struct *counts)
{
    const char *readings = getenv("ICOUNT_READINGS");
    for (int i = 0; readings != nullptr && i < index; i++) {
        readings = strchr(readings, '/');
        readings = readings != nullptr ? readings + 1 : nullptr;
    }
    if (readings == nullptr)
        return false;
    *counts = {};
    return sscanf(readings, "%d,%d,%d,%d,%d", &counts->frame, &counts->parity, &counts->overrun,
                  &counts->buf_overrun, &counts->brk) == 5;
}

void request_log()
{
    const char *log = getenv("ICOUNT_LOG");
    if (log == nullptr)
        return;
    char line[32];
    int length = snprintf(line, sizeof(line), "%ld\n", sPortBytes);
    int fd = open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
        (void)!write(fd, line, static_cast<size_t>(length));
        close(fd);
    }
}

using Read = ssize_t (*)(int, void *, size_t);
using ReadChecked = ssize_t (*)(int, void *, size_t, size_t);
Read sRead = nullptr;
ReadChecked sReadChecked = nullptr;

// Resolved at load: the receiver's look reads /proc in a signal handler,
// where dlsym may not run.
[[gnu::constructor]] void next_find()
{
    sRead = reinterpret_cast<Read>(dlsym(RTLD_NEXT, "read"));
    sReadChecked = reinterpret_cast<ReadChecked>(dlsym(RTLD_NEXT, "__read_chk"));
}

ssize_t counted(int fd, ssize_t got)
{
    if (fd == sPort && got > 0)
        sPortBytes += got;
    return got;
}

} // namespace

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept
{
    va_list args;
    va_start(args, request);
    void *arg = va_arg(args, void *);
    va_end(args);
    if (request == TIOCGICOUNT) {
        if (sPort < 0)
            sPort = fd;
        request_log();
        if (reading(sReadings++, static_cast<serial_icounter_struct *>(arg)))
            return 0;
        errno = EINVAL;
        return -1;
    }
    using Ioctl = int (*)(int, unsigned long, ...);
    auto next = reinterpret_cast<Ioctl>(dlsym(RTLD_NEXT, "ioctl"));
    return next(fd, request, arg);
}

// The port's reads, counted: a fortified build calls the checked one.
extern "C" ssize_t read(int fd, void *buffer, size_t size)
{
    return counted(fd, sRead(fd, buffer, size));
}

extern "C" ssize_t __read_chk(int fd, void *buffer, size_t size, size_t room)
{
    return counted(fd, sReadChecked(fd, buffer, size, room));
}
