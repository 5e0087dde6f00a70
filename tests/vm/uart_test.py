#!/usr/bin/env python3
"""The packaged programs on real serial drivers, in virtual machines
(lab/): a PC's 16550As on the 8250 driver, an arm64 board's PL011 and
PCI 16550s, the two on one null-modem, and USB serial: an FTDI adapter on
ftdi_sio, and a board's gadget serial (g_serial) with its host's side
(cdc-acm). Each suite boots its machines once and runs its cases in order;
each case checks the programs' exact lines, their exit statuses and what
crossed the line.

Usage: uart_test.py SUITE WORK_DIR DEB...
  SUITE      one of the names in SUITES below
  WORK_DIR   the folder for the machines' files and sockets
  DEB        the packages that the suite installs, in the order that its
             set-up names them: the default package (for amd64 on a PC,
             arm64 on a board), or one built for other ports

Exits 0 when every case passed, 77 (skipped) when qemu-system is not
installed, and 1 otherwise.
"""

import contextlib
import dataclasses
import inspect
import os
import re
import select
import sys
import time
from pathlib import Path

sys.dont_write_bytecode = True  # runs leave the source tree as it was
sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "lab"))
from debian_cache import VmError  # noqa: E402
from machine import BOARD, PC, PC_WITHOUT_COM2, USB_BOARD, USB_PC  # noqa: E402
from vm import QemuMissing  # noqa: E402
from wiring import Lab  # noqa: E402

RECORD = "12345678901234567"
KEYS = ("123", "4567890123", "4567")


# The programs' lines

def sender_report(fd=3, writes=(3, 10, 4)):
    return (f"argc [1]\nfp [{fd}]\nsizeof(DEV_STR) : [17]\n"
            + "".join(f"write len : [{n}]\n" for n in writes))


def receiver_header(fd=3):
    return f"open : [{fd}]\nlen : [17]\n------------------\n{fd}\n------------------\n"


def read_line(count):
    return f"read len    [{count}]\n"


def key_lines(*keys):
    return "".join(f"KEY : {key} \n" for key in keys)


def read_counts(out):
    return [int(n) for n in re.findall(r"^read len    \[(-?\d+)\]$", out, re.M)]


def canonical_note(port):
    return (f"receiver: {port} is in canonical mode: a record arrives only when a newline"
            f" follows it; to set the port raw: stty -F {port} raw -echo\n")


def shorter(value, limit=1000):
    text = repr(value)
    return text if len(text) <= limit else f"{text[:limit]}... ({len(text)} characters)"


class Check:
    """The mismatches found by one case."""

    def __init__(self):
        self.failures = []
        self.measured = []  # what the case measured, for its line in the log

    def measure(self, text):
        self.measured.append(text)

    def equal(self, what, got, want):
        if got != want:
            self.failures.append(f"{what}:\n    got  {shorter(got)}\n    want {shorter(want)}")

    def that(self, what, holds, detail=""):
        if not holds:
            self.failures.append(f"{what}: {detail}")


def expect_sent(check, sent, err=""):
    check.equal("sender's stdout", sent.out, sender_report())
    check.equal("sender's stderr", sent.err, err)
    check.equal("sender's exit status", sent.status, 0)


def expect_received(check, received, err=""):
    """The header, reads that add up to 17, the KEY lines, and ERR on stderr
    (or one of the texts in ERR, a tuple)."""
    counts = read_counts(received.out)
    check.equal("receiver's stdout", received.out,
                receiver_header() + "".join(map(read_line, counts)) + key_lines(*KEYS))
    check.equal("receiver's reads in all", sum(counts), 17)
    if isinstance(err, tuple):
        check.that("receiver's stderr", received.err in err, shorter(received.err))
    else:
        check.equal("receiver's stderr", received.err, err)
    check.equal("receiver's exit status", received.status, 0)


RISKS = {"receiver": "each byte goes to one reader only, so they may take the record",
         "sender": "what they write goes out on that line too, and may mix with the record"}


def sharers_line(program, port, *holders):
    """PROGRAM's line naming the HOLDERS, (pid, command) pairs, of PORT."""
    named = ", ".join(f"pid {pid} ({command})" for pid, command in holders)
    return (f"{program}: /dev/{port} is open in other programs too, which take no lock: {named};"
            f" {RISKS[program]}\n")


def damage_line(port, what):
    return f"receiver: {port}: the record may be damaged: {what}\n"


BREAK = "1 break (the far end sent a break, or the line was cut)"
HUNG_UP = "read fail!: line hung up\n"


def stty(vm, port, settings):
    vm.sh(f"stty -F /dev/{port} {settings}")


RAW = "raw -echo 115200"
GADGET_RAW = "raw -echo"  # a gadget's port has no speed, and refuses one


def program(ports, name):
    """The program NAME of the package built for PORTS ("ttyGS0-ttyACM0",
    the sender's port first), unpacked in its own folder."""
    return f"/opt/{ports}/usr/bin/{name}"


def receiver_start(vm, name="receiver", command="receiver"):
    """Starts the receiver and waits for its header: it is then in its read."""
    vm.sh(f"start {name} {command}")
    vm.sh(f"lines {name} 5")


def eventually(vm, what, holds, timeout=30):
    """Waits until HOLDS() is true; a VmError naming WHAT after TIMEOUT s, a
    bound for a loaded machine."""
    deadline = time.monotonic() + timeout
    while not holds():
        if time.monotonic() > deadline:
            raise VmError(f"{vm.name}: {what}: not within {timeout} s")
        time.sleep(0.05)


def succeeds(vm, command):
    return vm.command(command)[0] == 0


def bytes_read(vm, name="receiver"):
    """The bytes that the receiver started as NAME reported read so far."""
    return sum(read_counts(vm.sh(f"cat /tmp/{name}.out")))


