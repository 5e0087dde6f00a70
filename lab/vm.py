"""Virtual machines with real serial drivers, for the uart tests and the
board demo.

A machine boots one of Debian's kernels under qemu-system (TCG, no network)
from an initramfs of busybox, the target's C library, util-linux's flock,
the kernel's modules that the machine needs, and the project's own Debian
packages, unpacked as a user installs them. Its serial ports and its
console are UNIX sockets in the current folder: the console takes commands
(guest/init), and a Wiring carries bytes between ports as a null-modem
cable does. A port that is to take a break is served by qemu with telnet;
the others, and the console, connect to this process. Debian's packages
are fetched with apt-get download, and the files that the machines take
from them kept in the user's cache folder, per version, so that a machine
upgraded to another release boots no mix of the two.
"""

import ctypes
import dataclasses
import fcntl
import gzip
import json
import lzma
import os
import re
import selectors
import shlex
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
from pathlib import Path

GUEST_INIT = Path(__file__).resolve().parent / "guest" / "init"


class VmError(Exception):
    """A machine that could not be set up, or that stopped answering."""


class QemuMissing(VmError):
    """qemu-system for the machine is not installed: the one reason to skip."""


def _run(argv, what, cwd=None, timeout=600):
    """ARGV's stdout; a VmError naming WHAT, the command and its stderr if it fails."""
    try:
        done = subprocess.run(argv, cwd=cwd, capture_output=True, text=True, timeout=timeout)
    except FileNotFoundError:
        raise VmError(f"{what}: {argv[0]} is not installed") from None
    except subprocess.TimeoutExpired:
        raise VmError(f"{what}: `{shlex.join(argv)}` took over {timeout} s") from None
    if done.returncode != 0:
        raise VmError(f"{what}: `{shlex.join(argv)}` exited with {done.returncode}:\n"
                      f"{done.stderr.strip()}")
    return done.stdout


# Debian's packages, fetched once

def cache_root():
    base = os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache")
    return Path(base) / "serial-record" / "vm"


# What the cache of an architecture holds, under it: PACKAGE/VERSION/ for
# each package, with only the files that the machines take from it.
PACKAGES = "packages"


def _cache_locked(arch):
    """The cache folder of ARCH, locked for this process: suites start at
    once. Whatever else is there (whole packages, as an earlier version
    kept them) goes."""
    folder = cache_root() / arch
    folder.mkdir(parents=True, exist_ok=True)
    lock = open(folder / ".lock", "w")
    fcntl.flock(lock, fcntl.LOCK_EX)
    for entry in folder.iterdir():
        if entry.name in (".lock", PACKAGES):
            continue
        if entry.is_dir() and not entry.is_symlink():
            shutil.rmtree(entry)
        else:
            entry.unlink()
    return folder / PACKAGES, lock


def _apt_state():
    """What apt's answers depend on: its package lists, sources and
    preferences, by name, size and time. An apt-get update, or a machine
    moved to another release, changes it."""
    files = ["/etc/apt/sources.list", "/etc/apt/preferences"]
    for folder in ("/var/lib/apt/lists", "/etc/apt/sources.list.d", "/etc/apt/preferences.d"):
        if os.path.isdir(folder):
            files += [entry.path for entry in os.scandir(folder) if entry.is_file()]
    state = [(file, os.stat(file).st_size, os.stat(file).st_mtime_ns)
             for file in sorted(files) if os.path.exists(file)]
    return repr(state)


def _apt_answer(packages, question, ask):
    """apt's answer to QUESTION ("policy libc6:amd64"), which ASK() gets
    from it; kept in PACKAGES until apt's state changes, for each call
    costs half a second and each machine asks several."""
    memo = packages / "apt-answers.json"
    state = _apt_state()
    try:
        answers = json.loads(memo.read_text())
    except (OSError, ValueError):
        answers = {}
    if answers.get("") != state:
        answers = {"": state}
    if question not in answers:
        answers[question] = ask()
        packages.mkdir(parents=True, exist_ok=True)
        memo.write_text(json.dumps(answers))
    return answers[question]


