// Fused attention: FLASH_ATTN in single and half precision, the fused
// feed-forward FLASH_FF and the attention gradient FLASH_ATTN_BACK. Each
// thread keeps one score row in the work buffer instead of a score matrix.

#include "compute.h"
#include "vec.h"

#include <math.h>

#include <type_traits>

namespace GGML_NS {

namespace {

// Thread ith's rows: a block split of nr rows.
void attn_rows(int64_t nr, const struct ggml_compute_params * params, int * ir0, int * ir1) {
    int64_t r0, r1;
    // Threads get separate ranges, so each writes its own rows. The bounds are narrowed to int by
    // the callers' loops, so the row count has to fit.
    kernel_block_split(nr, params->ith, params->nth, &r0, &r1);
    *ir0 = (int) r0;
    *ir1 = (int) r1;
}

// The exponential of a score difference: expf in single precision, the
// half-precision table in the half kernel.
inline float attn_exp(float x, float) {
    // The unnamed second parameter carries no value; its type picks the overload, which is why
    // attn_softmax passes T().
    return expf(x);
}

inline float attn_exp(float x, ggml_fp16_t) {
    // The 16 bits of the half value are the table index, so x is rounded to half first and the
    // exponential costs one load.
    return GGML_FP16_TO_FP32(table_exp_f16[GGML_FP32_TO_FP16(x)]);
}

// p = exp(S - max) / sum over the first n scores (with -inf giving 0); four
// double-precision partial sums by index mod 4. A row whose scores are all
// -inf has nothing to attend to: it stays all zeros instead of 0 * inf =
// NaN.
template <typename T>
void attn_softmax(int n, float * S) {
    float max = -INFINITY;
    for (int i = 0; i < n; i++) {
        max = fmaxf(max, S[i]);
    }
    double sum[4] = { 0.0, 0.0, 0.0, 0.0 };
    for (int i = 0; i < n; i++) {
        // Tested before the subtraction: if the maximum is -INFINITY too, the difference would be
        // NaN.
        if (S[i] == -INFINITY) {
            S[i] = 0.0f;
        } else {
            // Subtracting the maximum makes the largest exponent 0, so the exponential cannot
            // overflow. Scores {1, 1, -inf} become 1, 1 and 0, sum to 2 and end as 0.5, 0.5 and 0.
            S[i] = attn_exp(S[i] - max, T());
            sum[i % 4] += (double) S[i];
        }
    }
    const double total = (sum[0] + sum[1]) + (sum[2] + sum[3]);
    // A finite maximum contributes exp(0) = 1, so a zero total means that there was no finite
    // score, or that n is 0.
    if (total == 0.0) {
        return;
    }
    const float inv = (float) (1.0 / total);
    for (int i = 0; i < n; i++) {
        S[i] *= inv;
    }
}

inline void attn_dot(int n, float * s, const float * x, const float * y) {
    ggml_vec_dot_f32_f32(n, s, 0, x, 0, y, 0, 1);
}

inline void attn_dot(int n, float * s, const ggml_fp16_t * x, const ggml_fp16_t * y) {
    ggml_vec_dot_f16_f16(n, s, 0, x, 0, y, 0, 1);
}

void check_result_layout(const struct ggml_tensor * dst) {
    GGML_ASSERT(dst->nb[0] == sizeof(float));
    // Ascending strides rule out a transposed or permuted result, so each result row is a packed
    // run of floats.
    GGML_ASSERT(dst->nb[0] <= dst->nb[1]);
    GGML_ASSERT(dst->nb[1] <= dst->nb[2]);
    GGML_ASSERT(dst->nb[2] <= dst->nb[3]);
}

// Query row ir split with the lowest index varying fastest: N rows per
// head, neq2 heads per batch.
void query_row_index(int ir, int N, int neq2, int * iq1, int * iq2, int * iq3) {
    *iq3 = ir / (neq2 * N);
    *iq2 = (ir - *iq3 * neq2 * N) / N;
    *iq1 = ir - *iq3 * neq2 * N - *iq2 * N;
}

// The checks of both forward kernels; elem is the operands' element size.
void check_attn_forward(const struct ggml_tensor * dst, size_t elem) {
    const struct ggml_tensor * q = dst->src[0];
    const struct ggml_tensor * k = dst->src[1];
    const struct ggml_tensor * v = dst->src[2];

    const int64_t D = q->ne[0];
    const int64_t N = q->ne[1];
    const int64_t M = k->ne[1];
    const int64_t P = M - N;

    GGML_ASSERT(dst->ne[0] == D);
    GGML_ASSERT(dst->ne[1] == N);
    // P counts the keys that precede the first query's own. A negative P would push the masked key
    // count P + iq1 + 1 below 1 for the first query.
    GGML_ASSERT(P >= 0);
    GGML_ASSERT(q->nb[0] == elem);
    GGML_ASSERT(k->nb[0] == elem);
    GGML_ASSERT(v->nb[0] == elem);
    GGML_ASSERT(k->ne[0] == D);
    // v is stored transposed: row f holds feature f of all the keys, so one result element is a
    // single dot product of that row with the probabilities.
    GGML_ASSERT(v->ne[1] == D);
    check_result_layout(dst);
    // the value rows hold one entry per key, and k and v are indexed with
    // q's fourth index unchanged
    GGML_ASSERT(v->ne[0] == M);
    GGML_ASSERT(k->ne[3] >= q->ne[3] && v->ne[3] >= q->ne[3]);
    GGML_ASSERT(k->type == q->type && v->type == q->type);
}

// FLASH_ATTN for q, k, v of element type T. The single-precision form
// scores only the keys a query may see; the half form scores every key and
// masks afterwards, takes the exponential from the table and weights the
// values with a half copy of the probabilities, which follows the scores in
// its row.
template <typename T>
void flash_attn(const struct ggml_compute_params * params, bool masked, struct ggml_tensor * dst) {
    constexpr bool half = std::is_same<T, ggml_fp16_t>::value;

    const struct ggml_tensor * q = dst->src[0];
    const struct ggml_tensor * k = dst->src[1];
    const struct ggml_tensor * v = dst->src[2];

    const int64_t D = q->ne[0];
    const int64_t N = q->ne[1];
    const int64_t M = k->ne[1];
    const int64_t P = M - N;

    check_attn_forward(dst, sizeof(T));

    if (params->type != GGML_TASK_TYPE_COMPUTE) {
        return;
    }

    const int64_t Mup = GGML_PAD(M, 4);
    const float scale = 1.0f / sqrtf((float) D);

    int ir0, ir1;
    attn_rows(N * q->ne[2] * q->ne[3], params, &ir0, &ir1);
    // With more threads than rows some ranges are empty; those threads leave before they ask for a
    // scratch row.
    if (ir0 >= ir1) {
        return;
    }

    // The half copy of M entries takes (M + 1) / 2 floats. For M = 5, Mup is 8 and the half kernel
    // uses 8 + 3 = 11 floats, within the 16 of 2 * Mup.
    float * S = half ? kernel_scratch_row(params, 2 * Mup, Mup + (M + 1) / 2) : kernel_scratch_row(params, Mup);
    ggml_fp16_t * S16 = (ggml_fp16_t *) (S + Mup);

    for (int ir = ir0; ir < ir1; ir++) {
        int iq1, iq2, iq3;
        // For N = 4 and two heads, row 13 gives iq3 = 13 / 8 = 1, iq2 = (13 - 8) / 4 = 1 and iq1 =
        // 13 - 8 - 4 = 1.
        query_row_index(ir, (int) N, (int) q->ne[2], &iq1, &iq2, &iq3);

        // When k or v has fewer heads than q, they are reused in turn: with two key heads, query
        // head 5 reads key head 1. The two wrap independently.
        const int ik2 = iq2 % (int) k->ne[2];
        const int iv2 = iq2 % (int) v->ne[2];

        for (int64_t i = M; i < Mup; i++) {
            S[i] = -INFINITY;
        }

        // A masked query sees the P earlier keys and those up to its own position. With P = 2 the
        // first query sees 3 keys, and the last one sees P + N = M, which is all of them.
        const int mb       = masked ? (int) P + iq1 + 1 : (int) M;
        const int n_scored = half ? (int) M : mb;
        const T * qrow = (const T *) ((const char *) q->data + iq1 * q->nb[1] + iq2 * q->nb[2] + iq3 * q->nb[3]);

        for (int c = 0; c < n_scored; c++) {
            const T * krow = (const T *) ((const char *) k->data + c * k->nb[1] + ik2 * k->nb[2] + iq3 * k->nb[3]);
            attn_dot((int) D, &S[c], krow, qrow);
        }
        for (int c = 0; c < n_scored; c++) {
            S[c] *= scale;
        }
        // Has to follow the scoring, as it overwrites the masked scores that the half form did
        // compute. attn_softmax then turns them into zero weights, so the half dot product can run
        // over the full row.
        for (int64_t c = mb; c < M; c++) {
            S[c] = -INFINITY;
        }
        attn_softmax<T>(n_scored, S);

        if constexpr (half) {
            for (int64_t c = 0; c < M; c++) {
                S16[c] = GGML_FP32_TO_FP16(S[c]);
            }
        }
        for (int64_t f = 0; f < D; f++) {
            const T * vrow = (const T *) ((const char *) v->data + f * v->nb[1] + iv2 * v->nb[2] + iq3 * v->nb[3]);
            float * out = (float *) ((char *) dst->data + f * dst->nb[0] + iq1 * dst->nb[1] + iq2 * dst->nb[2] + iq3 * dst->nb[3]);
            if constexpr (half) {
                attn_dot((int) v->ne[0], out, vrow, S16);
            } else {
                // Stops at mb because the entries from mb to M lie outside the softmax range in
                // this form and still hold -INFINITY; including them would spoil the sum.
                attn_dot(mb, out, vrow, S);
            }
        }
    }
}

} // namespace

// Operator parameter 0 switches the mask on and may be 0 or 1. The type of src[0] selects the
// kernel, which then asserts that the key and value types match it.
void ggml_compute_flash_attn(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const int32_t t = get_op_params_i32(dst, 0);
    GGML_ASSERT(t == 0 || t == 1);
    switch (dst->src[0]->type) {
        case GGML_TYPE_F32: flash_attn<float>(params, t != 0, dst); break;
        case GGML_TYPE_F16: flash_attn<ggml_fp16_t>(params, t != 0, dst); break;
        default: GGML_ASSERT(false);
    }
}

// Computes c0 * gelu(b0 * a + b1) + c1 for one row of a at a time, with M intermediate values and
// D results. Input and weights are half precision, biases and results single.
void ggml_compute_flash_ff(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    if (dst->src[1]->type != GGML_TYPE_F16) {
        GGML_ASSERT(false);
    }

    const struct ggml_tensor * a  = dst->src[0];
    const struct ggml_tensor * b0 = dst->src[1];
    const struct ggml_tensor * b1 = dst->src[2];
    const struct ggml_tensor * c0 = dst->src[3];
    const struct ggml_tensor * c1 = dst->src[4];

    const int64_t D = a->ne[0];
    const int64_t M = b0->ne[1];

    GGML_ASSERT(dst->ne[0] == a->ne[0]);
    GGML_ASSERT(dst->ne[1] == a->ne[1]);
    GGML_ASSERT(dst->ne[2] == a->ne[2]);
    GGML_ASSERT(a->nb[0] == sizeof(ggml_fp16_t));
    GGML_ASSERT(b0->nb[0] == sizeof(ggml_fp16_t));
    GGML_ASSERT(b1->nb[0] == sizeof(float));
    GGML_ASSERT(c0->nb[0] == sizeof(ggml_fp16_t));
    GGML_ASSERT(c1->nb[0] == sizeof(float));
    GGML_ASSERT(b0->ne[0] == D);
    GGML_ASSERT(b1->ne[0] == M);
    GGML_ASSERT(b1->ne[1] == 1);
    GGML_ASSERT(c0->ne[0] == M);
    GGML_ASSERT(c0->ne[1] == D);
    GGML_ASSERT(c1->ne[0] == D);
    GGML_ASSERT(c1->ne[1] == 1);
    check_result_layout(dst);
    // b0 and c0 are indexed with a's third and fourth indices unchanged
    GGML_ASSERT(b0->ne[2] >= a->ne[2] && b0->ne[3] >= a->ne[3]);
    GGML_ASSERT(c0->ne[2] >= a->ne[2] && c0->ne[3] >= a->ne[3]);
    GGML_ASSERT(a->type == GGML_TYPE_F16 && c0->type == GGML_TYPE_F16);
    GGML_ASSERT(b1->type == GGML_TYPE_F32 && c1->type == GGML_TYPE_F32);

    if (params->type != GGML_TASK_TYPE_COMPUTE) {
        return;
    }

    int ir0, ir1;
    attn_rows(a->ne[1] * a->ne[2] * a->ne[3], params, &ir0, &ir1);
    if (ir0 >= ir1) {
        return;
    }

    float * S = kernel_scratch_row(params, 2 * M, M + (M + 1) / 2);
    ggml_fp16_t * S16 = (ggml_fp16_t *) (S + M);
    // The biases are read from the start of their data with no outer index, so the same M and D
    // values apply to every row of a. The asserts on ne[1] and nb[0] above match this use.
    const float * bias1 = (const float *) b1->data;
    const float * bias2 = (const float *) c1->data;

    const int nea1 = (int) a->ne[1], nea2 = (int) a->ne[2];
    for (int ir = ir0; ir < ir1; ir++) {
        const int ia3 = ir / (nea2 * nea1);
        const int ia2 = (ir - ia3 * nea2 * nea1) / nea1;
        const int ia1 = ir - ia3 * nea2 * nea1 - ia2 * nea1;

        const ggml_fp16_t * arow = (const ggml_fp16_t *) ((const char *) a->data + ia1 * a->nb[1] + ia2 * a->nb[2] + ia3 * a->nb[3]);
        for (int64_t m = 0; m < M; m++) {
            const ggml_fp16_t * brow = (const ggml_fp16_t *) ((const char *) b0->data + m * b0->nb[1] + ia2 * b0->nb[2] + ia3 * b0->nb[3]);
            ggml_vec_dot_f16_f16((int) D, &S[m], 0, brow, 0, arow, 0, 1);
        }
        // The bias is added in single precision, before the sum is rounded to half for the table
        // index.
        for (int64_t m = 0; m < M; m++) {
            S[m] = S[m] + bias1[m];
        }
        for (int64_t m = 0; m < M; m++) {
            // The table maps half bits to a half result, so S16 can enter the next half dot
            // product without conversion.
            S16[m] = table_gelu_f16[GGML_FP32_TO_FP16(S[m])];
        }
        float * out = (float *) ((char *) dst->data + ia1 * dst->nb[1] + ia2 * dst->nb[2] + ia3 * dst->nb[3]);
        for (int64_t f = 0; f < D; f++) {
            const ggml_fp16_t * crow = (const ggml_fp16_t *) ((const char *) c0->data + f * c0->nb[1] + ia2 * c0->nb[2] + ia3 * c0->nb[3]);
            ggml_vec_dot_f16_f16((int) M, &out[f], 0, crow, 0, S16, 0, 1);
        }
        for (int64_t f = 0; f < D; f++) {
            out[f] += bias2[f];
        }
    }
}

// Backward pass of the single-precision attention, where d is the gradient of its result. dst
// holds three packed blocks, the gradients for q, k and v in that order. The compute phase adds
// into them query by query, repeating the forward softmax to get the probabilities.
void ggml_compute_flash_attn_back(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const int32_t t = get_op_params_i32(dst, 0);
    GGML_ASSERT(t == 0 || t == 1);
    if (dst->src[0]->type != GGML_TYPE_F32) {
        GGML_ASSERT(false);
    }
    const bool masked = t != 0;

    const struct ggml_tensor * q = dst->src[0];
    const struct ggml_tensor * k = dst->src[1];
    const struct ggml_tensor * v = dst->src[2];
    const struct ggml_tensor * d = dst->src[3];

    const int64_t D = q->ne[0];
    const int64_t N = q->ne[1];
    const int64_t M = k->ne[1];
    const int64_t P = M - N;

    GGML_ASSERT(P >= 0);
    GGML_ASSERT(q->nb[0] == sizeof(float));
    GGML_ASSERT(k->nb[0] == sizeof(float));
    GGML_ASSERT(v->nb[0] == sizeof(float));
    GGML_ASSERT(k->ne[0] == D);
    GGML_ASSERT(v->ne[1] == D);
    GGML_ASSERT(d->ne[0] == D);
    GGML_ASSERT(d->ne[1] == N);
    check_result_layout(dst);
    // shapes the gradient layout and the head split rely on
    GGML_ASSERT(v->ne[0] == M && v->ne[2] == k->ne[2]);
    GGML_ASSERT(q->ne[2] % k->ne[2] == 0);
    GGML_ASSERT(k->ne[3] >= q->ne[3] && v->ne[3] >= q->ne[3]);
    GGML_ASSERT(d->ne[2] == q->ne[2] && d->ne[3] == q->ne[3]);
    GGML_ASSERT(k->type == GGML_TYPE_F32 && v->type == GGML_TYPE_F32 && d->type == GGML_TYPE_F32);

    const int64_t neq2 = q->ne[2], neq3 = q->ne[3];
    const int64_t nek2 = k->ne[2];

    // Each block starts at a multiple of 16 bytes: a q of 3 floats takes 12 bytes, so the k block
    // begins at byte 16. The k and v blocks are sized with q's fourth extent, because that is the
    // range the loops visit.
    const size_t off_k = GGML_PAD((size_t) ggml_nelements(q) * sizeof(float), 16);
    const size_t off_v = off_k + GGML_PAD((size_t) (D * M * nek2 * neq3) * sizeof(float), 16);
    GGML_ASSERT(off_v + (size_t) (M * D * nek2 * neq3) * sizeof(float) <= ggml_nbytes(dst));

    // The compute phase accumulates, so the result must be zero before it starts. Thread 0 clears
    // all of it in the init phase and the others do nothing.
    if (params->type == GGML_TASK_TYPE_INIT) {
        if (params->ith == 0) {
            memset(dst->data, 0, (size_t) ggml_nelements(dst) * sizeof(float));
        }
        return;
    }
    if (params->type != GGML_TASK_TYPE_COMPUTE) {
        return;
    }
    GGML_ASSERT(ggml_blck_size(dst->type) == 1);

    const int64_t Mup = GGML_PAD(M, 4);
    const int64_t W = D > Mup ? D : Mup;
    const float scale = 1.0f / sqrtf((float) D);

    int ir0, ir1;
    // Work is divided by key head, not by query row as in the forward kernels. All queries that
    // use a key head add into the same part of grad_k and grad_v, so one thread has to own that
    // head.
    attn_rows(nek2 * neq3, params, &ir0, &ir1);
    if (ir0 >= ir1) {
        return;
    }

    // S and SM one after the other in one row
    float * S  = kernel_scratch_row(params, 2 * W + KERNEL_SCRATCH_PAD, W + 16 + Mup);
    // SM starts behind the W floats reserved for S and a gap of 16 more, so writing up to Mup
    // scores cannot reach it.
    float * SM = S + W + 16;

    float * grad_q = (float *) dst->data;
    float * grad_k = (float *) ((char *) dst->data + off_k);
    float * grad_v = (float *) ((char *) dst->data + off_v);

    const int64_t nrep = neq2 / nek2;

    for (int ir = ir0; ir < ir1; ir++) {
        const int ik3 = ir / (int) nek2;
        const int ik2 = ir - ik3 * (int) nek2;
        const int iq3 = ik3;

        for (int64_t irep = 0; irep < nrep; irep++) {
            // With two key heads and six query heads nrep is 3, and key head 1 serves query heads
            // 1, 3 and 5.
            const int iq2 = ik2 + (int) (irep * nek2);
            for (int iq1 = 0; iq1 < N; iq1++) {
                const float * qrow = (const float *) ((const char *) q->data + iq1 * q->nb[1] + iq2 * q->nb[2] + iq3 * q->nb[3]);

                for (int64_t i = M; i < Mup; i++) {
                    S[i] = -INFINITY;
                }
                const int mb = masked ? (int) P + iq1 + 1 : (int) M;
                for (int c = 0; c < mb; c++) {
                    const float * krow = (const float *) ((const char *) k->data + c * k->nb[1] + ik2 * k->nb[2] + ik3 * k->nb[3]);
                    ggml_vec_dot_f32_f32((int) D, &S[c], 0, krow, 0, qrow, 0, 1);
                }
                for (int c = 0; c < mb; c++) {
                    S[c] *= scale;
                }
                for (int64_t c = mb; c < M; c++) {
                    S[c] = -INFINITY;
                }
                // The probabilities get their own row because S is reused below for the values
                // coming back from d, while SM is still needed for the softmax derivative and for
                // grad_v.
                for (int c = 0; c < mb; c++) {
                    SM[c] = S[c];
                }
                attn_softmax<float>(mb, SM);

                // dp[c] = sum_f v(c, f) * d(f)
                for (int c = 0; c < mb; c++) {
                    S[c] = 0.0f;
                }
                const char * drow = (const char *) d->data + iq1 * d->nb[1] + iq2 * d->nb[2] + iq3 * d->nb[3];
                for (int64_t f = 0; f < D; f++) {
                    const float * vrow = (const float *) ((const char *) v->data + f * v->nb[1] + ik2 * v->nb[2] + ik3 * v->nb[3]);
                    // d is read through its own nb[0], so its elements need not be packed, unlike
                    // those of q, k and v.
                    const float df = *(const float *) (drow + f * d->nb[0]);
                    ggml_vec_axpy_f32(mb, S, vrow, df);
                }

                float dot = 0.0f;
                ggml_vec_dot_f32_f32(mb, &dot, 0, SM, 0, S, 0, 1);
                // Applies the softmax derivative without building its matrix. SM = {0.5, 0.5} and
                // S = {2, 0} give dot = 1 and then S = {0.5, -0.5}, times scale. Afterwards S[c]
                // is the gradient of the plain dot product of query and key c.
                for (int c = 0; c < mb; c++) {
                    S[c] = S[c] - dot;
                    S[c] = S[c] * SM[c];
                    S[c] = S[c] * scale;
                }

                // That dot product is linear in both rows, so its gradient reaches the query along
                // krow and the key along qrow. The blocks are indexed as packed arrays, whatever
                // the strides of q and k are.
                float * gq = grad_q + D * (iq1 + N * (iq2 + neq2 * iq3));
                for (int c = 0; c < mb; c++) {
                    const float * krow = (const float *) ((const char *) k->data + c * k->nb[1] + ik2 * k->nb[2] + ik3 * k->nb[3]);
                    ggml_vec_axpy_f32((int) D, gq, krow, S[c]);
                }
                for (int c = 0; c < mb; c++) {
                    float * gk = grad_k + D * (c + M * (ik2 + nek2 * ik3));
                    ggml_vec_axpy_f32((int) D, gk, qrow, S[c]);
                }
                for (int64_t f = 0; f < D; f++) {
                    // Result f was row f of v weighted with SM, so its gradient is SM times df.
                    // Masked keys, from mb on, receive nothing from this query.
                    float * gv = grad_v + M * (f + D * (ik2 + nek2 * ik3));
                    const float df = *(const float *) (drow + f * d->nb[0]);
                    ggml_vec_axpy_f32(mb, gv, SM, df);
                }
            }
        }
    }
}

} // namespace GGML_NS
