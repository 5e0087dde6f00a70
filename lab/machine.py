"""What a machine is: its qemu, its Debian architecture, the devices that
put its serial ports and its console on it, and the kernel it boots
(Machine); the machines that the tests and the board demo use; and the
initramfs that a machine boots from, with the guest's init and the
project's packages. It takes Debian's files from debian_cache.py.
"""

import dataclasses
import shutil
import subprocess
import tempfile
from pathlib import Path

from debian_cache import (VmError, busybox, c_library, command_output, copy_file, flock,
                          merged_path)

GUEST_INIT = Path(__file__).resolve().parent / "guest" / "init"


@dataclasses.dataclass(frozen=True)
class Machine:
    """A kind of machine: its qemu, its Debian architecture, the devices
    that put its serial ports and its console on it (ARGS), the guest
    names of the ports (each a chardev of that id), the console's guest
    name, Debian's kernel flavour that it boots and the modules that the
    guest's init loads. TELNET names the ports that take a break; PTYS
    those served by a host pty opened as a tty (qemu's serial chardev),
    whose carrier the guest sees down; PIPES those served by a pair of
    FIFOs (qemu's pipe chardev), whose outgoing one holds a page: a far end
    that stops reading holds the UART's own FIFO, as CTS holds a chip that
    obeys it; MONITOR gives it qemu's monitor, for unplugging a device;
    CMDLINE is more of the kernel's command line."""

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
    pipes: tuple = ()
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
        # root's name, as every system has it, for the lines that name a file's owner.
        (root / "etc/passwd").write_text("root:x:0:0:root:/root:/bin/sh\n")
        (root / "etc/group").write_text("root:x:0:\n")
        shutil.copy(busybox(arch), root / "usr/bin")
        shutil.copytree(c_library(arch), root, symlinks=True, dirs_exist_ok=True)
        shutil.copy(flock(arch), root / "usr/bin")
        for source, target in modules:
            copy_file(source, root / merged_path(target))
        (root / "modules").write_text("".join(f"/{target}\n" for _, target in modules))
        for folder, deb in debs.items():
            (root / folder.lstrip("/")).mkdir(parents=True, exist_ok=True)
            command_output(["dpkg-deb", "-x", str(deb), str(root / folder.lstrip("/"))],
                 f"cannot unpack {deb}")
        shutil.copy(GUEST_INIT, root / "init")
        files = subprocess.run(["find", "."], cwd=tmp, capture_output=True, check=True).stdout
        with open(path, "wb") as archive:
            cpio = subprocess.run(["cpio", "--quiet", "-o", "-H", "newc", "-R", "0:0"], cwd=tmp,
                                  input=files, stdout=archive, stderr=subprocess.PIPE)
        if cpio.returncode != 0:
            raise VmError(f"cpio could not write {path}: {cpio.stderr.decode().strip()}")
