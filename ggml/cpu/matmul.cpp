// Matrix products: MUL_MAT (blocked multiply first, then dot-product
// blocks), MUL_MAT_ID (per-expert dot-product blocks) and OUT_PROD.

#include "compute.h"
#include "vec.h"

#include "ggml-quants.h"
#include "sgemm.h"

#include <sched.h>

namespace GGML_NS {

namespace {

// Side of the dot-product blocks: each src1 row stays in cache across 16
// src0 rows and its 16 results go to dst in one copy.
constexpr int64_t BLCK = 16;

// OUT_PROD adds this many src0 rows per pass over a dst row.
constexpr int64_t OUT_PROD_ROWS = 32;

struct mm_shape {
    int64_t ne00, ne01, ne02, ne03;
    size_t  nb00, nb01, nb02, nb03;
    int64_t ne10, ne11, ne12, ne13;
    size_t  nb10, nb11, nb12, nb13;
    int64_t ne0, ne1, ne2, ne3;
    size_t  nb0, nb1, nb2, nb3;

    explicit mm_shape(const ggml_tensor * dst) {
        const ggml_tensor * a = dst->src[0];
        const ggml_tensor * b = dst->src[1];
        ne00 = a->ne[0]; ne01 = a->ne[1]; ne02 = a->ne[2]; ne03 = a->ne[3];
        nb00 = a->nb[0]; nb01 = a->nb[1]; nb02 = a->nb[2]; nb03 = a->nb[3];
        ne10 = b->ne[0]; ne11 = b->ne[1]; ne12 = b->ne[2]; ne13 = b->ne[3];
        nb10 = b->nb[0]; nb11 = b->nb[1]; nb12 = b->nb[2]; nb13 = b->nb[3];
        ne0 = dst->ne[0]; ne1 = dst->ne[1]; ne2 = dst->ne[2]; ne3 = dst->ne[3];
        nb0 = dst->nb[0]; nb1 = dst->nb[1]; nb2 = dst->nb[2]; nb3 = dst->nb[3];
    }
};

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

// One weight row against GGML_DOT_COLS dense activation rows, each result
// bit for bit the type's own dot product: for the weight types that have
// one, MUL_MAT's blocks take their columns in such groups.
typedef void (*dot_cols_t)(int n, float * s, const void * vx, const void * vy, size_t by);

dot_cols_t dot_cols_kernel(enum ggml_type type, enum ggml_type vec_dot_type) {
    if (type == GGML_TYPE_Q4_K && vec_dot_type == GGML_TYPE_Q8_K) {
        return ggml_vec_dot_q4_K_q8_K_cols;
    }
    if (type == GGML_TYPE_Q6_K && vec_dot_type == GGML_TYPE_Q8_K) {
        return ggml_vec_dot_q6_K_q8_K_cols;
    }
    return NULL;
}

// Converts src1 rows ir0 .. ir1-1 of the order (i13, i12, i11) into dense
// rows of `to` in the work buffer (the whole buffer holds every row).
void convert_src1_rows(const ggml_tensor * src1, enum ggml_type to, char * wdata, size_t wsize, int64_t ir0,
                       int64_t ir1) {
    GGML_ASSERT(src1->type == GGML_TYPE_F32);
    const ggml_from_float_t from_float = type_traits(to).from_float;
    GGML_ASSERT(from_float != NULL);
    const size_t row_size = ggml_row_size(to, src1->ne[0]);
    const int64_t ne11 = src1->ne[1], ne12 = src1->ne[2];
    const int64_t nr   = ne11 * ne12 * src1->ne[3];
    GGML_ASSERT(wsize >= row_size * (size_t) nr);
    GGML_ASSERT(0 <= ir0 && ir0 <= ir1 && ir1 <= nr);
    for (int64_t ir = ir0; ir < ir1; ++ir) {
        const int64_t i13 = ir / (ne12 * ne11);
        const int64_t i12 = (ir - i13 * ne12 * ne11) / ne11;
        const int64_t i11 = ir - i13 * ne12 * ne11 - i12 * ne11;
        from_float((const float *) ((const char *) src1->data + i11 * src1->nb[1] + i12 * src1->nb[2] +
                                    i13 * src1->nb[3]),
                   wdata + ir * row_size, src1->ne[0]);
    }
}

// Converts every src1 row.
void convert_src1(const ggml_tensor * src1, enum ggml_type to, char * wdata, size_t wsize) {
    convert_src1_rows(src1, to, wdata, wsize, 0, src1->ne[1] * src1->ne[2] * src1->ne[3]);
}

// One pass of llamafile_sgemm over every 2-d slice; false at the first
// slice it declines (it then has written nothing).
bool mul_mat_blocked(const ggml_compute_params * params, const ggml_tensor * dst, const mm_shape & s,
                     const void * b, size_t b_row, size_t b_plane, size_t b_cube, enum ggml_type btype) {
    const ggml_tensor * src0 = dst->src[0];
    const int64_t r2 = s.ne12 / s.ne02;
    const int64_t r3 = s.ne13 / s.ne03;
    for (int64_t i13 = 0; i13 < s.ne13; i13++) {
        for (int64_t i12 = 0; i12 < s.ne12; i12++) {
            if (!llamafile_sgemm((int) s.ne01, (int) s.ne11, (int) (s.ne00 / ggml_blck_size(src0->type)),
                                 (const char *) src0->data + i12 / r2 * s.nb02 + i13 / r3 * s.nb03,
                                 (int) (s.nb01 / ggml_type_size(src0->type)),
                                 (const char *) b + i12 * b_plane + i13 * b_cube,
                                 (int) (b_row / ggml_type_size(btype)),
                                 (char *) dst->data + i12 * s.nb2 + i13 * s.nb3,
                                 (int) (s.nb1 / ggml_type_size(dst->type)),
                                 params->ith, params->nth, params->type,
                                 src0->type, btype, dst->type)) {
                return false;
            }
        }
    }
    return true;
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

#if GGML_GEN_IMATRIX_HOOK
// The importance-matrix hook sees each weight matrix with its activations
// once per node, in COMPUTE: from thread 1 while the others compute, or
// from thread 0 when the node runs on one thread.
void imatrix_collect(const ggml_compute_params * params, const ggml_tensor * a, const ggml_tensor * b) {
    if (g_imatrix_collect_v3 != NULL && params->type == GGML_TASK_TYPE_COMPUTE &&
        params->ith == (params->nth > 1 ? 1 : 0)) {
        g_imatrix_collect_v3(a, b);
    }
}
#endif

} // namespace

void ggml_compute_mul_mat(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const ggml_tensor * src0 = dst->src[0];
    const ggml_tensor * src1 = dst->src[1];
    const mm_shape s(dst);

#if GGML_GEN_IMATRIX_HOOK
    imatrix_collect(params, src0, src1);
#endif

    const enum ggml_type type = src0->type;
    const bool src1_cont = ggml_is_contiguous(src1);

    const ggml_vec_dot_t vec_dot      = type_traits(type).vec_dot;
    const enum ggml_type vec_dot_type = type_traits(type).vec_dot_type;

    const int64_t ne0 = s.ne0, ne1 = s.ne1, ne2 = s.ne2, ne3 = s.ne3;
    const int64_t ne01 = s.ne01, ne11 = s.ne11, ne12 = s.ne12, ne13 = s.ne13;
    const size_t  nb00 = s.nb00, nb10 = s.nb10, nb0 = s.nb0, nb1 = s.nb1, nb2 = s.nb2, nb3 = s.nb3;

    GGML_ASSERT(ne0 == ne01);
    GGML_ASSERT(ne1 == ne11);
    GGML_ASSERT(ne2 == ne12);
    GGML_ASSERT(ne3 == ne13);

    GGML_ASSERT(nb00 == ggml_type_size(type));
    GGML_ASSERT(nb10 == ggml_type_size(src1->type));

    GGML_ASSERT(nb0 == sizeof(float));
    GGML_ASSERT(nb0 <= nb1);
    GGML_ASSERT(nb1 <= nb2);
    GGML_ASSERT(nb2 <= nb3);

    // dst planes (i2, i3) use src0 plane (i2 / r2, i3 / r3)
    const int64_t r2 = ne12 / s.ne02;
    const int64_t r3 = ne13 / s.ne03;

    if (mul_mat_blocked(params, dst, s, src1->data, s.nb11, s.nb12, s.nb13, src1->type)) {
        return;
    }

    const bool   converted = src1->type != vec_dot_type;
    const size_t row_size  = ggml_row_size(vec_dot_type, s.ne10);

    if (params->type == GGML_TASK_TYPE_INIT) {
        if (!converted) {
            return;
        }
#if !GGML_GEN_OWN_EXECUTOR
        // each thread converts its contiguous share of the rows (a single
        // row: thread 0); the phase barrier then gives every thread all rows
        int64_t ir0 = 0;
        int64_t ir1 = 0;
        kernel_block_split(ne11 * ne12 * ne13, params->ith, params->nth, &ir0, &ir1);
        convert_src1_rows(src1, vec_dot_type, (char *) params->wdata, params->wsize, ir0, ir1);
#else
        // thread 0 converts every row
        if (params->ith == 0) {
            convert_src1(src1, vec_dot_type, (char *) params->wdata, params->wsize);
        }
#endif
        return;
    }

    if (params->type == GGML_TASK_TYPE_FINALIZE) {
        return;
    }

    const char * wdata = converted ? (const char *) params->wdata : (const char *) src1->data;

    if (converted &&
        mul_mat_blocked(params, dst, s, wdata, row_size, ne11 * row_size, ne12 * ne11 * row_size,
                        vec_dot_type)) {
        return;
    }

    GGML_ASSERT(vec_dot != NULL);

    const int64_t nr0 = ne01;
    const int64_t nr1 = ne1 * ne12 * ne13;
    const mm_split sp(nr0, nr1, params->ith, params->nth);
    if (sp.empty()) {
        sched_yield();
        return;
    }

    const bool dense = src1_cont || converted;
    const dot_cols_t dot_cols = dense ? dot_cols_kernel(type, vec_dot_type) : NULL;

    float tmp[BLCK];
    float tmp_cols[BLCK][GGML_DOT_COLS];

    for (int64_t iir1 = sp.ir1_start; iir1 < sp.ir1_end; iir1 += BLCK) {
        for (int64_t iir0 = sp.ir0_start; iir0 < sp.ir0_end; iir0 += BLCK) {
            const int64_t ir0_end = min64(iir0 + BLCK, sp.ir0_end);
            const int64_t ir1_end = min64(iir1 + BLCK, sp.ir1_end);
            int64_t ir1 = iir1;
            // groups of columns of one plane, which share their src0 rows
            for (; dot_cols != NULL && ir1 + GGML_DOT_COLS <= ir1_end; ir1 += GGML_DOT_COLS) {
                const int64_t i13 = ir1 / (ne12 * ne1);
                const int64_t i12 = (ir1 - i13 * ne12 * ne1) / ne1;
                const int64_t i11 = ir1 - i13 * ne12 * ne1 - i12 * ne1;
                if (i11 + GGML_DOT_COLS > ne11) {
                    break;
                }
                const char * src0_plane = (const char *) src0->data + i12 / r2 * s.nb02 + i13 / r3 * s.nb03;
                const char * src1_col   = wdata + (i11 + i12 * ne11 + i13 * ne12 * ne11) * row_size;
                for (int64_t ir0 = iir0; ir0 < ir0_end; ++ir0) {
                    dot_cols((int) s.ne00, tmp_cols[ir0 - iir0], src0_plane + ir0 * s.nb01, src1_col, row_size);
                }
                for (int c = 0; c < GGML_DOT_COLS; ++c) {
                    float * dst_col = (float *) ((char *) dst->data + (i11 + c) * nb1 + i12 * nb2 + i13 * nb3);
                    for (int64_t ir0 = iir0; ir0 < ir0_end; ++ir0) {
                        dst_col[ir0] = tmp_cols[ir0 - iir0][c];
                    }
                }
            }
            for (; ir1 < ir1_end; ++ir1) {
                const int64_t i13 = ir1 / (ne12 * ne1);
                const int64_t i12 = (ir1 - i13 * ne12 * ne1) / ne1;
                const int64_t i11 = ir1 - i13 * ne12 * ne1 - i12 * ne1;

                const char * src0_plane = (const char *) src0->data + i12 / r2 * s.nb02 + i13 / r3 * s.nb03;
                const char * src1_col   = dense
                    ? wdata + (i11 + i12 * ne11 + i13 * ne12 * ne11) * row_size
                    : wdata + i11 * s.nb11 + i12 * s.nb12 + i13 * s.nb13;
                char * dst_col = (char *) dst->data + i11 * nb1 + i12 * nb2 + i13 * nb3;

                for (int64_t ir0 = iir0; ir0 < ir0_end; ++ir0) {
                    vec_dot((int) s.ne00, &tmp[ir0 - iir0], 0, src0_plane + ir0 * s.nb01, 0, src1_col, 0, 1);
                }
                memcpy(dst_col + iir0 * sizeof(float), tmp, (size_t) (ir0_end - iir0) * sizeof(float));
            }
        }
    }
}

#if GGML_GEN_MUL_MAT_ID_STACKED
namespace {

// One entry of MUL_MAT_ID's row map: dst column (slot, token).
struct mmid_row {
    int32_t slot;
    int32_t token;
};

} // namespace

void ggml_compute_mul_mat_id(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const ggml_tensor * src0 = dst->src[0];
    const ggml_tensor * src1 = dst->src[1];
    const ggml_tensor * ids  = dst->src[2];
    const mm_shape s(dst);

    const enum ggml_type type = src0->type;
    const bool src1_cont = ggml_is_contiguous(src1);

    const ggml_vec_dot_t vec_dot      = type_traits(type).vec_dot;
    const enum ggml_type vec_dot_type = type_traits(type).vec_dot_type;

    const int64_t ne11 = s.ne11, ne12 = s.ne12;
    const size_t  nb00 = s.nb00, nb10 = s.nb10, nb0 = s.nb0, nb1 = s.nb1, nb2 = s.nb2, nb3 = s.nb3;

    GGML_ASSERT(nb00 == ggml_type_size(type));
    GGML_ASSERT(nb10 == ggml_type_size(src1->type));

    GGML_ASSERT(nb0 == sizeof(float));
    GGML_ASSERT(nb0 <= nb1);
    GGML_ASSERT(nb1 <= nb2);
    GGML_ASSERT(nb2 <= nb3);

    const int n_ids = (int) ids->ne[0];
    const int n_as  = (int) s.ne02;

    const bool   converted = src1->type != vec_dot_type;
    const size_t row_size  = ggml_row_size(vec_dot_type, s.ne10);
    const size_t conv_size = converted ? GGML_PAD(ggml_row_size(vec_dot_type, ggml_nelements(src1)), 8) : 0;

    char *    wdata       = (char *) params->wdata;
    int64_t * matrix_row_counts = (int64_t *) (wdata + conv_size);
    mmid_row * matrix_rows      = (mmid_row *) (matrix_row_counts + n_as);

    if (params->type == GGML_TASK_TYPE_INIT) {
        if (params->ith != 0) {
            return;
        }
        GGML_ASSERT(ids->type == GGML_TYPE_I32);
        GGML_ASSERT(params->wsize >= conv_size + sizeof(int64_t) * n_as + sizeof(mmid_row) * n_as * ne12);
        if (converted) {
            convert_src1(src1, vec_dot_type, wdata, conv_size);
        }

        memset(matrix_row_counts, 0, sizeof(int64_t) * n_as);

        // Each expert's list has room for ne12 entries, one per token: an id
        // out of range, or a token choosing one expert twice, would run past
        // it.
        for (int64_t t = 0; t < ids->ne[1]; ++t) {
            for (int si = 0; si < n_ids; ++si) {
                const int32_t e = *(const int32_t *) ((const char *) ids->data + t * ids->nb[1] + si * ids->nb[0]);
                GGML_ASSERT(e >= 0 && e < n_as);
                const int64_t c = matrix_row_counts[e];
                GGML_ASSERT(c == 0 || matrix_rows[e * ne12 + c - 1].token != t);
                GGML_ASSERT(c < ne12);
                matrix_rows[e * ne12 + c] = { (int32_t) si, (int32_t) t };
                matrix_row_counts[e] = c + 1;
            }
        }
        return;
    }

    if (params->type == GGML_TASK_TYPE_FINALIZE) {
        return;
    }

    GGML_ASSERT(vec_dot != NULL);

    const char * rdata = converted ? wdata : (const char *) src1->data;
    const bool   dense = src1_cont || converted;

    for (int e = 0; e < n_as; ++e) {
        const int64_t cne1 = matrix_row_counts[e];
        if (cne1 <= 0) {
            continue;
        }
        const char * src0_cur = (const char *) src0->data + e * s.nb02;

        const mm_split sp(s.ne01, cne1, params->ith, params->nth);
        if (sp.empty()) {
            continue;
        }

        mm_tiles(sp, vec_dot, s.ne00, s.nb01, [&](int64_t ir1) {
            const mmid_row row = matrix_rows[e * ne12 + ir1];
            const int64_t  i11 = row.slot % ne11;
            const int64_t  i12 = row.token;
            const char * src1_col = dense
                ? rdata + (i11 + i12 * ne11) * row_size
                : rdata + i11 * s.nb11 + i12 * s.nb12;
            return mm_column{ src0_cur, src1_col, (char *) dst->data + row.slot * nb1 + i12 * nb2 };
        });
    }
}
#else
// The old form: sources ids, b and the candidate matrices as[0..n_as-1];
// parameter words {id, n_as}. Column id of ids row i11 picks the matrix for
// row i11 of b. Behind the converted rows (padded to 8 bytes) the work
// buffer keeps n_as int64 row counts and n_as lists of ne11 int64 row
// numbers, each list in the order of the rows.
void ggml_compute_mul_mat_id(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const ggml_tensor * ids  = dst->src[0];
    const ggml_tensor * src1 = dst->src[1];
    const ggml_tensor * src0 = dst->src[2];

    const int32_t id   = get_op_params_i32(dst, 0);
    const int32_t n_as = get_op_params_i32(dst, 1);
    GGML_ASSERT(n_as >= 1 && n_as <= GGML_MAX_SRC - 2 && id >= 0 && id < ids->ne[0]);
    GGML_ASSERT(ids->type == GGML_TYPE_I32 && ids->ne[1] == src1->ne[1]);

    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    const size_t  nb00 = src0->nb[0], nb01 = src0->nb[1], nb02 = src0->nb[2], nb03 = src0->nb[3];
    const int64_t ne11 = src1->ne[1], ne12 = src1->ne[2], ne13 = src1->ne[3];
    const size_t  nb10 = src1->nb[0], nb11 = src1->nb[1], nb12 = src1->nb[2], nb13 = src1->nb[3];
    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2], ne3 = dst->ne[3];
    const size_t  nb0 = dst->nb[0], nb1 = dst->nb[1], nb2 = dst->nb[2], nb3 = dst->nb[3];

