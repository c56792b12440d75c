#pragma once

// The GPT-J fixtures of gptj_reference.py, written once per test process
// into a temporary folder: the model files, their prompts and the numpy
// logits after every prefix of the prompt. Shared by the test of each
// generation; each runs in its own process, since the evaluators keep
// process-wide buffers.

#include "test-oracle.h"
#include "test-temp-dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace gptj_test {

// Written by the gptj-fixtures entry of ctest, which every test of these
// programs requires.
inline const std::string & fixture_dir() {
    static const std::string dir = GPTJ_FIXTURE_DIR;
    return dir;
}

// A folder of this process for the files a test writes.
inline const std::string & scratch_dir() {
    return lantern_test::process_temp_dir();
}

// The path of fixture name's file with the given suffix; fails the test
// when the fixture writer (numpy, torch) did not run.
#define GPTJ_FIXTURE(var, name, suffix)                                     \
    const std::string var = gptj_test::fixture_dir() + "/" + (name) + (suffix); \
    LANTERN_ASSERT_ORACLE(lantern_test::oracle_file_exists(var),            \
                          "numpy and torch for " GPTJ_REFERENCE " (ctest entry gptj-fixtures)")

template <class T> std::vector<T> read_array(const std::string & path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<T> out(bytes.size() / sizeof(T));
    std::copy(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(out.size() * sizeof(T)),
              reinterpret_cast<char *>(out.data()));
    return out;
}

struct reference {
    std::vector<int32_t> tokens;
    std::vector<float> logits; // [T, n_vocab]
    size_t n_vocab = 0;
    std::vector<float> row(size_t i) const {
        return std::vector<float>(logits.begin() + static_cast<std::ptrdiff_t>(i * n_vocab),
                                  logits.begin() + static_cast<std::ptrdiff_t>((i + 1) * n_vocab));
    }
};

inline reference read_reference(const std::string & name) {
    reference r;
    r.tokens = read_array<int32_t>(fixture_dir() + "/" + name + ".tokens");
    r.logits = read_array<float>(fixture_dir() + "/" + name + ".logits");
    r.n_vocab = r.tokens.empty() ? 0 : r.logits.size() / r.tokens.size();
    return r;
}

inline float max_abs_diff(const std::vector<float> & a, const std::vector<float> & b) {
    float m = a.size() == b.size() ? 0.0f : INFINITY;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
        m = std::max(m, std::fabs(a[i] - b[i]));
    }
    return m;
}

inline double rel_l2(const std::vector<float> & got, const std::vector<float> & want) {
    double num = 0, den = 0;
    for (size_t i = 0; i < got.size() && i < want.size(); ++i) {
        num += (double(got[i]) - want[i]) * (double(got[i]) - want[i]);
        den += double(want[i]) * want[i];
    }
    return got.size() == want.size() ? std::sqrt(num / den) : INFINITY;
}

inline size_t argmax(const std::vector<float> & v) {
    return static_cast<size_t>(std::max_element(v.begin(), v.end()) - v.begin());
}

// How close a generation's logits must come to the numpy pass: a maximum
// absolute difference for F32 and F16 weights, which the rounding model
// follows; the top token and a relative L2 error for block weights, whose
// products also quantize the activations.
struct tolerance {
    float max_abs;   // 0: use rel_l2
    double rel_l2;
};

inline void expect_close(const std::vector<float> & got, const std::vector<float> & want, const tolerance & tol,
                         const std::string & what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    if (tol.max_abs > 0) {
        EXPECT_LE(max_abs_diff(got, want), tol.max_abs) << what;
    } else {
        EXPECT_LE(rel_l2(got, want), tol.rel_l2) << what;
        EXPECT_EQ(argmax(got), argmax(want)) << what;
    }
}

inline uint64_t fnv1a(const void * data, size_t n) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (size_t i = 0; i < n; ++i) {
        h = (h ^ static_cast<const uint8_t *>(data)[i]) * 0x100000001b3ull;
    }
    return h;
}

} // namespace gptj_test
