"""The bench behind scripts/bench: paired runs of the programs and of the
plain tools on the same ptys, medians and ratios, one table.

Times come from the kernel's accounting of each child (wait4), the figures
/usr/bin/time prints, at microsecond rather than 10 ms steps. Peak RSS is
the program's own high-water mark (VmHWM), read while it waits in its read
for a record: the rusage figure would also count the launcher's memory from
before the exec. System calls come from strace -c, heap allocations from
valgrind (which cannot follow the static build, so it has no such row)."""

import os
import re
import select
import signal
from statistics import median, quantiles
import subprocess
import sys
import tempfile
import threading
import time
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


class Drain(threading.Thread):
    """Reads a pty master so that what a sender writes never backs up."""

    def __init__(self, fd):
        super().__init__(daemon=True)
        self.fd = fd
        self.stopping = False
        self.start()

    def run(self):
        while not self.stopping:
            if select.select([self.fd], [], [], 0.05)[0]:
                os.read(self.fd, 4096)

    def stop(self):
        self.stopping = True
        self.join()


def run(argv, stdout=subprocess.DEVNULL, before_wait=None):
    """Wall seconds and user+sys CPU seconds of one run."""
    start = time.perf_counter()
    proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=stdout,
                            stderr=subprocess.DEVNULL)
    if before_wait:
        before_wait()
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.perf_counter() - start
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        sys.exit(f"bench: {' '.join(argv)} exited with {proc.returncode}")
    return wall, usage.ru_utime + usage.ru_stime


def peak_rss(argv, exe, feed):
    """VmHWM (KiB) of ARGV once it sleeps with EXE loaded; then FEED ends it."""
    proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 10
    hwm = None
    while hwm is None and time.monotonic() < deadline:
        try:
            loaded = os.path.realpath(f"/proc/{proc.pid}/exe") == os.path.realpath(exe)
            with open(f"/proc/{proc.pid}/stat") as stat:
                sleeping = stat.read().rsplit(")", 1)[1].split()[0] == "S"
            if loaded and sleeping:
                with open(f"/proc/{proc.pid}/status") as status:
                    hwm = int(re.search(r"^VmHWM:\s+(\d+)", status.read(), re.M).group(1))
        except (OSError, AttributeError):
            pass
        time.sleep(0.005)
    feed()
    if proc.wait(timeout=10) != 0 or hwm is None:
        sys.exit(f"bench: no peak RSS for {' '.join(argv)}")
    return hwm


def traced_calls(argv, stdout=subprocess.DEVNULL):
    """The system calls of one run, as strace shows them: {name: count},
    with "total", and "look", the calls of its look for the port's other
    openers: its timer's (the receiver's), and its walk over /proc, from
    the open of /proc to its close, and the read of /proc/consoles (the
    sender's). The programs do not fork, so the one trace is theirs."""
    with tempfile.NamedTemporaryFile("r", suffix=".strace") as log:
        subprocess.run(["strace", "-o", log.name] + argv, stdin=subprocess.DEVNULL,
                       stdout=stdout, check=True)
        lines = [line for line in log.read().splitlines() if re.match(r"\w+\(", line)]
    counts = {}
    for line in lines:
        name = line.split("(", 1)[0]
        counts[name] = counts.get(name, 0) + 1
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


def ioctl_requests(argv):
    """The ioctl requests of one run, by name as strace shows them: {name: count}."""
    with tempfile.NamedTemporaryFile("r", suffix=".strace") as log:
        subprocess.run(["strace", "-e", "trace=ioctl", "-o", log.name] + argv,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, check=True)
        requests = re.findall(r"^ioctl\(\d+, (\w+)", log.read(), re.M)
        return {name: requests.count(name) for name in set(requests)}


def allocations(argv, stdout=subprocess.DEVNULL):
    with tempfile.NamedTemporaryFile("r", suffix=".memcheck") as log:
        subprocess.run(["valgrind", f"--log-file={log.name}"] + argv,
                       stdin=subprocess.DEVNULL, stdout=stdout, check=True)
        heap = re.search(r"total heap usage: ([\d,]+) allocs", log.read())
        return int(heap.group(1).replace(",", "")) if heap else -1


def pinned_cpu():
    """The CPU that every timed pair runs on: BENCH_CPU, or the last one
    this process may use (the first takes most interrupts)."""
    allowed = sorted(os.sched_getaffinity(0))
    cpu = int(os.environ.get("BENCH_CPU", allowed[-1]))
    if cpu not in allowed:
        sys.exit(f"bench: BENCH_CPU={cpu} is not among the CPUs allowed here: {allowed}")
    return cpu


