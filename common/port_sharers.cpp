// The lines that name the programs sharing the port. What the look's timer
// runs is async-signal-safe: sharers_name_later() (port_sharers.h) says
// why. The watch after a hang-up runs in the receiver's own flow, and is
// not (tick_less_slack() asks sysconf()).
#include "port_sharers.h"

#include "extras.h"

#ifdef HAVE_PROC

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include "clock.h"
#include "fd_write.h"
#include "proc_files.h"
#include "proc_holders.h"
#include "text.h"

namespace
{

// The longest a look may take, on a machine with very many processes: the
// sender's hold lasts a second, and the receiver's reads wait for it.
constexpr long long lookBudgetNs = 500000000;

// The most processes a line names; it says how many more there are.
constexpr int namedMost = 16;

// A line of stderr.
using LINE = TEXT<1024>;

void line_write(LINE &line)
{
    line.text[line.used++] = '\n';
    fd_write_all(STDERR_FILENO, line.text, line.used);
}

// The other processes that have the port open as FD, found within the
// look's budget: how many there are, the first namedMost of them in FOUND.
int holders_find(int fd, PROCESS (&found)[namedMost])
{
    PORT_ID port;
    if (!proc_port_id(fd, &port)) // a FIFO or a file is no port
        return 0;
    return proc_holders_find(port, found, namedMost, lookBudgetNs);
}

// Adds "pid 12 (getty), pid 34 (cat)" for the COUNT processes found, and
// " and N more" past those kept.
void holders_add(LINE &line, const PROCESS (&found)[namedMost], int count)
{
    for (int i = 0; i < count && i < namedMost; i++) {
        text_add(line, i > 0 ? ", pid " : "pid ");
        text_add_number(line, found[i].pid);
        text_add(line, " (");
        text_add(line, found[i].command);
        text_add(line, ")");
    }
    if (count > namedMost) {
        text_add(line, " and ");
        text_add_number(line, count - namedMost);
        text_add(line, " more");
    }
}

// What the look said of, for the look that a timer starts.
struct LOOK {
    const char *program;
    const char *path;
    int fd;
    const char *risk;
};
LOOK sLater = {};
timer_t sTimer;
// The look is still to come: the handler clears it once the look is done.
volatile sig_atomic_t sArmed = 0;
// The timer is there, fired or not, until sharers_name_cancel() deletes it:
// timer_delete() is not among the calls that a handler may make.
bool sTimerMade = false;
struct sigaction sBefore = {};

// What the timer's signal carries, to tell it from the same signal sent by
// a process.
constexpr int timerValue = 0x100c;

// True for the timer's signal: one that no process sent (kill, sigqueue or
// tgkill), with the timer's value, while the timer shows it fired. The
// code alone would not do: qemu-user passes the host's code through, which
// is another number on MIPS, and any process may queue any code but
// SI_TKILL's, with any value (rt_sigqueueinfo); the timer's state it
// cannot forge. Once the timer is deleted a signal of its last firing may
// still be pending, which nothing can tell from a forged one.
bool from_timer(const siginfo_t *info)
{
    if (info == nullptr || info->si_code == SI_USER || info->si_code == SI_QUEUE ||
        info->si_code == SI_TKILL || info->si_value.sival_int != timerValue)
        return false;
    itimerspec left = {};
    return !sTimerMade || (timer_gettime(sTimer, &left) == 0 && left.it_value.tv_sec == 0 &&
                           left.it_value.tv_nsec == 0);
}

// The first realtime signal is the timer's. Sent by anyone else, it does
// what it did before: the lock files' handler removes them, and the
// default action ends the program.
// cppcheck-suppress constParameterCallback ; the type that sa_sigaction takes
extern "C" void later_signal(int signal, siginfo_t *info, void *)
{
    int saved = errno;
    if (!from_timer(info)) {
        sigaction(signal, &sBefore, nullptr);
        raise(signal);
    } else if (sArmed) {
        sArmed = 0;
        sharers_name(sLater.program, sLater.path, sLater.fd, sLater.risk);
    }
    errno = saved;
}

// How long the watch lasts (port_sharers.h), and how often it looks: at
// once, then each 100 ms. The watch as a whole, its looks included, ends a
// second after it starts, however slow /proc is.
constexpr long long takeoverWatchNs = nsPerSecond;
constexpr long long takeoverStepNs = 100 * nsPerMs;

// How long before a hang-up was seen a process may have started and still
// count as started after it: /proc's start times are in ticks of 10 ms,
// and a loaded machine wakes the reader late; and a process may start just
// before the hang-up that it makes.
constexpr long hangUpSlackMs = 50;

// The clock tick of /proc's start times now, less the slack: from it on a
// process counts as started since the hang-up seen now. Those count the
// ticks since boot, which includes suspend: CLOCK_BOOTTIME, Linux's, which
// no wait of the programs uses (clock.h).
unsigned long long tick_less_slack()
{
    timespec now = {};
    clock_gettime(CLOCK_BOOTTIME, &now);
    long hz = sysconf(_SC_CLK_TCK);
    hz = hz > 0 && hz <= 1000000L ? hz : 100; // Linux's is 100
    unsigned long long tick =
        static_cast<unsigned long long>(now.tv_sec) * static_cast<unsigned long long>(hz) +
        static_cast<unsigned long long>(now.tv_nsec / (1000000000L / hz));
    long slackTicks = hz * hangUpSlackMs / 1000 + 1;
    auto slack = static_cast<unsigned long long>(slackTicks);
    return tick > slack ? tick - slack : 0;
}

} // namespace

