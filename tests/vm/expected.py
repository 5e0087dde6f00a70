"""What the programs print, a builder for each line, and the checks that a
case makes of a run: its Check, and the shapes of a sent record, a
received one and a refused port. Every line that a case expects is built
here, from the parts that vary.
"""

import re

RECORD = "12345678901234567"
KEYS = ("123", "4567890123", "4567")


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


def no_carrier_note(program, port):
    return (f"{program}: /dev/{port} honours modem control and has no carrier (DCD low): if a"
            " carrier comes and then drops, the port hangs up and its reads and writes fail; to"
            f" turn modem control off: stty -F /dev/{port} clocal\n")


def no_port_line(program, port):
    """PROGRAM's line for PORT, which is not there."""
    return (f"{program}: /dev/{port}: No such file or directory: check the port's name, and that"
            " its adapter or cable is plugged in\n")


def write_error_line(port, why):
    """The sender's line for PORT, whose writes failed for WHY."""
    return f"sender: /dev/{port}: write: {why}\n"


def console_line(port, console):
    """The sender's note that PORT is the kernel's console CONSOLE."""
    return (f"sender: /dev/{port} is a kernel console ({console}): the kernel's messages go out"
            " on that line too, and may mix with the record\n")


def flock_held_line(program, port, pid):
    """PROGRAM's line for PORT, which util-linux's flock (PID) holds."""
    return (f"{program}: /dev/{port}: another program holds the port: pid {pid} (flock),"
            " by its flock\n")


def lock_held_line(program, port, pid, command):
    """PROGRAM's line for PORT, which PID, running COMMAND, holds by its lock
    file in /var/lock."""
    return (f"{program}: /dev/{port}: another program holds the port: pid {pid} ({command}),"
            f" by its lock file /var/lock/LCK..{port}\n")


def dialout_line(program, port):
    """PROGRAM's line for PORT, refused to a user outside the group dialout."""
    return (f"{program}: /dev/{port}: Permission denied: the port belongs to the group dialout;"
            " to join it: sudo usermod -aG dialout $USER, then log in again\n")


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
# The sender's stall line names the cause that the port shows.
STALLED_BY_XOFF = ("sender: /dev/ttyS1: 17 bytes still unsent: the line is stalled, likely by an"
                   " XOFF from the far end (ixon is on); to turn software flow control off:"
                   " stty -F /dev/ttyS1 -ixon\n")
STALLED_BY_CTS = ("sender: /dev/ttyS1: 17 bytes still unsent: the line is stalled by hardware flow"
                  " control (crtscts), with CTS low: the far end does not raise RTS, or the cable"
                  " carries no RTS/CTS; to turn it off: stty -F /dev/ttyS1 -crtscts\n")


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


def refused(check, received, why):
    """A receiver that did not get its port, and said WHY before its read failed."""
    check.equal("receiver's stdout", received.out, receiver_header(-1) + key_lines("", "", ""))
    check.equal("receiver's stderr", received.err, why + "read fail!: Bad file descriptor\n")
    check.equal("receiver's exit status", received.status, 1)


def sender_refused(check, sent, why):
    """A sender that did not get its port, and said WHY."""
    check.equal("sender's stdout", sent.out, sender_report(fd=-1, writes=(-1, -1, -1)))
    check.equal("sender's stderr", sent.err, why)
    check.equal("sender's exit status", sent.status, 1)
