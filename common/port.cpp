// flock() is BSD, not POSIX, and the line's error counts, exclusive mode
// and modem lines are Linux's requests: this file alone asks the system
// for them, so the rest of the build stays strictly POSIX.
#define _DEFAULT_SOURCE

#include "port.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/serial.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lock_file.h"

// Said of a port in exclusive mode, whether the kernel refused the open or
// let root's through.
constexpr char exclusiveHeld[] =
    "another program holds the port in exclusive mode (as screen does)";

// Moves FD above stderr if it is 0, 1 or 2; -1 if it cannot.
static int fd_above_stdio(int fd)
{
    if (fd < 0 || fd > STDERR_FILENO)
        return fd;
    int high = fcntl(fd, F_DUPFD, STDERR_FILENO + 1);
    int saved = errno;
    close(fd);
    errno = saved;
    return high;
}

// True when LINE of /etc/group or /etc/passwd is that of ID, which both
// give third; its name then goes to NAME.
static bool id_line_match(const char *line, unsigned long id, char *name, size_t size)
{
    const char *nameEnd = strchr(line, ':');
    const char *idStart = nameEnd != nullptr ? strchr(nameEnd + 1, ':') : nullptr;
    if (idStart == nullptr || idStart[1] < '0' || idStart[1] > '9')
        return false;
    char *idEnd = nullptr;
    unsigned long lineId = strtoul(idStart + 1, &idEnd, 10);
    if (*idEnd != ':' || lineId != id)
        return false;
    snprintf(name, size, "%.*s", static_cast<int>(nameEnd - line), line);
    return true;
}

// The name of ID in the database FILE (/etc/group, /etc/passwd) into NAME,
// read in pieces so that nothing goes on the heap; its number where it is
// not there.
static void id_name(const char *file, unsigned long id, char *name, size_t size)
{
    int fd = open(file, O_RDONLY | O_NOCTTY | O_CLOEXEC);
    char line[256]; // the name and the id come first; a longer line is cut
    size_t length = 0;
    char piece[1024];
    bool found = false;
    ssize_t got = 0;
    while (fd >= 0 && !found && (got = read(fd, piece, sizeof(piece))) > 0) {
        for (ssize_t i = 0; i < got && !found; i++) {
            if (piece[i] != '\n') {
                if (length < sizeof(line) - 1)
                    line[length++] = piece[i];
                continue;
            }
            line[length] = '\0';
            length = 0;
            found = id_line_match(line, id, name, size);
        }
    }
    line[length] = '\0';
    found = found || id_line_match(line, id, name, size);
    if (fd >= 0)
        close(fd);
    if (!found)
        snprintf(name, size, "%lu", id);
}

// True when this process has the group GID.
static bool in_group(gid_t gid)
{
    gid_t groups[256];
    int count = getgroups(sizeof(groups) / sizeof(groups[0]), groups);
    if (count < 0) // more groups than that: it may well be one of them
        return true;
    for (int i = 0; i < count; i++)
        if (groups[i] == gid)
            return true;
    return getegid() == gid;
}

// MODE as ls shows it: "crw-rw----".
static void mode_text(mode_t mode, char (&text)[11])
{
    text[0] = '-';
    if (S_ISCHR(mode))
        text[0] = 'c';
    else if (S_ISDIR(mode))
        text[0] = 'd';
    else if (S_ISFIFO(mode))
        text[0] = 'p';
    constexpr char letters[] = "rwx";
    for (int bit = 0; bit < 9; bit++)
        text[1 + bit] = (mode & (0400 >> bit)) ? letters[bit % 3] : '-';
    text[10] = '\0';
}

// What to say of PATH, whose open with FLAGS was refused (EACCES), after
// the reason, into HINT. Joining the port's group is advised only where
// that group has the access that was refused and the user lacks it, and
// never for root's group or tty, whose ports are logins': joining tty would
// open every terminal to the user.
static void access_hint(const char *path, int flags, char *hint, size_t size)
{
    struct stat st;
    if (stat(path, &st) != 0)
        return;
    char group[64];
    id_name("/etc/group", st.st_gid, group, sizeof(group));
    char mode[11];
    mode_text(st.st_mode, mode);
    int access = flags & O_ACCMODE;
    mode_t needed = (access != O_WRONLY ? S_IRGRP : 0) | (access != O_RDONLY ? S_IWGRP : 0);
    if (strcmp(group, "tty") == 0) {
        snprintf(hint, size, ": a login is on the port (its group is tty, its mode %s)", mode);
    } else if (st.st_gid != 0 && (st.st_mode & needed) == needed && !in_group(st.st_gid)) {
        snprintf(hint, size,
                 ": the port belongs to the group %s; to join it: sudo usermod -aG %s $USER, "
                 "then log in again",
                 group, group);
    } else {
        char owner[64];
        id_name("/etc/passwd", st.st_uid, owner, sizeof(owner));
        snprintf(hint, size, ": the port's owner is %s, its group %s, its mode %s", owner, group,
                 mode);
    }
}

