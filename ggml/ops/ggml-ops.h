#pragma once

// What every operation constructor, kernel and graph routine shares: the
// parameter-word encoding and the shape predicates the constructors assert.

#include "ggml-impl.h"

#include <initializer_list>

namespace GGML_NS {

static inline void set_op_params(struct ggml_tensor * tensor, const void * params, size_t params_size) {
    GGML_ASSERT(tensor != NULL); // a constructor whose result could not be created stops here
    GGML_ASSERT(params_size <= GGML_MAX_OP_PARAMS);
    memcpy(tensor->op_params, params, params_size);
}

static inline int32_t get_op_params_i32(const struct ggml_tensor * tensor, uint32_t i) {
    GGML_ASSERT(i < GGML_MAX_OP_PARAMS / sizeof(int32_t));
    return tensor->op_params[i];
}

static inline float get_op_params_f32(const struct ggml_tensor * tensor, uint32_t i) {
    GGML_ASSERT(i < GGML_MAX_OP_PARAMS / sizeof(float));
    return ggml_bits_float(tensor->op_params[i]);
}

static inline void set_op_params_i32(struct ggml_tensor * tensor, uint32_t i, int32_t value) {
    GGML_ASSERT(i < GGML_MAX_OP_PARAMS / sizeof(int32_t));
    tensor->op_params[i] = value;
}

static inline void set_op_params_f32(struct ggml_tensor * tensor, uint32_t i, float value) {
    GGML_ASSERT(i < GGML_MAX_OP_PARAMS / sizeof(float));
    tensor->op_params[i] = ggml_float_bits(value);
}

// 64-bit values (byte offsets, function and user pointers) take two words,
// low half first.
static inline void set_op_params_u64(struct ggml_tensor * tensor, uint32_t i, uint64_t value) {
    GGML_ASSERT(i + 1 < GGML_MAX_OP_PARAMS / sizeof(int32_t));
    tensor->op_params[i]     = (int32_t) (uint32_t) (value & 0xffffffffu);
    tensor->op_params[i + 1] = (int32_t) (uint32_t) (value >> 32);
}

static inline uint64_t get_op_params_u64(const struct ggml_tensor * tensor, uint32_t i) {
    GGML_ASSERT(i + 1 < GGML_MAX_OP_PARAMS / sizeof(int32_t));
    return (uint64_t) (uint32_t) tensor->op_params[i] | ((uint64_t) (uint32_t) tensor->op_params[i + 1] << 32);
}

// Same type, sizes and strides: one can be copied byte for byte into the other.
static inline bool ggml_are_same_layout(const struct ggml_tensor * a, const struct ggml_tensor * b) {
    if (a->type != b->type) {
        return false;
    }
    for (int i = 0; i < GGML_MAX_DIMS; i++) {
        if (a->ne[i] != b->ne[i] || a->nb[i] != b->nb[i]) {
            return false;
        }
    }
    return true;
}

static inline bool ggml_can_repeat(const struct ggml_tensor * t0, const struct ggml_tensor * t1) {
    return (ggml_is_empty(t0) && ggml_is_empty(t1)) ||
           (!ggml_is_empty(t0) &&
            (t1->ne[0] % t0->ne[0] == 0) &&
            (t1->ne[1] % t0->ne[1] == 0) &&
            (t1->ne[2] % t0->ne[2] == 0) &&
            (t1->ne[3] % t0->ne[3] == 0));
}

static inline bool ggml_can_repeat_rows(const struct ggml_tensor * t0, const struct ggml_tensor * t1) {
    return (t0->ne[0] == t1->ne[0]) && ggml_can_repeat(t0, t1);
}

static inline bool ggml_is_padded_1d(const struct ggml_tensor * tensor) {
    return tensor->nb[0] == ggml_type_size(tensor->type) &&
           tensor->nb[2] == tensor->nb[1] * tensor->ne[1] &&
           tensor->nb[3] == tensor->nb[2] * tensor->ne[2];
}

// Rows may lie at any distance from each other, but elements are adjacent
// and dimensions 1 to 3 follow each other row after row.
static inline bool ggml_is_contiguous_except_dim_1(const struct ggml_tensor * tensor) {
    return ggml_is_padded_1d(tensor);
}

// An operand without planes cannot be broadcast (and would divide by zero).
static inline bool ggml_can_mul_mat(const struct ggml_tensor * t0, const struct ggml_tensor * t1) {
    return (t0->ne[0] == t1->ne[0]) && t0->ne[2] > 0 && t0->ne[3] > 0 &&
           (t1->ne[2] % t0->ne[2] == 0) &&
           (t1->ne[3] % t0->ne[3] == 0);
}

static inline bool ggml_can_out_prod(const struct ggml_tensor * t0, const struct ggml_tensor * t1) {
    return (t0->ne[1] == t1->ne[1]) && t0->ne[2] > 0 && t0->ne[3] > 0 &&
           (t1->ne[2] % t0->ne[2] == 0) &&
           (t1->ne[3] % t0->ne[3] == 0);
}

// The steps every operation constructor shares. A constructor checks its
// operands, decides with op_any_grad whether the result carries a gradient,
// makes the result (op_new_result or a view of its own), writes its
// parameter words and ends with op_finish.

// Whether one of the operands carries a gradient; null operands (optional
// sources) are skipped.
static inline bool op_any_grad(std::initializer_list<const struct ggml_tensor *> operands) {
    for (const struct ggml_tensor * t : operands) {
        if (t != NULL && t->grad != NULL) {
            return true;
        }
    }
    return false;
}

// Operations without a backward rule stop with "false" when an operand
// carries a gradient.
static inline void op_refuse_grad(std::initializer_list<const struct ggml_tensor *> operands) {
    if (op_any_grad(operands)) {
        GGML_ASSERT(false);
    }
}

// Stops with "tensor != NULL" when the context could not supply a tensor
// (the tensor constructor has already reported why).
static inline struct ggml_tensor * op_checked(struct ggml_tensor * tensor) {
    GGML_ASSERT(tensor != NULL);
    return tensor;
}

// A new tensor of a's type and sizes, or for an in-place form a view of a
// named "%s (view)".
static inline struct ggml_tensor * op_new_result(struct ggml_context * ctx, struct ggml_tensor * a, bool inplace) {
    return op_checked(inplace ? ggml_view_tensor(ctx, a) : ggml_dup_tensor(ctx, a));
}

// Sets the operation, creates the gradient tensor (a new tensor of the
// result's type and sizes) for a gradient-carrying node, fills the source
// slots from slot 0 upward and returns the result.
static inline struct ggml_tensor * op_finish(struct ggml_context * ctx, struct ggml_tensor * result, enum ggml_op op,
                                             bool is_node, std::initializer_list<struct ggml_tensor *> srcs) {
    GGML_ASSERT(srcs.size() <= GGML_MAX_SRC);
    result->op   = op;
    result->grad = is_node ? op_checked(ggml_dup_tensor(ctx, result)) : NULL;
    int i = 0;
    for (struct ggml_tensor * s : srcs) {
        result->src[i++] = s;
    }
    return result;
}

// The rotary parameter words shared by ROPE and ROPE_BACK:
// 0 unused (always 0), 1 n_dims, 2 mode, 3 n_ctx, 4 n_orig_ctx,
// 5 freq_base, 6 freq_scale, 7 ext_factor, 8 attn_factor, 9 beta_fast,
// 10 beta_slow, 11 xpos_base (floats), 12 xpos_down (0 or 1).
struct rope_words {
    int   n_dims;
    int   mode;
    int   n_ctx;
    int   n_orig_ctx;
    float freq_base;
    float freq_scale;
    float ext_factor;
    float attn_factor;
    float beta_fast;
    float beta_slow;
    float xpos_base;
    bool  xpos_down;
};

static inline void rope_set_words(struct ggml_tensor * result, const rope_words & w) {
    int32_t params[13] = { 0, w.n_dims, w.mode, w.n_ctx, w.n_orig_ctx };
    params[5]  = ggml_float_bits(w.freq_base);
    params[6]  = ggml_float_bits(w.freq_scale);
    params[7]  = ggml_float_bits(w.ext_factor);
    params[8]  = ggml_float_bits(w.attn_factor);
    params[9]  = ggml_float_bits(w.beta_fast);
    params[10] = ggml_float_bits(w.beta_slow);
    params[11] = ggml_float_bits(w.xpos_base);
    params[12] = w.xpos_down ? 1 : 0;
    set_op_params(result, params, sizeof(params));
}

static inline rope_words rope_get_words(const struct ggml_tensor * t) {
    rope_words w;
    w.n_dims      = get_op_params_i32(t, 1);
    w.mode        = get_op_params_i32(t, 2);
    w.n_ctx       = get_op_params_i32(t, 3);
    w.n_orig_ctx  = get_op_params_i32(t, 4);
    w.freq_base   = get_op_params_f32(t, 5);
    w.freq_scale  = get_op_params_f32(t, 6);
    w.ext_factor  = get_op_params_f32(t, 7);
    w.attn_factor = get_op_params_f32(t, 8);
    w.beta_fast   = get_op_params_f32(t, 9);
    w.beta_slow   = get_op_params_f32(t, 10);
    w.xpos_base   = get_op_params_f32(t, 11);
    w.xpos_down   = (t->op_params[12] & 0xff) != 0; // a truth value in the slot's first byte
    return w;
}

} // namespace GGML_NS
