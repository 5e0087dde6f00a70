// The programs that share the port without any lock: a getty, ModemManager,
// brltty, a forgotten cat. Neither flock, lock files nor exclusive mode
// keeps them out, and each byte that arrives goes to one reader only, so
// they are named on stderr. Linux only, from /proc (proc_holders.h);
// elsewhere nothing is looked at, and nothing is said.
#pragma once

// Names on stderr, as PROGRAM, the other processes that have the port at
// PATH, open here as FD, open too, and says what that means for this
// program: RISK. The program at the far end of a pty (socat, tmux, a
// terminal), which holds its master, is never named. The look is bounded
// in time, however many processes there are and whatever their files'
// mounts do; where it finds nothing, nothing is said.
void sharers_name(const char *program, const char *path, int fd, const char *risk);

// Does the same once, DELAY_MS from now, whatever the program is waiting
// in then: a read that a sharer starves of every byte never returns by
// itself. Every call that the look interrupts carries on as before, but
// poll(), which fails with EINTR. The look runs in the timer's signal
// handler, where the program may be inside printf() or anything else: so
// all it calls, here, in proc_holders, proc_files, parse.h and text.h, is
// async-signal-safe, system calls and lines built by hand.
void sharers_name_later(const char *program, const char *path, int fd, const char *risk,
                        int delayMs);

// The look that sharers_name_later() set is no longer wanted.
void sharers_name_cancel();

// After the port open as FD hung up, looks for the program that opens it
// then, as systemd starts a getty once it has hung the port up, or login
// opens it again after its vhangup(), and names it in the read's failure
// line on stderr: at once, then each 100 ms, for at most a second in all,
// its looks included. Who counts as opening it since is
// proc_openers_find()'s rule (proc_holders.h). False, with nothing said,
// when none came.
bool sharers_takeover_name(int fd);

// Says on stderr, as PROGRAM, when the port at PATH, open as FD, is one of
// the kernel's consoles: its messages go out on the line too.
void sharers_console_note(const char *program, const char *path, int fd);
