// The blocked single-precision matrix multiply: register tiles over 256-bit
// vectors, read in place (no packing), the tiles of each rectangle divided
// among the calling threads by contiguous runs of tile numbers, and each
// thread's run visited in cache blocks and chunks of k.
//
// Each tile exists twice: the AVX2 form and a plain scalar reference that
// keeps the same lanes, fused operations and reduction tree, so the two agree
// bit for bit. Both run under the same planner.

#include "sgemm.h"
#include "sgemm-rows.h"

#include "compute.h"
#include "ggml-quants.h"
#include "int8-dot-avx2.h"

#include <math.h>

#include <type_traits>

namespace GGML_NS {

namespace {

// Lanes of one accumulator: one vector of 8 floats, which fixes the k step of
// the float tiles.
constexpr int LANES = 8;

// The loops over a tile's rows and columns carry unroll pragmas: only fully
// unrolled do its accumulators stay in registers, at any optimisation level.

// Blocking of a thread's tiles: at most this many tiles and this many rows
// of A and B per block, and chunks of k whose rows fill about this much of
// the first-level data cache.
constexpr int     BLOCK_TILES = 32;
constexpr int64_t BLOCK_ROWS  = 40;
constexpr int64_t L1_BYTES    = 32 * 1024;
constexpr int64_t L2_BYTES    = 512 * 1024;
// Panel blocking of the float engine's many-column tiles: tile rows and
// tile columns per panel and k per chunk (4 KiB of a row of
// single-precision B).
constexpr int     PANEL_TILES = 16;
constexpr int     PANEL_COLS  = 8;
constexpr int64_t PANEL_K     = 1024;
// A panel tile prefetches PANEL_SHARE_FLOATS of one row of the next chunk
// of B, one cache line every PANEL_AHEAD_STEP k steps; PANEL_SHARES such
// shares cover a row's chunk, and PANEL_TILES tiles the chunk's RN rows.
constexpr int     PANEL_AHEAD_STEP   = 8;
constexpr int64_t PANEL_SHARE_FLOATS = PANEL_K / LANES / PANEL_AHEAD_STEP * 16;
constexpr int     PANEL_SHARES       = (int) (PANEL_K / PANEL_SHARE_FLOATS);
static_assert(PANEL_SHARES * 4 == PANEL_TILES, "a panel's tiles share the next chunk of its 4 rows of B");

// (s0+s4, s1+s5, s2+s6, s3+s7) = h; (h0+h2) + (h1+h3).
inline float hsum(__m256 x) {
    __m128 h = _mm_add_ps(_mm256_castps256_ps128(x), _mm256_extractf128_ps(x, 1));
    h = _mm_add_ps(h, _mm_movehl_ps(h, h));
    h = _mm_add_ss(h, _mm_movehdup_ps(h));
    return _mm_cvtss_f32(h);
}

inline float hsum_ref(const float s[LANES]) {
    float h[4];
    for (int t = 0; t < 4; t++) {
        h[t] = s[t] + s[t + 4];
    }
    return (h[0] + h[2]) + (h[1] + h[3]);
}

inline __m256 load_f32x8(const float * p) {
    return _mm256_loadu_ps(p);
}

inline __m256 load_f32x8(const ggml_fp16_t * p) {
    return _mm256_cvtph_ps(_mm_loadu_si128((const __m128i *) p));
}

inline float to_f32(float x) {
    return x;
}

inline float to_f32(ggml_fp16_t x) {
    return GGML_FP16_TO_FP32(x);
}

// A vector tile's RM x RN accumulators to and from its saved state.
template <int RM, int RN>
inline void state_load(const float * st, __m256 acc[RM][RN]) {
    #pragma GCC unroll 16
    for (int r = 0; r < RM; r++) {
        #pragma GCC unroll 16
        for (int c = 0; c < RN; c++) {
            acc[r][c] = _mm256_load_ps(st + (r * RN + c) * LANES);
        }
    }
}

template <int RM, int RN>
inline void state_store(float * st, const __m256 acc[RM][RN]) {
    #pragma GCC unroll 16
    for (int r = 0; r < RM; r++) {
        #pragma GCC unroll 16
        for (int c = 0; c < RN; c++) {
            _mm256_store_ps(st + (r * RN + c) * LANES, acc[r][c]);
        }
    }
}

// The starts of rows i0 .. i0+N-1 of a matrix with row stride ld, so that a
// tile's every load is one offset from its row's start.
template <int N, typename T>
inline void row_starts(const T * m, int ld, int i0, const T * rows[N]) {
    #pragma GCC unroll 16
    for (int i = 0; i < N; i++) {
        rows[i] = m + (int64_t) ld * (i0 + i);
    }
}

// The planner shared by both engines. Engine supplies its shape rule, its
// element sizes and k step, tile_part_avx2 / tile_part_ref members that run
// a tile over a range of k on a saved state, and its C and ldc; the
// planner runs the form the engine's REFERENCE flag selects and stores the
// sums. The threads' shares follow from the rectangle and nth alone.
template <class Engine>
class tile_planner {
public:
    tile_planner(int ith, int nth) : ith(ith), nth(nth) {}

    // The rows of A (n of them, or none) this thread runs after this call;
    // an engine whose row runs fetch ahead across runs fetches them.
    void follow_with(const void * rows, int n) {
        follow      = rows;
        follow_rows = rows != nullptr ? n : 0;
    }

