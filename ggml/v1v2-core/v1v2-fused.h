#pragma once

// The fused attention (FLASH_ATTN, F32 or F16 operands), the fused
// feed-forward (FLASH_FF, F16 weights) and the one-dimensional convolutions
// (CONV_1D_1S and CONV_1D_2S, F16 or F32 kernels) of the second- and
// first-generation tensor libraries. The generations compute the same
// formulas and differ in two roundings, which the policy pins:
//
//   kScaleInDouble     1/sqrt(D) formed in double and narrowed (else float)
//   kNarrowEachPartial the attention's four double partial sums of the
//                      exponentials joined in float, narrowing after each
//                      addition, and 1/sum in float (else joined in double
//                      and 1/sum in double, narrowed)
//
// A template over the generation policy G:
//
//   tensor, compute_params, fp16_t
//   kTaskInit, kTaskCompute, kTypeF32, kTypeF16 (type and phase values)
//   vec_dot_f32(n, s, x, y), vec_dot_f16(n, s, x, y)
//   fp32_to_fp16(x), table_f32_f16(), table_exp_f16(), table_gelu_f16()
//   assert_fail(line, cond)
//
// Every result value is formed by one task with the same arithmetic
// whatever the task count, so results do not depend on it. Each task of
// the attention and feed-forward uses its own area of the work buffer, 16
// floats apart from the next; the convolution's INIT lays out kernels and
// signal once for all tasks.

#include "v1v2-assert.h"

#include <math.h>
#include <stdint.h>
#include <string.h>

