// A command name: printable ASCII alone, each byte kept or shown as '?',
// no parenthesis of its own, within its buffer. The first byte gives the
// buffer's size.
#include <cstring>
#include <vector>

#include "fuzz.h"
#include "parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    size_t room = data[0] % 40;
    const char *name = fuzz_bytes(data + 1);
    size_t length = size - 1;
    std::vector<char> text(room + 1, 'Z'); // one past the room, to see it untouched
    size_t used = name_filter(name, length, text.data(), room);
    if (used > 0)
        fuzz_found();
    fuzz_check(text[room] == 'Z', "nothing is written past the buffer");
    if (room == 0) {
        fuzz_check(used == 0, "an empty buffer takes nothing");
        return 0;
    }
    size_t kept = length > 0 && name[length - 1] == '\n' ? length - 1 : length;
    fuzz_check(used == (kept < room - 1 ? kept : room - 1), "the name is cut only to fit");
    fuzz_check(text[used] == '\0' && std::strlen(text.data()) == used, "the name is a string");
    for (size_t i = 0; i < used; i++) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        fuzz_check(c >= 0x20 && c <= 0x7e, "no byte can drive a terminal");
        fuzz_check(text[i] != '(' && text[i] != ')', "no name closes its own parentheses");
        fuzz_check(text[i] == name[i] || text[i] == '?' || (name[i] == '(' && text[i] == '[') ||
                       (name[i] == ')' && text[i] == ']'),
                   "each byte is kept, or shown as '?', or a parenthesis as a bracket");
    }
    return 0;
}