void sharers_name(const char *program, const char *path, int fd, const char *risk)
{
    PROCESS found[namedMost];
    int count = holders_find(fd, found);
    if (count == 0)
        return;
    LINE line = {};
    text_add(line, program);
    text_add(line, ": ");
    text_add(line, path);
    text_add(line, " is open in other programs too, which take no lock: ");
    holders_add(line, found, count);
    text_add(line, "; ");
    text_add(line, risk);
    line_write(line);
}

void sharers_name_later(const char *program, const char *path, int fd, const char *risk,
                        int delayMs)
{
    sLater = {program, path, fd, risk};
    struct sigaction action = {};
    action.sa_sigaction = later_signal;
    // Not deferred: the look may write to a stderr that stalls, and the
    // same signal from outside must still reach the lock files' handler.
    action.sa_flags = SA_SIGINFO | SA_RESTART | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    sigevent event = {};
    event.sigev_notify = SIGEV_SIGNAL;
    event.sigev_signo = SIGRTMIN;
    event.sigev_value.sival_int = timerValue;
    if (sigaction(SIGRTMIN, &action, &sBefore) != 0)
        return;
    if (timer_create(CLOCK_MONOTONIC, &event, &sTimer) != 0) {
        sigaction(SIGRTMIN, &sBefore, nullptr);
        return;
    }
    sTimerMade = true;
    itimerspec when = {};
    when.it_value.tv_sec = delayMs / 1000;
    when.it_value.tv_nsec = static_cast<long>(delayMs % 1000) * 1000000L;
    sArmed = 1;
    if (timer_settime(sTimer, 0, &when, nullptr) != 0)
        sharers_name_cancel();
}

void sharers_name_cancel()
{
    sArmed = 0;
    if (sTimerMade) {
        timer_delete(sTimer);
        sTimerMade = false;
    }
}

bool sharers_takeover_name(int fd)
{
    unsigned long long startedFrom = tick_less_slack();
    long long nextNs = clock_ns();
    long long endNs = nextNs + takeoverWatchNs;
    PORT_ID port;
    if (!proc_port_id(fd, &port))
        return false;
    // What had the port then, its dead descriptors among them, and who of
    // those opened it since, in one walk.
    FIRST_LOOK first;
    PROCESS found[namedMost];
    int count = proc_first_look(port, startedFrom, &first, found, namedMost, lookBudgetNs);
    while (count == 0 && endNs - clock_ns() > 0) {
        nextNs += takeoverStepNs;
        sleep_until(nextNs);
        // Each look within what is left of the watch.
        long long leftNs = endNs - clock_ns();
        if (leftNs > 0)
            count = proc_openers_find(port, first, startedFrom, found, namedMost,
                                      leftNs < lookBudgetNs ? leftNs : lookBudgetNs);
    }
    if (count == 0)
        return false;
    LINE line = {};
    text_add(line, "read fail!: line hung up, and then taken over: ");
    holders_add(line, found, count);
    text_add(line, count == 1 ? " has the port open now" : " have the port open now");
    line_write(line);
    return true;
}

void sharers_console_note(const char *program, const char *path, int fd)
{
    char console[32];
    if (!proc_console_name(fd, console, sizeof(console)))
        return;
    LINE note = {};
    text_add(note, program);
    text_add(note, ": ");
    text_add(note, path);
    text_add(note, " is a kernel console (");
    text_add(note, console);
    text_add(note, "): the kernel's messages go out on that line too, and may mix with the record");
    line_write(note);
}

#else

void sharers_name(const char *, const char *, int, const char *)
{
}
void sharers_name_later(const char *, const char *, int, const char *, int)
{
}
void sharers_name_cancel()
{
}
bool sharers_takeover_name(int)
{
    return false;
}
void sharers_console_note(const char *, const char *, int)
{
}

#endif
