// The one record that crosses the serial link. Its layout in memory is its
// form on the wire: three fixed-width text fields, no gaps, no terminator.
#pragma once

#include <stddef.h>

// A field is a fixed-width character array, not a string: a text that fills
// its field has no zero byte, a shorter one ends at its first zero byte.
struct DEV_STR {
    char key1[3];
    char key2[10];
    char key3[4];
};

// Peers depend on these numbers; a change to the struct must not move them.
static_assert(offsetof(DEV_STR, key1) == 0, "key1 starts the record");
static_assert(offsetof(DEV_STR, key2) == 3, "key2 follows key1 directly");
static_assert(offsetof(DEV_STR, key3) == 13, "key3 follows key2 directly");
static_assert(sizeof(DEV_STR) == 17, "the record is 17 bytes on the wire");
