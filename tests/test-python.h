#pragma once

// The independent Python/numpy oracle of the tests, free of the library's
// names (so that a test compiled under another generation's names reads it
// too).

#include "test-process.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

#ifndef LANTERN_PYTHON
#define LANTERN_PYTHON "/usr/bin/python3"
#endif

namespace lantern_test {

// Runs `script` under the system interpreter (which has numpy). The script
// reads the bytes of `input` from the file named by sys.argv[1] and writes its
// answer to the file named by sys.argv[2]; returns those bytes. Fails the
// test when the interpreter exits with an error.
inline std::vector<uint8_t> run_python(const std::string & script, const void * input, size_t input_size) {
    char dir_tmpl[] = "/tmp/lantern-oracle-XXXXXX";
    const char * dir = mkdtemp(dir_tmpl);
    EXPECT_NE(dir, nullptr);
    const std::string base = dir ? dir : "/tmp";
    const std::string py = base + "/oracle.py", in = base + "/in.bin", out = base + "/out.bin";
    {
        std::ofstream f(py);
        f << script;
        std::ofstream g(in, std::ios::binary);
        g.write((const char *) input, (std::streamsize) input_size);
    }
    const process_result run = run_process({ LANTERN_PYTHON, py, in, out });
    EXPECT_TRUE(run.ok()) << run;
    std::ifstream r(out, std::ios::binary);
    std::vector<uint8_t> result((std::istreambuf_iterator<char>(r)), std::istreambuf_iterator<char>());
    std::remove(py.c_str());
    std::remove(in.c_str());
    std::remove(out.c_str());
    rmdir(base.c_str());
    return result;
}

template <typename T>
std::vector<T> run_python_as(const std::string & script, const void * input, size_t input_size) {
    const std::vector<uint8_t> bytes = run_python(script, input, input_size);
    std::vector<T> result(bytes.size() / sizeof(T));
    if (!result.empty()) {
        memcpy(result.data(), bytes.data(), result.size() * sizeof(T));
    }
    return result;
}

} // namespace lantern_test
