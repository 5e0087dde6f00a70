"""The counts of one run's system calls that do not vary from run to run,
how they are taken and the values they are held to: read by the bench
(bench.py) and by the test command's case (tests/calls_count_test.py).

System calls come from strace; the programs do not fork, so the one trace
is theirs."""

import os
import re
import shutil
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


def traced_calls(argv, stdout=subprocess.DEVNULL, timeout=60, within=()):
    """The system calls of one run, as strace shows them: {name: count},
    with "total", each ioctl request as "ioctl NAME", and "look", the calls
    of its look for the port's other openers: its timer's (the
    receiver's), and its walk over /proc, from the open of /proc to its
    close, and the read of /proc/consoles (the sender's)."""
    with tempfile.NamedTemporaryFile("r", suffix=".strace") as log:
        subprocess.run(list(within) + ["strace", "-o", log.name] + argv, stdin=subprocess.DEVNULL,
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
        # open() itself on musl, openat() on glibc.
        opened = re.match(r'(?:openat\(AT_FDCWD, |open\()"/proc", .*= (\d+)$', line)
        if opened:
            close = f"close({opened.group(1)})"
            look += next(end for end in range(at, len(lines))
                         if lines[end].startswith(close)) - at + 1
        elif '"/proc/consoles"' in line:
            look += 3  # its open, read and close
    counts["look"] = look
    return counts


def own_processes():
    """(PREFIX, None) that starts strace in a pid namespace with a /proc of
    its own, where the sender's look walks strace and the sender alone and
    its calls are the same each run; or (None, WHY) where none can be made,
    and then the sender's whole run and its look walk every process and
    cannot be held. A user other than root is root in a user namespace of
    its own (which a chroot refuses, but root needs none)."""
    within = ["unshare", "--pid", "--fork", "--mount-proc"]
    if os.geteuid() != 0:
        within.insert(1, "--map-root-user")
    if shutil.which("unshare") is None:
        return None, "no unshare (util-linux)"
    try:
        probe = subprocess.run(within + ["true"], stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=30)
    except subprocess.TimeoutExpired:
        return None, f"{' '.join(within)} true took over 30 s"
    if probe.returncode != 0:
        return None, f"{' '.join(within)}: {probe.stderr.decode(errors='replace').strip()}"
    return within, None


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

# The counts held, for each C library (as c_library() names it) and
# linking, and each program, as this code makes them: a change is a
# finding, to be understood and then written here; the case prints the
# entry it measured (tests/README.md, "The exact counts"). They leave out
# getrandom, which the C library's mkstemp() makes only now and then. The
# sender's whole run and its look are taken in a pid namespace of its own
# (own_processes()), and so hold for this kernel's /proc, whose entries
# the look reads a buffer at a time. The receiver reads the driver's error
# counts after the open and again after the record; a pty refuses the
# first, and then the second is not asked. The sender asks the UART's line
# status (TIOCSERGETLSR) once its queue is empty, which a pty refuses.
CALLS = {
    # Debian 11's glibc, whose look's timer is librt's.
    ("glibc 2.31", "shared"): {
        "receiver": {"total": 146, "flock": 1, "lock file": 65, "look": 3,
                     "ioctl TIOCGICOUNT": 1, "ioctl TIOCGEXCL": 1},
        "sender": {"total": 161, "beside the look": 145, "flock": 1, "lock file": 66,
                   "look": 16, "ioctl TIOCGEXCL": 1},
    },
    ("glibc 2.36", "shared"): {
        "receiver": {"total": 124, "flock": 1, "lock file": 62, "look": 3,
                     "ioctl TIOCGICOUNT": 1, "ioctl TIOCGEXCL": 1},
        "sender": {"total": 139, "beside the look": 123, "flock": 1, "lock file": 61,
                   "look": 16, "ioctl TIOCGEXCL": 1},
    },
    ("glibc 2.36", "static"): {
        "receiver": {"total": 108, "flock": 1, "lock file": 62, "look": 3,
                     "ioctl TIOCGICOUNT": 1, "ioctl TIOCGEXCL": 1},
        "sender": {"total": 123, "beside the look": 107, "flock": 1, "lock file": 61,
                   "look": 16, "ioctl TIOCGEXCL": 1},
    },
    # Debian 13's glibc: four more calls in the lock file's row.
    ("glibc 2.41", "shared"): {
        "receiver": {"total": 130, "flock": 1, "lock file": 66, "look": 3,
                     "ioctl TIOCGICOUNT": 1, "ioctl TIOCGEXCL": 1},
        "sender": {"total": 145, "beside the look": 129, "flock": 1, "lock file": 65,
                   "look": 16, "ioctl TIOCGEXCL": 1},
    },
    ("glibc 2.41", "static"): {
        "receiver": {"total": 110, "flock": 1, "lock file": 64, "look": 3,
                     "ioctl TIOCGICOUNT": 1, "ioctl TIOCGEXCL": 1},
        "sender": {"total": 125, "beside the look": 109, "flock": 1, "lock file": 63,
                   "look": 16, "ioctl TIOCGEXCL": 1},
    },
    # musl opens /proc with open(), and its lock file's row is 53
    # rt_sigaction and 7 rt_sigprocmask where glibc's is 54 and 4.
    ("musl 1.2.3", "static"): {
        "receiver": {"total": 100, "flock": 1, "lock file": 64, "look": 3,
                     "ioctl TIOCGICOUNT": 1, "ioctl TIOCGEXCL": 1},
        "sender": {"total": 116, "beside the look": 99, "flock": 1, "lock file": 63,
                   "look": 17, "ioctl TIOCGEXCL": 1},
    },
    # Debian 13's musl: the same.
    ("musl 1.2.5", "static"): {
        "receiver": {"total": 100, "flock": 1, "lock file": 64, "look": 3,
                     "ioctl TIOCGICOUNT": 1, "ioctl TIOCGEXCL": 1},
        "sender": {"total": 116, "beside the look": 99, "flock": 1, "lock file": 63,
                   "look": 17, "ioctl TIOCGEXCL": 1},
    },
}

# The rows that each entry of CALLS holds for each program, and those of
# the sender's that only a pid namespace of its own makes exact.
HELD_ROWS = {
    "receiver": ("total", "flock", "lock file", "look", "ioctl TIOCGICOUNT", "ioctl TIOCGEXCL"),
    "sender": ("total", "beside the look", "flock", "lock file", "look", "ioctl TIOCGEXCL"),
}
WHOLE_WALK = ("total", "look")


def c_library(built_on="glibc"):
    """The C library that a build BUILT_ON ("glibc", or "musl VERSION" as
    the build names it) runs on, as "glibc 2.36": a glibc build's is this
    machine's glibc, which its static programs are linked with too."""
    if built_on != "glibc":
        return built_on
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
