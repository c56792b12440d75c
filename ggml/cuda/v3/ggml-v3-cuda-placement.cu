// Device memory for v3 tensors: weights uploaded whole or split by rows,
// results placed in the scratch ring or sharing the memory of the tensor
// they view or update in place, tensors with memory of their own, and the
// ring of temporary device records.

#include "ggml-v3-cuda-common.cuh"

#include <cstring>

namespace ggml_v3_cuda {

namespace {

size_t g_scratch_size_v3 = 0;
void * g_scratch_buffer_v3 = nullptr;
size_t g_scratch_offset_v3 = 0;

ggml_tensor_extra_gpu * g_temp_tensor_extras_v3 = nullptr;
size_t g_temp_tensor_extra_index_v3 = 0;

bool on_device(const struct ggml_v3_tensor * t) {
    return t->backend == GGML_V3_BACKEND_GPU || t->backend == GGML_V3_BACKEND_GPU_SPLIT;
}

bool is_view_op(enum ggml_v3_op op) {
    return op == GGML_V3_OP_RESHAPE || op == GGML_V3_OP_VIEW || op == GGML_V3_OP_PERMUTE ||
           op == GGML_V3_OP_TRANSPOSE;
}

// The byte offset of a VIEW node, stored at the start of its parameters.
size_t view_offset(const struct ggml_v3_tensor * t) {
    size_t offset;
    memcpy(&offset, t->op_params, sizeof(offset));
    return offset;
}

bool is_temp_extra(const ggml_tensor_extra_gpu * extra) {
    return g_temp_tensor_extras_v3 != nullptr && extra >= g_temp_tensor_extras_v3 &&
           extra < g_temp_tensor_extras_v3 + GGML_V3_CUDA_MAX_NODES;
}

// A zeroed record from the ring; it is taken again GGML_V3_CUDA_MAX_NODES
// takes later.
ggml_tensor_extra_gpu * ggml_v3_cuda_alloc_temp_tensor_extra() {
    if (g_temp_tensor_extras_v3 == nullptr) {
        g_temp_tensor_extras_v3 = new ggml_tensor_extra_gpu[GGML_V3_CUDA_MAX_NODES];
    }
    ggml_tensor_extra_gpu * extra = &g_temp_tensor_extras_v3[g_temp_tensor_extra_index_v3];
    g_temp_tensor_extra_index_v3 = (g_temp_tensor_extra_index_v3 + 1) % GGML_V3_CUDA_MAX_NODES;
    memset(extra, 0, sizeof(*extra));
    return extra;
}

void ggml_v3_cuda_assign_buffers_impl(struct ggml_v3_tensor * tensor, bool scratch, bool force_inplace,
                                      bool no_alloc) {
    if (scratch && g_scratch_size_v3 == 0) {
        return;
    }
    tensor->backend = GGML_V3_BACKEND_GPU;

    // the chain of views back to the tensor that owns the data comes first
    struct ggml_v3_tensor * const src0 = tensor->src[0];
    if (src0 != nullptr && src0->backend == GGML_V3_BACKEND_CPU && is_view_op(src0->op)) {
        ggml_v3_cuda_assign_buffers_impl(src0, scratch, force_inplace, no_alloc);
    }
    // a copy writes into its destination's memory
    if (tensor->op == GGML_V3_OP_CPY && tensor->src[1]->backend == GGML_V3_BACKEND_CPU) {
        ggml_v3_cuda_assign_buffers_impl(tensor->src[1], scratch, force_inplace, no_alloc);
    }

    if (scratch && no_alloc) {
        return;
    }

    const bool inplace = (src0 != nullptr && src0->data == tensor->data) || tensor->op == GGML_V3_OP_VIEW ||
                         force_inplace;
    const size_t size = ggml_v3_nbytes(tensor);

    ggml_v3_cuda_set_device(g_main_device_v3);
    ggml_tensor_extra_gpu * extra;
    if (inplace && src0 != nullptr && on_device(src0)) {
        char * src0_ddc = (char *) ggml_v3_cuda_device_data(src0, g_main_device_v3);
        const size_t offset = tensor->op == GGML_V3_OP_VIEW ? view_offset(tensor) : 0;
        extra = ggml_v3_cuda_alloc_temp_tensor_extra();
        extra->data_device[g_main_device_v3] = src0_ddc + offset;
    } else if (tensor->op == GGML_V3_OP_CPY) {
        void * src1_ddv = ggml_v3_cuda_device_data(tensor->src[1], g_main_device_v3);
        extra = ggml_v3_cuda_alloc_temp_tensor_extra();
        extra->data_device[g_main_device_v3] = src1_ddv;
    } else if (scratch) {
        GGML_V3_ASSERT(size <= g_scratch_size_v3);
        if (g_scratch_offset_v3 + size > g_scratch_size_v3) {
            g_scratch_offset_v3 = 0;
        }
        char * data = (char *) g_scratch_buffer_v3;
        if (data == nullptr) {
            CUDA_CHECK_V3(cudaMalloc(&data, g_scratch_size_v3));
            g_scratch_buffer_v3 = data;
        }
        extra = ggml_v3_cuda_alloc_temp_tensor_extra();
        extra->data_device[g_main_device_v3] = data + g_scratch_offset_v3;
        g_scratch_offset_v3 += size;
        GGML_V3_ASSERT(g_scratch_offset_v3 <= g_scratch_size_v3);
    } else {
        void * data;
        CUDA_CHECK_V3(cudaMalloc(&data, size));
        CUDA_CHECK_V3(cudaMemset(data, 0, size));
        extra = new ggml_tensor_extra_gpu;
        memset(extra, 0, sizeof(*extra));
        extra->data_device[g_main_device_v3] = data;
    }
    tensor->extra = extra;
}

} // namespace

namespace {

// The device bytes of `tensor` to or from `host`, after the devices' work so
// far: a tensor placed whole from its main-device address over its extent
// (a view keeps its strides), a split one (contiguous) by the rows of each
// device.
void copy_device_bytes(const struct ggml_v3_tensor * tensor, void * host, const cudaMemcpyKind kind) {
    GGML_V3_ASSERT(tensor->backend == GGML_V3_BACKEND_GPU || tensor->backend == GGML_V3_BACKEND_GPU_SPLIT);
    GGML_V3_ASSERT(tensor->backend == GGML_V3_BACKEND_GPU || ggml_v3_is_contiguous(tensor));
    const int64_t nrows = ggml_v3_nrows(tensor);
    for (int id = 0; id < g_device_count_v3; ++id) {
        if (tensor->backend == GGML_V3_BACKEND_GPU && id != g_main_device_v3) {
            continue;
        }
        int64_t row_low = 0;
        int64_t row_high = nrows;
        size_t size = ggml_v3_nbytes(tensor);
        if (tensor->backend == GGML_V3_BACKEND_GPU_SPLIT) {
            ggml_v3_get_row_split(&row_low, &row_high, tensor, id);
            size = (row_high - row_low) * tensor->nb[1];
        }
        if (row_low == row_high) {
            continue;
        }
        char * const host_rows = (char *) host + row_low * tensor->nb[1];
        void * const device_rows = ggml_v3_cuda_device_data(tensor, id);
        ggml_v3_cuda_set_device(id);
        // the nodes that use the tensor run on streams that do not wait for
        // this copy, nor does a kernel queued after it wait for its end
        CUDA_CHECK_V3(cudaDeviceSynchronize());
        if (kind == cudaMemcpyDeviceToHost) {
            CUDA_CHECK_V3(cudaMemcpy(host_rows, device_rows, size, cudaMemcpyDeviceToHost));
        } else {
            CUDA_CHECK_V3(cudaMemcpy(device_rows, host_rows, size, cudaMemcpyHostToDevice));
            CUDA_CHECK_V3(cudaDeviceSynchronize());
        }
    }
}

} // namespace

void ggml_v3_cuda_copy_to_host(const struct ggml_v3_tensor * tensor, void * dst) {
    copy_device_bytes(tensor, dst, cudaMemcpyDeviceToHost);
}

void ggml_v3_cuda_copy_from_host(const struct ggml_v3_tensor * tensor, const void * src) {
    copy_device_bytes(tensor, const_cast<void *>(src), cudaMemcpyHostToDevice);
}

bool ggml_v3_cuda_rows_on_one_device(const struct ggml_v3_tensor * tensor) {
    if (tensor->backend != GGML_V3_BACKEND_GPU_SPLIT) {
        return true;
    }
    int holders = 0;
    for (int id = 0; id < g_device_count_v3; ++id) {
        int64_t row_low = 0;
        int64_t row_high = 0;
        ggml_v3_get_row_split(&row_low, &row_high, tensor, id);
        holders += row_low != row_high;
    }
    return holders <= 1;
}

} // namespace ggml_v3_cuda

