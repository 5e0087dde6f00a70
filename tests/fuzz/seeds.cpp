// Runs a fuzz target's properties over its seeds, without libFuzzer: each
// file in each folder named is handed to the target once, so that every
// build checks the readers on the inputs kept for them. A broken property
// aborts, as in a fuzzing run, naming the file; a seed whose reader found
// nothing fails the run, but one named "none-...", which holds nothing to
// read, and so does one of those in which it found something.
// Usage: seeds_NAME FOLDER...
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz.h"

namespace
{

// The bytes of the file at PATH; false where it cannot be read.
bool bytes_read(const std::string &path, std::vector<uint8_t> *bytes)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    uint8_t chunk[4096];
    ssize_t got = 0;
    while ((got = read(fd, chunk, sizeof(chunk))) > 0)
        bytes->insert(bytes->end(), chunk, chunk + got);
    close(fd);
    return got == 0;
}

} // namespace

int main(int argc, char **argv)
{
    int run = 0;
    int failed = 0;
    for (int i = 1; i < argc; i++) {
        DIR *folder = opendir(argv[i]);
        if (folder == nullptr) {
            std::perror(argv[i]);
            return 1;
        }
        for (dirent *entry; (entry = readdir(folder)) != nullptr;) {
            if (entry->d_name[0] == '.')
                continue;
            const std::string path = std::string(argv[i]) + "/" + entry->d_name;
            std::vector<uint8_t> bytes;
            if (!bytes_read(path, &bytes)) {
                std::perror(path.c_str());
                return 1;
            }
            std::fprintf(stderr, "%s\n", path.c_str());
            fuzzFound = 0;
            LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
            const bool holdsNone = std::strncmp(entry->d_name, "none-", 5) == 0;
            if ((fuzzFound > 0) == holdsNone) {
                std::fprintf(stderr, "%s: the reader found %s\n", path.c_str(),
                             holdsNone ? "something in a seed that holds nothing to read"
                                       : "nothing in a seed that it reads");
                failed++;
            }
            run++;
        }
        closedir(folder);
    }
    if (failed > 0) {
        std::printf("%d of %d seeds read otherwise than their names say\n", failed, run);
        return 1;
    }
    std::printf("%d seeds, every property held\n", run);
    return run > 0 ? 0 : 1;
}