namespace v1v2 {

template <class G> struct fused {
    using tensor      = typename G::tensor;
    using params      = typename G::compute_params;
    using v1v2_fp16_t = typename G::fp16_t;

    static const char * at(const tensor * t, int64_t i1, int64_t i2, int64_t i3) {
        return (const char *) t->data + i1 * (int64_t) t->nb[1] + i2 * (int64_t) t->nb[2] +
               i3 * (int64_t) t->nb[3];
    }
    static float * row_of(const tensor * t, int64_t i1, int64_t i2, int64_t i3) {
        return (float *) at(t, i1, i2, i3);
    }

    // The task's block of nr rows: dr = ceil(nr / nth).
    static void block(const params * p, int64_t nr, int64_t * begin, int64_t * end) {
        const int64_t dr = (nr + p->nth - 1) / p->nth;
        *begin = dr * p->ith < nr ? dr * p->ith : nr;
        *end   = *begin + dr < nr ? *begin + dr : nr;
    }

    static float half_round(float x) { return G::table_f32_f16()[G::fp32_to_fp16(x)]; }

    // Scores of one query row turned into softmax weights in place: S[M ..
    // Mpad) are -inf on entry; exponentials come from the half table on the
    // difference to the row maximum. A row whose every score is -inf has no
    // weights: it is left all zero rather than scaled by an infinite factor.
    static void softmax_row(float * S, int64_t M, int64_t Mpad) {
        float max = -INFINITY;
        for (int64_t j = 0; j < M; ++j) {
            max = S[j] > max ? S[j] : max;
        }
        double partial[4] = { 0.0, 0.0, 0.0, 0.0 };
        for (int64_t i = 0; i < Mpad; i += 4) {
            for (int k = 0; k < 4; ++k) {
                const float s = S[i + k];
                if (s == -INFINITY) {
                    S[i + k] = 0.0f;
                } else {
                    const float e = G::table_f32_f16()[G::table_exp_f16()[G::fp32_to_fp16(s - max)]];
                    S[i + k]      = e;
                    partial[k] += (double) e;
                }
            }
        }
        float r;
        if (G::kNarrowEachPartial) {
            float sum = (float) partial[0];
            for (int k = 1; k < 4; ++k) {
                sum = (float) ((double) sum + partial[k]);
            }
            r = sum == 0.0f ? 0.0f : 1.0f / sum;
        } else {
            double sum = 0.0;
            for (int k = 0; k < 4; ++k) {
                sum += partial[k];
            }
            r = sum == 0.0 ? 0.0f : (float) (1.0 / sum);
        }
        for (int64_t j = 0; j < M; ++j) {
            S[j] = S[j] * r;
        }
    }

    // FLASH_ATTN: q [D, N, ..], k [D, M, ..], v stored transposed [>= M, D,
    // ..], dst F32 [D, N, ..]; with masked, query row iq1 sees the keys 0 ..
    // P + iq1 (P = M - N). T is float or the half type.
    template <class T>
    static void flash_attn(const params * p, const tensor * q, const tensor * k, const tensor * v, bool masked,
                           tensor * dst) {
        const int64_t neq0 = q->ne[0], neq1 = q->ne[1], neq2 = q->ne[2], neq3 = q->ne[3];
        const int64_t nek0 = k->ne[0], nek1 = k->ne[1];
        const int64_t nev0 = v->ne[0], nev1 = v->ne[1], nev2 = v->ne[2], nev3 = v->ne[3];
        const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1];
        const size_t  nbq0 = q->nb[0], nbk0 = k->nb[0], nbv0 = v->nb[0];
        const size_t  nb0 = dst->nb[0], nb1 = dst->nb[1], nb2 = dst->nb[2], nb3 = dst->nb[3];

        const int64_t D = neq0;
        const int64_t N = neq1;
        const int64_t P = nek1 - N;
        const int64_t M = P + N;

        V1V2_ASSERT(ne0 == D);
        V1V2_ASSERT(ne1 == N);
        V1V2_ASSERT(P >= 0);
        if (sizeof(T) == sizeof(float)) {
            V1V2_ASSERT(nbq0 == sizeof(float));
            V1V2_ASSERT(nbk0 == sizeof(float));
            V1V2_ASSERT(nbv0 == sizeof(float));
        } else {
            V1V2_ASSERT(nbq0 == sizeof(v1v2_fp16_t));
            V1V2_ASSERT(nbk0 == sizeof(v1v2_fp16_t));
            V1V2_ASSERT(nbv0 == sizeof(v1v2_fp16_t));
        }
        V1V2_ASSERT(nek0 == D);
        V1V2_ASSERT(nev1 == D);
        // every value row holds a value per key position, for every slice
        // of q (the constructors do not look at v)
        V1V2_ASSERT(nev0 >= M);
        V1V2_ASSERT(nev2 == neq2);
        V1V2_ASSERT(nev3 == neq3);
        V1V2_ASSERT(nb0 == sizeof(float));
        V1V2_ASSERT(nb0 <= nb1);
        V1V2_ASSERT(nb1 <= nb2);
        V1V2_ASSERT(nb2 <= nb3);
        if (p->type != G::kTaskCompute) {
            return;
        }

        const int64_t Mpad  = (M + 3) & ~(int64_t) 3;
        const bool    f16   = sizeof(T) != sizeof(float);
        const int64_t area  = f16 ? 2 * Mpad + 16 : Mpad + 16;
        float *       S     = (float *) p->wdata + p->ith * area;
        T *           Sh    = (T *) (S + Mpad);
        const float   scale = G::kScaleInDouble ? (float) (1.0 / sqrt((double) D)) : 1.0f / sqrtf((float) D);

        int64_t ir0, ir1;
        block(p, N * neq2 * neq3, &ir0, &ir1);
        for (int64_t ir = ir0; ir < ir1; ++ir) {
            const int64_t iq3 = ir / (neq2 * N);
            const int64_t iq2 = (ir - iq3 * neq2 * N) / N;
            const int64_t iq1 = ir - iq3 * neq2 * N - iq2 * N;

            for (int64_t j = M; j < Mpad; ++j) {
                S[j] = -INFINITY;
            }
            const T * qrow = (const T *) at(q, iq1, iq2, iq3);
            for (int64_t j = 0; j < M; ++j) {
                dot<T>(D, &S[j], (const T *) at(k, j, iq2, iq3), qrow);
            }
            for (int64_t j = 0; j < M; ++j) {
                S[j] = S[j] * scale;
            }
            if (masked) {
                for (int64_t j = P; j < M; ++j) {
                    if (j > P + iq1) {
                        S[j] = -INFINITY;
                    }
                }
            }
            softmax_row(S, M, Mpad);

            float * out = row_of(dst, iq1, iq2, iq3);
            if (f16) {
                for (int64_t j = 0; j < M; ++j) {
                    ((v1v2_fp16_t *) Sh)[j] = G::fp32_to_fp16(S[j]);
                }
                for (int64_t c = 0; c < D; ++c) {
                    dot<T>(M, &out[c], (const T *) at(v, c, iq2, iq3), Sh);
                }
            } else {
                for (int64_t c = 0; c < D; ++c) {
                    dot<T>(M, &out[c], (const T *) at(v, c, iq2, iq3), (const T *) S);
                }
            }
        }
    }

