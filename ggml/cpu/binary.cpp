// Element-wise two-operand kernels (ADD, ADD1, ACC, SUB, MUL, DIV), the
// view writers (ACC, SET) and tiling (REPEAT, REPEAT_BACK).
//
// Every operand type is checked before it is read: a second operand that is
// not F32 is never read as floats. Quantized rows go through the type
// traits' converters, which must be present.

#include "compute.h"

namespace GGML_NS {

// -- row primitives

void ggml_vec_add_f32(int n, float * z, const float * x, const float * y) {
    // Full groups of eight go through unaligned AVX loads, the rest one at a time: n = 19 takes
    // two groups (0 to 15) and then 16, 17 and 18. Since each group is loaded before it is stored,
    // z may be the same pointer as x, which add_q_f32 and ggml_compute_repeat_back rely on. n <= 0
    // writes nothing.
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        _mm256_storeu_ps(z + i, _mm256_add_ps(_mm256_loadu_ps(x + i), _mm256_loadu_ps(y + i)));
    }
    for (; i < n; i++) {
        z[i] = x[i] + y[i];
    }
}

// Same sum without intrinsics. It matches the vector form for separate buffers or z == x, but not
// for a partial overlap: with z one element past x this loop reads values it has just written,
// while the vector form reads eight before storing any.
void ggml_vec_add_f32_ref(int n, float * z, const float * x, const float * y) {
    for (int i = 0; i < n; i++) {
        z[i] = x[i] + y[i];
    }
}

void ggml_vec_mul_f32(int n, float * z, const float * x, const float * y) {
    int i = 0;
    // The bound i + 8 <= n keeps every load and store inside the arrays, so callers need neither
    // padding nor alignment.
    for (; i + 8 <= n; i += 8) {
        _mm256_storeu_ps(z + i, _mm256_mul_ps(_mm256_loadu_ps(x + i), _mm256_loadu_ps(y + i)));
    }
    for (; i < n; i++) {
        z[i] = x[i] * y[i];
    }
}

// Scalar counterpart with the same signature, so either form fits the vec parameter of
// broadcast_rows.
void ggml_vec_mul_f32_ref(int n, float * z, const float * x, const float * y) {
    for (int i = 0; i < n; i++) {
        z[i] = x[i] * y[i];
    }
}

// exact division: no reciprocal estimate
void ggml_vec_div_f32(int n, float * z, const float * x, const float * y) {
    // Divisors are not tested: under IEEE rules a nonzero value over zero gives an infinity and
    // 0/0 gives a NaN, in the groups of eight and in the tail alike.
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        _mm256_storeu_ps(z + i, _mm256_div_ps(_mm256_loadu_ps(x + i), _mm256_loadu_ps(y + i)));
    }
    for (; i < n; i++) {
        z[i] = x[i] / y[i];
    }
}

void ggml_vec_div_f32_ref(int n, float * z, const float * x, const float * y) {
    for (int i = 0; i < n; i++) {
        z[i] = x[i] / y[i];
    }
}

// -- broadcasting F32 rows

namespace {

// Position of one row in dimensions 1 to 3; dimension 0 runs along the row and is left to the
// loops.
struct row_index {
    int64_t i1, i2, i3;
};

// Flattened row ir of a tensor with ne1 rows per plane and ne2 planes.
inline row_index unflatten(int64_t ir, int64_t ne1, int64_t ne2) {
    // Peels off the outermost dimension first. With ne1 = 3 and ne2 = 2, row 10 gives i3 = 10 / 6
    // = 1, i2 = (10 - 6) / 3 = 1 and i1 = 10 - 6 - 3 = 1. Neither size may be zero; callers get
    // here only from a loop over existing rows.
    const int64_t i3 = ir / (ne2 * ne1);
    const int64_t i2 = (ir - i3 * ne2 * ne1) / ne1;
    const int64_t i1 = ir - i3 * ne2 * ne1 - i2 * ne1;
    return { i1, i2, i3 };
}

// Start of a row, computed from the byte strides nb, so padded or permuted outer dimensions work.
// It drops const from the data, so callers that only read cast it back to a const pointer.
inline char * at(const struct ggml_tensor * t, int64_t i1, int64_t i2, int64_t i3) {
    return (char *) t->data + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3];
}