class Pinned:
    """Runs the block, and every child started in it, on CPU alone: the two
    of a pair then share its caches and its clock, wherever the scheduler
    would have put them, and their ratio does not move with it."""

    def __init__(self, cpu):
        self.cpu = cpu

    def __enter__(self):
        self.before = os.sched_getaffinity(0)
        os.sched_setaffinity(0, {self.cpu})

    def __exit__(self, *_):
        os.sched_setaffinity(0, self.before)


def spread(values):
    """The middle half of VALUES, as "(p25-p75)"."""
    low, _, high = quantiles(values, n=4)
    return f"({low:.2f}-{high:.2f})"


def paired_rows(row, name, ours, other, theirs, rport, runs, targets, cpu):
    """Rows of NAME against OTHER from paired runs on CPU, each reading a
    record already waiting in the same pty: wall time and user+sys CPU,
    medians and the median ratio with the middle half of the pairs'
    ratios, each against its target ratio in TARGETS (or None, a figure
    alone): the bound that it must stay within."""
    # The order alternates so that neither always goes first.
    pairs = []
    with Pinned(cpu):
        for i in range(runs):
            results = {}
            for who in ((name, other) if i % 2 == 0 else (other, name)):
                os.write(rport.master, RECORD)
                results[who] = run(ours if who == name else theirs)
            pairs.append((results[name], results[other]))
    for index, what in enumerate(("wall time", "user+sys CPU")):
        target = targets[index]
        mine = median([p[0][index] for p in pairs]) * 1e3
        other_ms = median([p[1][index] for p in pairs]) * 1e3
        ratios = [p[0][index] / p[1][index] for p in pairs]
        ratio = median(ratios)
        row(f"{name} {what} vs {other}", f"{mine:.3f} ms", f"{other_ms:.3f} ms",
            f"{ratio:.2f} {spread(ratios)}", f"ratio <= {target}" if target else "-",
            target is None or ratio <= target)


# The calls of the lock files: the file linked into place under the port's
# one name here, the handlers that remove it on a signal, the signals held
# off while it and its flag change, and its removal.
LOCK_FILE_CALLS = ("link", "unlink", "kill", "rt_sigaction", "rt_sigprocmask", "fchmod")


# The counts that do not vary from run to run, as this code makes them with
# this machine's C library (Debian 12's): a change is a finding, to be
# understood and then written here. They leave out getrandom, which the C
# library's mkstemp() makes only now and then, and the sender's look, which
# walks every process.
CALLS = {
    "receiver": {"total": 121, "lock file": 62, "look": 3},
    "static receiver": {"total": 105, "lock file": 62, "look": 3},
    "sender": {"beside the look": 119, "lock file": 61},
}


def exact_row(row, what, count, expected):
    row(what, str(count), "-", "-", f"= {expected}" if expected is not None else "-",
        expected is None or count == expected)


def syscall_rows(row, name, ours, other, theirs):
    """Rows of the system calls of one run of NAME and of OTHER, and of
    NAME's port locks (one flock, and the lock file's calls) and its look
    for the port's other openers, each held to its count in CALLS."""
    expected = CALLS[name]
    total = ours.get("total", -1) - ours.get("getrandom", 0)
    look = ours["look"]
    row(f"system calls per run, but getrandom: {name} / {other}", str(total),
        str(theirs.get("total", -1) - theirs.get("getrandom", 0)), "-",
        f"= {expected['total']}" if "total" in expected else "-",
        total == expected.get("total", total))
    if "beside the look" in expected:
        exact_row(row, f"  of them beside the look: {name}", total - look,
                  expected["beside the look"])
    exact_row(row, f"  of them the port lock (flock): {name}", ours.get("flock", 0), 1)
    lock_file = sum(ours.get(call, 0) for call in LOCK_FILE_CALLS)
    exact_row(row, f"  of them the lock file ({', '.join(LOCK_FILE_CALLS)}): {name}", lock_file,
              expected["lock file"])
    exact_row(row, f"  of them the look for other openers (its timer, its walk over /proc): {name}",
              look, expected.get("look"))


