"""The far end of the null-modem, played by pySerial as a user's script
would: the port opened at 9600 8N1 with pySerial's own defaults.

  write PORT PIECE...  writes each piece in a write of its own, draining the
                       line and pausing between them
  read PORT            prints "ready" once the port is open, then the first
                       17 bytes that arrive and whatever follows them within
                       half a second, as "record B" and "after B", with B
                       as Python writes bytes (b'...')
"""
import os
import sys
import termios
import time

import serial


def main():
    mode, port = sys.argv[1], sys.argv[2]
    # pySerial leaves the port polling (VMIN 0, VTIME 0) when it closes it;
    # the null-modem is shared with later cases, so its settings go back.
    keeper = os.open(port, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    found = termios.tcgetattr(keeper)
    try:
        session(mode, port)
    finally:
        termios.tcsetattr(keeper, termios.TCSANOW, found)
        os.close(keeper)


def session(mode, port):
    with serial.Serial(port, 9600, timeout=5) as line:
        if mode == "write":
            for piece in sys.argv[3:]:
                line.write(piece.encode("ascii"))
                line.flush()
                time.sleep(0.3)
        elif mode == "read":
            # Opening flushes the input, so the sender starts after this.
            print("ready", flush=True)
            record = line.read(17)
            line.timeout = 0.5
            after = line.read(64)
            print("record", record)
            print("after", after)
        else:
            sys.exit("usage: pyserial_peer.py write PORT PIECE... | read PORT")


main()
