// Linux keeps what each process has open under /proc. A descriptor's own
// file may be on a mount that has stopped answering (a dead sshfs, a hard
// NFS mount): it is never asked. The folders are read with the directory
// system call, for opendir takes its buffer from the heap. getdents64()
// and statx() are shown by the build's _GNU_SOURCE (CMakeLists.txt).

#include "proc_read.h"

#include "extras.h"

#include <time.h>

// POSIX, so that every system has the clock.
long long proc_clock_ns()
{
    timespec now = {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

#ifdef HAVE_PROC

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "parse.h"
#include "text.h"

// The look's two kernel calls, by the C library's wrappers where it has
// them (HAVE_STATX and HAVE_GETDENTS64 by the build's checks: glibc from
// 2.28 and 2.30, statx in musl from 1.2.5), and otherwise by number, on
// the kernel's own structures: musl's getdents64 takes a struct dirent.
#ifndef HAVE_STATX
#include <linux/stat.h>
#endif
#include <sys/syscall.h>

namespace
{

#ifdef HAVE_GETDENTS64
using DIR_ENTRY = dirent64;
#else
// The kernel's linux_dirent64, which it keeps out of its exported headers;
// its every field is there for the layout, though the look reads two.
struct DIR_ENTRY {
    // cppcheck-suppress unusedStructMember ; the kernel's layout
    uint64_t d_ino;
    // cppcheck-suppress unusedStructMember ; the kernel's layout
    int64_t d_off;
    unsigned short d_reclen;
    // cppcheck-suppress unusedStructMember ; the kernel's layout
    unsigned char d_type;
    char d_name[256];
};
#endif

// A path under /proc.
using PATH = TEXT<64>;

// Reads the file at PATH, under the folder DIR, into TEXT of SIZE bytes;
// the bytes read, or -1.
ssize_t text_read(int dir, const char *path, char *text, size_t size)
{
    int fd = openat(dir, path, O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    ssize_t length = read(fd, text, size);
    close(fd);
    return length;
}

// Calls EACH with the name of each entry of the folder DIR until it
// returns false; the entries are read by the system call, into a buffer
// of the stack.
template <typename Each> void entries_each(int dir, Each each)
{
    alignas(DIR_ENTRY) char entries[4096];
    for (;;) {
#ifdef HAVE_GETDENTS64
        ssize_t length = getdents64(dir, entries, sizeof(entries));
#else
        auto length = static_cast<ssize_t>(syscall(SYS_getdents64, dir, entries, sizeof(entries)));
#endif
        if (length <= 0)
            return;
        for (ssize_t at = 0; at < length;) {
            const auto *entry = reinterpret_cast<const DIR_ENTRY *>(entries + at);
            at += entry->d_reclen;
            if (!each(entry->d_name))
                return;
        }
    }
}

// NAME as a number, a pid's or a descriptor's, or -1 when it is none.
long number_of(const char *name)
{
    const char *start = name;
    long number = 0;
    for (; *name >= '0' && *name <= '9' && number < 100000000; name++)
        number = number * 10 + (*name - '0');
    return *name == '\0' && name != start ? number : -1;
}

// NAME as a pid, or 0 when it is none.
long pid_of(const char *name)
{
    long pid = number_of(name);
    return pid > 0 ? pid : 0;
}

// This process's pid as /proc numbers it, from its link SELF under the
// folder DIR: that of its own pid namespace only where /proc was mounted
// in it (unshare --pid without --mount-proc keeps the host's); 0 where
// this /proc does not show it.
long self_in_proc(int dir, const char *self)
{
    char text[24];
    ssize_t length = readlinkat(dir, self, text, sizeof(text) - 1);
    if (length <= 0)
        return 0;
    text[length] = '\0';
    long pid = number_of(text);
    return pid > 0 ? pid : 0;
}

// Calls EACH with each whole line of the file at PATH, under the folder
// DIR, and its length, until it returns false; a file of any length is
// read through a buffer of the stack, and a line longer than the buffer
// is passed over.
template <typename Each> void lines_each(int dir, const char *path, Each each)
{
    int fd = openat(dir, path, O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return;
    char text[4096];
    size_t kept = 0;
    bool passing = false; // within a line longer than the buffer
    for (;;) {
        ssize_t length = read(fd, text + kept, sizeof(text) - kept);
        if (length <= 0)
            break;
        size_t used = kept + static_cast<size_t>(length);
        size_t start = 0;
        for (size_t at = 0; at < used; at++) {
            if (text[at] != '\n')
                continue;
            if (!passing && !each(static_cast<const char *>(text + start), at - start)) {
                close(fd);
                return;
            }
            passing = false;
            start = at + 1;
        }
        kept = used - start;
        if (kept == sizeof(text)) { // no newline in a whole buffer
            passing = true;
            kept = 0;
        }
        memmove(text, text + start, kept);
    }
    close(fd);
}

// Unix98 ptys: slaves on majors 136 to 143, and the master that /dev/ptmx
// (5, 2) makes.
constexpr unsigned ptySlaveMajor = 136;
constexpr unsigned ptySlaveMajors = 8;

long pty_index(dev_t device)
{
    unsigned deviceMajor = major(device);
    if (deviceMajor < ptySlaveMajor || deviceMajor >= ptySlaveMajor + ptySlaveMajors)
        return -1;
    return static_cast<long>(deviceMajor - ptySlaveMajor) * 256 + static_cast<long>(minor(device));
}

// What the descriptor FD under the folder FDS is, from the file system's
// last answer: a stat that asked it again would wait as long as it does
// not answer. The path walk through /proc's link goes to the open file
// itself, and looks up nothing on its mount.
bool fd_stat(int fds, const char *fd, struct statx *st)
{
#ifdef HAVE_STATX
    return statx(fds, fd, AT_STATX_DONT_SYNC, STATX_TYPE, st) == 0;
#else
    // AT_STATX_DONT_SYNC, from linux/fcntl.h, whose flags clash with the
    // C library's <fcntl.h>.
    constexpr int statxDontSync = 0x4000;
    return syscall(SYS_statx, fds, fd, statxDontSync, STATX_TYPE, st) == 0;
#endif
}

bool is_char(const struct statx &st)
{
    return S_ISCHR(st.stx_mode);
}

dev_t rdev_of(const struct statx &st)
{
    return makedev(st.stx_rdev_major, st.stx_rdev_minor);
}

dev_t dev_of(const struct statx &st)
{
    return makedev(st.stx_dev_major, st.stx_dev_minor);
}

bool pty_master(const struct statx &st)
{
    return is_char(st) && st.stx_rdev_major == 5 && st.stx_rdev_minor == 2;
}

// What a process has of the port; hidden when this user may not see its
// descriptors.
enum class HOLDS { nothing, port, farEnd, hidden };

// What the process PID, whose folder under /proc is PROC, has of PORT. The
// one that holds the pty's master is its far end: its master's fdinfo
// gives the pty's index. Another node of the port's device (a container's
// /dev) is the port too; only a pty's file system tells it apart from
// another devpts instance's.
// Calls EACH with the number of each descriptor that holds the port.
template <typename Each>
HOLDS process_holds(int proc, const char *pid, const PORT_ID &port, long long deadlineNs, Each each)
{
    PATH path = {};
    text_add(path, pid);
    text_add(path, "/fd");
    int fds = openat(proc, path.text, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fds < 0) // gone, or another user's
        return errno == EACCES ? HOLDS::hidden : HOLDS::nothing;
    HOLDS holds = HOLDS::nothing;
    entries_each(fds, [&](const char *fd) {
        struct statx st;
        if (fd[0] == '.')
            return true;
        if (!fd_stat(fds, fd, &st)) { // a process this one may not trace hides them all
            if (errno == EACCES)
                holds = HOLDS::hidden;
            return errno != EACCES;
        }
        if (is_char(st) && rdev_of(st) == port.device &&
            (port.pty < 0 || dev_of(st) == port.fileSystem)) {
            holds = HOLDS::port;
            each(static_cast<int>(number_of(fd)));
        } else if (port.pty >= 0 && pty_master(st)) {
            PATH info = {};
            text_add(info, pid);
            text_add(info, "/fdinfo/");
            text_add(info, fd);
            // Read whole: a line for each lock on the master comes first.
            lines_each(proc, info.text, [&](const char *line, size_t length) {
                long index = fdinfo_tty_index_parse(line, length);
                if (index == port.pty)
                    holds = HOLDS::farEnd;
                return index < 0;
            });
        }
        return holds != HOLDS::farEnd && proc_clock_ns() < deadlineNs;
    });
    close(fds);
    return holds;
}

// The kernel's encoding of DEVICE in 32 bits, as /proc/PID/stat gives a
// controlling terminal.
unsigned long tty_encoded(dev_t device)
{
    uint32_t deviceMajor = major(device);
    uint32_t deviceMinor = minor(device);
    return (deviceMinor & 0xffU) | (deviceMajor << 8) | ((deviceMinor & ~0xffU) << 12);
}

// What /proc/PID/stat, under PROC, which every user may read, gives of a
// process: its controlling terminal (field 7, 0 for none) and the tick it
// started on (field 22, 0 where unread).
struct STAT {
    unsigned long tty;
    unsigned long long started;
};

STAT stat_read(int proc, const char *pid)
{
    PATH path = {};
    text_add(path, pid);
    text_add(path, "/stat");
    char text[1024]; // past the longest that 22 fields of numbers print
    ssize_t length = text_read(proc, path.text, text, sizeof(text));
    if (length <= 0)
        return {0, 0};
    auto used = static_cast<size_t>(length);
    return {stat_tty_parse(text, used), stat_start_parse(text, used)};
}

// True when the descriptor FD of PID is the open file of one that
// HANG_UP's first look saw, other than itself: a child's inherited copy
// or a dup(), which the hang-up killed as it killed the first. kcmp()
// tells, where the kernel has it (CONFIG_KCMP) and this user may trace
// both; where it cannot, the descriptor counts as opened anew.
bool inherited(const HANG_UP &hangUp, long pid, int fd)
{
#ifdef SYS_kcmp
    constexpr int kcmpFile = 0; // KCMP_FILE, of linux/kcmp.h
    for (int i = 0; i < hangUp.count; i++)
        if ((hangUp.pid[i] != pid || hangUp.fd[i] != fd) &&
            syscall(SYS_kcmp, pid, hangUp.pid[i], kcmpFile, fd, hangUp.fd[i]) == 0)
            return true;
#else
    (void)hangUp, (void)pid, (void)fd;
#endif
    return false;
}

// True when HANG_UP's first look saw the descriptor FD of PID.
bool seen(const HANG_UP &hangUp, long pid, int fd)
{
    for (int i = 0; i < hangUp.count; i++)
        if (hangUp.pid[i] == pid && hangUp.fd[i] == fd)
            return true;
    return false;
}

// The command name of the process PID, under PROC, into COMMAND, filtered;
// "?" where it cannot be read.
bool command_read(int proc, const char *pid, char *command, size_t size)
{
    PATH path = {};
    text_add(path, pid);
    text_add(path, "/comm");
    char bytes[32];
    ssize_t length = text_read(proc, path.text, bytes, sizeof(bytes));
    if (length <= 0) {
        name_filter("?", 1, command, size);
        return false;
    }
    name_filter(bytes, static_cast<size_t>(length), command, size);
    return true;
}

} // namespace

bool proc_port_id(int fd, PORT_ID *port)
{
    struct stat own;
    if (fstat(fd, &own) != 0 || !S_ISCHR(own.st_mode))
        return false;
    *port = {own.st_rdev, own.st_dev, pty_index(own.st_rdev)};
    return true;
}

namespace
{
// How long before a hang-up was seen a process may have started and still
// count as started after it: /proc's start times are in ticks of 10 ms,
// and a loaded machine wakes the reader late.
constexpr long hangUpSlackMs = 50;

// Whether a process that shows the port (HOLDS::port) or hides its
// descriptors (HOLDS::hidden) has it, by its stat. Before a hang-up
// (HANG_UP null), a hidden one has it as its controlling terminal (a root
// getty), but on a pty, whose number is ambiguous between devpts
// instances. After one, by HANG_UP's rule (proc_read.h): FRESH says that
// it has a descriptor copied from none that the first look saw, and
// OPENED that one is a descriptor that look did not see.
HOLDS judged(HOLDS holds, int proc, const char *pid, const PORT_ID &port, const HANG_UP *hangUp,
             bool fresh, bool opened)
{
    bool visible = holds == HOLDS::port;
    if (visible && hangUp == nullptr)
        return holds;
    if (!visible && port.pty >= 0)
        return HOLDS::nothing;
    STAT stat = stat_read(proc, pid);
    bool controls = stat.tty != 0 && stat.tty == tty_encoded(port.device);
    if (controls && (visible || port.pty < 0))
        return HOLDS::port;
    if (!visible || hangUp == nullptr)
        return HOLDS::nothing;
    bool since = stat.started != 0 && stat.started >= hangUp->newFrom;
    return fresh && (opened || since) ? HOLDS::port : HOLDS::nothing;
}

} // namespace

void proc_hang_up_start(HANG_UP *hangUp)
{
    // /proc's start times count the clock's ticks since boot, which
    // includes suspend.
    timespec now = {};
    clock_gettime(CLOCK_BOOTTIME, &now);
    long hz = sysconf(_SC_CLK_TCK);
    hz = hz > 0 && hz <= 1000000L ? hz : 100; // Linux's is 100
    unsigned long long tick =
        static_cast<unsigned long long>(now.tv_sec) * static_cast<unsigned long long>(hz) +
        static_cast<unsigned long long>(now.tv_nsec / (1000000000L / hz));
    // The hang-up came a little before it was seen, and a getty may start
    // just before the hang-up that it makes: a process started within
    // hangUpSlackMs before now counts as started since.
    long slackTicks = hz * hangUpSlackMs / 1000 + 1;
    auto slack = static_cast<unsigned long long>(slackTicks);
    *hangUp = {};
    hangUp->newFrom = tick > slack ? tick - slack : 0;
}

int proc_holders_find(const PORT_ID &port, PROCESS *found, int most, long long budgetNs,
                      HANG_UP *hangUp)
{
    long long deadlineNs = proc_clock_ns() + budgetNs;
    int proc = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc < 0)
        return 0;
    long self = self_in_proc(proc, "self");
    int count = 0;
    bool keeping = hangUp != nullptr && !hangUp->looked;
    bool kept = true; // every descriptor of the first look fitted
    entries_each(proc, [&](const char *name) {
        long pid = pid_of(name);
        if (pid == 0 || pid == self)
            return true;
        bool fresh = false;  // a descriptor that no first look's one was copied from
        bool opened = false; // and that the first look did not see
        HOLDS holds = process_holds(proc, name, port, deadlineNs, [&](int fd) {
            if (hangUp == nullptr)
                return;
            bool unseen = hangUp->known && !seen(*hangUp, pid, fd);
            if (!fresh || (unseen && !opened)) {
                bool copied = inherited(*hangUp, pid, fd);
                fresh = fresh || !copied;
                opened = opened || (unseen && !copied);
            }
            if (!keeping)
                return;
            if (hangUp->count < hangUpKept) {
                hangUp->pid[hangUp->count] = pid;
                hangUp->fd[hangUp->count++] = fd;
            } else {
                kept = false;
            }
        });
        if (holds == HOLDS::port || holds == HOLDS::hidden)
            holds = judged(holds, proc, name, port, hangUp, fresh, opened);
        if (holds == HOLDS::port && count++ < most) {
            found[count - 1].pid = pid;
            command_read(proc, name, found[count - 1].command, sizeof(found[count - 1].command));
        }
        return proc_clock_ns() < deadlineNs;
    });
    close(proc);
    if (keeping) {
        hangUp->looked = true;
        hangUp->known = kept && proc_clock_ns() < deadlineNs;
    }
    return count;
}

void proc_process_name(long pid, char *text, size_t size)
{
    TEXT<64> named = {};
    text_add(named, "pid ");
    text_add_number(named, pid);
    TEXT<24> name = {};
    text_add_number(name, pid);
    char command[32];
    int proc = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc >= 0 && command_read(proc, name.text, command, sizeof(command))) {
        text_add(named, " (");
        text_add(named, command);
        text_add(named, ")");
    }
    if (proc >= 0)
        close(proc);
    size_t length = named.used < size - 1 ? named.used : size - 1;
    memcpy(text, named.text, length);
    text[length] = '\0';
}

long proc_flock_holder(int fd)
{
    // "1: FLOCK  ADVISORY  WRITE 1234 00:05:87 0 EOF": a lock's kind, its
    // holder's pid, and its file as its file system's device numbers in
    // hex and its inode; a waiter's line has "->" before the kind.
    struct stat own;
    if (fstat(fd, &own) != 0)
        return 0;
    long self = self_in_proc(AT_FDCWD, "/proc/self");
    long holder = 0;
    lines_each(AT_FDCWD, "/proc/locks", [&](const char *line, size_t length) {
        FLOCK_LINE lock;
        if (locks_line_parse(line, length, &lock) && lock.pid > 0 && lock.pid != self &&
            lock.fileMajor == major(own.st_dev) && lock.fileMinor == minor(own.st_dev) &&
            lock.inode == own.st_ino)
            holder = lock.pid;
        return holder == 0;
    });
    return holder;
}

bool proc_pid_namespace_below()
{
    // The first pid namespace's inode, which the kernel fixes
    // (PROC_PID_INIT_INO); every other one gets another.
    constexpr ino_t firstPidNamespace = 0xEFFFFFFCU;
    struct stat st;
    return stat("/proc/self/ns/pid", &st) == 0 && st.st_ino != firstPidNamespace;
}

bool proc_console_name(int fd, char *name, size_t size)
{
    // Each line of /proc/consoles is a console's name, its flags, and its
    // device's numbers last: "ttyS0   -W- (EC p a)    4:64".
    struct stat own;
    if (fstat(fd, &own) != 0 || !S_ISCHR(own.st_mode))
        return false;
    bool found = false;
    lines_each(AT_FDCWD, "/proc/consoles", [&](const char *line, size_t length) {
        CONSOLE_LINE console;
        if (!consoles_line_parse(line, length, &console) ||
            console.deviceMajor != major(own.st_rdev) || console.deviceMinor != minor(own.st_rdev))
            return true;
        name_filter(console.name, console.nameLength, name, size);
        found = true;
        return false;
    });
    return found;
}

#else

#include <stdio.h>

bool proc_port_id(int, PORT_ID *)
{
    return false;
}
void proc_hang_up_start(HANG_UP *hangUp)
{
    *hangUp = {};
}
int proc_holders_find(const PORT_ID &, PROCESS *, int, long long, HANG_UP *)
{
    return 0;
}
void proc_process_name(long pid, char *text, size_t size)
{
    snprintf(text, size, "pid %ld", pid); // no /proc to read a command from
}
long proc_flock_holder(int)
{
    return 0;
}
bool proc_pid_namespace_below()
{
    return false;
}
bool proc_console_name(int, char *, size_t)
{
    return false;
}

#endif