def guest_pid(vm, name):
    """The pid of what the guest started as NAME."""
    return int(vm.value(f"echo @@pid $(pid {name})", "pid")[0])


def command_of(vm, pid):
    """The command name of the guest's process PID."""
    return vm.sh(f"cat /proc/{pid}/comm").strip()


@contextlib.contextmanager
def held(vm, *ports):
    """A process that holds PORTS open while the block runs, and reads and
    writes nothing: the driver keeps a port's settings, its flow state and
    its input while any program has it open. Yields its pid; the programs
    name it as "sleep"."""
    opens = " ".join(f"{3 + i}<>/dev/{port}" for i, port in enumerate(ports))
    vm.sh(f"start holder sh -c 'exec {opens}; exec sleep 600'")
    pid = guest_pid(vm, "holder")
    eventually(vm, "the holder has its ports", lambda: command_of(vm, pid) == "sleep")
    try:
        yield pid
    finally:
        vm.sh(f"kill {pid}")
        vm.result("holder")


def held_input(vm, port):
    """What PORT, which a holder keeps open, still has, read until it has
    been silent for half a second (it is set to time out)."""
    held = vm.value(f"head -c 64 </dev/{port} >/tmp/held; echo @@held x$(hex /tmp/held)", "held")
    return bytes.fromhex(held[0][1:])


# The cases. Each takes the suite's machines and wiring, and a Check.

def across(sending, receiving, speed=115200):
    """The exchange from the sender on port SENDING ("machine:port") to the
    receiver on port RECEIVING, both raw at SPEED."""
    def case(s, check):
        (sender_vm, sender_port), (receiver_vm, receiver_port) = (
            (getattr(s, machine), port) for machine, port in
            (sending.split(":"), receiving.split(":")))
        stty(receiver_vm, receiver_port, f"raw -echo {speed}")
        stty(sender_vm, sender_port, f"raw -echo {speed}")
        s.line.take(sending)
        receiver_start(receiver_vm)
        sent = sender_vm.run("sender", "sender")
        received = receiver_vm.result("receiver")
        expect_sent(check, sent)
        expect_received(check, received)
        check.equal("on the line", s.line.take(sending), RECORD.encode())
    return case


def exchange(speed):
    return across("vm:ttyS1", "vm:ttyS0", speed)


def byte_at_a_time(s, check):
    stty(s.vm, "ttyS0", RAW)
    stty(s.vm, "ttyS1", RAW)
    receiver_start(s.vm)
    # The shell writes a byte, then pauses until the receiver has reported
    # its read, so that each byte is one read however slow the machine is.
    letters = " ".join("abcdefghijklmnopq")
    s.vm.sh(f"exec 4>/dev/ttyS1; n=5; for c in {letters};"
            " do printf $c >&4; n=$((n + 1)); lines receiver $n || break; done; exec 4>&-",
            timeout=60)
    received = s.vm.result("receiver")
    check.equal("receiver's stdout", received.out,
                receiver_header() + read_line(1) * 17 + key_lines("abc", "defghijklm", "nopq"))
    check.equal("receiver's exit status", received.status, 0)


def trailing_bytes_stay(s, check):
    stty(s.vm, "ttyS0", RAW)
    stty(s.vm, "ttyS1", RAW)
    # The driver keeps the port's input when the receiver closes it, for
    # another program holds it. The record comes before the receiver looks
    # for such programs, 2 s after its open, unless the machine is slow.
    with held(s.vm, "ttyS0") as holder:
        receiver_start(s.vm)
        s.vm.sh(f"printf {RECORD}NEXT >/dev/ttyS1")
        expect_received(check, s.vm.result("receiver"),
                        ("", sharers_line("receiver", "ttyS0", (holder, "sleep"))))
        stty(s.vm, "ttyS0", "min 0 time 5")
        check.equal("what the port held after the receiver", held_input(s.vm, "ttyS0"), b"NEXT")


def canonical_as_booted(s, check):
    # The receiver's port as the kernel leaves it: canonical, with echo.
    before = s.vm.sh("stty -a -F /dev/ttyS0")
    check.that("ttyS0 after boot", re.search(r"(^|\s)icanon\b", before), before)
    stty(s.vm, "ttyS1", "raw -echo")  # the writer sends only what it is given
    receiver_start(s.vm)
    s.vm.sh("printf '1234567890123456\\n' >/dev/ttyS1")
    received = s.vm.result("receiver")
    check.equal("receiver's stdout", received.out,
                receiver_header() + read_line(17) + key_lines("123", "4567890123", "456\\x0a"))
    check.equal("receiver's stderr", received.err, canonical_note("/dev/ttyS0"))
    check.equal("receiver's exit status", received.status, 0)
    check.equal("ttyS0's settings afterwards", s.vm.sh("stty -a -F /dev/ttyS0"), before)


def polling(s, check):
    stty(s.vm, "ttyS0", f"{RAW} min 0 time 0")
    stty(s.vm, "ttyS1", RAW)
    receiver_start(s.vm)
    s.vm.sh("lines receiver 6")  # its first empty read
    ticks = s.vm.value("p=$(pid receiver); t=$(ticks $p); sleep 1; echo @@ticks $t $(ticks $p)",
                       "ticks")
    s.vm.sh(f"printf {RECORD} >/dev/ttyS1")
    received = s.vm.result("receiver")
    used = int(ticks[1]) - int(ticks[0])
    check.that("CPU while waiting a second", used <= 5, f"{used} ticks of 10 ms")
    empty = read_counts(received.out).count(0)
    check.that("empty reads", 1 <= empty <= 3, f"{empty}")
    expect_received(check, received)


