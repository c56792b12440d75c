#pragma once

// What the tests of an executor's team share (included by one source of a
// program linked with -Wl,--wrap=pthread_create): the library's thread
// creation goes through a wrapper that counts the attempts and refuses once
// a budget is spent, as a system out of room for threads does; and a small
// product whose exact result is known.

#include <errno.h>
#include <pthread.h>

#include <atomic>
#include <vector>

// Threads the wrapper still lets start; negative: no limit.
static std::atomic<int> g_starts_left{ -1 };
static std::atomic<int> g_attempts{ 0 };
static std::atomic<int> g_refused{ 0 };

extern "C" int __real_pthread_create(pthread_t * thread, const pthread_attr_t * attr, void * (*start)(void *),
                                     void * arg);

extern "C" int __wrap_pthread_create(pthread_t * thread, const pthread_attr_t * attr, void * (*start)(void *),
                                     void * arg) {
    g_attempts++;
    if (g_starts_left.load() >= 0 && g_starts_left.fetch_sub(1) <= 0) {
        g_refused++;
        return EAGAIN;
    }
    return __real_pthread_create(thread, attr, start, arg);
}

namespace lantern_test {

// y = W x + b, squared, for W [K, M], x [K, N] and b [M, N] of small
// integers: exact in single precision whatever the order of the sums.
struct exact_product {
    static constexpr int K = 48, M = 20, N = 7;
    std::vector<float> w, x, b, want;

    exact_product() {
        for (int i = 0; i < K * M; i++) w.push_back((float) (i * 7 % 11 - 5));
        for (int i = 0; i < K * N; i++) x.push_back((float) (i * 5 % 9 - 4));
        for (int i = 0; i < M * N; i++) b.push_back((float) (i * 3 % 13 - 6));
        for (int n = 0; n < N; n++) {
            for (int m = 0; m < M; m++) {
                double s = b[n * M + m];
                for (int k = 0; k < K; k++) {
                    s += (double) w[m * K + k] * x[n * K + k];
                }
                want.push_back((float) (s * s));
            }
        }
    }
};

} // namespace lantern_test
