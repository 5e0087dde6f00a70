// The port, opened as terminal programs open theirs, and its requests.
// flock() is BSD, not POSIX, and the line's error counts, exclusive mode,
// modem lines and UART's line status are Linux's requests: this file asks
// the system for them, and proc_files.cpp and proc_holders.cpp for Linux's
// /proc; the rest of the programs use POSIX alone. The build's feature
// macros show these calls on each system (CMakeLists.txt).

#include "port.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "extras.h"
#if defined(HAVE_TIOCGICOUNT) || defined(HAVE_TIOCSERGETLSR)
#include <linux/serial.h>
#endif
#ifdef HAVE_TIOCSERGETLSR
#include <sys/sysmacros.h>
#endif

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "fd_write.h"
#include "lock_file.h"
#include "open_failure.h"
#include "proc_files.h"

#ifdef HAVE_TIOCGEXCL
// True when the open port FD is in exclusive mode (TIOCEXCL, as screen sets
// it): the kernel refuses every other open but root's, and root's would
// then share the port with its holder.
static bool port_exclusive(int fd)
{
    int exclusive = 0;
    return ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive != 0;
}
#endif

// Says that another program holds the port open as FD by its flock, and
// names it where the system shows which (Linux's /proc/locks).
static void flock_holder_say(const char *program, const char *path, int fd)
{
    long pid = proc_flock_holder(fd);
    if (pid != 0) {
        char holder[64];
        proc_process_name(pid, holder, sizeof(holder));
        fprintf(stderr, "%s: %s: another program holds the port: %s, by its flock\n", program, path,
                holder);
    } else {
        fprintf(stderr, "%s: %s: another program holds the port\n", program, path);
    }
}

int port_open(const char *program, const char *path, int flags)
{
    // 1. The lock file: minicom and cu take no flock, and keep a port by
    // it alone.
    if (lock_file_held(program, path))
        return -1;

    // 2. The open, without waiting: a terminal that honours modem control
    // blocks a plain open until a carrier comes, which may be never. Reads
    // and writes then block as before. A FIFO's open still waits for its
    // other end.
    struct stat st;
    bool device = stat(path, &st) == 0 && S_ISCHR(st.st_mode);
    int fd = fd_above_stdio(open(path, device ? flags | O_NONBLOCK : flags));
    if (fd < 0) {
        open_failure_say(program, path, flags, errno);
        return -1;
    }
    // Blocking again, or the first read would fail with EAGAIN.
    if (device && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        fprintf(stderr, "%s: %s: fcntl(F_SETFL): %s\n", program, path, strerror(errno));
        close(fd);
        return -1;
    }

    // 3. The flock: each byte that arrives goes to one reader only, and
    // taking a port that another program reads or writes would split or
    // mix its data. Without locks (a file system that has none) the port
    // is used as before.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        flock_holder_say(program, path, fd);
        close(fd);
        return -1;
    }

    // 4. Exclusive mode, which the kernel does not enforce on root; where
    // the system cannot tell, it still refuses every other user.
#ifdef HAVE_TIOCGEXCL
    if (port_exclusive(fd)) {
        fprintf(stderr, "%s: %s: %s\n", program, path, exclusiveHeld);
        close(fd);
        return -1;
    }
#endif

    // 5. The lock file taken, last, so that a peer that finds it finds the
    // port taken; one that took it in the meantime keeps the port.
    if (!lock_file_take(program, path)) {
        close(fd);
        return -1;
    }
    return fd;
}

void port_close(int fd)
{
    if (fd >= 0)
        close(fd);
    lock_file_release();
}

void port_carrier_note(const char *program, const char *path, int fd)
{
#ifdef HAVE_TIOCMGET
    // The modem lines first: a pty, a FIFO or a file has none, and a port
    // with its carrier up needs no more.
    int lines = 0;
    termios tio;
    if (ioctl(fd, TIOCMGET, &lines) != 0 || (lines & TIOCM_CD) || tcgetattr(fd, &tio) != 0 ||
        (tio.c_cflag & CLOCAL))
        return;
    fprintf(stderr,
            "%s: %s honours modem control and has no carrier (DCD low): if a carrier comes and "
            "then drops, the port hangs up and its reads and writes fail; to turn modem control "
            "off: %s %s clocal\n",
            program, path, sttyOnPort, path);
#else
    (void)program;
    (void)path;
    (void)fd;
#endif
}

bool port_errors_read(int fd, LINE_ERRORS *counts)
{
#ifdef HAVE_TIOCGICOUNT
    // Reads the counts and changes no setting; a pty or a FIFO refuses it.
    serial_icounter_struct icount = {};
    if (ioctl(fd, TIOCGICOUNT, &icount) != 0)
        return false;
    // Handed over as int: taken back as the unsigned counters they are.
    counts->framing = static_cast<uint32_t>(icount.frame);
    counts->parity = static_cast<uint32_t>(icount.parity);
    counts->overrun = static_cast<uint32_t>(icount.overrun);
    counts->bufOverrun = static_cast<uint32_t>(icount.buf_overrun);
    counts->breaks = static_cast<uint32_t>(icount.brk);
    return true;
#else
    (void)fd;
    (void)counts;
    return false;
#endif
}

bool port_transmitter_empty(int fd)
{
#ifdef HAVE_TIOCSERGETLSR
    unsigned int status = 0;
    if (ioctl(fd, TIOCSERGETLSR, &status) != 0 || (status & TIOCSER_TEMT) != 0)
        return true;
    // Asked only of a busy one, so an idle port costs no second request. A
    // USB serial adapter's driver (io_edgeport, mos7840) may name a UART's
    // type, and answer with the status it last reported.
    constexpr unsigned usbSerialMajor = 188; // ttyUSB
    struct stat port;
    if (fstat(fd, &port) != 0 || major(port.st_rdev) == usbSerialMajor)
        return true;
    serial_struct serial = {};
    return ioctl(fd, TIOCGSERIAL, &serial) != 0 || serial.type == PORT_UNKNOWN;
#else
    (void)fd;
    return true;
#endif
}
