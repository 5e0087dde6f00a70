#include "lock_file.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "fd_write.h"
#include "open_failure.h"
#include "parse.h"
#include "proc_files.h"
#include "signal_catch.h"
#include "text.h"

namespace
{

// Set when the program is built: /var/lock, which Debian links to /run/lock.
// Every local user may write there, so nothing found in it is trusted: a
// link is never followed, and only a regular file can hold a port.
constexpr char lockPrefix[] = LOCK_FOLDER "/LCK..";
constexpr char tempTemplate[] = LOCK_FOLDER "/LTMP.XXXXXX";

// A port has up to two names: its device's (FHS, cu), and minicom's for the
// path as given, when that is another.
constexpr int nameCount = 2;
char sLockPaths[nameCount][sizeof(lockPrefix) + PATH_MAX];
int sNames = 0;

// What the signal handler removes: the lock files taken, and the file
// written to be linked into place.
volatile sig_atomic_t sTaken[nameCount] = {};
char sTempPath[sizeof(tempTemplate)];
volatile sig_atomic_t sTempMade = 0;

// The file written, and so every name linked to it: a name is removed only
// while it still leads there. Someone may remove a lock file and a peer
// put its own in its place; the file is kept open, so that no new file
// can take its inode number while this program runs.
int sWrittenFd = -1;
dev_t sWrittenDevice = 0;
ino_t sWrittenInode = 0;

// What is to be said on stderr of the lock files, kept while signals are
// held and said once they are back: a stderr that nobody reads must never
// keep a signal out. Room for a line of each name, and for the holder's.
TEXT<(nameCount + 1) * (sizeof(sLockPaths[0]) + 512)> sToSay;

// minicom creates its file first and writes its pid after: a file without
// a pid that changed this recently is taken to be a peer's, still being
// written. An older one is stale.
constexpr time_t freshSeconds = 10;

// The base name of the device that PORT resolves to, into BASE. Only the
// last part's links decide it, so only they are read: one readlink for a
// port that is no link.
void device_base(const char *port, char *base, size_t size)
{
    char path[PATH_MAX];
    snprintf(path, sizeof(path), "%s", port);
    for (int hops = 0; hops < 16; hops++) {
        char target[PATH_MAX];
        ssize_t length = readlink(path, target, sizeof(target) - 1);
        if (length < 0)
            break;
        target[length] = '\0';
        // A relative target is relative to the link's folder.
        const char *slash = strrchr(path, '/');
        size_t folder =
            target[0] == '/' || slash == nullptr ? 0 : static_cast<size_t>(slash + 1 - path);
        if (folder + static_cast<size_t>(length) >= sizeof(path))
            break;
        memcpy(path + folder, target, static_cast<size_t>(length) + 1);
    }
    const char *slash = strrchr(path, '/');
    snprintf(base, size, "%s", slash != nullptr ? slash + 1 : path);
}

// Sets sLockPaths to the names of PORT: the base name of the device that
// it resolves to, and, for a path under /dev, minicom's name, the rest of
// the path with each '/' as '_'. A path outside /dev has only the first.
void lock_paths_find(const char *port)
{
    char base[PATH_MAX];
    device_base(port, base, sizeof(base));
    snprintf(sLockPaths[0], sizeof(sLockPaths[0]), "%s%s", lockPrefix, base);
    sNames = 1;

    constexpr char devFolder[] = "/dev/";
    if (strncmp(port, devFolder, sizeof(devFolder) - 1) != 0)
        return;
    int length = snprintf(sLockPaths[1], sizeof(sLockPaths[1]), "%s%s", lockPrefix,
                          port + sizeof(devFolder) - 1);
    if (length < 0 || static_cast<size_t>(length) >= sizeof(sLockPaths[1]))
        return;
    for (char *c = sLockPaths[1] + sizeof(lockPrefix) - 1; *c != '\0'; c++)
        if (*c == '/')
            *c = '_';
    if (strcmp(sLockPaths[0], sLockPaths[1]) != 0)
        sNames = 2;
}

// Who holds a port by its lock file: nobody (no file, or a stale one), a
// live process, or a peer that the file cannot name.
struct HOLDER {
    long pid;            // the live holder's pid; 0 when there is none
    const char *unnamed; // why the file names none, when it holds the port
    long unseen;         // the pid it names, which this pid namespace cannot see
    dev_t fileSystem;    // the file judged, if any
    ino_t inode;
    uid_t owner; // whoever wrote it, or put it there
};

// Who holds the port by the lock file at PATH. A link, a folder or a FIFO
// there is no lock file, and is never opened: it might lead to another
// terminal, whose input a read would take.
HOLDER lock_holder(const char *path)
{
    struct stat st;
    if (lstat(path, &st) != 0)
        return {0, nullptr, 0, 0, 0, 0}; // nothing there, or a lock folder that hides it
    HOLDER holder = {0, nullptr, 0, st.st_dev, st.st_ino, st.st_uid};
    if (!S_ISREG(st.st_mode))
        return holder;
    int fd = open(path, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        holder.unnamed = errno == EACCES ? "this user may not read" : nullptr;
        return holder;
    }
    // Read whole, as far as a pid goes: a 4-byte file may be a binary
    // pid, and a number cut short would be another. Of a file longer than
    // the buffer, only whole words are read.
    char text[64];
    ssize_t length = -1;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) // not swapped since
        length = read(fd, text, sizeof(text));
    close(fd);
    if (length < 0)
        return holder;
    // What is judged is the file read, whatever the name led to before.
    holder.fileSystem = st.st_dev;
    holder.inode = st.st_ino;
    holder.owner = st.st_uid;
    size_t whole = static_cast<size_t>(length);
    if (whole == sizeof(text))
        while (whole > 0 && text[whole - 1] != ' ' && text[whole - 1] != '\t' &&
               text[whole - 1] != '\n')
            whole--;
    long pid = lock_pid_parse(text, whole);
    if (pid == 0) {
        // Compared, not subtracted: the file's owner may set any mtime,
        // and a difference with one near the ends of time_t overflows.
        time_t now = time(nullptr);
        bool fresh = st.st_mtime > now - freshSeconds && st.st_mtime < now + freshSeconds;
        holder.unnamed = fresh ? "names no pid yet" : nullptr;
        return holder;
    }
    // This program's own pid is left by an earlier boot, or by the shell
    // that exec'd it: no other program holds the port.
    if (pid == static_cast<long>(getpid()))
        return holder;
    bool alive = kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
    holder.pid = alive ? pid : 0;
    // From a pid namespace below the host's, a pid without a process here
    // may be a live program's of the host, or of another container that
    // shares the lock folder: not stale.
    if (!alive && errno == ESRCH && proc_pid_namespace_below())
        holder.unseen = pid;
    return holder;
}

