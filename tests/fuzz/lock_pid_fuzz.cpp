// A lock file's pid: the binary int of a 4-byte file that holds a zero
// byte or no ASCII pid, the ASCII digits' value counted wide where it is a
// pid, and 0 for everything else.
#include <climits>
#include <cstring>

#include "fuzz.h"
#include "parse.h"

namespace
{

// The same rule, written another way: the digits' value in 64 bits, which
// stops growing once it is no pid.
long expected_pid(const char *text, size_t size)
{
    bool binary_sized = size == 4;
    if (binary_sized && std::memchr(text, '\0', size) != nullptr) {
        int32_t binary;
        std::memcpy(&binary, text, 4);
        return binary > 0 ? binary : 0;
    }
    size_t at = 0;
    while (at < size && (text[at] == ' ' || text[at] == '\t'))
        at++;
    size_t start = at;
    uint64_t value = 0;
    for (; at < size && text[at] >= '0' && text[at] <= '9'; at++)
        if (value <= INT_MAX)
            value = value * 10 + static_cast<unsigned>(text[at] - '0');
    bool ended = at == size || text[at] == '\n' || text[at] == ' ' || text[at] == '\t';
    if (at > start && ended)
        return value >= 1 && value <= INT_MAX ? static_cast<long>(value) : 0;
    if (!binary_sized)
        return 0;
    int32_t binary;
    std::memcpy(&binary, text, 4);
    return binary > 0 ? binary : 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    long pid = lock_pid_parse(fuzz_bytes(data), size);
    fuzz_check(pid >= 0 && pid <= INT_MAX, "a pid is 0 or 1 to INT_MAX");
    fuzz_check(pid == expected_pid(fuzz_bytes(data), size), "the pid is the file's own number");
    return 0;
}
