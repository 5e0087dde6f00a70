// Text built by hand, without stdio: the receiver's look runs in a signal
// handler, where a printf may have been interrupted.
#pragma once

#include <stddef.h>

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
