#pragma once

// What the memory system gives a generated token's products when nothing
// else costs anything: every weight matrix of the token read in the token's
// order, one matrix at a time, its rows divided over the threads by the
// products' own chunk claims and the threads meeting at a spin barrier after
// each matrix, on a team started once. A product reads a few megabytes on
// each thread's share, and such bursts do not reach the rate of one long
// read (the read bandwidth): each starts from cold streams and ends with
// the threads that finish first idle. The figure is the floor under the
// products themselves, below the executor's own costs.

#include "bench-util.h"
#include "row-claims.h"

#include <immintrin.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace bench {

// The rows of one weight matrix as its product reads them.
struct weight_rows {
    const uint8_t * data;
    int64_t rows;
    size_t stride;    // bytes from one row to the next
    size_t row_bytes; // bytes read of each row
    int64_t step;     // the product's chunk step: its kernel's row group
};

namespace burst_detail {

// A sense-reversing spin barrier of nth threads.
struct spin_barrier {
    explicit spin_barrier(int nth) : nth(nth) {}
    void wait(int & sense) {
        sense ^= 1;
        if (arrived.fetch_add(1) == nth - 1) {
            arrived.store(0);
            phase.store(sense);
        } else {
            while (phase.load() != sense) {
                _mm_pause();
            }
        }
    }
    const int nth;
    alignas(64) std::atomic<int> arrived{0};
    alignas(64) std::atomic<int> phase{0};
};

} // namespace burst_detail

// Seconds of one burst read of the matrices on nth threads (the team's
// start not included); with empty set, the matrices count as no rows, which
// times the barriers alone.
inline double burst_read_s(const std::vector<weight_rows> & mats, int nth, bool empty = false) {
    // a claim counter per matrix, each on a line of its own
    std::vector<int64_t> counters(mats.size() * 8, 0);
    burst_detail::spin_barrier barrier(nth);
    std::vector<uint64_t> sinks((size_t) nth * 8, 0);
    double t_start = 0.0, t_end = 0.0;
    auto body = [&](int ith) {
        int sense = 0;
        __m256i a0 = _mm256_setzero_si256(), a1 = a0, a2 = a0, a3 = a0;
        barrier.wait(sense);
        if (ith == 0) {
            t_start = now_s();
        }
        for (size_t g = 0; g < mats.size(); ++g) {
            const weight_rows & w = mats[g];
            auto rows = [&](int64_t r0, int64_t r1, int64_t, int64_t) {
                for (int64_t r = r0; r < r1; ++r) {
                    xor_fold(w.data + (size_t) r * w.stride, w.row_bytes, a0, a1, a2, a3);
                }
            };
            row_claims::each_chunk_ahead(&counters[g * 8], empty ? 0 : w.rows, ith, nth, w.step, 0, rows);
            barrier.wait(sense);
        }
        if (ith == 0) {
            t_end = now_s();
        }
        const __m256i x = _mm256_xor_si256(_mm256_xor_si256(a0, a1), _mm256_xor_si256(a2, a3));
        sinks[(size_t) ith * 8] = (uint64_t) _mm256_extract_epi64(x, 0);
    };
    std::vector<std::thread> team;
    for (int i = 1; i < nth; ++i) {
        team.emplace_back(body, i);
    }
    body(0);
    for (auto & t : team) {
        t.join();
    }
    return t_end - t_start;
}

} // namespace bench
