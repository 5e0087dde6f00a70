"""Flow and carrier: the sender stopped by an XOFF, for good and for a
second, and healthy with ixon on; modem control without a carrier, and
the sender alone on a port whose CTS stays low; the record's last bytes
held in the UART's own FIFO. Its suites: pc-flow, pc-carrier, pc-fifo.
"""

import contextlib
import dataclasses
import fcntl
import os
import struct
import termios

from expected import (RECORD, STALLED_BY_CTS, STALLED_BY_XOFF, expect_received, expect_sent,
                      no_carrier_note, sender_report, sharers_line, stalled_line)
from guest import RAW, eventually, held, one_machine, pty_take, receiver_start, stty, timed_sender
from line import across
from machine import PC

XOFF, XON = r"'\023'", r"'\021'"  # as printf's argument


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


def pipe_queued(fd):
    """The bytes in the pipe FD that nobody has read."""
    return struct.unpack("i", fcntl.ioctl(fd, termios.FIONREAD, b"\0" * 4))[0]


def held_in_the_uart(s, check):
    # COM2's far end takes a page and then stops reading, as a chip that
    # obeys CTS stops: the 8250 driver has handed the last field to the
    # UART, whose FIFO holds it with the driver's queue empty.
    write_end, read_end = s.vm.pipe_ends["ttyS1"]
    page = os.sysconf("SC_PAGE_SIZE")
    ahead = page - 13  # the record's key1 and key2 fill the page
    stty(s.vm, "ttyS1", f"{RAW} -ixon -crtscts clocal")
    s.vm.sh(f"head -c {ahead} /dev/zero >/dev/ttyS1")
    eventually(s.vm, f"the far end holds {ahead} bytes", lambda: pipe_queued(read_end) == ahead)
    sent, took = timed_sender(s.vm)
    check.equal("sender's stdout", sent.out, sender_report())
    check.equal("sender's stderr", sent.err, stalled_line("ttyS1", 0, "stalled_driver"))
    check.equal("sender's exit status", sent.status, 1)
    check.that("sender's wall time", took <= 4.0, f"{took} s")
    check.measure(f"the sender took {took:.2f} s")
    taken = os.read(read_end, page)
    check.equal("on the line while held", taken, b"\0" * ahead + RECORD[:13].encode())
    # The close cleared the UART's FIFO, but not the byte in its transmitter
    # (QEMU's keeps the one it could not write, the record's 14th), which
    # goes out once the far end reads again, and nothing after it.
    late = pty_take(read_end, page, timeout=2)
    check.equal("on the line once the far end read again", late, RECORD[13:14].encode())
    check.measure(f"after the far end read again, the UART sent {late!r}")


def pc_fifo_setup(deb):
    return {"vm": (dataclasses.replace(PC, pipes=("ttyS1",)), {"/": deb})}, []


def pc_carrier_setup(deb):
    # COM1 and COM2 are host ptys, whose carrier qemu shows down.
    return {"vm": (dataclasses.replace(PC, ptys=("ttyS0", "ttyS1")), {"/": deb})}, []


SUITES = {
    "pc-carrier": (pc_carrier_setup, [
        ("modem control on, no carrier", without_carrier),
        ("stalled by CTS, the sender alone on its port", stalled_by_cts)]),
    "pc-fifo": (pc_fifo_setup, [
        ("the record's last field held in the UART's FIFO", held_in_the_uart)]),
    "pc-flow": (one_machine(PC), [
        ("stalled by an XOFF", stalled_by_xoff),
        ("resumed within a second", resumed_within_a_second),
        ("healthy, with ixon on", across("vm:ttyS1", "vm:ttyS0", sender_settings="ixon",
                                         within=1.8))]),
}
