// The copy and add kernels of the second generation, for every type. A
// copy follows src0's element order and lays the elements out in dst's
// order (how CPY reshapes and CONT makes a view contiguous); a copy into a
// block type quantizes whole rows with the active layout's fast quantizer;
// an add into a block type dequantizes a row, adds and quantizes it again.
// Tasks take blocks of rows; offsets are 64-bit.

#include "ggml-v2-kernels.h"
#include "ggml-v2-quants.h"

#include <algorithm>

namespace ggml_v2 {

namespace {

struct range {
    int64_t begin, end;
};

range task_block(const params_t * params, int64_t n) {
    const int64_t d = (n + params->nth - 1) / params->nth;
    const int64_t b = std::min(d * params->ith, n);
    return { b, std::min(b + d, n) };
}

// The task's scratch row of n floats in the work buffer. Rows are packed
// one per task: the planner sizes the buffer as one row per task.
float * scratch_row(const params_t * params, int64_t n) {
    GGML_V2_ASSERT((size_t) (params->ith + 1) * (size_t) n * sizeof(float) <= params->wsize);
    return (float *) params->wdata + (int64_t) params->ith * n;
}



void dup_same_cont(const params_t * params, const tensor * src0, tensor * dst) {
    GGML_V2_ASSERT(ggml_v2_nelements(dst) == ggml_v2_nelements(src0));
    GGML_V2_ASSERT(ggml_v2_is_contiguous(dst) && ggml_v2_is_contiguous(src0));
    GGML_V2_ASSERT(src0->type == dst->type);
    if (params->type != GGML_V2_TASK_COMPUTE) {
        return;
    }
    const int64_t nk = nelements(dst) / blck_size(dst->type);
    const range r = task_block(params, nk);
    if (r.begin < r.end) {
        memcpy((char *) dst->data + r.begin * (int64_t) dst->nb[0],
               (const char *) src0->data + r.begin * (int64_t) src0->nb[0],
               (size_t) (r.end - r.begin) * type_size(dst->type));
    }
}

// Positions i0..i3 in dst of linear element index l, advanced one by one.
struct position {
    const tensor * t;
    int64_t i[4];
    position(const tensor * dst, int64_t l) : t(dst) {
        for (int d = 0; d < 4; d++) {
            i[d] = l % dst->ne[d];
            l /= dst->ne[d];
        }
    }
    char * ptr() const { return element_at(t, i[0], i[1], i[2], i[3]); }
    void next() {
        for (int d = 0; d < 4 && ++i[d] == t->ne[d]; d++) {
            i[d] = 0;
        }
    }
};

// Rows of F32 or F16 src0 (possibly strided) into an F32 or F16 dst of any
// layout with the same element count.
void dup_elements(const params_t * params, const tensor * src0, tensor * dst) {
    if (dst->type != GGML_V2_TYPE_F32 && dst->type != GGML_V2_TYPE_F16) {
        GGML_V2_ASSERT(false);
    }
    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1];
    const bool packed = src0->nb[0] == type_size(src0->type) && dst->nb[0] == type_size(dst->type);
    const range r = task_block(params, ne01);
    for (int64_t i03 = 0; i03 < src0->ne[3]; i03++) {
        for (int64_t i02 = 0; i02 < src0->ne[2]; i02++) {
            for (int64_t i01 = r.begin; i01 < r.end; i01++) {
                const char * s = element_at(src0, 0, i01, i02, i03);
                const int64_t l = ((i03 * src0->ne[2] + i02) * ne01 + i01) * ne00;
                position p(dst, l);
                // the row's values are consecutive in dst too
                if (packed && (ggml_v2_is_contiguous(dst) || p.i[0] + ne00 <= dst->ne[0])) {
                    char * d = p.ptr();
                    if (src0->type == dst->type) {
                        memcpy(d, s, (size_t) ne00 * type_size(dst->type));
                    } else if (dst->type == GGML_V2_TYPE_F16) {
                        fp32_to_fp16_row((const float *) s, (ggml_v2_fp16_t *) d, (size_t) ne00);
                    } else {
                        fp16_to_fp32_row((const ggml_v2_fp16_t *) s, (float *) d, (size_t) ne00);
                    }
                    continue;
                }
                for (int64_t i00 = 0; i00 < ne00; i00++, p.next()) {
                    store_value(dst, p.ptr(), load_value(src0, s + i00 * (int64_t) src0->nb[0]));
                }
            }
        }
    }
}

// Rows of F32 or F16 src0 quantized into a contiguous block-type dst.
void dup_quantize(const params_t * params, const tensor * src0, tensor * dst) {
    const fns record = active_quantize_fns(dst->type);
    if (record.quantize_row == nullptr || !ggml_v2_is_contiguous(dst) ||
        src0->nb[0] != type_size(src0->type)) {
        GGML_V2_ASSERT(false);
    }
    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1];
    GGML_V2_ASSERT(ne00 % blck_size(dst->type) == 0);
    const size_t rs = (size_t) ne00 / (size_t) blck_size(dst->type) * type_size(dst->type);
    const range r = task_block(params, ne01);
    float * row = src0->type == GGML_V2_TYPE_F16 ? scratch_row(params, ne00) : nullptr;
    for (int64_t i03 = 0; i03 < src0->ne[3]; i03++) {
        for (int64_t i02 = 0; i02 < src0->ne[2]; i02++) {
            for (int64_t i01 = r.begin; i01 < r.end; i01++) {
                const char * s = element_at(src0, 0, i01, i02, i03);
                char * d = (char *) dst->data + ((i03 * src0->ne[2] + i02) * ne01 + i01) * (int64_t) rs;
                if (row != nullptr) {
                    fp16_to_fp32_row((const ggml_v2_fp16_t *) s, row, (size_t) ne00);
                    record.quantize_row(row, d, (int) ne00);
                } else {
                    record.quantize_row((const float *) s, d, (int) ne00);
                }
            }
        }
    }
}

} // namespace

