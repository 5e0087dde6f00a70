// Linux keeps what each process has open under /proc: the look reads it,
// with the directory system call, for opendir takes its buffer from the
// heap. The receiver's look runs in a signal handler, so everything here
// is async-signal-safe: system calls, and lines built by hand.
#ifndef _GNU_SOURCE
#define _GNU_SOURCE // getdents64
#endif
#define _FILE_OFFSET_BITS 64 // an open file's inode may be past 32 bits

#include "port_sharers.h"

#ifdef __linux__

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace
{

// The longest a look may take, on a machine with very many processes: the
// sender's hold lasts a second, and the receiver's reads wait for it.
constexpr long long lookBudgetNs = 500000000;

// The most processes a line names; it says how many more there are.
constexpr int namedMost = 16;

// A line of stderr, built without stdio: a signal may come in the middle
// of a printf.
struct LINE {
    char text[1024];
    size_t used;
};

void line_add(LINE &line, const char *text)
{
    for (; *text != '\0' && line.used < sizeof(line.text) - 1; text++)
        line.text[line.used++] = *text;
}

void line_add_number(LINE &line, long number)
{
    char digits[24];
    size_t count = 0;
    do {
        digits[count++] = static_cast<char>('0' + number % 10);
        number /= 10;
    } while (number > 0 && count < sizeof(digits));
    while (count > 0 && line.used < sizeof(line.text) - 1)
        line.text[line.used++] = digits[--count];
}

// A command name is any bytes its program chose: what is not printable
// ASCII is shown as '?', so that it cannot drive the terminal.
void line_add_name(LINE &line, const char *name)
{
    for (; *name != '\0' && line.used < sizeof(line.text) - 1; name++)
        line.text[line.used++] = *name >= 0x20 && *name <= 0x7e ? *name : '?';
}

// The line as a string, for a path built as one.
const char *line_string(LINE &line)
{
    line.text[line.used] = '\0';
    return line.text;
}

void line_write(LINE &line)
{
    line.text[line.used++] = '\n';
    for (size_t done = 0; done < line.used;) {
        ssize_t put = write(STDERR_FILENO, line.text + done, line.used - done);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return;
        done += static_cast<size_t>(put);
    }
}

// Reads the file at PATH, under the folder DIR, into TEXT as a string; its
// length, or -1.
ssize_t text_read(int dir, const char *path, char *text, size_t size)
{
    int fd = openat(dir, path, O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    ssize_t length = read(fd, text, size - 1);
    close(fd);
    if (length < 0)
        return -1;
    text[length] = '\0';
    return length;
}

// Calls EACH with the name of each entry of the folder DIR until it
// returns false; the entries are read by the system call, into a buffer
// of the stack.
template <typename Each> void entries_each(int dir, Each each)
{
    alignas(dirent64) char entries[4096];
    for (;;) {
        ssize_t length = getdents64(dir, entries, sizeof(entries));
        if (length <= 0)
            return;
        for (ssize_t at = 0; at < length;) {
            const auto *entry = reinterpret_cast<const dirent64 *>(entries + at);
            at += entry->d_reclen;
            if (!each(entry->d_name))
                return;
        }
    }
}

// NAME as a pid, or 0 when it is no number.
long pid_of(const char *name)
{
    long pid = 0;
    for (; *name >= '0' && *name <= '9' && pid < 100000000; name++)
        pid = pid * 10 + (*name - '0');
    return *name == '\0' ? pid : 0;
}

// The number after LABEL in TEXT, or -1.
long number_after(const char *text, const char *label)
{
    const char *at = strstr(text, label);
    if (at == nullptr)
        return -1;
    at += strlen(label);
    while (*at == ' ' || *at == '\t')
        at++;
    long number = -1;
    for (; *at >= '0' && *at <= '9'; at++)
        number = (number < 0 ? 0 : number * 10) + (*at - '0');
    return number;
}

// The port, as its open file shows it: the device, and the file system of
// its node, for a pty of another devpts instance (a container's) has the
// same numbers. PTY is its pty's index, or -1 for another terminal.
struct PORT {
    dev_t device;
    dev_t fileSystem;
    long pty;
};

// Unix98 ptys: slaves on majors 136 to 143, and the master that /dev/ptmx
// (5, 2) makes.
constexpr unsigned ptySlaveMajor = 136;
constexpr unsigned ptySlaveMajors = 8;

long pty_index(dev_t device)
{
    unsigned deviceMajor = major(device);
    if (deviceMajor < ptySlaveMajor || deviceMajor >= ptySlaveMajor + ptySlaveMajors)
        return -1;
    return static_cast<long>((deviceMajor - ptySlaveMajor) * 256 + minor(device));
}

bool pty_master(const struct stat &st)
{
    return S_ISCHR(st.st_mode) && major(st.st_rdev) == 5 && minor(st.st_rdev) == 2;
}

// What a process has of the port.
enum class HOLDS { nothing, port, farEnd };

// What the process PID, whose folder under /proc is PROC, has of PORT. The
// one that holds the pty's master is its far end: its master's fdinfo
// gives the pty's index.
HOLDS process_holds(int proc, const char *pid, const PORT &port)
{
    LINE path = {};
    line_add(path, pid);
    line_add(path, "/fd");
    int fds = openat(proc, line_string(path), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fds < 0) // gone, or another user's
        return HOLDS::nothing;
    HOLDS holds = HOLDS::nothing;
    entries_each(fds, [&](const char *fd) {
        struct stat st;
        if (fd[0] == '.')
            return true;
        if (fstatat(fds, fd, &st, 0) != 0) // a process this one may not trace hides them all
            return errno != EACCES;
        if (!S_ISCHR(st.st_mode))
            return true;
        if (st.st_rdev == port.device && st.st_dev == port.fileSystem) {
            holds = HOLDS::port;
        } else if (port.pty >= 0 && pty_master(st)) {
            LINE info = {};
            line_add(info, pid);
            line_add(info, "/fdinfo/");
            line_add(info, fd);
            char text[512];
            if (text_read(proc, line_string(info), text, sizeof(text)) > 0 &&
                number_after(text, "tty-index:") == port.pty)
                holds = HOLDS::farEnd;
        }
        return holds != HOLDS::farEnd;
    });
    close(fds);
    return holds;
}

// The command name of the process PID, under PROC, into NAME.
void command_name(int proc, const char *pid, char *name, size_t size)
{
    LINE path = {};
    line_add(path, pid);
    line_add(path, "/comm");
    ssize_t length = text_read(proc, line_string(path), name, size);
    if (length <= 0) {
        memcpy(name, "?", 2);
        return;
    }
    if (name[length - 1] == '\n')
        name[length - 1] = '\0';
}

// Nanoseconds on a clock that only goes forward; past 32 bits, as a long
// is on a 32-bit board.
long long clock_ns()
{
    timespec now = {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

// What the look said of, for the look that a timer starts.
struct LOOK {
    const char *program;
    const char *path;
    int fd;
    const char *risk;
};
LOOK sLater = {};
timer_t sTimer;
volatile sig_atomic_t sArmed = 0;

// The realtime signals are the program's own to use; the timer takes the
// first.
extern "C" void later_signal(int)
{
    int saved = errno;
    if (sArmed) {
        sArmed = 0;
        sharers_name(sLater.program, sLater.path, sLater.fd, sLater.risk);
    }
    errno = saved;
}

} // namespace

void sharers_name(const char *program, const char *path, int fd, const char *risk)
{
    struct stat own;
    if (fstat(fd, &own) != 0 || !S_ISCHR(own.st_mode)) // a FIFO or a file is no port
        return;
    PORT port = {own.st_rdev, own.st_dev, pty_index(own.st_rdev)};
    int proc = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc < 0)
        return;
    long self = static_cast<long>(getpid());
    long long deadline = clock_ns() + lookBudgetNs;
    LINE line = {};
    line_add(line, program);
    line_add(line, ": ");
    line_add(line, path);
    line_add(line, " is open in other programs too, which take no lock: ");
    int found = 0;
    entries_each(proc, [&](const char *name) {
        long pid = pid_of(name);
        if (pid == 0 || pid == self)
            return true;
        if (process_holds(proc, name, port) == HOLDS::port && ++found <= namedMost) {
            char command[64];
            command_name(proc, name, command, sizeof(command));
            line_add(line, found > 1 ? ", pid " : "pid ");
            line_add_number(line, pid);
            line_add(line, " (");
            line_add_name(line, command);
            line_add(line, ")");
        }
        return clock_ns() < deadline;
    });
    close(proc);
    if (found == 0)
        return;
    if (found > namedMost) {
        line_add(line, " and ");
        line_add_number(line, found - namedMost);
        line_add(line, " more");
    }
    line_add(line, "; ");
    line_add(line, risk);
    line_write(line);
}

void sharers_name_later(const char *program, const char *path, int fd, const char *risk,
                        int delayMs)
{
    sLater = {program, path, fd, risk};
    struct sigaction action = {};
    action.sa_handler = later_signal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigevent event = {};
    event.sigev_notify = SIGEV_SIGNAL;
    event.sigev_signo = SIGRTMIN;
    if (sigaction(SIGRTMIN, &action, nullptr) != 0 ||
        timer_create(CLOCK_MONOTONIC, &event, &sTimer) != 0)
        return;
    itimerspec when = {};
    when.it_value.tv_sec = delayMs / 1000;
    when.it_value.tv_nsec = static_cast<long>(delayMs % 1000) * 1000000L;
    sArmed = 1;
    if (timer_settime(sTimer, 0, &when, nullptr) != 0) {
        sArmed = 0;
        timer_delete(sTimer);
    }
}

void sharers_name_cancel()
{
    if (sArmed) {
        sArmed = 0;
        timer_delete(sTimer);
    }
}

void sharers_console_note(const char *program, const char *path, int fd)
{
    // Each line of /proc/consoles is a console's name, its flags, and its
    // device's numbers last: "ttyS0   -W- (EC p a)    4:64".
    struct stat own;
    char consoles[4096];
    if (fstat(fd, &own) != 0 || !S_ISCHR(own.st_mode) ||
        text_read(AT_FDCWD, "/proc/consoles", consoles, sizeof(consoles)) <= 0)
        return;
    for (char *line = consoles; line != nullptr && *line != '\0';) {
        char *end = strchr(line, '\n');
        if (end != nullptr)
            *end = '\0';
        const char *numbers = strrchr(line, ' ');
        const char *colon = numbers != nullptr ? strchr(numbers, ':') : nullptr;
        char *nameEnd = strchr(line, ' ');
        if (colon != nullptr && nameEnd != nullptr &&
            number_after(numbers, " ") == static_cast<long>(major(own.st_rdev)) &&
            number_after(colon, ":") == static_cast<long>(minor(own.st_rdev))) {
            *nameEnd = '\0';
            LINE note = {};
            line_add(note, program);
            line_add(note, ": ");
            line_add(note, path);
            line_add(note, " is a kernel console (");
            line_add_name(note, line);
            line_add(note, "): the kernel's messages go out on that line too, and may mix with "
                           "the record");
            line_write(note);
            return;
        }
        line = end != nullptr ? end + 1 : nullptr;
    }
}

#else

void sharers_name(const char *, const char *, int, const char *)
{
}
void sharers_name_later(const char *, const char *, int, const char *, int)
{
}
void sharers_name_cancel()
{
}
void sharers_console_note(const char *, const char *, int)
{
}

#endif
