"""The counts of one run's system calls that do not vary, held as the bench
holds them (scripts/lib/calls.py): each program of this build run once on
a pty of its own under strace, each count against its held value.
Usage: calls_count_test.py LINKING RECEIVER RECEIVER_PORT SENDER SENDER_PORT
Exits 77 (a skip) where no counts are held for this C library and LINKING."""

import os
import select
import shutil
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts",
                                "lib"))
import calls  # noqa: E402

SKIP = 77


def drained(fd):
    """What the pty master FD holds now."""
    data = b""
    while select.select([fd], [], [], 0.2)[0]:
        data += os.read(fd, 4096)
    return data


def main():
    linking, receiver, receiver_port, sender, sender_port = sys.argv[1:6]
    library = calls.c_library()
    held = calls.CALLS.get((library, linking))
    if held is None:
        print(f"call counts: skipped: no counts held for {library or 'this C library'}, {linking}")
        return SKIP
    if shutil.which("strace") is None:
        print("strace not installed")
        return SKIP
    calls.signals_default()
    missed = []
    for program, (binary, port) in (("receiver", (receiver, receiver_port)),
                                    ("sender", (sender, sender_port))):
        if program not in held:
            continue
        pty = calls.Pty(port)
        try:
            if program == "receiver":
                os.write(pty.master, calls.RECORD)
            counts = calls.traced_calls([binary], timeout=30)
            if program == "sender" and drained(pty.master) != calls.RECORD:
                missed.append(f"{program}: the record did not cross")
        finally:
            pty.close()
        for what, count, expected in calls.rows(held[program], counts):
            if expected is None:
                continue
            ok = count == expected
            print(f"{what.strip()}: {program}: {count}, held {expected}{'' if ok else ' MISSED'}")
            if not ok:
                missed.append(f"{what.strip()}: {program}: {count} where {expected} is held")
    if missed:
        print("missed: " + "; ".join(missed))
        return 1
    return 0


sys.exit(main())