    // Covers C(i, j) for i0 <= i < i1, j0 <= j < j1: whole tiles of the
    // engine's preferred shape first, then the two leftover strips and the
    // corner.
    void plan_tiles(int i0, int i1, int j0, int j1) {
        while (i1 - i0 > 0 && j1 - j0 > 0) {
            int rm = 0;
            int rn = 0;
            Engine::shape(i1 - i0, j1 - j0, &rm, &rn);
            static_cast<Engine *>(this)->run_shape(rm, rn, i0, i1, j0, j1);
            const int ip = i0 + ((i1 - i0) / rm) * rm;
            const int jp = j0 + ((j1 - j0) / rn) * rn;
            plan_tiles(ip, i1, j0, jp);
            plan_tiles(i0, ip, jp, j1);
            i0 = ip;
            j0 = jp;
        }
    }

protected:
    // This thread's run of the RM x RN tiles that fit the rectangle, numbered
    // with j fastest: jobs start .. end-1.
    //
    // The run is computed in blocks of a few tile rows by a few tile columns,
    // and each block in chunks of k, so that one chunk of the block's rows of
    // A and B stays in the first-level cache while every tile of the block
    // uses it. Between chunks a tile's accumulators wait in a stack array:
    // each accumulator lane still sees the same operations in the same order,
    // so neither the results nor the set of outputs this thread writes
    // depend on the blocking.
    template <int RM, int RN>
    void gemm_tile(int i0, int i1, int j0, int j1) {
        const int64_t ytiles = (i1 - i0) / RM;
        const int64_t xtiles = (j1 - j0) / RN;
        int64_t start, end;
        kernel_block_split(ytiles * xtiles, ith, nth, &start, &end);
        if (start >= end) {
            return;
        }
        // One tile column of single-column tiles: the run is a contiguous
        // range of rows of A against one row of B, which the engine may
        // cover in groups of rows of its own choosing.
        if constexpr (Engine::ROW_RUNS && RN == 1) {
            if (xtiles == 1) {
                static_cast<Engine *>(this)->template row_run<RM>(i0 + (int) start * RM, i0 + (int) end * RM, j0);
                return;
            }
        }

        if constexpr (Engine::template panels<RM, RN>()) {
            run_panels<RM, RN>(i0, j0, xtiles, start, end);
        } else {
            run_blocks<RM, RN>(i0, j0, xtiles, start, end);
        }
    }

    template <int RM, int RN>
    void run_blocks(int i0, int j0, int64_t xtiles, int64_t start, int64_t end) {
        Engine & e = *static_cast<Engine *>(this);
        constexpr int STATE = Engine::template state_floats<RM, RN>();
        alignas(32) float state[BLOCK_TILES * STATE];
        int tii[BLOCK_TILES];
        int tjj[BLOCK_TILES];

        int64_t bx = xtiles < BLOCK_TILES / RN ? xtiles : BLOCK_TILES / RN;
        int64_t by = (BLOCK_ROWS - bx * RN) / RM;
        by = by < BLOCK_TILES / bx ? by : BLOCK_TILES / bx;
        by = by > 1 ? by : 1;
        // With one tile column no tile shares its rows of A (a matrix-vector
        // product streams them once): each tile runs over the whole of k.
        if (xtiles == 1) {
            by = 1;
        }
        const int64_t chunk_bytes = by * RM * e.a_elem_bytes() + bx * RN * e.b_elem_bytes();
        int64_t kc = L1_BYTES / chunk_bytes / Engine::K_STEP * Engine::K_STEP;
        kc = kc > Engine::K_STEP ? kc : Engine::K_STEP;
        if (bx * by == 1 || Engine::WHOLE_K) {
            kc = e.k > kc ? e.k : kc;
        }

        const int64_t row_end = (end - 1) / xtiles + 1;
        auto run_block = [&](int64_t x0, int64_t y0) {
            const int64_t x1 = x0 + bx < xtiles ? x0 + bx : xtiles;
            const int64_t y1 = y0 + by < row_end ? y0 + by : row_end;
            int nt = 0;
            for (int64_t y = y0; y < y1; ++y) {
                const int64_t lo = start > y * xtiles + x0 ? start - y * xtiles : x0;
                const int64_t hi = end < y * xtiles + x1 ? end - y * xtiles : x1;
                for (int64_t x = lo; x < hi; ++x) {
                    tii[nt] = i0 + (int) y * RM;
                    tjj[nt] = j0 + (int) x * RN;
                    nt++;
                }
            }
            if (nt == 0) {
                return;
            }
            memset(state, 0, sizeof(float) * STATE * nt);
            for (int64_t l0 = 0; l0 < e.k; l0 += kc) {
                const int l1 = (int) (l0 + kc < e.k ? l0 + kc : e.k);
                for (int t = 0; t < nt; t++) {
                    tile_part<RM, RN>(tii[t], tjj[t], (int) l0, l1, state + t * STATE);
                }
            }
            for (int t = 0; t < nt; t++) {
                tile_store<RM, RN>(tii[t], tjj[t], state + t * STATE);
            }
        };
        // columns of blocks outer: a block column's rows of B stay in the
        // second-level cache while the thread's rows of A pass by
        for (int64_t x0 = 0; x0 < xtiles; x0 += bx) {
            for (int64_t y0 = start / xtiles; y0 < row_end; y0 += by) {
                run_block(x0, y0);
            }
        }
    }