// True while the name PATH still leads to the file DEVICE, INODE (the one
// judged stale, or the one this program wrote): a peer that replaced it
// since has a file of its own there, which must not be removed. A window
// stays between this and the unlink, as in every UUCP-style lock, but it
// is the width of one system call.
bool still_leads(const char *path, dev_t device, ino_t inode)
{
    struct stat st;
    return lstat(path, &st) == 0 && st.st_dev == device && st.st_ino == inode;
}

bool holds(const HOLDER &holder)
{
    return holder.pid != 0 || holder.unnamed != nullptr || holder.unseen != 0;
}

// Says what was kept, with every signal that was held back again.
void said_now()
{
    if (sToSay.used > 0)
        fwrite(sToSay.text, 1, sToSay.used, stderr);
    sToSay.used = 0;
}

void holder_say(const char *program, const char *port, const HOLDER &holder, const char *path)
{
    // Anyone may write into the lock folder: its owner tells who made it.
    char owner[64];
    id_name("/etc/passwd", holder.owner, owner, sizeof(owner));
    if (holder.pid != 0) {
        char named[64];
        proc_process_name(holder.pid, named, sizeof(named));
        text_format(sToSay,
                    "%s: %s: another program holds the port: %s, by its lock file %s, owned by "
                    "%s\n",
                    program, port, named, path, owner);
    } else if (holder.unseen != 0)
        text_format(sToSay,
                    "%s: %s: another program holds the port, by its lock file %s, owned by %s, "
                    "which names pid %ld, out of this pid namespace's sight: if no program "
                    "holds the port, remove the file\n",
                    program, port, path, owner, holder.unseen);
    else
        text_format(sToSay,
                    "%s: %s: another program holds the port, by its lock file %s, owned by %s, "
                    "which %s\n",
                    program, port, path, owner, holder.unnamed);
}

// Says why the lock file at PATH could not be taken (ERR): peers that
// keep their ports by lock files alone will not see this one taken.
void untaken_say(const char *program, const char *port, const char *path, int err)
{
    text_format(sToSay,
                "%s: %s: the lock file %s cannot be taken: %s; the port is kept by its flock "
                "alone, which minicom and cu do not see\n",
                program, port, path, strerror(err));
}

// Removes the file written to be linked into place, if it is there.
void temp_remove()
{
    if (sTempMade) {
        unlink(sTempPath);
        sTempMade = 0;
    }
}

