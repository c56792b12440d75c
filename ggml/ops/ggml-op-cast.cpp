// The conversion constructor: a copy of a tensor into a new one of another
// type, as one CPY node.

#include "ggml-ops.h"

using namespace GGML_NS;

extern "C" {

// The new tensor is its own destination, hence its own source 1.
struct ggml_tensor * ggml_cast(struct ggml_context * ctx, struct ggml_tensor * a, enum ggml_type type) {
    struct ggml_tensor * result = op_checked(ggml_new_tensor(ctx, type, GGML_MAX_DIMS, a->ne));
    tensor_name_join(result, a->name, " (copy)");

    return op_finish(ctx, result, GGML_OP_CPY, false, {a, result});
}

} // extern "C"