    // The float engine's many-column tiles, in panels of PANEL_TILES tile
    // rows by PANEL_COLS tile columns and chunks of PANEL_K: a chunk of the
    // panel's rows of A stays in the second-level cache while each of the
    // panel's tile columns passes by, and that column's chunk of B (one way of
    // every set of the first-level cache, whatever the row stride: strides
    // that are multiples of 4 KiB would otherwise pile its rows into the same
    // few sets) stays in the first while the column's tiles use it. Without
    // the several columns, every column would stream all of the panel's rows
    // of A, more than the second-level cache holds, from the last-level one.
    template <int RM, int RN>
    void run_panels(int i0, int j0, int64_t xtiles, int64_t start, int64_t end) {
        Engine & e = *static_cast<Engine *>(this);
        constexpr int STATE = RM * RN * LANES;
        alignas(32) float state[PANEL_COLS * PANEL_TILES * STATE];
        int tii[PANEL_COLS][PANEL_TILES];
        int ntiles[PANEL_COLS];
        const int64_t row_end = (end - 1) / xtiles + 1;
        for (int64_t y0 = start / xtiles; y0 < row_end; y0 += PANEL_TILES) {
            const int64_t y1 = y0 + PANEL_TILES < row_end ? y0 + PANEL_TILES : row_end;
            // When the panel's rows of A fit the second-level cache whole,
            // one column at a time over the whole of k keeps each row of B
            // one forward stream.
            const int64_t a_bytes = (y1 - y0) * RM * e.k * e.a_elem_bytes();
            const int64_t cols    = a_bytes > L2_BYTES / 2 ? PANEL_COLS : 1;
            for (int64_t x0 = 0; x0 < xtiles; x0 += cols) {
                const int64_t x1 = x0 + cols < xtiles ? x0 + cols : xtiles;
                const int     nc = (int) (x1 - x0);
                for (int c = 0; c < nc; c++) {
                    int n = 0;
                    for (int64_t y = y0; y < y1; y++) {
                        const int64_t job = y * xtiles + x0 + c;
                        if (job >= start && job < end) {
                            tii[c][n++] = i0 + (int) y * RM;
                        }
                    }
                    ntiles[c] = n;
                }
                memset(state, 0, sizeof(float) * STATE * PANEL_TILES * nc);
                for (int64_t l0 = 0; l0 < e.k; l0 += PANEL_K) {
                    const int l1 = (int) (l0 + PANEL_K < e.k ? l0 + PANEL_K : e.k);
                    for (int c = 0; c < nc; c++) {
                        const int jj = j0 + (int) (x0 + c) * RN;
                        // The next chunk of B (the next column's, the first
                        // column's next one, or the next panel's first) comes
                        // from the last-level cache or memory: each tile of
                        // this column prefetches its share of it, so that it
                        // arrives spread over the column instead of all at
                        // the next column's first tile.
                        int64_t jn = jj + RN;
                        int64_t ln = l0;
                        bool    more = true;
                        if (c + 1 == nc) {
                            jn   = l1 < e.k ? j0 + x0 * RN : j0 + x1 * RN;
                            ln   = l1 < e.k ? l1 : 0;
                            more = l1 < e.k || x1 < xtiles;
                        }
                        float * st = state + (int64_t) c * PANEL_TILES * STATE;
                        for (int t = 0; t < ntiles[c]; t++) {
                            const int64_t off = ln + (t % PANEL_SHARES) * PANEL_SHARE_FLOATS;
                            // whole shares only, so that the stream stays in its row
                            const float * ahead = more && off + PANEL_SHARE_FLOATS <= e.k
                                ? e.B + (int64_t) e.ldb * (jn + t / PANEL_SHARES % RN) + off
                                : nullptr;
                            e.template tile_part_ahead<RM, RN>(tii[c][t], jj, (int) l0, l1, st + t * STATE, ahead);
                        }
                    }
                }
                for (int c = 0; c < nc; c++) {
                    const int jj = j0 + (int) (x0 + c) * RN;
                    for (int t = 0; t < ntiles[c]; t++) {
                        tile_store<RM, RN>(tii[c][t], jj, state + ((int64_t) c * PANEL_TILES + t) * STATE);
                    }
                }
            }
        }
    }

    // Runs k positions (blocks) l0 .. l1-1 of the tile at (ii, jj) on the
    // state st, in the engine's vector or reference form.
    template <int RM, int RN>
    void tile_part(int ii, int jj, int l0, int l1, float * st) const {
        const Engine & e = *static_cast<const Engine *>(this);
        if constexpr (Engine::REFERENCE) {
            e.template tile_part_ref<RM, RN>(ii, jj, l0, l1, st);
        } else {
            e.template tile_part_avx2<RM, RN>(ii, jj, l0, l1, st);
        }
    }

    // Stores the tile's sums: each accumulator reduced across its lanes.
    template <int RM, int RN>
    void tile_store(int ii, int jj, const float * st) const {
        const Engine & e = *static_cast<const Engine *>(this);
        for (int c = 0; c < RN; c++) {
            for (int r = 0; r < RM; r++) {
                const float * acc = st + (r * RN + c) * LANES;
                e.C[(int64_t) e.ldc * (jj + c) + ii + r] =
                    Engine::REFERENCE ? hsum_ref(acc) : hsum(_mm256_load_ps(acc));
            }
        }
    }

    // The rows a group of a row run (rows .. r1-1 of A, lda apart) fetches
    // ahead when the next group starts at row `next`: the run's own rows
    // from `next` on, after the run's last group the rows this thread runs
    // next (follow_with), else none. Rows past the run are another
    // thread's: fetching them would spend bandwidth on rows this thread
    // never reads.
    template <typename TA>
    void rows_after(const TA * A, int lda, int next, int r1, int * ahead, const TA ** rows) const {
        if (next < r1) {
            *ahead = r1 - next;
            *rows  = A + (int64_t) lda * next;
        } else {
            *ahead = follow_rows;
            *rows  = (const TA *) follow;
        }
    }

    const int ith;
    const int nth;
    const void * follow      = nullptr;
    int          follow_rows = 0;
};

// Float engine: A in single or half precision, B in single precision.
// 3x4 accumulates with plain fused multiply-adds; the narrow shapes, which
// carry matrix-vector products, use compensated summation.
template <typename TA, bool REF>
class sgemm_float_tiler : public tile_planner<sgemm_float_tiler<TA, REF>> {
    using base = tile_planner<sgemm_float_tiler<TA, REF>>;
    friend base;

public:
    sgemm_float_tiler(const TA * A, const float * B, float * C, int k, int lda, int ldb, int ldc,
                      int ith, int nth)
        : base(ith, nth), A(A), B(B), C(C), k(k), lda(lda), ldb(ldb), ldc(ldc) {}

    static constexpr int K_STEP = LANES;
    static constexpr bool REFERENCE = REF;
    // The scalar reference runs every tile over the whole of k at once, so
    // comparing the two also checks the chunking.
    static constexpr bool WHOLE_K = REF;
    // The vector form regroups matrix-vector runs; the reference keeps the
    // tiles, so comparing the two also checks the regrouping.
    static constexpr bool ROW_RUNS = !REF;
    // the rows of a matrix-vector run's groups (see row_run)
    static constexpr int ROW_GROUP = 6;
    int64_t a_elem_bytes() const { return (int64_t) sizeof(TA); }
    int64_t b_elem_bytes() const { return (int64_t) sizeof(float); }

    template <int RM, int RN>
    static constexpr bool panels() { return !REF && RM == 3 && RN == 4; }

    // Per tile: RM*RN accumulators, then RM*RN compensations, 8 floats each.
    template <int RM, int RN>
    static constexpr int state_floats() { return 2 * RM * RN * LANES; }

