// The current generation's MUL_MAT_ID: the experts stacked in one 3-D
// tensor as [ne00, ne01, n_as], b the rows of each (slot, token), ids the
// I32 expert of each slot of each token.

#include "ggml-ops.h"

using namespace GGML_NS;

extern "C" {

struct ggml_tensor * ggml_mul_mat_id(struct ggml_context * ctx, struct ggml_tensor * as, struct ggml_tensor * b,
                                     struct ggml_tensor * ids) {
    GGML_ASSERT(!ggml_is_transposed(as));
    GGML_ASSERT(ids->type == GGML_TYPE_I32);
    GGML_ASSERT(as->ne[3] == 1);
    GGML_ASSERT(b->ne[3] == 1);
    GGML_ASSERT(ids->ne[2] == 1 && ids->ne[3] == 1);
    GGML_ASSERT(ids->ne[1] == b->ne[2]);
    GGML_ASSERT(as->ne[0] == b->ne[0]);
    // an empty b would make the next check divide by zero
    GGML_ASSERT(b->ne[1] > 0);
    GGML_ASSERT(ids->ne[0] % b->ne[1] == 0);

    // the expert indices are not differentiated
    const bool is_node = op_any_grad({ as, b });

    const int64_t ne[4] = { as->ne[1], ids->ne[0], b->ne[2], 1 };
    struct ggml_tensor * result = op_checked(ggml_new_tensor(ctx, GGML_TYPE_F32, 4, ne));

    return op_finish(ctx, result, GGML_OP_MUL_MAT_ID, is_node, { as, b, ids });
}

} // extern "C"
