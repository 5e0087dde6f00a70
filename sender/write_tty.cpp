// sender: write one DEV_STR to the serial port, field by field, and report
// every step on standard output.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "clock.h"
#include "dev_str.h"
#include "extras.h"
#include "fd_write.h"
#include "lock_file.h"
#include "port.h"
#include "port_sharers.h"
#include "report.h"
#include "signal_catch.h"

// Fixed at build time (SENDER_DEVICE); nothing at run time can change it.
constexpr char portPath[] = PORT_PATH;
constexpr char programName[] = "sender";

static DEV_STR sBuf;

// What a program that shares the port without a lock means here.
constexpr char sharersRisk[] =
    "what they write goes out on that line too, and may mix with the record";

// Store a text that fills its field exactly, without its terminator. The
// parameter types make a text of the wrong length a compile error.
template <size_t N> static void field_fill(char (&field)[N], const char (&text)[N + 1])
{
    memcpy(field, text, N);
}

// errno of the write that stopped the record; 0 while none did.
static int sWriteErrno = 0;

// One field of the record: its bytes, and its width.
struct FIELD {
    const char *bytes;
    size_t size;
};

// Write one field whole, and report the bytes of it that went out: its
// width, or fewer when a write failed part way, or -1 when none did. A
// field that did not go out whole stops the record, for the next field
// would follow a gap and the receiver, which counts bytes, would take the
// next record's into this one: a field after it is not written, and its
// line shows -1. True when the whole field went out.
static bool field_write(int fd, const FIELD &field, bool stopped)
{
    ssize_t len = -1;
    if (!stopped) {
        len = fd_write_all(fd, field.bytes, field.size);
        if (len != static_cast<ssize_t>(field.size))
            sWriteErrno = errno;
    }
    report("write len : [%d]\n", static_cast<int>(len));
    return len == static_cast<ssize_t>(field.size);
}

// Send the fields of RECORD in order, each whole before the next, whether
// or not the report reaches anyone; the first that does not go out whole
// stops the record. True when all went out.
static bool record_write(int fd, const DEV_STR &record)
{
    const FIELD fields[] = {{record.key1, sizeof(record.key1)},
                            {record.key2, sizeof(record.key2)},
                            {record.key3, sizeof(record.key3)}};
    bool sent = true;
    for (const FIELD &field : fields)
        sent = field_write(fd, field, !sent);
    return sent;
}

// What is left of the record on a line that stopped taking it.
struct UNSENT {
    int queued;  // bytes in the driver's output queue
    bool inUart; // with the queue empty, bytes that the UART holds, uncounted
};

#ifdef HAVE_TIOCOUTQ
constexpr int checksPerSecond = 10;

// The speed of a slow line in baud, where a FIFO's bytes take long to go;
// 0 at 2400 baud and above, and for B0.
static int slow_baud(speed_t speed)
{
    switch (speed) {
    case B50:
        return 50;
    case B75:
        return 75;
    case B110:
        return 110;
    case B134:
        return 134;
    case B150:
        return 150;
    case B200:
        return 200;
    case B300:
        return 300;
    case B600:
        return 600;
    case B1200:
        return 1200;
    case B1800:
        return 1800;
    default:
        return 0;
    }
}

// The checks that the whole record takes on the line at FD's speed, for a
// UART's FIFO may hold all of it once the queue is empty and shows no
// count while it drains: one above 1800 baud.
static int record_checks(int fd)
{
    // A start bit, 8 data bits, a parity bit and 2 stop bits: the longest frame.
    constexpr int recordBits = static_cast<int>(sizeof(DEV_STR)) * 12;
    termios tio;
    int baud = tcgetattr(fd, &tio) == 0 ? slow_baud(cfgetospeed(&tio)) : 0;
    return baud > 0 ? (recordBits * checksPerSecond + baud - 1) / baud : 1;
}

// A write only puts bytes into the driver's output queue: a line that flow
// control has stopped (an XOFF from the far end, or CTS low) takes none of
// them, and a slow one takes them a byte at a time. What is still unsent
// once the queue has not gone down for a second, or, the queue empty, once
// the transmitter has not emptied for a second and the record's time on
// the line; nothing when the line drained, or when the port cannot tell (a
// file, a FIFO, a pty's queue is always 0).
static UNSENT output_stalled(int fd)
{
    constexpr timespec checkInterval = {0, nsPerSecond / checksPerSecond};
    int queued = 0;
    if (ioctl(fd, TIOCOUTQ, &queued) != 0)
        return {0, false};
    bool emptied = queued == 0 && port_transmitter_empty(fd);
    int drainChecks = 0; // the record's, asked once the queue is empty
    for (int unchanged = 0; !emptied;) {
        if (queued == 0 && drainChecks == 0)
            drainChecks = record_checks(fd);
        if (unchanged >= checksPerSecond + (queued == 0 ? drainChecks : 0))
            break;
        nanosleep(&checkInterval, nullptr);
        int now = 0;
        if (ioctl(fd, TIOCOUTQ, &now) != 0)
            return {0, false};
        unchanged = now < queued ? 0 : unchanged + 1;
        emptied = now == 0 && port_transmitter_empty(fd);
        queued = now;
    }
    return {queued, queued == 0 && !emptied};
}

// What holds a stalled line, as far as the port shows it, said after "the
// line is stalled"; and the setting that would let it go, where one would:
// "; to turn WHAT off: stty -F PORT FLAG", in the system's stty (sttyOnPort).
struct STALL {
    const char *cause;
    const char *what;
    const char *flag;
};

