// What the programs use beyond POSIX and flock(), each only where the
// system has it: Linux's /proc, and the terminal requests below. A build
// with -DPOSIX_ONLY=ON leaves every one out, as on a system that defines
// none of them (Cygwin, a BSD): each #if of the programs' extras reads
// this file, and nothing else decides.
#pragma once

#ifndef POSIX_ONLY
#include <sys/ioctl.h>

// The look at the programs that have the port, their names, the flock's
// holder, the kernel's consoles.
#ifdef __linux__
#define HAVE_PROC 1
#endif
// Exclusive mode, which the kernel does not enforce on root.
#ifdef TIOCGEXCL
#define HAVE_TIOCGEXCL 1
#endif
// The modem lines: the carrier note.
#ifdef TIOCMGET
#define HAVE_TIOCMGET 1
#endif
// The driver's counts of damaged input (Linux's serial_icounter_struct).
#if defined(TIOCGICOUNT) && defined(__linux__)
#define HAVE_TIOCGICOUNT 1
#endif
// The output queue: a line that flow control has stalled.
#ifdef TIOCOUTQ
#define HAVE_TIOCOUTQ 1
#endif
// The transmitter's own state, past the queue: a UART's FIFO that CTS
// holds; and the UART's type (Linux's serial_struct), which tells a UART's
// own answer from a USB adapter's.
#if defined(TIOCSERGETLSR) && defined(TIOCSER_TEMT) && defined(TIOCGSERIAL) && defined(__linux__)
#define HAVE_TIOCSERGETLSR 1
#endif
// The input queue, where poll() waits for VMIN bytes.
#ifdef FIONREAD
#define HAVE_FIONREAD 1
#endif
#endif