void compute_forward_dup(const params_t * params, const tensor * src0, tensor * dst) {
    if (ggml_v2_is_contiguous(src0) && ggml_v2_is_contiguous(dst) && src0->type == dst->type) {
        dup_same_cont(params, src0, dst);
        return;
    }
    if (src0->type != GGML_V2_TYPE_F32 && src0->type != GGML_V2_TYPE_F16) {
        GGML_V2_ASSERT(false);
    }
    GGML_V2_ASSERT(ggml_v2_nelements(dst) == ggml_v2_nelements(src0));
    if (params->type != GGML_V2_TASK_COMPUTE) {
        return;
    }
    if (ggml_v2_is_quantized(dst->type)) {
        dup_quantize(params, src0, dst);
    } else {
        dup_elements(params, src0, dst);
    }
}

void compute_forward_dup_same_cont(const params_t * params, const tensor * src0, tensor * dst) {
    dup_same_cont(params, src0, dst);
}

namespace {

// f(src0 row, dst row, i1, i2, i3) over the task's block of src0's rows.
template <class F> void rows_of(const params_t * params, const tensor * src0, tensor * dst, F f) {
    const int64_t ne1 = src0->ne[1], ne2 = src0->ne[2];
    const range r = task_block(params, nrows(src0));
    for (int64_t ir = r.begin; ir < r.end; ir++) {
        const int64_t i3 = ir / (ne2 * ne1), i2 = (ir - i3 * ne2 * ne1) / ne1, i1 = ir - i3 * ne2 * ne1 - i2 * ne1;
        f(element_at(src0, 0, i1, i2, i3), element_at(dst, 0, i1, i2, i3), i1, i2, i3);
    }
}

// The second operand's value i of row (i1, i2, i3): the row of src1, or the
// one value of an ADD1.
struct operand {
    const tensor * t;
    bool scalar;
    float value(int64_t i, int64_t i1, int64_t i2, int64_t i3) const {
        return load_value(t, scalar ? (const char *) t->data : element_at(t, i, i1, i2, i3));
    }
};

void add_f32(const params_t * params, const tensor * src0, const operand & b, tensor * dst) {
    const size_t nb0 = dst->nb[0], nb00 = src0->nb[0];
    GGML_V2_ASSERT(nb0 == sizeof(float));
    GGML_V2_ASSERT(nb00 == sizeof(float));
    const int64_t ne00 = src0->ne[0];
    rows_of(params, src0, dst, [&](const char * s, char * d, int64_t i1, int64_t i2, int64_t i3) {
        for (int64_t i = 0; i < ne00; i++) {
            ((float *) d)[i] = ((const float *) s)[i] + b.value(i, i1, i2, i3);
        }
    });
}

void add_f16(const params_t * params, const tensor * src0, const operand & b, tensor * dst) {
    const size_t nb0 = dst->nb[0], nb00 = src0->nb[0];
    GGML_V2_ASSERT(src0->type == GGML_V2_TYPE_F16);
    GGML_V2_ASSERT(dst->type == GGML_V2_TYPE_F16);
    GGML_V2_ASSERT(nb0 == sizeof(ggml_v2_fp16_t));
    GGML_V2_ASSERT(nb00 == sizeof(ggml_v2_fp16_t));
    if (!b.scalar && b.t->nb[0] != type_size(b.t->type)) {
        GGML_V2_ASSERT(false);
    }
    const int64_t ne00 = src0->ne[0];
    rows_of(params, src0, dst, [&](const char * s, char * d, int64_t i1, int64_t i2, int64_t i3) {
        for (int64_t i = 0; i < ne00; i++) {
            ((ggml_v2_fp16_t *) d)[i] =
                fp32_to_fp16(fp16_to_fp32(((const ggml_v2_fp16_t *) s)[i]) + b.value(i, i1, i2, i3));
        }
    });
}

void add_q(const params_t * params, const tensor * src0, const operand & b, tensor * dst) {
    const ggml_v2_type type = src0->type;
    const fns record = active_quantize_fns(type);
    if (record.dequantize_row == nullptr || record.quantize_row == nullptr) { // none in this layout
        GGML_V2_ASSERT(false);
    }
    const tensor * src1 = b.t;
    const size_t nb00 = src0->nb[0], nb10 = src1->nb[0];
    const size_t nb0 = dst->nb[0], nb1 = dst->nb[1], nb2 = dst->nb[2], nb3 = dst->nb[3];
    if (nb00 != type_size(type)) {
        assert_fail(__LINE__, "nb00 == GGML_V2_TYPE_SIZE[type]");
    }
    if (!b.scalar) {
        GGML_V2_ASSERT(nb10 == sizeof(float));
    }
    GGML_V2_ASSERT(nb0 <= nb1);
    GGML_V2_ASSERT(nb1 <= nb2);
    GGML_V2_ASSERT(nb2 <= nb3);
    GGML_V2_ASSERT(ggml_v2_is_quantized(src0->type));
    GGML_V2_ASSERT(dst->type == src0->type);
    GGML_V2_ASSERT(src1->type == GGML_V2_TYPE_F32);
    const int64_t ne00 = src0->ne[0];
    float * row = scratch_row(params, ne00);
    rows_of(params, src0, dst, [&](const char * s, char * d, int64_t i1, int64_t i2, int64_t i3) {
        record.dequantize_row(s, row, (int) ne00);
        for (int64_t i = 0; i < ne00; i++) {
            row[i] += b.value(i, i1, i2, i3);
        }
        record.quantize_row(row, d, (int) ne00);
    });
}

} // namespace