// dst = src0 op src1 for values c0 .. c1-1 of rows ir0, ir0 + step, ... of
// src0, src1 repeated over every dimension. A contiguous src1 row is applied
// to each of its repeats with the vector primitive; otherwise element by
// element through nb10.
template <typename F>
void broadcast_rows(const struct ggml_tensor * src0, const struct ggml_tensor * src1, struct ggml_tensor * dst,
                    int64_t ir0, int64_t ir1, int64_t step, int64_t c0, int64_t c1,
                    void (*vec)(int, float *, const float *, const float *), F op) {
    // One repeat of src1 spans ne10 values. It must be nonzero, as it is used as a divisor and as
    // the loop step below.
    const int64_t ne10 = src1->ne[0];
    const size_t  nb10 = src1->nb[0];

    for (int64_t ir = ir0; ir < ir1; ir += step) {
        // Rows are numbered by src0's shape. dst has the same shape, so one set of coordinates
        // serves both, while src1's are wrapped with % because it may be smaller in any dimension.
        const row_index r = unflatten(ir, src0->ne[1], src0->ne[2]);

        float       * d  = (float *) at(dst, r.i1, r.i2, r.i3);
        const float * x  = (const float *) at(src0, r.i1, r.i2, r.i3);
        const char  * y  = at(src1, r.i1 % src1->ne[1], r.i2 % src1->ne[2], r.i3 % src1->ne[3]);

        if (nb10 == sizeof(float)) {
            // k is the start of a repeat, rounded down from c0 so that src1 stays in phase when
            // the range begins inside one. With ne10 = 4, c0 = 5 and c1 = 14 the calls cover 5 to
            // 7 (from y + 1), 8 to 11 and 12 to 13. When ne10 is 1, each call handles a single
            // value.
            for (int64_t k = c0 / ne10 * ne10; k < c1; k += ne10) {
                const int64_t from = k > c0 ? k : c0;
                const int64_t to   = k + ne10 < c1 ? k + ne10 : c1;
                vec((int) (to - from), d + from, x + from, (const float *) y + (from - k));
            }
        } else {
            // src1's values are not adjacent here, for example in a transposed tensor, so each is
            // fetched by its own byte offset and wrapped at ne10.
            for (int64_t i0 = c0; i0 < c1; i0++) {
                d[i0] = op(x[i0], *(const float *) (y + (i0 % ne10) * nb10));
            }
        }
    }
}

// Thread ith's share of dst = src0 op src1 (kernel_element_share).
template <typename F>
void broadcast_share(const struct ggml_compute_params * params, const struct ggml_tensor * src0,
                     const struct ggml_tensor * src1, struct ggml_tensor * dst, bool interleaved,
                     void (*vec)(int, float *, const float *, const float *), F op) {
    // The share limits both the rows and the values within a row, so a thread's range can start in
    // the middle of a src1 repeat; broadcast_rows is written to cope with that.
    const kernel_share sh = kernel_element_share(ggml_nrows(src0), src0->ne[0], params->ith, params->nth, interleaved);
    broadcast_rows(src0, src1, dst, sh.ir0, sh.ir1, sh.step, sh.i0, sh.i1, vec, op);
}

} // namespace

// -- ADD

static void add_f32(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const struct ggml_tensor * src0 = dst->src[0];
    const struct ggml_tensor * src1 = dst->src[1];
    // Type and shape are checked in every phase, before the early return, so a bad node is refused
    // even in a phase that computes nothing.
    if (src1->type != GGML_TYPE_F32) {
        GGML_ASSERT(false);
    }
    GGML_ASSERT(ggml_can_repeat(src1, src0) && ggml_are_same_shape(src0, dst));
    GGML_ASSERT(dst->type == GGML_TYPE_F32);
    if (params->type != GGML_TASK_TYPE_COMPUTE) {
        return;
    }
    const size_t nb0  = dst->nb[0];
    const size_t nb00 = src0->nb[0];
    // Only dst and src0 must have adjacent floats, because they are indexed as plain arrays.
    // src1's stride is left unchecked on purpose: broadcast_rows has a path for strided values.
    GGML_ASSERT(nb0 == sizeof(float));
    GGML_ASSERT(nb00 == sizeof(float));

    // The vector function and the lambda must compute the same operation, since src1's stride
    // alone decides which of them runs.
    broadcast_share(params, src0, src1, dst, false, ggml_vec_add_f32, [](float a, float b) { return a + b; });
}

// No broadcasting here: all three shapes must match, so one row number is valid for every tensor.
static void add_f16_f16(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const struct ggml_tensor * src0 = dst->src[0];
    const struct ggml_tensor * src1 = dst->src[1];
    GGML_ASSERT(ggml_are_same_shape(src0, src1) && ggml_are_same_shape(src0, dst));
    if (params->type != GGML_TASK_TYPE_COMPUTE) {
        return;
    }
    const size_t nb0  = dst->nb[0];
    const size_t nb00 = src0->nb[0];
    GGML_ASSERT(src0->type == GGML_TYPE_F16);
    GGML_ASSERT(src1->type == GGML_TYPE_F16);
    GGML_ASSERT(dst->type == GGML_TYPE_F16);
    GGML_ASSERT(nb0 == sizeof(ggml_fp16_t));
    GGML_ASSERT(nb00 == sizeof(ggml_fp16_t));
    // Unlike add_f32, there is no strided path, so src1 must be packed too.
    if (src1->nb[0] != sizeof(ggml_fp16_t)) {
        GGML_ASSERT(false);
    }

    const int64_t nc = src0->ne[0];
    int64_t ir0, ir1;
    kernel_block_split(ggml_nrows(src0), params->ith, params->nth, &ir0, &ir1);
    for (int64_t ir = ir0; ir < ir1; ir++) {
        ggml_fp16_t       * d = (ggml_fp16_t *) kernel_row(dst, ir);
        const ggml_fp16_t * x = (const ggml_fp16_t *) kernel_row(src0, ir);
        const ggml_fp16_t * y = (const ggml_fp16_t *) kernel_row(src1, ir);
        for (int64_t i = 0; i < nc; i++) {
            // The sum is formed in F32 and rounded once on the way back. Results beyond the half
            // range are lost: 60000 + 10000 exceeds the largest finite F16, 65504, and becomes an
            // infinity.
            d[i] = GGML_FP32_TO_FP16(GGML_FP16_TO_FP32(x[i]) + GGML_FP16_TO_FP32(y[i]));
        }
    }
}

