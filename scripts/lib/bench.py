"""The bench behind scripts/bench: paired runs of the programs and of the
plain tools on the same ptys, medians and ratios, one table.

Times come from the kernel's accounting of each child (wait4), the figures
/usr/bin/time prints, at microsecond rather than 10 ms steps. Peak RSS is
the program's own high-water mark (VmHWM), read while it waits in its read
for a record: the rusage figure would also count the launcher's memory from
before the exec. System calls come from strace, counted and held to their
values by calls.py, which the test command's case reads too; heap
allocations come from valgrind (which cannot follow the static build, so
it has no such row)."""

import os
import re
import select
from statistics import median, quantiles
import subprocess
import sys
import tempfile
import threading
import time

from calls import (CALLS, RECORD, WHOLE_WALK, Pty, c_library, own_processes, signals_default,
                   traced_calls)
from calls import rows as held_rows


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


def syscall_rows(row, name, held, ours, other, theirs):
    """Rows of the system calls of one run of NAME and of OTHER, and of the
    counts of NAME's run that calls.py holds: HELD, its entry in CALLS
    (empty where none are held for this C library)."""
    for index, (what, count, expected) in enumerate(held_rows(held, ours)):
        # The first, the whole run's, beside the plain tool's.
        plain = str(theirs.get("total", -1) - theirs.get("getrandom", 0)) if index == 0 else "-"
        row(f"{what}: {name} / {other}" if index == 0 else f"{what}: {name}", str(count), plain,
            "-", f"= {expected}" if expected is not None else "-",
            expected is None or count == expected)


def receiver_rows(row, name, receiver, rport, head, runs, cpu, rss_target, held):
    """Rows for one receiver build against head -c 17: wall time and CPU of
    paired runs on CPU, peak RSS (against RSS_TARGET, or None) and system
    calls (against HELD, its entry in CALLS)."""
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
    syscall_rows(row, name, held, ours, "head", theirs)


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
                        "--remove-section=.pdr", "-o", copy.name, f"{folder}/{program}"],
                       check=True)
        return os.path.getsize(copy.name)


def main():
    build, static_build, musl_build = sys.argv[1], sys.argv[2], sys.argv[3]
    runs = int(sys.argv[4])
    # The boards' builds, for their sizes: "LABEL=FOLDER" each.
    boards = [board.split("=", 1) for board in sys.argv[5:]]
    signals_default()
    # The counts held for this machine's C library, each linking's.
    held = {linking: CALLS.get((c_library(), linking), {}) for linking in ("shared", "static")}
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
    receiver_rows(row, "receiver", receiver, rport, head, runs, cpu, None,
                  held["shared"].get("receiver", {}))
    static = [f"{static_build}/receiver"]
    receiver_rows(row, "static receiver", static, rport, head, runs, cpu, 1.0,
                  held["static"].get("receiver", {}))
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
    # look walks every process: in a pid namespace of its own, only its
    # own and strace, where one can be made.
    within, _ = own_processes()
    s_calls = traced_calls(sender, within=within or ())
    s_held = held["shared"].get("sender", {})
    if within is None:
        s_held = {key: count for key, count in s_held.items() if key not in WHOLE_WALK}
    with open(sport.path, "wb") as line:
        p_calls = traced_calls(["printf", RECORD.decode()], stdout=line)
    syscall_rows(row, "sender", s_held, s_calls, "printf", p_calls)
    os.write(rport.master, RECORD)
    r_heap = allocations(receiver)
    os.write(rport.master, RECORD)
    h_heap = allocations(head)
    s_heap = allocations(sender)
    row("heap allocations: receiver / head", str(r_heap), str(h_heap), "-", "= 0", r_heap == 0)
    row("heap allocations: sender", str(s_heap), "-", "-", "= 0", s_heap == 0)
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
