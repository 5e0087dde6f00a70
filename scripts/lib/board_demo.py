"""The board demo behind scripts/demo --board: a PC and an arm64 board in
virtual machines (lab/), the PC's COM2 wired to the board's PL011.
The board's receiver waits, the PC's sender sends, and both consoles show,
each line labelled with its machine. Exits 0 when both programs did.

Usage: board_demo.py WORK_DIR PC_DEB BOARD_DEB
"""

import os
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "lab"))
sys.dont_write_bytecode = True  # runs leave the source tree as it was
from debian_cache import VmError  # noqa: E402
from machine import BOARD, PC  # noqa: E402
from vm import wait_all  # noqa: E402
from wiring import Lab  # noqa: E402


def say(label, text):
    print(f"{label:<8} | {text}", flush=True)


def shown(vm, command):
    """Sends COMMAND to VM as if typed at its console; its id."""
    say(vm.name, f"# {command}")
    return vm.send(command)


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    work, pc_deb, board_deb = Path(sys.argv[1]), sys.argv[2], sys.argv[3]
    machines = {"pc": (PC, {"/": Path(pc_deb).resolve()}),
                "board": (BOARD, {"/": Path(board_deb).resolve()})}
    work.mkdir(parents=True, exist_ok=True)
    os.chdir(work)  # socket paths stay short
    lab = None
    try:
        say("demo", "booting a PC (16550A UARTs) and an arm64 board (PL011) under qemu")
        lab = Lab(machines, [("pc:ttyS1", "board:ttyAMA0")])
        pc, board = lab.pc, lab.board
        say("demo", "null-modem: the PC's COM2 (/dev/ttyS1) to the board's /dev/ttyAMA0")
        for vm in pc, board:
            vm.on_line = lambda vm, text: say(vm.name, text)
        board.sh("stty -F /dev/ttyAMA0 raw -echo 115200")
        pc.sh("stty -F /dev/ttyS1 raw -echo 115200")

        # The receiver first; the sender once its header shows it waiting.
        receiving = shown(board, "receiver")
        # Bounds for a loaded machine, where an emulated board is slow.
        wait_all([pc, board], lambda: board.transcript.count(b"------------------\n") >= 2,
                 90, "the board's receiver header")
        sending = shown(pc, "sender")
        wait_all([pc, board], lambda: None not in (pc.done(sending), board.done(receiving)),
                 90, "the exchange")
        received, sent = board.done(receiving), pc.done(sending)
        say("demo", f"board's receiver exited with {received}, PC's sender exited with {sent}")
        return 0 if received == 0 and sent == 0 else 1
    except VmError as error:
        say("demo", f"failed: {error}")
        return 1
    except KeyboardInterrupt:
        say("demo", "interrupted")
        return 130
    finally:
        if lab:
            lab.close()


if __name__ == "__main__":
    sys.exit(main())
