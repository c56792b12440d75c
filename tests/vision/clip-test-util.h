#pragma once

// Helpers of the projector's tests: fixture files from clip_fixture.py
// (through the runtime tests' fixture environment), raw float files, and the
// output of a call on both standard streams.

#include "clip-impl.h"

#include "llama-test-util.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#ifndef CLIP_ORACLE_DIR
#error "CLIP_ORACLE_DIR names the folder of the projector's oracles"
#endif

namespace clip_test {

using llama_test::FixtureFiles;
using llama_test::json;
using llama_test::TempDir;

inline std::vector<uint8_t> read_bytes(const std::string & path) {
    std::ifstream f(path, std::ios::binary);
    EXPECT_TRUE(f.good()) << path;
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

inline std::vector<float> read_f32(const std::string & path) {
    const std::vector<uint8_t> bytes = read_bytes(path);
    std::vector<float> v(bytes.size() / sizeof(float));
    if (!v.empty()) {
        memcpy(v.data(), bytes.data(), v.size() * sizeof(float));
    }
    return v;
}

// What fn writes on standard output and standard error.
struct Output {
    std::string out;
    std::string err;
};

inline Output capture(const std::function<void()> & fn) {
    fflush(stdout);
    fflush(stderr);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    fn();
    fflush(stdout);
    fflush(stderr);
    Output o;
    o.err = testing::internal::GetCapturedStderr();
    o.out = testing::internal::GetCapturedStdout();
    return o;
}

// A projector loaded without its printout in the test log.
inline clip_context * load_quiet(const std::string & path, int verbosity = 0, Output * output = nullptr) {
    clip_context * ctx = nullptr;
    const Output o = capture([&] { ctx = clip_model_load(path.c_str(), verbosity); });
    if (output != nullptr) {
        *output = o;
    }
    return ctx;
}

struct ContextFree {
    void operator()(clip_context * ctx) const { clip_free(ctx); }
};
using context_ptr = std::unique_ptr<clip_context, ContextFree>;

// Runs an oracle script of this folder on a folder; false, with the
// failure reported, when it fails.
inline bool run_oracle(const std::string & script, const std::string & dir) {
    const lantern_test::process_result run =
        lantern_test::run_process({ LANTERN_PYTHON, std::string(CLIP_ORACLE_DIR) + "/" + script, dir });
    EXPECT_TRUE(run.ok()) << run;
    return run.ok();
}

} // namespace clip_test