def timeout(s, check):
    stty(s.vm, "ttyS0", f"{RAW} min 0 time 5")  # a read returns after 0.5 s
    stty(s.vm, "ttyS1", RAW)
    receiver_start(s.vm)
    # From its header on, the receiver waits in one read after another.
    started = int(s.vm.value("echo @@now $(now)", "now")[0])
    sent_at = int(s.vm.value(f"sleep 2; echo @@now $(now); printf {RECORD} >/dev/ttyS1",
                             "now")[0])
    received = s.vm.result("receiver")
    # Each read also takes its own time (here 10 % over its timeout), and
    # more on a loaded machine; a receiver that waited for input would read
    # once, and one that spun thousands of times.
    timeouts = (sent_at - started) / 50
    empty = read_counts(received.out).count(0)
    check.that("one empty read per timeout", 0.6 * timeouts - 1 <= empty <= timeouts + 1,
               f"{empty} empty reads in {timeouts:.2f} timeouts")
    expect_received(check, received)


def without_com2(s, check):
    ports = s.vm.sh("cat /proc/tty/driver/serial")
    check.that("ttyS1 has no UART", re.search(r"^1: uart:unknown", ports, re.M), ports)
    sent = s.vm.run("sender", "sender")
    check.equal("sender's stdout", sent.out, sender_report(writes=(-1, -1, -1)))
    # The port opens (as root), and says why its writes fail.
    check.equal("sender's stderr", sent.err, "sender: /dev/ttyS1: write: Input/output error\n")
    check.equal("sender's exit status", sent.status, 1)


def held_line(program, port, pid):
    """PROGRAM's line for PORT, which util-linux's flock (PID) holds."""
    return f"{program}: {port}: another program holds the port: pid {pid} (flock), by its flock\n"


def refused(check, received, why):
    """A receiver that did not get its port, and said WHY before its read failed."""
    check.equal("receiver's stdout", received.out, receiver_header(-1) + key_lines("", "", ""))
    check.equal("receiver's stderr", received.err, why + "read fail!: Bad file descriptor\n")
    check.equal("receiver's exit status", received.status, 1)


def hold(vm, name, port, command):
    """Starts COMMAND under util-linux's flock on PORT, once it has the lock."""
    vm.sh(f"start {name} flock -n /dev/{port} {command}")
    vm.sh("until grep -q FLOCK /proc/locks; do usleep 20000; done")


def receiver_leaves_a_held_port(s, check):
    stty(s.vm, "ttyS0", RAW)
    stty(s.vm, "ttyS1", RAW)
    hold(s.vm, "holder", "ttyS0", "head -c 17 /dev/ttyS0")
    refused(check, s.vm.run("receiver", "receiver"),
            held_line("receiver", "/dev/ttyS0", guest_pid(s.vm, "holder")))
    expect_sent(check, s.vm.run("sender", "sender"))
    holder = s.vm.result("holder")
    check.equal("what the holder read", holder.out, RECORD)
    check.equal("holder's exit status", holder.status, 0)


def receiver_locks_its_port(s, check):
    stty(s.vm, "ttyS0", RAW)
    stty(s.vm, "ttyS1", RAW)
    receiver_start(s.vm)
    tried = s.vm.value("flock -n /dev/ttyS0 true; echo @@flock $?", "flock")
    check.equal("flock -n's status while the receiver waits", tried, ["1"])
    expect_sent(check, s.vm.run("sender", "sender"))
    expect_received(check, s.vm.result("receiver"))


def sender_leaves_a_held_port(s, check):
    stty(s.vm, "ttyS1", RAW)
    hold(s.vm, "holder", "ttyS1", "sleep 2")
    holder = guest_pid(s.vm, "holder")
    s.line.take("vm:ttyS1")
    sent = s.vm.run("sender", "sender")
    check.equal("holder's exit status", s.vm.result("holder").status, 0)
    check.equal("sender's stdout", sent.out, sender_report(fd=-1, writes=(-1, -1, -1)))
    check.equal("sender's stderr", sent.err, held_line("sender", "/dev/ttyS1", holder))
    check.equal("sender's exit status", sent.status, 1)
    check.equal("on the line", s.line.take("vm:ttyS1"), b"")


def second_receiver_refuses(s, check):
    stty(s.vm, "ttyS0", RAW)
    stty(s.vm, "ttyS1", RAW)
    receiver_start(s.vm, "first")
    # The first one's lock file turns it away before it opens the port.
    refused(check, s.vm.run("second", "receiver"),
            f"receiver: /dev/ttyS0: another program holds the port: pid {guest_pid(s.vm, 'first')}"
            " (receiver), by its lock file /var/lock/LCK..ttyS0\n")
    expect_sent(check, s.vm.run("sender", "sender"))
    expect_received(check, s.vm.result("first"))


def receiver_lock_file(s, check):
    stty(s.vm, "ttyS0", RAW)
    stty(s.vm, "ttyS1", RAW)
    receiver_start(s.vm)
    pid = guest_pid(s.vm, "receiver")
    held = s.vm.value("echo @@lock x$(hex /var/lock/LCK..ttyS0)", "lock")
    check.equal("the lock file while the receiver waits", held, [f"x{f'{pid:10d}'.encode().hex()}0a"])
    expect_sent(check, s.vm.run("sender", "sender"))
    expect_received(check, s.vm.result("receiver"))
    check.equal("the lock folder afterwards", s.vm.sh("ls -A /var/lock"), "")


# A user, and the port's group as udev sets it on Debian; MEMBERS are the
# group's members.
def users(vm, members):
    vm.sh("printf 'root:x:0:0::/root:/bin/sh\\nuser:x:1000:1000::/tmp:/bin/sh\\n' >/etc/passwd")
    vm.sh(f"printf 'root:x:0:\\ndialout:x:20:{members}\\nuser:x:1000:\\n' >/etc/group")
    vm.sh("chgrp dialout /dev/ttyS0 /dev/ttyS1 && chmod 660 /dev/ttyS0 /dev/ttyS1")