static void add_f16_f32(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const struct ggml_tensor * src0 = dst->src[0];
    const struct ggml_tensor * src1 = dst->src[1];
    GGML_ASSERT(ggml_are_same_shape(src0, src1) && ggml_are_same_shape(src0, dst));
    if (params->type != GGML_TASK_TYPE_COMPUTE) {
        return;
    }
    const size_t nb0  = dst->nb[0];
    const size_t nb00 = src0->nb[0];
    GGML_ASSERT(src0->type == GGML_TYPE_F16);
    GGML_ASSERT(src1->type == GGML_TYPE_F32);
    // The result may be stored in either width, and dst's stride has to match the one chosen. F32
    // keeps the full sum, while F16 rounds it: 2048 + 1 is stored as 2049 in F32 but as 2048 in
    // F16, where neighbouring values are 2 apart at that size.
    if (dst->type == GGML_TYPE_F32) {
        GGML_ASSERT(nb0 == sizeof(float));
    } else {
        GGML_ASSERT(dst->type == GGML_TYPE_F16);
        GGML_ASSERT(nb0 == sizeof(ggml_fp16_t));
    }
    GGML_ASSERT(nb00 == sizeof(ggml_fp16_t));
    if (src1->nb[0] != sizeof(float)) {
        GGML_ASSERT(false);
    }

    const int64_t nc = src0->ne[0];
    int64_t ir0, ir1;
    kernel_block_split(ggml_nrows(src0), params->ith, params->nth, &ir0, &ir1);
    for (int64_t ir = ir0; ir < ir1; ir++) {
        const ggml_fp16_t * x = (const ggml_fp16_t *) kernel_row(src0, ir);
        const float       * y = (const float *) kernel_row(src1, ir);
        // The type is the same for every row; testing it out here keeps the branch out of the
        // per-value loops.
        if (dst->type == GGML_TYPE_F16) {
            ggml_fp16_t * d = (ggml_fp16_t *) kernel_row(dst, ir);
            for (int64_t i = 0; i < nc; i++) {
                d[i] = GGML_FP32_TO_FP16(GGML_FP16_TO_FP32(x[i]) + y[i]);
            }
        } else {
            float * d = (float *) kernel_row(dst, ir);
            for (int64_t i = 0; i < nc; i++) {
                d[i] = GGML_FP16_TO_FP32(x[i]) + y[i];
            }
        }
    }
}

// Quantized values cannot be added in place because they are packed in blocks, so each row is
// decoded to floats, summed and encoded again in dst's type, which may differ from src0's.
static void add_q_f32(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const struct ggml_tensor * src0 = dst->src[0];
    const struct ggml_tensor * src1 = dst->src[1];
    GGML_ASSERT(ggml_are_same_shape(src0, src1) && ggml_are_same_shape(src0, dst));
    if (params->type != GGML_TASK_TYPE_COMPUTE) {
        return;
    }

    const enum ggml_type type = src0->type;
    const size_t nb00 = src0->nb[0];
    const size_t nb10 = src1->nb[0];
    const size_t nb0 = dst->nb[0], nb1 = dst->nb[1], nb2 = dst->nb[2], nb3 = dst->nb[3];
    // For a quantized type nb[0] is the size of a whole block, not of one value, so this demands
    // that src0's blocks lie back to back. The ordering checks below refuse a dst whose dimensions
    // have been permuted.
    GGML_ASSERT(nb00 == ggml_type_size(type));
    GGML_ASSERT(nb10 == sizeof(float));
    GGML_ASSERT(nb0 <= nb1);
    GGML_ASSERT(nb1 <= nb2);
    GGML_ASSERT(nb2 <= nb3);
    GGML_ASSERT(ggml_is_quantized(src0->type));
    GGML_ASSERT(src1->type == GGML_TYPE_F32);

    // The decoder belongs to src0's type and the encoder to dst's; mixing them up would misread or
    // miswrite the blocks.
    const ggml_to_float_t   to_float   = type_traits(type).to_float;
    const ggml_from_float_t from_float = type_traits(dst->type).from_float;
    GGML_ASSERT(to_float != NULL);
    // a result type without an encoder can only be F32, copied as floats
    GGML_ASSERT(from_float != NULL || (dst->type == GGML_TYPE_F32 && nb0 == sizeof(float)));

    const int64_t ne00 = src0->ne[0];
    // Converters work on whole blocks, so a row must divide evenly in both types. With blocks of
    // 32 values, a row of 64 passes and one of 100 is refused, as 4 values would be left over.
    GGML_ASSERT(ne00 % ggml_blck_size(type) == 0 && ne00 % ggml_blck_size(dst->type) == 0);
    // One row of floats, reused for every row this thread handles. Threads run this loop at the
    // same time, so the scratch row must not be shared between them.
    float * wdata = kernel_scratch_row(params, ne00);

    int64_t ir0, ir1;
    kernel_block_split(ggml_nrows(src0), params->ith, params->nth, &ir0, &ir1);
    for (int64_t ir = ir0; ir < ir1; ir++) {
        // The order matters: decoding overwrites the scratch row, so the previous sum must already
        // have been stored. The addition then works in place, with wdata as both input and output.
        to_float(kernel_row(src0, ir), wdata, ne00);
        ggml_vec_add_f32((int) ne00, wdata, wdata, (const float *) kernel_row(src1, ir));
        if (from_float != NULL) {
            from_float(wdata, kernel_row(dst, ir), ne00);
        } else {
            // Without an encoder the assertion above leaves F32 as the only possible dst type, so
            // the bytes are the result already. dst->ne[0] equals ne00 because the shapes match.
            memcpy(kernel_row(dst, ir), wdata, dst->ne[0] * nb0);
        }
    }
}