namespace {

// The rows of src0 plus b, by src0's type, in COMPUTE.
void add_rows(const params_t * params, const tensor * src0, const operand & b, tensor * dst) {
    if (params->type != GGML_V2_TASK_COMPUTE) {
        return;
    }
    if (src0->type == GGML_V2_TYPE_F32) {
        add_f32(params, src0, b, dst);
    } else if (src0->type == GGML_V2_TYPE_F16) {
        add_f16(params, src0, b, dst);
    } else {
        add_q(params, src0, b, dst);
    }
}

bool plain(ggml_v2_type t) { return t == GGML_V2_TYPE_F32 || t == GGML_V2_TYPE_F16; }

// F32 and F16 rows take an F32 or F16 second operand.
void check_second_operand(const tensor * src0, const tensor * src1) {
    if (!is_quantized(src0->type) && !plain(src1->type)) {
        GGML_V2_ASSERT(false);
    }
}

} // namespace

// ADD takes q4_2 and q4_3 but not q8_1; ADD1 the other way round.
void compute_forward_add(const params_t * params, const tensor * src0, const tensor * src1, tensor * dst) {
    const ggml_v2_type t = src0->type;
    if (!plain(t) && !(is_quantized(t) && t != GGML_V2_TYPE_Q8_1 && t != GGML_V2_TYPE_Q8_1B)) {
        GGML_V2_ASSERT(false);
    }
    check_second_operand(src0, src1);
    GGML_V2_ASSERT(ggml_v2_are_same_shape(src0, src1) && ggml_v2_are_same_shape(src0, dst));
    add_rows(params, src0, { src1, false }, dst);
}

void compute_forward_add1(const params_t * params, const tensor * src0, const tensor * src1, tensor * dst) {
    const ggml_v2_type t = src0->type;
    if (!plain(t) && !(is_quantized(t) && t != GGML_V2_TYPE_Q4_2 && t != GGML_V2_TYPE_Q4_3 && t != GGML_V2_TYPE_Q8_1B)) {
        GGML_V2_ASSERT(false);
    }
    check_second_operand(src0, src1);
    GGML_V2_ASSERT(ggml_v2_are_same_shape(src0, dst));
    GGML_V2_ASSERT(ggml_v2_is_scalar(src1));
    add_rows(params, src0, { src1, true }, dst);
}

} // namespace ggml_v2
