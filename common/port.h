// The serial port, on a descriptor of its own and under a lock of its own.
#pragma once

// Opens the port at PATH with FLAGS; -1 on failure. The descriptor is never
// 0, 1 or 2: when stdio is closed (a service, a cron job), report lines
// would otherwise go onto the line, or errors into it. The port is locked
// as terminal programs lock theirs; when another program holds it, PROGRAM
// says so on stderr and the port is left alone, as if it could not be
// opened. The lock goes with the close.
int port_open(const char *program, const char *path, int flags);