// src0's type selects the kernel, and each kernel then checks src1 and dst itself. Only the F32
// kernel broadcasts src1; the F16 and quantized ones need equal shapes.
void ggml_compute_add(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const struct ggml_tensor * src0 = dst->src[0];
    const struct ggml_tensor * src1 = dst->src[1];
    if (src0->type == GGML_TYPE_F32) {
        add_f32(params, dst);
    } else if (src0->type == GGML_TYPE_F16) {
        if (src1->type == GGML_TYPE_F16) {
            add_f16_f16(params, dst);
        } else if (src1->type == GGML_TYPE_F32) {
            add_f16_f32(params, dst);
        } else {
            // An F16 src0 has kernels for just two src1 types; any other pair stops here instead
            // of being read in the wrong format.
            GGML_ASSERT(false);
        }
    } else if (kernel_is_row_quantized(src0->type)) {
        add_q_f32(params, dst);
    } else {
        GGML_ASSERT(false);
    }
}

// -- ADD1

static void add1_f32(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    // ggml_compute_add1 has already checked that the shapes of src0 and dst match and that src1 is
    // a scalar, so neither is repeated here. A new caller would have to make those checks first.
    const struct ggml_tensor * src0 = dst->src[0];
    const struct ggml_tensor * src1 = dst->src[1];
    if (src1->type != GGML_TYPE_F32) {
        GGML_ASSERT(false);
    }
    GGML_ASSERT(dst->type == GGML_TYPE_F32);
    if (params->type != GGML_TASK_TYPE_COMPUTE) {
        return;
    }
    const size_t nb0  = dst->nb[0];
    const size_t nb00 = src0->nb[0];
    GGML_ASSERT(nb0 == sizeof(float));
    GGML_ASSERT(nb00 == sizeof(float));

    // src1 holds a single value, so no stride is needed and one read serves all rows.
    const float   v  = *(const float *) src1->data;
    const int64_t nc = src0->ne[0];
    int64_t ir0, ir1;
    kernel_block_split(ggml_nrows(src0), params->ith, params->nth, &ir0, &ir1);
    for (int64_t ir = ir0; ir < ir1; ir++) {
        float       * d = (float *) kernel_row(dst, ir);
        const float * x = (const float *) kernel_row(src0, ir);
        for (int64_t i = 0; i < nc; i++) {
            d[i] = x[i] + v;
        }
    }
}

static void add1_f16(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const struct ggml_tensor * src0 = dst->src[0];
    const struct ggml_tensor * src1 = dst->src[1];
    if (src1->type != GGML_TYPE_F16 && src1->type != GGML_TYPE_F32) {
        GGML_ASSERT(false);
    }
    if (params->type != GGML_TASK_TYPE_COMPUTE) {
        return;
    }
    const size_t nb0  = dst->nb[0];
    const size_t nb00 = src0->nb[0];
    GGML_ASSERT(src0->type == GGML_TYPE_F16);
    GGML_ASSERT(dst->type == GGML_TYPE_F16);
    GGML_ASSERT(nb0 == sizeof(ggml_fp16_t));
    GGML_ASSERT(nb00 == sizeof(ggml_fp16_t));

    // The scalar may be of either width and must be read by its own type: taking a two-byte F16 as
    // a float would read two bytes too many and give a meaningless number.
    const float v = src1->type == GGML_TYPE_F16 ? GGML_FP16_TO_FP32(*(const ggml_fp16_t *) src1->data)
                                                : *(const float *) src1->data;
    const int64_t nc = src0->ne[0];
    int64_t ir0, ir1;
    kernel_block_split(ggml_nrows(src0), params->ith, params->nth, &ir0, &ir1);
    for (int64_t ir = ir0; ir < ir1; ir++) {
        ggml_fp16_t       * d = (ggml_fp16_t *) kernel_row(dst, ir);
        const ggml_fp16_t * x = (const ggml_fp16_t *) kernel_row(src0, ir);
        for (int64_t i = 0; i < nc; i++) {
            d[i] = GGML_FP32_TO_FP16(GGML_FP16_TO_FP32(x[i]) + v);
        }
    }
}

