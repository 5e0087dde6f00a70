"""What the cases do in a guest, through its console (lab/vm.py): set a
port, start the programs and wait for their state, hold a port the ways
other programs hold one, read what a port still has, and the users and
groups of the guest. Every wait is bounded, for a loaded machine.
"""

import contextlib
import dataclasses
import os
import re
import select
import time

from debian_cache import VmError
from expected import read_counts

RAW = "raw -echo 115200"
GADGET_RAW = "raw -echo"  # a gadget's port has no speed, and refuses one


def stty(vm, port, settings):
    vm.sh(f"stty -F /dev/{port} {settings}")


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


def drained(vm, port):
    """Reads what PORT has until it stays silent for half a second."""
    vm.sh(f"stty -F /dev/{port} raw -echo min 0 time 5 && cat /dev/{port} >/dev/null;"
          f" stty -F /dev/{port} {RAW}")


def flock_hold(vm, name, port, command):
    """Starts COMMAND under util-linux's flock on PORT, once it has the lock."""
    vm.sh(f"start {name} flock -n /dev/{port} {command}")
    vm.sh("until grep -q FLOCK /proc/locks; do usleep 20000; done")


def users(vm, members):
    """A user, and the ports' group as udev sets it on Debian; MEMBERS are
    the group's members."""
    vm.sh("printf 'root:x:0:0::/root:/bin/sh\\nuser:x:1000:1000::/tmp:/bin/sh\\n' >/etc/passwd")
    vm.sh(f"printf 'root:x:0:\\ndialout:x:20:{members}\\nuser:x:1000:\\n' >/etc/group")
    vm.sh("chgrp dialout /dev/ttyS0 /dev/ttyS1 && chmod 660 /dev/ttyS0 /dev/ttyS1")


def as_user(command):
    return f"su -s /bin/sh user -c {command}"


def timed_sender(vm, meanwhile="", command="sender"):
    """Runs the sender as COMMAND, with the shell command MEANWHILE in the
    background: the sender's result and its wall time in seconds."""
    text = vm.sh(f"t=$(now); start sender {command}; {meanwhile} finish sender;"
                 " echo @@took $(($(now) - t))")
    took = re.search(r"^@@took (\d+)$", text, re.M).group(1)
    return vm.parse_result(text), int(took) / 100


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


def pty_take(master, count, timeout=10):
    """COUNT bytes from the host's end of a pty-served port."""
    taken = b""
    deadline = time.monotonic() + timeout
    while len(taken) < count and time.monotonic() < deadline:
        if select.select([master], [], [], 0.1)[0]:
            taken += os.read(master, count - len(taken))
    return taken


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


def breaks_counted(vm, port):
    """The breaks that the driver of PORT has counted since boot."""
    kind, line = re.fullmatch(r"tty(S|AMA)(\d+)", port).groups()
    table = vm.sh(f"cat /proc/tty/driver/{'serial' if kind == 'S' else 'ttyAMA'}")
    found = re.search(rf"^{line}: .*", table, re.M)
    if not found:
        raise VmError(f"{vm.name}: the driver lists no {port}:\n{table}")
    counted = re.search(r" brk:(\d+)", found.group(0))  # shown once there is one
    return int(counted.group(1)) if counted else 0


def one_machine(machine, cmdline=None):
    """A suite's set-up: one machine, "vm", booted with the kernel's command
    line CMDLINE added where given, with a null-modem between its ttyS1
    and ttyS0, where it has both."""
    def setup(deb):
        booted = dataclasses.replace(machine, cmdline=cmdline) if cmdline else machine
        wires = [("vm:ttyS1", "vm:ttyS0"), ("vm:ttyS0", "vm:ttyS1")]
        return {"vm": (booted, {"/": deb})}, wires if "ttyS1" in machine.ports else []
    return setup
