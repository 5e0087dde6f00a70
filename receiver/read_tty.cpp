// receiver: collect one DEV_STR from the serial port, however the reads split
// it, and print its three fields.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include "clock.h"
#include "dev_str.h"
#include "extras.h"
#include "lock_file.h"
#include "parse.h"
#include "port.h"
#include "port_sharers.h"
#include "report.h"
#include "signal_catch.h"
#include "text.h"

// Fixed at build time (RECEIVER_DEVICE); nothing at run time can change it.
constexpr char portPath[] = PORT_PATH;
constexpr char programName[] = "receiver";

static DEV_STR sBuf;

// The smaller of A and B, here where C++'s own library is left out.
template <typename T> static T smaller(T a, T b)
{
    return a < b ? a : b;
}

// A record that has not come this long after the open may be going to a
// program that shares the port without a lock; what that means here.
constexpr int sharersDelayMs = 2000;
constexpr char sharersRisk[] = "each byte goes to one reader only, so they may take the record";

// A port in canonical mode delivers nothing until a newline comes, so a bare
// record seems to hang the receiver; a raw port that echoes (`stty raw`
// leaves echo on) sends every byte back down the line, where a login or a
// shell takes it as typed input. Say so once; no setting is changed.
static void mode_note(int fd)
{
    termios tio;
    if (tcgetattr(fd, &tio) != 0)
        return;
    if (tio.c_lflag & ICANON)
        fprintf(stderr,
                "%s: %s is in canonical mode: a record arrives only when a newline follows it; "
                "to set the port raw: %s %s raw -echo\n",
                programName, portPath, sttyOnPort, portPath);
    else if (tio.c_lflag & ECHO)
        fprintf(stderr,
                "%s: %s echoes what it receives: the record goes back to the far end, where a "
                "login or a shell would take it as typed input; to turn echo off: %s %s "
                "-echo\n",
                programName, portPath, sttyOnPort, portPath);
}

// Why a read of 0 bytes ends collecting, or nullptr when the next read may
// still deliver: a terminal that is up returns 0 on a timeout, but one that
// has hung up, or a file or FIFO at its end, will return 0 forever.
constexpr char lineHungUp[] = "line hung up";
static const char *input_ended(int fd)
{
    // A hung-up terminal refuses even this request, with EIO. Asked by
    // tcgetattr(), for musl's isatty() reports every failure as ENOTTY.
    termios mode;
    if (tcgetattr(fd, &mode) != 0)
        return errno == EIO ? lineHungUp : "end of input";
    pollfd pfd = {fd, POLLIN, 0};
    if (poll(&pfd, 1, 0) > 0 && (pfd.revents & POLLHUP))
        return lineHungUp;
    return nullptr;
}

// A port set to poll (VMIN 0, VTIME 0) answers every read at once, so the
// loop would spin: wait for input first. A port set to time out waits in the
// read itself, and a hang-up also ends the wait.
static void input_wait(int fd)
{
    termios tio;
    if (tcgetattr(fd, &tio) != 0 || (tio.c_lflag & ICANON) || tio.c_cc[VMIN] != 0 ||
        tio.c_cc[VTIME] != 0)
        return;
    pollfd pfd = {fd, POLLIN, 0};
    while (poll(&pfd, 1, -1) < 0 && errno == EINTR) {
    }
}

// How long a record that has begun may stay silent before the driver's
// counts are read again. At 50 baud, the slowest rate a port takes, a byte
// takes 0.2 s: a line that still delivers is never cut short.
constexpr int quietMs = 2000;

// How far a driver's counter went from BEFORE to AFTER, as it is kept:
// unsigned 32 bits, which wrap.
static unsigned long long rise(uint32_t after, uint32_t before)
{
    return static_cast<uint32_t>(after - before);
}

// Says on stderr what the driver counted of damaged input since BEFORE,
// and what each kind usually means; true when it counted any. A port set
// to ignore breaks (IGNBRK) drops them, so there they spoil nothing.
static bool damage_note(int fd, const LINE_ERRORS &before)
{
    LINE_ERRORS after;
    if (!port_errors_read(fd, &after))
        return false;
    unsigned long long framing = rise(after.framing, before.framing);
    unsigned long long parity = rise(after.parity, before.parity);
    unsigned long long overrun =
        rise(after.overrun, before.overrun) + rise(after.bufOverrun, before.bufOverrun);
    unsigned long long breaks = rise(after.breaks, before.breaks);
    termios tio;
    if (breaks > 0 && tcgetattr(fd, &tio) == 0 && (tio.c_iflag & IGNBRK))
        breaks = 0;
    if (framing == 0 && parity == 0 && overrun == 0 && breaks == 0)
        return false;

    TEXT<1024> line = {};
    text_format(line, "%s: %s: the record may be damaged:", programName, portPath);
    const char *next = " ";
    if (framing > 0) {
        text_format(line, "%s%llu framing error%s", next, framing, framing == 1 ? "" : "s");
        next = ", ";
    }
    if (parity > 0)
        text_format(line, "%s%llu parity error%s", next, parity, parity == 1 ? "" : "s");
    if (framing > 0 || parity > 0) {
        text_format(line, " (the two ends' speed or format differ: compare %s %s -a on both)",
                    sttyOnPort, portPath);
        next = "; ";
    }
    if (overrun > 0) {
        text_format(line, "%s%llu overrun%s (bytes came faster than they were taken)", next,
                    overrun, overrun == 1 ? "" : "s");
        next = "; ";
    }
    if (breaks > 0)
        text_format(line, "%s%llu break%s (the far end sent a break, or the line was cut)", next,
                    breaks, breaks == 1 ? "" : "s");
    text_format(line, "\n");
    fputs(line.text, stderr);
    return true;
}

