#pragma once

// What the fuzz targets and their tools share: the readers take a path, so
// each input lives in one memory-backed file; a failed property stops the
// run; each target reports whether its reader accepted the input; files are
// read whole.

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

// The path of a memory-backed file that holds the bytes (which replace what
// it held before); the same file for every call.
static inline const char * fuzz_input_path(const uint8_t * data, size_t size) {
    static int fd = -1;
    static char path[64];
    if (fd < 0) {
        fd = memfd_create("lantern-fuzz", 0);
        if (fd < 0) {
            abort();
        }
        snprintf(path, sizeof(path), "/proc/self/fd/%d", fd);
    }
    if (ftruncate(fd, 0) != 0 || (size > 0 && pwrite(fd, data, size, 0) != (ssize_t) size)) {
        abort();
    }
    return path;
}

#define FUZZ_CHECK(x)                                        \
    do {                                                     \
        if (!(x)) {                                          \
            fprintf(stderr, "check failed: %s\n", #x);       \
            abort();                                         \
        }                                                    \
    } while (0)

// What the reader made of the last input. Every target reports it once per
// input (fuzz_verdict returns 0, LLVMFuzzerTestOneInput's result); the
// replay driver holds the known-bad seeds (bad-*) to a refusal.
enum class fuzz_outcome { none, accepted, refused };
inline fuzz_outcome fuzz_last_outcome = fuzz_outcome::none;

static inline int fuzz_verdict(bool accepted) {
    fuzz_last_outcome = accepted ? fuzz_outcome::accepted : fuzz_outcome::refused;
    return 0;
}

// Reads a whole file; false when it cannot be opened or read.
static inline bool fuzz_read_file(const std::string & path, std::vector<uint8_t> * bytes) {
    FILE * f = fopen(path.c_str(), "rb");
    if (f == NULL) {
        return false;
    }
    bytes->clear();
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) {
        bytes->insert(bytes->end(), buf, buf + n);
    }
    const bool ok = ferror(f) == 0;
    fclose(f);
    return ok;
}