def _host_arch():
    return _run(["dpkg", "--print-architecture"], "dpkg").strip()


def _foreign_hint(arch):
    return "" if arch == _host_arch() else (
        f" (a foreign architecture needs, as root: dpkg --add-architecture {arch}"
        " && apt-get update)")


def _candidate(packages, name, arch):
    """The version of NAME for ARCH that apt fetches today."""
    spec = f"{name}:{arch}"

    def ask():
        policy = _run(["apt-cache", "policy", spec], f"cannot resolve {spec}")
        found = re.search(r"Candidate: (\S+)", policy)
        if not found or found.group(1) == "(none)":
            raise VmError(f"cannot resolve {spec}: apt has no version of it{_foreign_hint(arch)}")
        return found.group(1)

    return _apt_answer(packages, f"policy {spec}", ask)


def _unpack(name, arch, version, tmp):
    """Fetches NAME=VERSION for ARCH into the folder TMP; where it is unpacked."""
    spec = f"{name}:{arch}={version}"
    _run(["apt-get", "download", spec], f"cannot fetch {spec}", cwd=tmp)
    debs = list(Path(tmp).glob("*.deb"))
    if len(debs) != 1:
        raise VmError(f"cannot fetch {spec}: apt-get download left {debs}")
    _run(["dpkg-deb", "-x", str(debs[0]), f"{tmp}/root"], f"cannot unpack {debs[0].name}")
    debs[0].unlink()
    return Path(tmp) / "root"


def package_path(unpacked, name, path):
    """PATH ("bin/busybox") in the unpacked package NAME, where its release
    puts it: as it is (Debian 12), or under usr/ (Debian 13 ships a merged
    /usr). A VmError naming both if it is in neither."""
    for candidate in (unpacked / path, unpacked / "usr" / path):
        if candidate.exists():
            return candidate
    raise VmError(f"{name} has no {path}, nor usr/{path}")


def debian_files(name, arch, take, complete=lambda folder: True):
    """The folder that holds what TAKE(unpacked, folder) copied out of
    today's version of Debian's package NAME for ARCH. It runs once per
    version, and again when COMPLETE(folder) finds something missing; the
    cache keeps no other version of NAME."""
    packages, lock = _cache_locked(arch)
    with lock:
        version = _candidate(packages, name, arch)
        target = packages / name / version
        if target.is_dir() and not complete(target):
            shutil.rmtree(target)
        if not target.is_dir():
            target.parent.mkdir(parents=True, exist_ok=True)
            with tempfile.TemporaryDirectory(dir=target.parent) as tmp:
                kept = Path(tmp) / "kept"
                kept.mkdir()
                take(_unpack(name, arch, version, tmp), kept)
                for old in target.parent.iterdir():
                    if old.name != Path(tmp).name:
                        shutil.rmtree(old)
                os.rename(kept, target)
        return target


def _copy(source, target):
    target.parent.mkdir(parents=True, exist_ok=True)
    shutil.copy2(source, target, follow_symlinks=False)


def busybox(arch):
    def take(unpacked, kept):
        _copy(package_path(unpacked, "busybox-static", "bin/busybox"), kept / "busybox")
    return debian_files("busybox-static", arch, take) / "busybox"


def flock(arch):
    def take(unpacked, kept):
        _copy(package_path(unpacked, "util-linux", "bin/flock"), kept / "flock")
    return debian_files("util-linux", arch, take) / "flock"


# The top folders that a merged /usr has only as links into usr/.
MERGED = ("bin", "sbin", "lib", "lib32", "lib64", "libx32")


def _merged(path):
    """Where the file PATH of a package lies on a system with a merged /usr."""
    return Path("usr", path) if path.parts[0] in MERGED else path