def receiver_rows(row, name, receiver, rport, head, runs, cpu, rss_target):
    """Rows for one receiver build against head -c 17: wall time and CPU of
    paired runs on CPU, peak RSS (against RSS_TARGET, or None) and system
    calls."""
    paired_rows(row, name, receiver, "head -c 17", head, rport, runs, (1.0, None), cpu)

    # Peak RSS, paired the same way, each waiting for its record.
    feed = lambda: os.write(rport.master, RECORD)
    rss = []
    for i in range(runs):
        ours = peak_rss(receiver, receiver[0], feed)
        theirs = peak_rss(head, "/usr/bin/head", feed)
        rss.append((ours, theirs))
    ratios = [ours / theirs for ours, theirs in rss]
    ratio = median(ratios)
    row(f"{name} peak RSS vs head -c 17", f"{median([r[0] for r in rss])} KiB",
        f"{median([r[1] for r in rss])} KiB", f"{ratio:.2f} {spread(ratios)}",
        f"ratio <= {rss_target}" if rss_target else "-", rss_target is None or ratio <= rss_target)

    os.write(rport.master, RECORD)
    ours = traced_calls(receiver)
    os.write(rport.master, RECORD)
    theirs = traced_calls(head)
    syscall_rows(row, name, ours, "head", theirs)
    # The driver's error counts are read after the open and again after the
    # record; a pty refuses the first, and then the second is not asked.
    os.write(rport.master, RECORD)
    counted = ioctl_requests(receiver).get("TIOCGICOUNT", 0)
    row(f"  of them the line's error counts (TIOCGICOUNT): {name}", str(counted), "-", "-",
        "1 on a pty", counted == 1)
    os.write(rport.master, RECORD)
    exclusive = ioctl_requests(receiver).get("TIOCGEXCL", 0)
    row(f"  of them exclusive mode (TIOCGEXCL): {name}", str(exclusive), "-", "-", "1",
        exclusive == 1)


# The most that a program on musl may take, stripped, on any CPU.
MUSL_SIZE_MOST = 100 * 1024


def stripped_size(folder, program):
    """The bytes of PROGRAM of the build FOLDER once stripped, as an
    install strips it, by the build's own strip (a board's is its cross
    tools')."""
    with open(f"{folder}/CMakeCache.txt") as cache:
        strip = re.search(r"^CMAKE_STRIP:FILEPATH=(.*)$", cache.read(), re.M).group(1)
    with tempfile.NamedTemporaryFile(suffix=".stripped") as copy:
        subprocess.run([strip, "--remove-section=.comment", "--remove-section=.note",
                        "-o", copy.name, f"{folder}/{program}"], check=True)
        return os.path.getsize(copy.name)


