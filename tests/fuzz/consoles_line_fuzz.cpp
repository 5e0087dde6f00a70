// A line of /proc/consoles: a name within the line, and the numbers that
// end it.
#include <string>

#include "fuzz.h"
#include "parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const char *line = fuzz_bytes(data);
    CONSOLE_LINE console = {nullptr, 0, 0, 0};
    if (!consoles_line_parse(line, size, &console))
        return 0;
    fuzz_found();
    // Compares pointers, not text: the name must point into the input itself, with nameLength
    // alone marking its end.
    fuzz_check(console.name == line, "the name starts the line");
    fuzz_check(console.nameLength > 0 && console.nameLength <= size, "the name is in the line");
    for (size_t i = 0; i < console.nameLength; i++)
        fuzz_check(line[i] != ' ' && line[i] != '\t', "the name is one word");
    std::string text(line, size);
    // Only numbers below 2^60 are compared with the text; for larger ones the name's checks are
    // all that is held.
    if (console.deviceMajor < (1ULL << 60) && console.deviceMinor < (1ULL << 60)) {
        std::string numbers =
            std::to_string(console.deviceMajor) + ":" + std::to_string(console.deviceMinor);
        // Leading zeros are the line's own.
        fuzz_check(text.size() >= numbers.size(), "the numbers are in the line");
        // In a line with no space, rfind() gives npos, and npos + 1 wraps to 0, so the whole line
        // is taken.
        std::string end = text.substr(text.rfind(' ') + 1);
        size_t colon = end.find(':');
        fuzz_check(colon != std::string::npos, "the numbers are major:minor");
        // The added 0 keeps stoull() from throwing on an empty part; the base stays ten, so
        // "4:064" gives 4 and 64.
        fuzz_check(std::stoull("0" + end.substr(0, colon)) == console.deviceMajor &&
                       std::stoull("0" + end.substr(colon + 1)) == console.deviceMinor,
                   "the numbers are the line's last word");
    }
    return 0;
}
