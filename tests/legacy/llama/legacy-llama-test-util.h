#pragma once

// The container fixtures of the legacy LLaMA tests: written once per test
// program by make_container_fixtures.py into a temporary folder, with the
// independent parser's expectations in its manifest.

#include "test-oracle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#ifndef LANTERN_PYTHON
#define LANTERN_PYTHON "/usr/bin/python3"
#endif

namespace legacy_llama_test {

struct manifest_line {
    std::string file;
    int         generation;
    bool        ok;
    std::string kind; // of a refusal
};

// The fixtures a maker (a script beside the tests) writes into a folder of
// this process, made on first use and removed at exit, with what went
// wrong when the maker failed.
struct fixture_folder {
    std::string path;
    std::string failure;
    pid_t       owner = getpid(); // a death test's child that exits leaves the folder to its parent
    ~fixture_folder() {
        if (getpid() == owner) {
            lantern_test::remove_tree(path);
        }
    }
};

inline const fixture_folder & fixture_run(const char * maker) {
    static std::map<std::string, fixture_folder> dirs;
    const bool first = dirs.count(maker) == 0;
    fixture_folder & dir = dirs[maker];
    if (!first) {
        return dir;
    }
    char tmpl[] = "/tmp/lantern-legacy-llama-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        dir.failure = std::string("no folder for the fixtures of ") + maker + ": " + strerror(errno);
        return dir;
    }
    const lantern_test::process_result run =
        lantern_test::run_process({ LANTERN_PYTHON, std::string(LEGACY_LLAMA_TESTS_DIR) + "/" + maker, tmpl });
    if (!run.ok()) {
        std::ostringstream why;
        why << "the fixture maker failed: " << run;
        dir.failure = why.str();
        lantern_test::remove_tree(tmpl);
        return dir;
    }
    dir.path = tmpl;
    return dir;
}

// The folder of the maker's fixtures; empty when the maker failed (the
// caller fails the test with fixture_failure).
inline const std::string & fixture_dir(const char * maker = "make_container_fixtures.py") {
    return fixture_run(maker).path;
}

inline const std::string & fixture_failure(const char * maker = "make_container_fixtures.py") {
    return fixture_run(maker).failure;
}

inline std::vector<manifest_line> read_manifest() {
    std::vector<manifest_line> out;
    std::ifstream f(fixture_dir() + "/manifest");
    std::string line;
    while (std::getline(f, line)) {
        std::istringstream in(line);
        manifest_line m;
        std::string verdict;
        in >> m.file >> m.generation >> verdict >> m.kind;
        m.ok = verdict == "ok";
        out.push_back(m);
    }
    return out;
}

// A whole file's bytes, and a file written with the given bytes.
inline std::vector<uint8_t> read_bytes(const std::string & path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

inline void write_bytes(const std::string & path, const std::vector<uint8_t> & b) {
    std::ofstream f(path, std::ios::binary);
    f.write((const char *) b.data(), (std::streamsize) b.size());
}

// The little-endian float32 values of a file.
inline std::vector<float> read_floats(const std::string & path) {
    std::ifstream f(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::vector<float> out(bytes.size() / 4);
    memcpy(out.data(), bytes.data(), out.size() * 4);
    return out;
}

// The whitespace-separated integers of a text file.
inline std::vector<int32_t> read_ints(const std::string & path) {
    std::ifstream f(path);
    std::vector<int32_t> out;
    for (int32_t v; f >> v;) {
        out.push_back(v);
    }
    return out;
}

// How close rows of n_vocab logits are to the expected ones: the largest
// difference, the relative L2 distance and the rows whose largest logit is
// at the same place.
struct closeness {
    double worst   = 0; // largest elementwise difference
    double rel_l2  = 0; // |got - want| / |want|
    size_t top_agree = 0;
};

inline closeness compare(const std::vector<float> & got, const std::vector<float> & want, size_t n_vocab) {
    closeness c;
    double num = 0, den = 0;
    EXPECT_EQ(got.size(), want.size());
    if (got.size() != want.size()) {
        return c;
    }
    for (size_t r = 0; r < got.size() / n_vocab; r++) {
        const float * g = got.data() + r * n_vocab;
        const float * e = want.data() + r * n_vocab;
        size_t gi = 0, ei = 0;
        for (size_t i = 0; i < n_vocab; i++) {
            const double d = (double) g[i] - e[i];
            num += d * d;
            den += (double) e[i] * e[i];
            c.worst = std::max(c.worst, std::fabs(d));
            gi = g[i] > g[gi] ? i : gi;
            ei = e[i] > e[ei] ? i : ei;
        }
        c.top_agree += gi == ei;
    }
    c.rel_l2 = std::sqrt(num / den);
    return c;
}

inline std::string read_text(const std::string & path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

} // namespace legacy_llama_test