// CTS low with hardware flow control on.
constexpr STALL ctsLow = {" by hardware flow control (crtscts), with CTS low: the far end does "
                          "not raise RTS, or the cable carries no RTS/CTS",
                          "it", "-crtscts"};
// Software flow control on.
constexpr STALL xoffLikely = {", likely by an XOFF from the far end (ixon is on)",
                              "software flow control", "-ixon"};
// Hardware flow control on, with CTS not seen low.
constexpr STALL driverCrtscts = {
    ": the driver holds the output, with crtscts on and CTS not seen low", nullptr, nullptr};
// Neither crtscts nor ixon on.
constexpr STALL driverAlone = {": the driver holds the output, with neither crtscts nor ixon on",
                               nullptr, nullptr};

// What holds the output of FD.
static const STALL &stall_cause(int fd)
{
    termios tio;
    if (tcgetattr(fd, &tio) != 0)
        return driverAlone;
#if defined(CRTSCTS) && defined(HAVE_TIOCMGET)
    int lines = 0;
    if ((tio.c_cflag & CRTSCTS) && ioctl(fd, TIOCMGET, &lines) == 0 && !(lines & TIOCM_CTS))
        return ctsLow;
#endif
    if (tio.c_iflag & IXON)
        return xoffLikely;
#ifdef CRTSCTS
    if (tio.c_cflag & CRTSCTS)
        return driverCrtscts;
#endif
    return driverAlone;
}

// Says what of the record stays unsent on FD, as UNSENT tells, and what
// holds it, with the setting that would let it go.
static void stall_say(int fd, const UNSENT &unsent)
{
    const STALL &stall = stall_cause(fd);
    char remedy[sizeof(portPath) + 64] = "";
    if (stall.flag != nullptr)
        snprintf(remedy, sizeof(remedy), "; to turn %s off: %s %s %s", stall.what, sttyOnPort,
                 portPath, stall.flag);
    if (unsent.inUart)
        fprintf(stderr,
                "%s: %s: bytes of the record still unsent in the UART: the line is stalled%s%s\n",
                programName, portPath, stall.cause, remedy);
    else
        fprintf(stderr, "%s: %s: %d %s still unsent: the line is stalled%s%s\n", programName,
                portPath, unsent.queued, unsent.queued == 1 ? "byte" : "bytes", stall.cause,
                remedy);
}
#else
// Without TIOCOUTQ no port tells what it still holds: nothing is seen
// stalled, and nothing is said.
static UNSENT output_stalled(int)
{
    return {0, false};
}

static void stall_say(int, const UNSENT &)
{
}
#endif

int main(int argc, char *argv[])
{
    (void)argv;
    // Send each report line as it is printed.
    report_start();

    // Let no signal end the program before its lock files go, and a write
    // past the file size limit fail as any failed write does.
    signals_catch(lock_file_release);

    // Open the port before any output, above stdio and locked; a failure,
    // or a port that another program holds, leaves -1, which every write
    // below then reports.
    int fp = port_open(programName, portPath, O_WRONLY | O_NOCTTY);

    // Report the argument count and the descriptor.
    report("argc [%d]\n", argc);
    report("fp [%d]\n", fp);

    // `sender /dev/ttyUSB0` still writes to the built-in port: say so.
    if (argc > 1)
        fprintf(stderr,
                "%s: arguments are not read: the port is %s, set when the program was built "
                "(-DSENDER_DEVICE)\n",
                programName, portPath);

    // Warn of a port that hangs up when its carrier drops.
    if (fp >= 0)
        port_carrier_note(programName, portPath, fp);

    // Build the record: on the wire it reads 12345678901234567.
    field_fill(sBuf.key1, "123");
    field_fill(sBuf.key2, "4567890123");
    field_fill(sBuf.key3, "4567");

    // Report the record size.
    report("sizeof(DEV_STR) : [%d]\n", static_cast<int>(sizeof(DEV_STR)));

    // Send the fields in order; the first that does not go out whole stops the record.
    bool sent = record_write(fp, sBuf);

    // Say why a field did not go out whole (no UART behind a COM port: EIO).
    if (fp >= 0 && sWriteErrno != 0)
        fprintf(stderr, "%s: %s: write: %s\n", programName, portPath, strerror(sWriteErrno));

    // Hold the port open a second so the line drains before the close.
    // Meanwhile name the programs that share the port without a lock, and
    // a kernel console on it: both put their own bytes on the line.
    long long holdEndNs = clock_ns() + nsPerSecond;
    if (fp >= 0) {
        sharers_name(programName, portPath, fp, sharersRisk);
        sharers_console_note(programName, portPath, fp);
    }
    sleep_until(holdEndNs);

    // A record that never left is a failure, however the writes went. Its
    // bytes still queued are dropped: none of a record reported unsent may
    // go out later, and the last close would otherwise wait for them (30 s
    // on Linux). Those in the UART no flush reaches: the driver clears its
    // FIFO at the port's last close.
    UNSENT unsent = fp >= 0 ? output_stalled(fp) : UNSENT{0, false};
    if (unsent.queued > 0 || unsent.inUart) {
        stall_say(fp, unsent);
        tcflush(fp, TCOFLUSH);
        sent = false;
    }

    // Close the port, and remove its lock files.
    port_close(fp);

    // Exit 1 unless all 17 bytes went out and the whole report was seen.
    bool reported = report_delivered(programName);
    return sent && reported ? 0 : 1;
}
