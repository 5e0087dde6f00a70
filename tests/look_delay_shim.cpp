// Preloaded into a program, this makes its look at other processes slow:
// each statx() of a descriptor of a process whose command name is
// LOOK_DELAY_COMMAND (under /proc/PID/fd) takes LOOK_DELAY_MS longer, as
// on a machine with very many processes or a slow /proc, and each one
// slowed adds a byte to the file LOOK_DELAY_FLAG, the case's witness of
// how far the walk went. Every other call is as it was.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{

using Statx = int (*)(int, const char *, int, unsigned, struct statx *);
Statx sNext = nullptr;

// Resolved at load: the look runs in a signal handler, where dlsym may not.
[[gnu::constructor]] void next_find()
{
    sNext = reinterpret_cast<Statx>(dlsym(RTLD_NEXT, "statx"));
}

// True when DIR is the folder /proc/PID/fd of a process named COMMAND.
bool slowed(int dir, const char *command)
{
    char link[64];
    char folder[128];
    std::snprintf(link, sizeof(link), "/proc/self/fd/%d", dir);
    ssize_t length = readlink(link, folder, sizeof(folder) - 1);
    if (length <= 3)
        return false;
    folder[length] = '\0';
    if (std::strcmp(folder + length - 3, "/fd") != 0)
        return false;
    std::strcpy(folder + length - 3, "/comm");
    char name[32] = "";
    int fd = open(folder, O_RDONLY | O_CLOEXEC);
    ssize_t got = fd >= 0 ? read(fd, name, sizeof(name) - 1) : -1;
    if (fd >= 0)
        close(fd);
    if (got <= 0)
        return false;
    name[got] = '\0';
    name[std::strcspn(name, "\n")] = '\0';
    return std::strcmp(name, command) == 0;
}

} // namespace

extern "C" int statx(int dir, const char *path, int flags, unsigned mask, struct statx *st) noexcept
{
    const char *command = getenv("LOOK_DELAY_COMMAND");
    const char *ms = getenv("LOOK_DELAY_MS");
    if (command != nullptr && ms != nullptr && slowed(dir, command)) {
        if (const char *flag = getenv("LOOK_DELAY_FLAG"); flag != nullptr) {
            int fd = open(flag, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
            if (fd >= 0) {
                (void)!write(fd, "+", 1);
                close(fd);
            }
        }
        long delay = std::atol(ms);
        const timespec wait = {delay / 1000, (delay % 1000) * 1000000L};
        nanosleep(&wait, nullptr);
    }
    return sNext(dir, path, flags, mask, st);
}
