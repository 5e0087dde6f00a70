#include "lock_file.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace
{

// Set when the program is built: /var/lock, which Debian links to /run/lock.
constexpr char lockFolder[] = LOCK_FOLDER;
constexpr char lockPrefix[] = LOCK_FOLDER "/LCK..";

// A port has up to two names: its device's (FHS, cu), and minicom's for the
// path as given, when that is another.
constexpr int nameCount = 2;
char sLockPaths[nameCount][sizeof(lockPrefix) + PATH_MAX];
int sNames = 0;

// What the signal handler removes: the lock files taken, and the file
// written to be linked into place.
volatile sig_atomic_t sTaken[nameCount] = {};
char sTempPath[sizeof(lockFolder) + 32];
volatile sig_atomic_t sTempMade = 0;

constexpr int caughtSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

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

// The pid that the lock file at PATH holds, if that process lives; 0 for
// a file that is not there, holds no pid, or whose process has ended.
// cu writes "%10d\n", and others a pid followed by more words.
long lock_holder(const char *path)
{
    int fd = open(path, O_RDONLY | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return 0;
    char text[32];
    ssize_t length = read(fd, text, sizeof(text) - 1);
    close(fd);
    if (length <= 0)
        return 0;
    text[length] = '\0';
    const char *c = text;
    while (*c == ' ' || *c == '\t')
        c++;
    long pid = 0;
    int digits = 0;
    for (; *c >= '0' && *c <= '9' && digits < 10; c++, digits++)
        pid = pid * 10 + (*c - '0');
    bool ended = *c == '\0' || *c == '\n' || *c == ' ' || *c == '\t';
    if (digits == 0 || !ended || pid <= 0 || pid > INT_MAX)
        return 0;
    bool alive = kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
    return alive ? pid : 0;
}

void holder_say(const char *program, const char *port, long pid, const char *path)
{
    fprintf(stderr, "%s: %s: another program holds the port: pid %ld, by its lock file %s\n",
            program, port, pid, path);
}

// Removes the file written to be linked into place, if it is there.
void temp_remove()
{
    if (sTempMade) {
        unlink(sTempPath);
        sTempMade = 0;
    }
}

} // namespace

// Unlinks only, so that the signal handler may call it too.
void lock_file_release()
{
    for (int i = 0; i < nameCount; i++) {
        if (sTaken[i]) {
            unlink(sLockPaths[i]);
            sTaken[i] = 0;
        }
    }
    temp_remove();
}

namespace
{

// The files go, then the signal ends the program as it would have.
extern "C" void lock_signal(int signal)
{
    int saved = errno;
    lock_file_release();
    raise(signal); // SA_RESETHAND has put back the default action
    errno = saved;
}

// A signal that was ignored at start (nohup) stays ignored.
void signals_catch()
{
    struct sigaction action = {};
    action.sa_handler = lock_signal;
    action.sa_flags = static_cast<int>(SA_RESETHAND | SA_NODEFER);
    sigemptyset(&action.sa_mask);
    for (int signal : caughtSignals) {
        struct sigaction before = {};
        if (sigaction(signal, &action, &before) == 0 && before.sa_handler == SIG_IGN)
            sigaction(signal, &before, nullptr);
    }
}

// Writes this program's pid, in HDB form, to a file of its own in the lock
// folder, to be linked under each name: a peer never sees a lock file
// without its pid. False where the folder takes no file.
bool temp_write()
{
    long pid = static_cast<long>(getpid());
    snprintf(sTempPath, sizeof(sTempPath), "%s/LTMP.%ld", lockFolder, pid);
    int fd = open(sTempPath, O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY, 0644);
    if (fd < 0 && errno == EEXIST && unlink(sTempPath) == 0) // left by an earlier process
        fd = open(sTempPath, O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY, 0644);
    if (fd < 0)
        return false;
    sTempMade = 1;
    char text[16];
    int length = snprintf(text, sizeof(text), "%10ld\n", pid);
    bool written = write(fd, text, static_cast<size_t>(length)) == length;
    return close(fd) == 0 && written;
}

// Links the file written under name I. False when a live process holds
// that name; a stale file is replaced, and one that cannot be (another
// user's, in the sticky lock folder) is left to the flock.
bool name_take(const char *program, const char *port, int i)
{
    for (int tries = 0; tries < 2; tries++) {
        if (link(sTempPath, sLockPaths[i]) == 0) {
            sTaken[i] = 1;
            return true;
        }
        if (errno != EEXIST)
            return true;
        long holder = lock_holder(sLockPaths[i]);
        if (holder != 0) {
            holder_say(program, port, holder, sLockPaths[i]);
            return false;
        }
        if (unlink(sLockPaths[i]) != 0)
            return true;
    }
    return true;
}

} // namespace

bool lock_file_held(const char *program, const char *port)
{
    lock_paths_find(port);
    for (int i = 0; i < sNames; i++) {
        long holder = lock_holder(sLockPaths[i]);
        if (holder != 0) {
            holder_say(program, port, holder, sLockPaths[i]);
            return true;
        }
    }
    return false;
}

bool lock_file_take(const char *program, const char *port)
{
    signals_catch();
    bool taken = true;
    if (temp_write())
        for (int i = 0; i < sNames && taken; i++)
            taken = name_take(program, port, i);
    temp_remove();
    if (!taken)
        lock_file_release();
    return taken;
}
