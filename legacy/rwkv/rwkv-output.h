#pragma once

// The output of a model converter: written under a temporary name beside
// the requested one and renamed over it only when the whole file was
// written, so a failed run leaves no half-written model; an output that is
// the input itself (also through a link) is refused before anything is
// written. A device (such as /dev/full) is written directly.

#include <stdio.h>

#include <string>

namespace lantern_rwkv {

class rwkv_output_file {
public:
    rwkv_output_file() = default;
    rwkv_output_file(const rwkv_output_file &) = delete;
    rwkv_output_file & operator=(const rwkv_output_file &) = delete;
    // Removes the temporary file unless commit() succeeded.
    ~rwkv_output_file();

    enum open_result { OPENED, SAME_AS_INPUT, NOT_OPENED };
    // `input` is the open input stream whose file the output must not be.
    open_result open(const char * path, FILE * input);
    FILE * file() const { return file_; }
    // Flushes, closes and renames; false when any byte could not be written.
    bool commit();

private:
    FILE * file_ = nullptr;
    std::string path_;
    std::string temp_;  // empty when writing straight to a device
};

}  // namespace lantern_rwkv
