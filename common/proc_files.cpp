#include "proc_files.h"

#include "extras.h"

#ifdef HAVE_PROC

#include <dirent.h>
#include <errno.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "parse.h"

#ifndef HAVE_STATX
#include <linux/stat.h>
#endif
#if !defined(HAVE_STATX) || !defined(HAVE_GETDENTS64)
#include <sys/syscall.h>
#endif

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
static_assert(alignof(DIR_ENTRY) <= procEntriesAlign, "the entries' buffer is aligned for them");

} // namespace

PROC_PATH proc_path(const char *pid, const char *leaf)
{
    PROC_PATH path = {};
    text_add(path, pid);
    text_add(path, "/");
    text_add(path, leaf);
    return path;
}

ssize_t proc_text_read(int dir, const char *path, char *text, size_t size)
{
    int fd = openat(dir, path, O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    ssize_t length = read(fd, text, size);
    close(fd);
    return length;
}

ssize_t proc_entries_read(int dir, char *entries, size_t size)
{
#ifdef HAVE_GETDENTS64
    return getdents64(dir, entries, size);
#else
    return static_cast<ssize_t>(syscall(SYS_getdents64, dir, entries, size));
#endif
}

size_t proc_entry_length(const char *entry)
{
    const auto *dirEntry = reinterpret_cast<const DIR_ENTRY *>(entry);
    return dirEntry->d_reclen;
}

const char *proc_entry_name(const char *entry)
{
    const auto *dirEntry = reinterpret_cast<const DIR_ENTRY *>(entry);
    return dirEntry->d_name;
}

long proc_number_of(const char *name)
{
    const char *start = name;
    long number = 0;
    for (; *name >= '0' && *name <= '9' && number < 100000000; name++)
        number = number * 10 + (*name - '0');
    return *name == '\0' && name != start ? number : -1;
}

long proc_self_pid(int dir, const char *self)
{
    char text[24];
    ssize_t length = readlinkat(dir, self, text, sizeof(text) - 1);
    if (length <= 0)
        return 0;
    text[length] = '\0';
    long pid = proc_number_of(text);
    return pid > 0 ? pid : 0;
}

bool proc_fd_file(int fds, const char *fd, OPEN_FILE *file)
{
    // A descriptor's own file may be on a mount that has stopped answering
    // (a dead sshfs, a hard NFS mount): a stat that asked the file system
    // again would wait as long as it does not answer; the path walk
    // through /proc's link goes to the open file itself, and looks up
    // nothing on its mount.
    struct statx st;
#ifdef HAVE_STATX
    if (statx(fds, fd, AT_STATX_DONT_SYNC, STATX_TYPE, &st) != 0)
        return false;
#else
    // AT_STATX_DONT_SYNC, from linux/fcntl.h, whose flags clash with the
    // C library's <fcntl.h>.
    constexpr int statxDontSync = 0x4000;
    if (syscall(SYS_statx, fds, fd, statxDontSync, STATX_TYPE, &st) != 0)
        return false;
#endif
    *file = {S_ISCHR(st.stx_mode), makedev(st.stx_rdev_major, st.stx_rdev_minor),
             makedev(st.stx_dev_major, st.stx_dev_minor)};
    return true;
}

PROC_STAT proc_stat_read(int proc, const char *pid)
{
    PROC_PATH path = proc_path(pid, "stat");
    char text[1024]; // past the longest that 22 fields of numbers print
    ssize_t length = proc_text_read(proc, path.text, text, sizeof(text));
    if (length <= 0)
        return {0, 0};
    auto used = static_cast<size_t>(length);
    return {stat_tty_parse(text, used), stat_start_parse(text, used)};
}

bool proc_command_read(int proc, const char *pid, char *command, size_t size)
{
    PROC_PATH path = proc_path(pid, "comm");
    char bytes[32];
    ssize_t length = proc_text_read(proc, path.text, bytes, sizeof(bytes));
    if (length <= 0) {
        name_filter("?", 1, command, size);
        return false;
    }
    name_filter(bytes, static_cast<size_t>(length), command, size);
    return true;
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
    if (proc >= 0 && proc_command_read(proc, name.text, command, sizeof(command))) {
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
    long self = proc_self_pid(AT_FDCWD, "/proc/self");
    long holder = 0;
    proc_lines_each(AT_FDCWD, "/proc/locks", [&](const char *line, size_t length) {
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
    proc_lines_each(AT_FDCWD, "/proc/consoles", [&](const char *line, size_t length) {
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
