#pragma once

// Files of the v3 tests: a path in the folder of this process, and
// whole-file reads and writes.

#include "test-temp-dir.h"

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace lantern_test {

inline std::string v3_temp_path(const char * prefix, const char * name) {
    return process_temp_dir() + "/" + prefix + "-" + name;
}

inline std::vector<uint8_t> read_whole_file(const std::string & path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

inline void write_whole_file(const std::string & path, const std::vector<uint8_t> & bytes) {
    std::ofstream f(path, std::ios::binary);
    f.write((const char *) bytes.data(), (std::streamsize) bytes.size());
}

} // namespace lantern_test
