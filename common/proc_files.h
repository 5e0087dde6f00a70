// The readers of Linux's /proc: bytes in, each by its system call, with
// the C library's wrapper where it has one and by number where not
// (HAVE_STATX, HAVE_GETDENTS64: CMakeLists.txt says which has which); and
// the look-ups that read one file. Nothing here asks a file system but
// /proc (proc_fd_file() says why), nor the heap. Async-signal-safe:
// sharers_name_later() (port_sharers.h) says why. The readers are Linux's
// alone (HAVE_PROC, extras.h); elsewhere the look-ups find nothing.
#pragma once

#include <fcntl.h>
#include <stddef.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

#include "text.h"

// A path under /proc.
using PROC_PATH = TEXT<64>;

// "PID/LEAF", the path of a process's file under the folder /proc.
PROC_PATH proc_path(const char *pid, const char *leaf);

// Reads the file at PATH, under the folder DIR, into TEXT of SIZE bytes;
// the bytes read, or -1.
ssize_t proc_text_read(int dir, const char *path, char *text, size_t size);

// Reads the next entries of the folder DIR into ENTRIES, by the directory
// system call, for opendir() takes its buffer from the heap; the bytes
// read, 0 at the end, or -1.
ssize_t proc_entries_read(int dir, char *entries, size_t size);
// The length of the entry at ENTRY, and its name.
size_t proc_entry_length(const char *entry);
const char *proc_entry_name(const char *entry);
// The alignment that proc_entries_read() wants of its buffer.
constexpr size_t procEntriesAlign = 8;

// Calls EACH with the name of each entry of the folder DIR until it
// returns false; the entries are read into a buffer of the stack.
template <typename Each> void proc_entries_each(int dir, Each each)
{
    alignas(procEntriesAlign) char entries[4096];
    for (;;) {
        ssize_t length = proc_entries_read(dir, entries, sizeof(entries));
        if (length <= 0)
            return;
        for (ssize_t at = 0; at < length;) {
            const char *entry = entries + at;
            at += static_cast<ssize_t>(proc_entry_length(entry));
            if (!each(proc_entry_name(entry)))
                return;
        }
    }
}

// Calls EACH with each whole line of the file at PATH, under the folder
// DIR, and its length, until it returns false; a file of any length is
// read through a buffer of the stack, and a line longer than the buffer
// is passed over.
template <typename Each> void proc_lines_each(int dir, const char *path, Each each)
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

// NAME as a number, a pid's or a descriptor's, or -1 when it is none.
long proc_number_of(const char *name);

// This process's pid as /proc numbers it, from its link SELF under the
// folder DIR: that of its own pid namespace only where /proc was mounted
// in it (unshare --pid without --mount-proc keeps the host's); 0 where
// this /proc does not show it.
long proc_self_pid(int dir, const char *self);

// What an open file is, as a descriptor's link under /proc/PID/fd shows it.
struct OPEN_FILE {
    bool isCharDevice;
    dev_t rdev;       // which one
    dev_t fileSystem; // the file system of its node
};

// What the descriptor FD under the folder FDS is, from the file system's
// last answer; false, with errno, where it cannot be had.
bool proc_fd_file(int fds, const char *fd, OPEN_FILE *file);

// What /proc/PID/stat, which every user may read, gives of the process
// PID under the folder PROC: its controlling terminal (field 7, in the
// kernel's 32-bit encoding, 0 for none) and the clock tick it started on
// (field 22, 0 where unread).
struct PROC_STAT {
    unsigned long tty;
    unsigned long long started;
};
PROC_STAT proc_stat_read(int proc, const char *pid);

// The command name of the process PID, under PROC, into COMMAND, with
// every byte that is not printable ASCII shown as '?', so that it cannot
// drive a terminal; "?" and false where it cannot be read.
bool proc_command_read(int proc, const char *pid, char *command, size_t size);

// The process PID as the lines name it, into TEXT: "pid 1230 (minicom)",
// or "pid 1230" where its command name cannot be read.
void proc_process_name(long pid, char *text, size_t size);

// The pid of the process whose flock keeps the file open as FD from this
// one, from /proc/locks; 0 when none shows.
long proc_flock_holder(int fd);

// True when this process runs in a pid namespace below the first one (a
// container's, unshare --pid's), as its /proc tells: there a pid that
// kill() finds no process for may be one of the host's, alive. False
// where /proc cannot tell, as off Linux.
bool proc_pid_namespace_below();

// When the port open as FD is one of the kernel's consoles, its name as
// the kernel gives it, into NAME; false when it is none.
bool proc_console_name(int fd, char *name, size_t size);