def c_library(arch):
    """The C library's files, without its documents and character set
    modules, laid out as on a merged /usr."""
    def take(unpacked, kept):
        for folder, dirs, files in os.walk(unpacked):
            dirs[:] = [d for d in dirs if d not in ("share", "gconv")]
            for file in files:
                source = Path(folder) / file
                _copy(source, kept / _merged(source.relative_to(unpacked)))
    return debian_files("libc6", arch, take)


# Module files that the kernel may ship compressed, and how to open each.
DECOMPRESS = {".xz": lzma.open, ".gz": gzip.open}


def _plain(module):
    """A module file's name without its compression suffix."""
    for suffix in (*DECOMPRESS, ".zst"):
        if module.endswith(suffix):
            return module.removesuffix(suffix)
    return module


def _module_order(dep, names, package):
    """The modules NAMES, each after those it needs, as insmod must load
    them, by the kernel's modules.dep DEP (plain file names)."""
    needs = {}  # a module's file: the files it needs, the first needed last
    for line in dep.read_text().splitlines():
        module, _, deps = line.partition(":")
        needs[module] = deps.split()
    by_name = {Path(module).name.split(".")[0].replace("-", "_"): module for module in needs}
    order = []

    def add(module):
        for needed in reversed(needs[module]):
            add(needed)
        if module not in order:
            order.append(module)

    for name in names:
        module = by_name.get(name.replace("-", "_"))
        if module is None:
            raise VmError(f"{package} has no module {name}")
        add(module)
    return order


@dataclasses.dataclass(frozen=True)
class Kernel:
    """A kernel in the cache: its image, and the modules that a machine
    loads, as (file, guest path) pairs in the order insmod takes them."""

    image: Path
    modules: list


def kernel(flavour, arch, names=()):
    """Debian's kernel of FLAVOUR ("cloud-amd64", "amd64") for ARCH, the one
    that linux-image-FLAVOUR names today, with the modules NAMES and those
    they need. The cache keeps its image, its modules.dep and the modules
    that machines took, uncompressed for busybox's insmod; a module not yet
    taken fetches the package again, for it and those taken before."""
    meta = f"linux-image-{flavour}:{arch}"

    def ask():
        depends = _run(["apt-cache", "depends", meta], f"cannot resolve {meta}")
        image = re.search(r"Depends: (linux-image-[^\s:]+)", depends)
        if not image:
            raise VmError(f"cannot resolve {meta}: it depends on no image:\n{depends}")
        return image.group(1)

    # One kernel of each flavour is kept: the one apt names today.
    packages, lock = _cache_locked(arch)
    with lock:
        package = _apt_answer(packages, f"depends {meta}", ask)
        named = packages / f"linux-image-{flavour}.kernel"
        earlier = named.read_text() if named.exists() else package
        if earlier != package:
            shutil.rmtree(packages / earlier, ignore_errors=True)
        named.write_text(package)
    wanted = set(names)

    def complete(cached):
        dep = _modules_dep(cached)
        taken = {module.name.split(".")[0] for module in dep.parent.rglob("*.ko")}
        missing = [module for module in _module_order(dep, wanted, package)
                   if not (dep.parent / module).exists()]
        wanted.update(taken)
        return not missing

    def take(unpacked, kept):
        images = list(package_path(unpacked, package, "boot").glob("vmlinuz-*"))
        if len(images) != 1:
            raise VmError(f"{package} holds {len(images)} kernel images, not one")
        release = images[0].name.removeprefix("vmlinuz-")
        _image_keep(images[0], kept / "boot" / images[0].name)
        tree = package_path(unpacked, package, f"lib/modules/{release}")
        # Debian ships no modules.dep: depmod writes it, from the folder
        # above lib/modules, wherever the release put that.
        if not (tree / "modules.dep").exists():
            _run(["depmod", "-b", str(tree.parents[2]), release],
                 f"cannot index {package}'s modules")
        dep = kept / "lib/modules" / release / "modules.dep"
        dep.parent.mkdir(parents=True)
        lines = []
        for line in (tree / "modules.dep").read_text().splitlines():
            module, _, needs = line.partition(":")
            lines.append(f"{_plain(module)}: {' '.join(map(_plain, needs.split()))}\n")
        dep.write_text("".join(lines))
        for module in _module_order(dep, wanted, package):
            source = next(tree / (module + suffix) for suffix in ("", *DECOMPRESS, ".zst")
                          if (tree / (module + suffix)).exists())
            if source.suffix == ".zst":
                raise VmError(f"{package}: {source.name}: zstd is not in Python's library")
            (dep.parent / module).parent.mkdir(parents=True, exist_ok=True)
            with DECOMPRESS.get(source.suffix, open)(source, "rb") as packed, \
                    open(dep.parent / module, "wb") as plain:
                shutil.copyfileobj(packed, plain)

    cached = debian_files(package, arch, take, complete)
    dep = _modules_dep(cached)
    tree = dep.parent.relative_to(cached)
    (image,) = cached.glob("boot/vmlinuz-*")
    return Kernel(image, [(dep.parent / module, tree / module)
                          for module in _module_order(dep, names, package)])


