/* The least that a reader of one record can do while it keeps its port as
 * the receiver does, as the bench's floor for it: the same system calls,
 * with no report. It looks for the port's lock file, opens the port without
 * waiting for a carrier, takes its flock, asks for exclusive mode, catches
 * the signals that would end it, takes the lock file (written aside and
 * linked into place), arms the timer of the look for other openers, asks
 * for the line's error counts, the line settings and the modem lines,
 * reads until 17 bytes have come, writes them out, and lets the port go.
 * Usage: port_reader PORT LOCK_FOLDER */
#define _GNU_SOURCE
#include <fcntl.h>
#include <limits.h>
#include <linux/serial.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

static char lock[PATH_MAX];
static volatile sig_atomic_t locked;

static void lock_release(void)
{
    sigset_t all, before;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &before);
    if (locked)
        unlink(lock);
    locked = 0;
    sigprocmask(SIG_SETMASK, &before, NULL);
}

static void on_signal(int signal)
{
    lock_release();
    raise(signal);
}

static void on_timer(int signal)
{
    (void)signal;
}

static int spared(int signal)
{
    return signal == SIGKILL || signal == SIGSTOP || signal == SIGTSTP || signal == SIGTTIN ||
           signal == SIGTTOU || signal == SIGCONT || signal == SIGCHLD || signal == SIGURG ||
           signal == SIGWINCH;
}

int main(int argc, char **argv)
{
    char target[PATH_MAX], temp[PATH_MAX], pid[16], record[17];
    struct stat st;
    struct sigaction action = {0}, timer_action = {0};
    struct sigevent event = {0};
    struct itimerspec when = {{0, 0}, {2, 0}};
    struct serial_icounter_struct counts;
    struct termios tio;
    sigset_t all, before;
    timer_t timer;
    ssize_t length;
    size_t got = 0;
    int fd, file, lines, exclusive = 0, signal;

    if (argc != 3 || (length = readlink(argv[1], target, sizeof(target) - 1)) < 0)
        return 1;
    target[length] = '\0';
    snprintf(lock, sizeof(lock), "%s/LCK..%s", argv[2], strrchr(target, '/') + 1);
    if (lstat(lock, &st) == 0 || stat(argv[1], &st) != 0)
        return 1;
    if ((fd = open(argv[1], O_RDONLY | O_NOCTTY | O_NONBLOCK)) < 0 ||
        fcntl(fd, F_SETFL, O_RDONLY | O_NOCTTY) != 0 || flock(fd, LOCK_EX | LOCK_NB) != 0 ||
        (ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive))
        return 1;

    action.sa_handler = on_signal;
    action.sa_flags = (int)(SA_RESETHAND | SA_NODEFER);
    for (signal = 1; signal <= SIGRTMAX; signal++)
        if (!spared(signal))
            sigaction(signal, &action, NULL);
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &before);
    snprintf(temp, sizeof(temp), "%s/LTMP.XXXXXX", argv[2]);
    if ((file = mkstemp(temp)) < 0)
        return 1;
    length = snprintf(pid, sizeof(pid), "%10ld\n", (long)getpid());
    if (fchmod(file, 0644) != 0 || write(file, pid, (size_t)length) != length ||
        close(file) != 0 || link(temp, lock) != 0)
        return 1;
    locked = 1;
    unlink(temp);
    sigprocmask(SIG_SETMASK, &before, NULL);

    timer_action.sa_handler = on_timer;
    timer_action.sa_flags = SA_RESTART;
    event.sigev_notify = SIGEV_SIGNAL;
    event.sigev_signo = SIGRTMIN;
    if (sigaction(SIGRTMIN, &timer_action, NULL) != 0 ||
        timer_create(CLOCK_MONOTONIC, &event, &timer) != 0 ||
        timer_settime(timer, 0, &when, NULL) != 0)
        return 1;
    ioctl(fd, TIOCGICOUNT, &counts);
    tcgetattr(fd, &tio);
    ioctl(fd, TIOCMGET, &lines);

    while (got < sizeof(record)) {
        ssize_t n = read(fd, record + got, sizeof(record) - got);
        if (n <= 0)
            return 1;
        got += (size_t)n;
    }
    timer_delete(timer);
    if (write(STDOUT_FILENO, record, sizeof(record)) != (ssize_t)sizeof(record))
        return 1;
    close(fd);
    lock_release();
    return 0;
}
