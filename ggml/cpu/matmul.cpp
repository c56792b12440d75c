// Matrix products: MUL_MAT (blocked multiply first, then dot-product
// blocks) and OUT_PROD, with the pieces every generation's MUL_MAT_ID shares
// (matmul-tiles.h). MUL_MAT_ID is one file per form: matmul-id.cpp (the
// current one: experts stacked in one tensor) and, for the third generation,
// ggml/v3/ggml-v3-mul-mat-id.cpp (one source per candidate matrix).

#include "matmul-tiles.h"
#include "row-claims.h"
#include "vec.h"

#include "ggml-quants.h"
#include "sgemm.h"
#include "sgemm-rows.h"

#include <sched.h>

namespace GGML_NS {

namespace {

// OUT_PROD adds this many src0 rows per pass over a dst row.
constexpr int64_t OUT_PROD_ROWS = 32;

// Up to GGML_DOT_ROWS weight rows against GGML_DOT_COLS dense activation
// rows, each result bit for bit the type's own dot product: for the weight
// types that have one, MUL_MAT's blocks take their columns in such groups.
typedef void (*dot_cols_t)(int n, float * s, const void * vx, size_t bx, int nrows, const void * vy, size_t by);
static_assert(BLCK <= GGML_DOT_ROWS, "a block's rows go to the column kernel at once");

dot_cols_t dot_cols_kernel(enum ggml_type type, enum ggml_type vec_dot_type) {
    if (type == GGML_TYPE_Q4_K && vec_dot_type == GGML_TYPE_Q8_K) {
        return ggml_vec_dot_q4_K_q8_K_cols;
    }
    if (type == GGML_TYPE_Q6_K && vec_dot_type == GGML_TYPE_Q8_K) {
        return ggml_vec_dot_q6_K_q8_K_cols;
    }
    return NULL;
}

// The counter of a matrix-vector product (one src1 row in all) on more than
// one thread, behind the converted row (row-claims.h); null otherwise.
int64_t * mv_row_claims(const ggml_compute_params * params, const mm_shape & s, size_t conv_bytes) {
    if (params->nth < 2 || s.ne11 * s.ne12 * s.ne13 != 1) {
        return NULL;
    }
    return row_claims::counter(params->wdata, params->wsize, conv_bytes);
}

// Whether the product's slices hold one src1 row each and its src0 planes,
// more than one, are blocks of rows of their own (a generated token's
// product with the V cache, a plane per head, each a hundred rows or so):
// the threads then divide the rows of all slices as one list, in even
// shares. Divided one slice at a time, such a slice gives most threads a
// tile of rows of every slice and the rest none.
bool rows_across_slices(const mm_shape & s) {
    return s.ne11 == 1 && s.ne12 * s.ne13 > 1 && s.nb02 >= s.nb01 * (size_t) s.ne01;
}

// Bytes of its first chunk of rows that each thread of a matrix-vector
// product fetches at the end of the INIT pass, from the start of the first
// group of rows: the thread would otherwise wait at the phase barrier (for
// the converted activation row) and then start its rows from memory. About
// what a thread reads in the barrier's time when every core streams.
constexpr size_t FIRST_FETCH_BYTES = 16 * 1024;

void fetch_first_rows(const ggml_compute_params * params, const mm_shape & s, const ggml_tensor * src0) {
    int64_t r0 = 0;
    int64_t r1 = 0;
    row_claims::first_chunk(s.ne01, params->ith, params->nth, &r0, &r1);
    const int64_t rows = min64(r1 - r0, GGML_DOT_ROW_GROUP);
    if (rows <= 0) {
        return;
    }
    const size_t row_bytes = ggml_row_size(src0->type, s.ne00);
    const size_t per_row   = row_bytes < FIRST_FETCH_BYTES / (size_t) rows ? row_bytes : FIRST_FETCH_BYTES / (size_t) rows;
    for (int64_t r = r0; r < r0 + rows; r++) {
        const char * row = (const char *) src0->data + r * s.nb01;
        for (size_t at = 0; at < per_row; at += 64) {
            _mm_prefetch(row + at, _MM_HINT_T0);
        }
    }
}

// Converts task ith's share of src1 into dense rows of `to` in the work
// buffer (the whole buffer holds every row, in the order (i13, i12, i11)):
// a contiguous block of the rows, or of a single row's blocks. Blocks
// convert independently, so the share gives the bytes one task would. A
// single row (a generated token's) comes from the node before, written by
// every thread: one task alone would wait for all of its lines in turn
// while the others wait for it.
void convert_src1_share(const ggml_tensor * src1, enum ggml_type to, char * wdata, size_t wsize, int ith, int nth) {
    GGML_ASSERT(src1->type == GGML_TYPE_F32);
    const ggml_from_float_t from_float = type_traits(to).from_float;
    GGML_ASSERT(from_float != NULL);
    const size_t row_size = ggml_row_size(to, src1->ne[0]);
    const int64_t ne11 = src1->ne[1], ne12 = src1->ne[2];
    const int64_t nr   = ne11 * ne12 * src1->ne[3];
    GGML_ASSERT(wsize >= row_size * (size_t) nr);
    if (nr == 1) {
        const int64_t blck = ggml_blck_size(to);
        int64_t b0 = 0;
        int64_t b1 = 0;
        kernel_block_split(src1->ne[0] / blck, ith, nth, &b0, &b1);
        if (b1 > b0) {
            from_float((const float *) src1->data + b0 * blck, wdata + b0 * ggml_type_size(to), (b1 - b0) * blck);
        }
        return;
    }
    int64_t ir0 = 0;
    int64_t ir1 = 0;
    kernel_block_split(nr, ith, nth, &ir0, &ir1);
    for (int64_t ir = ir0; ir < ir1; ++ir) {
        const int64_t i13 = ir / (ne12 * ne11);
        const int64_t i12 = (ir - i13 * ne12 * ne11) / ne11;
        const int64_t i11 = ir - i13 * ne12 * ne11 - i12 * ne11;
        from_float((const float *) ((const char *) src1->data + i11 * src1->nb[1] + i12 * src1->nb[2] +
                                    i13 * src1->nb[3]),
                   wdata + ir * row_size, src1->ne[0]);
    }
}

// One pass of llamafile_sgemm over every 2-d slice; false at the first
// slice it declines (it then has written nothing). With claims (a
// matrix-vector product) the COMPUTE pass runs the claimed chunks of rows
// on this thread alone, once the pass is known to be accepted.
bool mul_mat_blocked(const ggml_compute_params * params, const ggml_tensor * dst, const mm_shape & s,
                     const void * b, size_t b_row, size_t b_plane, size_t b_cube, enum ggml_type btype,
                     int64_t * claims) {
    const ggml_tensor * src0 = dst->src[0];
    if (claims != NULL && params->type == GGML_TASK_TYPE_COMPUTE) {
        const char * a = (const char *) src0->data;
        // rows r0 .. r1-1, followed on this thread by rows a0 .. a1-1
        auto rows = [&](int64_t r0, int64_t r1, int64_t a0, int64_t a1, int task) {
            return llamafile_sgemm_rows((int) (r1 - r0), (int) (s.ne00 / ggml_blck_size(src0->type)),
                                        a + r0 * s.nb01, (int) (s.nb01 / ggml_type_size(src0->type)), b,
                                        (float *) dst->data + r0, task, src0->type, btype, dst->type,
                                        a1 > a0 ? a + a0 * s.nb01 : NULL, (int) (a1 - a0));
        };
        // the INIT pass only answers whether the combination is taken
        if (!rows(0, s.ne01, 0, 0, GGML_TASK_TYPE_INIT)) {
            return false;
        }
        // chunks of the engine's row groups, the next claimed a group early
        const int64_t group = llamafile_sgemm_row_group(src0->type);
        row_claims::each_chunk_ahead(claims, s.ne01, params->ith, params->nth, group, group,
                                     [&](int64_t r0, int64_t r1, int64_t a0, int64_t a1) {
                                         rows(r0, r1, a0, a1, GGML_TASK_TYPE_COMPUTE);
                                     });
        return true;
    }
    const int64_t r2 = s.ne12 / s.ne02;
    const int64_t r3 = s.ne13 / s.ne03;
    // rows r0 .. r1-1 of slice p = i13 * ne12 + i12, divided among nth
    // threads as thread ith, in phase task
    auto slice_rows = [&](int64_t p, int64_t r0, int64_t r1, int ith, int nth, int task) {
        const int64_t i13 = p / s.ne12;
        const int64_t i12 = p - i13 * s.ne12;
        return llamafile_sgemm((int) (r1 - r0), (int) s.ne11, (int) (s.ne00 / ggml_blck_size(src0->type)),
                               (const char *) src0->data + i12 / r2 * s.nb02 + i13 / r3 * s.nb03 + r0 * s.nb01,
                               (int) (s.nb01 / ggml_type_size(src0->type)),
                               (const char *) b + i12 * b_plane + i13 * b_cube, (int) (b_row / ggml_type_size(btype)),
                               (char *) dst->data + i12 * s.nb2 + i13 * s.nb3 + r0 * sizeof(float),
                               (int) (s.nb1 / ggml_type_size(dst->type)), ith, nth, task, src0->type, btype,
                               dst->type);
    };
    const int64_t planes = s.ne12 * s.ne13;
    if (params->nth > 1 && rows_across_slices(s)) {
        // the answer, which every slice shares (the other passes do no work)
        if (!slice_rows(0, 0, s.ne01, 0, 1, GGML_TASK_TYPE_INIT)) {
            return false;
        }
        if (params->type != GGML_TASK_TYPE_COMPUTE) {
            return true;
        }
        // this thread's share of the list of every slice's rows, run on it
        // alone; a row's sum does not depend on the rows run with it
        const int64_t n = planes * s.ne01;
        int64_t g0 = n * params->ith / params->nth;
        const int64_t g1 = n * (params->ith + 1) / params->nth;
        while (g0 < g1) {
            const int64_t p  = g0 / s.ne01;
            const int64_t r0 = g0 - p * s.ne01;
            const int64_t r1 = min64(s.ne01, r0 + (g1 - g0));
            slice_rows(p, r0, r1, 0, 1, GGML_TASK_TYPE_COMPUTE);
            g0 += r1 - r0;
        }
        return true;
    }
    for (int64_t p = 0; p < planes; p++) {
        if (!slice_rows(p, 0, s.ne01, params->ith, params->nth, params->type)) {
            return false;
        }
    }
    return true;
}

} // namespace

void convert_src1(const ggml_tensor * src1, enum ggml_type to, char * wdata, size_t wsize) {
    convert_src1_share(src1, to, wdata, wsize, 0, 1);
}

#if GGML_GEN_IMATRIX_HOOK
void imatrix_collect(const ggml_compute_params * params, const ggml_tensor * a, const ggml_tensor * b) {
    if (g_imatrix_collect_v3 != NULL && params->type == GGML_TASK_TYPE_COMPUTE &&
        params->ith == (params->nth > 1 ? 1 : 0)) {
        g_imatrix_collect_v3(a, b);
    }
}
#endif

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

