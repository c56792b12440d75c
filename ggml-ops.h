/*
 * Packs an operation's small arguments into the fixed op_params words of its result tensor, reads
 * them back, and tests whether the shapes of two tensors fit together. Setter and getter must
 * agree on word index and kind, because the words carry no type tag: a float read through the
 * integer getter comes out as its raw word. Word indexes are checked by GGML_ASSERT, while the
 * shape predicates just return a bool and leave the reaction to the caller.
 */
#pragma once

// What every operation constructor, kernel and graph routine shares: the
// parameter-word encoding and the shape predicates the constructors assert.

#include "ggml-impl.h"

namespace GGML_NS {

static inline void set_op_params(struct ggml_tensor * tensor, const void * params, size_t params_size) {
    GGML_ASSERT(tensor != NULL); // a constructor whose result could not be created stops here
    // The limit is 64 bytes, which is sixteen 32-bit words; words past params_size keep their
    // earlier content.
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
    // Both words must be in range, so with sixteen of them the last usable i is 14.
    GGML_ASSERT(i + 1 < GGML_MAX_OP_PARAMS / sizeof(int32_t));
    tensor->op_params[i]     = (int32_t) (uint32_t) (value & 0xffffffffu);
    tensor->op_params[i + 1] = (int32_t) (uint32_t) (value >> 32);
}

static inline uint64_t get_op_params_u64(const struct ggml_tensor * tensor, uint32_t i) {
    GGML_ASSERT(i + 1 < GGML_MAX_OP_PARAMS / sizeof(int32_t));
    // The cast to uint32_t comes before the widening because the words are signed: a low word of
    // 0xffffffff is -1 and would otherwise fill the upper half with ones.
    return (uint64_t) (uint32_t) tensor->op_params[i] | ((uint64_t) (uint32_t) tensor->op_params[i + 1] << 32);
}

static inline bool ggml_can_repeat(const struct ggml_tensor * t0, const struct ggml_tensor * t1) {
    // True when whole copies of t0 tile t1: {2,1,1,1} fits {6,4,1,1}. Emptiness is tested first,
    // so no remainder is taken by a zero dimension.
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
    // nb[1] is not checked, so rows may end in a gap: float rows of 3 elements with nb[1] = 16
    // pass if nb[2] and nb[3] follow from it.
    return tensor->nb[0] == ggml_type_size(tensor->type) &&
           tensor->nb[2] == tensor->nb[1] * tensor->ne[1] &&
           tensor->nb[3] == tensor->nb[2] * tensor->ne[2];
}

static inline bool ggml_can_mul_mat(const struct ggml_tensor * t0, const struct ggml_tensor * t1) {
    // Broadcasting goes one way: a single t0 matrix can serve 4 matrices of t1, not the reverse.
    return (t0->ne[0] == t1->ne[0]) &&
           (t1->ne[2] % t0->ne[2] == 0) &&
           (t1->ne[3] % t0->ne[3] == 0);
}

static inline bool ggml_can_out_prod(const struct ggml_tensor * t0, const struct ggml_tensor * t1) {
    return (t0->ne[1] == t1->ne[1]) &&
           (t1->ne[2] % t0->ne[2] == 0) &&
           (t1->ne[3] % t0->ne[3] == 0);
}

} // namespace GGML_NS
