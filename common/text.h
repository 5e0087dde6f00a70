// Text in a buffer of fixed size, cut short where it does not fit: built
// by hand, without stdio, for the lines that a signal handler writes
// (sharers_name_later(), port_sharers.h), or as printf() builds it for the
// rest.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>

template <size_t Size> struct TEXT {
    char text[Size];
    size_t used;
};

// Appends ADDED as far as there is room; TO stays a string.
template <size_t Size> void text_add(TEXT<Size> &to, const char *added)
{
    for (; *added != '\0' && to.used < Size - 1; added++)
        to.text[to.used++] = *added;
    to.text[to.used] = '\0';
}

// Appends NUMBER, not negative, in decimal.
template <size_t Size> void text_add_number(TEXT<Size> &to, long number)
{
    char digits[24];
    size_t count = 0;
    do {
        digits[count++] = static_cast<char>('0' + number % 10);
        number /= 10;
    } while (number > 0 && count < sizeof(digits));
    while (count > 0 && to.used < Size - 1)
        to.text[to.used++] = digits[--count];
    to.text[to.used] = '\0';
}

// Appends FORMAT's text, as printf() would, as far as there is room; TO
// stays a string. Text that does not fit is cut short and still ends its
// line, so that lines kept to be written later stay lines. Not for a
// signal handler.
template <size_t Size>
// NOLINTNEXTLINE(cert-dcl50-cpp): a printf wrapper; the format attribute checks its arguments
[[gnu::format(printf, 2, 3)]] void text_format(TEXT<Size> &to, const char *format, ...)
{
    static_assert(Size > 1, "room for a newline and the zero");
    va_list args;
    va_start(args, format);
    // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized): va_start is just above
    int added = vsnprintf(to.text + to.used, Size - to.used, format, args);
    va_end(args);
    if (added < 0) {
        to.text[to.used] = '\0';
        return;
    }
    if (static_cast<size_t>(added) < Size - to.used) {
        to.used += static_cast<size_t>(added);
        return;
    }
    to.used = Size - 1;
    to.text[to.used - 1] = '\n';
}