    mm_check_product(s, type, src1);

    const int64_t ne1 = s.ne1, ne01 = s.ne01, ne11 = s.ne11, ne12 = s.ne12, ne13 = s.ne13;
    const size_t  nb1 = s.nb1, nb2 = s.nb2, nb3 = s.nb3;

    // dst planes (i2, i3) use src0 plane (i2 / r2, i3 / r3)
    const int64_t r2 = ne12 / s.ne02;
    const int64_t r3 = ne13 / s.ne03;

    const bool   converted = src1->type != vec_dot_type;
    const size_t row_size  = ggml_row_size(vec_dot_type, s.ne10);

    int64_t * const claims = mv_row_claims(params, s, converted ? row_size : 0);

    if (params->type == GGML_TASK_TYPE_INIT) {
        if (claims != NULL && params->ith == 0) {
            row_claims::reset(claims);
        }
        // the blocked multiply on src1 as it is needs no INIT work
        if (converted && !mul_mat_blocked(params, dst, s, src1->data, s.nb11, s.nb12, s.nb13, src1->type, claims)) {
#if !GGML_GEN_OWN_EXECUTOR
            // each thread converts its share; the phase barrier then gives
            // every thread all rows
            convert_src1_share(src1, vec_dot_type, (char *) params->wdata, params->wsize, params->ith, params->nth);
#else
            // thread 0 converts every row
            if (params->ith == 0) {
                convert_src1(src1, vec_dot_type, (char *) params->wdata, params->wsize);
            }
#endif
        }
        if (claims != NULL) {
            fetch_first_rows(params, s, src0);
        }
        return;
    }

