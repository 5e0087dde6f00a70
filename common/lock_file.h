// The lock files of UUCP, cu and minicom (FHS 3.0, section 5.9): programs
// that take no flock keep their ports by a file in the lock folder that
// holds their pid. POSIX alone.
#pragma once

// True when another program holds PORT by a lock file under any name that
// a peer would give it: a live pid, or a recent file with none yet, or one
// this user may not read. PROGRAM then says so on stderr.
bool lock_file_held(const char *program, const char *port);

// Takes PORT's lock files, with this program's pid. False when another
// program took one first (PROGRAM says so); true when they are taken, or
// when the lock folder cannot take them (the flock then guards alone, and
// PROGRAM says so unless this user may not write the folder, or there is
// none). signals_catch(lock_file_release), called before, has every signal
// that would end the program remove them first (signal_catch.h).
bool lock_file_take(const char *program, const char *port);

// Removes the lock files that this program took, each only while its name
// still leads to the file this program wrote: a peer's file put in its
// place stays. System calls only: a signal handler may call it.
void lock_file_release();
