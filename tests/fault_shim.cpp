// Preloaded into a program, this makes chosen calls of it come short,
// fail or wait, as a driver or a signal would at a moment no test can
// pick; every other call is as it was. Each fault is asked for by a
// variable:
//   FAULT_WRITE=SIZE:cutN       the first write of SIZE bytes moves N of them
//   FAULT_WRITE=SIZE:cutNfail   the same, and a write of the rest fails (EIO)
//   FAULT_WRITE=SIZE:eintr      the first write of SIZE bytes is interrupted
//                               before it moves any (EINTR)
//   FAULT_SETFL=1               fcntl(F_SETFL) fails (EIO)
//   FAULT_MASK_ARM=PATH         once PATH exists, the next sigprocmask() that
//   FAULT_MASK_FLAG=PATH        blocks signals removes it, creates the FLAG
//                               file, and waits 1.5 s first
//   FAULT_OUTQ=N                TIOCOUTQ answers N bytes queued
//   FAULT_CTS=low|high          TIOCMGET answers a carrier, and CTS as given
//   FAULT_LSR=busy[:N]          TIOCSERGETLSR answers the transmitter not
//                               empty (to its first N asks), as a UART
//                               whose FIFO holds bytes; empty after them;
//                               and TIOCGSERIAL names a 16550A
//   FAULT_OPEN_WAIT=PATH        an open of PATH without O_NONBLOCK waits for
//                               ever, as a modem's port for a carrier
// Both names of fcntl() are defined here, so neither may stand for the other.
#undef _FILE_OFFSET_BITS
#undef _TIME_BITS
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace
{

using Write = ssize_t (*)(int, const void *, size_t);
using Fcntl = int (*)(int, int, ...);
using Sigprocmask = int (*)(int, const sigset_t *, sigset_t *);
using Ioctl = int (*)(int, unsigned long, ...);
Write sWrite = nullptr;
Fcntl sFcntl = nullptr;
Fcntl sFcntl64 = nullptr;
Sigprocmask sSigprocmask = nullptr;
Ioctl sIoctl = nullptr;

// The write fault, read at load: a signal handler may write.
size_t sWriteSize = 0;
size_t sCutAt = 0;
bool sCutThenFail = false;
bool sEintr = false;
// 0: not yet; 1: cut, the rest to fail; 2: done.
int sWriteStage = 0;

const char *sArm = nullptr;
const char *sFlag = nullptr;

[[gnu::constructor]] void faults_read()
{
    sWrite = reinterpret_cast<Write>(dlsym(RTLD_NEXT, "write"));
    sFcntl = reinterpret_cast<Fcntl>(dlsym(RTLD_NEXT, "fcntl"));
    sFcntl64 = reinterpret_cast<Fcntl>(dlsym(RTLD_NEXT, "fcntl64"));
    sSigprocmask = reinterpret_cast<Sigprocmask>(dlsym(RTLD_NEXT, "sigprocmask"));
    sIoctl = reinterpret_cast<Ioctl>(dlsym(RTLD_NEXT, "ioctl"));
    sArm = getenv("FAULT_MASK_ARM");
    sFlag = getenv("FAULT_MASK_FLAG");
    const char *plan = getenv("FAULT_WRITE");
    if (plan == nullptr)
        return;
    char *mode = nullptr;
    sWriteSize = strtoul(plan, &mode, 10);
    if (*mode == ':')
        mode++;
    if (strncmp(mode, "cut", 3) == 0) {
        char *end = nullptr;
        sCutAt = strtoul(mode + 3, &end, 10);
        sCutThenFail = strcmp(end, "fail") == 0;
    } else {
        sEintr = strcmp(mode, "eintr") == 0;
    }
}

// fcntl() under either of its names, passed on to the C library's of the
// same name, NEXT, with its one argument as it came, whatever its type;
// but F_SETFL fails under FAULT_SETFL.
int fcntl_faulted(Fcntl next, int fd, int cmd, va_list args)
{
    void *arg = va_arg(args, void *);
    if (cmd == F_SETFL && getenv("FAULT_SETFL") != nullptr) {
        errno = EIO;
        return -1;
    }
    return next(fd, cmd, arg);
}

} // namespace