    if (mul_mat_blocked(params, dst, s, src1->data, s.nb11, s.nb12, s.nb13, src1->type, claims)) {
        return;
    }

    if (params->type == GGML_TASK_TYPE_FINALIZE) {
        return;
    }

    const char * wdata = converted ? (const char *) params->wdata : (const char *) src1->data;

    if (converted &&
        mul_mat_blocked(params, dst, s, wdata, row_size, ne11 * row_size, ne12 * ne11 * row_size,
                        vec_dot_type, claims)) {
        return;
    }

    GGML_ASSERT(vec_dot != NULL);

    const int64_t nr0 = ne01;
    const int64_t nr1 = ne1 * ne12 * ne13;

    const bool dense = src1_cont || converted;
    const dot_cols_t dot_cols = dense ? dot_cols_kernel(type, vec_dot_type) : NULL;
    // weight rows in groups where the traits' dot product has such a form
    const ggml_vec_dot_rows_t dot_rows = dense ? ggml_vec_dot_rows_form(vec_dot) : NULL;

    float tmp[BLCK];
    float tmp_cols[BLCK * GGML_DOT_COLS];

    // src0 rows r0_begin .. r0_end-1 against src1 rows r1_begin .. r1_end-1;
    // `follow`: the src0 rows this thread runs next (null: none known)
    auto run = [&](int64_t r0_begin, int64_t r0_end, int64_t r1_begin, int64_t r1_end, const char * follow) {
        for (int64_t iir1 = r1_begin; iir1 < r1_end; iir1 += BLCK) {
            for (int64_t iir0 = r0_begin; iir0 < r0_end; iir0 += BLCK) {
                const int64_t ir0_end = min64(iir0 + BLCK, r0_end);
                const int64_t ir1_end = min64(iir1 + BLCK, r1_end);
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
                    dot_cols((int) s.ne00, tmp_cols, src0_plane + iir0 * s.nb01, s.nb01, (int) (ir0_end - iir0),
                             src1_col, row_size);
                    for (int c = 0; c < GGML_DOT_COLS; ++c) {
                        float * dst_col = (float *) ((char *) dst->data + (i11 + c) * nb1 + i12 * nb2 + i13 * nb3);
                        for (int64_t ir0 = iir0; ir0 < ir0_end; ++ir0) {
                            dst_col[ir0] = tmp_cols[(ir0 - iir0) * GGML_DOT_COLS + c];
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

                    // A group fetches the rows that run after it: the next
                    // group's, and for the run's last group the rows that
                    // follow the run on this thread (the rows right after
                    // the run are another thread's).
                    int64_t ir0 = iir0;
                    for (; dot_rows != NULL && ir0 + GGML_DOT_ROW_GROUP <= ir0_end; ir0 += GGML_DOT_ROW_GROUP) {
                        const char * group = src0_plane + ir0 * s.nb01;
                        const char * after = group + GGML_DOT_ROW_GROUP * s.nb01;
                        const char * next  = ir0 + 2 * GGML_DOT_ROW_GROUP <= r0_end ? after
                                             : ir0 + GGML_DOT_ROW_GROUP == r0_end   ? follow
                                                                                    : NULL;
                        dot_rows((int) s.ne00, &tmp[ir0 - iir0], group, s.nb01, src1_col, next);
                    }
                    for (; ir0 < ir0_end; ++ir0) {
                        vec_dot((int) s.ne00, &tmp[ir0 - iir0], 0, src0_plane + ir0 * s.nb01, 0, src1_col, 0, 1);
                    }
                    memcpy(dst_col + iir0 * sizeof(float), tmp, (size_t) (ir0_end - iir0) * sizeof(float));
                }
            }
        }
    };

    if (claims != NULL) {
        // one plane: a matrix-vector product
        auto rows = [&](int64_t r0, int64_t r1, int64_t a0, int64_t a1) {
            run(r0, r1, 0, 1, a1 > a0 ? (const char *) src0->data + a0 * s.nb01 : NULL);
        };
        if (!row_claims::each_chunk_ahead(claims, nr0, params->ith, params->nth, GGML_DOT_ROW_GROUP,
                                          GGML_DOT_ROW_GROUP, rows)) {
            sched_yield();
        }
        return;
    }

    const mm_split sp(nr0, nr1, params->ith, params->nth);
    if (sp.empty()) {
        sched_yield();
        return;
    }
    run(sp.ir0_start, sp.ir0_end, sp.ir1_start, sp.ir1_end, NULL);
}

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