    static void shape(int mr, int nr, int * rm, int * rn) {
        if (nr >= 4 && mr >= 3) {
            *rm = 3; *rn = 4;
        } else if (nr >= 4) {
            *rm = 1; *rn = 4;
        } else if (mr >= 4) {
            *rm = 4; *rn = 1;
        } else {
            *rm = 1; *rn = 1;
        }
    }

private:
    void run_shape(int rm, int rn, int i0, int i1, int j0, int j1) {
        if (rm == 3) {
            this->template gemm_tile<3, 4>(i0, i1, j0, j1);
        } else if (rn == 4) {
            this->template gemm_tile<1, 4>(i0, i1, j0, j1);
        } else if (rm == 4) {
            this->template gemm_tile<4, 1>(i0, i1, j0, j1);
        } else {
            this->template gemm_tile<1, 1>(i0, i1, j0, j1);
        }
    }


    // Rows r0 .. r1-1 of A against row jj of B, over the whole of k. The
    // single-column shapes are compensated and every output has its own
    // accumulator and compensation, so any grouping of the rows gives the
    // same sums; groups of ROW_GROUP rows give the latency-bound compensated
    // chains enough independent work.
    // Rows of at most this many bytes are fetched whole before a run.
    static constexpr size_t SHORT_ROW_BYTES = 512;

    template <int RM>
    void row_run(int r0, int r1, int jj) const {
        // Short rows (a cache's rows of one head) are each a line or a few of
        // memory apart: fetching every row of the run first keeps them all
        // in flight instead of a group's at a time.
        if (lda != k && k * sizeof(TA) <= SHORT_ROW_BYTES) {
            for (int r = r0; r < r1; r++) {
                const char * row = (const char *) (A + (int64_t) lda * r);
                for (size_t at = 0; at < k * sizeof(TA); at += 64) {
                    _mm_prefetch(row + at, _MM_HINT_T0);
                }
            }
        }
        // Each group fetches the rows that follow it (rows_after).
        int ii = r0;
        auto group = [&](auto rows, int next) {
            int        ahead = 0;
            const TA * after = nullptr;
            this->rows_after(A, lda, next, r1, &ahead, &after);
            rows_whole_k<decltype(rows)::value>(ii, jj, ahead, after);
        };
        for (; ii + ROW_GROUP <= r1; ii += ROW_GROUP) {
            group(std::integral_constant<int, ROW_GROUP>(), ii + ROW_GROUP);
        }
        for (; ii + 2 <= r1; ii += 2) {
            group(std::integral_constant<int, 2>(), ii + 2);
        }
        for (; ii < r1; ii++) {
            group(std::integral_constant<int, 1>(), ii + 1);
        }
    }

    // One compensated step of 8 lanes.
    static inline void kahan_step(__m256 a, __m256 b, __m256 & acc, __m256 & comp) {
        const __m256 y = _mm256_fmsub_ps(a, b, comp);
        const __m256 t = _mm256_add_ps(acc, y);
        comp = _mm256_sub_ps(_mm256_sub_ps(t, acc), y);
        acc  = t;
    }

    // The rows of A stream once, a cache line of each per step of the outer
    // loop. The hardware prefetchers alone do not keep R streams ahead: each
    // step fetches the same line of the first `ahead` (at most R) rows at
    // `next`, the rows that run after these, so that a group starts from
    // the cache rather than from memory.
    template <int R>
    void rows_whole_k(int ii, int jj, int ahead, const TA * next) const {
        constexpr int LINE = 64 / (int) sizeof(TA);
        __m256 acc[R];
        __m256 comp[R];
        #pragma GCC unroll 16
        for (int r = 0; r < R; r++) {
            acc[r]  = _mm256_setzero_ps();
            comp[r] = _mm256_setzero_ps();
        }
        const float * b  = B + (int64_t) ldb * jj;
        const TA *    a0 = A + (int64_t) lda * ii;
        int l = 0;
        for (; l + LINE <= k; l += LINE) {
            #pragma GCC unroll 16
            for (int r = 0; r < R; r++) {
                if (r < ahead) {
                    _mm_prefetch((const char *) (next + (int64_t) lda * r + l), _MM_HINT_T0);
                }
            }
            #pragma GCC unroll 16
            for (int u = 0; u < LINE; u += LANES) {
                const __m256 bv = _mm256_loadu_ps(b + l + u);
                #pragma GCC unroll 16
                for (int r = 0; r < R; r++) {
                    kahan_step(load_f32x8(a0 + (int64_t) lda * r + l + u), bv, acc[r], comp[r]);
                }
            }
        }
        for (; l < k; l += LANES) {
            const __m256 bv = _mm256_loadu_ps(b + l);
            #pragma GCC unroll 16
            for (int r = 0; r < R; r++) {
                kahan_step(load_f32x8(a0 + (int64_t) lda * r + l), bv, acc[r], comp[r]);
            }
        }
        #pragma GCC unroll 16
        for (int r = 0; r < R; r++) {
            C[(int64_t) ldc * jj + ii + r] = hsum(acc[r]);
        }
    }


    // Runs k positions l0 .. l1-1 of the tile at (ii, jj) on the state st;
    // the compensated shapes (the 3x4 tiles run in panels).
    template <int RM, int RN>
    void tile_part_avx2(int ii, int jj, int l0, int l1, float * st) const {
        static_assert(!(RM == 3 && RN == 4), "compensated shapes");
        float * const st_acc  = st;
        float * const st_comp = st + RM * RN * LANES;
        __m256 acc[RM][RN];
        __m256 comp[RM][RN];
        #pragma GCC unroll 16
        for (int r = 0; r < RM; r++) {
            #pragma GCC unroll 16
            for (int c = 0; c < RN; c++) {
                acc[r][c]  = _mm256_load_ps(st_acc + (r * RN + c) * LANES);
                comp[r][c] = _mm256_load_ps(st_comp + (r * RN + c) * LANES);
            }
        }
        for (int l = l0; l < l1; l += LANES) {
            __m256 a[RM];
            #pragma GCC unroll 16
            for (int r = 0; r < RM; r++) {
                a[r] = load_f32x8(A + (int64_t) lda * (ii + r) + l);
            }
            #pragma GCC unroll 16
            for (int c = 0; c < RN; c++) {
                const __m256 b = load_f32x8(B + (int64_t) ldb * (jj + c) + l);
                #pragma GCC unroll 16
                for (int r = 0; r < RM; r++) {
                    kahan_step(a[r], b, acc[r][c], comp[r][c]);
                }
            }
        }
        #pragma GCC unroll 16
        for (int r = 0; r < RM; r++) {
            #pragma GCC unroll 16
            for (int c = 0; c < RN; c++) {
                _mm256_store_ps(st_acc + (r * RN + c) * LANES, acc[r][c]);
                _mm256_store_ps(st_comp + (r * RN + c) * LANES, comp[r][c]);
            }
        }
    }

