/* The least that a reader of one record can do, as the bench's floor: open
 * the port, read until 17 bytes have come, write them out.
 * Usage: min_reader PORT */
#include <fcntl.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    char record[17];
    size_t got = 0;
    int fd;

    if (argc != 2 || (fd = open(argv[1], O_RDONLY | O_NOCTTY)) < 0)
        return 1;
    while (got < sizeof(record)) {
        ssize_t n = read(fd, record + got, sizeof(record) - got);
        if (n <= 0)
            return 1;
        got += (size_t)n;
    }
    return write(STDOUT_FILENO, record, sizeof(record)) == (ssize_t)sizeof(record) ? 0 : 1;
}
