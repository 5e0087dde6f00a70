// Why the port could not be opened, and what the user can do about it.
#pragma once

#include <stddef.h>

// Said of a port in exclusive mode, whether the kernel refused the open or
// let root's through.
inline constexpr char exclusiveHeld[] =
    "another program holds the port in exclusive mode (as screen does)";

// Says on stderr, as PROGRAM, why PATH could not be opened with FLAGS
// (ERR), and what to do where the cause is plain.
void open_failure_say(const char *program, const char *path, int flags, int err);

// The name of ID in the database FILE (/etc/group, /etc/passwd) into NAME,
// read in pieces so that nothing goes on the heap; its number where it is
// not there.
void id_name(const char *file, unsigned long id, char *name, size_t size);
