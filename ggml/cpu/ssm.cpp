// The selective state-space layer: the causal depthwise convolution over the
// last d_conv inputs and the selective scan, both over a batch of tokens
// from several sequences, each with its own recurrent state.

#include "compute.h"

#include <math.h>

namespace GGML_NS {

namespace {

// Channels of this thread.
void channel_split(int64_t d_inner, const struct ggml_compute_params * params, int64_t * ir0, int64_t * ir1) {
    // Work is divided by channel, not by token: a token needs the state its predecessors left,
    // while no channel reads another's state.
    kernel_block_split(d_inner, params->ith, params->nth, ir0, ir1);
}

// The sequence a token reads and updates, checked against the states present.
int32_t token_sequence(const int32_t * sq, int32_t n_kv) {
    // The first entry must name a real sequence. Later entries may be out of range, which the
    // callers take as the end of the list.
    GGML_ASSERT(0 <= sq[0] && sq[0] < n_kv);
    return sq[0];
}

} // namespace

// Each thread walks all tokens in order for its own channels, so the threads need no
// synchronisation between tokens. For each token it shifts the sequence's window, appends the
// input, copies the window to the other sequences listed and takes the dot product with the
// channel's kernel.
void ggml_compute_ssm_conv(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const struct ggml_tensor * src0 = dst->src[0]; // conv states
    const struct ggml_tensor * src1 = dst->src[1]; // x
    const struct ggml_tensor * src2 = dst->src[2]; // c
    const struct ggml_tensor * src3 = dst->src[3]; // sq

    if (src0->type != GGML_TYPE_F32) {
        GGML_ASSERT(false);
    }

    const int64_t nc   = src2->ne[0]; // d_conv
    const int64_t nr   = src0->ne[1]; // d_inner
    const int64_t n_t  = src1->ne[1];
    const int32_t n_kv = (int32_t) src0->ne[2];

    // The result holds n_t rows of nr outputs, followed by n_kv blocks of nr windows with nc
    // values each.
    GGML_ASSERT((nr*n_t) + (nc*nr*n_kv) == ggml_nelements(dst));
    GGML_ASSERT(src0->nb[0] == sizeof(float));
    GGML_ASSERT(src1->nb[0] == sizeof(float));
    GGML_ASSERT(src2->nb[0] == sizeof(float));
    GGML_ASSERT(src3->nb[0] == sizeof(int32_t));
    GGML_ASSERT(src0->nb[1] == src0->ne[0]*sizeof(float));
    GGML_ASSERT(src2->nb[2] == src2->ne[1]*src2->ne[0]*sizeof(float));
    // shapes the flat result and the sequence map are read with
    GGML_ASSERT(src0->ne[0] == nc - 1 && src1->ne[0] == nr && src2->ne[1] == nr);
    GGML_ASSERT(src2->nb[1] == nc * sizeof(float) && src0->nb[2] == src0->nb[1] * nr);
    GGML_ASSERT(src3->type == GGML_TYPE_I32 && src3->ne[0] == n_kv && src3->ne[1] == n_t);
    GGML_ASSERT(ggml_is_contiguous(dst) && dst->type == GGML_TYPE_F32);

    if (params->type != GGML_TASK_TYPE_COMPUTE) {
        return;
    }

    int64_t ir0, ir1;
    channel_split(nr, params, &ir0, &ir1);
    const int64_t ir = ir1 - ir0;
    // With more threads than channels, some shares can be empty.
    if (ir <= 0) {
        return;
    }

    float * const out = (float *) dst->data;
    float * const windows = out + nr * n_t;

    if (n_kv > 1) {
        // every sequence's current window is in the result from the start
        for (int32_t k = 0; k < n_kv; k++) {
            const float * s = (const float *) ((const char *) src0->data + k * src0->nb[2]) + ir0 * (nc - 1);
            float * w = windows + k * nc * nr + ir0 * nc;
            for (int64_t i = 0; i < ir; i++) {
                // Stored one slot to the right, as if a token had just been processed, so that the
                // shift at a later token lines the values up. With nc = 4, state {a, b, c} goes to
                // slots 1 to 3, the shift moves it to slots 0 to 2, and x fills slot 3. Slot 0 is
                // left unwritten here.
                memcpy(w + i * nc + 1, s + i * (nc - 1), (nc - 1) * sizeof(float));
            }
        }
    }

    for (int64_t t = 0; t < n_t; t++) {
        const int32_t * sq = (const int32_t *) ((const char *) src3->data + t * src3->nb[1]);
        const int32_t q0 = token_sequence(sq, n_kv);

        float * w = windows + q0 * nc * nr + ir0 * nc;
        const float * x = (const float *) ((const char *) src1->data + t * src1->nb[1]) + ir0;

        for (int64_t i = 0; i < ir; i++) {
            float * row = w + i * nc;
            // The first token loads its window straight from the incoming state, already in
            // shifted position. This is also what starts the window when n_kv is 1, where the copy
            // above is skipped.
            if (t == 0) {
                const float * s = (const float *) ((const char *) src0->data + q0 * src0->nb[2]) + (ir0 + i) * (nc - 1);
                for (int64_t j = 0; j < nc - 1; j++) {
                    row[j] = s[j];
                }
            } else {
                for (int64_t j = 0; j < nc - 1; j++) {
                    // Ascending order matters: each value is read before the next step overwrites
                    // it.
                    row[j] = row[j + 1];
                }
            }
            row[nc - 1] = x[i];
        }

        // A token can belong to several sequences, which then share its window. With n_kv = 3, the
        // entry {2, 0, -1} updates window 2 and copies it to window 0, and -1 ends the list. The
        // first sequence must not be listed again, since memcpy does not allow overlapping ranges.
        for (int32_t k = 1; k < n_kv; k++) {
            const int32_t seq = sq[k];
            if (seq < 0 || seq >= n_kv) {
                break;
            }
            memcpy(windows + seq * nc * nr + ir0 * nc, w, ir * nc * sizeof(float));
        }

        float * y = out + t * nr + ir0;
        for (int64_t i = 0; i < ir; i++) {
            const float * row = w + i * nc;
            const float * c = (const float *) ((const char *) src2->data + (ir0 + i) * src2->nb[1]);
            float sum = 0.0f;
            // The window runs from oldest to newest, so c[nc - 1] weighs the current input.
            for (int64_t j = 0; j < nc; j++) {
                sum += row[j] * c[j];
            }
            y[i] = sum;
        }
    }
}

// Shares the scheme of ggml_compute_ssm_conv: channels are split over the threads, tokens are
// taken in order, and the updated states are stored behind the outputs in dst.
void ggml_compute_ssm_scan(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const struct ggml_tensor * src0 = dst->src[0]; // s
    const struct ggml_tensor * src1 = dst->src[1]; // x
    const struct ggml_tensor * src2 = dst->src[2]; // dt
    const struct ggml_tensor * src3 = dst->src[3]; // A
    const struct ggml_tensor * src4 = dst->src[4]; // B
    const struct ggml_tensor * src5 = dst->src[5]; // C
    const struct ggml_tensor * src6 = dst->src[6]; // sq

    if (src0->type != GGML_TYPE_F32) {
        GGML_ASSERT(false);
    }

    const int64_t nc   = src0->ne[0]; // d_state
    const int64_t nr   = src0->ne[1]; // d_inner
    const int64_t n_t  = src1->ne[1];
    const int32_t n_kv = (int32_t) src0->ne[2];

    GGML_ASSERT(ggml_nelements(src1) + ggml_nelements(src0) == ggml_nelements(dst));
    GGML_ASSERT(src0->nb[0] == sizeof(float));
    GGML_ASSERT(src1->nb[0] == sizeof(float));
    GGML_ASSERT(src2->nb[0] == sizeof(float));
    GGML_ASSERT(src3->nb[0] == sizeof(float));
    GGML_ASSERT(src4->nb[0] == sizeof(float));
    GGML_ASSERT(src5->nb[0] == sizeof(float));
    GGML_ASSERT(src0->nb[1] == src0->ne[0]*sizeof(float));
    GGML_ASSERT(src0->nb[2] == src0->ne[0]*src0->ne[1]*sizeof(float));
    GGML_ASSERT(src1->nb[2] == src1->ne[0]*src1->ne[1]*sizeof(float));
    // shapes the flat result and the sequence map are read with
    GGML_ASSERT(src1->ne[0] == nr && src2->ne[0] == nr && src2->ne[1] == n_t);
    GGML_ASSERT(src3->ne[0] == nc && src3->ne[1] == nr);
    GGML_ASSERT(src4->ne[0] == nc && src4->ne[1] == n_t && src5->ne[0] == nc && src5->ne[1] == n_t);
    GGML_ASSERT(src6->type == GGML_TYPE_I32 && src6->ne[0] == n_kv && src6->ne[1] == n_t);
    GGML_ASSERT(src6->nb[0] == sizeof(int32_t));
    GGML_ASSERT(ggml_is_contiguous(dst) && dst->type == GGML_TYPE_F32);

    if (params->type != GGML_TASK_TYPE_COMPUTE) {
        return;
    }

    int64_t ir0, ir1;
    channel_split(nr, params, &ir0, &ir1);
    const int64_t ir = ir1 - ir0;
    if (ir <= 0) {
        return;
    }

    // outputs with the layout of x, then the states with the layout of s
    char * const out = (char *) dst->data;
    float * const states = (float *) (out + src1->nb[2]);

    // With several sequences, one may first be read after token 0, or not at all, so every state
    // has to be in the result beforehand. A single sequence is read from src0 at token 0 instead.
    if (n_kv > 1) {
        for (int32_t k = 0; k < n_kv; k++) {
            memcpy(states + k * nc * nr + ir0 * nc,
                   (const float *) ((const char *) src0->data + k * src0->nb[2]) + ir0 * nc, ir * nc * sizeof(float));
        }
    }

    for (int64_t t = 0; t < n_t; t++) {
        const int32_t * sq = (const int32_t *) ((const char *) src6->data + t * src6->nb[1]);
        const int32_t q0 = token_sequence(sq, n_kv);

        float * S = states + q0 * nc * nr + ir0 * nc;
        // From the second token on the state is updated in place, which works because each new
        // value depends only on the old value in the same slot.
        const float * S0 = t == 0 ? (const float *) ((const char *) src0->data + q0 * src0->nb[2]) + ir0 * nc : S;

        // These pointers start at channel 0 and the per-channel ones are indexed by r, whereas S
        // and S0 already include ir0 and are indexed by i.
        const float * x  = (const float *) ((const char *) src1->data + t * src1->nb[1]);
        const float * dt = (const float *) ((const char *) src2->data + t * src2->nb[1]);
        const float * B  = (const float *) ((const char *) src4->data + t * src4->nb[1]);
        const float * C  = (const float *) ((const char *) src5->data + t * src5->nb[1]);
        float * y = (float *) (out + t * src1->nb[1]);

        for (int64_t i = 0; i < ir; i++) {
            const int64_t r = ir0 + i;
            const float d = dt[r];
            // This is softplus, which keeps the step positive. Above 20 the result differs from d
            // by less than float precision can show, and returning d avoids an overflow of expf
            // for large inputs.
            const float dsp = d <= 20.0f ? log1pf(expf(d)) : d;
            const float x_dt = x[r] * dsp;
            const float * A = (const float *) ((const char *) src3->data + r * src3->nb[1]);
            float sum = 0.0f;
            for (int64_t j = 0; j < nc; j++) {
                // The old state is scaled by exp(dsp * A) and the input is added. For d = 0, dsp
                // is about 0.693; with A = -1 the factor is 0.5, so an old state of 2, B = 1 and x
                // = 1 give 1 + 0.693 = 1.693. A belongs to the channel, B and C to the token.
                const float state = S0[i * nc + j] * expf(dsp * A[j]) + B[j] * x_dt;
                sum = sum + state * C[j];
                S[i * nc + j] = state;
            }
            y[r] = sum;
        }

        // Runs after the channel loop, once S holds the token's complete new state; the copy
        // covers just this thread's channels, so threads do not write to each other's ranges.
        for (int32_t k = 1; k < n_kv; k++) {
            const int32_t seq = sq[k];
            if (seq < 0 || seq >= n_kv) {
                break;
            }
            memcpy(states + seq * nc * nr + ir0 * nc, S, ir * nc * sizeof(float));
        }
    }
}

} // namespace GGML_NS
