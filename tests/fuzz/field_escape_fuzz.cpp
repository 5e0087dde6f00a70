// The receiver's fields: no control byte and no lone backslash in what is
// shown, and what is shown reads back as the field's bytes. The first byte
// gives the buffer's size.
#include <cstring>
#include <string>
#include <vector>

#include "fuzz.h"
#include "parse.h"

namespace
{

// Lower-case digits only: 'b' gives 11, but 'B' gives -1 and so fails the escape check below.
int hex_value(char c)
{
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    // 0 to 79, so that buffers too short for the field, and one of no size, come up too.
    size_t room = data[0] % 80;
    const char *field = fuzz_bytes(data + 1);
    size_t width = size - 1;
    // The one byte past the room that field_escape() is told of keeps its 'Z' unless the call
    // overruns.
    std::vector<char> text(room + 1, 'Z');
    size_t used = field_escape(field, width, text.data(), room);
    if (used > 0)
        fuzz_found();
    fuzz_check(text[room] == 'Z', "nothing is written past the buffer");
    if (room == 0)
        return 0;
    fuzz_check(used < room && text[used] == '\0' && std::strlen(text.data()) == used,
               "what is shown is a string");
    // Read it back.
    std::string bytes;
    for (size_t i = 0; i < used;) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        fuzz_check(c >= 0x20 && c <= 0x7e, "no control byte is shown");
        if (c != '\\') {
            bytes += text[i++];
            continue;
        }
        // All four characters must lie before used, so an escape cut short by the buffer's end is
        // a finding. \x1b reads back as 1 * 16 + 11 = 27.
        fuzz_check(i + 3 < used && text[i + 1] == 'x' && hex_value(text[i + 2]) >= 0 &&
                       hex_value(text[i + 3]) >= 0,
                   "a backslash starts an escape");
        bytes += static_cast<char>(hex_value(text[i + 2]) * 16 + hex_value(text[i + 3]));
        i += 4;
    }
    size_t fieldLength = 0;
    while (fieldLength < width && field[fieldLength] != '\0')
        fieldLength++;
    std::string whole(field, fieldLength);
    // A prefix is enough, as a small room may cut the text; bytes longer than whole compare
    // unequal.
    fuzz_check(whole.compare(0, bytes.size(), bytes) == 0, "what is shown is the field's start");
    // Four characters at most for each byte, and the final NUL: a width of 3 needs 13.
    if (room >= 4 * width + 1)
        fuzz_check(bytes == whole, "with room for all, the whole field is shown");
    return 0;
}
