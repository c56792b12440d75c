#pragma once

// Files of the v3 tests: a path of this process under /tmp, and whole-file
// reads and writes.

#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace lantern_test {

inline std::string v3_temp_path(const char * prefix, const char * name) {
    return std::string("/tmp/lantern-v3-") + prefix + "-" + std::to_string(getpid()) + "-" + name;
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
