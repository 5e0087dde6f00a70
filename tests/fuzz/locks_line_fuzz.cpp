// A line of /proc/locks: a flock's holder and file, only from a line that
// says FLOCK, and the same again from the kernel's own line of them.
#include <climits>
#include <cstdio>
#include <cstring>

#include "fuzz.h"
#include "parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FLOCK_LINE lock = {-1, 0, 0, 0};
    if (!locks_line_parse(fuzz_bytes(data), size, &lock))
        return 0;
    fuzz_found();
    fuzz_check(lock.pid >= 0 && lock.pid <= INT_MAX, "a holder's pid is an int");
    fuzz_check(memmem(data, size, "FLOCK", 5) != nullptr, "only a flock's line is read");
    // As the kernel prints them, they read back the same.
    char line[160];
    int length =
        std::snprintf(line, sizeof(line), "1: FLOCK  ADVISORY  WRITE %ld %02llx:%02llx:%llu 0 EOF",
                      lock.pid, lock.fileMajor, lock.fileMinor, lock.inode);
    FLOCK_LINE again = {-1, 0, 0, 0};
    fuzz_check(locks_line_parse(line, static_cast<size_t>(length), &again),
               "the kernel's form is read");
    fuzz_check(again.pid == lock.pid && again.fileMajor == lock.fileMajor &&
                   again.fileMinor == lock.fileMinor && again.inode == lock.inode,
               "the kernel's form reads back the same");
    return 0;
}
