// The nodes the offload's routines do not take whose operands or result
// live in device memory, which the v3 CPU kernels cannot reach: the kernel
// runs on host copies. The device operands are copied back (a weight split
// over the devices gathered from all of them), the kernel's passes run on
// one thread, and a result placed on the GPU goes back up into the memory
// it names (an in-place result into that of the operand it updates, the
// rows of a split weight to their devices).

#include "ggml-v3-cuda-common.cuh"

#include <cstring>
#include <vector>

namespace ggml_v3_cuda {

namespace {

bool on_device(const struct ggml_v3_tensor * t) {
    return t->backend == GGML_V3_BACKEND_GPU || t->backend == GGML_V3_BACKEND_GPU_SPLIT;
}

} // namespace

bool ggml_v3_cuda_in_device_memory(const struct ggml_v3_tensor * tensor) {
    if (on_device(tensor)) {
        return true;
    }
    for (const struct ggml_v3_tensor * src : tensor->src) {
        if (src != nullptr && on_device(src)) {
            return true;
        }
    }
    return false;
}

void ggml_v3_cuda_compute_on_host(const struct ggml_v3_compute_params * params, struct ggml_v3_tensor * tensor) {
    // the node as the CPU sees it: every source in host memory
    struct ggml_v3_tensor node = *tensor;
    struct ggml_v3_tensor srcs[GGML_V3_MAX_SRC];
    std::vector<unsigned char> bytes[GGML_V3_MAX_SRC];
    // the device operand whose memory the result shares, if any
    int shared = -1;
    for (int i = 0; i < GGML_V3_MAX_SRC; ++i) {
        const struct ggml_v3_tensor * src = tensor->src[i];
        if (src == nullptr || !on_device(src)) {
            continue;
        }
        bytes[i].resize(ggml_v3_nbytes(src));
        ggml_v3_cuda_copy_to_host(src, bytes[i].data());
        srcs[i] = *src;
        srcs[i].backend = GGML_V3_BACKEND_CPU;
        srcs[i].extra = nullptr;
        srcs[i].data = bytes[i].data();
        node.src[i] = &srcs[i];
        if (shared < 0 && tensor->data != nullptr && src->data == tensor->data &&
            ggml_v3_nbytes(src) >= ggml_v3_nbytes(tensor)) {
            shared = i;
        }
    }
    // the result in its operand's copy, else where the CPU would write it
    // (a result placed in device memory alone in a block of its own)
    std::vector<unsigned char> result;
    if (shared >= 0) {
        node.data = bytes[shared].data();
    } else if (tensor->data == nullptr) {
        result.resize(ggml_v3_nbytes(tensor));
        node.data = result.data();
    }
    node.backend = GGML_V3_BACKEND_CPU;
    node.extra = nullptr;

    // every kernel does nothing in the passes its operation lacks
    struct ggml_v3_compute_params p = *params;
    p.ith = 0;
    p.nth = 1;
    for (const enum ggml_v3_task_type type : { GGML_V3_TASK_INIT, GGML_V3_TASK_COMPUTE, GGML_V3_TASK_FINALIZE }) {
        p.type = type;
        ggml_v3_compute_forward(&p, &node);
    }

    if (on_device(tensor)) {
        if (shared >= 0) {
            ggml_v3_cuda_copy_from_host(tensor->src[shared], node.data);
        } else {
            ggml_v3_cuda_copy_from_host(tensor, node.data);
        }
    } else if (shared >= 0) {
        memcpy(tensor->data, node.data, ggml_v3_nbytes(tensor));
    }
}

} // namespace ggml_v3_cuda