def _image_keep(image, target):
    """Keeps the kernel IMAGE at TARGET: gzipped if it is a plain arm64
    Image, as Debian ships it (33 MB), for qemu takes it so, at a third of
    the size; a bzImage is compressed already, and copied as it is."""
    with open(image, "rb") as kernel:
        plain = kernel.read(64)[56:60] == b"ARM\x64"
    if not plain:
        _copy(image, target)
        return
    target.parent.mkdir(parents=True, exist_ok=True)
    with open(image, "rb") as source, gzip.open(target, "wb", compresslevel=6) as out:
        shutil.copyfileobj(source, out)


def _modules_dep(cached):
    """The modules.dep of the kernel CACHED."""
    (dep,) = cached.glob("lib/modules/*/modules.dep")
    return dep


# Machines

@dataclasses.dataclass(frozen=True)
class Machine:
    """A kind of machine: its qemu, its Debian architecture, the devices
    that put its serial ports and its console on it (ARGS), the guest
    names of the ports (each a chardev of that id), the console's guest
    name, Debian's kernel flavour that it boots and the modules that the
    guest's init loads. TELNET names the ports that take a break; PTYS
    those served by a host pty opened as a tty (qemu's serial chardev),
    whose carrier the guest sees down; MONITOR gives it qemu's monitor, for
    unplugging a device; CMDLINE is more of the kernel's command line."""

    name: str
    arch: str
    qemu: str
    args: tuple
    ports: tuple
    console: str
    kernel: str = ""  # default: cloud-ARCH
    modules: tuple = ()
    telnet: tuple = ()
    ptys: tuple = ()
    monitor: bool = False
    cmdline: str = ""

    def flavour(self):
        return self.kernel or f"cloud-{self.arch}"


def _isa_serial(index, chardev):
    return ("-device", f"isa-serial,index={index},chardev={chardev}")


# A PC: COM1 and COM2 are ttyS0 and ttyS1, 16550As on the 8250 driver; the
# console is COM3.
PC = Machine("pc", "amd64", "qemu-system-x86_64", ("-M", "pc", "-m", "256")
             + _isa_serial(0, "ttyS0") + _isa_serial(1, "ttyS1") + _isa_serial(2, "console"),
             ("ttyS0", "ttyS1"), "ttyS2")

# The same PC with no COM2: the driver still makes a ttyS1, with no UART.
PC_WITHOUT_COM2 = dataclasses.replace(
    PC, args=("-M", "pc", "-m", "256") + _isa_serial(0, "ttyS0") + _isa_serial(2, "console"),
    ports=("ttyS0",))

# An arm64 board: its PL011 is ttyAMA0, a two-port PCI card gives ttyS0 and
# ttyS1, and a third PCI 16550 is the console, ttyS2.
BOARD = Machine("board", "arm64", "qemu-system-aarch64",
                ("-M", "virt", "-cpu", "cortex-a57", "-m", "256", "-serial", "chardev:ttyAMA0",
                 "-device", "pci-serial-2x,chardev1=ttyS0,chardev2=ttyS1,addr=04.0",
                 "-device", "pci-serial,chardev=console,addr=05.0"),
                ("ttyAMA0", "ttyS0", "ttyS1"), "ttyS2")

