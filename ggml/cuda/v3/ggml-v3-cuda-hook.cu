// The compute hook the v3 graph workers call before every node: which nodes
// the GPU takes, the staging of host operands for the element-wise and row
// operations, and peer access between the devices.

#include "ggml-v3-cuda-common.cuh"

namespace ggml_v3_cuda {

namespace {

bool peer_access_enabled = false;

bool on_device(const struct ggml_v3_tensor * t) {
    return t->backend == GGML_V3_BACKEND_GPU || t->backend == GGML_V3_BACKEND_GPU_SPLIT;
}

// Layout-only nodes share their source's memory.
void ggml_v3_cuda_nop(const struct ggml_v3_tensor * src0, const struct ggml_v3_tensor * src1,
                      struct ggml_v3_tensor * dst) {
    GGML_V3_UNUSED(src0);
    GGML_V3_UNUSED(src1);
    GGML_V3_UNUSED(dst);
}

// The entry point that runs `tensor` on the GPU, or null when the CPU
// computes it: operations without a GPU routine, and nodes the launchers
// would refuse where that is cheap to see, so that they never stop the
// process.
ggml_v3_cuda_func_t entry_point(struct ggml_v3_tensor * tensor) {
    switch (tensor->op) {
    case GGML_V3_OP_NONE:
    case GGML_V3_OP_RESHAPE:
    case GGML_V3_OP_VIEW:
    case GGML_V3_OP_PERMUTE:
    case GGML_V3_OP_TRANSPOSE:
        return ggml_v3_cuda_nop;
    default:
        return nullptr;
    }
}

// Peer mappings for small batches, where activations go between the devices
// directly; none above 128 columns.
void ggml_v3_cuda_set_peer_access(const int n_tokens) {
    const bool enable_peer_access = n_tokens <= 128;
    if (peer_access_enabled == enable_peer_access) {
        return;
    }
    for (int id = 0; id < g_device_count_v3; ++id) {
        ggml_v3_cuda_set_device(id);
        CUDA_CHECK_V3(cudaDeviceSynchronize());
    }
    for (int id = 0; id < g_device_count_v3; ++id) {
        ggml_v3_cuda_set_device(id);
        for (int id_other = 0; id_other < g_device_count_v3; ++id_other) {
            if (id == id_other || (id != g_main_device_v3 && id_other != g_main_device_v3)) {
                continue;
            }
            int can_access_peer;
            CUDA_CHECK_V3(cudaDeviceCanAccessPeer(&can_access_peer, id, id_other));
            if (can_access_peer) {
                if (enable_peer_access) {
                    CUDA_CHECK_V3(cudaDeviceEnablePeerAccess(id_other, 0));
                } else {
                    CUDA_CHECK_V3(cudaDeviceDisablePeerAccess(id_other));
                }
            }
        }
    }
    peer_access_enabled = enable_peer_access;
}

} // namespace

void ggml_v3_cuda_op_flatten(const struct ggml_v3_tensor * src0, const struct ggml_v3_tensor * src1,
                             struct ggml_v3_tensor * dst, ggml_v3_cuda_op_flatten_t op) {
    const int64_t nrows0 = ggml_v3_nrows(src0);
    const bool use_src1 = src1 != nullptr;
    const int64_t nrows1 = use_src1 ? ggml_v3_nrows(src1) : 1;

    GGML_V3_ASSERT(!use_src1 || src1->backend != GGML_V3_BACKEND_GPU_SPLIT);
    GGML_V3_ASSERT(dst->backend != GGML_V3_BACKEND_GPU_SPLIT);

    const bool src0_on_device = on_device(src0);
    const bool src1_on_device = use_src1 && src1->backend == GGML_V3_BACKEND_GPU;
    const bool dst_on_device = dst->backend == GGML_V3_BACKEND_GPU;

    // the main device holds the operands; the holders take its pool
    ggml_v3_cuda_set_device(g_main_device_v3);
    cudaStream_t main_stream = g_cudaStreams_v3[g_main_device_v3][0];

    ggml_v3_cuda_pool_alloc<float> src0_f;
    ggml_v3_cuda_pool_alloc<float> src1_f;
    ggml_v3_cuda_pool_alloc<float> dst_f;