// Decode, add and re-encode a row at a time, like add_q_f32, but with one value added to every
// element.
static void add1_q_f32(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const struct ggml_tensor * src0 = dst->src[0];
    const struct ggml_tensor * src1 = dst->src[1];
    if (params->type != GGML_TASK_TYPE_COMPUTE) {
        return;
    }

    const enum ggml_type type = src0->type;
    const size_t nb00 = src0->nb[0];
    const size_t nb0 = dst->nb[0], nb1 = dst->nb[1], nb2 = dst->nb[2], nb3 = dst->nb[3];
    GGML_ASSERT(nb00 == ggml_type_size(type));
    GGML_ASSERT(nb0 <= nb1);
    GGML_ASSERT(nb1 <= nb2);
    GGML_ASSERT(nb2 <= nb3);
    GGML_ASSERT(ggml_is_quantized(src0->type));
    // Stricter than add_q_f32: the result keeps src0's type, so one traits entry supplies both
    // converters and neither may be missing.
    GGML_ASSERT(dst->type == src0->type);
    GGML_ASSERT(src1->type == GGML_TYPE_F32);

    const ggml_to_float_t   to_float   = type_traits(type).to_float;
    const ggml_from_float_t from_float = type_traits(type).from_float;
    GGML_ASSERT(to_float != NULL && from_float != NULL);

    const float   v   = *(const float *) src1->data;
    const int64_t ne0 = dst->ne[0];
    float * wdata = kernel_scratch_row(params, ne0);

    int64_t ir0, ir1;
    kernel_block_split(ggml_nrows(src0), params->ith, params->nth, &ir0, &ir1);
    for (int64_t ir = ir0; ir < ir1; ir++) {
        // The sum is built in the scratch row and dst is written only by from_float, so src0's row
        // has been fully decoded before the matching dst row changes.
        to_float(kernel_row(src0, ir), wdata, ne0);
        for (int64_t i = 0; i < ne0; i++) {
            wdata[i] += v;
        }
        from_float(wdata, kernel_row(dst, ir), ne0);
    }
}

// The shape and scalar checks are made here once for all three kernels, in every phase. The
// scalar's type is left to the kernels, as the F16 one accepts more than the others.
void ggml_compute_add1(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const struct ggml_tensor * src0 = dst->src[0];
    const struct ggml_tensor * src1 = dst->src[1];
    GGML_ASSERT(ggml_are_same_shape(src0, dst));
    GGML_ASSERT(ggml_is_scalar(src1));
    if (src0->type == GGML_TYPE_F32) {
        add1_f32(params, dst);
    } else if (src0->type == GGML_TYPE_F16) {
        add1_f16(params, dst);
    } else if (kernel_is_row_quantized(src0->type)) {
        add1_q_f32(params, dst);
    } else {
        GGML_ASSERT(false);
    }
}

// -- SUB, MUL, DIV

void ggml_compute_sub(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const struct ggml_tensor * src0 = dst->src[0];
    const struct ggml_tensor * src1 = dst->src[1];
    if (src0->type != GGML_TYPE_F32 || src1->type != GGML_TYPE_F32) {
        GGML_ASSERT(false);
    }
    GGML_ASSERT(dst->type == GGML_TYPE_F32);
    // Unlike MUL and DIV, src1 is not repeated: it must have exactly src0's shape.
    GGML_ASSERT(ggml_are_same_shape(src0, src1) && ggml_are_same_shape(src0, dst));
    if (params->type != GGML_TASK_TYPE_COMPUTE) {
        return;
    }
    const size_t nb0  = dst->nb[0];
    const size_t nb00 = src0->nb[0];
    // src1's stride is kept as a variable and not asserted, because the loop steps through it by
    // bytes and so accepts values that are not adjacent.
    const size_t nb10 = src1->nb[0];
    GGML_ASSERT(nb0 == sizeof(float));
    GGML_ASSERT(nb00 == sizeof(float));

    const int64_t nc = src0->ne[0];
    for (int64_t ir = 0; ir < ggml_nrows(dst); ir++) {
        float       * d = (float *) kernel_row(dst, ir);
        const float * x = (const float *) kernel_row(src0, ir);
        const char  * y = kernel_row(src1, ir);
        for (int64_t i = 0; i < nc; i++) {
            d[i] = x[i] - *(const float *) (y + i * nb10);
        }
    }
}

