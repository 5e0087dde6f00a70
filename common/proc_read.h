// What Linux's /proc tells of the processes that have a port: their
// descriptors, their controlling terminals, their flocks and their names.
// Nothing here waits on a file system but /proc, however stalled another
// mount is. The look, proc_holders_find() and proc_clock_ns(), is
// async-signal-safe, for the receiver's runs in a signal handler; the rest
// runs in the programs' own steps (proc_hang_up_start() asks sysconf()).
// Elsewhere than on Linux nothing is found.
#pragma once

#include <stddef.h>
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

// What had the port when it was seen hung up. A hang-up kills every
// descriptor of the port, but /proc shows a dead one as it showed it live,
// on the same device, under the same number and fdinfo. An open since
// shows as a process whose controlling terminal is the port again, for
// the hang-up took it from every session (on a pty, with a descriptor on
// the port's own devpts), however soon it reopened and however old it is.
// An open without one (O_NOCTTY, or by no session leader) shows only as a
// process that started since, or as a descriptor that the first look
// after the hang-up did not see; and where kcmp() cannot tell that a
// descriptor is a copy of one the first look saw (a child's, inherited),
// the copy counts as such an open too.
constexpr int hangUpKept = 64;
struct HANG_UP {
    // The clock tick of /proc's start times from which a process is taken
    // to have started after the hang-up.
    unsigned long long newFrom;
    // The descriptors that the first look saw, each a pid and its number;
    // where there are more, only start times tell.
    long pid[hangUpKept];
    int fd[hangUpKept];
    int count;
    bool looked; // the first look is done
    bool known;  // and it saw every process, and kept every descriptor
};

// A hang-up seen now, with nothing looked at yet.
void proc_hang_up_start(HANG_UP *hangUp);

// Finds the other processes that have PORT open, or, where this user may
// not see their descriptors, have it as their controlling terminal (a
// root getty). The program at the far end of a pty, which holds its
// master, is not one. Keeps the first MOST in FOUND, and returns how many
// there are; stops once BUDGET_NS have passed. After HANG_UP, finds only
// the processes that opened the port since, as far as /proc tells: the
// first look keeps what it sees there, for the next ones.
int proc_holders_find(const PORT_ID &port, PROCESS *found, int most, long long budgetNs,
                      HANG_UP *hangUp = nullptr);

// Nanoseconds on the clock that a look's budget runs on: one that only goes
// forward, counted past 32 bits.
long long proc_clock_ns();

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
