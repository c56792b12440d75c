// Constructors of the generators of a diffusion model's time inputs: an
// evenly spaced float range and the sinusoidal timestep embedding.

#include "ggml-ops.h"

#include <math.h>

using namespace GGML_NS;

extern "C" {

struct ggml_tensor * ggml_arange(struct ggml_context * ctx, float start, float stop, float step) {
    GGML_ASSERT(stop > start);
    // a zero, negative or NaN step gives no finite positive count
    GGML_ASSERT(step > 0);

    const float steps = ceilf((stop - start) / step);
    // the count must be representable before it is converted
    GGML_ASSERT(steps < (float) INT64_MAX);

    struct ggml_tensor * result = op_checked(ggml_new_tensor_1d(ctx, GGML_TYPE_F32, (int64_t) steps));

    const float params[] = { start, stop, step };
    set_op_params(result, params, sizeof(params));

    return op_finish(ctx, result, GGML_OP_ARANGE, false, {});
}

struct ggml_tensor * ggml_timestep_embedding(struct ggml_context * ctx, struct ggml_tensor * timesteps, int dim,
                                             int max_period) {
    op_refuse_grad({ timesteps });

    // an odd width is padded to the next even one (computed in 64 bits so
    // the largest int does not overflow)
    const int64_t actual_dim = dim % 2 != 0 ? (int64_t) dim + 1 : (int64_t) dim;

    struct ggml_tensor * result =
        op_checked(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, actual_dim, timesteps->ne[0]));

    const int32_t params[] = { dim, max_period };
    set_op_params(result, params, sizeof(params));

    return op_finish(ctx, result, GGML_OP_TIMESTEP_EMBEDDING, false, { timesteps });
}

} // extern "C"
