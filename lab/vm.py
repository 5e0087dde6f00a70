"""Running one machine: Vm starts qemu (TCG, no network) for a Machine,
once its kernel and initramfs are ready, takes its connections (its
serial ports and its console are UNIX sockets in the current folder; a
port that is to take a break, and the monitor, qemu serves), and speaks
to the guest's init over the console (guest/init): commands in, their
statuses and the programs' results out. A port may instead be a host pty
or a pair of FIFOs, whose ends the runner keeps. It takes the kernel from
debian_cache.py and the initramfs from machine.py.
"""

import ctypes
import fcntl
import os
import re
import selectors
import shlex
import shutil
import signal
import socket
import subprocess
import time
from pathlib import Path

from debian_cache import VmError, kernel
from machine import initramfs


class QemuMissing(VmError):
    """qemu-system for the machine is not installed: the one reason to skip."""


def _connected(path):
    """A socket connected to the server at PATH."""
    conn = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        conn.connect(str(path))
    except OSError:
        conn.close()
        raise
    return conn


def _die_with_parent():
    # The VM goes when this process goes, however it ends.
    ctypes.CDLL(None).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


class Result:
    """A program run in the guest: its exit status, stdout and stderr."""

    def __init__(self, status, out, err):
        self.status, self.out, self.err = status, out, err

    def __repr__(self):
        return f"Result(status={self.status}, out={self.out!r}, err={self.err!r})"


