// What every fuzz target shares: its entry, and a check that stops the run
// with the input kept, as a crash does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

// Ends the run as a finding when HOLDS is false.
inline void fuzz_check(bool holds, const char *what)
{
    if (!holds) {
        std::fprintf(stderr, "property broken: %s\n", what);
        std::abort();
    }
}

inline const char *fuzz_bytes(const uint8_t *data)
{
    return reinterpret_cast<const char *>(data);
}
