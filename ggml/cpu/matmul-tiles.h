#pragma once

// What MUL_MAT (matmul.cpp) and each generation's MUL_MAT_ID share: the
// operands' shape and its checks, one thread's rectangle of a product, the
// 16 x 16 tile walk, the conversion of src1 into the weight's dot type, the
// expert products' work buffer and the importance hook.

#include "compute.h"

#include <string.h>

namespace GGML_NS {

// Side of the dot-product blocks: each src1 row stays in cache across 16
// src0 rows and its 16 results go to dst in one copy.
constexpr int64_t BLCK = 16;

struct mm_shape {
    int64_t ne00, ne01, ne02, ne03;
    size_t  nb00, nb01, nb02, nb03;
    int64_t ne10, ne11, ne12, ne13;
    size_t  nb10, nb11, nb12, nb13;
    int64_t ne0, ne1, ne2, ne3;
    size_t  nb0, nb1, nb2, nb3;

    explicit mm_shape(const ggml_tensor * dst) : mm_shape(dst->src[0], dst->src[1], dst) {}

    // weights a, activations b
    mm_shape(const ggml_tensor * a, const ggml_tensor * b, const ggml_tensor * dst) {
        ne00 = a->ne[0]; ne01 = a->ne[1]; ne02 = a->ne[2]; ne03 = a->ne[3];
        nb00 = a->nb[0]; nb01 = a->nb[1]; nb02 = a->nb[2]; nb03 = a->nb[3];
        ne10 = b->ne[0]; ne11 = b->ne[1]; ne12 = b->ne[2]; ne13 = b->ne[3];
        nb10 = b->nb[0]; nb11 = b->nb[1]; nb12 = b->nb[2]; nb13 = b->nb[3];
        ne0 = dst->ne[0]; ne1 = dst->ne[1]; ne2 = dst->ne[2]; ne3 = dst->ne[3];
        nb0 = dst->nb[0]; nb1 = dst->nb[1]; nb2 = dst->nb[2]; nb3 = dst->nb[3];
    }
};

// The strides every product kernel takes: whole weight blocks and src1
// elements along a row, F32 results and dst planes that do not overlap.
inline void mm_check_strides(const mm_shape & s, enum ggml_type type, const ggml_tensor * src1) {
    const size_t nb00 = s.nb00, nb10 = s.nb10, nb0 = s.nb0, nb1 = s.nb1, nb2 = s.nb2, nb3 = s.nb3;

    GGML_ASSERT(nb00 == ggml_type_size(type));
    GGML_ASSERT(nb10 == ggml_type_size(src1->type));

    GGML_ASSERT(nb0 == sizeof(float));
    GGML_ASSERT(nb0 <= nb1);
    GGML_ASSERT(nb1 <= nb2);
    GGML_ASSERT(nb2 <= nb3);
}

// A product of one weight row per result row and one src1 row per result
// column, plane by plane, with the strides above.
inline void mm_check_product(const mm_shape & s, enum ggml_type type, const ggml_tensor * src1) {
    const int64_t ne0 = s.ne0, ne1 = s.ne1, ne2 = s.ne2, ne3 = s.ne3;
    const int64_t ne01 = s.ne01, ne11 = s.ne11, ne12 = s.ne12, ne13 = s.ne13;

    GGML_ASSERT(ne0 == ne01);
    GGML_ASSERT(ne1 == ne11);
    GGML_ASSERT(ne2 == ne12);
    GGML_ASSERT(ne3 == ne13);

    mm_check_strides(s, type, src1);
}

// One thread's rectangle of (src0 row, src1 row) pairs: the threads divide
// the larger of the two counts.
struct mm_split {
    int64_t ir0_start, ir0_end;
    int64_t ir1_start, ir1_end;

    mm_split(int64_t nr0, int64_t nr1, int ith, int nth) {
        const int nth0 = nr0 > nr1 ? nth : 1;
        const int nth1 = nr0 > nr1 ? 1 : nth;
        kernel_block_split(nr0, ith % nth0, nth0, &ir0_start, &ir0_end);
        kernel_block_split(nr1, ith / nth0, nth1, &ir1_start, &ir1_end);
    }

