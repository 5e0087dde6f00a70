// The walk over Linux's /proc for the processes that have a port: by
// their descriptors, or where this user may not see those, by their
// controlling terminals. Nothing here waits on a file system but /proc
// (proc_files.h). Async-signal-safe: sharers_name_later() (port_sharers.h)
// says why. Elsewhere than on Linux nothing is found.
#pragma once

#include <sys/types.h>

// The port, as its open file shows it: the device, and for a pty the file
// system of its node, for a pty of another devpts instance (a container's)
// has the same numbers. PTY is its pty's index, or -1 for another terminal.
struct PORT_ID {
    dev_t device;
    dev_t fileSystem;
    long pty;
};

// The port open as FD; false for a FIFO, a file or anything but a device.
bool proc_port_id(int fd, PORT_ID *port);

// A process that has the port, and its command name, as name_filter()
// shows it (parse.h).
struct PROCESS {
    long pid;
    char command[32];
};

// Finds the other processes that have PORT open, or, where this user may
// not see their descriptors, have it as their controlling terminal (a
// root getty; not on a pty, whose number is ambiguous between devpts
// instances). The program at the far end of a pty, which holds its
// master, is not one. Keeps the first MOST in FOUND, and returns how many
// there are; stops once BUDGET_NS have passed.
int proc_holders_find(const PORT_ID &port, PROCESS *found, int most, long long budgetNs);

// What had the port right after a hang-up: each descriptor, a pid and its
// number. A hang-up kills every descriptor of the port, but /proc shows a
// dead one as it showed it live, on the same device, under the same number
// and fdinfo.
constexpr int firstLookMost = 64;
struct FIRST_LOOK {
    long pid[firstLookMost];
    int fd[firstLookMost];
    int count;
    // It saw every process within its budget, and had room for every
    // descriptor: one that it does not hold is then one opened since.
    bool allSeen;
    // Its pids are numbered as this process's pid namespace numbers them,
    // which kcmp() takes: not where /proc is another's (unshare --pid
    // without its own /proc).
    bool ownNumbers;
};

// Takes FIRST, within BUDGET_NS, once the port has hung up, and finds in
// the same walk, as proc_openers_find() does, the processes that opened
// PORT since, each judged by the part of FIRST taken before it.
int proc_first_look(const PORT_ID &port, unsigned long long startedFrom, FIRST_LOOK *first,
                    PROCESS *found, int most, long long budgetNs);

// Finds, as proc_holders_find() does, the processes that opened PORT since
// the hang-up before FIRST. One whose controlling terminal is the port
// again opened it, for the hang-up took it from every session, however
// soon it opened it and however old it is (on a pty, with a descriptor on
// the port's own devpts). One that opened it without making it its
// terminal (O_NOCTTY, or no session leader) shows only as a process that
// started from the clock tick STARTED_FROM on, or as a descriptor that
// FIRST did not see (where it saw all); so an open before FIRST, or under
// the number of the dead descriptor it closed, cannot be told from one. A
// descriptor that kcmp() finds to be the open file of one that FIRST saw
// (a child's inherited copy, a dup()) is none; where kcmp() cannot tell (a
// kernel without CONFIG_KCMP, a process this user may not trace, a /proc of
// another pid namespace than this process's), it is one.
int proc_openers_find(const PORT_ID &port, const FIRST_LOOK &first, unsigned long long startedFrom,
                      PROCESS *found, int most, long long budgetNs);
