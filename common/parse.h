// Readers of text that other users control: the lock files of a folder
// that every user may write, and what /proc shows of other processes, and
// the bytes of the wire. Each takes the bytes and their count, reads none
// past them, and returns what it found; its caller reads the file. Nothing
// here calls the system or allocates, so a fuzzer may drive them alone;
// async-signal-safe, as sharers_name_later() (port_sharers.h) needs.
#pragma once

#include <stddef.h>

// The pid that a lock file's BYTES hold: ASCII decimal, as HDB UUCP, cu
// and minicom write it ("%10d\n", or more words after it), or, in a file of
// 4 bytes that holds a zero byte or no ASCII pid, old UUCP's binary pid in
// this machine's byte order. 0 where they hold none, or a number that is
// no pid (0, or past INT_MAX).
long lock_pid_parse(const char *bytes, size_t length);

// The controlling terminal in a /proc/PID/stat, field 7 (tty_nr), in the
// kernel's 32-bit encoding of a device number; 0 for none. The command
// name before it may hold any byte: the fields start after its last ')'.
unsigned long stat_tty_parse(const char *bytes, size_t length);

// When the process of a /proc/PID/stat started, field 22 (starttime): the
// clock's ticks since boot, which sysconf(_SC_CLK_TCK) counts a second; 0
// where the text holds none, or ends within it.
unsigned long long stat_start_parse(const char *bytes, size_t length);

// A flock that /proc/locks shows held: its holder's pid, and its file as
// its file system's device numbers and its inode.
struct FLOCK_LINE {
    long pid;
    unsigned long long fileMajor;
    unsigned long long fileMinor;
    unsigned long long inode;
};

// True when the line LINE of /proc/locks is a held flock's ("1: FLOCK
// ADVISORY  WRITE 1234 00:05:87 0 EOF"), which then goes to LOCK; false
// for a waiter's ("1: -> FLOCK ..."), any other lock, or a line cut short.
bool locks_line_parse(const char *line, size_t length, FLOCK_LINE *lock);

// A console that /proc/consoles shows: its name, as bytes of LINE, and its
// device's numbers, which end the line ("ttyS0   -W- (EC p a)    4:64").
struct CONSOLE_LINE {
    const char *name;
    size_t nameLength;
    unsigned long long deviceMajor;
    unsigned long long deviceMinor;
};

// True when the line LINE of /proc/consoles names a console and ends in
// its device's numbers, which then go to CONSOLE.
bool consoles_line_parse(const char *line, size_t length, CONSOLE_LINE *console);

// The pty's index in the line LINE of a pty master's fdinfo ("tty-index:
// 3"); -1 for any other line.
long fdinfo_tty_index_parse(const char *line, size_t length);

// A name that another program chose (its command name, as /proc/PID/comm
// gives it, or a console's), into TEXT of SIZE bytes as a string: without
// the newline that ends it, and with each byte that is not printable ASCII
// as '?', so that it cannot drive the terminal it is shown on, and each
// '(' and ')' as '[' and ']', so that it cannot close its own parentheses
// and make another entry of a list. Returns its length, cut to fit.
size_t name_filter(const char *bytes, size_t length, char *text, size_t size);

// A field of WIDTH bytes from the wire, up to its first zero byte, into
// TEXT of SIZE bytes as a string: printable ASCII as it is, and each other
// byte, and the backslash, as \xNN, so that a peer cannot drive the
// console and "\x1b" cannot pass for an ESC. Returns its length, cut short
// at a whole byte where SIZE holds less than 4 * WIDTH + 1.
size_t field_escape(const char *field, size_t width, char *text, size_t size);