def as_user(command):
    return f"su -s /bin/sh user -c {command}"


def user_outside_dialout(s, check):
    users(s.vm, "")
    refused(check, s.vm.run("receiver", as_user("receiver")),
            "receiver: /dev/ttyS0: Permission denied: the port belongs to the group dialout;"
            " to join it: sudo usermod -aG dialout $USER, then log in again\n")


def user_in_dialout(s, check):
    users(s.vm, "user")
    stty(s.vm, "ttyS0", RAW)
    stty(s.vm, "ttyS1", RAW)
    receiver_start(s.vm, command=as_user("receiver"))
    expect_sent(check, s.vm.run("sender", as_user("sender")))
    expect_received(check, s.vm.result("receiver"))
    check.equal("the lock folder afterwards", s.vm.sh("ls -A /var/lock"), "")


def no_carrier_note(program, port):
    return (f"{program}: /dev/{port} honours modem control and has no carrier (DCD low): if a"
            " carrier comes and then drops, the port hangs up and its reads and writes fail; to"
            f" turn modem control off: stty -F /dev/{port} clocal\n")


def pty_take(master, count, timeout=10):
    """COUNT bytes from the host's end of a pty-served port."""
    taken = b""
    deadline = time.monotonic() + timeout
    while len(taken) < count and time.monotonic() < deadline:
        if select.select([master], [], [], 0.1)[0]:
            taken += os.read(master, count - len(taken))
    return taken


def without_carrier(s, check):
    for port in ("ttyS0", "ttyS1"):
        stty(s.vm, port, f"{RAW} -clocal")
    modem = s.vm.value("echo @@dcd $(stty -F /dev/ttyS0 -a | grep -o -- '-clocal')", "dcd")
    check.equal("ttyS0's modem control", modem, ["-clocal"])
    receiver_start(s.vm)  # its header: the open did not wait for a carrier
    os.write(s.vm.pty_masters["ttyS0"], RECORD.encode())
    expect_received(check, s.vm.result("receiver"), no_carrier_note("receiver", "ttyS0"))
    expect_sent(check, s.vm.run("sender", "sender"), no_carrier_note("sender", "ttyS1"))
    check.equal("on the line", pty_take(s.vm.pty_masters["ttyS1"], len(RECORD)), RECORD.encode())


XOFF, XON = r"'\023'", r"'\021'"  # as printf's argument


def timed_sender(vm, meanwhile=""):
    """Runs the sender, with the shell command MEANWHILE in the background:
    the sender's result and its wall time in seconds."""
    text = vm.sh(f"t=$(now); start sender sender; {meanwhile} finish sender;"
                 " echo @@took $(($(now) - t))")
    took = re.search(r"^@@took (\d+)$", text, re.M).group(1)
    return vm.parse_result(text), int(took) / 100


def far_end(vm):
    """The first 17 bytes that reach the far end, ttyS0, which is set to
    time out."""
    far = vm.value("head -c 17 </dev/ttyS0 >/tmp/far; echo @@far x$(hex /tmp/far)", "far")
    return bytes.fromhex(far[0][1:])


@contextlib.contextmanager
def stopped_by_xoff(vm):
    """The sender's port with ixon on, stopped by an XOFF from the far end,
    ttyS0. A holder keeps both ports open, so that the XOFF is taken before
    the sender opens its port: the sender names it. Yields its pid."""
    stty(vm, "ttyS1", f"{RAW} ixon")
    stty(vm, "ttyS0", f"{RAW} min 0 time 5")
    with held(vm, "ttyS1", "ttyS0") as holder:
        vm.sh(f"printf {XOFF} >/dev/ttyS0; usleep 200000")
        yield holder


# The sender's stall line names the cause that the port shows.
STALLED_BY_XOFF = ("sender: /dev/ttyS1: 17 bytes still unsent: the line is stalled, likely by an"
                   " XOFF from the far end (ixon is on); to turn software flow control off:"
                   " stty -F /dev/ttyS1 -ixon\n")
STALLED_BY_CTS = ("sender: /dev/ttyS1: 17 bytes still unsent: the line is stalled by hardware flow"
                  " control (crtscts), with CTS low: the far end does not raise RTS, or the cable"
                  " carries no RTS/CTS; to turn it off: stty -F /dev/ttyS1 -crtscts\n")


def stalled_by_xoff(s, check):
    with stopped_by_xoff(s.vm) as holder:
        s.line.take("vm:ttyS1")
        sent, took = timed_sender(s.vm)
        check.equal("sender's stdout", sent.out, sender_report())
        check.equal("sender's stderr", sent.err,
                    sharers_line("sender", "ttyS1", (holder, "sleep")) + STALLED_BY_XOFF)
        check.equal("sender's exit status", sent.status, 1)
        check.that("sender's wall time", 1.9 <= took <= 4.0, f"{took} s")
        check.measure(f"the sender took {took:.2f} s")
        check.equal("on the line while stopped", s.line.take("vm:ttyS1"), b"")
        # The XON restarts the line, and none of the record that the sender
        # reported unsent goes out late.
        s.vm.sh(f"printf {XON} >/dev/ttyS0")
        check.equal("at the far end after an XON", far_end(s.vm), b"")
        s.vm.sh("printf X >/dev/ttyS1")
        check.equal("at the far end after the XON, of what comes next", far_end(s.vm), b"X")


def resumed_within_a_second(s, check):
    # QEMU sends a UART's bytes at once whatever its speed, so a slow line
    # is played by one stopped for the sender's hold and resumed 0.3 s after.
    with stopped_by_xoff(s.vm) as holder:
        sent, took = timed_sender(s.vm, f"(sleep 1.3; printf {XON} >/dev/ttyS0) &")
        expect_sent(check, sent, sharers_line("sender", "ttyS1", (holder, "sleep")))
        check.that("sender's wall time", 1.3 <= took <= 2.5, f"{took} s")
        check.measure(f"the sender took {took:.2f} s")
        check.equal("at the far end", far_end(s.vm), RECORD.encode())


