// MUL_MAT of the first generation. Not transposed: src1 is converted to
// half precision (F16 weights) or quantized into the weights' own 4-bit
// row format (Q4_0, Q4_1) once in INIT, then each task takes a block of
// src0 rows and dots them with every src1 row. Transposed src0 (nb1 < nb0):
// each task multiply-adds its block of src1 columns into its own partial
// result in the work buffer, and FINALIZE sums the partials into dst.

#include "ggml-v1-kernels.h"

namespace ggml_v1 {

namespace {

// Multiplies the rows of one tensor by the rows of another in up to three phases. The entry point
// turns src0's type into a weights value, runs the shape checks, and picks the direct or the
// transposed route from src0's strides. The phases share params->wdata: INIT fills or clears it,
// COMPUTE reads it or adds to it, and FINALIZE adds up the partials, so each phase must be
// complete before the next starts. Within a phase tasks need no locks, because the split by ith
// gives them separate outputs.
enum class weights { f32, f16, q4_0, q4_1 };

// Bytes per block of a type, under the name the stride checks read.
struct type_sizes {
    size_t operator[](ggml_v1_type type) const { return type_size(type); }
};
// GGML_V1_ASSERT prints its condition as written, so renaming this object changes the text of the
// stride checks.
const type_sizes GGML_V1_TYPE_SIZE{};

// Partials sit N + 16 elements apart so that neighbouring tasks never
// share a cache line.
constexpr int64_t kPartialPad = 16;

void check(weights w, const tensor * src0, const tensor * src1, const tensor * dst) {
    // F32 weights leave here, so none of the shape and stride rules below are enforced for them.
    if (w == weights::f32) {
        return;
    }
    GGML_V1_ASSERT(src0->ne[2] == src1->ne[2]);
    GGML_V1_ASSERT(src0->ne[3] == src1->ne[3]);
    GGML_V1_ASSERT(dst->ne[2] == src1->ne[2]);
    GGML_V1_ASSERT(dst->ne[3] == src1->ne[3]);
    // One of the two strides must equal the type's size: nb00 when rows lie packed in memory, nb01
    // when src0 is transposed. For F16 that means nb00 == 2 for the direct route or nb01 == 2 for
    // the transposed one.
    const int64_t nb00 = (int64_t) src0->nb[0], nb01 = (int64_t) src0->nb[1];
    switch (w) {
        case weights::q4_0:
            GGML_V1_ASSERT(nb00 == (int) GGML_V1_TYPE_SIZE[GGML_V1_TYPE_Q4_0] || nb01 == (int) GGML_V1_TYPE_SIZE[GGML_V1_TYPE_Q4_0]);
            break;
        case weights::q4_1:
            GGML_V1_ASSERT(nb00 == (int) GGML_V1_TYPE_SIZE[GGML_V1_TYPE_Q4_1] || nb01 == (int) GGML_V1_TYPE_SIZE[GGML_V1_TYPE_Q4_1]);
            break;
        default:
            GGML_V1_ASSERT(nb00 == sizeof(ggml_v1_fp16_t) || nb01 == sizeof(ggml_v1_fp16_t));
            break;
    }
    // dst must hold floats with strides that never decrease, so a permuted dst is refused.
    const size_t nb0 = dst->nb[0], nb1 = dst->nb[1], nb2 = dst->nb[2], nb3 = dst->nb[3];
    GGML_V1_ASSERT(nb0 == sizeof(float));
    GGML_V1_ASSERT(nb0 <= nb1);
    GGML_V1_ASSERT(nb1 <= nb2);
    GGML_V1_ASSERT(nb2 <= nb3);
    // Each src0 row gives one position along dst's first dimension, and each src1 row gives one
    // dst row.
    const int ne0 = dst->ne[0], ne1 = dst->ne[1], ne01 = src0->ne[1], ne11 = src1->ne[1];
    GGML_V1_ASSERT(ne0 == ne01);
    GGML_V1_ASSERT(ne1 == ne11);
}

size_t src1_offset(const tensor * src1, int64_t i10, int64_t i11, int64_t i12, int64_t i13) {
    return i10 * src1->nb[0] + i11 * src1->nb[1] + i12 * src1->nb[2] + i13 * src1->nb[3];
}

// The bytes of one prepared src1 row in the work buffer.
size_t prepared_row_bytes(weights w, int ne10) {
    switch (w) {
        case weights::f16:  return sizeof(ggml_v1_fp16_t) * (size_t) ne10;
        case weights::q4_0: return (size_t) ne10 * GGML_V1_TYPE_SIZE[GGML_V1_TYPE_Q4_0] / 32;
        case weights::q4_1: return (size_t) ne10 * GGML_V1_TYPE_SIZE[GGML_V1_TYPE_Q4_1] / 32;
        // F32 needs no prepared rows: compute_direct reads src1 in place, and the size goes
        // unused.
        default:            return 0;
    }
}

// Runs in INIT and stores the converted rows without gaps in i11, i12, i13 order. compute_direct
// finds them with the same formula, so the two must change together.
void prepare_src1(weights w, const params_t * params, const tensor * src1) {
    const int ne10 = src1->ne[0];
    char *    out  = (char *) params->wdata;
    size_t    id   = 0;
    for (int64_t i13 = 0; i13 < src1->ne[3]; ++i13) {
        for (int64_t i12 = 0; i12 < src1->ne[2]; ++i12) {
            for (int64_t i11 = 0; i11 < src1->ne[1]; ++i11) {
                if (w == weights::f16) {
                    ggml_v1_fp16_t * h = (ggml_v1_fp16_t *) out;
                    for (int64_t i10 = 0; i10 < ne10; ++i10) {
                        // id runs on across rows. With ne10 = 4 and src1->ne[1] = 3, row i11 = 2
                        // of i12 = 1 starts at element (1 * 3 + 2) * 4 = 20, which is byte 40,
                        // where compute_direct looks for it.
                        h[id++] = fp32_to_fp16(*at<float>(src1, src1_offset(src1, i10, i11, i12, i13)));
                    }
                } else {
                    // The quantizers take a whole row as consecutive floats, while the F16 branch
                    // steps through nb[0] for each element.
                    const float * x   = at<float>(src1, src1_offset(src1, 0, i11, i12, i13));
                    char *        row = out + (size_t) ((i13 * src1->ne[2] + i12) * src1->ne[1] + i11) *
                                              prepared_row_bytes(w, ne10);
                    if (w == weights::q4_0) {
                        quantize_row_q4_0(x, row, ne10);
                    } else {
                        quantize_row_q4_1(x, row, ne10);
                    }
                }
            }
        }
    }
    if (w == weights::f16) {
        GGML_V1_ASSERT(id*sizeof(ggml_v1_fp16_t) <= params->wsize);
    }
}

// Both operands must be in the format w names; n counts values, not bytes or blocks.
float row_dot(weights w, int n, const void * x, const void * y) {
    float s = 0.0f;
    switch (w) {
        case weights::f32:  vec_dot_f32(n, &s, (const float *) x, (const float *) y); break;
        case weights::f16:  vec_dot_f16(n, &s, (const ggml_v1_fp16_t *) x, (const ggml_v1_fp16_t *) y); break;
        case weights::q4_0: vec_dot_q4_0(n, &s, x, y); break;
        case weights::q4_1: vec_dot_q4_1(n, &s, x, y); break;
    }
    return s;
}

void compute_direct(weights w, const params_t * params, const tensor * src0, const tensor * src1, tensor * dst) {
    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2];
    const int64_t nr   = ne01 * ne02 * src0->ne[3];
    // Rounding up covers every row, and the clamps leave late tasks a short or empty block. With
    // nr = 5 and nth = 4, dr is 2 and the blocks are [0,2), [2,4), [4,5) and [5,5).
    const int64_t dr   = (nr + params->nth - 1) / params->nth;
    const int64_t ir0  = dr * params->ith < nr ? dr * params->ith : nr;
    const int64_t ir1  = ir0 + dr < nr ? ir0 + dr : nr;
    const size_t  row_bytes = prepared_row_bytes(w, src1->ne[0]);
    for (int64_t ir = ir0; ir < ir1; ++ir) {
        // Splits the flat row number into its three indices. With ne01 = 4 and ne02 = 3, ir = 17
        // gives i03 = 1, i02 = 1 and i01 = 1.
        const int64_t i03 = ir / (ne02 * ne01);
        const int64_t i02 = (ir - i03 * ne02 * ne01) / ne01;
        const int64_t i01 = ir - i03 * ne02 * ne01 - i02 * ne01;
        const char *  x   = (const char *) src0->data + i01 * src0->nb[1] + i02 * src0->nb[2] + i03 * src0->nb[3];
        for (int64_t ic = 0; ic < src1->ne[1]; ++ic) {
            // Either the src1 row itself or its converted copy in wdata. The result goes to
            // position i01 of dst row ic, and since i01, i02 and i03 come from ir, no two tasks
            // write the same entry.
            const void * y = w == weights::f32
                                 ? (const void *) at<float>(src1, src1_offset(src1, 0, ic, i02, i03))
                                 : (const void *) ((const char *) params->wdata +
                                                   (size_t) ((i03 * src1->ne[2] + i02) * src1->ne[1] + ic) * row_bytes);
            *at<float>(dst, i01 * dst->nb[0] + ic * dst->nb[1] + i02 * dst->nb[2] + i03 * dst->nb[3]) =
                row_dot(w, (int) ne00, x, y);
        }
    }
}

// Here a run of consecutive memory in src0 holds one value for each of the ne01 outputs. Every
// src1 value scales one such run and adds it to a partial dst row, so different tasks contribute
// to the same outputs and each needs its own copy.
void compute_transposed(weights w, const params_t * params, const tensor * src0, const tensor * src1,
                        const tensor * dst) {
    const int ne01 = src0->ne[1], ne10 = src1->ne[0];
    const int dc   = (ne10 + params->nth - 1) / params->nth;
    const int ic0  = dc * params->ith < ne10 ? dc * params->ith : ne10;
    const int ic1  = ic0 + dc < ne10 ? ic0 + dc : ne10;
    // vec_mad_f16 takes multiples of 32 only, so a bad length stops before any partial is touched.
    if (w == weights::f16 && ne01 % 32 != 0) {
        GGML_V1_ASSERT(false);
    }
    const bool quantized = w == weights::q4_0 || w == weights::q4_1;
    // The 4-bit multiply-adds work in whole blocks of 32 values, so a shorter run adds nothing.
    // Returning leaves this task's partial at the zeros set in INIT, which FINALIZE can still add.
    if (quantized && (ne01 < 32 || src1->ne[1] < 1 || src1->ne[2] < 1 || ic1 <= ic0)) {
        return;
    }
    const int64_t N    = nelements(dst);
    // Counted in elements of the partial's type: with N = 100, task 2 starts at element 232.
    const int64_t base = (int64_t) params->ith * (N + kPartialPad);
    for (int64_t i13 = 0; i13 < src1->ne[3]; ++i13) {
        for (int64_t i12 = 0; i12 < src1->ne[2]; ++i12) {
            for (int64_t i11 = 0; i11 < src1->ne[1]; ++i11) {
                // Partials follow dst's packed element order, not its strides, which lets FINALIZE
                // walk them with one flat index.
                const int64_t row = base + ((i13 * dst->ne[2] + i12) * dst->ne[1] + i11) * dst->ne[0];
                for (int ic = ic0; ic < ic1; ++ic) {
                    const float  v = *at<float>(src1, src1_offset(src1, ic, i11, i12, i13));
                    const void * x = (const char *) src0->data + ic * src0->nb[0] + i12 * src0->nb[2] + i13 * src0->nb[3];
                    switch (w) {
                        case weights::f32:
                            vec_mad_f32(ne01, (float *) params->wdata + row, (const float *) x, v);
                            break;
                        case weights::f16:
                            // F16 partials are accumulated in half precision, so FINALIZE must
                            // read them back as halves.
                            vec_mad_f16(ne01, (ggml_v1_fp16_t *) params->wdata + row, (const ggml_v1_fp16_t *) x, v);
                            break;
                        case weights::q4_0:
                            vec_mad_q4_0(ne01, (float *) params->wdata + row, x, v);
                            break;
                        case weights::q4_1:
                            vec_mad_q4_1(ne01, (float *) params->wdata + row, x, v);
                            break;
                    }
                }
            }
        }
    }
}

// Splits dst by element, not by partial: each task adds up all nth partials over its own slice, so
// no output has two writers.
void finalize_transposed(weights w, const params_t * params, tensor * dst) {
    const int64_t N  = nelements(dst);
    const int64_t dp = (N + params->nth - 1) / params->nth;
    const int64_t i0 = dp * params->ith < N ? dp * params->ith : N;
    const int64_t i1 = i0 + dp < N ? i0 + dp : N;
    float * y = (float *) dst->data;
    for (int64_t i = i0; i < i1; ++i) {
        float sum = 0.0f;
        for (int k = 0; k < params->nth; ++k) {
            const int64_t j = k * (N + kPartialPad) + i;
            const float   p = w == weights::f16 ? ggml_v1_table_f32_f16[((const ggml_v1_fp16_t *) params->wdata)[j]]
                                                : ((const float *) params->wdata)[j];
            // Taking the first partial as it is keeps a negative zero, which 0.0f + p would turn
            // into a positive one.
            sum = k == 0 ? p : sum + p;
        }
        y[i] = sum;
    }
}

} // namespace