    // tile_part_avx2 for the panels' 3x4 tiles, which also prefetch a cache
    // line from ahead (when not null) into the second-level cache every
    // PANEL_AHEAD_STEP k steps, walking forward.
    template <int RM, int RN>
    void tile_part_ahead(int ii, int jj, int l0, int l1, float * st, const float * ahead) const {
        static_assert(RM == 3 && RN == 4, "the panels' tiles");
        constexpr int GROUP = PANEL_AHEAD_STEP * LANES;
        __m256 acc[RM][RN];
        state_load<RM, RN>(st, acc);
        // Row starts and one index keep the loop's addresses in registers.
        // The stream advances a line every GROUP floats of k
        // (l0 is a multiple of GROUP); without a stream its line is the
        // tile's own first line of B, already at hand.
        const TA *    ar[RM];
        const float * br[RN];
        row_starts<RM>(A, lda, ii, ar);
        row_starts<RN>(B, ldb, jj, br);
        const char *  pf      = (const char *) (ahead ? ahead : br[0] + l0);
        const int64_t pf_step = ahead ? 64 : 0;
        for (int64_t l = l0; l < l1; l += LANES) {
            if ((l & (GROUP - 1)) == 0) {
                _mm_prefetch(pf, _MM_HINT_T1);
                pf += pf_step;
            }
            __m256 a[RM];
            #pragma GCC unroll 16
            for (int r = 0; r < RM; r++) {
                a[r] = load_f32x8(ar[r] + l);
            }
            #pragma GCC unroll 16
            for (int c = 0; c < RN; c++) {
                const __m256 b = load_f32x8(br[c] + l);
                #pragma GCC unroll 16
                for (int r = 0; r < RM; r++) {
                    acc[r][c] = _mm256_fmadd_ps(a[r], b, acc[r][c]);
                }
            }
        }
        state_store<RM, RN>(st, acc);
    }

    template <int RM, int RN>
    void tile_part_ref(int ii, int jj, int l0, int l1, float * st) const {
        constexpr bool kahan = !(RM == 3 && RN == 4);
        for (int l = l0; l < l1; l += LANES) {
            for (int r = 0; r < RM; r++) {
                for (int c = 0; c < RN; c++) {
                    const TA *    a    = A + (int64_t) lda * (ii + r) + l;
                    const float * b    = B + (int64_t) ldb * (jj + c) + l;
                    float *       acc  = st + (r * RN + c) * LANES;
                    float *       comp = st + (RM * RN + r * RN + c) * LANES;
                    for (int t = 0; t < LANES; t++) {
                        const float x = to_f32(a[t]);
                        if (kahan) {
                            const float y = fmaf(x, b[t], -comp[t]);
                            const float s = acc[t] + y;
                            comp[t] = (s - acc[t]) - y;
                            acc[t]  = s;
                        } else {
                            acc[t] = fmaf(x, b[t], acc[t]);
                        }
                    }
                }
            }
        }
    }

    const TA * const    A;
    const float * const B;
    float * const       C;
    const int k, lda, ldb, ldc;
};

// 32 signed values of one Q8_0 block, in element order.
inline __m256i block_values(const block_q8_0 * b) {
    return _mm256_loadu_si256((const __m256i *) b->qs);
}

// The 32 unsigned nibbles of a Q4_0 block, in element order.
inline __m256i block_nibbles(const block_q4_0 * b) {
    return int8_dot::bytes_from_nibbles_32(b->qs);
}

inline void block_values_ref(const block_q8_0 * b, int v[QK8_0]) {
    for (int t = 0; t < QK8_0; t++) {
        v[t] = b->qs[t];
    }
}

inline void block_values_ref(const block_q4_0 * b, int v[QK4_0]) {
    for (int t = 0; t < QK4_0 / 2; t++) {
        v[t]             = (b->qs[t] & 0x0F) - 8;
        v[t + QK4_0 / 2] = (b->qs[t] >> 4) - 8;
    }
}

// A block's scale, widened through the table, in all 8 lanes: the
// broadcast reads the table entry directly, and the scale products are
// then formed lane-wise, the same single-precision product in every lane.
template <typename TB>
inline __m256 broadcast_scale(const TB * b) {
    return _mm256_broadcast_ss(&ggml_table_f32_f16[b->d]);
}

// Block engine: A in Q8_0 or Q4_0, B in Q8_0, k counting blocks.
//
// The four-column shapes fold each block's integer sums over their four
// columns before any float step: two rounds of horizontal adds turn the four
// columns' eight 32-bit lanes into one register whose lane 4h + c holds
// column c's sum over values 16h .. 16h + 15 of the block, which then takes
// one conversion, one scale product and one fused multiply-add for all four
// columns. Such a row accumulator exists only within one call, so the engine
// runs every tile over the whole of k, and a four-column tile leaves each
// output's two lanes in lanes 0 and 4 of its state (the others zero), where
// the planner's lane sum adds them.
//
// With Q4_0 weights the fold runs on the 16-bit pair sums of n·b (nibble n
// against b), which stay within 16 bits up to sums of eight products
// (8 * 15 * 128); the eight-value sums of 8·b, formed once per block and
// column, come off before the last pairwise step to 32 bits.
template <typename TA, bool REF>
class sgemm_q0_tiler : public tile_planner<sgemm_q0_tiler<TA, REF>> {
    using base = tile_planner<sgemm_q0_tiler<TA, REF>>;
    friend base;

public:
    sgemm_q0_tiler(const TA * A, const block_q8_0 * B, float * C, int k, int lda, int ldb, int ldc,
                   int ith, int nth)
        : base(ith, nth), A(A), B(B), C(C), k(k), lda(lda), ldb(ldb), ldc(ldc) {}