extern "C" ssize_t write(int fd, const void *bytes, size_t size)
{
    if (sWriteStage == 0 && sWriteSize != 0 && size == sWriteSize) {
        if (sEintr) {
            sWriteStage = 2;
            errno = EINTR;
            return -1;
        }
        sWriteStage = sCutThenFail ? 1 : 2;
        return sWrite(fd, bytes, sCutAt);
    }
    if (sWriteStage == 1 && size == sWriteSize - sCutAt) {
        sWriteStage = 2;
        errno = EIO;
        return -1;
    }
    return sWrite(fd, bytes, size);
}

extern "C" int fcntl(int fd, int cmd, ...)
{
    va_list args;
    va_start(args, cmd);
    int result = fcntl_faulted(sFcntl, fd, cmd, args);
    va_end(args);
    return result;
}

extern "C" int fcntl64(int fd, int cmd, ...);
extern "C" int fcntl64(int fd, int cmd, ...)
{
    va_list args;
    va_start(args, cmd);
    int result = fcntl_faulted(sFcntl64, fd, cmd, args);
    va_end(args);
    return result;
}

extern "C" int sigprocmask(int how, const sigset_t *set, sigset_t *before) noexcept
{
    if (how == SIG_BLOCK && sArm != nullptr && sFlag != nullptr && unlink(sArm) == 0) {
        close(open(sFlag, O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        const timespec wait = {1, 500000000};
        nanosleep(&wait, nullptr);
    }
    return sSigprocmask(how, set, before);
}

// Both names of open(), as fcntl()'s above.
namespace
{

using Open = int (*)(const char *, int, ...);
Open sOpen = nullptr;
Open sOpen64 = nullptr;

[[gnu::constructor]] void opens_find()
{
    sOpen = reinterpret_cast<Open>(dlsym(RTLD_NEXT, "open"));
    sOpen64 = reinterpret_cast<Open>(dlsym(RTLD_NEXT, "open64"));
}

void carrier_wait(const char *path, int flags)
{
    const char *port = getenv("FAULT_OPEN_WAIT");
    if (port == nullptr || strcmp(path, port) != 0 || (flags & O_NONBLOCK))
        return;
    for (;;)
        pause();
}

// open() under either of its names, passed on to the C library's of the
// same name, NEXT, with its mode where it takes one; but a blocking open of
// FAULT_OPEN_WAIT waits for good.
int open_faulted(Open next, const char *path, int flags, va_list args)
{
    mode_t mode = (flags & O_CREAT) ? va_arg(args, mode_t) : 0;
    carrier_wait(path, flags);
    return next(path, flags, mode);
}

} // namespace

extern "C" int open(const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    int fd = open_faulted(sOpen, path, flags, args);
    va_end(args);
    return fd;
}

extern "C" int open64(const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    int fd = open_faulted(sOpen64, path, flags, args);
    va_end(args);
    return fd;
}

// A fortified build calls these where the flags are not known at compile
// time.
extern "C" int __open_2(const char *path, int flags)
{
    carrier_wait(path, flags);
    return sOpen(path, flags);
}

extern "C" int __open64_2(const char *path, int flags)
{
    carrier_wait(path, flags);
    return sOpen64(path, flags);
}

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept
{
    va_list args;
    va_start(args, request);
    void *arg = va_arg(args, void *);
    va_end(args);
    const char *outq = getenv("FAULT_OUTQ");
    const char *cts = getenv("FAULT_CTS");
    const char *lsr = getenv("FAULT_LSR");
    if (request == TIOCSERGETLSR && lsr != nullptr && strncmp(lsr, "busy", 4) == 0) {
        static int asked = 0;
        int busyAsks = lsr[4] == ':' ? atoi(lsr + 5) : -1;
        *static_cast<unsigned int *>(arg) = busyAsks < 0 || asked++ < busyAsks ? 0 : TIOCSER_TEMT;
        return 0;
    }
    if (request == TIOCGSERIAL && lsr != nullptr && strncmp(lsr, "busy", 4) == 0) {
        *static_cast<serial_struct *>(arg) = serial_struct{};
        static_cast<serial_struct *>(arg)->type = PORT_16550A;
        return 0;
    }
    if (request == TIOCOUTQ && outq != nullptr) {
        *static_cast<int *>(arg) = atoi(outq);
        return 0;
    }
    if (request == TIOCMGET && cts != nullptr) {
        *static_cast<int *>(arg) =
            TIOCM_CD | TIOCM_DSR | (strcmp(cts, "high") == 0 ? TIOCM_CTS : 0);
        return 0;
    }
    return sIoctl(fd, request, arg);
}
