// The reasons of a failed open, and the hints that go with them: the
// port's group and the user's, read with nothing on the heap. POSIX alone.
#include "open_failure.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// True when LINE of /etc/group or /etc/passwd is that of ID, which both
// give third; its name then goes to NAME.
bool id_line_match(const char *line, unsigned long id, char *name, size_t size)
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

// True when this process has the group GID.
bool in_group(gid_t gid)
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
void mode_text(mode_t mode, char (&text)[11])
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
void access_hint(const char *path, int flags, char *hint, size_t size)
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

} // namespace

void id_name(const char *file, unsigned long id, char *name, size_t size)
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

void open_failure_say(const char *program, const char *path, int flags, int err)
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