    const enum ggml_type type = src0->type;
    const bool src1_cont = ggml_is_contiguous(src1);

    const ggml_vec_dot_t vec_dot      = type_traits(type).vec_dot;
    const enum ggml_type vec_dot_type = type_traits(type).vec_dot_type;

    GGML_ASSERT(ne0 == ne01);
    GGML_ASSERT(ne1 == ne11);
    GGML_ASSERT(ne2 == ne12);
    GGML_ASSERT(ne3 == ne13);

    GGML_ASSERT(nb00 == ggml_type_size(type));
    GGML_ASSERT(nb10 == ggml_type_size(src1->type));

    GGML_ASSERT(nb0 == sizeof(float));
    GGML_ASSERT(nb0 <= nb1);
    GGML_ASSERT(nb1 <= nb2);
    GGML_ASSERT(nb2 <= nb3);

    // every candidate has as[0]'s shape and type (the constructor's check)
    for (int a = 1; a < n_as; ++a) {
        GGML_ASSERT(dst->src[a + 2] != NULL && dst->src[a + 2]->type == type &&
                    ggml_are_same_shape(dst->src[a + 2], src0));
    }

    const int64_t r2 = ne12 / ne02;
    const int64_t r3 = ne13 / ne03;

    const bool   converted = src1->type != vec_dot_type;
    const size_t row_size  = ggml_row_size(vec_dot_type, src1->ne[0]);
    // the counts start at the next multiple of 8 bytes after the converted
    // rows, wherever these end
    const size_t conv_size = converted ? GGML_PAD(ggml_row_size(vec_dot_type, ggml_nelements(src1)), 8) : 0;

