#!/usr/bin/env python3
"""The packaged programs on real serial drivers, in virtual machines
(lab/): a PC's 16550As on the 8250 driver, an arm64 board's PL011 and
PCI 16550s, the two on one null-modem, and USB serial: an FTDI adapter on
ftdi_sio, and a board's gadget serial (g_serial) with its host's side
(cdc-acm). Each suite boots its machines once and runs its cases in order;
each case checks the programs' exact lines, their exit statuses and what
crossed the line.

Usage: uart_test.py SUITE WORK_DIR DEB...
  SUITE      one of the names in SUITES below
  WORK_DIR   the folder for the machines' files and sockets
  DEB        the packages that the suite installs, in the order that its
             set-up names them: the default package (for amd64 on a PC,
             arm64 on a board), or one built for other ports

Exits 0 when every case passed, 77 (skipped) when qemu-system is not
installed, and 1 otherwise.
"""

import inspect
import os
import sys
import time
from pathlib import Path

sys.dont_write_bytecode = True  # runs leave the source tree as it was
sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "lab"))
from debian_cache import VmError  # noqa: E402
from vm import QemuMissing  # noqa: E402
from wiring import Lab  # noqa: E402

import flow  # noqa: E402
import line  # noqa: E402
import locks  # noqa: E402
import sharing  # noqa: E402
import usb  # noqa: E402
from expected import Check  # noqa: E402

# The suites: the machines each boots and how their ports are wired (a
# Lab's arguments), and the cases in the order they run. A set-up takes
# the suite's packages, in its own order. Each family's module holds its
# own.
SUITES = {**line.SUITES, **locks.SUITES, **flow.SUITES, **sharing.SUITES, **usb.SUITES}


def main():
    if len(sys.argv) < 3 or sys.argv[1] not in SUITES:
        sys.exit(__doc__)
    name, work = sys.argv[1], Path(sys.argv[2])
    debs = [Path(deb).resolve() for deb in sys.argv[3:]]
    make_setup, cases = SUITES[name]
    wanted = list(inspect.signature(make_setup).parameters)
    if len(debs) != len(wanted):
        sys.exit(f"{name} installs {len(wanted)} packages ({', '.join(wanted)}), "
                 f"not {len(debs)}\n\n{__doc__}")
    work.mkdir(parents=True, exist_ok=True)
    # Socket paths stay short: they are relative to here.
    os.chdir(work)
    start = time.monotonic()
    try:
        suite = Lab(*make_setup(*debs))
    except QemuMissing as missing:
        print(f"SKIP {name}: qemu-system cannot start: {missing}")
        return 77
    except VmError as error:
        print(f"FAIL {name}: the machines did not come up:\n{error}")
        return 1
    print(f"{name}: booted in {time.monotonic() - start:.1f} s")
    failed = 0
    try:
        for title, case in cases:
            check = Check()
            began = time.monotonic()
            try:
                case(suite, check)
            except VmError as error:
                check.failures.append(str(error))
            took = time.monotonic() - began
            if check.failures:
                failed += 1
                print(f"FAIL {title} ({took:.1f} s)")
                for failure in check.failures:
                    print("  " + failure.replace("\n", "\n  "))
            else:
                measured = "".join(f"; {text}" for text in check.measured)
                print(f"ok   {title} ({took:.1f} s){measured}")
    finally:
        suite.close()
    print(f"{name}: {len(cases) - failed} of {len(cases)} passed in "
          f"{time.monotonic() - start:.1f} s")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