def healthy_with_ixon(s, check):
    stty(s.vm, "ttyS1", f"{RAW} ixon")
    stty(s.vm, "ttyS0", RAW)
    s.line.take("vm:ttyS1")
    receiver_start(s.vm)
    sent, took = timed_sender(s.vm)
    expect_sent(check, sent)
    expect_received(check, s.vm.result("receiver"))
    check.that("sender's wall time", took < 1.8, f"{took} s")
    check.measure(f"the sender took {took:.2f} s")
    check.equal("on the line", s.line.take("vm:ttyS1"), RECORD.encode())


def stalled_by_cts(s, check):
    # Hardware flow control on COM2, whose CTS the host's pty holds low, and
    # the sender its only opener: its close has the record's bytes to drop.
    stty(s.vm, "ttyS1", f"{RAW} clocal crtscts")
    sent, took = timed_sender(s.vm)
    check.equal("sender's stdout", sent.out, sender_report())
    check.equal("sender's stderr", sent.err, STALLED_BY_CTS)
    check.equal("sender's exit status", sent.status, 1)
    check.that("sender's wall time", took <= 4.0, f"{took} s")
    check.measure(f"the sender took {took:.2f} s")
    check.equal("the lock folder afterwards", s.vm.sh("ls -A /var/lock"), "")
    check.equal("on the line", pty_take(s.vm.pty_masters["ttyS1"], len(RECORD), timeout=0.5), b"")


# Programs that share a port and take no lock.

def console_on_the_senders_port(s, check):
    consoles = s.vm.sh("cat /proc/consoles")
    check.that("ttyS1 among the consoles", re.search(r"^ttyS1 ", consoles, re.M), consoles)
    stty(s.vm, "ttyS0", RAW)
    stty(s.vm, "ttyS1", RAW)
    s.line.take("vm:ttyS1")
    receiver_start(s.vm)
    expect_sent(check, s.vm.run("sender", "sender"),
                "sender: /dev/ttyS1 is a kernel console (ttyS1): the kernel's messages go out on"
                " that line too, and may mix with the record\n")
    expect_received(check, s.vm.result("receiver"))
    check.equal("on the line", s.line.take("vm:ttyS1"), RECORD.encode())


def named_by_a_waiting_receiver(vm, command="receiver"):
    """Starts the receiver with COMMAND, waits until it has said something on
    stderr (it looks for other openers 2 s after its open) or has ended,
    then ends it: its Result, stdout and all, for the case to check."""
    receiver_start(vm, command=command)
    try:
        eventually(vm, "the receiver says something or ends",
                   lambda: succeeds(vm, "test -s /tmp/receiver.err || ! kill -0 $(pid receiver)"))
    finally:
        vm.sh("kill $(pidof receiver) 2>/dev/null; true")
    return vm.result("receiver")


def getty_on_the_receivers_port(s, check):
    # As an inittab line or serial-getty@ttyS0 leaves one.
    s.vm.sh("start getty getty 115200 ttyS0")
    getty = guest_pid(s.vm, "getty")
    eventually(s.vm, "getty has ttyS0 open",
               lambda: succeeds(s.vm, f"ls -l /proc/{getty}/fd | grep -q /dev/ttyS0"))
    received = named_by_a_waiting_receiver(s.vm)
    check.equal("receiver's stderr", received.err,
                sharers_line("receiver", "ttyS0", (getty, "getty")))
    check.equal("receiver's stdout", received.out, receiver_header())
    check.equal("receiver's exit status", received.status, 143)  # ended by the kill
    s.vm.sh(f"kill {getty}")
    s.vm.result("getty")


@contextlib.contextmanager
def root_getty(vm, port):
    """busybox getty on PORT while the block runs, started as systemd starts
    agetty: the port opened for it as its stdin, and kept as udev left it
    (getty changes the mode of a port it opens itself, not of one it is
    given). It makes the port its controlling terminal. Yields its pid."""
    vm.sh(f"start getty sh -c 'exec getty 115200 - <>/dev/{port}'")
    getty = guest_pid(vm, "getty")
    try:
        eventually(vm, f"getty has {port} as its terminal",
                   lambda: succeeds(vm, f"test \"$(stat -c %t:%T /dev/{port})\" = "
                                        f"\"$(stat -Lc %t:%T /proc/{getty}/fd/0)\" && "
                                        f"test \"$(cut -d' ' -f7 /proc/{getty}/stat)\" != 0"))
        yield getty
    finally:
        vm.sh(f"kill {getty}")
        vm.result("getty")


def root_getty_named_to_a_dialout_member(s, check):
    # A member of dialout may open the port, but not see root's descriptors:
    # the getty is named by its controlling terminal.
    users(s.vm, "user")
    stty(s.vm, "ttyS0", RAW)
    with root_getty(s.vm, "ttyS0") as getty:
        check.equal("the port's mode", s.vm.sh("stat -c %U:%G:%a /dev/ttyS0").strip(),
                    "root:dialout:660")
        received = named_by_a_waiting_receiver(s.vm, as_user("receiver"))
        check.equal("receiver's stderr", received.err,
                    sharers_line("receiver", "ttyS0", (getty, "getty")))
        check.equal("receiver's stdout", received.out, receiver_header())