def main():
    build, static_build, musl_build = sys.argv[1], sys.argv[2], sys.argv[3]
    runs = int(sys.argv[4])
    # The boards' builds, for their sizes: "LABEL=FOLDER" each.
    boards = [board.split("=", 1) for board in sys.argv[5:]]
    # Every program starts with each signal at its default action, however
    # the bench was started (nohup, a shell's background job): the
    # programs' calls to catch the signals that end them count the same.
    for number in signal.valid_signals():
        if number not in (signal.SIGKILL, signal.SIGSTOP) and \
                signal.getsignal(number) == signal.SIG_IGN:
            signal.signal(number, signal.SIG_DFL)
    receiver = [f"{build}/receiver"]
    sender = [f"{build}/sender"]
    rport = Pty(f"{build}/line/receiver_port")
    sport = Pty(f"{build}/line/sender_port")
    head = ["head", "-c", "17", rport.path]
    rows = []
    missed = []
    cpu = pinned_cpu()

    def row(what, ours, theirs, ratio, target, ok):
        rows.append((what, ours, theirs, ratio, target, "ok" if ok else "MISSED"))
        if not ok:
            missed.append(what)

    # A row guards a bound only where, over 20 runs on two CPUs beside a
    # load on all the others, its largest median stayed below the bound by
    # at least its spread (largest less smallest median); any other row is
    # a figure, with its spread. Measured so: the receivers' wall time
    # against head's, 0.82-0.90 and 0.66-0.73 (bound 1.0); the static
    # receiver's CPU against the readers that keep the port and that only
    # read, 1.02-1.04 (1.10) and 1.26-1.29 (1.35); its peak RSS, 0.35-0.47
    # (1.0); its CPU while waiting 2 s and 4 s, 1.3-2.7 ms (5) and 3.5-5.3 ms
    # (20). Figures: the shipped receiver's peak RSS, 0.93-0.98 of head's,
    # the sender's time beyond its pause, 1.9-4.1 ms, and the musl
    # receiver's CPU against its floors, 1.04-1.06 and 1.94-1.99 (5 runs,
    # too few for a bound).
    # The shipped receiver, and the static one: one exec, one open, a few
    # reads, and no loader or shared C library to map.
    receiver_rows(row, "receiver", receiver, rport, head, runs, cpu, None)
    static = [f"{static_build}/receiver"]
    receiver_rows(row, "static receiver", static, rport, head, runs, cpu, 1.0)
    # Against floors without a report: one that keeps the port as the
    # receiver does, with the same system calls, and one that only reads.
    # Five times the pairs, for a ratio that a rerun does not flip.
    paired_rows(row, "static receiver", static, "C reader that keeps the port as it does",
                [f"{static_build}/port_reader", rport.path, f"{build}/lock"], rport, runs * 5,
                (None, 1.10), cpu)
    paired_rows(row, "static receiver", static, "minimal static C reader",
                [f"{static_build}/min_reader", rport.path], rport, runs * 5, (None, 1.35), cpu)
    # The same on musl, against floors built the same way on musl: figures.
    musl = [f"{musl_build}/receiver"]
    paired_rows(row, "musl receiver", musl, "musl C reader that keeps the port as it does",
                [f"{musl_build}/port_reader", rport.path, f"{build}/lock"], rport, runs * 5,
                (None, None), cpu)
    paired_rows(row, "musl receiver", musl, "minimal musl C reader",
                [f"{musl_build}/min_reader", rport.path], rport, runs * 5, (None, None), cpu)

    # Receiver CPU while it waits for a record that comes late: 2 s, just
    # before its look for other openers, and 4 s, past it.
    processes = sum(1 for name in os.listdir("/proc") if name.isdigit())
    for wait, target, beside in ((2, 5, "-"), (4, 20, f"{processes} processes")):
        waits = []
        for _ in range(3):
            waits.append(run(receiver, before_wait=lambda: (
                time.sleep(wait), os.write(rport.master, RECORD)))[1] * 1e3)
        row(f"receiver CPU while waiting {wait} s", f"{median(waits):.3f} ms", beside, "-",
            f"< {target} ms", median(waits) < target)

    # Sender beyond its one-second pause, against printf into the same pty.
    drain = Drain(sport.master)
    sender_runs = max(3, runs // 4)
    overhead, printf = [], []
    with open(sport.path, "wb") as line:
        for _ in range(sender_runs):
            overhead.append((run(sender)[0] - 1.0) * 1e3)
            printf.append(run(["printf", RECORD.decode()], stdout=line)[0] * 1e3)
    row("sender wall time beyond its 1 s pause", f"{median(overhead):.3f} ms",
        f"{median(printf):.3f} ms (printf)", f"({min(overhead):.3f}-{max(overhead):.3f} ms)",
        "-", True)

    # System calls and heap allocations of one run of each. The sender's
    # look walks every process.
    s_calls = traced_calls(sender)
    with open(sport.path, "wb") as line:
        p_calls = traced_calls(["printf", RECORD.decode()], stdout=line)
    syscall_rows(row, "sender", s_calls, "printf", p_calls)
    os.write(rport.master, RECORD)
    r_heap = allocations(receiver)
    os.write(rport.master, RECORD)
    h_heap = allocations(head)
    s_heap = allocations(sender)
    row("heap allocations: receiver / head", str(r_heap), str(h_heap), "-", "= 0", r_heap == 0)
    exact_row(row, "heap allocations: sender", s_heap, 0)
    drain.stop()
    rport.close()
    sport.close()

    # What a board's flash holds of each program, on each build: figures,
    # but that on musl each fits a router's 100 KiB on every CPU.
    for label, folder in [("amd64, glibc, shared", build), ("amd64, glibc, static", static_build),
                          ("amd64, musl, static", musl_build)] + boards:
        for program in ("sender", "receiver"):
            size = stripped_size(folder, program)
            if ", musl" in label:
                row(f"stripped size: {program} ({label})", f"{size} B", "-", "-",
                    f"<= {MUSL_SIZE_MOST} B", size <= MUSL_SIZE_MOST)
            else:
                row(f"stripped size: {program} ({label})", f"{size} B", "-", "-", "-", True)

    header = ("measure", "ours", "plain tool", "ratio", "target", "")
    widths = [max(len(str(r[i])) for r in rows + [header]) for i in range(len(header))]
    print(f"{runs} paired runs of receiver and head, {runs * 5} of each static receiver and each"
          f" C reader, {sender_runs} of sender and printf; medians, and in brackets the middle half"
          f" of the pairs' ratios; {processes} processes here, which the look walks; each timed"
          f" pair pinned to CPU {cpu}; the C readers built by each static build, glibc's and"
          f" musl's, as it builds the programs (static-pie, hardened: its own compile and link"
          f" flags)")
    for r in [header] + rows:
        print("  ".join(str(cell).ljust(w) for cell, w in zip(r, widths)).rstrip())
    if missed:
        print("missed: " + "; ".join(missed))
        sys.exit(1)


main()
