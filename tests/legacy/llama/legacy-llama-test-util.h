#pragma once

// The container fixtures of the legacy LLaMA tests: written once per test
// program by make_container_fixtures.py into a temporary folder, with the
// independent parser's expectations in its manifest.

#include "test-oracle.h"

#include <gtest/gtest.h>

#include <algorithm>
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

// The folder of the fixtures that the maker (a script beside the tests)
// writes, made on first use and removed at exit; empty when the maker
// failed (the caller fails the test).
inline const std::string & fixture_dir(const char * maker = "make_container_fixtures.py") {
    struct folder {
        std::string path;
        ~folder() {
            if (!path.empty()) {
                const std::string cmd = "rm -rf '" + path + "'";
                (void) !std::system(cmd.c_str());
            }
        }
    };
    static std::map<std::string, folder> dirs;
    folder & dir = dirs[maker];
    if (!dir.path.empty()) {
        return dir.path;
    }
    dir.path = [maker] {
        char tmpl[] = "/tmp/lantern-legacy-llama-XXXXXX";
        const char * d = mkdtemp(tmpl);
        if (d == nullptr) {
            return std::string();
        }
        const std::string cmd = std::string(LANTERN_PYTHON) + " " + LEGACY_LLAMA_TESTS_DIR +
                                "/" + maker + " " + d;
        if (std::system(cmd.c_str()) != 0) {
            return std::string();
        }
        return std::string(d);
    }();
    return dir.path;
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