def root_getty_named_to_a_dialout_sender(s, check):
    users(s.vm, "user")
    stty(s.vm, "ttyS1", RAW)
    with root_getty(s.vm, "ttyS1") as getty:
        sent = s.vm.run("sender", as_user("sender"))
        check.equal("sender's stderr", sent.err,
                    sharers_line("sender", "ttyS1", (getty, "getty")) +
                    "sender: /dev/ttyS1 is a kernel console (ttyS1): the kernel's messages go out"
                    " on that line too, and may mix with the record\n")
        check.equal("sender's exit status", sent.status, 0)
    # The getty's prompt and the record crossed to ttyS0, where nobody read
    # them: they go, so that the next case's port starts empty.
    drained(s.vm, "ttyS0")


def drained(vm, port):
    """Reads what PORT has until it stays silent for half a second."""
    vm.sh(f"stty -F /dev/{port} raw -echo min 0 time 5 && cat /dev/{port} >/dev/null;"
          f" stty -F /dev/{port} {RAW}")


def holder_through_another_node(s, check):
    # As a container's /dev, made with mknod, holds the same device.
    stty(s.vm, "ttyS0", RAW)
    s.vm.sh("mknod /tmp/com1 c 4 64")
    with held(s.vm, "../tmp/com1") as holder:
        received = named_by_a_waiting_receiver(s.vm)
        check.equal("receiver's stderr", received.err,
                    sharers_line("receiver", "ttyS0", (holder, "sleep")))
        check.equal("receiver's stdout", received.out, receiver_header())
    s.vm.sh("rm /tmp/com1")


def prober_on_the_hosts_port(s, check):
    # As ModemManager opens each new ttyACM port and writes AT commands to
    # it: the host's sender names it, and its bytes reach the board first.
    usb_ports_set(s.vm, GADGET_RAW, "ttyACM0", "ttyGS0")
    with held(s.vm, "ttyGS0"):
        s.vm.sh("start prober sh -c 'exec 3<>/dev/ttyACM0; printf \"AT\\r\" >&3;"
                " exec sleep 600'")
        prober = guest_pid(s.vm, "prober")
        eventually(s.vm, "the prober has written", lambda: command_of(s.vm, prober) == "sleep")
        expect_sent(check, s.vm.run("sender", program("ttyACM0-ttyGS0", "sender")),
                    sharers_line("sender", "ttyACM0", (prober, "sleep")))
        stty(s.vm, "ttyGS0", "min 0 time 5")
        check.equal("at the board's side", held_input(s.vm, "ttyGS0"), b"AT\r" + RECORD.encode())
        s.vm.sh(f"kill {prober}")
        s.vm.result("prober")


# A damaged line: a break from the far end, which a test sends to a port
# that qemu serves with telnet.

def breaks_counted(vm, port):
    """The breaks that the driver of PORT has counted since boot."""
    kind, line = re.fullmatch(r"tty(S|AMA)(\d+)", port).groups()
    table = vm.sh(f"cat /proc/tty/driver/{'serial' if kind == 'S' else 'ttyAMA'}")
    found = re.search(rf"^{line}: .*", table, re.M)
    if not found:
        raise VmError(f"{vm.name}: the driver lists no {port}:\n{table}")
    counted = re.search(r" brk:(\d+)", found.group(0))  # shown once there is one
    return int(counted.group(1)) if counted else 0


# The record with a zero byte for the break, and with \377 \0 \0 (parmrk).
BROKEN = ("123", "45678", "3456")
BROKEN_MARKED = ("123", "45678\\xff", "1234")


def broken_record(port, settings, keys, damaged, command="receiver"):
    """The receiver on PORT, set to SETTINGS, sent the record with a break
    after its 8th byte. The KEY lines must show KEYS; when DAMAGED, the
    receiver says that a break came and exits 1, and otherwise the record
    came whole. qemu's UART flags a break for all that is in its FIFO, so
    the break goes alone: after the bytes before it are read, and before
    the ones after it are sent."""
    def case(s, check):
        stty(s.vm, port, settings)
        receiver_start(s.vm, command=command)
        breaks = breaks_counted(s.vm, port)
        s.vm.ports[port].sendall(RECORD[:8].encode())
        eventually(s.vm, "8 bytes read", lambda: bytes_read(s.vm) == 8)
        s.vm.line_break(port)
        eventually(s.vm, "the break counted", lambda: breaks_counted(s.vm, port) > breaks)
        s.vm.ports[port].sendall(RECORD[8:].encode())
        received = s.vm.result("receiver")
        counts = read_counts(received.out)
        check.equal("receiver's stdout", received.out,
                    receiver_header() + "".join(map(read_line, counts)) + key_lines(*keys))
        check.equal("receiver's reads in all", sum(counts), 17)
        check.equal("receiver's stderr", received.err,
                    damage_line(f"/dev/{port}", BREAK) if damaged else "")
        check.equal("receiver's exit status", received.status, 1 if damaged else 0)
    return case


# USB serial. The packages built for the USB ports are in /opt, each in a
# folder named by its ports.

def usb_ports_set(vm, settings, *ports):
    """Waits for PORTS, and sets them to SETTINGS: the kernel adds a USB
    port once it has found it, and a loaded host may reset a device that
    was slow to answer and enumerate it again, so a port that is there may
    still refuse its settings (EIO) for a while. When it does not settle,
    the kernel's last messages say why."""
    for port in ports:
        try:
            eventually(vm, f"/dev/{port} takes its settings",
                       lambda: succeeds(vm, f"stty -F /dev/{port} {settings} 2>/dev/null"))
        except VmError as error:
            raise VmError(f"{error}; the kernel's last messages:\n{vm.sh('dmesg | tail -n 8')}") \
                from None


def adapter_receives(s, check):
    usb_ports_set(s.vm, RAW, "ttyUSB0")
    s.line.take("vm:ttyUSB0")
    receiver_start(s.vm, command=program("ttyUSB0-ttyUSB0", "receiver"))
    s.vm.ports["ttyUSB0"].sendall(RECORD.encode())
    expect_received(check, s.vm.result("receiver"))
    check.equal("sent back along the line", s.line.take("vm:ttyUSB0"), b"")