using namespace ggml_v3_cuda;

extern "C" {

void ggml_v3_cuda_transform_tensor(void * data, struct ggml_v3_tensor * tensor) {
    const int64_t nrows = ggml_v3_nrows(tensor);
    const int64_t ne0 = tensor->ne[0];
    const size_t nb1 = tensor->nb[1];
    const enum ggml_v3_backend_type backend = tensor->backend;
    if (backend != GGML_V3_BACKEND_GPU && backend != GGML_V3_BACKEND_GPU_SPLIT) {
        GGML_V3_ASSERT(false);
    }

    ggml_tensor_extra_gpu * extra = new ggml_tensor_extra_gpu;
    memset(extra, 0, sizeof(*extra));

    for (int id = 0; id < g_device_count_v3; ++id) {
        if (backend == GGML_V3_BACKEND_GPU && id != g_main_device_v3) {
            continue;
        }
        ggml_v3_cuda_set_device(id);

        int64_t row_low = 0;
        int64_t row_high = nrows;
        if (backend == GGML_V3_BACKEND_GPU_SPLIT) {
            ggml_v3_get_row_split(&row_low, &row_high, tensor, id);
        }
        if (row_low == row_high) {
            continue;
        }

        const int64_t nrows_split = row_high - row_low;
        const size_t offset_split = row_low * nb1;
        const size_t original_size = ggml_v3_row_size(tensor->type, ne0) * nrows_split;
        size_t size = original_size;
        // a kernel reading the last row in whole 512-value steps stays inside
        // the buffer and meets zeros
        if (ne0 % MATRIX_ROW_PADDING != 0) {
            size += ggml_v3_row_size(tensor->type, MATRIX_ROW_PADDING - ne0 % MATRIX_ROW_PADDING);
        }

        char * buf;
        CUDA_CHECK_V3(cudaMalloc(&buf, size));
        if (size > original_size) {
            CUDA_CHECK_V3(cudaMemset(buf + original_size, 0, size - original_size));
        }
        const char * buf_host = (const char *) data + offset_split;
        CUDA_CHECK_V3(cudaMemcpy(buf, buf_host, original_size, cudaMemcpyHostToDevice));

        extra->data_device[id] = buf;
        if (backend == GGML_V3_BACKEND_GPU_SPLIT) {
            for (int is = 0; is < MAX_STREAMS; ++is) {
                CUDA_CHECK_V3(cudaEventCreateWithFlags(&extra->events[id][is], cudaEventDisableTiming));
            }
        }
    }
    tensor->extra = extra;
}

void ggml_v3_cuda_free_data(struct ggml_v3_tensor * tensor) {
    if (tensor == nullptr || tensor->extra == nullptr || !on_device(tensor)) {
        return;
    }
    ggml_tensor_extra_gpu * extra = (ggml_tensor_extra_gpu *) tensor->extra;
    // A record of the ring (a scratch placement, a view, an in-place result)
    // owns no memory: releasing through it would free what another tensor
    // or the scratch holds.
    if (is_temp_extra(extra)) {
        return;
    }
    for (int id = 0; id < g_device_count_v3; ++id) {
        ggml_v3_cuda_set_device(id);
        if (extra->data_device[id] != nullptr) {
            CUDA_CHECK_V3(cudaFree(extra->data_device[id]));
        }
        for (int is = 0; is < MAX_STREAMS; ++is) {
            if (extra->events[id][is] != nullptr) {
                CUDA_CHECK_V3(cudaEventDestroy(extra->events[id][is]));
            }
        }
    }
    delete extra;
    // the tensor no longer has device memory to be found through it
    tensor->extra = nullptr;
}

void ggml_v3_cuda_assign_buffers(struct ggml_v3_tensor * tensor) {
    ggml_v3_cuda_assign_buffers_impl(tensor, true, false, false);
}

void ggml_v3_cuda_assign_buffers_no_alloc(struct ggml_v3_tensor * tensor) {
    ggml_v3_cuda_assign_buffers_impl(tensor, true, false, true);
}

void ggml_v3_cuda_assign_buffers_no_scratch(struct ggml_v3_tensor * tensor) {
    ggml_v3_cuda_assign_buffers_impl(tensor, false, false, false);
}

void ggml_v3_cuda_assign_buffers_force_inplace(struct ggml_v3_tensor * tensor) {
    ggml_v3_cuda_assign_buffers_impl(tensor, false, true, false);
}

void ggml_v3_cuda_assign_scratch_offset(struct ggml_v3_tensor * tensor, size_t offset) {
    if (g_scratch_size_v3 == 0) {
        return;
    }
    if (g_scratch_buffer_v3 == nullptr) {
        ggml_v3_cuda_set_device(g_main_device_v3);
        CUDA_CHECK_V3(cudaMalloc(&g_scratch_buffer_v3, g_scratch_size_v3));
    }
    ggml_tensor_extra_gpu * extra = ggml_v3_cuda_alloc_temp_tensor_extra();
    const struct ggml_v3_tensor * view_src = tensor->view_src;
    if (view_src != nullptr && on_device(view_src)) {
        char * src_ddc = (char *) ggml_v3_cuda_device_data(view_src, g_main_device_v3);
        const size_t view_offs = tensor->op == GGML_V3_OP_VIEW ? view_offset(tensor) : 0;
        extra->data_device[g_main_device_v3] = src_ddc + view_offs;
    } else {
        // the tensor must lie inside the scratch buffer
        GGML_V3_ASSERT(offset <= g_scratch_size_v3 && ggml_v3_nbytes(tensor) <= g_scratch_size_v3 - offset);
        extra->data_device[g_main_device_v3] = (char *) g_scratch_buffer_v3 + offset;
    }
    tensor->extra = extra;
}

void ggml_v3_cuda_copy_to_device(struct ggml_v3_tensor * tensor) {
    GGML_V3_ASSERT(tensor->backend == GGML_V3_BACKEND_GPU);
    GGML_V3_ASSERT(ggml_v3_is_contiguous(tensor));
    ggml_v3_cuda_set_device(g_main_device_v3);
    CUDA_CHECK_V3(cudaMemcpy(ggml_v3_cuda_device_data(tensor, g_main_device_v3), tensor->data,
                             ggml_v3_nbytes(tensor), cudaMemcpyHostToDevice));
}

void ggml_v3_cuda_set_scratch_size(size_t scratch_size) {
    // the next placement allocates the buffer at the new size
    if (scratch_size > g_scratch_size_v3) {
        ggml_v3_cuda_free_scratch();
    }
    g_scratch_size_v3 = scratch_size > g_scratch_size_v3 ? scratch_size : g_scratch_size_v3;
}

void ggml_v3_cuda_free_scratch(void) {
    if (g_scratch_buffer_v3 == nullptr) {
        return;
    }
    CUDA_CHECK_V3(cudaFree(g_scratch_buffer_v3));
    g_scratch_buffer_v3 = nullptr;
}

} // extern "C"
