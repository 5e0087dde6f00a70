// A lock file's pid: whatever the bytes, 0 or a pid; a pid that a writer
// wrote, in each form that writers use, reads back as that pid; and one
// followed by bytes that no writer writes after it reads as none.
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "fuzz.h"
#include "parse.h"

namespace
{

// Pids below 2^24 have a zero byte in their binary int, whatever the byte
// order: no ASCII writer writes one, so the file is read as binary.
constexpr uint32_t kBinaryPidBound = 1U << 24;

// The number that DATA's first bytes hold, for a pid to write.
uint32_t drawn(const uint8_t *data, size_t size)
{
    uint32_t value = 0;
    std::memcpy(&value, data, size < sizeof(value) ? size : sizeof(value));
    return value;
}

// Checks that PID, written in the printf FORMAT, reads back as PID.
void ascii_round_trip(long pid, const char *format, const char *what)
{
    char text[64];
    int length = std::snprintf(text, sizeof(text), format, pid);
    fuzz_check(lock_pid_parse(text, static_cast<size_t>(length)) == pid, what);
}

// True when C may follow a pid in a file that holds one: a newline, a
// blank before more words, or a digit that makes another number.
bool pid_goes_on(char c)
{
    return c == '\n' || c == ' ' || c == '\t' || (c >= '0' && c <= '9');
}

// Checks that PID in the printf FORMAT, with the byte AFTER appended,
// reads as none where that byte may not follow a pid; a file of the
// binary form's size is read as that form instead.
void ascii_with_byte_after(long pid, const char *format, char after, const char *what)
{
    char text[64];
    int length = std::snprintf(text, sizeof(text), format, pid);
    text[length++] = after;
    if (pid_goes_on(after) || static_cast<size_t>(length) == sizeof(int32_t))
        return;
    fuzz_check(lock_pid_parse(text, static_cast<size_t>(length)) == 0, what);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    long pid = lock_pid_parse(fuzz_bytes(data), size);
    fuzz_check(pid >= 0 && pid <= INT_MAX, "a pid is 0 or 1 to INT_MAX");
    if (pid > 0)
        fuzz_found();

    const uint32_t value = drawn(data, size);
    const long written = 1 + static_cast<long>(value % static_cast<uint32_t>(INT_MAX));
    ascii_round_trip(written, "%ld", "an ASCII pid reads back");
    ascii_round_trip(written, "%ld\n", "an ASCII pid and its newline read back");
    ascii_round_trip(written, "%10ld\n", "an HDB pid (%10d\\n) reads back");
    ascii_round_trip(written, "%ld minicom root\n", "a pid and more words read back");

    // As old UUCP wrote it: the int itself, in this machine's byte order.
    const int32_t binary = static_cast<int32_t>(1 + value % (kBinaryPidBound - 1));
    char bytes[sizeof(binary)];
    std::memcpy(bytes, &binary, sizeof(bytes));
    fuzz_check(lock_pid_parse(bytes, sizeof(bytes)) == binary, "a binary pid reads back");

    // Whatever is not a pid in either form reads as none: a pid with a
    // byte after it that no writer puts there, and a binary pid with a
    // byte after it (no ASCII pid where its first byte starts none).
    const char after = size > sizeof(value) ? fuzz_bytes(data)[sizeof(value)] : 'x';
    ascii_with_byte_after(written, "%ld", after, "an ASCII pid and a byte after it read as none");
    ascii_with_byte_after(written, "%10ld", after, "an HDB pid and a byte after it read as none");
    char longer[sizeof(bytes) + 1];
    std::memcpy(longer, bytes, sizeof(bytes));
    longer[sizeof(bytes)] = after;
    if (!pid_goes_on(longer[0]))
        fuzz_check(lock_pid_parse(longer, sizeof(longer)) == 0,
                   "a binary pid and a byte after it read as none");
    return 0;
}
