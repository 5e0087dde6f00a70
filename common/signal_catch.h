// The signals that end the programs: each is caught, so that what a
// program leaves behind (its lock files) goes first, and then ends it as
// it would have. POSIX alone, and async-signal-safe.
#pragma once

#include <signal.h>

// Catches every signal whose default action ends the process on this
// system, unless it was ignored at start (nohup): UNDO, which must be
// async-signal-safe, runs first, then the signal ends the program with
// its own status, or, as the first process of a pid namespace, whose
// signals the kernel drops at their default action, with the exit status
// 128 + its number. A SIGXFSZ that the program's own write raised (a file at
// its size limit: ulimit -f) ends nothing: that write fails with EFBIG, as
// any failed write, and is said as such. Called before the program's
// first write, which may be to stdout or stderr.
void signals_catch(void (*undo)());

// Holds off every signal for its life: while a file and the flag that tells
// of it change together, a handler in between would leave the file
// behind, or remove a name that is no longer this program's.
class SIGNALS_HELD
{
  public:
    SIGNALS_HELD()
    {
        sigset_t all;
        sigfillset(&all);
        sigprocmask(SIG_BLOCK, &all, &before_);
    }
    ~SIGNALS_HELD()
    {
        sigprocmask(SIG_SETMASK, &before_, nullptr);
    }
    SIGNALS_HELD(const SIGNALS_HELD &) = delete;
    SIGNALS_HELD &operator=(const SIGNALS_HELD &) = delete;

  private:
    sigset_t before_;
};
