// Rotary position embedding, the YaRN correction range, ALiBi and clamp.

#include "ggml-ops.h"

#include <math.h>

using namespace GGML_NS;

namespace GGML_NS {

// Records graph nodes for rotary embedding, its reverse, ALiBi and clamp, and computes the YaRN
// correction range directly. The forward rope forms gather their settings in a rope_words value
// and pass through rope_impl, which checks the positions, creates the result and stores the words
// before op_finish. The reverse form fills the same structure itself. ALiBi and clamp work on a's
// own data and therefore refuse gradients before they create a result.
static void rope_check_positions(const struct ggml_tensor * a, const struct ggml_tensor * b) {
    // one I32 position per entry of a's token dimension
    GGML_ASSERT(ggml_is_vector(b));
    GGML_ASSERT(b->type == GGML_TYPE_I32);
    GGML_ASSERT(a->ne[2] == b->ne[0]);
}

// The settings arrive complete in w, so the plain, custom and xPos forms differ only in how they
// fill it and in the in-place flag. The positions in b stay a source of the node.
static struct ggml_tensor * rope_impl(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                                      const rope_words & w, bool inplace) {
    rope_check_positions(a, b);

    // the positions are integers: only a is differentiated, in every form
    const bool is_node = op_any_grad({ a });

    struct ggml_tensor * result = op_new_result(ctx, a, inplace);

    rope_set_words(result, w);

    return op_finish(ctx, result, GGML_OP_ROPE, is_node, { a, b });
}

// What the plain forms leave at their defaults: no YaRN, no xPos.
static rope_words rope_default_words(int n_dims, int mode, int n_ctx) {
    // The initialiser is positional, in the order spelled out in rope_custom_words. Swapping two
    // neighbouring floats still compiles, so a new field in rope_words means rechecking each such
    // list.
    return { n_dims, mode, n_ctx, 0, 10000.0f, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, false };
}

// Takes the YaRN settings from the caller and leaves the last two fields, the xPos base and
// direction, switched off.
static rope_words rope_custom_words(int n_dims, int mode, int n_ctx, int n_orig_ctx, float freq_base,
                                    float freq_scale, float ext_factor, float attn_factor, float beta_fast,
                                    float beta_slow) {
    return { n_dims,     mode,        n_ctx,     n_orig_ctx, freq_base, freq_scale,
             ext_factor, attn_factor, beta_fast, beta_slow,  0.0f,      false };
}

} // namespace GGML_NS

