// /proc/PID/stat's start time: found only after a command name, and read
// back the same from the kernel's own line of it.
#include <cstdio>
#include <cstring>

#include "fuzz.h"
#include "parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    unsigned long long ticks = stat_start_parse(fuzz_bytes(data), size);
    if (ticks == 0)
        return 0;
    fuzz_found();
    fuzz_check(std::memchr(data, ')', size) != nullptr,
               "a start time comes after the command name");
    // The kernel's line, after a name that holds ") 1 2".
    char line[256];
    int length = std::snprintf(line, sizeof(line),
                               "977 (a) 1 2 3) S 1 977 977 0 -1 4194304 1 2 3 4 5 6 7 8 20 0 1 0 "
                               "%llu 3129344 363",
                               ticks);
    fuzz_check(stat_start_parse(line, static_cast<size_t>(length)) == ticks,
               "the kernel's form reads back the same");
    return 0;
}
