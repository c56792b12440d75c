// Constructors of the unary activations, the nodes that call functions
// supplied by the caller, the cross-entropy loss, and parameter marking.

#include "ggml-ops.h"

namespace GGML_NS {

// Records nodes for the unary activations, for functions supplied by the caller and for the
// cross-entropy loss, and marks tensors as trainable parameters. The public functions are mostly
// wrappers: activations go through unary_impl, callbacks through map_f32_impl or map_custom_impl,
// which pack the choice of function into the result's parameter words. In these three helpers an
// in-place result never counts as a differentiable node, since its input is overwritten. Whether a
// node needs a gradient is settled while it is built, so ggml_set_param has to come before the
// operations that use the parameter.
static struct ggml_tensor * unary_impl(struct ggml_context * ctx, struct ggml_tensor * a, enum ggml_unary_op op,
                                       bool inplace) {
    const bool is_node = !inplace && op_any_grad({a});

    struct ggml_tensor * result = op_new_result(ctx, a, inplace);
    // The activations share the single op code GGML_OP_UNARY, and word 0 tells the kernel which
    // one to apply.
    set_op_params_i32(result, 0, (int32_t) op);

    return op_finish(ctx, result, GGML_OP_UNARY, is_node, {a});
}

// A template because each callback type is a different pointer type. The pointer goes through
// uintptr_t and is then widened to 64 bits, so it fills two parameter words on 32-bit platforms
// too. The stored address has meaning only inside the running process.
template <typename F>
static uint64_t fn_bits(F fun) {
    return (uint64_t) reinterpret_cast<uintptr_t>(fun);
}

// MAP_UNARY, MAP_BINARY and MAP_CUSTOMn_F32 keep only the function, in
// words 0-1.
static struct ggml_tensor * map_f32_impl(struct ggml_context * ctx, enum ggml_op op, uint64_t fun, bool inplace,
                                         struct ggml_tensor * a, struct ggml_tensor * b = NULL,
                                         struct ggml_tensor * c = NULL) {
    // Operands that a form does not have arrive as null, so the lists given to op_any_grad and
    // op_finish have three entries for one, two or three inputs.
    const bool is_node = !inplace && op_any_grad({a, b, c});

    struct ggml_tensor * result = op_new_result(ctx, a, inplace);
    // The 64-bit address covers words 0 and 1. The op code tells the kernel which signature to
    // cast it back to, so op and callback type must be changed together.
    set_op_params_u64(result, 0, fun);

    return op_finish(ctx, result, op, is_node, {a, b, c});
}

// MAP_CUSTOM1..3: function in words 0-1, thread count in word 2, word 3
// zero, user data in words 4-5.
static struct ggml_tensor * map_custom_impl(struct ggml_context * ctx, enum ggml_op op, uint64_t fun, int n_tasks,
                                            void * userdata, bool inplace, struct ggml_tensor * a,
                                            struct ggml_tensor * b = NULL, struct ggml_tensor * c = NULL) {
    // Either the special value GGML_N_TASKS_MAX or a positive thread count is accepted; 0 and
    // other negative counts stop here.
    GGML_ASSERT(n_tasks == GGML_N_TASKS_MAX || n_tasks > 0);

    const bool is_node = !inplace && op_any_grad({a, b, c});

    struct ggml_tensor * result = op_new_result(ctx, a, inplace);
    set_op_params_u64(result, 0, fun);
    set_op_params_i32(result, 2, n_tasks);
    // Word 3 is the gap between the 4-byte count and the pointer that begins at word 4, byte 16.
    // Writing it leaves none of the first six words unset.
    set_op_params_i32(result, 3, 0);
    // Only the address is stored, so the object behind userdata must stay alive until the graph
    // has finished running. A null pointer is accepted.
    set_op_params_u64(result, 4, (uint64_t) reinterpret_cast<uintptr_t>(userdata));

    return op_finish(ctx, result, op, is_node, {a, b, c});
}

} // namespace GGML_NS

using namespace GGML_NS;