def adapter_sends(s, check):
    usb_ports_set(s.vm, RAW, "ttyUSB0")
    s.line.take("vm:ttyUSB0")
    expect_sent(check, s.vm.run("sender", program("ttyUSB0-ttyUSB0", "sender")))
    check.equal("on the line", s.line.take("vm:ttyUSB0"), RECORD.encode())


def gadget_link(sending, receiving):
    """The record from the sender on SENDING to the receiver on RECEIVING,
    the two sides of one gadget link. A holder keeps the receiving port
    open, so that whatever crossed after the record stays there to be seen;
    the receiver names it only if the record takes 2 s to come."""
    ports = f"{sending}-{receiving}"

    def case(s, check):
        usb_ports_set(s.vm, GADGET_RAW, sending, receiving)
        with held(s.vm, receiving) as holder:
            receiver_start(s.vm, command=program(ports, "receiver"))
            expect_sent(check, s.vm.run("sender", program(ports, "sender")))
            expect_received(check, s.vm.result("receiver"),
                            ("", sharers_line("receiver", receiving, (holder, "sleep"))))
            stty(s.vm, receiving, "min 0 time 5")
            check.equal("after the record", held_input(s.vm, receiving), b"")
    return case


def adapter_unplugged(s, check):
    usb_ports_set(s.vm, RAW, "ttyUSB0")
    receiver_start(s.vm, command=program("ttyUSB0-ttyUSB0", "receiver"))
    unplugged = time.monotonic()
    check.equal("the monitor's answer", s.vm.monitor("device_del ftdi"), "")
    received = s.vm.result("receiver")
    check.measure(f"the receiver ended {time.monotonic() - unplugged:.2f} s after the unplug")
    # A hung-up port's reads deliver nothing: the first such read is shown.
    check.equal("receiver's stdout", received.out,
                receiver_header() + read_line(0) + key_lines("", "", ""))
    check.equal("receiver's stderr", received.err, HUNG_UP)
    check.equal("receiver's exit status", received.status, 1)


def adapter_gone(s, check):
    eventually(s.vm, "/dev/ttyUSB0 goes", lambda: succeeds(s.vm, "test ! -e /dev/ttyUSB0"))
    sent = s.vm.run("sender", program("ttyUSB0-ttyUSB0", "sender"))
    check.equal("sender's stdout", sent.out, sender_report(fd=-1, writes=(-1, -1, -1)))
    check.equal("sender's stderr", sent.err,
                "sender: /dev/ttyUSB0: No such file or directory: check the port's name, and that"
                " its adapter or cable is plugged in\n")
    check.equal("sender's exit status", sent.status, 1)


def gadget_removed(s, check):
    usb_ports_set(s.vm, GADGET_RAW, "ttyGS0", "ttyACM0")
    receiver_start(s.vm, command=program("ttyGS0-ttyACM0", "receiver"))
    s.vm.sh("printf 12345 >/dev/ttyGS0")
    eventually(s.vm, "5 bytes read", lambda: bytes_read(s.vm) == 5)
    s.vm.sh("rmmod g_serial")
    received = s.vm.result("receiver")
    counts = read_counts(received.out)
    check.equal("receiver's stdout", received.out,
                receiver_header() + "".join(map(read_line, counts)) + key_lines("123", "45", ""))
    check.equal("receiver's reads in all", sum(counts), 5)
    check.equal("receiver's stderr", received.err, HUNG_UP)
    check.equal("receiver's exit status", received.status, 1)


# The suites: the machines each boots and how their ports are wired (a
# Lab's arguments), and the cases in the order they run. A set-up takes
# the suite's packages, in its own order.

# One machine, "vm", with a null-modem between its ttyS1 and ttyS0, where it
# has both.
def one_machine(machine):
    def setup(deb):
        wires = [("vm:ttyS1", "vm:ttyS0"), ("vm:ttyS0", "vm:ttyS1")]
        return {"vm": (machine, {"/": deb})}, wires if "ttyS1" in machine.ports else []
    return setup


def pc_shared_setup(deb):
    # COM2 is a kernel console too, beside the machine's own on COM3.
    machine = dataclasses.replace(PC, cmdline="console=ttyS1")
    return {"vm": (machine, {"/": deb})}, [("vm:ttyS1", "vm:ttyS0"), ("vm:ttyS0", "vm:ttyS1")]


def pc_carrier_setup(deb):
    # COM1 and COM2 are host ptys, whose carrier qemu shows down.
    return {"vm": (dataclasses.replace(PC, ptys=("ttyS0", "ttyS1")), {"/": deb})}, []


def pc_break_setup(deb):
    # COM1 takes breaks from the test, and records from COM2.
    return ({"vm": (dataclasses.replace(PC, telnet=("ttyS0",)), {"/": deb})},
            [("vm:ttyS1", "vm:ttyS0")])


def board_setup(deb, ama0_deb):
    # The PL011 takes breaks from the test, with a package built for it.
    machine = dataclasses.replace(BOARD, telnet=("ttyAMA0",))
    return ({"vm": (machine, {"/": deb, "/opt/ttyAMA0-ttyAMA0": ama0_deb})},
            [("vm:ttyS1", "vm:ttyS0"), ("vm:ttyS0", "vm:ttyS1")])


def usb_pc_setup(usb_deb, gadget_deb, host_deb):
    return ({"vm": (USB_PC, {"/opt/ttyUSB0-ttyUSB0": usb_deb, "/opt/ttyGS0-ttyACM0": gadget_deb,
                             "/opt/ttyACM0-ttyGS0": host_deb})}, [])


def usb_board_setup(gadget_deb):
    return {"vm": (USB_BOARD, {"/opt/ttyGS0-ttyACM0": gadget_deb})}, []


