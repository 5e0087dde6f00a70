// Preloaded into a program, this holds up its JUDGE_DELAY_CALL-th check of
// whether a process is alive (kill(PID, 0)), the last step in judging a
// lock file, by a second and a half: long enough for a test to replace
// the file that was judged. JUDGE_DELAY_FLAG names a file it creates when
// the wait begins.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>

namespace
{

int sChecks = 0;

} // namespace

extern "C" int kill(pid_t pid, int signal) noexcept
{
    const char *call = getenv("JUDGE_DELAY_CALL");
    const char *flag = getenv("JUDGE_DELAY_FLAG");
    if (signal == 0 && call != nullptr && flag != nullptr && ++sChecks == atoi(call)) {
        close(open(flag, O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        const timespec wait = {1, 500000000};
        nanosleep(&wait, nullptr);
    }
    using Kill = int (*)(pid_t, int);
    auto next = reinterpret_cast<Kill>(dlsym(RTLD_NEXT, "kill"));
    return next(pid, signal);
}