// Says on stderr why PATH could not be opened with FLAGS (ERR), and what
// to do where the cause is plain.
static void open_failure_say(const char *program, const char *path, int flags, int err)
{
    char hint[256] = "";
    if (err == EACCES)
        access_hint(path, flags, hint, sizeof(hint));
    else if (err == ENOENT)
        snprintf(hint, sizeof(hint),
                 ": check the port's name, and that its adapter or cable is plugged in");
    else if (err == EBUSY)
        snprintf(hint, sizeof(hint), ": %s", exclusiveHeld);
    fprintf(stderr, "%s: %s: %s%s\n", program, path, strerror(err), hint);
}

// True when the open port FD is in exclusive mode (TIOCEXCL, as screen sets
// it): the kernel refuses every other open but root's, and root's would
// then share the port with its holder.
static bool port_exclusive(int fd)
{
#ifdef TIOCGEXCL
    int exclusive = 0;
    return ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive != 0;
#else
    (void)fd;
    return false;
#endif
}

int port_open(const char *program, const char *path, int flags)
{
    // minicom and cu take no flock: they keep a port by a lock file.
    if (lock_file_held(program, path))
        return -1;
    // A terminal that honours modem control blocks a plain open until a
    // carrier comes, which may be never: it is opened without waiting, and
    // reads and writes then block as before. A FIFO's open still waits for
    // its other end.
    struct stat st;
    bool device = stat(path, &st) == 0 && S_ISCHR(st.st_mode);
    int fd = fd_above_stdio(open(path, device ? flags | O_NONBLOCK : flags));
    if (fd < 0) {
        open_failure_say(program, path, flags, errno);
        return -1;
    }
    if (device)
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    // Each byte that arrives goes to one reader only: taking a port that
    // another program reads or writes would split or mix its data. Without
    // locks (a file system that has none) the port is used as before.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        fprintf(stderr, "%s: %s: another program holds the port\n", program, path);
        close(fd);
        return -1;
    }
    if (port_exclusive(fd)) {
        fprintf(stderr, "%s: %s: %s\n", program, path, exclusiveHeld);
        close(fd);
        return -1;
    }
    // The lock file comes last, so that a peer that finds it finds the
    // port taken; one that took it in the meantime keeps the port.
    if (!lock_file_take(program, path)) {
        close(fd);
        return -1;
    }
    return fd;
}

void port_close(int fd)
{
    if (fd >= 0)
        close(fd);
    lock_file_release();
}

void port_carrier_note(const char *program, const char *path, int fd)
{
#ifdef TIOCMGET
    // The modem lines first: a pty, a FIFO or a file has none, and a port
    // with its carrier up needs no more.
    int lines = 0;
    termios tio;
    if (ioctl(fd, TIOCMGET, &lines) != 0 || (lines & TIOCM_CD) || tcgetattr(fd, &tio) != 0 ||
        (tio.c_cflag & CLOCAL))
        return;
    fprintf(stderr,
            "%s: %s honours modem control and has no carrier (DCD low): if a carrier comes and "
            "then drops, the port hangs up and its reads and writes fail; to turn modem control "
            "off: stty -F %s clocal\n",
            program, path, path);
#else
    (void)program;
    (void)path;
    (void)fd;
#endif
}

bool port_errors_read(int fd, LINE_ERRORS *counts)
{
#ifdef TIOCGICOUNT
    // Reads the counts and changes no setting; a pty or a FIFO refuses it.
    serial_icounter_struct icount = {};
    if (ioctl(fd, TIOCGICOUNT, &icount) != 0)
        return false;
    counts->framing = icount.frame;
    counts->parity = icount.parity;
    counts->overrun = static_cast<long>(icount.overrun) + icount.buf_overrun;
    counts->breaks = icount.brk;
    return true;
#else
    (void)fd;
    (void)counts;
    return false;
#endif
}
