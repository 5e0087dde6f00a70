#include "proc_holders.h"

#include "extras.h"

#ifdef HAVE_PROC

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "clock.h"
#include "parse.h"
#include "proc_files.h"

namespace
{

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

bool pty_master(const OPEN_FILE &file)
{
    return file.isCharDevice && major(file.rdev) == 5 && minor(file.rdev) == 2;
}

// The kernel's encoding of DEVICE in 32 bits, as /proc/PID/stat gives a
// controlling terminal.
unsigned long tty_encoded(dev_t device)
{
    uint32_t deviceMajor = major(device);
    uint32_t deviceMinor = minor(device);
    return (deviceMinor & 0xffU) | (deviceMajor << 8) | ((deviceMinor & ~0xffU) << 12);
}

// True when STAT gives PORT as the process's controlling terminal.
bool has_as_terminal(const PROC_STAT &stat, const PORT_ID &port)
{
    return stat.tty != 0 && stat.tty == tty_encoded(port.device);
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
    PROC_PATH path = proc_path(pid, "fd");
    int fds = openat(proc, path.text, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fds < 0) // gone, or another user's
        return errno == EACCES ? HOLDS::hidden : HOLDS::nothing;
    HOLDS holds = HOLDS::nothing;
    proc_entries_each(fds, [&](const char *fd) {
        OPEN_FILE file;
        if (fd[0] == '.')
            return true;
        if (!proc_fd_file(fds, fd, &file)) { // a process this one may not trace hides them all
            if (errno == EACCES)
                holds = HOLDS::hidden;
            return errno != EACCES;
        }
        if (file.isCharDevice && file.rdev == port.device &&
            (port.pty < 0 || file.fileSystem == port.fileSystem)) {
            holds = HOLDS::port;
            each(static_cast<int>(proc_number_of(fd)));
        } else if (port.pty >= 0 && pty_master(file)) {
            PROC_PATH info = proc_path(pid, "fdinfo/");
            text_add(info, fd);
            // Read whole: a line for each lock on the master comes first.
            proc_lines_each(proc, info.text, [&](const char *line, size_t length) {
                long index = fdinfo_tty_index_parse(line, length);
                if (index == port.pty)
                    holds = HOLDS::farEnd;
                return index < 0;
            });
        }
        // Here too, not per process alone: one process may hold very many.
        return holds != HOLDS::farEnd && clock_ns() < deadlineNs;
    });
    close(fds);
    return holds;
}

// Calls VISIT with /proc's folder, each process's name there and its pid,
// but this one's, until BUDGET_NS have passed; false where it ended there.
template <typename Visit> bool processes_walk(long long budgetNs, Visit visit)
{
    long long deadlineNs = clock_ns() + budgetNs;
    int proc = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc < 0)
        return false;
    long self = proc_self_pid(proc, "self");
    proc_entries_each(proc, [&](const char *name) {
        long pid = proc_number_of(name);
        if (pid <= 0 || pid == self)
            return true;
        visit(proc, name, pid, deadlineNs);
        return clock_ns() < deadlineNs;
    });
    close(proc);
    return clock_ns() < deadlineNs;
}

// Keeps the process PID, under PROC, in FOUND while it has room.
void found_add(int proc, const char *name, long pid, PROCESS *found, int most, int &count)
{
    if (count++ >= most)
        return;
    found[count - 1].pid = pid;
    proc_command_read(proc, name, found[count - 1].command, sizeof(found[count - 1].command));
}

// True when FIRST saw the descriptor FD of PID.
bool seen(const FIRST_LOOK &first, long pid, int fd)
{
    for (int i = 0; i < first.count; i++)
        if (first.pid[i] == pid && first.fd[i] == fd)
            return true;
    return false;
}

// True when the descriptor FD of PID is the open file of one that FIRST
// saw, other than itself (kcmp(), where the kernel and this user's rights
// have it, and FIRST's pids are the ones it takes: else it cannot tell,
// and might compare other processes).
bool copied(const FIRST_LOOK &first, long pid, int fd)
{
#ifdef SYS_kcmp
    constexpr int kcmpFile = 0; // KCMP_FILE, of linux/kcmp.h
    for (int i = 0; first.ownNumbers && i < first.count; i++)
        if ((first.pid[i] != pid || first.fd[i] != fd) &&
            syscall(SYS_kcmp, pid, first.pid[i], kcmpFile, fd, first.fd[i]) == 0)
            return true;
#else
    (void)first, (void)pid, (void)fd;
#endif
    return false;
}

