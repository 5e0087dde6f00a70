// receiver: collect one DEV_STR from the serial port, however the reads split
// it, and print its three fields.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "dev_str.h"

// Fixed at build time (RECEIVER_DEVICE); nothing at run time can change it.
constexpr char portPath[] = PORT_PATH;

static DEV_STR sBuf;

// Report lines must reach a pipe or a file as they are printed, ahead of any
// error on stderr; the buffer is static because nothing here goes on the heap.
static char stdoutBuf[BUFSIZ];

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
    printf("KEY : %s \n", text);
}

int main()
{
    // Line-buffer stdout: each report line leaves as soon as it is printed.
    setvbuf(stdout, stdoutBuf, _IOLBF, sizeof(stdoutBuf));

    // Open the port; a failure leaves -1, which the first read reports.
    int fp = open(portPath, O_RDONLY | O_NOCTTY);

    // Report the descriptor and the length to collect.
    int len = static_cast<int>(sizeof(DEV_STR));
    printf("open : [%d]\n", fp);
    printf("len : [%d]\n", len);
    printf("------------------\n");
    printf("%d\n", fp);
    printf("------------------\n");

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
        printf("read len    [%d]\n", static_cast<int>(got));
        if (got == 0) {
            const char *cause = input_ended(fp);
            if (cause != nullptr) {
                fprintf(stderr, "read fail!: %s\n", cause);
                break;
            }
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

    // Exit 1 unless the whole record arrived.
    return received == len ? 0 : 1;
}