# USB serial: the gadget's side of a board's USB port (dummy_hcd plays the
# USB controller, and g_serial makes ttyGS0), and a host's side of it
# (cdc-acm's ttyACM0), the two joined inside one kernel. Debian's cloud
# kernels have no USB; the full ones have it as modules.
GADGET_MODULES = ("dummy_hcd", "usb_f_acm", "g_serial", "cdc-acm")

# A PC with USB: an FTDI adapter (ftdi_sio's ttyUSB0) on an xHCI
# controller, whose chardev is ttyUSB0 and whose qemu id is "ftdi", and
# the gadget link. The console is COM1.
USB_PC = Machine("usb-pc", "amd64", "qemu-system-x86_64",
                 ("-M", "pc", "-m", "512", "-device", "qemu-xhci,id=xhci",
                  "-device", "usb-serial,id=ftdi,bus=xhci.0,chardev=ttyUSB0")
                 + _isa_serial(0, "console"),
                 ("ttyUSB0",), "ttyS0", kernel="amd64",
                 modules=("xhci_pci", "ftdi_sio") + GADGET_MODULES, monitor=True)

# An arm64 board's side of a gadget link, with its host's side in the same
# kernel; the console is its PL011.
USB_BOARD = Machine("usb-board", "arm64", "qemu-system-aarch64",
                    ("-M", "virt", "-cpu", "cortex-a57", "-m", "512",
                     "-serial", "chardev:console"),
                    (), "ttyAMA0", kernel="arm64", modules=GADGET_MODULES)


def initramfs(arch, debs, modules, path):
    """Writes to PATH an initramfs for ARCH: busybox, the C library, flock,
    the guest's init, the kernel MODULES ((file, guest path) pairs, listed
    in /modules in their order), and the packages DEBS, {guest folder:
    deb}, unpacked into their folders. Its /usr is merged, as on Debian 12
    and 13 alike: a program finds its loader under /lib64 or /lib, and the
    files from Debian 13's packages, which ship under usr/ alone, are found
    at the paths a program knows."""
    with tempfile.TemporaryDirectory(dir=path.parent) as tmp:
        root = Path(tmp)
        for folder in ("usr/bin", "usr/sbin", "usr/lib", "usr/lib64", "proc", "sys", "dev", "tmp",
                       "etc", "var", "run/lock"):
            (root / folder).mkdir(parents=True, exist_ok=True)
        for link in ("bin", "sbin", "lib", "lib64"):
            (root / link).symlink_to(f"usr/{link}")
        # The lock folder as Debian has it, for the ports' lock files.
        (root / "run/lock").chmod(0o1777)
        (root / "var/lock").symlink_to("../run/lock")
        shutil.copy(busybox(arch), root / "usr/bin")
        shutil.copytree(c_library(arch), root, symlinks=True, dirs_exist_ok=True)
        shutil.copy(flock(arch), root / "usr/bin")
        for source, target in modules:
            _copy(source, root / _merged(target))
        (root / "modules").write_text("".join(f"/{target}\n" for _, target in modules))
        for folder, deb in debs.items():
            (root / folder.lstrip("/")).mkdir(parents=True, exist_ok=True)
            _run(["dpkg-deb", "-x", str(deb), str(root / folder.lstrip("/"))],
                 f"cannot unpack {deb}")
        shutil.copy(GUEST_INIT, root / "init")
        files = subprocess.run(["find", "."], cwd=tmp, capture_output=True, check=True).stdout
        with open(path, "wb") as archive:
            cpio = subprocess.run(["cpio", "--quiet", "-o", "-H", "newc", "-R", "0:0"], cwd=tmp,
                                  input=files, stdout=archive, stderr=subprocess.PIPE)
        if cpio.returncode != 0:
            raise VmError(f"cpio could not write {path}: {cpio.stderr.decode().strip()}")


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
                 if name not in machine.telnet + machine.ptys]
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
        for fd in [*self.pty_masters.values(), *self._pty_slaves]:
            os.close(fd)
        self.pty_masters, self._pty_slaves = {}, []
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

    def result(self, name, seconds=10):
        """The result of what the guest started as NAME, once it ends."""
        return self.parse_result(self.sh(f"finish {name} {seconds}"))

    def parse_result(self, text):
        """The Result that finish printed in TEXT."""
        found = re.search(r"^@@result \S+ (\d+) x([0-9a-f]*) x([0-9a-f]*)$", text, re.M)
        if not found:
            raise VmError(f"{self.name}: no @@result in:\n{text}")
        status, out, err = found.groups()
        return Result(int(status), bytes.fromhex(out).decode("latin-1"),
                      bytes.fromhex(err).decode("latin-1"))

    def run(self, name, command, seconds=10):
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


