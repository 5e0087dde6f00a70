"""Sharing: programs that share a port and take no lock, and the kernel's
console on the sender's port. The waiting receiver names a getty, a root
getty given its port as systemd gives agetty one, and a holder through a
second node of the port; a sender in dialout names the root getty. Its
suite: pc-shared.
"""

import contextlib
import re

from expected import console_line, receiver_header, sharers_line
from guest import (RAW, as_user, drained, eventually, guest_pid, held, named_by_a_waiting_receiver,
                   one_machine, stty, succeeds, users)
from line import across
from machine import PC


def consoles_listed(s, check):
    consoles = s.vm.sh("cat /proc/consoles")
    check.that("ttyS1 among the consoles", re.search(r"^ttyS1 ", consoles, re.M), consoles)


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


# Sharers of the receiver's port, ttyS0, each while its block runs: what
# the receiver is to name, (pid, command).

@contextlib.contextmanager
def getty_on_the_port(s, check):
    # As an inittab line or serial-getty@ttyS0 leaves one.
    s.vm.sh("start getty getty 115200 ttyS0")
    getty = guest_pid(s.vm, "getty")
    try:
        eventually(s.vm, "getty has ttyS0 open",
                   lambda: succeeds(s.vm, f"ls -l /proc/{getty}/fd | grep -q /dev/ttyS0"))
        yield getty, "getty"
    finally:
        s.vm.sh(f"kill {getty}")
        s.vm.result("getty")


@contextlib.contextmanager
def root_getty_seen_by_a_member(s, check):
    # A member of dialout may open the port, but not see root's descriptors:
    # the getty is named by its controlling terminal.
    users(s.vm, "user")
    stty(s.vm, "ttyS0", RAW)
    with root_getty(s.vm, "ttyS0") as getty:
        check.equal("the port's mode", s.vm.sh("stat -c %U:%G:%a /dev/ttyS0").strip(),
                    "root:dialout:660")
        yield getty, "getty"


@contextlib.contextmanager
def holder_through_another_node(s, check):
    # As a container's /dev, made with mknod, holds the same device.
    stty(s.vm, "ttyS0", RAW)
    s.vm.sh("mknod /tmp/com1 c 4 64")
    try:
        with held(s.vm, "../tmp/com1") as holder:
            yield holder, "sleep"
    finally:
        s.vm.sh("rm /tmp/com1")


def named_while_waiting(sharer, command="receiver"):
    """The receiver, started with COMMAND while SHARER holds its port, names
    it once it has waited past its look, and is ended there."""
    def case(s, check):
        with sharer(s, check) as named:
            received = named_by_a_waiting_receiver(s.vm, command)
            check.equal("receiver's stderr", received.err, sharers_line("receiver", "ttyS0", named))
            check.equal("receiver's stdout", received.out, receiver_header())
            check.equal("receiver's exit status", received.status, 143)  # ended by the kill
    return case


def root_getty_named_to_a_dialout_sender(s, check):
    users(s.vm, "user")
    stty(s.vm, "ttyS1", RAW)
    with root_getty(s.vm, "ttyS1") as getty:
        sent = s.vm.run("sender", as_user("sender"))
        check.equal("sender's stderr", sent.err,
                    sharers_line("sender", "ttyS1", (getty, "getty")) +
                    console_line("ttyS1", "ttyS1"))
        check.equal("sender's exit status", sent.status, 0)
    # The getty's prompt and the record crossed to ttyS0, where nobody read
    # them: they go, so that the next case's port starts empty.
    drained(s.vm, "ttyS0")


SUITES = {
    # COM2 is a kernel console too, beside the machine's own on COM3.
    "pc-shared": (one_machine(PC, cmdline="console=ttyS1"), [
        ("a kernel console on the sender's port",
         across("vm:ttyS1", "vm:ttyS0", sender_err=console_line("ttyS1", "ttyS1"),
                before=consoles_listed)),
        ("a getty on the receiver's port", named_while_waiting(getty_on_the_port)),
        ("a root getty, named to a receiver in dialout",
         named_while_waiting(root_getty_seen_by_a_member, as_user("receiver"))),
        ("a root getty, named to a sender in dialout", root_getty_named_to_a_dialout_sender),
        ("a holder through another node of the port",
         named_while_waiting(holder_through_another_node))]),
}