def pc_board_setup(pc_deb, board_deb):
    # One cable from the PC's COM2 to the board's UART, and one back to COM1.
    return ({"pc": (PC, {"/": pc_deb}), "board": (BOARD, {"/": board_deb})},
            [("pc:ttyS1", "board:ttyAMA0"), ("board:ttyAMA0", "pc:ttyS0")])


SUITES = {
    "pc": (one_machine(PC), [
        ("115200 baud", exchange(115200)),
        ("9600 baud", exchange(9600)),
        ("a byte at a time", byte_at_a_time),
        ("bytes after the record stay", trailing_bytes_stay)]),
    "pc-modes": (one_machine(PC), [
        ("canonical, as booted", canonical_as_booted),  # first: before any stty
        ("polling", polling),
        ("timeout", timeout)]),
    "pc-lock": (one_machine(PC), [
        ("a held receiver's port and its record are left alone", receiver_leaves_a_held_port),
        ("the receiver locks its port", receiver_locks_its_port),
        ("a held sender's port is left alone", sender_leaves_a_held_port),
        ("a second receiver refuses", second_receiver_refuses),
        ("the receiver's lock file", receiver_lock_file),
        ("a user outside dialout", user_outside_dialout),
        ("a user in dialout", user_in_dialout)]),
    "pc-shared": (pc_shared_setup, [
        ("a kernel console on the sender's port", console_on_the_senders_port),
        ("a getty on the receiver's port", getty_on_the_receivers_port),
        ("a root getty, named to a receiver in dialout", root_getty_named_to_a_dialout_member),
        ("a root getty, named to a sender in dialout", root_getty_named_to_a_dialout_sender),
        ("a holder through another node of the port", holder_through_another_node)]),
    "pc-carrier": (pc_carrier_setup, [
        ("modem control on, no carrier", without_carrier),
        ("stalled by CTS, the sender alone on its port", stalled_by_cts)]),
    "pc-flow": (one_machine(PC), [
        ("stalled by an XOFF", stalled_by_xoff),
        ("resumed within a second", resumed_within_a_second),
        ("healthy, with ixon on", healthy_with_ixon)]),
    "pc-without-com2": (one_machine(PC_WITHOUT_COM2), [
        ("no COM2", without_com2)]),
    "pc-break": (pc_break_setup, [
        ("a break, raw port", broken_record("ttyS0", RAW, BROKEN, True)),
        ("a break, parmrk port", broken_record("ttyS0", f"{RAW} parmrk", BROKEN_MARKED, True)),
        ("a break, ignbrk port", broken_record("ttyS0", f"{RAW} ignbrk", KEYS, False)),
        ("a clean record after the breaks", exchange(115200))]),
    "board": (board_setup, [
        ("115200 baud", exchange(115200)),
        ("9600 baud", exchange(9600)),
        ("a break on the PL011, raw port",
         broken_record("ttyAMA0", RAW, BROKEN, True, program("ttyAMA0-ttyAMA0", "receiver")))]),
    "usb-pc": (usb_pc_setup, [
        ("an FTDI adapter receives", adapter_receives),
        ("an FTDI adapter sends", adapter_sends),
        ("a board's gadget to its host", gadget_link("ttyGS0", "ttyACM0")),
        ("a host to a board's gadget", gadget_link("ttyACM0", "ttyGS0")),
        ("a prober on the host's port, as ModemManager", prober_on_the_hosts_port),
        ("the adapter unplugged while the receiver waits", adapter_unplugged),
        ("the sender when the adapter is gone", adapter_gone),
        ("the gadget taken away after 5 bytes", gadget_removed)]),
    "usb-board": (usb_board_setup, [
        ("the board's gadget to its host", gadget_link("ttyGS0", "ttyACM0"))]),
    "pc-board": (pc_board_setup, [
        ("PC to board", across("pc:ttyS1", "board:ttyAMA0")),
        ("board to PC", across("board:ttyAMA0", "pc:ttyS0"))]),
}


def main():
    if len(sys.argv) < 3 or sys.argv[1] not in SUITES:
        sys.exit(__doc__)
    name, work = sys.argv[1], Path(sys.argv[2])
    debs = [Path(deb).resolve() for deb in sys.argv[3:]]
    make_setup, cases = SUITES[name]
    wanted = list(inspect.signature(make_setup).parameters)
    if len(debs) != len(wanted):
        sys.exit(f"{name} installs {len(wanted)} packages ({', '.join(wanted)}), "
                 f"not {len(debs)}\n\n{__doc__}")
    work.mkdir(parents=True, exist_ok=True)
    # Socket paths stay short: they are relative to here.
    os.chdir(work)
    start = time.monotonic()
    try:
        suite = Lab(*make_setup(*debs))
    except QemuMissing as missing:
        print(f"SKIP {name}: qemu-system cannot start: {missing}")
        return 77
    except VmError as error:
        print(f"FAIL {name}: the machines did not come up:\n{error}")
        return 1
    print(f"{name}: booted in {time.monotonic() - start:.1f} s")
    failed = 0
    try:
        for title, case in cases:
            check = Check()
            began = time.monotonic()
            try:
                case(suite, check)
            except VmError as error:
                check.failures.append(str(error))
            took = time.monotonic() - began
            if check.failures:
                failed += 1
                print(f"FAIL {title} ({took:.1f} s)")
                for failure in check.failures:
                    print("  " + failure.replace("\n", "\n  "))
            else:
                measured = "".join(f"; {text}" for text in check.measured)
                print(f"ok   {title} ({took:.1f} s){measured}")
    finally:
        suite.close()
    print(f"{name}: {len(cases) - failed} of {len(cases)} passed in "
          f"{time.monotonic() - start:.1f} s")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
