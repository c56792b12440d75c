#pragma once

// Helpers of the v3 tests: a context that frees itself, and running a check
// in a fresh process (for what the first ggml_v3_init of a process does).

#include "test-util.h"

#include "ggml-v3.h"
#include "ggml-v3-impl.h"

namespace lantern_test {

struct v3_context {
    ggml_v3_context * ctx;
    explicit v3_context(size_t mem_size, bool no_alloc = false, void * buffer = nullptr) {
        ggml_v3_init_params params = { mem_size, buffer, no_alloc };
        ctx = ggml_v3_init(params);
    }
    ~v3_context() { ggml_v3_free(ctx); }
    v3_context(const v3_context &) = delete;
    v3_context & operator=(const v3_context &) = delete;
    operator ggml_v3_context *() const { return ctx; }
};

inline void v3_ensure_initialized() {
    ggml_v3_init_params params = { 16, nullptr, false };
    ggml_v3_free(ggml_v3_init(params));
}

template <typename F>
[[noreturn]] void v3_run_and_exit(F body) {
    body();
    fflush(stdout);
    fflush(stderr);
    _exit(0);
}

} // namespace lantern_test

// Runs `body` in a new process started from the test program itself (no
// state of this one carries over); the check passes when the body returns
// normally. Failures inside print their message and end the process with 1.
#define V3_IN_FRESH_PROCESS(...)                                                           \
    do {                                                                                   \
        GTEST_FLAG_SET(death_test_style, "threadsafe");                                    \
        EXPECT_EXIT(lantern_test::v3_run_and_exit([&] { __VA_ARGS__; }),                   \
                    testing::ExitedWithCode(0), "");                                       \
    } while (0)

// Inside a V3_IN_FRESH_PROCESS body: ends the process with 1 and the message
// unless `cond` holds.
#define V3_CHECK(cond)                                                                     \
    do {                                                                                   \
        if (!(cond)) {                                                                     \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);       \
            _exit(1);                                                                      \
        }                                                                                  \
    } while (0)
