// Preloaded into a program, this holds up its first check of whether the
// process JUDGE_DELAY_PID is alive (kill(PID, 0)), the last step in
// judging a lock file that names it, made once the program holds the port
// JUDGE_DELAY_PORT open: the take's, for the open's check comes before the
// port. It waits a second and a half: long enough for a test to replace
// the file that was judged. JUDGE_DELAY_FLAG names a file it creates when
// the wait begins.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>

namespace
{

bool sHeld = false;

// True when one of this process's descriptors is the device at PORT.
bool port_open(const char *port)
{
    struct stat wanted {
    };
    if (stat(port, &wanted) != 0 || !S_ISCHR(wanted.st_mode))
        return false;
    for (int fd = 0; fd < 64; fd++) {
        struct stat st {
        };
        if (fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == wanted.st_rdev)
            return true;
    }
    return false;
}

} // namespace

extern "C" int kill(pid_t pid, int signal) noexcept
{
    const char *judged = getenv("JUDGE_DELAY_PID");
    const char *port = getenv("JUDGE_DELAY_PORT");
    const char *flag = getenv("JUDGE_DELAY_FLAG");
    if (signal == 0 && !sHeld && judged != nullptr && pid == atoi(judged) && port != nullptr &&
        flag != nullptr && port_open(port)) {
        sHeld = true;
        close(open(flag, O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        const timespec wait = {1, 500000000};
        nanosleep(&wait, nullptr);
    }
    using Kill = int (*)(pid_t, int);
    auto next = reinterpret_cast<Kill>(dlsym(RTLD_NEXT, "kill"));
    return next(pid, signal);
}
