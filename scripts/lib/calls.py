"""The counts of one run's system calls that do not vary from run to run,
how they are taken and the values they are held to: read by the bench
(bench.py) and by the test command's case (tests/calls_count_test.py).

System calls come from strace; the programs do not fork, so the one trace
is theirs."""

import os
import re
import signal
import subprocess
import tempfile
import tty

RECORD = b"12345678901234567"


class Pty:
    """A pty raw with echo off, its slave linked at PATH, as a port."""

    def __init__(self, path):
        self.master, self.slave = os.openpty()
        tty.setraw(self.slave)  # also turns echo off
        self.path = path
        if os.path.lexists(path):
            os.unlink(path)
        os.symlink(os.ttyname(self.slave), path)

    def close(self):
        os.unlink(self.path)
        os.close(self.slave)
        os.close(self.master)


def signals_default():
    """Every program started after this starts with each signal at its
    default action, however this process was started (nohup, a shell's
    background job, a test runner): the programs' calls to catch the
    signals that end them count the same."""
    for number in signal.valid_signals():
        if number not in (signal.SIGKILL, signal.SIGSTOP) and \
                signal.getsignal(number) == signal.SIG_IGN:
            signal.signal(number, signal.SIG_DFL)


def traced_calls(argv, stdout=subprocess.DEVNULL, timeout=60):
    """The system calls of one run, as strace shows them: {name: count},
    with "total", each ioctl request as "ioctl NAME", and "look", the calls
    of its look for the port's other openers: its timer's (the
    receiver's), and its walk over /proc, from the open of /proc to its
    close, and the read of /proc/consoles (the sender's)."""
    with tempfile.NamedTemporaryFile("r", suffix=".strace") as log:
        subprocess.run(["strace", "-o", log.name] + argv, stdin=subprocess.DEVNULL,
                       stdout=stdout, check=True, timeout=timeout)
        lines = [line for line in log.read().splitlines() if re.match(r"\w+\(", line)]
    counts = {}
    for line in lines:
        name = line.split("(", 1)[0]
        request = re.match(r"ioctl\(\d+, (\w+)", line)
        for key in [name] + ([f"ioctl {request.group(1)}"] if request else []):
            counts[key] = counts.get(key, 0) + 1
    counts["total"] = len(lines)
    look = sum(1 for line in lines if line.startswith("timer_"))
    for at, line in enumerate(lines):
        opened = re.match(r'openat\(AT_FDCWD, "/proc", .*= (\d+)$', line)
        if opened:
            close = f"close({opened.group(1)})"
            look += next(end for end in range(at, len(lines))
                         if lines[end].startswith(close)) - at + 1
        elif '"/proc/consoles"' in line:
            look += 3  # its open, read and close
    counts["look"] = look
    return counts


# The calls of the lock files and of the signals that remove them
# (common/signal_catch.cpp): the file linked into place under the port's
# one name here, the handlers caught before the report's first line, the
# signals held off while it and its flag change, and its removal.
LOCK_FILE_CALLS = ("link", "unlink", "kill", "rt_sigaction", "rt_sigprocmask", "fchmod")

# What each count is, in the order the bench shows them.
ROWS = (
    ("total", "system calls per run, but getrandom"),
    ("beside the look", "  of them beside the look"),
    ("flock", "  of them the port lock (flock)"),
    ("lock file", f"  of them the lock file and its signals ({', '.join(LOCK_FILE_CALLS)})"),
    ("look", "  of them the look for other openers (its timer, its walk over /proc)"),
    ("ioctl TIOCGICOUNT", "  of them the line's error counts (TIOCGICOUNT)"),
    ("ioctl TIOCGEXCL", "  of them exclusive mode (TIOCGEXCL)"),
)

# The counts held, for each C library (as os.confstr names it) and
# linking, and each program, as this code makes them: a change is a
# finding, to be understood and then written here. They leave out
# getrandom, which the C library's mkstemp() makes only now and then, and
# the sender's whole run and its look, which walk every process. The
# receiver reads the driver's error counts after the open and again after
# the record; a pty refuses the first, and then the second is not asked.
# The sender asks the transmitter's state (TIOCSERGETLSR) once its queue
# is empty, which a pty refuses.
CALLS = {
    ("glibc 2.36", "shared"): {
        "receiver": {"total": 124, "flock": 1, "lock file": 62, "look": 3,
                     "ioctl TIOCGICOUNT": 1, "ioctl TIOCGEXCL": 1},
        "sender": {"beside the look": 123, "flock": 1, "lock file": 61},
    },
    ("glibc 2.36", "static"): {
        "receiver": {"total": 108, "flock": 1, "lock file": 62, "look": 3,
                     "ioctl TIOCGICOUNT": 1, "ioctl TIOCGEXCL": 1},
    },
}


def c_library():
    """This machine's C library, as "glibc 2.36", or None where os.confstr
    cannot say (musl)."""
    try:
        return os.confstr("CS_GNU_LIBC_VERSION")
    except (ValueError, OSError):
        return None


def counted(counts):
    """Each count of ROWS from one run's COUNTS of traced_calls."""
    total = counts.get("total", -1) - counts.get("getrandom", 0)
    return {
        "total": total,
        "beside the look": total - counts["look"],
        "flock": counts.get("flock", 0),
        "lock file": sum(counts.get(call, 0) for call in LOCK_FILE_CALLS),
        "look": counts["look"],
        "ioctl TIOCGICOUNT": counts.get("ioctl TIOCGICOUNT", 0),
        "ioctl TIOCGEXCL": counts.get("ioctl TIOCGEXCL", 0),
    }


def rows(held, counts):
    """(what, count, held count or None) for the whole run, its look, and
    each other count of ROWS that HELD, a program's entry in CALLS, holds,
    from one run's COUNTS of traced_calls."""
    values = counted(counts)
    return [(what, values[key], held.get(key)) for key, what in ROWS
            if key in held or key in ("total", "look")]