    static constexpr int K_STEP = 1;
    static constexpr bool REFERENCE = REF;
    // Both forms run every tile over the whole of k (the four-column
    // shapes need it; see above).
    static constexpr bool WHOLE_K = true;
    // As in the float engine, the vector form regroups matrix-vector runs.
    static constexpr bool ROW_RUNS = !REF;
    // the rows of a matrix-vector run's groups (see row_run)
    static constexpr int ROW_GROUP = GGML_DOT_ROW_GROUP;

    template <int RM, int RN>
    static constexpr bool panels() { return false; }
    int64_t a_elem_bytes() const { return (int64_t) sizeof(TA); }
    int64_t b_elem_bytes() const { return (int64_t) sizeof(block_q8_0); }

    // Per tile: RM*RN accumulators of 8 floats.
    template <int RM, int RN>
    static constexpr int state_floats() { return RM * RN * LANES; }

    static void shape(int mr, int nr, int * rm, int * rn) {
        if (mr >= 4 && nr >= 4) {
            *rm = 4; *rn = 4;
        } else if (mr >= 4) {
            *rm = 4; *rn = 1;
        } else if (nr >= 4) {
            *rm = 1; *rn = 4;
        } else {
            *rm = 1; *rn = 1;
        }
    }

private:
    void run_shape(int rm, int rn, int i0, int i1, int j0, int j1) {
        if (rm == 4 && rn == 4) {
            this->template gemm_tile<4, 4>(i0, i1, j0, j1);
        } else if (rm == 4) {
            this->template gemm_tile<4, 1>(i0, i1, j0, j1);
        } else if (rn == 4) {
            this->template gemm_tile<1, 4>(i0, i1, j0, j1);
        } else {
            this->template gemm_tile<1, 1>(i0, i1, j0, j1);
        }
    }



    // Rows r0 .. r1-1 of A against row jj of B, over the whole of k, r1 - r0
    // a multiple of RM. Every output has its own accumulator, so any
    // grouping of the rows gives the same sums; groups of ROW_GROUP rows
    // keep more rows streaming from memory at once.

    template <int RM>
    void row_run(int r0, int r1, int jj) const {
        alignas(32) float st[ROW_GROUP * LANES];
        int ii = r0;
        // Each group fetches the rows that follow it (rows_after).
        auto group = [&](auto rows, int next) {
            constexpr int R = decltype(rows)::value;
            memset(st, 0, sizeof(float) * R * LANES);
            int        ahead = 0;
            const TA * after = nullptr;
            this->rows_after(A, lda, next, r1, &ahead, &after);
            tile_part_avx2<R, 1>(ii, jj, 0, k, st, ahead, after);
            this->template tile_store<R, 1>(ii, jj, st);
        };
        for (; ii + ROW_GROUP <= r1; ii += ROW_GROUP) {
            group(std::integral_constant<int, ROW_GROUP>(), ii + ROW_GROUP);
        }
        for (; ii < r1; ii += RM) {
            group(std::integral_constant<int, RM>(), ii + RM);
        }
    }

    // Four columns' 16-bit pair sums folded pairwise twice: in each half,
    // lanes 2c and 2c + 1 take column c's sums of four pairs.
    static __m256i fold16(__m256i p0, __m256i p1, __m256i p2, __m256i p3) {
        return _mm256_hadd_epi16(_mm256_hadd_epi16(p0, p1), _mm256_hadd_epi16(p2, p3));
    }

    // The four-column shapes' lanes to the state: output (r, c) takes lanes
    // c and 4 + c of row r's accumulator.
    template <int RM>
    static void quad_state(const float acc[RM][LANES], float * st) {
        memset(st, 0, sizeof(float) * RM * 4 * LANES);
        for (int r = 0; r < RM; r++) {
            for (int c = 0; c < 4; c++) {
                st[(r * 4 + c) * LANES]     = acc[r][c];
                st[(r * 4 + c) * LANES + 4] = acc[r][4 + c];
            }
        }
    }

    // The tile at (ii, jj) of RM rows and four columns over the whole of k.
    template <int RM>
    void quad_tile_avx2(int ii, int jj, float * st) const {
        __m256 acc[RM];
        #pragma GCC unroll 16
        for (int r = 0; r < RM; r++) {
            acc[r] = _mm256_setzero_ps();
        }
        const TA *         ar[RM];
        const block_q8_0 * br[4];
        row_starts<RM>(A, lda, ii, ar);
        row_starts<4>(B, ldb, jj, br);
        const __m256i ones = _mm256_set1_epi16(1);
        for (int64_t l = 0; l < k; ++l) {
            // the four columns' scales in lanes c and 4 + c
            const __m128 db = _mm_set_ps(ggml_table_f32_f16[br[3][l].d], ggml_table_f32_f16[br[2][l].d],
                                         ggml_table_f32_f16[br[1][l].d], ggml_table_f32_f16[br[0][l].d]);
            const __m256 dbq = _mm256_set_m128(db, db);
            __m256i bv[4];
            #pragma GCC unroll 4
            for (int c = 0; c < 4; c++) {
                bv[c] = block_values(br[c] + l);
            }
            __m256i b8 = _mm256_setzero_si256();
            if constexpr (std::is_same<TA, block_q4_0>::value) {
                const __m256i eight = _mm256_set1_epi8(8);
                b8 = fold16(_mm256_maddubs_epi16(eight, bv[0]), _mm256_maddubs_epi16(eight, bv[1]),
                            _mm256_maddubs_epi16(eight, bv[2]), _mm256_maddubs_epi16(eight, bv[3]));
            }
            #pragma GCC unroll 16
            for (int r = 0; r < RM; r++) {
                __m256i h;
                if constexpr (std::is_same<TA, block_q4_0>::value) {
                    const __m256i an = block_nibbles(ar[r] + l);
                    const __m256i nb = fold16(_mm256_maddubs_epi16(an, bv[0]), _mm256_maddubs_epi16(an, bv[1]),
                                              _mm256_maddubs_epi16(an, bv[2]), _mm256_maddubs_epi16(an, bv[3]));
                    h = _mm256_madd_epi16(_mm256_sub_epi16(nb, b8), ones);
                } else {
                    const __m256i av = block_values(ar[r] + l);
                    const __m256i aa = _mm256_sign_epi8(av, av);
                    __m256i sum[4];
                    #pragma GCC unroll 4
                    for (int c = 0; c < 4; c++) {
                        sum[c] = _mm256_madd_epi16(_mm256_maddubs_epi16(aa, _mm256_sign_epi8(bv[c], av)), ones);
                    }
                    h = _mm256_hadd_epi32(_mm256_hadd_epi32(sum[0], sum[1]), _mm256_hadd_epi32(sum[2], sum[3]));
                }
                const __m256  s = _mm256_mul_ps(broadcast_scale(ar[r] + l), dbq);
                acc[r] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(h), s, acc[r]);
            }
        }
        alignas(32) float lanes[RM][LANES];
        #pragma GCC unroll 16
        for (int r = 0; r < RM; r++) {
            _mm256_store_ps(lanes[r], acc[r]);
        }
        quad_state<RM>(lanes, st);
    }