extern "C" {

// The general form behind the named activations; a new tensor receives the result and the gradient
// can flow back to a.
struct ggml_tensor * ggml_unary(struct ggml_context * ctx, struct ggml_tensor * a, enum ggml_unary_op op) {
    return unary_impl(ctx, a, op, false);
}

// Overwrites a and drops the gradient without an error, so it does not belong on a path that is
// being trained.
struct ggml_tensor * ggml_unary_inplace(struct ggml_context * ctx, struct ggml_tensor * a, enum ggml_unary_op op) {
    return unary_impl(ctx, a, op, true);
}

// The name is pasted twice, in lower case for the function and in upper case for the enum value:
// (abs, ABS) yields ggml_abs, which passes GGML_UNARY_OP_ABS to ggml_unary.
#define LANTERN_UNARY_FORMS(name, OP)                                                                    \
    struct ggml_tensor * ggml_##name(struct ggml_context * ctx, struct ggml_tensor * a) {                 \
        return ggml_unary(ctx, a, GGML_UNARY_OP_##OP);                                                    \
    }

// Same pasting with a suffix: (abs, ABS) yields ggml_abs_inplace. It is a separate macro so that
// an activation can have one form without the other.
#define LANTERN_UNARY_INPLACE_FORMS(name, OP)                                                            \
    struct ggml_tensor * ggml_##name##_inplace(struct ggml_context * ctx, struct ggml_tensor * a) {       \
        return ggml_unary_inplace(ctx, a, GGML_UNARY_OP_##OP);                                            \
    }

// The two lists below name the same activations. An entry added to the first alone gets no
// in-place form.
LANTERN_UNARY_FORMS(abs,         ABS)
LANTERN_UNARY_FORMS(sgn,         SGN)
LANTERN_UNARY_FORMS(neg,         NEG)
LANTERN_UNARY_FORMS(step,        STEP)
LANTERN_UNARY_FORMS(tanh,        TANH)
LANTERN_UNARY_FORMS(elu,         ELU)
LANTERN_UNARY_FORMS(relu,        RELU)
LANTERN_UNARY_FORMS(gelu,        GELU)
LANTERN_UNARY_FORMS(gelu_quick,  GELU_QUICK)
LANTERN_UNARY_FORMS(silu,        SILU)

LANTERN_UNARY_INPLACE_FORMS(abs,        ABS)
LANTERN_UNARY_INPLACE_FORMS(sgn,        SGN)
LANTERN_UNARY_INPLACE_FORMS(neg,        NEG)
LANTERN_UNARY_INPLACE_FORMS(step,       STEP)
LANTERN_UNARY_INPLACE_FORMS(tanh,       TANH)
LANTERN_UNARY_INPLACE_FORMS(elu,        ELU)
LANTERN_UNARY_INPLACE_FORMS(relu,       RELU)
LANTERN_UNARY_INPLACE_FORMS(gelu,       GELU)
LANTERN_UNARY_INPLACE_FORMS(gelu_quick, GELU_QUICK)
LANTERN_UNARY_INPLACE_FORMS(silu,       SILU)

#undef LANTERN_UNARY_FORMS
#undef LANTERN_UNARY_INPLACE_FORMS

struct ggml_tensor * ggml_map_unary_f32(struct ggml_context * ctx, struct ggml_tensor * a, ggml_unary_op_f32_t fun) {
    // The callback address becomes a plain number here, so from this point the compiler no longer
    // checks its signature.
    return map_f32_impl(ctx, GGML_OP_MAP_UNARY, fn_bits(fun), false, a);
}

struct ggml_tensor * ggml_map_unary_inplace_f32(struct ggml_context * ctx, struct ggml_tensor * a,
                                                ggml_unary_op_f32_t fun) {
    return map_f32_impl(ctx, GGML_OP_MAP_UNARY, fn_bits(fun), true, a);
}

struct ggml_tensor * ggml_map_binary_f32(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                                         ggml_binary_op_f32_t fun) {
    // The callback gets raw rows of floats from both operands at the same length, so there is no
    // broadcasting. The custom forms below make no such check, as their callbacks receive whole
    // tensors.
    GGML_ASSERT(ggml_are_same_shape(a, b));
    return map_f32_impl(ctx, GGML_OP_MAP_BINARY, fn_bits(fun), false, a, b);
}

struct ggml_tensor * ggml_map_binary_inplace_f32(struct ggml_context * ctx, struct ggml_tensor * a,
                                                 struct ggml_tensor * b, ggml_binary_op_f32_t fun) {
    GGML_ASSERT(ggml_are_same_shape(a, b));
    return map_f32_impl(ctx, GGML_OP_MAP_BINARY, fn_bits(fun), true, a, b);
}

// The _f32 custom forms store the callback alone. A callback that needs user data or a chosen
// thread count has to use the forms without that suffix.
struct ggml_tensor * ggml_map_custom1_f32(struct ggml_context * ctx, struct ggml_tensor * a,
                                          ggml_custom1_op_f32_t fun) {
    return map_f32_impl(ctx, GGML_OP_MAP_CUSTOM1_F32, fn_bits(fun), false, a);
}

struct ggml_tensor * ggml_map_custom1_inplace_f32(struct ggml_context * ctx, struct ggml_tensor * a,
                                                  ggml_custom1_op_f32_t fun) {
    return map_f32_impl(ctx, GGML_OP_MAP_CUSTOM1_F32, fn_bits(fun), true, a);
}

struct ggml_tensor * ggml_map_custom2_f32(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                                          ggml_custom2_op_f32_t fun) {
    return map_f32_impl(ctx, GGML_OP_MAP_CUSTOM2_F32, fn_bits(fun), false, a, b);
}

struct ggml_tensor * ggml_map_custom2_inplace_f32(struct ggml_context * ctx, struct ggml_tensor * a,
                                                  struct ggml_tensor * b, ggml_custom2_op_f32_t fun) {
    return map_f32_impl(ctx, GGML_OP_MAP_CUSTOM2_F32, fn_bits(fun), true, a, b);
}

struct ggml_tensor * ggml_map_custom3_f32(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                                          struct ggml_tensor * c, ggml_custom3_op_f32_t fun) {
    return map_f32_impl(ctx, GGML_OP_MAP_CUSTOM3_F32, fn_bits(fun), false, a, b, c);
}

// The in-place result lies over a; b and c are recorded as further sources and are not the target.
struct ggml_tensor * ggml_map_custom3_inplace_f32(struct ggml_context * ctx, struct ggml_tensor * a,
                                                  struct ggml_tensor * b, struct ggml_tensor * c,
                                                  ggml_custom3_op_f32_t fun) {
    return map_f32_impl(ctx, GGML_OP_MAP_CUSTOM3_F32, fn_bits(fun), true, a, b, c);
}

// With n_tasks above 1 the callback is run by several threads at once, each told its own index and
// the total, and must divide the work itself.
struct ggml_tensor * ggml_map_custom1(struct ggml_context * ctx, struct ggml_tensor * a, ggml_custom1_op_t fun,
                                      int n_tasks, void * userdata) {
    return map_custom_impl(ctx, GGML_OP_MAP_CUSTOM1, fn_bits(fun), n_tasks, userdata, false, a);
}

struct ggml_tensor * ggml_map_custom1_inplace(struct ggml_context * ctx, struct ggml_tensor * a,
                                              ggml_custom1_op_t fun, int n_tasks, void * userdata) {
    return map_custom_impl(ctx, GGML_OP_MAP_CUSTOM1, fn_bits(fun), n_tasks, userdata, true, a);
}

struct ggml_tensor * ggml_map_custom2(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                                      ggml_custom2_op_t fun, int n_tasks, void * userdata) {
    return map_custom_impl(ctx, GGML_OP_MAP_CUSTOM2, fn_bits(fun), n_tasks, userdata, false, a, b);
}

// Only a is overwritten, and the result has a's shape whatever the shape of b.
struct ggml_tensor * ggml_map_custom2_inplace(struct ggml_context * ctx, struct ggml_tensor * a,
                                              struct ggml_tensor * b, ggml_custom2_op_t fun, int n_tasks,
                                              void * userdata) {
    return map_custom_impl(ctx, GGML_OP_MAP_CUSTOM2, fn_bits(fun), n_tasks, userdata, true, a, b);
}

struct ggml_tensor * ggml_map_custom3(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                                      struct ggml_tensor * c, ggml_custom3_op_t fun, int n_tasks, void * userdata) {
    return map_custom_impl(ctx, GGML_OP_MAP_CUSTOM3, fn_bits(fun), n_tasks, userdata, false, a, b, c);
}

// Same parameter layout as the one- and two-operand forms; just the op code and the number of
// non-null sources differ.
struct ggml_tensor * ggml_map_custom3_inplace(struct ggml_context * ctx, struct ggml_tensor * a,
                                              struct ggml_tensor * b, struct ggml_tensor * c, ggml_custom3_op_t fun,
                                              int n_tasks, void * userdata) {
    return map_custom_impl(ctx, GGML_OP_MAP_CUSTOM3, fn_bits(fun), n_tasks, userdata, true, a, b, c);
}

// Reduces two tensors of equal shape to a single value of a's type. Both operands are asked about
// gradients, so either one can make the loss a differentiable node.
struct ggml_tensor * ggml_cross_entropy_loss(struct ggml_context * ctx, struct ggml_tensor * a,
                                             struct ggml_tensor * b) {
    GGML_ASSERT(ggml_are_same_shape(a, b));

    const bool is_node = op_any_grad({a, b});

    struct ggml_tensor * result = op_checked(ggml_new_tensor_1d(ctx, a->type, 1));
    return op_finish(ctx, result, GGML_OP_CROSS_ENTROPY_LOSS, is_node, {a, b});
}

// c is the incoming gradient of the loss, one element.
struct ggml_tensor * ggml_cross_entropy_loss_back(struct ggml_context * ctx, struct ggml_tensor * a,
                                                  struct ggml_tensor * b, struct ggml_tensor * c) {
    GGML_ASSERT(ggml_are_same_shape(a, b));
    GGML_ASSERT(ggml_is_scalar(c));

    // The result is shaped like a, since it is the gradient with respect to a; the one-element c
    // can be applied to it as a whole.
    struct ggml_tensor * result = op_new_result(ctx, a, false);
    return op_finish(ctx, result, GGML_OP_CROSS_ENTROPY_LOSS_BACK, false, {a, b, c});
}

// The flag is set before the check: a tensor refused here already carries it.
void ggml_set_param(struct ggml_context * ctx, struct ggml_tensor * tensor) {
    tensor_mark_param(tensor);

    // A tensor that already has a gradient is refused, so marking the same one twice stops here.
    GGML_ASSERT(tensor->grad == NULL);
    // The duplicate copies type and shape but not the values, so the gradient's contents are
    // undefined until something sets them.
    tensor->grad = op_checked(ggml_dup_tensor(ctx, tensor));
    // A tensor named weight gets a gradient named "weight (grad)", which ties the two together in
    // graph dumps.
    tensor_name_join(tensor->grad, tensor->name, " (grad)");
}

} // extern "C"
