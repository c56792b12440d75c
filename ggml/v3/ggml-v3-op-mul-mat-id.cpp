// The third generation's MUL_MAT_ID: row j of the matrix b times the
// candidate as[k], k the value in column id of row j of ids; the candidates
// follow ids and b as sources. Compiled under the v3 names, as the shared
// constructors are (ggml/v3/CMakeLists.txt).

#include "ggml-ops.h"

using namespace GGML_NS;

extern "C" {

struct ggml_tensor * ggml_mul_mat_id(struct ggml_context * ctx, struct ggml_tensor * const as[], int n_as,
                                     struct ggml_tensor * ids, int id, struct ggml_tensor * b) {
    GGML_ASSERT(ids->type == GGML_TYPE_I32);
    GGML_ASSERT(ids->ne[2] == 1 && ids->ne[3] == 1);
    GGML_ASSERT(ids->ne[1] == b->ne[1]);
    GGML_ASSERT(ids->ne[2] == b->ne[2] && ids->ne[3] == b->ne[3]);
    GGML_ASSERT(n_as > 0 && n_as <= GGML_MAX_SRC - 2);
    GGML_ASSERT(id >= 0 && id < ids->ne[0]);

    const bool is_node = op_any_grad({ as[0], b });

    const int64_t ne[4] = { as[0]->ne[1], b->ne[1], b->ne[2], b->ne[3] };
    struct ggml_tensor * result = op_checked(ggml_new_tensor(ctx, GGML_TYPE_F32, 4, ne));

    const int32_t params[] = { id, n_as };
    set_op_params(result, params, sizeof(params));

    result = op_finish(ctx, result, GGML_OP_MUL_MAT_ID, is_node, { ids, b });
    for (int i = 0; i < n_as; i++) {
        struct ggml_tensor * a = as[i];
        GGML_ASSERT(ggml_are_same_shape(as[0], a));
        GGML_ASSERT(ggml_can_mul_mat(a, b));
        GGML_ASSERT(!ggml_is_transposed(a));
        result->src[i + 2] = a;
    }
    return result;
}

} // extern "C"