    template <class T> static void dot(int64_t n, float * s, const T * x, const T * y) {
        if (sizeof(T) == sizeof(float)) {
            G::vec_dot_f32((int) n, s, (const float *) x, (const float *) y);
        } else {
            G::vec_dot_f16((int) n, s, (const v1v2_fp16_t *) x, (const v1v2_fp16_t *) y);
        }
    }

    // FLASH_FF: dst row = c0 · gelu(b0 · a row + b1) + c1, the hidden values
    // rounded to half and passed through the GELU table.
    static void flash_ff_f16(const params * p, const tensor * a, const tensor * b0, const tensor * b1,
                             const tensor * c0, const tensor * c1, tensor * dst) {
        const int64_t nea0 = a->ne[0], nea1 = a->ne[1], nea2 = a->ne[2], nea3 = a->ne[3];
        const int64_t neb00 = b0->ne[0], neb01 = b0->ne[1];
        const int64_t neb10 = b1->ne[0], neb11 = b1->ne[1];
        const int64_t nec00 = c0->ne[0], nec01 = c0->ne[1], nec02 = c0->ne[2], nec03 = c0->ne[3];
        const int64_t nec10 = c1->ne[0], nec11 = c1->ne[1];
        const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2];
        const size_t  nba0 = a->nb[0], nbb00 = b0->nb[0], nbb10 = b1->nb[0], nbc00 = c0->nb[0], nbc10 = c1->nb[0];
        const size_t  nb0 = dst->nb[0], nb1 = dst->nb[1], nb2 = dst->nb[2], nb3 = dst->nb[3];

        const int64_t D = nea0;
        const int64_t M = neb01;

        V1V2_ASSERT(ne0 == nea0);
        V1V2_ASSERT(ne1 == nea1);
        V1V2_ASSERT(ne2 == nea2);
        V1V2_ASSERT(nba0 == sizeof(v1v2_fp16_t));
        V1V2_ASSERT(nbb00 == sizeof(v1v2_fp16_t));
        V1V2_ASSERT(nbb10 == sizeof(float));
        V1V2_ASSERT(nbc00 == sizeof(v1v2_fp16_t));
        V1V2_ASSERT(nbc10 == sizeof(float));
        V1V2_ASSERT(neb00 == D);
        V1V2_ASSERT(neb10 == M);
        V1V2_ASSERT(neb11 == 1);
        V1V2_ASSERT(nec00 == M);
        V1V2_ASSERT(nec01 == D);
        // the second weight is read at every slice of a (the constructor
        // checks only the first one)
        V1V2_ASSERT(nec02 == nea2);
        V1V2_ASSERT(nec03 == nea3);
        V1V2_ASSERT(nec10 == D);
        V1V2_ASSERT(nec11 == 1);
        V1V2_ASSERT(nb0 == sizeof(float));
        V1V2_ASSERT(nb0 <= nb1);
        V1V2_ASSERT(nb1 <= nb2);
        V1V2_ASSERT(nb2 <= nb3);
        if (p->type != G::kTaskCompute) {
            return;
        }

        float *         S  = (float *) p->wdata + p->ith * (2 * M + 16);
        v1v2_fp16_t * Sh = (v1v2_fp16_t *) (S + M);
        const float *   bias0 = (const float *) b1->data;
        const float *   bias1 = (const float *) c1->data;

