"""The locks: ports held under util-linux's flock, a second receiver turned
away by the first one's lock file, the receiver's lock file while it
waits, and users outside and inside the group dialout. Its suite: pc-lock.
"""

from expected import (RECORD, dialout_line, expect_received, expect_sent, flock_held_line,
                      lock_held_line, refused, sender_refused)
from guest import RAW, as_user, flock_hold, guest_pid, one_machine, receiver_start, stty, users
from machine import PC


def receiver_leaves_a_held_port(s, check):
    stty(s.vm, "ttyS0", RAW)
    stty(s.vm, "ttyS1", RAW)
    flock_hold(s.vm, "holder", "ttyS0", "head -c 17 /dev/ttyS0")
    refused(check, s.vm.run("receiver", "receiver"),
            flock_held_line("receiver", "ttyS0", guest_pid(s.vm, "holder")))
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
    flock_hold(s.vm, "holder", "ttyS1", "sleep 2")
    holder = guest_pid(s.vm, "holder")
    s.line.take("vm:ttyS1")
    sent = s.vm.run("sender", "sender")
    check.equal("holder's exit status", s.vm.result("holder").status, 0)
    sender_refused(check, sent, flock_held_line("sender", "ttyS1", holder))
    check.equal("on the line", s.line.take("vm:ttyS1"), b"")


def second_receiver_refuses(s, check):
    stty(s.vm, "ttyS0", RAW)
    stty(s.vm, "ttyS1", RAW)
    receiver_start(s.vm, "first")
    # The first one's lock file turns it away before it opens the port.
    refused(check, s.vm.run("second", "receiver"),
            lock_held_line("receiver", "ttyS0", guest_pid(s.vm, "first"), "receiver"))
    expect_sent(check, s.vm.run("sender", "sender"))
    expect_received(check, s.vm.result("first"))


def receiver_lock_file(s, check):
    stty(s.vm, "ttyS0", RAW)
    stty(s.vm, "ttyS1", RAW)
    receiver_start(s.vm)
    pid = guest_pid(s.vm, "receiver")
    held = s.vm.value("echo @@lock x$(hex /var/lock/LCK..ttyS0)", "lock")
    check.equal("the lock file while the receiver waits", held,
                [f"x{f'{pid:10d}'.encode().hex()}0a"])
    expect_sent(check, s.vm.run("sender", "sender"))
    expect_received(check, s.vm.result("receiver"))
    check.equal("the lock folder afterwards", s.vm.sh("ls -A /var/lock"), "")


def user_outside_dialout(s, check):
    users(s.vm, "")
    refused(check, s.vm.run("receiver", as_user("receiver")), dialout_line("receiver", "ttyS0"))


def user_in_dialout(s, check):
    users(s.vm, "user")
    stty(s.vm, "ttyS0", RAW)
    stty(s.vm, "ttyS1", RAW)
    receiver_start(s.vm, command=as_user("receiver"))
    expect_sent(check, s.vm.run("sender", as_user("sender")))
    expect_received(check, s.vm.result("receiver"))
    check.equal("the lock folder afterwards", s.vm.sh("ls -A /var/lock"), "")


SUITES = {
    "pc-lock": (one_machine(PC), [
        ("a held receiver's port and its record are left alone", receiver_leaves_a_held_port),
        ("the receiver locks its port", receiver_locks_its_port),
        ("a held sender's port is left alone", sender_leaves_a_held_port),
        ("a second receiver refuses", second_receiver_refuses),
        ("the receiver's lock file", receiver_lock_file),
        ("a user outside dialout", user_outside_dialout),
        ("a user in dialout", user_in_dialout)]),
}