void ggml_compute_mul(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const struct ggml_tensor * src0 = dst->src[0];
    const struct ggml_tensor * src1 = dst->src[1];
    // The string is always true and does not alter the test; it is there to appear in the failure
    // message.
    GGML_ASSERT(src1->type == GGML_TYPE_F32 && "only f32 src1 supported for now");
    if (src0->type != GGML_TYPE_F32) {
        GGML_ASSERT(false);
    }
    GGML_ASSERT(ggml_can_repeat(src1, src0) && ggml_are_same_shape(src0, dst));
    GGML_ASSERT(dst->type == GGML_TYPE_F32);
    if (params->type != GGML_TASK_TYPE_COMPUTE) {
        return;
    }
    const size_t nb0  = dst->nb[0];
    const size_t nb00 = src0->nb[0];
    GGML_ASSERT(nb0 == sizeof(float));
    GGML_ASSERT(nb00 == sizeof(float));

    // Passes true for interleaved where ADD passes false, which affects only how
    // kernel_element_share divides the work, not the values computed.
    broadcast_share(params, src0, src1, dst, true, ggml_vec_mul_f32, [](float a, float b) { return a * b; });
}

// src1 is the divisor and the one that may be repeated; src0 and dst must have the same shape.
// Operand order matters in both the vector function and the lambda, as x / y is not symmetric.
void ggml_compute_div(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const struct ggml_tensor * src0 = dst->src[0];
    const struct ggml_tensor * src1 = dst->src[1];
    if (src0->type != GGML_TYPE_F32 || src1->type != GGML_TYPE_F32) {
        GGML_ASSERT(false);
    }
    GGML_ASSERT(ggml_can_repeat(src1, src0) && ggml_are_same_shape(src0, dst));
    GGML_ASSERT(dst->type == GGML_TYPE_F32);
    if (params->type != GGML_TASK_TYPE_COMPUTE) {
        return;
    }
    const size_t nb0  = dst->nb[0];
    const size_t nb00 = src0->nb[0];
    GGML_ASSERT(nb0 == sizeof(float));
    GGML_ASSERT(nb00 == sizeof(float));

    broadcast_share(params, src0, src1, dst, true, ggml_vec_div_f32, [](float a, float b) { return a / b; });
}

// -- ACC and SET: src1 written into a view of (a copy of) src0

namespace {

// Strides and offset are in bytes and describe where src1's rows land inside dst. There is no
// stride for dimension 0, because values in a row are adjacent floats.
struct view_params {
    int32_t nb1, nb2, nb3, offset;
    bool    inplace;
};

view_params read_view(const struct ggml_tensor * dst) {
    // Slots 0 to 4 are read in the order of the struct's fields, since the braces fill them by
    // position. Reordering the fields would silently swap strides and offset.
    return { get_op_params_i32(dst, 0), get_op_params_i32(dst, 1), get_op_params_i32(dst, 2),
             get_op_params_i32(dst, 3), get_op_params_i32(dst, 4) != 0 };
}

// Checks common to ACC and SET, made in every phase; then the INIT copy.
// Returns true when the caller goes on to COMPUTE.
bool view_prologue(const struct ggml_compute_params * params, struct ggml_tensor * dst, const view_params & v) {
    const struct ggml_tensor * src0 = dst->src[0];
    const struct ggml_tensor * src1 = dst->src[1];
    if (src0->type != GGML_TYPE_F32 || src1->type != GGML_TYPE_F32) {
        GGML_ASSERT(false);
    }
    GGML_ASSERT(dst->type == GGML_TYPE_F32);
    GGML_ASSERT(ggml_are_same_shape(src0, dst));
    // The copy below treats both tensors as one run of bytes, which holds only when neither has
    // gaps.
    GGML_ASSERT(ggml_is_contiguous(dst) && ggml_is_contiguous(src0));

    // The copy belongs to INIT because COMPUTE threads write their rows of the view into dst: a
    // copy made during COMPUTE could overwrite finished rows. Thread 0 alone makes it. In place it
    // is skipped, so values outside the view stay as dst's buffer holds them.
    if (params->type == GGML_TASK_TYPE_INIT) {
        if (!v.inplace && params->ith == 0) {
            memcpy(dst->data, src0->data, ggml_nbytes(dst));
        }
        return false;
    }
    // INIT has returned above, so this is false for the remaining non-compute phases and the
    // caller stops there.
    return params->type == GGML_TASK_TYPE_COMPUTE;
}

// The view's strides and offset come from the node: negative or unaligned
// ones could put elements outside the tensor even when the last element's
// start lies inside, so they are refused.
void check_view_layout(const view_params & v) {
    const int32_t offset = v.offset, nb1 = v.nb1, nb2 = v.nb2, nb3 = v.nb3;
    // The callers turn these into size_t, where a negative number would become a huge one, so the
    // sign is tested while they are still signed.
    GGML_ASSERT(offset >= 0 && nb1 >= 0 && nb2 >= 0 && nb3 >= 0);
    // The bounds checks in ACC and SET look only at where the last float starts. In a 16-byte
    // tensor a start of 14 would pass, yet the float would end at byte 18. With multiples of 4 the
    // last possible start is 12, which fits.
    GGML_ASSERT(offset % sizeof(float) == 0 && nb1 % sizeof(float) == 0 && nb2 % sizeof(float) == 0 &&
                nb3 % sizeof(float) == 0);
}

} // namespace

