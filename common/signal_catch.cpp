#include "signal_catch.h"

#include <unistd.h>

#ifdef PROGRAM_COVERAGE
extern "C" void __gcov_dump(); // gcc's coverage runtime
#endif

namespace
{

// The signals whose default action ends the process, as POSIX lists them
// (the optional ones, and XSI's, where the system has them), and Linux's
// own two: a positive list, for a signal that a system ignores by default
// must not take the lock files away from a program that goes on. Where
// SIGPOLL is SIGIO, only Linux's ends a process (Cygwin ignores it, as the
// BSDs do their SIGIO); missing a signal there only leaves a stale lock
// file, which the next program removes. The realtime signals end it too,
// where there are any.
constexpr int endingSignals[] = {
    SIGABRT,   SIGALRM, SIGBUS,  SIGFPE,  SIGHUP,  SIGILL,  SIGINT,
    SIGPIPE,   SIGQUIT, SIGSEGV, SIGTERM, SIGUSR1, SIGUSR2, SIGSYS,
#ifdef SIGTRAP
    SIGTRAP,
#endif
#ifdef SIGVTALRM
    SIGVTALRM,
#endif
#ifdef SIGXCPU
    SIGXCPU,
#endif
#ifdef SIGXFSZ
    SIGXFSZ,
#endif
#if defined(SIGPOLL) && (!defined(SIGIO) || SIGPOLL != SIGIO || defined(__linux__))
    SIGPOLL,
#endif
#ifdef SIGPROF
    SIGPROF,
#endif
#ifdef SIGEMT
    SIGEMT,
#endif
#if defined(__linux__) && defined(SIGPWR)
    SIGPWR,
#endif
#if defined(__linux__) && defined(SIGSTKFLT)
    SIGSTKFLT,
#endif
};

// The signals whose default action ignores them, or stops the process, on
// this system, and those that cannot be caught: none is in the list.
// SIGIO and SIGINFO end a process on Linux only.
constexpr int sparedSignals[] = {
    SIGCHLD,  SIGCONT, SIGURG, SIGTSTP, SIGTTIN, SIGTTOU, SIGSTOP, SIGKILL,
#ifdef SIGWINCH
    SIGWINCH,
#endif
#if defined(SIGIO) && !defined(__linux__)
    SIGIO,
#endif
#if defined(SIGINFO) && !defined(__linux__)
    SIGINFO,
#endif
#ifdef SIGTHR
    SIGTHR,
#endif
#ifdef SIGLIBRT
    SIGLIBRT,
#endif
};

// Indexed loops: std::any_of is constexpr only from C++20, and cppcheck
// finds range loops (useStlAlgorithm) on lines that move between versions.
constexpr bool none_spared()
{
    for (size_t e = 0; e < sizeof endingSignals / sizeof endingSignals[0]; ++e)
        for (size_t s = 0; s < sizeof sparedSignals / sizeof sparedSignals[0]; ++s)
            if (endingSignals[e] == sparedSignals[s])
                return false;
    return true;
}
static_assert(none_spared(), "a signal that this system ignores or stops on is in the list");

// What the program undoes before a signal ends it.
void (*sUndo)() = nullptr;

// The exit status of a program that a signal could not end: 128 and the
// signal's number, as a shell gives a death by a signal.
constexpr int signalExitBase = 128;

#ifdef SIGXFSZ
// True when another process sent the signal of INFO (kill, sigqueue). On
// Linux the kernel sends the SIGXFSZ of a write past the file size limit
// as if the program had sent it itself (SI_USER, with its own pid); another
// system may send it with a code of its own. Only SI_USER and SI_TKILL
// carry a pid that the kernel filled in: a queued signal's is the sender's
// to choose (rt_sigqueueinfo), as is that of every other code below 0 on
// Linux, and it names another process whatever pid it gives. Where a
// system cannot tell the two apart, the signal is taken for the write's,
// the safe side, for the write then fails with EFBIG and is said, where
// ending the program would lose the record.
bool sent_by_another(const siginfo_t *info)
{
    bool kernelsPid = info->si_code == SI_USER;
#ifdef SI_TKILL
    kernelsPid = kernelsPid || info->si_code == SI_TKILL;
#endif
    if (kernelsPid)
        return info->si_pid != getpid();
#ifdef __linux__
    return info->si_code < 0;
#else
    return info->si_code == SI_QUEUE;
#endif
}
#endif

// What the program leaves behind goes, then the signal ends it as it would
// have. Every signal is held for the handler, so that a second one cannot
// end the program before its files are gone; the default action is put
// back only at the end. A coverage build writes its counts first, which
// the default action would lose.
// cppcheck-suppress constParameterCallback ; the type that sa_sigaction takes
extern "C" void signal_end(int signal, siginfo_t *, void *)
{
    sUndo();
#ifdef PROGRAM_COVERAGE
    __gcov_dump();
#endif
    // The first process of a pid namespace (a container's, without an init)
    // cannot die by a signal that it raises on itself at its default action:
    // the kernel drops it, and qemu-user's emulation of that death then waits
    // for ever. It ends as a shell says such a death.
    if (getpid() != 1) {
        struct sigaction fallback = {};
        fallback.sa_handler = SIG_DFL;
        sigemptyset(&fallback.sa_mask);
        sigaction(signal, &fallback, nullptr);
        raise(signal); // pending until it is unblocked
        // cppcheck-suppress unreachableCode ; raise() returns: the handler blocks the signal
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, signal);
        sigprocmask(SIG_UNBLOCK, &only, nullptr);
    }
    _exit(signalExitBase + signal);
}

#ifdef SIGXFSZ
// SIGXFSZ ends the program as any other, but for its own write's, which
// it lets that write fail with EFBIG.
// cppcheck-suppress constParameterCallback ; the type that sa_sigaction takes
extern "C" void size_limit_signal(int signal, siginfo_t *info, void *context)
{
    if (info == nullptr || sent_by_another(info))
        signal_end(signal, info, context);
}
#endif

// The handler of SIGNAL.
using HANDLER = void (*)(int, siginfo_t *, void *);
HANDLER handler_of(int signal)
{
#ifdef SIGXFSZ
    if (signal == SIGXFSZ)
        return size_limit_signal;
#endif
    (void)signal;
    return signal_end;
}

// Catches SIGNAL with ACTION, unless it was ignored at start (nohup).
void signal_catch(int signal, const struct sigaction &action)
{
    struct sigaction before = {};
    if (sigaction(signal, &action, &before) == 0 && before.sa_handler == SIG_IGN)
        sigaction(signal, &before, nullptr);
}

} // namespace

void signals_catch(void (*undo)())
{
    sUndo = undo;
    struct sigaction action = {};
    action.sa_flags = SA_SIGINFO;
    sigfillset(&action.sa_mask);
    for (int signal : endingSignals) {
        action.sa_sigaction = handler_of(signal);
        signal_catch(signal, action);
    }
#ifdef SIGRTMIN
    action.sa_sigaction = signal_end;
    for (int signal = SIGRTMIN; signal <= SIGRTMAX; signal++)
        signal_catch(signal, action);
#endif
}
