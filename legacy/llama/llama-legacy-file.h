#pragma once

// The file layer of the legacy LLaMA containers: an open stream with the
// size measured at open time and whole reads. A stream error raises
// "read error: %s", a short read "unexpectedly reached end of file" (both
// std::runtime_error); a failed seek or position query is a broken
// invariant of the file's generation.

#include "llama-legacy-util.h"

#include <cstdint>
#include <cstdio>
#include <string>

namespace legacy_llama {

struct legacy_file {
    FILE *     fp;
    size_t     size;
    generation gen;

    // "failed to open %s: %s" (std::runtime_error) when it cannot be opened.
    legacy_file(const char * path, const char * mode, generation gen);
    ~legacy_file();

    legacy_file(const legacy_file &) = delete;
    legacy_file & operator=(const legacy_file &) = delete;

    size_t tell() const;
    void seek(size_t offset, int whence) const;
    // bytes between the position and the size measured at open
    size_t remaining() const;

    // Exactly len bytes (nothing when len is 0).
    void read_raw(void * ptr, size_t len) const;
    uint32_t read_u32() const;
    std::string read_string(uint32_t len) const;

    // The whole block at the position, or "write error: %s"
    // (std::runtime_error).
    void write_raw(const void * ptr, size_t len) const;
};

} // namespace legacy_llama