// Keeps in FOUND, counted in COUNT, the processes that opened PORT since
// the hang-up before FIRST, as proc_openers_find() judges them; each
// descriptor of the port goes to RECORD once it is judged. False where the
// walk ended at BUDGET_NS.
template <typename Record>
bool openers_walk(const PORT_ID &port, const FIRST_LOOK &first, unsigned long long startedFrom,
                  PROCESS *found, int most, long long budgetNs, int &count, Record record)
{
    return processes_walk(
        budgetNs, [&](int proc, const char *name, long pid, long long deadlineNs) {
            bool ownOpen = false; // a descriptor that is no copy of one that FIRST saw
            bool newOpen = false; // and that FIRST did not see
            HOLDS holds = process_holds(proc, name, port, deadlineNs, [&](int fd) {
                bool notInFirst = first.allSeen && !seen(first, pid, fd);
                if (!ownOpen || (notInFirst && !newOpen)) {
                    bool copy = copied(first, pid, fd);
                    ownOpen = ownOpen || !copy;
                    newOpen = newOpen || (notInFirst && !copy);
                }
                record(pid, fd);
            });
            bool visible = holds == HOLDS::port;
            if (!visible && (holds != HOLDS::hidden || port.pty >= 0))
                return;
            PROC_STAT stat = proc_stat_read(proc, name);
            bool startedSince = stat.started != 0 && stat.started >= startedFrom;
            if (has_as_terminal(stat, port) || (visible && ownOpen && (newOpen || startedSince)))
                found_add(proc, name, pid, found, most, count);
        });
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

int proc_holders_find(const PORT_ID &port, PROCESS *found, int most, long long budgetNs)
{
    int count = 0;
    processes_walk(budgetNs, [&](int proc, const char *name, long pid, long long deadlineNs) {
        HOLDS holds = process_holds(proc, name, port, deadlineNs, [](int) {});
        if (holds == HOLDS::hidden && port.pty < 0 &&
            has_as_terminal(proc_stat_read(proc, name), port))
            holds = HOLDS::port;
        if (holds == HOLDS::port)
            found_add(proc, name, pid, found, most, count);
    });
    return count;
}

int proc_first_look(const PORT_ID &port, unsigned long long startedFrom, FIRST_LOOK *first,
                    PROCESS *found, int most, long long budgetNs)
{
    *first = {};
    // Asked once a watch, not once a look.
    first->ownNumbers = proc_self_pid(AT_FDCWD, "/proc/self") == getpid();
    bool roomForAll = true;
    int count = 0;
    bool inBudget = openers_walk(port, *first, startedFrom, found, most, budgetNs, count,
                                 [&](long pid, int fd) {
                                     if (first->count == firstLookMost) {
                                         roomForAll = false;
                                         return;
                                     }
                                     first->pid[first->count] = pid;
                                     first->fd[first->count++] = fd;
                                 });
    first->allSeen = roomForAll && inBudget;
    return count;
}

int proc_openers_find(const PORT_ID &port, const FIRST_LOOK &first, unsigned long long startedFrom,
                      PROCESS *found, int most, long long budgetNs)
{
    int count = 0;
    openers_walk(port, first, startedFrom, found, most, budgetNs, count, [](long, int) {});
    return count;
}

#else

bool proc_port_id(int, PORT_ID *)
{
    return false;
}
int proc_holders_find(const PORT_ID &, PROCESS *, int, long long)
{
    return 0;
}
int proc_first_look(const PORT_ID &, unsigned long long, FIRST_LOOK *first, PROCESS *, int,
                    long long)
{
    *first = {};
    return 0;
}
int proc_openers_find(const PORT_ID &, const FIRST_LOOK &, unsigned long long, PROCESS *, int,
                      long long)
{
    return 0;
}

#endif