    bool empty() const { return ir0_start >= ir0_end || ir1_start >= ir1_end; }
};

inline int64_t min64(int64_t a, int64_t b) {
    return a < b ? a : b;
}

// One column of a product's tile walk: the weight plane, the src1 column
// and the dst column it is written to.
struct mm_column {
    const char * src0_plane;
    const char * src1_col;
    char       * dst_col;
};

// The 16 x 16 tiles of one thread's rectangle of a weight matrix: outer loop
// over src1 tiles, then src0 tiles; column ir1 of the rectangle is col(ir1).
// Each tile's results reach dst in one copy per column.
template <typename Dot, typename Col>
void mm_tiles(const mm_split & sp, Dot vec_dot, int64_t ne00, size_t nb01, Col col) {
    float tmp[BLCK];
    for (int64_t iir1 = sp.ir1_start; iir1 < sp.ir1_end; iir1 += BLCK) {
        for (int64_t iir0 = sp.ir0_start; iir0 < sp.ir0_end; iir0 += BLCK) {
            const int64_t ir0_end = min64(iir0 + BLCK, sp.ir0_end);
            for (int64_t ir1 = iir1; ir1 < iir1 + BLCK && ir1 < sp.ir1_end; ++ir1) {
                const mm_column c = col(ir1);
                for (int64_t ir0 = iir0; ir0 < ir0_end; ++ir0) {
                    vec_dot((int) ne00, &tmp[ir0 - iir0], 0, c.src0_plane + ir0 * nb01, 0, c.src1_col, 0, 1);
                }
                memcpy(c.dst_col + iir0 * sizeof(float), tmp, (size_t) (ir0_end - iir0) * sizeof(float));
            }
        }
    }
}

// Converts every src1 row (F32) into dense rows of `to` in the work buffer
// of wsize bytes, in the order (i13, i12, i11).
void convert_src1(const ggml_tensor * src1, enum ggml_type to, char * wdata, size_t wsize);

// The work buffer of both MUL_MAT_ID forms: src1 converted into the
// weights' dot type (unless it has that type) up to the next multiple of 8
// bytes, wherever the rows end, then n_as int64 row counts and behind them
// the form's map of the rows each matrix takes.
struct mm_id_work {
    bool      converted;
    size_t    row_size;  // of one src1 row in the dot type
    size_t    conv_size;
    char    * wdata;
    int64_t * counts;

    mm_id_work(const ggml_compute_params * params, const ggml_tensor * src1, enum ggml_type vec_dot_type)
        : converted(src1->type != vec_dot_type),
          row_size(ggml_row_size(vec_dot_type, src1->ne[0])),
          conv_size(converted ? GGML_PAD(ggml_row_size(vec_dot_type, ggml_nelements(src1)), 8) : 0),
          wdata((char *) params->wdata),
          counts((int64_t *) (wdata + conv_size)) {}

    // INIT (thread 0, after the work size check): the converted rows and
    // cleared counts.
    void start(const ggml_tensor * src1, enum ggml_type vec_dot_type, int n_as) const {
        if (converted) {
            convert_src1(src1, vec_dot_type, wdata, conv_size);
        }
        memset(counts, 0, sizeof(int64_t) * (size_t) n_as);
    }

    // COMPUTE: run(e, n, rows, dense) for each matrix e that takes n > 0
    // rows, in the order of the matrices; rows are the activations the dots
    // read (the converted ones or src1's own), dense whether these lie one
    // after another.
    template <typename Run> void each_matrix(const ggml_tensor * src1, int n_as, Run run) const {
        const char * rows  = converted ? wdata : (const char *) src1->data;
        const bool   dense = converted || ggml_is_contiguous(src1);
        for (int e = 0; e < n_as; ++e) {
            if (counts[e] > 0) {
                run(e, counts[e], rows, dense);
            }
        }
    }
};

#if GGML_GEN_IMATRIX_HOOK
// The importance-matrix hook sees each weight matrix with its activations
// once per node, in COMPUTE: from thread 1 while the others compute, or
// from thread 0 when the node runs on one thread.
void imatrix_collect(const ggml_compute_params * params, const ggml_tensor * a, const ggml_tensor * b);
#endif

} // namespace GGML_NS