    template <int RM>
    void quad_tile_ref(int ii, int jj, float * st) const {
        float acc[RM][LANES] = {};
        for (int l = 0; l < k; ++l) {
            for (int r = 0; r < RM; r++) {
                for (int c = 0; c < 4; c++) {
                    const TA *         ab = A + (int64_t) lda * (ii + r) + l;
                    const block_q8_0 * bb = B + (int64_t) ldb * (jj + c) + l;
                    int av[QK8_0];
                    int bv[QK8_0];
                    block_values_ref(ab, av);
                    block_values_ref(bb, bv);
                    const float s = GGML_FP16_TO_FP32(ab->d) * GGML_FP16_TO_FP32(bb->d);
                    for (int h = 0; h < 2; h++) {
                        int sum = 0;
                        for (int v = 16 * h; v < 16 * h + 16; v++) {
                            sum += av[v] * bv[v];
                        }
                        acc[r][4 * h + c] = fmaf((float) sum, s, acc[r][4 * h + c]);
                    }
                }
            }
        }
        quad_state<RM>(acc, st);
    }

    // Runs blocks l0 .. l1-1 of the tile at (ii, jj) on the state st (the
    // four-column shapes: all of k on a cleared state). A single-column tile
    // fetches ahead the first `ahead` of the rows at `next` (see below); by
    // default the RM rows that follow its own.
    template <int RM, int RN>
    void tile_part_avx2(int ii, int jj, int l0, int l1, float * st, int ahead = RM,
                        const TA * next = nullptr) const {
        if constexpr (RN == 4) {
            GGML_ASSERT(l0 == 0 && l1 == k);
            quad_tile_avx2<RM>(ii, jj, st);
            return;
        }
        __m256 acc[RM][RN];
        state_load<RM, RN>(st, acc);
        const TA *         ar[RM];
        const block_q8_0 * br[RN];
        row_starts<RM>(A, lda, ii, ar);
        row_starts<RN>(B, ldb, jj, br);
        if (next == nullptr) {
            next = ar[0] + (int64_t) lda * RM;
        }
        // One fetch per row every FETCH_STEP blocks still reaches every
        // cache line of the rows (FETCH_STEP blocks span at most a line),
        // and the row's last block is always fetched, which ends its last
        // line: the fetches are a good part of the loop's instructions.
        constexpr int FETCH_STEP = (int) (64 / sizeof(TA));
        static_assert(FETCH_STEP >= 1, "a block spans at most a cache line");
        int until_fetch = 0;
        for (int64_t l = l0; l < l1; ++l) {
            if constexpr (RN == 1) {
                // A single column of B reuses no row of A: the rows stream
                // from memory once, and the hardware prefetchers alone do
                // not keep RM streams ahead of the loop. Each row fetches
                // the same block of a row that comes next, the next group's
                // or, at the end of the caller's run, the first of the rows
                // the thread runs after it: short rows (a token's products)
                // then start every group from the cache rather than from
                // memory. Other rows past the run are another thread's:
                // fetching them would spend memory bandwidth on rows this
                // thread never reads.
                if (until_fetch == 0 || l + 1 == l1) {
                    #pragma GCC unroll 16
                    for (int r = 0; r < RM; r++) {
                        if (r < ahead) {
                            _mm_prefetch((const char *) (next + (int64_t) lda * r + l), _MM_HINT_T0);
                        }
                    }
                    until_fetch = FETCH_STEP;
                }
                --until_fetch;
            }
            if constexpr (std::is_same<TA, block_q4_0>::value) {
                // The unsigned nibbles n against B, less 8 times B: the
                // 16-bit pair sums of (n - 8)·b, exact, without the sign
                // step per pair; each A block is decoded once per tile.
                __m256i bv[RN];
                __m256i b8[RN];
                #pragma GCC unroll 16
                for (int c = 0; c < RN; c++) {
                    bv[c] = block_values(br[c] + l);
                    b8[c] = _mm256_maddubs_epi16(_mm256_set1_epi8(8), bv[c]);
                }
                #pragma GCC unroll 16
                for (int r = 0; r < RM; r++) {
                    const __m256i an = block_nibbles(ar[r] + l);
                    const __m256  da = broadcast_scale(ar[r] + l);
                    #pragma GCC unroll 16
                    for (int c = 0; c < RN; c++) {
                        const __m256  s   = _mm256_mul_ps(da, broadcast_scale(br[c] + l));
                        const __m256i p16 = _mm256_sub_epi16(_mm256_maddubs_epi16(an, bv[c]), b8[c]);
                        const __m256  d   = _mm256_cvtepi32_ps(_mm256_madd_epi16(p16, _mm256_set1_epi16(1)));
                        acc[r][c] = _mm256_fmadd_ps(d, s, acc[r][c]);
                    }
                }
            } else {
                // |a| against b carrying a's signs: the products a·b, and
                // the pairwise 16-bit sums exact while |a|, |b| <= 127.
                #pragma GCC unroll 16
                for (int r = 0; r < RM; r++) {
                    const __m256i av = block_values(ar[r] + l);
                    const __m256i aa = _mm256_sign_epi8(av, av);
                    const __m256  da = broadcast_scale(ar[r] + l);
                    #pragma GCC unroll 16
                    for (int c = 0; c < RN; c++) {
                        const __m256  s   = _mm256_mul_ps(da, broadcast_scale(br[c] + l));
                        const __m256i p16 = _mm256_maddubs_epi16(aa, _mm256_sign_epi8(block_values(br[c] + l), av));
                        const __m256  d   = _mm256_cvtepi32_ps(_mm256_madd_epi16(p16, _mm256_set1_epi16(1)));
                        acc[r][c] = _mm256_fmadd_ps(d, s, acc[r][c]);
                    }
                }
            }
        }
        state_store<RM, RN>(st, acc);
    }