// Adds src1 to a window of src0 and stores the result in dst. Everything outside the window comes
// from the INIT copy, or is left untouched when in place.
void ggml_compute_acc(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const struct ggml_tensor * src0 = dst->src[0];
    const struct ggml_tensor * src1 = dst->src[1];
    const view_params v = read_view(dst);
    if (!view_prologue(params, dst, v)) {
        return;
    }

    check_view_layout(v);

    const int64_t ne10 = src1->ne[0], ne11 = src1->ne[1], ne12 = src1->ne[2], ne13 = src1->ne[3];
    const size_t  nb10 = src1->nb[0];
    const size_t  nb00 = src0->nb[0], nb01 = v.nb1, nb02 = v.nb2, nb03 = v.nb3;
    const size_t  nb0 = ggml_element_size(src0), nb1 = v.nb1, nb2 = v.nb2, nb3 = v.nb3;
    const size_t  offset = v.offset;

    // Start of the view's last float must lie inside dst. For 4 x 3 floats (48 bytes), a 2 x 2
    // src1 and nb1 = 16, offset 20 gives 20 + 4 + 16 = 40 and passes, while offset 28 gives 48 and
    // is refused. The tests for zero stop an empty dimension from turning into -1, which would
    // wrap when multiplied by an unsigned stride.
    GGML_ASSERT(offset + (ne10 == 0 ? 0 : ne10-1)*nb0 + (ne11 == 0 ? 0 : ne11-1)*nb1 + (ne12 == 0 ? 0 : ne12-1)*nb2 + (ne13 == 0 ? 0 : ne13-1)*nb3 < ggml_nbytes(dst));
    GGML_ASSERT(offset + (ne10 == 0 ? 0 : ne10-1)*nb00 + (ne11 == 0 ? 0 : ne11-1)*nb01 + (ne12 == 0 ? 0 : ne12-1)*nb02 + (ne13 == 0 ? 0 : ne13-1)*nb03 < ggml_nbytes(src0));
    GGML_ASSERT(nb10 == sizeof(float));

    int64_t ir0, ir1;
    // The work is divided by src1's rows, not dst's, as only the window has to be computed.
    kernel_block_split(ggml_nrows(src1), params->ith, params->nth, &ir0, &ir1);
    for (int64_t ir = ir0; ir < ir1; ir++) {
        const row_index r = unflatten(ir, ne11, ne12);
        // The same byte offset is used in src0 and dst, which is valid because both are contiguous
        // with equal shape and type. With offset 20 and nb1 = 16, src1's row 1 lands at byte 36.
        const size_t o = offset + r.i3 * nb3 + r.i2 * nb2 + r.i1 * nb1;
        // Reads the base value from src0, not dst, so the sum does not depend on what dst held at
        // this spot.
        ggml_vec_add_f32((int) ne10, (float *) ((char *) dst->data + o), (const float *) ((const char *) src0->data + o),
                         (const float *) at(src1, r.i1, r.i2, r.i3));
    }
}

// Same window and phases as ACC, but src1 replaces the old values. src0 is needed only for the
// INIT copy and its element size.
void ggml_compute_set(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const struct ggml_tensor * src1 = dst->src[1];
    const view_params v = read_view(dst);
    if (!view_prologue(params, dst, v)) {
        return;
    }

    check_view_layout(v);

    const int64_t ne10 = src1->ne[0], ne11 = src1->ne[1], ne12 = src1->ne[2], ne13 = src1->ne[3];
    const size_t  nb10 = src1->nb[0];
    const size_t  nb0 = ggml_element_size(dst->src[0]), nb1 = v.nb1, nb2 = v.nb2, nb3 = v.nb3;
    const size_t  offset = v.offset;

    GGML_ASSERT(offset + (ne10 == 0 ? 0 : ne10-1)*nb0 + (ne11 == 0 ? 0 : ne11-1)*nb1 + (ne12 == 0 ? 0 : ne12-1)*nb2 + (ne13 == 0 ? 0 : ne13-1)*nb3 < ggml_nbytes(dst));
    // Each row is moved by one memcpy, so src1's values must be adjacent.
    GGML_ASSERT(nb10 == sizeof(float));

    int64_t ir0, ir1;
    kernel_block_split(ggml_nrows(src1), params->ith, params->nth, &ir0, &ir1);
    for (int64_t ir = ir0; ir < ir1; ir++) {
        const row_index r = unflatten(ir, ne11, ne12);
        const size_t o = offset + r.i3 * nb3 + r.i2 * nb2 + r.i1 * nb1;
        memcpy((char *) dst->data + o, at(src1, r.i1, r.i2, r.i3), ne10 * sizeof(float));
    }
}

// -- REPEAT and REPEAT_BACK