    char *    wdata  = (char *) params->wdata;
    int64_t * counts = (int64_t *) (wdata + conv_size);
    int64_t * rows   = counts + n_as;

    if (params->type == GGML_TASK_TYPE_INIT) {
        if (params->ith != 0) {
            return;
        }
        GGML_ASSERT(params->wsize >= conv_size + sizeof(int64_t) * (size_t) n_as * (size_t) (1 + ne11));
        if (converted) {
            convert_src1(src1, vec_dot_type, wdata, conv_size);
        }
        memset(counts, 0, sizeof(int64_t) * (size_t) n_as);
        for (int64_t i01 = 0; i01 < ids->ne[1]; ++i01) {
            const int32_t row_id = *(const int32_t *) ((const char *) ids->data + i01 * ids->nb[1] + id * ids->nb[0]);
            GGML_ASSERT(row_id >= 0 && row_id < n_as);
            rows[row_id * ne11 + counts[row_id]] = i01;
            counts[row_id] += 1;
        }
        return;
    }

    if (params->type == GGML_TASK_TYPE_FINALIZE) {
        return;
    }

    GGML_ASSERT(vec_dot != NULL);

    const char * rdata = converted ? wdata : (const char *) src1->data;
    const bool   dense = src1_cont || converted;

    for (int cur_a = 0; cur_a < n_as; ++cur_a) {
        const int64_t cne1 = counts[cur_a];
        if (cne1 == 0) {
            continue;
        }
        const ggml_tensor * src0_cur = dst->src[cur_a + 2];
#if GGML_GEN_IMATRIX_HOOK
        imatrix_collect(params, src0_cur, src1);
#endif

        const mm_split sp(ne01, cne1 * ne12 * ne13, params->ith, params->nth);
        if (sp.empty()) {
            sched_yield();
            continue;
        }

        mm_tiles(sp, vec_dot, ne00, nb01, [&](int64_t ir1) {
            const int64_t i13 = ir1 / (ne12 * cne1);
            const int64_t i12 = (ir1 - i13 * ne12 * cne1) / cne1;
            const int64_t i11 = rows[cur_a * ne11 + (ir1 - i13 * ne12 * cne1 - i12 * cne1)];
            const char * src1_col = dense
                ? rdata + (i11 + i12 * ne11 + i13 * ne12 * ne11) * row_size
                : rdata + i11 * nb11 + i12 * nb12 + i13 * nb13;
            return mm_column{ (const char *) src0_cur->data + i12 / r2 * nb02 + i13 / r3 * nb03, src1_col,
                              (char *) dst->data + i11 * nb1 + i12 * nb2 + i13 * nb3 };
        });
    }
}
#endif

namespace {

// INIT of both OUT_PROD kernels: thread 0 clears dst, which the COMPUTE pass
// accumulates into.
void out_prod_clear(const ggml_compute_params * params, ggml_tensor * dst) {
    if (params->ith != 0) {
        return;
    }
    const int64_t n = dst->ne[0] * dst->ne[1] * dst->ne[2] * dst->ne[3];
    if (n > 0) {
        memset(dst->data, 0, (size_t) n * sizeof(float));
    }
}

} // namespace

void ggml_compute_out_prod_f32(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const ggml_tensor * src0 = dst->src[0];
    const ggml_tensor * src1 = dst->src[1];
    const mm_shape s(dst);

    const int64_t ne0 = s.ne0, ne1 = s.ne1, ne2 = s.ne2, ne3 = s.ne3;
    const int64_t ne00 = s.ne00, ne01 = s.ne01, ne02 = s.ne02, ne03 = s.ne03;
    const int64_t ne10 = s.ne10, ne12 = s.ne12, ne13 = s.ne13;
    const size_t  nb00 = s.nb00, nb0 = s.nb0;

    // src0 planes repeat over dst's dimensions 2 and 3, as in MUL_MAT (the
    // gradient of a broadcast product's second operand)
    GGML_ASSERT(ne0 == ne00);
    GGML_ASSERT(ne1 == ne10);
    GGML_ASSERT(ne2 == ne12);
    GGML_ASSERT(ne12 % ne02 == 0);
    GGML_ASSERT(ne3 == ne13);
    GGML_ASSERT(ne13 % ne03 == 0);

    GGML_ASSERT(nb00 == sizeof(float));
    GGML_ASSERT(nb0 == sizeof(float));

    const int64_t r2 = ne12 / ne02;
    const int64_t r3 = ne13 / ne03;

    if (params->type == GGML_TASK_TYPE_INIT) {
        out_prod_clear(params, dst);
        return;
    }

    if (params->type == GGML_TASK_TYPE_FINALIZE) {
        return;
    }

    int64_t ir_start = 0;
    int64_t ir_end   = 0;
    kernel_block_split(ne1 * ne2 * ne3, params->ith, params->nth, &ir_start, &ir_end);

    for (int64_t bir = ir_start; bir < ir_end; bir += BLCK) {
        const int64_t bir_end = min64(bir + BLCK, ir_end);
        for (int64_t bi01 = 0; bi01 < ne01; bi01 += OUT_PROD_ROWS) {
            const int64_t bi01_end = min64(bi01 + OUT_PROD_ROWS, ne01);
            for (int64_t ir = bir; ir < bir_end; ++ir) {
                const int64_t i3 = ir / (ne2 * ne1);
                const int64_t i2 = (ir - i3 * ne2 * ne1) / ne1;
                const int64_t i1 = ir - i3 * ne2 * ne1 - i2 * ne1;

                float * d = (float *) ((char *) dst->data + i1 * s.nb1 + i2 * s.nb2 + i3 * s.nb3);
                const char * a = (const char *) src0->data + i2 / r2 * s.nb02 + i3 / r3 * s.nb03;
                const char * b = (const char *) src1->data + i1 * s.nb10 + i2 * s.nb12 + i3 * s.nb13;

                if (bi01_end - bi01 == OUT_PROD_ROWS) {
                    ggml_vec_mad32_f32((int) ne0, (int) s.nb01, (int) s.nb11, d,
                                       (const float *) (a + bi01 * s.nb01),
                                       (const float *) (b + bi01 * s.nb11));
                } else {
                    for (int64_t i01 = bi01; i01 < bi01_end; ++i01) {
                        ggml_vec_axpy_f32((int) ne0, d, (const float *) (a + i01 * s.nb01),
                                          *(const float *) (b + i01 * s.nb11));
                    }
                }
            }
        }
    }
}

void ggml_compute_out_prod_q(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const ggml_tensor * src0 = dst->src[0];
    const ggml_tensor * src1 = dst->src[1];
    const mm_shape s(dst);

    const enum ggml_type type = src0->type;
    const ggml_to_float_t dequantize_row_q = type_traits(type).to_float;

    const int64_t ne0 = s.ne0, ne1 = s.ne1, ne2 = s.ne2, ne3 = s.ne3;
    const int64_t ne00 = s.ne00, ne02 = s.ne02, ne03 = s.ne03;
    const int64_t ne10 = s.ne10, ne12 = s.ne12, ne13 = s.ne13;
    const size_t  nb00 = s.nb00, nb0 = s.nb0;

    GGML_ASSERT(ne12 % ne02 == 0);
    GGML_ASSERT(ne13 % ne03 == 0);
    GGML_ASSERT(ne2 == ne12);
    GGML_ASSERT(ne3 == ne13);

    GGML_ASSERT(nb00 == ggml_type_size(type));

    GGML_ASSERT(nb0 == sizeof(float));

    GGML_ASSERT(ne0 == ne00);
    GGML_ASSERT(ne1 == ne10);

    const int64_t r2 = ne12 / ne02;
    const int64_t r3 = ne13 / ne03;

    if (params->type == GGML_TASK_TYPE_INIT) {
        out_prod_clear(params, dst);
        return;
    }

    if (params->type == GGML_TASK_TYPE_FINALIZE) {
        return;
    }

    GGML_ASSERT(dequantize_row_q != NULL);

    int64_t ir_start = 0;
    int64_t ir_end   = 0;
    kernel_block_split(ne1 * ne2 * ne3, params->ith, params->nth, &ir_start, &ir_end);

    float * wdata = kernel_scratch_row(params, ne0);

    for (int64_t ir = ir_start; ir < ir_end; ++ir) {
        const int64_t i3 = ir / (ne2 * ne1);
        const int64_t i2 = (ir - i3 * ne2 * ne1) / ne1;
        const int64_t i1 = ir - i3 * ne2 * ne1 - i2 * ne1;

        float * d = (float *) ((char *) dst->data + i1 * s.nb1 + i2 * s.nb2 + i3 * s.nb3);

        for (int64_t i01 = 0; i01 < s.ne01; ++i01) {
            const char * a = (const char *) src0->data + i01 * s.nb01 + i2 / r2 * s.nb02 + i3 / r3 * s.nb03;
            const float  v = *(const float *) ((const char *) src1->data + i1 * s.nb10 + i01 * s.nb11 +
                                               i2 * s.nb12 + i3 * s.nb13);
            dequantize_row_q(a, wdata, ne0);
            ggml_vec_axpy_f32((int) ne0, d, wdata, v);
        }
    }
}

void ggml_compute_out_prod(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const enum ggml_type type = dst->src[0]->type;
    if (kernel_is_row_quantized(type)) {
        ggml_compute_out_prod_q(params, dst);
    } else if (type == GGML_TYPE_F32) {
        ggml_compute_out_prod_f32(params, dst);
    } else {
        GGML_ASSERT(false);
    }
}

} // namespace GGML_NS
