// Preloaded into a program, this makes chosen calls of it come short,
// fail or wait, as a driver or a signal would at a moment no test can
// pick; every other call is as it was. Each fault is asked for by a
// variable:
//   FAULT_WRITE=FD:SIZE:cutN     the first write of SIZE bytes to FD moves N
//   FAULT_WRITE=FD:SIZE:cutNfail the same, and a write of the rest fails (EIO)
//   FAULT_WRITE=FD:SIZE:eintr    the first write of SIZE bytes to FD is
//                                interrupted before it moves any (EINTR)
//   FAULT_SETFL=1                fcntl(F_SETFL) fails (EIO)
//   FAULT_MASK_ARM=PATH          once PATH exists, the next sigprocmask() or
//   FAULT_MASK_FLAG=PATH         pthread_sigmask() that blocks signals removes
//                                it, creates the FLAG file, and waits 1.5 s
//   FAULT_OUTQ=N[,N...]          TIOCOUTQ answers each N in turn, the last
//                                for good: a queue that drains, or does not
//   FAULT_CTS=low|high           TIOCMGET answers a carrier, and CTS as given
//   FAULT_CARRIER=low            TIOCMGET answers no carrier (DCD low)
//   FAULT_LSR=busy[:N]           TIOCSERGETLSR answers the transmitter not
//                                empty (to its first N asks), as a UART
//                                whose FIFO holds bytes, and empty after
//                                them; TIOCGSERIAL names a 16550A
//   FAULT_OPEN_WAIT=PATH         an open of PATH without O_NONBLOCK waits for
//                                ever, as a modem's port for a carrier
//   FAULT_OPEN_READABLE=PATH     a write-only open of PATH reads too, as where
//                                a kernel lets it take a controlling terminal
//                                (this Linux lets only a reader)
//   FAULT_HANGUP=FD:N            once N bytes were read from FD, its reads
//                                return 0 and poll() sees POLLHUP on it, as
//                                a line that hung up but still answers
// Each fault that fires, and each tcflush(), appends a line that names it
// to the file FAULT_WITNESS, so that a case tells a fault that fired from
// one that never came.
// Both names of fcntl() are defined here, so neither may stand for the other.
#undef _FILE_OFFSET_BITS
#undef _TIME_BITS
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace
{

using Write = ssize_t (*)(int, const void *, size_t);
using Read = ssize_t (*)(int, void *, size_t);
using ReadChk = ssize_t (*)(int, void *, size_t, size_t);
using Poll = int (*)(pollfd *, nfds_t, int);
using PollChk = int (*)(pollfd *, nfds_t, int, size_t);
using Fcntl = int (*)(int, int, ...);
using Sigprocmask = int (*)(int, const sigset_t *, sigset_t *);
using Ioctl = int (*)(int, unsigned long, ...);
using Tcflush = int (*)(int, int);
using Open = int (*)(const char *, int, ...);
using Openat = int (*)(int, const char *, int, ...);
Write sWrite = nullptr;
Read sRead = nullptr;
ReadChk sReadChk = nullptr;
Poll sPoll = nullptr;
PollChk sPollChk = nullptr;
Fcntl sFcntl = nullptr;
Fcntl sFcntl64 = nullptr;
Sigprocmask sSigprocmask = nullptr;
Sigprocmask sPthreadSigmask = nullptr;
Ioctl sIoctl = nullptr;
Tcflush sTcflush = nullptr;
Open sOpen = nullptr;
Open sOpen64 = nullptr;
Openat sOpenat = nullptr;
Openat sOpenat64 = nullptr;

// Read at load: a signal handler may write, and the witness is written
// from one.
const char *sWitness = nullptr;
const char *sOutq = nullptr;

// The write fault.
int sWriteFd = -1;
size_t sWriteSize = 0;
size_t sCutAt = 0;
bool sCutThenFail = false;
bool sEintr = false;
// 0: not yet; 1: cut, the rest to fail; 2: done.
int sWriteStage = 0;

const char *sArm = nullptr;
const char *sFlag = nullptr;

// The hang-up: its descriptor, and the bytes it still lets through.
int sHangupFd = -1;
long sHangupAfter = 0;

template <typename T> T next_find(const char *name)
{
    return reinterpret_cast<T>(dlsym(RTLD_NEXT, name));
}

// Appends WHAT, and NUMBER unless it is negative, as one line to the
// witness. Only calls that a signal handler may make.
void witness(const char *what, long number = -1)
{
    if (sWitness == nullptr)
        return;
    char line[96];
    size_t size = strlen(what);
    if (size > sizeof(line) - 24)
        size = sizeof(line) - 24;
    memcpy(line, what, size);
    if (number >= 0) {
        char digits[20];
        size_t count = 0;
        do {
            digits[count++] = static_cast<char>('0' + number % 10);
            number /= 10;
        } while (number > 0);
        line[size++] = ' ';
        while (count > 0)
            line[size++] = digits[--count];
    }
    line[size++] = '\n';
    int fd = sOpen(sWitness, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    sWrite(fd, line, size);
    close(fd);
}

// "FD:SIZE:MODE" of FAULT_WRITE.
void write_fault_read(const char *plan)
{
    char *rest = nullptr;
    sWriteFd = static_cast<int>(strtol(plan, &rest, 10));
    if (*rest == ':')
        rest++;
    sWriteSize = strtoul(rest, &rest, 10);
    if (*rest == ':')
        rest++;
    if (strncmp(rest, "cut", 3) == 0) {
        char *end = nullptr;
        sCutAt = strtoul(rest + 3, &end, 10);
        sCutThenFail = strcmp(end, "fail") == 0;
    } else {
        sEintr = strcmp(rest, "eintr") == 0;
    }
}

[[gnu::constructor]] void faults_read()
{
    sWrite = next_find<Write>("write");
    sRead = next_find<Read>("read");
    sReadChk = next_find<ReadChk>("__read_chk");
    sPoll = next_find<Poll>("poll");
    sPollChk = next_find<PollChk>("__poll_chk");
    sFcntl = next_find<Fcntl>("fcntl");
    sFcntl64 = next_find<Fcntl>("fcntl64");
    sSigprocmask = next_find<Sigprocmask>("sigprocmask");
    sPthreadSigmask = next_find<Sigprocmask>("pthread_sigmask");
    sIoctl = next_find<Ioctl>("ioctl");
    sTcflush = next_find<Tcflush>("tcflush");
    sOpen = next_find<Open>("open");
    sOpen64 = next_find<Open>("open64");
    sOpenat = next_find<Openat>("openat");
    sOpenat64 = next_find<Openat>("openat64");
    sWitness = getenv("FAULT_WITNESS");
    sOutq = getenv("FAULT_OUTQ");
    sArm = getenv("FAULT_MASK_ARM");
    sFlag = getenv("FAULT_MASK_FLAG");
    if (const char *plan = getenv("FAULT_WRITE"))
        write_fault_read(plan);
    if (const char *hangup = getenv("FAULT_HANGUP")) {
        char *rest = nullptr;
        sHangupFd = static_cast<int>(strtol(hangup, &rest, 10));
        sHangupAfter = *rest == ':' ? strtol(rest + 1, nullptr, 10) : 0;
    }
}

// fcntl() under either of its names, passed on to the C library's of the
// same name, NEXT, with its one argument as it came, whatever its type;
// but F_SETFL fails under FAULT_SETFL.
int fcntl_faulted(Fcntl next, int fd, int cmd, va_list args)
{
    void *arg = va_arg(args, void *);
    if (cmd == F_SETFL && getenv("FAULT_SETFL") != nullptr) {
        witness("setfl", fd);
        errno = EIO;
        return -1;
    }
    return next(fd, cmd, arg);
}

// True when a read of FD is to find the line hung up: it delivers nothing.
bool hung_up(int fd)
{
    if (sHangupFd < 0 || fd != sHangupFd || sHangupAfter > 0)
        return false;
    witness("hangup read", fd);
    return true;
}

// Counts the bytes that a read of FD MOVED towards the hang-up.
void hangup_count(int fd, ssize_t moved)
{
    if (fd == sHangupFd && moved > 0)
        sHangupAfter -= moved;
}

// Marks the hung-up descriptor's entry of FDS as Linux does a hung-up
// terminal's; READY is what poll() found, and the result its new count.
int hangup_poll(pollfd *fds, nfds_t count, int ready)
{
    if (sHangupFd < 0 || sHangupAfter > 0 || ready < 0)
        return ready;
    for (nfds_t i = 0; i < count; i++) {
        if (fds[i].fd != sHangupFd)
            continue;
        if (fds[i].revents == 0)
            ready++;
        fds[i].revents |= POLLHUP;
        witness("hangup poll", sHangupFd);
    }
    return ready;
}

// The blocking that FAULT_MASK_ARM asks for, at a call that blocks.
void mask_wait(int how)
{
    if (how == SIG_BLOCK && sArm != nullptr && sFlag != nullptr && unlink(sArm) == 0) {
        witness("mask wait");
        close(sOpen(sFlag, O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        const timespec wait = {1, 500000000};
        nanosleep(&wait, nullptr);
    }
}

// The next of FAULT_OUTQ's counts; the last stays.
int outq_next()
{
    const char *comma = strchr(sOutq, ',');
    int queued = atoi(sOutq);
    if (comma != nullptr)
        sOutq = comma + 1;
    witness("outq", queued);
    return queued;
}

// A blocking open of FAULT_OPEN_WAIT waits for good; a non-blocking one,
// which the fault spares, is witnessed too, for the case that asks for
// the fault is to see that the port's open came by here.
void carrier_wait(const char *path, int flags)
{
    const char *port = getenv("FAULT_OPEN_WAIT");
    if (port == nullptr || strcmp(path, port) != 0)
        return;
    if (flags & O_NONBLOCK) {
        witness("open nonblocking");
        return;
    }
    witness("open wait");
    for (;;)
        pause();
}

// FLAGS of an open of PATH, made to read as well where FAULT_OPEN_READABLE
// names it; and its wait, where FAULT_OPEN_WAIT does.
int open_flags(const char *path, int flags)
{
    const char *readable = getenv("FAULT_OPEN_READABLE");
    if (readable != nullptr && strcmp(path, readable) == 0 && (flags & O_ACCMODE) == O_WRONLY) {
        witness("open readable");
        flags = (flags & ~O_ACCMODE) | O_RDWR;
    }
    carrier_wait(path, flags);
    return flags;
}

// open() under either of its names, passed on to the C library's of the
// same name, NEXT, with its mode where it takes one; but a blocking open of
// FAULT_OPEN_WAIT waits for good.
int open_faulted(Open next, const char *path, int flags, va_list args)
{
    mode_t mode = (flags & O_CREAT) ? va_arg(args, mode_t) : 0;
    return next(path, open_flags(path, flags), mode);
}

// openat() as open() above.
int openat_faulted(Openat next, int dir, const char *path, int flags, va_list args)
{
    mode_t mode = (flags & O_CREAT) ? va_arg(args, mode_t) : 0;
    return next(dir, path, open_flags(path, flags), mode);
}

} // namespace

extern "C" ssize_t write(int fd, const void *bytes, size_t size)
{
    if (sWriteStage == 0 && fd == sWriteFd && size == sWriteSize) {
        if (sEintr) {
            sWriteStage = 2;
            witness("write eintr", fd);
            errno = EINTR;
            return -1;
        }
        sWriteStage = sCutThenFail ? 1 : 2;
        witness("write cut", static_cast<long>(sCutAt));
        return sWrite(fd, bytes, sCutAt);
    }
    if (sWriteStage == 1 && fd == sWriteFd && size == sWriteSize - sCutAt) {
        sWriteStage = 2;
        witness("write fail", fd);
        errno = EIO;
        return -1;
    }
    return sWrite(fd, bytes, size);
}

extern "C" ssize_t read(int fd, void *bytes, size_t size)
{
    if (hung_up(fd))
        return 0;
    ssize_t moved = sRead(fd, bytes, size);
    hangup_count(fd, moved);
    return moved;
}

extern "C" ssize_t __read_chk(int fd, void *bytes, size_t size, size_t room)
{
    if (hung_up(fd))
        return 0;
    ssize_t moved = sReadChk(fd, bytes, size, room);
    hangup_count(fd, moved);
    return moved;
}

extern "C" int poll(pollfd *fds, nfds_t count, int timeout)
{
    return hangup_poll(fds, count, sPoll(fds, count, timeout));
}

extern "C" int __poll_chk(pollfd *fds, nfds_t count, int timeout, size_t room)
{
    return hangup_poll(fds, count, sPollChk(fds, count, timeout, room));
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
    mask_wait(how);
    return sSigprocmask(how, set, before);
}

extern "C" int pthread_sigmask(int how, const sigset_t *set, sigset_t *before) noexcept
{
    mask_wait(how);
    return sPthreadSigmask(how, set, before);
}

// Both names of open() and of openat(), as fcntl()'s above.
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

extern "C" int openat(int dir, const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    int fd = openat_faulted(sOpenat, dir, path, flags, args);
    va_end(args);
    return fd;
}

extern "C" int openat64(int dir, const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    int fd = openat_faulted(sOpenat64, dir, path, flags, args);
    va_end(args);
    return fd;
}

// A fortified build calls these where the flags are not known at compile
// time.
extern "C" int __open_2(const char *path, int flags)
{
    return sOpen(path, open_flags(path, flags));
}

extern "C" int __open64_2(const char *path, int flags)
{
    return sOpen64(path, open_flags(path, flags));
}

namespace
{

// The lines that TIOCMGET answers under FAULT_CTS or FAULT_CARRIER.
int modem_lines(const char *cts, const char *carrier)
{
    int lines = TIOCM_DSR;
    if (carrier == nullptr || strcmp(carrier, "low") != 0)
        lines |= TIOCM_CD;
    if (cts == nullptr || strcmp(cts, "high") == 0)
        lines |= TIOCM_CTS;
    return lines;
}

} // namespace

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept
{
    va_list args;
    va_start(args, request);
    void *arg = va_arg(args, void *);
    va_end(args);
    const char *cts = getenv("FAULT_CTS");
    const char *carrier = getenv("FAULT_CARRIER");
    if (request == TIOCOUTQ && sOutq != nullptr) {
        *static_cast<int *>(arg) = outq_next();
        return 0;
    }
    const char *lsr = getenv("FAULT_LSR");
    if (lsr != nullptr && strncmp(lsr, "busy", 4) == 0) {
        if (request == TIOCSERGETLSR) {
            static int asked = 0;
            int busyAsks = lsr[4] == ':' ? atoi(lsr + 5) : -1;
            bool busy = busyAsks < 0 || asked++ < busyAsks;
            *static_cast<unsigned int *>(arg) = busy ? 0 : TIOCSER_TEMT;
            witness(busy ? "lsr busy" : "lsr empty", fd);
            return 0;
        }
        if (request == TIOCGSERIAL) {
            *static_cast<serial_struct *>(arg) = serial_struct{};
            static_cast<serial_struct *>(arg)->type = PORT_16550A;
            return 0;
        }
    }
    if (request == TIOCMGET && (cts != nullptr || carrier != nullptr)) {
        *static_cast<int *>(arg) = modem_lines(cts, carrier);
        witness("tiocmget", fd);
        return 0;
    }
    return sIoctl(fd, request, arg);
}

extern "C" int tcflush(int fd, int queue) noexcept
{
    witness(queue == TCOFLUSH ? "tcflush output" : "tcflush other", fd);
    return sTcflush(fd, queue);
}
