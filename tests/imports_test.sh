#!/usr/bin/env bash
# Checks that a 32-bit build's programs make only the 64-bit file and time
# calls: a 32-bit stat fails with EOVERFLOW on a file system with 64-bit
# inode numbers (a 64-bit kernel's), and a 32-bit time ends in 2038.
# Usage: imports_test.sh OBJDUMP PROGRAM...
set -u
objdump=$1
shift
fail() { echo "FAIL: $*" >&2; exit 1; }
# glibc's calls whose 64-bit forms have other names (open64, __stat64_time64,
# __clock_gettime64, ...): each of these names is the 32-bit form.
old_calls="stat fstat lstat fstatat stat64 fstat64 lstat64 fstatat64 __xstat __fxstat __lxstat
    __fxstatat __xstat64 __fxstat64 __lxstat64 __fxstatat64 open __open_2 openat __openat_2 creat
    mkstemp mkostemp tmpfile lseek ftruncate truncate fopen readdir readdir64 getdents
    time clock_gettime clock_getres clock_nanosleep nanosleep gettimeofday settimeofday
    timer_settime timer_gettime timerfd_settime select pselect ppoll utime utimes utimensat
    futimens fcntl ioctl sigtimedwait recvmmsg sendmmsg setsockopt getsockopt"
for program in "$@"; do
    imports=$("$objdump" -T "$program" | awk '$4 == "*UND*" || $3 == "*UND*" { print $NF }') ||
        fail "$objdump -T $program"
    [ -n "$imports" ] || fail "$program imports nothing: is it dynamically linked?"
    for name in $imports; do
        for old in $old_calls; do
            [ "$name" = "$old" ] && fail "$(basename "$program") imports the 32-bit $name"
        done
    done
    echo "imports: ok: $(basename "$program"), $(wc -w <<<"$imports") calls"
done
