"""USB serial: an FTDI adapter on ftdi_sio, receiving, sending, unplugged
and gone; a board's gadget serial (g_serial) and its host's side
(cdc-acm), both ways, with a prober on the host's side, and the gadget
taken away. The packages built for the USB ports are in /opt, each in a
folder named by its ports. Its suites: usb-pc, usb-board.
"""

import time

from expected import (HUNG_UP, RECORD, expect_received, expect_sent, key_lines, no_port_line,
                      read_counts, read_line, receiver_header, sender_refused, sharers_line)
from guest import (GADGET_RAW, RAW, bytes_read, command_of, eventually, guest_pid, held,
                   held_input, program, receiver_start, stty, succeeds, usb_ports_set)
from machine import USB_BOARD, USB_PC


def adapter_receives(s, check):
    usb_ports_set(s.vm, RAW, "ttyUSB0")
    s.line.take("vm:ttyUSB0")
    receiver_start(s.vm, command=program("ttyUSB0-ttyUSB0", "receiver"))
    s.vm.ports["ttyUSB0"].sendall(RECORD.encode())
    expect_received(check, s.vm.result("receiver"))
    check.equal("sent back along the line", s.line.take("vm:ttyUSB0"), b"")


def adapter_sends(s, check):
    usb_ports_set(s.vm, RAW, "ttyUSB0")
    s.line.take("vm:ttyUSB0")
    expect_sent(check, s.vm.run("sender", program("ttyUSB0-ttyUSB0", "sender")))
    check.equal("on the line", s.line.take("vm:ttyUSB0"), RECORD.encode())


def gadget_link(sending, receiving):
    """The record from the sender on SENDING to the receiver on RECEIVING,
    the two sides of one gadget link. A holder keeps the receiving port
    open, so that whatever crossed after the record stays there to be seen;
    the receiver names it only if the record takes 2 s to come."""
    ports = f"{sending}-{receiving}"

    def case(s, check):
        usb_ports_set(s.vm, GADGET_RAW, sending, receiving)
        with held(s.vm, receiving) as holder:
            receiver_start(s.vm, command=program(ports, "receiver"))
            expect_sent(check, s.vm.run("sender", program(ports, "sender")))
            expect_received(check, s.vm.result("receiver"),
                            ("", sharers_line("receiver", receiving, (holder, "sleep"))))
            stty(s.vm, receiving, "min 0 time 5")
            check.equal("after the record", held_input(s.vm, receiving), b"")
    return case


def prober_on_the_hosts_port(s, check):
    # As ModemManager opens each new ttyACM port and writes AT commands to
    # it: the host's sender names it, and its bytes reach the board first.
    usb_ports_set(s.vm, GADGET_RAW, "ttyACM0", "ttyGS0")
    with held(s.vm, "ttyGS0"):
        s.vm.sh("start prober sh -c 'exec 3<>/dev/ttyACM0; printf \"AT\\r\" >&3;"
                " exec sleep 600'")
        prober = guest_pid(s.vm, "prober")
        eventually(s.vm, "the prober has written", lambda: command_of(s.vm, prober) == "sleep")
        expect_sent(check, s.vm.run("sender", program("ttyACM0-ttyGS0", "sender")),
                    sharers_line("sender", "ttyACM0", (prober, "sleep")))
        stty(s.vm, "ttyGS0", "min 0 time 5")
        check.equal("at the board's side", held_input(s.vm, "ttyGS0"), b"AT\r" + RECORD.encode())
        s.vm.sh(f"kill {prober}")
        s.vm.result("prober")


def unplug(s, check):
    check.equal("the monitor's answer", s.vm.monitor("device_del ftdi"), "")


def gadget_remove(s, check):
    s.vm.sh("rmmod g_serial")


def gone_while_waiting(ports, settings, sent, take_away, reads=None):
    """The receiver of the package for PORTS, on its port set to SETTINGS,
    has the bytes SENT from the far end (a gadget's) when TAKE_AWAY(s,
    check) takes the port from under it: it shows what came, says that
    the line hung up, and exits 1. READS, where given, are its read lines'
    counts; a hung-up port's reads deliver nothing, and the first such
    read is shown."""
    def case(s, check):
        sending, receiving = ports.split("-")
        usb_ports_set(s.vm, settings, *dict.fromkeys((sending, receiving)))
        receiver_start(s.vm, command=program(ports, "receiver"))
        if sent:
            s.vm.sh(f"printf {sent} >/dev/{sending}")
            eventually(s.vm, f"{len(sent)} bytes read", lambda: bytes_read(s.vm) == len(sent))
        taken = time.monotonic()
        take_away(s, check)
        received = s.vm.result("receiver")
        check.measure(f"the receiver ended {time.monotonic() - taken:.2f} s after the port went")
        counts = read_counts(received.out) if reads is None else reads
        keys = (sent[:3], sent[3:13], sent[13:17])
        check.equal("receiver's stdout", received.out,
                    receiver_header() + "".join(map(read_line, counts)) + key_lines(*keys))
        check.equal("receiver's reads in all", sum(read_counts(received.out)), len(sent))
        check.equal("receiver's stderr", received.err, HUNG_UP)
        check.equal("receiver's exit status", received.status, 1)
    return case


def adapter_gone(s, check):
    eventually(s.vm, "/dev/ttyUSB0 goes", lambda: succeeds(s.vm, "test ! -e /dev/ttyUSB0"))
    sender_refused(check, s.vm.run("sender", program("ttyUSB0-ttyUSB0", "sender")),
                   no_port_line("sender", "ttyUSB0"))


def usb_pc_setup(usb_deb, gadget_deb, host_deb):
    return ({"vm": (USB_PC, {"/opt/ttyUSB0-ttyUSB0": usb_deb, "/opt/ttyGS0-ttyACM0": gadget_deb,
                             "/opt/ttyACM0-ttyGS0": host_deb})}, [])


def usb_board_setup(gadget_deb):
    return {"vm": (USB_BOARD, {"/opt/ttyGS0-ttyACM0": gadget_deb})}, []


SUITES = {
    "usb-pc": (usb_pc_setup, [
        ("an FTDI adapter receives", adapter_receives),
        ("an FTDI adapter sends", adapter_sends),
        ("a board's gadget to its host", gadget_link("ttyGS0", "ttyACM0")),
        ("a host to a board's gadget", gadget_link("ttyACM0", "ttyGS0")),
        ("a prober on the host's port, as ModemManager", prober_on_the_hosts_port),
        ("the adapter unplugged while the receiver waits",
         gone_while_waiting("ttyUSB0-ttyUSB0", RAW, "", unplug, reads=[0])),
        ("the sender when the adapter is gone", adapter_gone),
        ("the gadget taken away after 5 bytes",
         gone_while_waiting("ttyGS0-ttyACM0", GADGET_RAW, "12345", gadget_remove))]),
    "usb-board": (usb_board_setup, [
        ("the board's gadget to its host", gadget_link("ttyGS0", "ttyACM0"))]),
}
