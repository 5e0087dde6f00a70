// Preloaded into the receiver on a pty, this plays a UART's driver: it
// answers each TIOCGICOUNT with the next reading in ICOUNT_READINGS and
// passes every other request on. The readings are separated by "/", each
// "frame,parity,overrun,buf_overrun,brk", or "refuse" for a driver that
// keeps no counts; past the last one the request is refused.
#include <dlfcn.h>
#include <linux/serial.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{

int sReadings = 0;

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

} // namespace

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept
{
    va_list args;
    va_start(args, request);
    void *arg = va_arg(args, void *);
    va_end(args);
    if (request == TIOCGICOUNT) {
        if (reading(sReadings++, static_cast<serial_icounter_struct *>(arg)))
            return 0;
        errno = EINVAL;
        return -1;
    }
    using Ioctl = int (*)(int, unsigned long, ...);
    auto next = reinterpret_cast<Ioctl>(dlsym(RTLD_NEXT, "ioctl"));
    return next(fd, request, arg);
}