void compute_forward_mul_mat(const params_t * params, const tensor * src0, const tensor * src1, tensor * dst) {
    weights w;
    switch (src0->type) {
        case GGML_V1_TYPE_Q4_0: w = weights::q4_0; break;
        case GGML_V1_TYPE_Q4_1: w = weights::q4_1; break;
        case GGML_V1_TYPE_F16:  w = weights::f16; break;
        case GGML_V1_TYPE_F32:  w = weights::f32; break;
        default:
            // Returns only for values above GGML_V1_TYPE_COUNT; other types stop the process.
            kernel_takes(src0->type, false);
            return;
    }
    check(w, src0, src1, dst);
    // Each phase works this out again from the same strides, so all agree on what wdata holds. A
    // packed F32 matrix 8 wide has strides 4 and 32 and goes direct; its transpose has 32 and 4.
    const bool transposed = src0->nb[1] < src0->nb[0];
    switch (params->type) {
        case GGML_V1_TASK_INIT:
            if (transposed) {
                // COMPUTE only adds to the partials, so anything left in the buffer would end up
                // in the result.
                memset(params->wdata, 0, params->wsize);
            } else if (w != weights::f32) {
                prepare_src1(w, params, src1);
            }
            return;
        case GGML_V1_TASK_COMPUTE:
            if (transposed) {
                compute_transposed(w, params, src0, src1, dst);
            } else {
                compute_direct(w, params, src0, src1, dst);
            }
            return;
        case GGML_V1_TASK_FINALIZE:
            if (transposed) {
                finalize_transposed(w, params, dst);
            }
            return;
    }
}

} // namespace ggml_v1
