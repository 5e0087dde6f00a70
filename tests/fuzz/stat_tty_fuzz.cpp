// /proc/PID/stat's terminal: 32 bits, found only after a command name,
// and read back the same from the kernel's own line of it.
#include <cstdio>
#include <cstring>

#include "fuzz.h"
#include "parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    unsigned long tty = stat_tty_parse(fuzz_bytes(data), size);
    fuzz_check(tty <= 0xffffffffUL, "the terminal is the kernel's 32-bit encoding");
    if (tty == 0)
        return 0;
    fuzz_found();
    fuzz_check(std::memchr(data, ')', size) != nullptr, "a terminal comes after the command name");
    // The kernel prints it as a signed int, after a name that holds ") 1 2".
    char line[128];
    int length = std::snprintf(line, sizeof(line), "977 (a) 1 2 3) S 1 977 977 %d 977 4194304",
                               static_cast<int>(static_cast<unsigned>(tty)));
    fuzz_check(stat_tty_parse(line, static_cast<size_t>(length)) == tty,
               "the kernel's form reads back the same");
    return 0;
}
