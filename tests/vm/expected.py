"""What the programs print, a builder for each line, and the checks that a
case makes of a run: its Check, and the shapes of a sent record, a
received one and a refused port. Every line that a case expects is built
here, from the parts that vary, over the templates of
tests/expected_lines.txt, which the harness's cases fill in too.
"""

from pathlib import Path
import re

RECORD = "12345678901234567"
KEYS = ("123", "4567890123", "4567")


def read_templates(path):
    """NAME, spaces, TEMPLATE a line; \\n in a template ends a printed line."""
    templates = {}
    for text in path.read_text().splitlines():
        if text and not text.startswith("#"):
            name, template = text.split(" ", 1)
            templates[name] = template.lstrip(" ").replace("\\n", "\n")
    return templates


TEMPLATES = read_templates(Path(__file__).resolve().parents[1] / "expected_lines.txt")


def line(name, **fields):
    """The template NAME with each {FIELD} filled from FIELDS."""
    return re.sub(r"\{(\w+)\}", lambda field: str(fields[field.group(1)]), TEMPLATES[name])


def sender_report(fd=3, writes=(3, 10, 4)):
    return line("sender_report", argc=1, fd=fd) + "".join(line("write_line", len=n) for n in writes)


def receiver_header(fd=3):
    return line("receiver_header", fd=fd)


def read_line(count):
    return line("read_line", len=count)


def key_lines(*keys):
    return "".join(line("key_line", key=key) for key in keys)


def read_counts(out):
    return [int(n) for n in re.findall(r"^read len    \[(-?\d+)\]$", out, re.M)]


def canonical_note(port):
    return line("canonical_note", port=port)


def no_carrier_note(program, port):
    return line("no_carrier_note", program=program, port=f"/dev/{port}")


def no_port_line(program, port):
    """PROGRAM's line for PORT, which is not there."""
    return line("no_port", program=program, port=f"/dev/{port}")


def write_error_line(port, why):
    """The sender's line for PORT, whose writes failed for WHY."""
    return line("write_error", port=f"/dev/{port}", why=why)


def console_line(port, console):
    """The sender's note that PORT is the kernel's console CONSOLE."""
    return line("console", port=f"/dev/{port}", console=console)


def holder(pid, command):
    return line("holder", pid=pid, command=command)


def flock_held_line(program, port, pid):
    """PROGRAM's line for PORT, which util-linux's flock (PID) holds."""
    return line("flock_held", program=program, port=f"/dev/{port}", holder=holder(pid, "flock"))


def lock_held_line(program, port, pid, command, owner="root"):
    """PROGRAM's line for PORT, which PID, running COMMAND, holds by its lock
    file in /var/lock, of the user OWNER."""
    return line("lock_held", program=program, port=f"/dev/{port}", holder=holder(pid, command),
                lock=f"/var/lock/LCK..{port}", owner=owner)


def dialout_line(program, port):
    """PROGRAM's line for PORT, refused to a user outside the group dialout."""
    return line("dialout", program=program, port=f"/dev/{port}", group="dialout")


def sharers_line(program, port, *holders):
    """PROGRAM's line naming the HOLDERS, (pid, command) pairs, of PORT."""
    named = ", ".join(holder(pid, command) for pid, command in holders)
    return line("sharers", program=program, port=f"/dev/{port}", holders=named,
                risk=line(f"sharers_risk_{program}"))


def damage_line(port, what):
    return line("damage", port=port, what=what)


def stalled_line(port, unsent, cause):
    """The sender's line for UNSENT bytes stalled on PORT by CAUSE, the name
    of its template; UNSENT 0: the queue is empty and the UART holds bytes,
    which nothing counts."""
    if unsent == 0:
        return line("stalled_in_uart", port=f"/dev/{port}", cause=line(cause, port=f"/dev/{port}"))
    return line("stalled", port=f"/dev/{port}", unsent=unsent,
                bytes="byte" if unsent == 1 else "bytes", cause=line(cause, port=f"/dev/{port}"))


BREAK = "1 break " + line("damage_break_hint")
HUNG_UP = line("read_fail", why="line hung up")
# The sender's stall line names the cause that the port shows.
STALLED_BY_XOFF = stalled_line("ttyS1", 17, "stalled_xoff")
STALLED_BY_CTS = stalled_line("ttyS1", 17, "stalled_cts_low")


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