class Wiring:
    """Null-modem cables between the ports of running machines: each port's
    bytes go to the port it is wired to, and all that each port sent is
    kept. A port wired to none is still read, and what it sent kept."""

    def __init__(self, *vms):
        self._routes = {}  # sending socket: (its name, receiving socket)
        self._sent = {}
        self._lock = threading.Lock()
        for vm in vms:
            for port, conn in vm.ports.items():
                name = f"{vm.name}:{port}"
                self._routes[conn] = (name, None)
                self._sent[name] = b""
        self._ports = {name: conn for conn, (name, _) in self._routes.items()}
        self._stop_r, self._stop_w = os.pipe()
        self._thread = None

    def route(self, sender, receiver):
        """Wires port SENDER ("vm:port") to send to port RECEIVER."""
        conn = self._ports[sender]
        self._routes[conn] = (sender, self._ports[receiver])

    def start(self):
        self._thread = threading.Thread(target=self._carry, daemon=True)
        self._thread.start()

    def _carry(self):
        selector = selectors.DefaultSelector()
        for conn in self._routes:
            selector.register(conn, selectors.EVENT_READ)
        selector.register(self._stop_r, selectors.EVENT_READ)
        while True:
            for key, _ in selector.select():
                if key.fileobj == self._stop_r:
                    selector.close()
                    return
                try:
                    data = key.fileobj.recv(4096)
                except OSError:  # a machine that went
                    data = b""
                name, receiver = self._routes[key.fileobj]
                if not data:
                    selector.unregister(key.fileobj)
                    continue
                with self._lock:
                    self._sent[name] += data
                try:
                    if receiver is not None:
                        receiver.sendall(data)
                except OSError:  # the far machine went: the bytes are lost, as on a cable
                    pass

    def take(self, port):
        """All that PORT sent since the last take."""
        with self._lock:
            sent, self._sent[port] = self._sent[port], b""
        return sent

    def stop(self):
        if self._thread:
            os.write(self._stop_w, b"x")
            self._thread.join()
        os.close(self._stop_r)
        os.close(self._stop_w)


class Lab:
    """Machines booted together, each a Vm named and reached by its role
    (lab.pc), with the Wiring between their ports as .line.

    MACHINES maps each role to its Machine and the packages to install;
    WIRES lists the (sending port, receiving port) pairs, as "role:port"."""

    def __init__(self, machines, wires):
        self.vms = {}
        self.line = None
        try:
            # All start before any is waited for, so that they boot at once.
            for role, (machine, debs) in machines.items():
                self.vms[role] = Vm(machine, debs, name=role)
                self.vms[role].start()
            self.line = Wiring(*self.vms.values())
            for sender, receiver in wires:
                self.line.route(sender, receiver)
            self.line.start()
            for vm in self.vms.values():
                vm.wait_ready()
        except BaseException:
            self.close()
            raise

    def __getattr__(self, role):
        try:
            return self.__dict__["vms"][role]
        except KeyError:
            raise AttributeError(role) from None

    def close(self):
        if self.line:
            self.line.stop()
        for vm in self.vms.values():
            vm.close()
