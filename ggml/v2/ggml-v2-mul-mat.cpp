// The matrix product of the second generation: dst(i01, i11) is the dot
// product of src0 row i01 (F32, F16 or a block type) with src1 row i11
// (F32). INIT converts src1 once into the work buffer (halves, or the
// partner blocks of the weight type in the active layout); COMPUTE splits
// the rows of src0 into contiguous ranges, one per task, each row meeting
// every column of src1 in turn (rows in groups where the weight's dot
// product has a row-group form); a matrix-vector product's tasks claim
// chunks of rows instead (row-claims.h). A product the GPU offload accepts is left
// to it whole: task 0 hands it over in COMPUTE and nothing is converted.
// Offsets are formed in 64 bits.

#include "ggml-v2-kernels.h"
#include "ggml-v2-quants.h"
#include "row-claims.h"

#include <algorithm>

namespace ggml_v2 {

namespace {

// True when the offload takes the product; task 0 then computes it.
bool handed_off(const params_t * params, const tensor * src0, const tensor * src1, tensor * dst) {
    if (!offload_can_mul_mat(src0, src1, dst)) {
        return false;
    }
    if (params->type == GGML_V2_TASK_COMPUTE && params->ith == 0) {
        offload_mul_mat(src0, src1, dst, params->wdata, params->wsize);
    }
    return true;
}

// The counter of a matrix-vector product (one src1 row in all) on more than
// one task, behind the converted row; null otherwise.
int64_t * mv_row_claims(const params_t * params, const tensor * src1, size_t conv_bytes) {
    if (params->nth < 2 || src1->ne[1] * src1->ne[2] * src1->ne[3] != 1) {
        return nullptr;
    }
    return row_claims::counter(params->wdata, params->wsize, conv_bytes);
}

// The row, plane and cube of src0 row ir counted over its planes.
struct src0_row {
    int64_t i01, i02, i03;
    src0_row(const tensor * src0, int64_t ir) {
        const int64_t ne01 = src0->ne[1], ne02 = src0->ne[2];
        i03 = ir / (ne02 * ne01);
        i02 = (ir - i03 * ne02 * ne01) / ne01;
        i01 = ir - i03 * ne02 * ne01 - i02 * ne01;
    }
    const char * at(const tensor * src0) const { return element_at(src0, 0, i01, i02, i03); }
};

// Rows ir0 .. ir1-1 of src0 (counted over its planes) against every column,
// as rows_times_columns below describes; `follow`: the rows the task runs
// after these (null: none known).
template <class Dot, class Rows>
void rows_times_columns_range(const tensor * src0, const tensor * src1, tensor * dst, Dot dot, int64_t group,
                              Rows rows, int64_t ir0, int64_t ir1, const char * follow) {
    const int64_t ne01 = src0->ne[1];
    for (int64_t ir = ir0; ir < ir1;) {
        const src0_row at(src0, ir);
        const int64_t i01 = at.i01, i02 = at.i02, i03 = at.i03;
        const char * row = at.at(src0);
        // a group fetches the rows that run after it: the next group of its
        // plane, and for the range's last group the rows that follow the
        // range on this task (the rows right after it are another task's)
        if (group > 0 && ir + group <= ir1 && i01 + group <= ne01) {
            const char * next = ir + 2 * group <= ir1 && i01 + 2 * group <= ne01 ? row + group * src0->nb[1]
                                : ir + group == ir1                                 ? follow
                                                                                    : nullptr;
            for (int64_t ic = 0; ic < src1->ne[1]; ic++) {
                rows(row, ic, i02, i03, (float *) element_at(dst, i01, ic, i02, i03), next);
            }
            ir += group;
            continue;
        }
        for (int64_t ic = 0; ic < src1->ne[1]; ic++) {
            dot(row, ic, i02, i03, (float *) element_at(dst, i01, ic, i02, i03));
        }
        ir++;
    }
}

// The task's contiguous range of src0 rows (with claims, the chunks it
// claims), each against every column: dot(src0 row, ic, i02, i03, out).
// With group > 0, runs of `group` consecutive rows of one plane go to
// rows(first row, ic, i02, i03, outs, next) instead, outs their results in
// row order (a dst column is packed), next the rows to fetch ahead.
template <class Dot, class Rows>
void rows_times_columns(const params_t * params, const tensor * src0, const tensor * src1, tensor * dst, Dot dot,
                        int64_t group, Rows rows, int64_t * claims) {
    const int64_t ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    const int64_t nr  = ne01 * ne02 * ne03;
    if (claims != nullptr) {
        row_claims::each_chunk_ahead(claims, nr, params->ith, params->nth, group > 0 ? group : DOT_ROW_GROUP, group,
                                     [&](int64_t r0, int64_t r1, int64_t a0, int64_t a1) {
                                         if (r0 < r1) {
                                             const char * follow = a1 > a0 ? src0_row(src0, a0).at(src0) : nullptr;
                                             rows_times_columns_range(src0, src1, dst, dot, group, rows, r0, r1,
                                                                      follow);
                                         }
                                     });
        return;
    }
    const int64_t dr  = (nr + params->nth - 1) / params->nth;
    const int64_t ir0 = dr * params->ith;
    const int64_t ir1 = std::min(ir0 + dr, nr);
    rows_times_columns_range(src0, src1, dst, dot, group, rows, ir0, ir1, nullptr);
}

template <class Dot>
void rows_times_columns(const params_t * params, const tensor * src0, const tensor * src1, tensor * dst, Dot dot) {
    // with no groups the group form is never called
    auto no_groups = [](const char *, int64_t, int64_t, int64_t, float *, const char *) {};
    rows_times_columns(params, src0, src1, dst, dot, 0, no_groups, nullptr);
}

// The shape and stride conditions of the converting paths, in their order.
void check_dst(const tensor * src0, const tensor * src1, const tensor * dst) {
    const size_t nb0 = dst->nb[0], nb1 = dst->nb[1], nb2 = dst->nb[2], nb3 = dst->nb[3];
    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne01 = src0->ne[1], ne11 = src1->ne[1];
    GGML_V2_ASSERT(nb0 == sizeof(float));
    GGML_V2_ASSERT(nb0 <= nb1);
    GGML_V2_ASSERT(nb1 <= nb2);
    GGML_V2_ASSERT(nb2 <= nb3);
    GGML_V2_ASSERT(ne0 == ne01);
    GGML_V2_ASSERT(ne1 == ne11);
}

void check_batches(const tensor * src0, const tensor * src1, const tensor * dst) {
    const int64_t ne02 = src0->ne[2], ne03 = src0->ne[3], ne12 = src1->ne[2], ne13 = src1->ne[3];
    const int64_t ne2 = dst->ne[2], ne3 = dst->ne[3];
    GGML_V2_ASSERT(ne02 == ne12);
    GGML_V2_ASSERT(ne03 == ne13);
    GGML_V2_ASSERT(ne2 == ne12);
    GGML_V2_ASSERT(ne3 == ne13);
}

// Index of src1 row (i11, i12, i13) among the converted rows.
int64_t converted_row(const tensor * src1, int64_t i11, int64_t i12, int64_t i13) {
    return i11 + i12 * src1->ne[1] + i13 * src1->ne[2] * src1->ne[1];
}

// Rows whose values are not packed (a view with another element stride)
// are summed one by one.
float strided_dot_f32(int64_t n, const char * x, size_t sx, const char * y, size_t sy) {
    float sum = 0.0f;
    for (int64_t i = 0; i < n; i++) {
        sum += *(const float *) (x + i * sx) * *(const float *) (y + i * sy);
    }
    return sum;
}

void mul_mat_f32(const params_t * params, const tensor * src0, const tensor * src1, tensor * dst) {
    if (handed_off(params, src0, src1, dst) || params->type != GGML_V2_TASK_COMPUTE) {
        return;
    }
    const int64_t ne00 = src0->ne[0];
    const bool packed = src0->nb[0] == sizeof(float) && src1->nb[0] == sizeof(float);
    rows_times_columns(params, src0, src1, dst, [&](const char * row, int64_t ic, int64_t i02, int64_t i03, float * out) {
        const char * col = element_at(src1, 0, ic, i02, i03);
        if (packed) {
            vec_dot_f32((int) ne00, out, (const float *) row, (const float *) col);
        } else {
            *out = strided_dot_f32(ne00, row, src0->nb[0], col, src1->nb[0]);
        }
    });
}

void mul_mat_f16_f32(const params_t * params, const tensor * src0, const tensor * src1, tensor * dst) {
    check_batches(src0, src1, dst);
    const size_t nb00 = src0->nb[0];
    GGML_V2_ASSERT(nb00 == sizeof(ggml_v2_fp16_t));
    check_dst(src0, src1, dst);
    if (handed_off(params, src0, src1, dst)) {
        return;
    }
    ggml_v2_fp16_t * wdata = (ggml_v2_fp16_t *) params->wdata;
    const int64_t ne10 = src1->ne[0];
    int64_t * const claims = mv_row_claims(params, src1, sizeof(ggml_v2_fp16_t) * (size_t) nelements(src1));
    if (params->type == GGML_V2_TASK_INIT) {
        const uint64_t id = (uint64_t) nelements(src1);
        GGML_V2_ASSERT(id*sizeof(ggml_v2_fp16_t) <= params->wsize);
        if (claims != nullptr && params->ith == 0) {
            row_claims::reset(claims);
        }
        for (int64_t i13 = 0; i13 < src1->ne[3]; i13++) {
            for (int64_t i12 = 0; i12 < src1->ne[2]; i12++) {
                for (int64_t i11 = 0; i11 < src1->ne[1]; i11++) {
                    ggml_v2_fp16_t * out = wdata + converted_row(src1, i11, i12, i13) * ne10;
                    if (src1->nb[0] == sizeof(float)) {
                        fp32_to_fp16_row((const float *) element_at(src1, 0, i11, i12, i13), out, (size_t) ne10);
                        continue;
                    }
                    for (int64_t i10 = 0; i10 < ne10; i10++) {
                        out[i10] = fp32_to_fp16(*(const float *) element_at(src1, i10, i11, i12, i13));
                    }
                }
            }
        }
        return;
    }
    if (params->type != GGML_V2_TASK_COMPUTE) {
        return;
    }
    const int64_t ne00 = src0->ne[0];
    auto column = [&](int64_t ic, int64_t i02, int64_t i03) { return wdata + converted_row(src1, ic, i02, i03) * ne00; };
    rows_times_columns(
        params, src0, src1, dst,
        [&](const char * row, int64_t ic, int64_t i02, int64_t i03, float * out) {
            vec_dot_f16((int) ne00, out, (const ggml_v2_fp16_t *) row, column(ic, i02, i03));
        },
        VEC_DOT_F16_ROWS,
        [&](const char * row, int64_t ic, int64_t i02, int64_t i03, float * outs, const char * next) {
            vec_dot_f16_rows((int) ne00, outs, row, src0->nb[1], column(ic, i02, i03), next);
        },
        claims);
}

void mul_mat_q_f32(const params_t * params, const tensor * src0, const tensor * src1, tensor * dst) {
    check_batches(src0, src1, dst);
    const ggml_v2_type type = src0->type;
    const fns record = active_quantize_fns(type);
    if (record.vec_dot == nullptr) { // no routines for this weight in the active layout
        GGML_V2_ASSERT(false);
    }
    if (src0->nb[0] != type_size(type)) {
        assert_fail(__LINE__, "nb00 == (int) GGML_V2_TYPE_SIZE[type]");
    }
    const size_t nb10 = src1->nb[0];
    GGML_V2_ASSERT(nb10 == sizeof(float));
    check_dst(src0, src1, dst);
    if (handed_off(params, src0, src1, dst)) {
        return;
    }
    char * wdata = (char *) params->wdata;
    const int64_t ne10 = src1->ne[0];
    const size_t row_size = (size_t) ne10 * type_size(record.vec_dot_type) / (size_t) blck_size(record.vec_dot_type);
    int64_t * const claims = mv_row_claims(params, src1, row_size);
    if (params->type == GGML_V2_TASK_INIT) {
        const uint64_t rows = (uint64_t) (src1->ne[1] * src1->ne[2] * src1->ne[3]);
        GGML_V2_ASSERT(rows*row_size <= params->wsize);
        if (claims != nullptr && params->ith == 0) {
            row_claims::reset(claims);
        }
        for (int64_t i13 = 0; i13 < src1->ne[3]; i13++) {
            for (int64_t i12 = 0; i12 < src1->ne[2]; i12++) {
                for (int64_t i11 = 0; i11 < src1->ne[1]; i11++) {
                    record.quantize_row_dot((const float *) element_at(src1, 0, i11, i12, i13),
                                            wdata + converted_row(src1, i11, i12, i13) * row_size, (int) ne10);
                }
            }
        }
        return;
    }
    if (params->type != GGML_V2_TASK_COMPUTE) {
        return;
    }
    const int64_t ne00 = src0->ne[0];
    const dot_rows_t dot_rows = dot_rows_form(record.vec_dot);
    auto column = [&](int64_t ic, int64_t i02, int64_t i03) { return wdata + converted_row(src1, ic, i02, i03) * row_size; };
    rows_times_columns(
        params, src0, src1, dst,
        [&](const char * row, int64_t ic, int64_t i02, int64_t i03, float * out) {
            record.vec_dot((int) ne00, out, row, column(ic, i02, i03));
        },
        dot_rows != nullptr ? DOT_ROW_GROUP : 0,
        [&](const char * row, int64_t ic, int64_t i02, int64_t i03, float * outs, const char * next) {
            dot_rows((int) ne00, outs, row, src0->nb[1], column(ic, i02, i03), next);
        },
        claims);
}

} // namespace

void compute_forward_mul_mat(const params_t * params, const tensor * src0, const tensor * src1, tensor * dst) {
    if (src0->type == GGML_V2_TYPE_F32) {
        mul_mat_f32(params, src0, src1, dst);
    } else if (src0->type == GGML_V2_TYPE_F16) {
        mul_mat_f16_f32(params, src0, src1, dst);
    } else if (is_quantized(src0->type)) {
        mul_mat_q_f32(params, src0, src1, dst);
    } else {
        GGML_V2_ASSERT(false);
    }
}

} // namespace ggml_v2
