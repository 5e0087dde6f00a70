// A line of a pty master's fdinfo: a pty's index only from the line that
// gives it, and only as an int.
#include <climits>
#include <cstring>
#include <string>

#include "fuzz.h"
#include "parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    long index = fdinfo_tty_index_parse(fuzz_bytes(data), size);
    fuzz_check(index >= -1 && index <= INT_MAX, "an index is an int, or -1");
    if (index < 0)
        return 0;
    fuzz_found();
    std::string line(fuzz_bytes(data), size);
    fuzz_check(line.rfind("tty-index:", 0) == 0, "only the tty-index line gives one");
    size_t digits = line.find_first_of("0123456789");
    fuzz_check(std::stoull(line.substr(digits)) == static_cast<unsigned long long>(index),
               "the index is the line's number");
    return 0;
}
