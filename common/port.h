// The serial port, on a descriptor of its own and under a lock of its own.
#pragma once

#include <stdint.h>

// Opens the port at PATH with FLAGS; -1 on failure, and PROGRAM says why on
// stderr. The descriptor is never 0, 1 or 2: when stdio is closed (a
// service, a cron job), report lines would otherwise go onto the line, or
// errors into it. The open does not wait for a carrier. The port is locked
// as terminal programs lock theirs, by flock and by lock file; when
// another program holds it (either way, or in exclusive mode), the port is
// left alone, as if it could not be opened.
int port_open(const char *program, const char *path, int flags);

// The command that sets a port, as the remedies name it, in the system's
// own stty (STTY_PORT_FLAG: CMakeLists.txt).
constexpr char sttyOnPort[] = "stty " STTY_PORT_FLAG;

// Closes the port FD (none when -1) and removes its lock files.
void port_close(int fd);

// A terminal port that honours modem control (CLOCAL off) hangs up when a
// carrier that came drops again: PROGRAM says so once on stderr when FD's
// carrier is down, as on a link that has none. No setting is changed.
void port_carrier_note(const char *program, const char *path, int fd);

// What the driver counted of the input that reached the port damaged. The
// counts are the port's since boot: only a rise between two readings tells
// of the bytes between them.
// The kernel keeps each as an unsigned 32-bit counter, which wraps.
struct LINE_ERRORS {
    uint32_t framing;
    uint32_t parity;
    uint32_t overrun;    // in the UART's FIFO
    uint32_t bufOverrun; // in the driver's buffer
    uint32_t breaks;
};

// Reads the port's counts into COUNTS; false where neither the port nor
// the system keeps them (a pty, a FIFO, a file, a system other than Linux).
bool port_errors_read(int fd, LINE_ERRORS *counts);

// Whether the port FD's UART has sent all that it was handed, as its line
// status register says when asked: only a UART whose type the kernel
// names (the 8250's, a PL011) is asked, for a USB adapter's answer
// (ftdi_sio's) is the status it last reported, up to 16 ms old. True where
// the port cannot tell (a pty, a USB adapter, a system other than Linux).
bool port_transmitter_empty(int fd);
