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

// How many times the reader found what it reads, in the input of this run.
inline unsigned fuzzFound = 0;

// Says that the reader found what it reads in the input. The seeds' run
// holds every seed to finding it but those named "none-...", which hold
// nothing to read: a reader that finds nothing in any input fails there,
// though each property holds of what it did not find.
inline void fuzz_found()
{
    fuzzFound++;
}

inline const char *fuzz_bytes(const uint8_t *data)
{
    return reinterpret_cast<const char *>(data);
}
