#pragma once

// Helpers shared by the tests: an independent Python/numpy oracle (in
// test-python.h) and small context fixtures.

#include "ggml.h"
#include "ggml-backend.h"
#include "test-process.h"
#include "test-python.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

// A death test of the library's assertion. The dying child runs without a
// debugger on its search path, so the report is printed without the slow
// backtrace (which is itself the behaviour under test: no debugger, still a
// report and an abort).
#define EXPECT_ASSERT_DEATH(statement, regex) \
    EXPECT_DEATH({ setenv("PATH", "/nonexistent", 1); statement; }, regex)

namespace lantern_test {

// A context that frees itself.
struct context_holder {
    ggml_context * ctx;
    explicit context_holder(size_t mem_size, bool no_alloc = false, void * buffer = nullptr) {
        ggml_init_params params = { mem_size, buffer, no_alloc };
        ctx = ggml_init(params);
    }
    ~context_holder() { ggml_free(ctx); }
    context_holder(const context_holder &) = delete;
    context_holder & operator=(const context_holder &) = delete;
    operator ggml_context *() const { return ctx; }
};

// Every tensor-context slot of the process taken but `spare` of them, as in a
// host holding many models, projectors and adapters; given back with the
// object.
struct context_slots_taken {
    std::vector<ggml_context *> held;
    explicit context_slots_taken(int spare = 0) {
        const ggml_init_params params = { 0, nullptr, true };
        while (ggml_context * c = ggml_init(params)) {
            held.push_back(c);
        }
        for (int i = 0; i < spare && !held.empty(); i++) {
            ggml_free(held.back());
            held.pop_back();
        }
    }
    ~context_slots_taken() {
        for (ggml_context * c : held) {
            ggml_free(c);
        }
    }
    context_slots_taken(const context_slots_taken &) = delete;
    context_slots_taken & operator=(const context_slots_taken &) = delete;
};

// Builds a graph with `build` in a fresh context for each thread count,
// computes it, checks that every count gives the same bits and returns the
// result: F16 widened to floats, other types as their raw 32-bit words (so
// the result must be contiguous).
inline std::vector<float> compute_all_thread_counts(const std::function<ggml_tensor *(ggml_context *)> & build,
                                                    std::initializer_list<int> thread_counts = { 1, 2, 7, 16 },
                                                    size_t mem_size = 64 * 1024 * 1024) {
    std::vector<float> first;
    bool have_first = false;
    for (int nth : thread_counts) {
        context_holder ctx(mem_size);
        ggml_tensor * out = build(ctx);
        ggml_cgraph * gf = ggml_new_graph(ctx);
        ggml_build_forward_expand(gf, out);
        EXPECT_EQ(ggml_graph_compute_with_ctx(ctx, gf, nth), GGML_STATUS_SUCCESS);
        std::vector<float> got;
        if (out->type == GGML_TYPE_F16) {
            got.resize(ggml_nelements(out));
            ggml_fp16_to_fp32_row((const ggml_fp16_t *) out->data, got.data(), (int64_t) got.size());
        } else {
            got.resize(ggml_nbytes(out) / sizeof(float));
            if (!got.empty()) {
                memcpy(got.data(), out->data, got.size() * sizeof(float));
            }
        }
        if (!have_first) {
            first = got;
            have_first = true;
        } else {
            EXPECT_EQ(first.size(), got.size());
            EXPECT_EQ(0, memcmp(first.data(), got.data(), std::min(first.size(), got.size()) * sizeof(float)))
                << nth << " threads differ from " << *thread_counts.begin();
        }
    }
    return first;
}

// Writes floats into a tensor element by element (any plain type).
inline void fill_tensor(ggml_tensor * t, const std::vector<float> & v) {
    for (size_t i = 0; i < v.size(); i++) {
        ggml_set_f32_1d(t, (int) i, v[i]);
    }
}

// n values from a normal distribution.
inline std::vector<float> randn(std::mt19937 & rng, size_t n, float scale = 1.0f) {
    std::normal_distribution<float> nd(0.0f, scale);
    std::vector<float> v(n);
    for (auto & x : v) {
        x = nd(rng);
    }
    return v;
}

// The values rounded to half precision and back.
inline std::vector<float> round_half(std::vector<float> v) {
    for (auto & x : v) {
        x = ggml_fp16_to_fp32(ggml_fp32_to_fp16(x));
    }
    return v;
}

// n values uniform in [-1, 1) from a generator seeded with seed.
inline std::vector<float> random_floats(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (auto & x : v) {
        x = dist(rng);
    }
    return v;
}

// Fills a tensor of any plain type with random_floats(elements, seed).
inline void fill_random(ggml_tensor * t, unsigned seed) {
    fill_tensor(t, random_floats((size_t) ggml_nelements(t), seed));
}

// The floats of an F32 tensor in a backend buffer.
inline std::vector<float> backend_floats(const ggml_tensor * t) {
    std::vector<float> v(ggml_nelements(t));
    ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
    return v;
}

// numpy code with "$" standing for a case's prefix, the prefix put in.
inline std::string subst(const std::string & code, const std::string & prefix) {
    std::string s;
    for (char c : code) {
        s += c == '$' ? prefix : std::string(1, c);
    }
    return s;
}

// The lookup tables are filled by the first context creation.
inline void ensure_initialized() {
    ggml_init_params params = { 16, nullptr, false };
    ggml_free(ggml_init(params));
}

template <typename F>
[[noreturn]] void run_and_exit(F body) {
    body();
    fflush(stdout);
    fflush(stderr);
    _exit(0);
}

} // namespace lantern_test

// Runs `body` in a new process started from the test program itself (no
// state of this one carries over); the check passes when the body returns
// normally. Failures inside print their message and end the process with 1.
#define LANTERN_IN_FRESH_PROCESS(...)                                                      \
    do {                                                                                   \
        GTEST_FLAG_SET(death_test_style, "threadsafe");                                    \
        EXPECT_EXIT(lantern_test::run_and_exit([&] { __VA_ARGS__; }),                      \
                    testing::ExitedWithCode(0), "");                                       \
    } while (0)

// Inside a LANTERN_IN_FRESH_PROCESS body: ends the process with 1 and the
// message unless `cond` holds.
#define LANTERN_FRESH_CHECK(cond)                                                          \
    do {                                                                                   \
        if (!(cond)) {                                                                     \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);      \
            _exit(1);                                                                      \
        }                                                                                  \
    } while (0)
