// receiver: collect one DEV_STR from the serial port, however the reads split
// it, and print its three fields.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "dev_str.h"
#include "port.h"
#include "report.h"

// Fixed at build time (RECEIVER_DEVICE); nothing at run time can change it.
constexpr char portPath[] = PORT_PATH;
constexpr char programName[] = "receiver";

static DEV_STR sBuf;

// A port in canonical mode delivers nothing until a newline comes, so a bare
// record seems to hang the receiver: say so once. No setting is changed.
static void canonical_note(int fd)
{
    termios tio;
    if (tcgetattr(fd, &tio) == 0 && (tio.c_lflag & ICANON))
        fprintf(stderr,
                "%s: %s is in canonical mode: a record arrives only when a newline follows it; "
                "to set the port raw: stty -F %s raw -echo\n",
                programName, portPath, portPath);
}

// Why a read of 0 bytes ends collecting, or nullptr when the next read may
// still deliver: a terminal that is up returns 0 on a timeout, but one that
// has hung up, or a file or FIFO at its end, will return 0 forever.
static const char *input_ended(int fd)
{
    if (!isatty(fd))
        // A hung-up terminal refuses even this request, with EIO.
        return errno == EIO ? "line hung up" : "end of input";
    pollfd pfd = {fd, POLLIN, 0};
    if (poll(&pfd, 1, 0) > 0 && (pfd.revents & POLLHUP))
        return "line hung up";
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
    poll(&pfd, 1, -1);
}

// Print a field up to its width or its first zero byte. Bytes from the wire
// other than printable ASCII are shown as \xNN, so a peer cannot send escape
// sequences to the console.
template <std::size_t N> static void key_print(const char (&field)[N])
{
    constexpr char hex[] = "0123456789abcdef";
    char text[4 * N + 1] = {}; // room for every byte escaped, and the zero
    char *end = text;
    for (std::size_t i = 0; i < N && field[i] != '\0'; i++) {
        unsigned char c = static_cast<unsigned char>(field[i]);
        if (c >= 0x20 && c <= 0x7e) {
            *end++ = static_cast<char>(c);
        } else {
            *end++ = '\\';
            *end++ = 'x';
            *end++ = hex[c >> 4];
            *end++ = hex[c & 0xf];
        }
    }
    report("KEY : %s \n", text);
}

int main()
{
    // Send each report line as it is printed.
    report_start();

    // Open the port above stdio and locked; a failure, or a port that
    // another program holds, leaves -1, which the first read reports.
    int fp = port_open(programName, portPath, O_RDONLY | O_NOCTTY);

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
        if (fp >= 0)
            close(fp);
        return 1;
    }

    // Warn of a port that holds a record back until a newline.
    canonical_note(fp);

    // Collect the record, asking each read only for the bytes still missing
    // so that nothing past the record is taken from the port. Bytes that never
    // arrive stay zero and print as nothing.
    DEV_STR rBuf = {};
    char *rBytes = reinterpret_cast<char *>(&rBuf);
    int received = 0;
    while (received != len) {
        ssize_t got = read(fp, rBytes + received, static_cast<size_t>(len - received));
        if (got < 0) {
            perror("read fail!");
            break;
        }
        report("read len    [%d]\n", static_cast<int>(got));
        if (got == 0) {
            const char *cause = input_ended(fp);
            if (cause != nullptr) {
                fprintf(stderr, "read fail!: %s\n", cause);
                break;
            }
            input_wait(fp);
        }
        received += static_cast<int>(got);
    }

    // Keep what arrived, complete or not, and print its fields.
    memcpy(&sBuf, &rBuf, sizeof(sBuf));
    key_print(sBuf.key1);
    key_print(sBuf.key2);
    key_print(sBuf.key3);

    // Close the port.
    if (fp >= 0)
        close(fp);

    // Exit 1 unless the whole record arrived and the whole report was seen.
    bool reported = report_delivered(programName);
    return received == len && reported ? 0 : 1;
}