// How often the input queue is asked where poll() cannot see it (below).
constexpr int queueCheckMs = 100;

// Milliseconds on the monotonic clock of clock_ns() (clock.h).
static long long clock_ms()
{
    return clock_ns() / nsPerMs;
}

// Waits for the next bytes of a record that has begun, MISSING of them
// still to come, and returns what a read may ask for without waiting for
// more than has come. Each time the line stays quiet for quietMs, the
// driver's counts are read: a rise since BEFORE means the missing bytes
// were lost, and then damage_note has said so and 0 is returned.
static size_t input_next(int fd, size_t missing, const LINE_ERRORS &before)
{
    // poll() calls a port with VTIME 0 readable only once VMIN bytes are
    // queued, but a read of fewer returns as soon as they are there: below
    // VMIN, the queue is asked instead.
    termios tio;
    bool belowMin = tcgetattr(fd, &tio) == 0 && !(tio.c_lflag & ICANON) && tio.c_cc[VTIME] == 0 &&
                    tio.c_cc[VMIN] > missing;
    long long stepMs = belowMin ? queueCheckMs : quietMs;
    for (long long quietSince = clock_ms();;) {
        long long left = quietMs - (clock_ms() - quietSince);
        if (left <= 0) {
            if (damage_note(fd, before))
                return 0;
            quietSince = clock_ms();
            continue;
        }
        // A signal (the look for other programs) only shortens a wait.
        pollfd pfd = {fd, POLLIN, 0};
        int ready = poll(&pfd, 1, static_cast<int>(smaller(stepMs, left)));
        if (ready > 0 || (ready < 0 && errno != EINTR)) // input, a hang-up or a failure
            return missing;
#ifdef HAVE_FIONREAD
        int queued = 0;
        if (ioctl(fd, FIONREAD, &queued) == 0 && queued > 0)
            return smaller(static_cast<size_t>(queued), missing);
#endif
    }
}

// Print a field up to its width or its first zero byte, with every byte
// from the wire that could drive the console escaped.
template <size_t N> static void key_print(const char (&field)[N])
{
    char text[4 * N + 1]; // room for every byte escaped, and the zero
    field_escape(field, N, text, sizeof(text));
    report("KEY : %s \n", text);
}

int main()
{
    // Send each report line as it is printed.
    report_start();

    // Let no signal end the program before its lock files go, and a write
    // past the file size limit fail as any failed write does.
    signals_catch(lock_file_release);

    // Open the port above stdio and locked; a failure, or a port that
    // another program holds, leaves -1, which the first read reports.
    int fp = port_open(programName, portPath, O_RDONLY | O_NOCTTY);

    // Name the programs that have the port open too if the record is not
    // in 2 s from now, wherever the receiver waits then: one that takes its
    // bytes leaves the read below waiting for ever.
    if (fp >= 0)
        sharers_name_later(programName, portPath, fp, sharersRisk, sharersDelayMs);

    // Take the driver's counts of damaged input, to see what the record
    // adds to them.
    LINE_ERRORS before;
    bool counted = port_errors_read(fp, &before);

    // Report the descriptor and the length to collect.
    int len = static_cast<int>(sizeof(DEV_STR));
    report("open : [%d]\n", fp);
    report("len : [%d]\n", len);
    report("------------------\n");
    report("%d\n", fp);
    report("------------------\n");

    // Nobody would see a record taken now: leave it in the port for another
    // reader.
    if (!report_delivered(programName)) {
        sharers_name_cancel();
        port_close(fp);
        return 1;
    }

    // Warn of a port that holds a record back until a newline, that sends
    // it back, or that hangs up when its carrier drops.
    mode_note(fp);
    if (fp >= 0)
        port_carrier_note(programName, portPath, fp);

    // Collect the record, asking each read only for the bytes still missing
    // so that nothing past the record is taken from the port. Bytes that never
    // arrive stay zero and print as nothing. A record that has begun and
    // gone quiet may be one whose missing byte the driver counted lost: then
    // it will never complete, so collecting stops.
    DEV_STR rBuf = {};
    char *rBytes = reinterpret_cast<char *>(&rBuf);
    int received = 0;
    bool damaged = false;
    while (received != len) {
        size_t wanted = static_cast<size_t>(len - received);
        if (counted && received > 0)
            wanted = input_next(fp, wanted, before);
        if (wanted == 0) {
            damaged = true;
            break;
        }
        ssize_t got = read(fp, rBytes + received, wanted);
        if (got < 0) {
            perror("read fail!");
            break;
        }
        report("read len    [%d]\n", static_cast<int>(got));
        if (got == 0) {
            const char *cause = input_ended(fp);
            if (cause != nullptr) {
                // Who took the port over after its hang-up
                // (port_sharers.h), within the watch's bound, which no
                // later look may stretch.
                sharers_name_cancel();
                if (cause != lineHungUp || !sharers_takeover_name(fp))
                    fprintf(stderr, "read fail!: %s\n", cause);
                break;
            }
            input_wait(fp);
        }
        received += static_cast<int>(got);
    }

    // Collecting is over: no look at other programs after this.
    sharers_name_cancel();

    // A record that the line damaged has not arrived as sent.
    damaged = damaged || (counted && damage_note(fp, before));

    // Keep what arrived, complete or not, and print its fields.
    memcpy(&sBuf, &rBuf, sizeof(sBuf));
    key_print(sBuf.key1);
    key_print(sBuf.key2);
    key_print(sBuf.key3);

    // Close the port, and remove its lock files.
    port_close(fp);

    // Exit 1 unless the whole record arrived undamaged and the whole report
    // was seen.
    bool reported = report_delivered(programName);
    return received == len && !damaged && reported ? 0 : 1;
}
