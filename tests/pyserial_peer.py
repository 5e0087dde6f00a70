"""The far end of the null-modem, played by pySerial as a user's script
would: the port opened at 9600 8N1 with pySerial's own defaults.

  write PORT PIECE...  writes each piece in a write of its own, draining the
                       line and pausing between them
  read PORT            prints "ready" once the port is open, then the first
                       17 bytes that arrive and whatever follows them within
                       half a second, as "record B" and "after B", with B
                       as Python writes bytes (b'...')
  hold PORT SECONDS    opens the port exclusively (flock), as a terminal
                       program holds its port, prints "held", then reads up
                       to 17 bytes for up to SECONDS and prints "record B"
  try PORT             tries to open the port exclusively and prints
                       "opened", or "refused" when another program holds it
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
    if mode == "hold":
        with serial.Serial(port, 9600, timeout=float(sys.argv[3]), exclusive=True) as line:
            print("held", flush=True)
            print("record", line.read(17))
        return
    if mode == "try":
        try:
            serial.Serial(port, 9600, exclusive=True).close()
            print("opened")
        except serial.SerialException:
            print("refused")
        return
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
            sys.exit("usage: pyserial_peer.py write PORT PIECE... | read PORT"
                     " | hold PORT SECONDS | try PORT")


main()