    float * src0_ddf = nullptr;
    float * src1_ddf = nullptr;
    float * dst_ddf = nullptr;

    if (src0_on_device) {
        src0_ddf = (float *) ggml_v3_cuda_device_data(src0, g_main_device_v3);
    } else {
        src0_ddf = src0_f.alloc(ggml_v3_nelements(src0));
        CUDA_CHECK_V3(ggml_v3_cuda_cpy_tensor_2d(src0_ddf, src0, 0, 0, 0, nrows0, main_stream));
    }
    if (use_src1) {
        if (src1_on_device) {
            src1_ddf = (float *) ggml_v3_cuda_device_data(src1, g_main_device_v3);
        } else {
            src1_ddf = src1_f.alloc(ggml_v3_nelements(src1));
            CUDA_CHECK_V3(ggml_v3_cuda_cpy_tensor_2d(src1_ddf, src1, 0, 0, 0, nrows1, main_stream));
        }
    }
    if (dst_on_device) {
        dst_ddf = (float *) ggml_v3_cuda_device_data(dst, g_main_device_v3);
    } else {
        dst_ddf = dst_f.alloc(ggml_v3_nelements(dst));
    }

    op(src0, src1, dst, src0_ddf, src1_ddf, dst_ddf, main_stream);
    CUDA_CHECK_V3(cudaGetLastError());

    if (!dst_on_device) {
        CUDA_CHECK_V3(cudaMemcpyAsync(dst->data, dst_ddf, ggml_v3_nbytes(dst), cudaMemcpyDeviceToHost, main_stream));
    }
    // the CPU reads a host result as soon as the hook returns
    if (dst->backend == GGML_V3_BACKEND_CPU) {
        CUDA_CHECK_V3(cudaDeviceSynchronize());
    }
    // the holders give their blocks back in reverse order: dst, src1, src0
}

} // namespace ggml_v3_cuda

using namespace ggml_v3_cuda;

extern "C" {

bool ggml_v3_cuda_can_mul_mat(const struct ggml_v3_tensor * src0, const struct ggml_v3_tensor * src1,
                              struct ggml_v3_tensor * dst) {
    if (!g_cublas_loaded_v3) {
        return false;
    }
    const int64_t ne10 = src1->ne[0];
    const int64_t ne0 = dst->ne[0];
    const int64_t ne1 = dst->ne[1];
    // products of host operands are worth the copies from 32 on in each size
    return (src0->type == GGML_V3_TYPE_F32 || src0->type == GGML_V3_TYPE_F16 || ggml_v3_is_quantized(src0->type)) &&
           src1->type == GGML_V3_TYPE_F32 && dst->type == GGML_V3_TYPE_F32 && ne0 >= 32 && ne1 >= 32 && ne10 >= 32;
}

bool ggml_v3_cuda_compute_forward(struct ggml_v3_compute_params * params, struct ggml_v3_tensor * tensor) {
    if (!g_cublas_loaded_v3) {
        return false;
    }
    struct ggml_v3_tensor * const src0 = tensor->src[0];
    struct ggml_v3_tensor * const src1 = tensor->src[1];
    const bool any_on_device = tensor->backend == GGML_V3_BACKEND_GPU || (src0 != nullptr && on_device(src0)) ||
                               (src1 != nullptr && src1->backend == GGML_V3_BACKEND_GPU);
    if (!any_on_device && tensor->op != GGML_V3_OP_MUL_MAT && tensor->op != GGML_V3_OP_MUL_MAT_ID) {
        return false;
    }

    const ggml_v3_cuda_func_t func = entry_point(tensor);
    if (func == nullptr) {
        return false;
    }

    if (src0 != nullptr && src0->backend == GGML_V3_BACKEND_GPU_SPLIT && src1 != nullptr) {
        ggml_v3_cuda_set_peer_access(src1->ne[1]);
    }

    // every worker skips the node in every pass; the first does the work once
    if (params->ith != 0 || params->type == GGML_V3_TASK_INIT || params->type == GGML_V3_TASK_FINALIZE) {
        return true;
    }
    func(src0, src1, tensor);
    return true;
}

} // extern "C"
