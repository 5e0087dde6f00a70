"""The counts of one run's system calls that do not vary, held as the bench
holds them (scripts/lib/calls.py): each program of this build run once on
a pty of its own under strace, the sender in a pid namespace of its own,
each count against its held value.
Usage: calls_count_test.py LIBRARY LINKING RECEIVER RECEIVER_PORT SENDER SENDER_PORT
LIBRARY is "glibc", or "musl VERSION". Where no counts are held for this C
library and LINKING, it prints the entry it measured, to be written into
calls.py, and exits 77 (a skip)."""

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


def measured(program, binary, port, within):
    """Each count of ROWS of one run of PROGRAM's BINARY on a pty linked at
    PORT, started under strace by WITHIN; None where the record did not
    cross."""
    pty = calls.Pty(port)
    try:
        if program == "receiver":
            os.write(pty.master, calls.RECORD)
        counts = calls.traced_calls([binary], timeout=30, within=within)
        if program == "sender" and drained(pty.master) != calls.RECORD:
            return None
    finally:
        pty.close()
    return calls.counted(counts)


def main():
    built_on, linking, receiver, receiver_port, sender, sender_port = sys.argv[1:7]
    library = calls.c_library(built_on)
    if shutil.which("strace") is None:
        print("call counts: skipped: strace not installed")
        return SKIP
    calls.signals_default()
    within, why = calls.own_processes()
    runs = {}
    for program, binary, port, prefix in (("receiver", receiver, receiver_port, ()),
                                          ("sender", sender, sender_port, within or ())):
        runs[program] = measured(program, binary, port, prefix)
        if runs[program] is None:
            print(f"missed: {program}: the record did not cross")
            return 1
    # The sender's whole walk is left out where it walked every process.
    entry = {program: {key: runs[program][key] for key in keys
                       if within or program != "sender" or key not in calls.WHOLE_WALK}
             for program, keys in calls.HELD_ROWS.items()}
    measured_entry = (f"measured here, to hold in CALLS of scripts/lib/calls.py once understood:\n"
                      f"    ({library!r}, {linking!r}): {entry!r},")
    held = calls.CALLS.get((library, linking))
    if held is None:
        print(f"call counts: skipped: no counts held for {library or 'this C library'}, {linking};"
              f" {measured_entry}")
        return SKIP
    missed = []
    for program, keys in calls.HELD_ROWS.items():
        for key in keys:
            if key not in held.get(program, {}):
                missed.append(f"{key}: {program}: no count held")
                continue
            if program == "sender" and key in calls.WHOLE_WALK and within is None:
                print(f"{key}: sender: not held: its look walks every process, for {why}")
                continue
            count, expected = runs[program][key], held[program][key]
            ok = count == expected
            print(f"{key}: {program}: {count}, held {expected}{'' if ok else ' MISSED'}")
            if not ok:
                missed.append(f"{key}: {program}: {count} where {expected} is held")
    if missed:
        print("missed: " + "; ".join(missed))
        print(measured_entry)
        return 1
    return 0


sys.exit(main())