// Closes the file written, once no name leads to it.
void written_close()
{
    if (sWrittenFd >= 0) {
        close(sWrittenFd);
        sWrittenFd = -1;
    }
}

// True while this program holds a lock file under any name.
bool any_taken()
{
    for (int i = 0; i < nameCount; i++)
        if (sTaken[i])
            return true;
    return false;
}

// Writes this program's pid, in HDB form, to a file of its own in the lock
// folder, to be linked under each name: a peer never sees a lock file
// without its pid. Its name is one nobody can take first, and it is
// readable by all whatever the umask, for a peer that cannot read a lock
// file must take the port for held. False, and ERR set, where the folder
// takes no file.
bool temp_write(int *err)
{
    memcpy(sTempPath, tempTemplate, sizeof(tempTemplate));
    int made = mkstemp(sTempPath);
    if (made < 0) {
        *err = errno;
        return false;
    }
    sTempMade = 1;
    // Kept open while the program runs: above stdio, where no report line
    // can land in it, and never handed on (one moved there is not already).
    int fd = fd_above_stdio(made);
    if (fd < 0 || (fd == made && fcntl(fd, F_SETFD, FD_CLOEXEC) != 0)) {
        *err = errno;
        if (fd >= 0)
            close(fd);
        return false;
    }
    sWrittenFd = fd;
    char text[16];
    int length = snprintf(text, sizeof(text), "%10ld\n", static_cast<long>(getpid()));
    struct stat st = {};
    errno = 0;
    *err = 0;
    // Past a file size limit the write fails with EFBIG; its SIGXFSZ, held
    // until signals are back, ends nothing (signal_catch.h).
    if (fstat(fd, &st) != 0 || fchmod(fd, 0644) != 0 ||
        fd_write_all(fd, text, static_cast<size_t>(length)) != length)
        *err = errno != 0 ? errno : EIO;
    sWrittenDevice = st.st_dev;
    sWrittenInode = st.st_ino;
    return *err == 0;
}

// Links the file written under name I. False when another program holds
// that name; a stale file is replaced. A name that cannot be taken (another
// user's stale file in the sticky lock folder, a folder squatting on it) is
// named on stderr and left to the flock.
bool name_take(const char *program, const char *port, int i)
{
    int err = EEXIST;
    for (int tries = 0; tries < 3; tries++) {
        if (link(sTempPath, sLockPaths[i]) == 0) {
            sTaken[i] = 1;
            return true;
        }
        err = errno;
        if (err != EEXIST)
            break;
        HOLDER holder = lock_holder(sLockPaths[i]);
        if (holds(holder)) {
            holder_say(program, port, holder, sLockPaths[i]);
            return false;
        }
        if (!still_leads(sLockPaths[i], holder.fileSystem, holder.inode))
            continue; // replaced, or gone: judged again
        if (unlink(sLockPaths[i]) != 0) {
            err = errno;
            break;
        }
    }
    untaken_say(program, port, sLockPaths[i], err);
    return true;
}

// True for the reasons of a lock folder that this user may not write, as
// on systems where it is root's alone, or that is not there at all (a bare
// board, an initramfs): there peers take no lock files either, and nothing
// is said.
bool folder_closed(int err)
{
    return err == EACCES || err == EPERM || err == EROFS || err == ENOENT;
}

} // namespace

bool lock_file_held(const char *program, const char *port)
{
    lock_paths_find(port);
    for (int i = 0; i < sNames; i++) {
        HOLDER holder = lock_holder(sLockPaths[i]);
        if (holds(holder)) {
            holder_say(program, port, holder, sLockPaths[i]);
            said_now();
            return true;
        }
    }
    return false;
}

bool lock_file_take(const char *program, const char *port)
{
    bool taken = true;
    {
        SIGNALS_HELD held;
        int err = 0;
        if (temp_write(&err)) {
            for (int i = 0; i < sNames && taken; i++)
                taken = name_take(program, port, i);
        } else if (!folder_closed(err)) {
            for (int i = 0; i < sNames; i++)
                untaken_say(program, port, sLockPaths[i], err);
        }
        temp_remove();
        if (!any_taken())
            written_close();
    }
    said_now();
    if (!taken)
        lock_file_release();
    return taken;
}

void lock_file_release()
{
    SIGNALS_HELD held;
    for (int i = 0; i < nameCount; i++) {
        if (sTaken[i]) {
            if (still_leads(sLockPaths[i], sWrittenDevice, sWrittenInode))
                unlink(sLockPaths[i]);
            sTaken[i] = 0;
        }
    }
    temp_remove();
    written_close();
}