void ggml_compute_repeat(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const struct ggml_tensor * src0 = dst->src[0];
    // Values are copied and never interpreted, so only their width counts: the integer types share
    // a case with the float type of the same size.
    size_t esize = 0;
    switch (src0->type) {
        case GGML_TYPE_F32:
        case GGML_TYPE_I32:
            esize = sizeof(float);
            break;
        case GGML_TYPE_F16:
        case GGML_TYPE_I16:
            esize = sizeof(ggml_fp16_t);
            break;
        default:
            GGML_ASSERT(false);
    }
    // The loops below cover the whole of dst without dividing it, so the node must run on one
    // thread. This is checked in every phase.
    GGML_ASSERT(params->ith == 0);
    GGML_ASSERT(ggml_can_repeat(src0, dst));
    GGML_ASSERT(dst->type == src0->type);
    if (params->type != GGML_TASK_TYPE_COMPUTE) {
        return;
    }
    const size_t nb0  = dst->nb[0];
    const size_t nb00 = src0->nb[0];
    if (esize == sizeof(float)) {
        GGML_ASSERT(nb0 == sizeof(float));
        GGML_ASSERT(nb00 == sizeof(float));
    } else {
        GGML_ASSERT(nb0 == sizeof(ggml_fp16_t));
        GGML_ASSERT(nb00 == sizeof(ggml_fp16_t));
    }

    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    // How many times src0 fits along each dimension. ggml_can_repeat has confirmed that the
    // divisions leave no remainder: a 3 x 2 source in a 6 x 4 dst gives nr0 = 2 and nr1 = 2.
    const int64_t nr0 = dst->ne[0] / ne00, nr1 = dst->ne[1] / ne01, nr2 = dst->ne[2] / ne02, nr3 = dst->ne[3] / ne03;

    // In each pair of loops i picks the tile and k the position inside it. With ne01 = 2, i1 = 1
    // and k1 = 1 select dst row 1 * 2 + 1 = 3, which receives source row 1.
    for (int64_t i3 = 0; i3 < nr3; i3++) {
        for (int64_t k3 = 0; k3 < ne03; k3++) {
            for (int64_t i2 = 0; i2 < nr2; i2++) {
                for (int64_t k2 = 0; k2 < ne02; k2++) {
                    for (int64_t i1 = 0; i1 < nr1; i1++) {
                        for (int64_t k1 = 0; k1 < ne01; k1++) {
                            const char * x = at(src0, k1, k2, k3);
                            char * y = at(dst, i1 * ne01 + k1, i2 * ne02 + k2, i3 * ne03 + k3);
                            for (int64_t i0 = 0; i0 < nr0; i0++) {
                                memcpy(y + i0 * ne00 * nb0, x, ne00 * esize);
                            }
                        }
                    }
                }
            }
        }
    }
}

// The reverse of REPEAT: all tiles of the larger src0 are summed into the smaller dst.
void ggml_compute_repeat_back(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const struct ggml_tensor * src0 = dst->src[0];
    if (src0->type != GGML_TYPE_F32) {
        GGML_ASSERT(false);
    }
    GGML_ASSERT(params->ith == 0);
    // The arguments are swapped compared with REPEAT, as here dst is the tile and src0 the
    // repeated tensor.
    GGML_ASSERT(ggml_can_repeat(dst, src0));
    GGML_ASSERT(dst->type == GGML_TYPE_F32);
    if (params->type != GGML_TASK_TYPE_COMPUTE) {
        return;
    }
    const size_t nb0  = dst->nb[0];
    const size_t nb00 = src0->nb[0];
    GGML_ASSERT(nb0 == sizeof(float));
    GGML_ASSERT(nb00 == sizeof(float));

    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2], ne3 = dst->ne[3];

    // The tiles are added onto dst, so it must start at zero. This happens before src0 is read, so
    // the two must not share memory. A dst with gaps is cleared row by row, which leaves the bytes
    // between its rows alone.
    if (ggml_is_contiguous(dst)) {
        memset(dst->data, 0, ggml_nelements(dst) * sizeof(float));
    } else {
        for (int64_t ir = 0; ir < ggml_nrows(dst); ir++) {
            memset(kernel_row(dst, ir), 0, ne0 * sizeof(float));
        }
    }

    const int64_t nr0 = src0->ne[0] / ne0, nr1 = src0->ne[1] / ne1, nr2 = src0->ne[2] / ne2, nr3 = src0->ne[3] / ne3;

    for (int64_t i3 = 0; i3 < nr3; i3++) {
        for (int64_t k3 = 0; k3 < ne3; k3++) {
            for (int64_t i2 = 0; i2 < nr2; i2++) {
                for (int64_t k2 = 0; k2 < ne2; k2++) {
                    for (int64_t i1 = 0; i1 < nr1; i1++) {
                        for (int64_t k1 = 0; k1 < ne1; k1++) {
                            // The dst row depends only on the k indices, so every tile comes back
                            // to the same row and adds to it.
                            float * y = (float *) at(dst, k1, k2, k3);
                            const char * x = at(src0, i1 * ne1 + k1, i2 * ne2 + k2, i3 * ne3 + k3);
                            for (int64_t i0 = 0; i0 < nr0; i0++) {
                                // Folds the row's repeats together: with ne0 = 2, a source row of
                                // 1, 2, 3, 4 adds 1, 2 and then 3, 4, leaving 4, 6 if dst held
                                // zeros.
                                ggml_vec_add_f32((int) ne0, y, y, (const float *) (x + i0 * ne0 * nb00));
                            }
                        }
                    }
                }
            }
        }
    }
}

} // namespace GGML_NS
