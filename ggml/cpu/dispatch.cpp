// The node dispatcher: the kernel column of the operation table. An
// operation code outside the table stops the program instead of leaving its
// result unwritten.

#include "compute.h"

namespace GGML_NS {

namespace {

const ggml_kernel_t OP_KERNELS[] = {
#define GGML_OP(code, name, symbol, tasks, passes, kernel, work) kernel,
#include GGML_OP_TABLE
#undef GGML_OP
};
static_assert(sizeof(OP_KERNELS) / sizeof(OP_KERNELS[0]) == GGML_OP_COUNT, "one kernel per operation");

} // namespace

void ggml_compute_node(const struct ggml_compute_params * params, struct ggml_tensor * tensor) {
    GGML_ASSERT(params);
#if GGML_GEN_OFFLOAD_SEAM
    // the legacy offload may keep operands in device memory, which the CPU
    // kernels cannot read
    GGML_ASSERT(tensor->src[0] == NULL || tensor->src[0]->backend == GGML_BACKEND_TYPE_CPU);
    GGML_ASSERT(tensor->src[1] == NULL || tensor->src[1]->backend == GGML_BACKEND_TYPE_CPU);
#endif
    if ((unsigned) tensor->op >= (unsigned) GGML_OP_COUNT) {
        GGML_ASSERT(false);
    }
    // views and reshapes share their source's data: nothing to compute
    const ggml_kernel_t kernel = OP_KERNELS[tensor->op];
    if (kernel != nullptr) {
        kernel(params, tensor);
    }
}

} // namespace GGML_NS