        int64_t ir0, ir1;
        block(p, nea1 * nea2 * nea3, &ir0, &ir1);
        for (int64_t ir = ir0; ir < ir1; ++ir) {
            const int64_t ia3 = ir / (nea2 * nea1);
            const int64_t ia2 = (ir - ia3 * nea2 * nea1) / nea1;
            const int64_t ia1 = ir - ia3 * nea2 * nea1 - ia2 * nea1;

            const v1v2_fp16_t * arow = (const v1v2_fp16_t *) at(a, ia1, ia2, ia3);
            for (int64_t j = 0; j < M; ++j) {
                G::vec_dot_f16((int) D, &S[j], (const v1v2_fp16_t *) at(b0, j, ia2, ia3), arow);
            }
            for (int64_t j = 0; j < M; ++j) {
                S[j]  = S[j] + bias0[j];
                Sh[j] = G::table_gelu_f16()[G::fp32_to_fp16(S[j])];
            }
            float * out = row_of(dst, ia1, ia2, ia3);
            for (int64_t c = 0; c < D; ++c) {
                G::vec_dot_f16((int) M, &out[c], (const v1v2_fp16_t *) at(c0, c, ia2, ia3), Sh);
            }
            for (int64_t c = 0; c < D; ++c) {
                out[c] = out[c] + bias1[c];
            }
        }
    }

    // CONV_1D_1S (stride 1) and CONV_1D_2S (stride 2): src0 kernels [nk, C,
    // K] of type T, src1 the F32 signal [L, C], dst F32 [L / stride, K]; a
    // cross-correlation centred on the output position, zero outside the
    // signal. INIT lays out region A (kernels, channels innermost, padded to
    // Cpad = C rounded up to 32) and region B (the padded, transposed
    // signal) in the work buffer; COMPUTE splits the output rows in blocks.
    template <class T> static void conv_1d(const params * p, int stride, const tensor * src0, const tensor * src1,
                                           tensor * dst) {
        constexpr auto V1V2_TYPE_F32 = G::kTypeF32;
        const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2];
        const int64_t ne10 = src1->ne[0];
        const size_t  nb00 = src0->nb[0], nb10 = src1->nb[0];

        V1V2_ASSERT(src1->type == V1V2_TYPE_F32);
        V1V2_ASSERT(dst->type == V1V2_TYPE_F32);
        V1V2_ASSERT(ne00 % 2 == 1);
        if (sizeof(T) == sizeof(float)) {
            V1V2_ASSERT(nb00 == sizeof(float));
        } else {
            V1V2_ASSERT(nb00 == sizeof(v1v2_fp16_t));
        }
        V1V2_ASSERT(nb10 == sizeof(float));

        const int64_t nk   = ne00;
        const int64_t nh   = nk / 2;
        const int64_t C    = ne01;
        const int64_t K    = ne02;
        const int64_t L    = ne10;
        const int64_t Cpad = (C + 31) & ~(int64_t) 31;
        T * const     A    = (T *) p->wdata;
        T * const     B    = A + K * nk * Cpad;

        if (p->type == G::kTaskInit) {
            // the planner sizes the buffer for this layout
            V1V2_ASSERT(p->wsize >= sizeof(T) * (size_t) ((K * nk + L + 2 * nh) * Cpad));
            memset(p->wdata, 0, p->wsize);
            for (int64_t ko = 0; ko < K; ++ko) {
                for (int64_t c = 0; c < C; ++c) {
                    const T * taps = (const T *) at(src0, c, ko, 0);
                    for (int64_t t = 0; t < nk; ++t) {
                        A[ko * nk * Cpad + t * Cpad + c] = taps[t];
                    }
                }
            }
            for (int64_t c = 0; c < C; ++c) {
                const float * x = (const float *) at(src1, c, 0, 0);
                for (int64_t i = 0; i < L; ++i) {
                    T & slot = B[(i + nh) * Cpad + c];
                    if (sizeof(T) == sizeof(float)) {
                        memcpy(&slot, &x[i], sizeof(float));
                    } else {
                        const v1v2_fp16_t h = G::fp32_to_fp16(x[i]);
                        memcpy(&slot, &h, sizeof(h));
                    }
                }
            }
            return;
        }
        if (p->type != G::kTaskCompute) {
            return;
        }

        const int64_t n_out = L / stride;
        int64_t k0, k1;
        block(p, K, &k0, &k1);
        for (int64_t ko = k0; ko < k1; ++ko) {
            float * out = row_of(dst, ko, 0, 0);
            for (int64_t j = 0; j < n_out; ++j) {
                const int64_t x   = j * stride;
                float         acc = 0.0f;
                for (int64_t t = 0; t < nk; ++t) {
                    float v;
                    dot<T>(Cpad, &v, A + (ko * nk + t) * Cpad, B + (x + t) * Cpad);
                    acc = acc + v;
                }
                out[j] = acc;
            }
        }
    }
};

} // namespace v1v2