class Vm:
    """A running machine of kind MACHINE with the packages DEBS installed
    ({guest folder: deb}; "/" as a user installs one), in the folder NAME
    under the current one, driven from its console."""

    def __init__(self, machine, debs, name=None, on_line=None):
        self.machine = machine
        self.name = name or machine.name
        self.on_line = on_line  # called with each line the console prints
        self.dir = Path(self.name)
        self.proc = None
        self.console = None
        self.ports = {}
        self.transcript = b""
        self._pending = b""
        self._next_id = 0
        self._marks = {}  # where each command's output starts in the transcript
        self._done = {}
        self._monitor = None
        self.pty_masters = {}  # the host's ends of the ports in machine.ptys
        self._pty_slaves = []
        self.pipe_ends = {}  # the host's (write, read) ends of the ports in machine.pipes
        self.debs = {folder: Path(deb).resolve() for folder, deb in debs.items()}

    # Start-up and shut-down

    def start(self):
        """Starts qemu, once its files are ready, and takes its connections."""
        machine = self.machine
        if shutil.which(machine.qemu) is None:
            raise QemuMissing(f"{machine.qemu} is not installed")
        shutil.rmtree(self.dir, ignore_errors=True)
        self.dir.mkdir(parents=True)
        booted = kernel(machine.flavour(), machine.arch, machine.modules)
        initrd = self.dir / "initrd.cpio"
        initramfs(machine.arch, self.debs, booted.modules, initrd)
        # qemu connects to these; it serves the telnet ports and the monitor.
        names = [name for name in (*machine.ports, "console")
                 if name not in machine.telnet + machine.ptys + machine.pipes]
        listeners = {}
        for name in names:
            listeners[name] = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            listeners[name].bind(str(self.dir / f"{name}.sock"))
            listeners[name].listen(1)
            listeners[name].settimeout(0.1)
        command = [machine.qemu, "-accel", "tcg", "-nodefaults", "-no-user-config",
                   "-display", "none", "-nic", "none", "-no-reboot", *machine.args,
                   "-kernel", str(booted.image), "-initrd", str(initrd),
                   # The last console= is /dev/console, where init answers.
                   "-append", f"{machine.cmdline} console={machine.console},115200 panic=-1"
                   " quiet".lstrip()]
        for name in names:
            command += ["-chardev", f"socket,id={name},path={self.dir}/{name}.sock"]
        for name in machine.telnet:
            command += ["-chardev", f"socket,id={name},path={self.dir}/{name}.sock,server=on,"
                        "wait=off,telnet=on"]
        for name in machine.ptys:
            # The slave stays open here too, so the line never hangs up.
            master, slave = os.openpty()
            self.pty_masters[name] = master
            self._pty_slaves.append(slave)
            command += ["-chardev", f"serial,id={name},path={os.ttyname(slave)}"]
        for name in machine.pipes:
            # qemu reads NAME.in and writes NAME.out; each opened both ways
            # here too, so that no open waits for the other end.
            ends = []
            for suffix in ("in", "out"):
                path = self.dir / f"{name}.{suffix}"
                os.mkfifo(path)
                ends.append(os.open(path, os.O_RDWR | os.O_NONBLOCK))
            # One page, which qemu's one-byte writes fill byte for byte.
            fcntl.fcntl(ends[1], fcntl.F_SETPIPE_SZ, os.sysconf("SC_PAGE_SIZE"))
            self.pipe_ends[name] = tuple(ends)
            command += ["-chardev", f"pipe,id={name},path={self.dir}/{name}"]
        if machine.monitor:
            command += ["-monitor", f"unix:{self.dir}/monitor.sock,server=on,wait=off"]
        self.command_line = shlex.join(command)
        self.stderr = open(self.dir / "qemu.err", "w+")
        self.proc = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=self.stderr,
                                     stderr=self.stderr, preexec_fn=_die_with_parent)
        try:
            for name in names:
                self.ports[name] = self._connection(lambda: listeners[name].accept()[0])
        finally:
            for listener in listeners.values():
                listener.close()
        for name in machine.telnet:
            self.ports[name] = self._connection(lambda: _connected(self.dir / f"{name}.sock"))
        if machine.monitor:
            self._monitor = self._connection(lambda: _connected(self.dir / "monitor.sock"))
            self._monitor_reply("")  # its greeting
        self.console = self.ports.pop("console")
        self.console.setblocking(False)

    def _connection(self, make):
        """The socket that MAKE returns once qemu has its end ready."""
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            self._check_running()
            try:
                return make()
            except (socket.timeout, FileNotFoundError, ConnectionRefusedError):
                time.sleep(0.05)
        raise VmError(f"{self.name}: qemu made no connection within 30 s: {self.command_line}")

    def _check_running(self):
        if self.proc.poll() is not None:
            self.stderr.seek(0)
            raise VmError(f"{self.name}: qemu exited with {self.proc.returncode}:\n"
                          f"  {self.command_line}\n{self.stderr.read().strip()}")

    def wait_ready(self, timeout=90):
        """Waits for the guest's command loop; a VmError with what the
        guest's init says of a step that failed (a module it cannot load)."""
        def up():
            failed = re.search(rb"^@@fail (.*)$", self.transcript, re.M)
            if failed:
                raise VmError(f"{self.name}: {failed.group(1).decode('latin-1')}")
            return b"@@ready\n" in self.transcript
        self.wait_for(up, timeout, "boot")

    # What a test does to the hardware

    def line_break(self, port):
        """Sends a break to PORT, which the machine serves with telnet:
        qemu's UART then reads as the line held low."""
        self.ports[port].sendall(b"\xff\xf3")  # IAC BREAK

    def monitor(self, command):
        """Runs COMMAND in qemu's monitor; what it answered."""
        self._monitor.sendall(f"{command}\n".encode())
        return self._monitor_reply(command)

    def _monitor_reply(self, command):
        reply = b""
        self._monitor.settimeout(1)
        deadline = time.monotonic() + 10
        while not reply.endswith(b"(qemu) "):
            if time.monotonic() > deadline:
                raise VmError(f"{self.name}: the monitor did not answer `{command}`:\n{reply!r}")
            try:
                data = self._monitor.recv(4096)
            except socket.timeout:
                continue
            if not data:
                self._check_running()
                raise VmError(f"{self.name}: the monitor closed after `{command}`")
            reply += data
        # The monitor echoes the command and draws it with terminal codes.
        text = re.sub(r"\x1b\[[0-9;]*[A-Za-z]", "", reply.decode("latin-1"))
        return text.split("\r\n", 1)[-1].removesuffix("(qemu) ").strip()

    def close(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        for conn in [self.console, self._monitor, *self.ports.values()]:
            if conn:
                conn.close()
        for fd in [*self.pty_masters.values(), *self._pty_slaves,
                   *(end for ends in self.pipe_ends.values() for end in ends)]:
            os.close(fd)
        self.pty_masters, self._pty_slaves, self.pipe_ends = {}, [], {}
        if self.proc:
            self.stderr.close()

    # The console

    def _take(self):
        try:
            data = self.console.recv(65536)
        except BlockingIOError:
            return
        if not data:
            # qemu closes its sockets as it exits: say why it did.
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                pass
            self._check_running()
            raise VmError(f"{self.name}: the console closed")
        self.transcript += data
        self._pending += data
        *lines, self._pending = self._pending.split(b"\n")
        for line in lines:
            done = re.fullmatch(rb"@@done (\d+) (\d+)", line)
            if done:
                self._done[int(done.group(1))] = int(done.group(2))
            elif self.on_line:
                self.on_line(self, line.decode("latin-1"))

    def wait_for(self, predicate, timeout, what):
        wait_all([self], predicate, timeout, f"{self.name}: {what}")

    def send(self, command):
        """Sends COMMAND to the guest; its id, for done()."""
        self._next_id += 1
        self._marks[self._next_id] = len(self.transcript)
        self.console.sendall(f"{self._next_id} {command}\n".encode())
        return self._next_id

    def done(self, command_id):
        """The exit status of command COMMAND_ID, or None while it runs."""
        return self._done.get(command_id)

    def command(self, command, timeout=30):
        """Runs COMMAND in the guest's shell: its status and what it printed."""
        command_id = self.send(command)
        self.wait_for(lambda: self.done(command_id) is not None, timeout, f"`{command}`")
        text = self.transcript[self._marks.pop(command_id):].decode("latin-1")
        text = text[:text.rindex(f"@@done {command_id} ")]
        return self._done.pop(command_id), text

    def sh(self, command, timeout=30):
        """What COMMAND printed; a VmError if it failed."""
        status, text = self.command(command, timeout)
        if status != 0:
            raise VmError(f"{self.name}: `{command}` exited with {status}:\n{text}")
        return text

    def value(self, command, tag):
        """The words after "@@TAG " in what COMMAND printed."""
        text = self.sh(command)
        found = re.search(rf"^@@{tag} (.*)$", text, re.M)
        if not found:
            raise VmError(f"{self.name}: `{command}` printed no @@{tag}:\n{text}")
        return found.group(1).split()

    def result(self, name, seconds=30):
        """The result of what the guest started as NAME, once it ends; it is
        killed after SECONDS, a bound for a loaded machine, not a wait."""
        return self.parse_result(self.sh(f"finish {name} {seconds}", seconds + 30))

    def parse_result(self, text):
        """The Result that finish printed in TEXT."""
        found = re.search(r"^@@result \S+ (\d+) x([0-9a-f]*) x([0-9a-f]*)$", text, re.M)
        if not found:
            raise VmError(f"{self.name}: no @@result in:\n{text}")
        status, out, err = found.groups()
        return Result(int(status), bytes.fromhex(out).decode("latin-1"),
                      bytes.fromhex(err).decode("latin-1"))

    def run(self, name, command, seconds=30):
        """Runs COMMAND as NAME to its end."""
        self.sh(f"start {name} {command}")
        return self.result(name, seconds)


def wait_all(vms, predicate, timeout, what):
    """Takes the consoles of VMS until PREDICATE holds; a VmError after TIMEOUT."""
    deadline = time.monotonic() + timeout
    selector = selectors.DefaultSelector()
    for vm in vms:
        selector.register(vm.console, selectors.EVENT_READ, vm)
    try:
        while not predicate():
            left = deadline - time.monotonic()
            if left <= 0:
                tails = "\n".join(f"--- {vm.name} console:\n"
                                  + vm.transcript[-2000:].decode("latin-1") for vm in vms)
                raise VmError(f"{what}: no answer within {timeout} s\n{tails}")
            for key, _ in selector.select(min(left, 0.5)):
                key.data._take()
            for vm in vms:
                vm._check_running()
    finally:
        selector.close()
