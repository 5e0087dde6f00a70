// Every reader walks a cursor that stops at the end of its bytes, and
// counts in unsigned 64 bits that stop growing past what any field may
// hold, so that no text overflows a number on a board whose long is 32
// bits.
#include "parse.h"

#include <limits.h>
#include <stdint.h>
#include <string.h>

namespace
{

// The bytes still to read.
struct CURSOR {
    const char *at;
    const char *end;
};

bool more(const CURSOR &c)
{
    return c.at < c.end;
}

bool at_char(const CURSOR &c, char wanted)
{
    return more(c) && *c.at == wanted;
}

bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

void blanks_skip(CURSOR &c)
{
    while (more(c) && is_blank(*c.at))
        c.at++;
}

// Past the word at C and the blanks after it.
void word_skip(CURSOR &c)
{
    while (more(c) && !is_blank(*c.at))
        c.at++;
    blanks_skip(c);
}

int digit_value(char c, unsigned base)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (base == 16 && c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// Past this, a number has long passed every bound that its callers check.
constexpr unsigned long long numberCeiling = 1ULL << 60;

// The number at C in BASE (10 or 16), and C moved past it; false, with C
// where it was, where no digit is there. A number past numberCeiling
// reads as numberCeiling.
bool number_read(CURSOR &c, unsigned base, unsigned long long *number)
{
    const char *start = c.at;
    unsigned long long value = 0;
    for (int digit; more(c) && (digit = digit_value(*c.at, base)) >= 0; c.at++)
        value = value < numberCeiling ? value * base + static_cast<unsigned>(digit) : value;
    *number = value < numberCeiling ? value : numberCeiling;
    return c.at != start;
}

bool decimal_read(CURSOR &c, unsigned long long *number)
{
    return number_read(c, 10, number);
}

bool hex_read(CURSOR &c, unsigned long long *number)
{
    return number_read(c, 16, number);
}

// True when C starts with the text WORD, which C then moves past.
bool text_take(CURSOR &c, const char *word)
{
    size_t length = strlen(word);
    if (static_cast<size_t>(c.end - c.at) < length || memcmp(c.at, word, length) != 0)
        return false;
    c.at += length;
    return true;
}

} // namespace

long lock_pid_parse(const char *bytes, size_t length)
{
    // Old UUCP wrote the pid as the int it is: a file of exactly its size
    // is read so where it holds a zero byte, which no ASCII writer writes
    // and every pid below 2^24 has ("1\n\0\0" is pid 2609, not 1), or where
    // it holds no ASCII pid.
    int32_t binary = 0;
    bool binarySized = length == sizeof(binary);
    if (!binarySized || memchr(bytes, '\0', length) == nullptr) {
        CURSOR c = {bytes, bytes + length};
        blanks_skip(c);
        unsigned long long pid = 0;
        bool digits = decimal_read(c, &pid);
        bool ended = !more(c) || *c.at == '\n' || is_blank(*c.at);
        if (digits && ended)
            return pid >= 1 && pid <= INT_MAX ? static_cast<long>(pid) : 0;
    }
    if (!binarySized)
        return 0;
    memcpy(&binary, bytes, sizeof(binary));
    return binary > 0 ? static_cast<long>(binary) : 0;
}

namespace
{

// A cursor at field FIELD (counted from 1, the pid) of a /proc/PID/stat
// of LENGTH bytes; false when the text has no command name to start from.
// The fields start after the name's last ')', for the name may hold any.
bool stat_field(const char *bytes, size_t length, int field, CURSOR *c)
{
    const char *close = nullptr;
    for (size_t i = 0; i < length; i++)
        if (bytes[i] == ')')
            close = bytes + i;
    if (close == nullptr)
        return false;
    *c = {close, bytes + length};
    // ") S ppid ...": past the ')' and each field before FIELD.
    for (int at = 3; at <= field; at++)
        word_skip(*c);
    return true;
}

} // namespace

unsigned long stat_tty_parse(const char *bytes, size_t length)
{
    CURSOR c;
    if (!stat_field(bytes, length, 7, &c))
        return 0;
    // The kernel prints the 32-bit encoding as a signed int.
    bool negative = at_char(c, '-');
    if (negative)
        c.at++;
    unsigned long long number = 0;
    if (!decimal_read(c, &number) || number > UINT32_MAX)
        return 0;
    uint32_t encoded = static_cast<uint32_t>(number);
    return negative ? static_cast<uint32_t>(0U - encoded) : encoded;
}

unsigned long long stat_start_parse(const char *bytes, size_t length)
{
    CURSOR c;
    unsigned long long ticks = 0;
    if (!stat_field(bytes, length, 22, &c) || !decimal_read(c, &ticks))
        return 0;
    // A number cut short by the end of the text is no start time.
    return more(c) && (is_blank(*c.at) || *c.at == '\n') ? ticks : 0;
}

bool locks_line_parse(const char *line, size_t length, FLOCK_LINE *lock)
{
    CURSOR c = {line, line + length};
    word_skip(c); // "1:"
    if (!text_take(c, "FLOCK") || !more(c) || !is_blank(*c.at))
        return false;
    for (int word = 0; word < 3; word++) // FLOCK ADVISORY WRITE
        word_skip(c);
    unsigned long long pid = 0;
    unsigned long long fileMajor = 0;
    unsigned long long fileMinor = 0;
    unsigned long long inode = 0;
    if (!decimal_read(c, &pid) || pid > INT_MAX || !more(c) || !is_blank(*c.at))
        return false;
    blanks_skip(c);
    if (!hex_read(c, &fileMajor) || !text_take(c, ":") || !hex_read(c, &fileMinor) ||
        !text_take(c, ":") || !decimal_read(c, &inode))
        return false;
    *lock = {static_cast<long>(pid), fileMajor, fileMinor, inode};
    return true;
}

bool consoles_line_parse(const char *line, size_t length, CONSOLE_LINE *console)
{
    size_t nameLength = 0;
    while (nameLength < length && !is_blank(line[nameLength]))
        nameLength++;
    size_t lastBlank = length;
    for (size_t i = 0; i < length; i++)
        if (line[i] == ' ')
            lastBlank = i;
    if (nameLength == 0 || lastBlank == length)
        return false;
    CURSOR c = {line + lastBlank + 1, line + length};
    unsigned long long deviceMajor = 0;
    unsigned long long deviceMinor = 0;
    if (!decimal_read(c, &deviceMajor) || !text_take(c, ":") || !decimal_read(c, &deviceMinor) ||
        more(c))
        return false;
    *console = {line, nameLength, deviceMajor, deviceMinor};
    return true;
}

long fdinfo_tty_index_parse(const char *line, size_t length)
{
    CURSOR c = {line, line + length};
    if (!text_take(c, "tty-index:"))
        return -1;
    blanks_skip(c);
    unsigned long long index = 0;
    if (!decimal_read(c, &index) || more(c) || index > INT_MAX)
        return -1;
    return static_cast<long>(index);
}

size_t name_filter(const char *bytes, size_t length, char *text, size_t size)
{
    if (size == 0)
        return 0;
    if (length > 0 && bytes[length - 1] == '\n')
        length--;
    size_t used = length < size - 1 ? length : size - 1;
    for (size_t i = 0; i < used; i++) {
        char c = bytes[i] >= 0x20 && bytes[i] <= 0x7e ? bytes[i] : '?';
        text[i] = c == '(' ? '[' : c == ')' ? ']' : c;
    }
    text[used] = '\0';
    return used;
}

size_t field_escape(const char *field, size_t width, char *text, size_t size)
{
    constexpr char hex[] = "0123456789abcdef";
    if (size == 0)
        return 0;
    size_t used = 0;
    for (size_t i = 0; i < width && field[i] != '\0'; i++) {
        unsigned char c = static_cast<unsigned char>(field[i]);
        bool plain = c >= 0x20 && c <= 0x7e && c != '\\';
        if (used + (plain ? 1 : 4) > size - 1)
            break;
        if (plain) {
            text[used++] = static_cast<char>(c);
        } else {
            text[used++] = '\\';
            text[used++] = 'x';
            text[used++] = hex[c >> 4];
            text[used++] = hex[c & 0xf];
        }
    }
    text[used] = '\0';
    return used;
}