extern "C" {

struct ggml_tensor * ggml_rope(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b, int n_dims,
                               int mode, int n_ctx) {
    return rope_impl(ctx, a, b, rope_default_words(n_dims, mode, n_ctx), false);
}

struct ggml_tensor * ggml_rope_inplace(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                                       int n_dims, int mode, int n_ctx) {
    return rope_impl(ctx, a, b, rope_default_words(n_dims, mode, n_ctx), true);
}

struct ggml_tensor * ggml_rope_custom(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                                      int n_dims, int mode, int n_ctx, int n_orig_ctx, float freq_base,
                                      float freq_scale, float ext_factor, float attn_factor, float beta_fast,
                                      float beta_slow) {
    const rope_words w = rope_custom_words(n_dims, mode, n_ctx, n_orig_ctx, freq_base, freq_scale, ext_factor,
                                           attn_factor, beta_fast, beta_slow);
    return rope_impl(ctx, a, b, w, false);
}

struct ggml_tensor * ggml_rope_custom_inplace(struct ggml_context * ctx, struct ggml_tensor * a,
                                              struct ggml_tensor * b, int n_dims, int mode, int n_ctx,
                                              int n_orig_ctx, float freq_base, float freq_scale, float ext_factor,
                                              float attn_factor, float beta_fast, float beta_slow) {
    const rope_words w = rope_custom_words(n_dims, mode, n_ctx, n_orig_ctx, freq_base, freq_scale, ext_factor,
                                           attn_factor, beta_fast, beta_slow);
    return rope_impl(ctx, a, b, w, true);
}

// Starts from the plain defaults with mode and context size 0, then sets the two xPos fields. It
// overwrites a.
struct ggml_tensor * ggml_rope_xpos_inplace(struct ggml_context * ctx, struct ggml_tensor * a,
                                            struct ggml_tensor * b, int n_dims, float base, bool down) {
    rope_words w = rope_default_words(n_dims, 0, 0);
    w.xpos_base  = base;
    w.xpos_down  = down;
    return rope_impl(ctx, a, b, w, true);
}

// Takes the full set of settings, xPos included, because the reverse rotation has to use the same
// values as the forward node it belongs to.
struct ggml_tensor * ggml_rope_back(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                                    int n_dims, int mode, int n_ctx, int n_orig_ctx, float freq_base,
                                    float freq_scale, float ext_factor, float attn_factor, float beta_fast,
                                    float beta_slow, float xpos_base, bool xpos_down) {
    rope_check_positions(a, b);
    // Tests one bit, so mode 4 and mode 5 are both refused while 0 and 2 pass. The string is
    // always true and serves only to show up in the failure message.
    GGML_ASSERT((mode & 4) == 0 && "ggml_rope_back() for ChatGLM not implemented yet");

    // A new tensor is made, so the incoming gradient in a is left unchanged.
    struct ggml_tensor * result = op_new_result(ctx, a, false);

    const rope_words w = { n_dims,     mode,        n_ctx,     n_orig_ctx, freq_base, freq_scale,
                           ext_factor, attn_factor, beta_fast, beta_slow,  xpos_base, xpos_down };
    rope_set_words(result, w);

    return op_finish(ctx, result, GGML_OP_ROPE_BACK, false, { a, b });
}

// Writes the first and last dimension of the correction range to dims. With n_dims 128, n_orig_ctx
// 4096, freq_base 10000, beta_fast 32 and beta_slow 1, the raw values are about 20.9 and 45.03,
// which become 20 and 46.
void ggml_rope_yarn_corr_dims(int n_dims, int n_orig_ctx, float freq_base, float beta_fast, float beta_slow,
                              float dims[2]) {
    // The dimension whose wavelength makes r full turns over the training
    // context is n_dims * ln(n_orig_ctx / (2 pi r)) / (2 ln(freq_base)).
    const float x     = (float) n_orig_ctx * 0.15915494f;
    const float log_b = logf(freq_base);
    const float half  = (float) n_dims * 0.5f;
    // Rounding the start down and the end up widens the range to whole dimensions, so no part of
    // it is cut off.
    const float start = floorf(half * logf(x / beta_fast) / log_b);
    const float end   = ceilf(logf(x / beta_slow) * half / log_b);
    dims[0] = fmaxf(0.0f, start); // fmaxf also turns a NaN start into 0
    // fminf returns its other operand when one is NaN, so without the explicit test a NaN end
    // would turn into n_dims - 1. The generation flag decides whether the NaN is kept instead.
    dims[1] = GGML_GEN_YARN_END_KEEPS_NAN && isnan(end) ? end : fminf((float) (n_dims - 1), end);
}

struct ggml_tensor * ggml_alibi(struct ggml_context * ctx, struct ggml_tensor * a, int n_past, int n_head,
                                float bias_max) {
    GGML_ASSERT(n_past >= 0);

    op_refuse_grad({ a });

    // the kernel adds the bias to a's own data
    struct ggml_tensor * result = op_new_result(ctx, a, true);

    // The third word is left for the float. Assigning bias_max straight to an int32_t would
    // convert it, turning 8.5 into 8, so its bit pattern is stored instead.
    int32_t params[3] = { n_past, n_head };
    params[2] = ggml_float_bits(bias_max);
    set_op_params(result, params, sizeof(params));

    return op_finish(ctx, result, GGML_OP_ALIBI, false, { a });
}

// Although the name has no inplace suffix, a is overwritten; a caller that still needs the
// unlimited values must copy them first.
struct ggml_tensor * ggml_clamp(struct ggml_context * ctx, struct ggml_tensor * a, float min, float max) {
    op_refuse_grad({ a });

    // the kernel limits a's own data
    struct ggml_tensor * result = op_new_result(ctx, a, true);

    const float params[] = { min, max };
    set_op_params(result, params, sizeof(params));

    return op_finish(ctx, result, GGML_OP_CLAMP, false, { a });
}

} // extern "C"
