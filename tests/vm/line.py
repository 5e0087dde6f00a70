"""The line: the record across a null-modem at each speed, read a byte at
a time and in the port's other modes, on a port with no UART, and with a
break from the far end. Its suites: pc, pc-modes, pc-without-com2,
pc-break, board, pc-board. Other families' exchanges are across() with
their own settings.
"""

import dataclasses
import re

from expected import (BREAK, KEYS, RECORD, canonical_note, damage_line, expect_received,
                      expect_sent, key_lines, read_counts, read_line, receiver_header,
                      sender_report, sharers_line, write_error_line)
from guest import (RAW, breaks_counted, bytes_read, eventually, held, held_input, one_machine,
                   program, receiver_start, stty, timed_sender)
from machine import BOARD, PC, PC_WITHOUT_COM2


def across(sending, receiving, speed=115200, sender_settings="", sender_err="", within=None,
           before=None):
    """The exchange from the sender on port SENDING ("machine:port") to the
    receiver on port RECEIVING, both raw at SPEED, the sender's port also
    set to SENDER_SETTINGS. The sender says SENDER_ERR on stderr, and ends
    within WITHIN seconds where given; BEFORE(s, check), where given, first
    checks what the case needs of the machine."""
    def case(s, check):
        (sender_vm, sender_port), (receiver_vm, receiver_port) = (
            (getattr(s, machine), port) for machine, port in
            (sending.split(":"), receiving.split(":")))
        if before:
            before(s, check)
        stty(receiver_vm, receiver_port, f"raw -echo {speed}")
        stty(sender_vm, sender_port, f"raw -echo {speed} {sender_settings}")
        s.line.take(sending)
        receiver_start(receiver_vm)
        sent, took = timed_sender(sender_vm)
        received = receiver_vm.result("receiver")
        expect_sent(check, sent, sender_err)
        expect_received(check, received)
        if within is not None:
            check.that("sender's wall time", took < within, f"{took} s")
        check.measure(f"the sender took {took:.2f} s")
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
    check.equal("sender's stderr", sent.err, write_error_line("ttyS1", "Input/output error"))
    check.equal("sender's exit status", sent.status, 1)


# A damaged line: a break from the far end, which a test sends to a port
# that qemu serves with telnet. The record with a zero byte for the break,
# and with \377 \0 \0 (parmrk).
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


def pc_break_setup(deb):
    # COM1 takes breaks from the test, and records from COM2.
    return ({"vm": (dataclasses.replace(PC, telnet=("ttyS0",)), {"/": deb})},
            [("vm:ttyS1", "vm:ttyS0")])


def board_setup(deb, ama0_deb):
    # The PL011 takes breaks from the test, with a package built for it.
    machine = dataclasses.replace(BOARD, telnet=("ttyAMA0",))
    return ({"vm": (machine, {"/": deb, "/opt/ttyAMA0-ttyAMA0": ama0_deb})},
            [("vm:ttyS1", "vm:ttyS0"), ("vm:ttyS0", "vm:ttyS1")])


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
    "pc-board": (pc_board_setup, [
        ("PC to board", across("pc:ttyS1", "board:ttyAMA0")),
        ("board to PC", across("board:ttyAMA0", "pc:ttyS0"))]),
}