    template <int RM, int RN>
    void tile_part_ref(int ii, int jj, int l0, int l1, float * st) const {
        if constexpr (RN == 4) {
            GGML_ASSERT(l0 == 0 && l1 == k);
            quad_tile_ref<RM>(ii, jj, st);
            return;
        }
        for (int l = l0; l < l1; ++l) {
            for (int r = 0; r < RM; r++) {
                for (int c = 0; c < RN; c++) {
                    const TA *         ab = A + (int64_t) lda * (ii + r) + l;
                    const block_q8_0 * bb = B + (int64_t) ldb * (jj + c) + l;
                    float *            acc = st + (r * RN + c) * LANES;
                    int av[QK8_0];
                    int bv[QK8_0];
                    block_values_ref(ab, av);
                    block_values_ref(bb, bv);
                    const float s = GGML_FP16_TO_FP32(ab->d) * GGML_FP16_TO_FP32(bb->d);
                    for (int t = 0; t < LANES; t++) {
                        int sum = 0;
                        for (int v = 4 * t; v < 4 * t + 4; v++) {
                            sum += av[v] * bv[v];
                        }
                        acc[t] = fmaf((float) sum, s, acc[t]);
                    }
                }
            }
        }
    }

    const TA * const         A;
    const block_q8_0 * const B;
    float * const            C;
    const int k, lda, ldb, ldc;
};

// Runs one engine over the m x n rectangle of C when the phase computes,
// followed on this thread by next_rows rows of A at next; an accepted
// combination answers true in every phase.
template <class Engine, typename TA, typename TB>
bool sgemm_run(int m, int n, int k, const void * A, int lda, const void * B, int ldb, void * C, int ldc, int ith,
               int nth, int task, const void * next, int next_rows) {
    if (task == GGML_TASK_TYPE_COMPUTE) {
        Engine tb((const TA *) A, (const TB *) B, (float *) C, k, lda, ldb, ldc, ith, nth);
        tb.follow_with(next, next_rows);
        tb.plan_tiles(0, m, 0, n);
    }
    return true;
}

template <bool REF>
bool sgemm_impl(int m, int n, int k, const void * A, int lda, const void * B, int ldb, void * C,
                int ldc, int ith, int nth, int task, int Atype, int Btype, int Ctype, const void * next = nullptr,
                int next_rows = 0) {
    if (Ctype != GGML_TYPE_F32) {
        return false;
    }
    switch (Atype) {
        case GGML_TYPE_F32:
            return Btype == GGML_TYPE_F32 && k % LANES == 0 &&
                   sgemm_run<sgemm_float_tiler<float, REF>, float, float>(m, n, k, A, lda, B, ldb, C, ldc, ith, nth,
                                                                          task, next, next_rows);
        case GGML_TYPE_F16:
            return Btype == GGML_TYPE_F32 && k % LANES == 0 &&
                   sgemm_run<sgemm_float_tiler<ggml_fp16_t, REF>, ggml_fp16_t, float>(m, n, k, A, lda, B, ldb, C,
                                                                                      ldc, ith, nth, task, next,
                                                                                      next_rows);
        case GGML_TYPE_Q8_0:
            return Btype == GGML_TYPE_Q8_0 &&
                   sgemm_run<sgemm_q0_tiler<block_q8_0, REF>, block_q8_0, block_q8_0>(m, n, k, A, lda, B, ldb, C,
                                                                                      ldc, ith, nth, task, next,
                                                                                      next_rows);
        case GGML_TYPE_Q4_0:
            return Btype == GGML_TYPE_Q8_0 &&
                   sgemm_run<sgemm_q0_tiler<block_q4_0, REF>, block_q4_0, block_q8_0>(m, n, k, A, lda, B, ldb, C,
                                                                                      ldc, ith, nth, task, next,
                                                                                      next_rows);
        default:
            return false;
    }
}

} // namespace

bool llamafile_sgemm_rows(int m, int k, const void * A, int lda, const void * B, void * C, int task, int Atype,
                          int Btype, int Ctype, const void * next, int next_rows) {
    return sgemm_impl<false>(m, 1, k, A, lda, B, k, C, m, 0, 1, task, Atype, Btype, Ctype, next, next_rows);
}

int llamafile_sgemm_row_group(int Atype) {
    switch (Atype) {
        case GGML_TYPE_F32:
        case GGML_TYPE_F16:
            return sgemm_float_tiler<float, false>::ROW_GROUP;
        case GGML_TYPE_Q8_0:
        case GGML_TYPE_Q4_0:
            return sgemm_q0_tiler<block_q8_0, false>::ROW_GROUP;
        default:
            return GGML_DOT_ROW_GROUP;
    }
}

bool llamafile_sgemm_ref(int m, int n, int k, const void * A, int lda, const void * B, int ldb,
                         void * C, int ldc, int ith, int nth, int task,
                         int Atype, int Btype, int Ctype) {
    return sgemm_impl<true>(m, n, k, A, lda, B, ldb, C, ldc, ith, nth, task, Atype, Btype, Ctype);
}

} // namespace GGML_NS

using namespace GGML_NS;

extern "C" {

bool llamafile_sgemm(int m, int n, int k, const void * A, int lda, const void * B, int ldb,
                     void * C, int ldc, int ith, int nth, int task,
                     int Atype, int Btype, int Ctype) {
    return sgemm_impl<false>(m, n, k, A, lda, B, ldb, C, ldc, ith, nth, task, Atype, Btype, Ctype);
}

} // extern "C"
