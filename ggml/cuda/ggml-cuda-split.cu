// Row-split buffers: each weight matrix split by rows over the devices,
// one band per device that holds rows, with its events for the multi-device
// products.

#include "ggml-cuda-buffer.cuh"
#include "ggml-cuda-check.cuh"

#include "ggml-cuda.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <map>
#include <mutex>
#include <vector>

namespace ggml_cuda {

namespace {

struct ggml_backend_cuda_split_buffer_type_context {
    float tensor_split[GGML_CUDA_MAX_DEVICES];
};

struct ggml_backend_cuda_split_buffer_context {
    std::vector<ggml_tensor_extra_gpu *> tensor_extras;

    ~ggml_backend_cuda_split_buffer_context() {
        for (ggml_tensor_extra_gpu * extra : tensor_extras) {
            for (int id = 0; id < GGML_CUDA_MAX_DEVICES; ++id) {
                for (int is = 0; is < GGML_CUDA_MAX_STREAMS; ++is) {
                    if (extra->events[id][is] != nullptr) {
                        CUDA_CHECK(cudaEventDestroy(extra->events[id][is]));
                    }
                }
                if (extra->data_device[id] != nullptr) {
                    CUDA_CHECK(cudaFree(extra->data_device[id]));
                }
            }
            delete extra;
        }
    }
};

// The largest compute capability among the devices that receive rows.
int split_max_cc(const float * tensor_split) {
    const ggml_cuda_device_info & info = ggml_cuda_info();
    int max_cc = 0;
    for (int id = 0; id < info.device_count; ++id) {
        const float next = id + 1 < info.device_count ? tensor_split[id + 1] : 1.0f;
        if (tensor_split[id] < next) {
            max_cc = std::max(max_cc, info.devices[id].cc);
        }
    }
    return max_cc;
}

// Band boundaries fall on multiples of what the matrix kernels take per
// step for the type.
int64_t row_rounding(ggml_type type, const float * tensor_split) {
    const bool cc700 = split_max_cc(tensor_split) >= 700;
    switch (type) {
    case GGML_TYPE_F32:
    case GGML_TYPE_F16:
        return 1;
    case GGML_TYPE_Q4_0:
    case GGML_TYPE_Q4_1:
        return cc700 ? 128 : 64;
    case GGML_TYPE_Q5_0:
    case GGML_TYPE_Q5_1:
    case GGML_TYPE_Q8_0:
        return 64;
    case GGML_TYPE_Q2_K:
    case GGML_TYPE_Q3_K:
    case GGML_TYPE_Q4_K:
    case GGML_TYPE_Q5_K:
    case GGML_TYPE_IQ2_XXS:
    case GGML_TYPE_IQ2_XS:
    case GGML_TYPE_IQ2_S:
    case GGML_TYPE_IQ3_XXS:
    case GGML_TYPE_IQ3_S:
    case GGML_TYPE_IQ1_S:
    case GGML_TYPE_IQ1_M:
    case GGML_TYPE_IQ4_NL:
    case GGML_TYPE_IQ4_XS:
        return cc700 ? 128 : 64;
    case GGML_TYPE_Q6_K:
        return 64;
    default:
        GGML_ASSERT(false);
    }
}

// The band of device `id` and its fill, in bytes.
size_t band_size(const ggml_tensor * tensor, int64_t row_low, int64_t row_high) {
    return (size_t) (row_high - row_low) * ggml_row_size(tensor->type, tensor->ne[0]);
}

size_t band_fill(const ggml_tensor * tensor) {
    const int64_t ne0 = tensor->ne[0];
    return ne0 % MATRIX_ROW_PADDING != 0 ? ggml_row_size(tensor->type, MATRIX_ROW_PADDING - ne0 % MATRIX_ROW_PADDING)
                                         : 0;
}

const float * buffer_split(ggml_backend_buffer_t buffer) {
    return static_cast<ggml_backend_cuda_split_buffer_type_context *>(buffer->buft->context)->tensor_split;
}

const char * ggml_backend_cuda_split_buffer_get_name(ggml_backend_buffer_t buffer) {
    return "CUDA_Split";
}

void ggml_backend_cuda_split_buffer_free_buffer(ggml_backend_buffer_t buffer) {
    delete static_cast<ggml_backend_cuda_split_buffer_context *>(buffer->context);
}

void * ggml_backend_cuda_split_buffer_get_base(ggml_backend_buffer_t buffer) {
    // never dereferenced: the tensors' data lives in their records
    return (void *) 0x1000;
}

void ggml_backend_cuda_split_buffer_init_tensor(ggml_backend_buffer_t buffer, ggml_tensor * tensor) {
    GGML_ASSERT(tensor->view_src == nullptr);
    auto * ctx = static_cast<ggml_backend_cuda_split_buffer_context *>(buffer->context);
    const float * split = buffer_split(buffer);

    auto * extra = new ggml_tensor_extra_gpu{};
    ctx->tensor_extras.push_back(extra);

    for (int id = 0; id < ggml_cuda_info().device_count; ++id) {
        int64_t row_low, row_high;
        ggml_cuda_get_row_split(&row_low, &row_high, tensor, split, id);
        if (row_low == row_high) {
            continue;
        }
        const size_t size = band_size(tensor, row_low, row_high);
        const size_t fill = band_fill(tensor);
        ggml_cuda_set_device(id);
        char * buf = nullptr;
        CUDA_CHECK(cudaMalloc(&buf, size + fill));
        if (fill > 0) {
            CUDA_CHECK(cudaMemset(buf + size, 0, fill));
        }
        extra->data_device[id] = buf;
        for (int is = 0; is < GGML_CUDA_MAX_STREAMS; ++is) {
            CUDA_CHECK(cudaEventCreateWithFlags(&extra->events[id][is], cudaEventDisableTiming));
        }
    }
    tensor->extra = extra;
}

// Copies every band between the host image of the whole tensor and the
// devices (without the fill, which keeps the zeros of init_tensor), then
// waits for the copies.
void copy_bands(ggml_backend_buffer_t buffer, const ggml_tensor * tensor, char * host, cudaMemcpyKind kind) {
    const float * split = buffer_split(buffer);
    const auto * extra = static_cast<const ggml_tensor_extra_gpu *>(tensor->extra);
    const int device_count = ggml_cuda_info().device_count;
    for (int id = 0; id < device_count; ++id) {
        int64_t row_low, row_high;
        ggml_cuda_get_row_split(&row_low, &row_high, tensor, split, id);
        if (row_low == row_high) {
            continue;
        }
        char * h = host + row_low * tensor->nb[1];
        char * d = (char *) extra->data_device[id];
        ggml_cuda_set_device(id);
        CUDA_CHECK(cudaMemcpyAsync(kind == cudaMemcpyHostToDevice ? d : h, kind == cudaMemcpyHostToDevice ? h : d,
                                   band_size(tensor, row_low, row_high), kind, cudaStreamPerThread));
    }
    for (int id = 0; id < device_count; ++id) {
        ggml_cuda_set_device(id);
        CUDA_CHECK(cudaStreamSynchronize(cudaStreamPerThread));
    }
}

void ggml_backend_cuda_split_buffer_set_tensor(ggml_backend_buffer_t buffer, ggml_tensor * tensor, const void * data,
                                               size_t offset, size_t size) {
    // a split tensor is written whole
    GGML_ASSERT(offset == 0);
    GGML_ASSERT(size == ggml_nbytes(tensor));
    copy_bands(buffer, tensor, (char *) const_cast<void *>(data), cudaMemcpyHostToDevice);
}

void ggml_backend_cuda_split_buffer_get_tensor(ggml_backend_buffer_t buffer, const ggml_tensor * tensor, void * data,
                                               size_t offset, size_t size) {
    // and read whole
    GGML_ASSERT(offset == 0);
    GGML_ASSERT(size == ggml_nbytes(tensor));
    copy_bands(buffer, tensor, (char *) data, cudaMemcpyDeviceToHost);
}

void ggml_backend_cuda_split_buffer_clear(ggml_backend_buffer_t buffer, uint8_t value) {}

const ggml_backend_buffer_i ggml_backend_cuda_split_buffer_interface = {
    /* .get_name    = */ ggml_backend_cuda_split_buffer_get_name,
    /* .free_buffer = */ ggml_backend_cuda_split_buffer_free_buffer,
    /* .get_base    = */ ggml_backend_cuda_split_buffer_get_base,
    /* .init_tensor = */ ggml_backend_cuda_split_buffer_init_tensor,
    /* .set_tensor  = */ ggml_backend_cuda_split_buffer_set_tensor,
    /* .get_tensor  = */ ggml_backend_cuda_split_buffer_get_tensor,
    /* .cpy_tensor  = */ nullptr,
    /* .clear       = */ ggml_backend_cuda_split_buffer_clear,
    /* .reset       = */ nullptr,
};

const char * ggml_backend_cuda_split_buffer_type_name(ggml_backend_buffer_type_t buft) {
    return "CUDA_Split";
}

ggml_backend_buffer_t ggml_backend_cuda_split_buffer_type_alloc_buffer(ggml_backend_buffer_type_t buft, size_t size) {
    // no device memory yet: each tensor's bands come with init_tensor
    return ggml_backend_buffer_init(buft, ggml_backend_cuda_split_buffer_interface,
                                    new ggml_backend_cuda_split_buffer_context(), size);
}

size_t ggml_backend_cuda_split_buffer_type_get_alignment(ggml_backend_buffer_type_t buft) {
    return 128;
}

size_t ggml_backend_cuda_split_buffer_type_get_alloc_size(ggml_backend_buffer_type_t buft,
                                                          const ggml_tensor * tensor) {
    const float * split = ggml_backend_cuda_split_buffer_type_split(buft);
    size_t total = 0;
    for (int id = 0; id < ggml_cuda_info().device_count; ++id) {
        int64_t row_low, row_high;
        ggml_cuda_get_row_split(&row_low, &row_high, tensor, split, id);
        if (row_low == row_high) {
            continue;
        }
        total += band_size(tensor, row_low, row_high) + band_fill(tensor);
    }
    return total;
}

bool ggml_backend_cuda_split_buffer_type_supports_backend(ggml_backend_buffer_type_t buft, ggml_backend_t backend) {
    return ggml_backend_is_cuda(backend);
}

bool ggml_backend_cuda_split_buffer_type_is_host(ggml_backend_buffer_type_t buft) {
    return false;
}

const ggml_backend_buffer_type_i ggml_backend_cuda_split_buffer_type_interface = {
    /* .get_name         = */ ggml_backend_cuda_split_buffer_type_name,
    /* .alloc_buffer     = */ ggml_backend_cuda_split_buffer_type_alloc_buffer,
    /* .get_alignment    = */ ggml_backend_cuda_split_buffer_type_get_alignment,
    /* .get_max_size     = */ nullptr,
    /* .get_alloc_size   = */ ggml_backend_cuda_split_buffer_type_get_alloc_size,
    /* .supports_backend = */ ggml_backend_cuda_split_buffer_type_supports_backend,
    /* .is_host          = */ ggml_backend_cuda_split_buffer_type_is_host,
};

} // namespace

void ggml_cuda_get_row_split(int64_t * row_low, int64_t * row_high, const ggml_tensor * tensor,
                             const float * tensor_split, int id) {
    const int64_t nrows = ggml_nrows(tensor);
    const int64_t rounding = row_rounding(tensor->type, tensor_split);

    *row_low = id == 0 ? 0 : (int64_t) ((float) nrows * tensor_split[id]);
    *row_low -= *row_low % rounding;

    if (id == ggml_cuda_info().device_count - 1) {
        *row_high = nrows;
    } else {
        *row_high = (int64_t) ((float) nrows * tensor_split[id + 1]);
        *row_high -= *row_high % rounding;
    }
}

bool ggml_backend_buffer_is_cuda_split(ggml_backend_buffer_t buffer) {
    return buffer != nullptr && buffer->iface.get_name == ggml_backend_cuda_split_buffer_get_name;
}

const float * ggml_backend_cuda_split_buffer_type_split(ggml_backend_buffer_type_t buft) {
    return static_cast<ggml_backend_cuda_split_buffer_type_context *>(buft->context)->tensor_split;
}

} // namespace ggml_cuda

using namespace ggml_cuda;

extern "C" {

ggml_backend_buffer_type_t ggml_backend_cuda_split_buffer_type(const float * tensor_split) {
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);

    const ggml_cuda_device_info & info = ggml_cuda_info();
    if (info.device_count == 0) {
        return nullptr;
    }
    std::array<float, GGML_CUDA_MAX_DEVICES> split = {};
    float split_sum = 0.0f;
    for (int i = 0; tensor_split != nullptr && i < info.device_count; ++i) {
        split[i] = split_sum;
        float share = tensor_split[i];
        // a negative or not finite share would give a device a band of
        // negative size (or poison every band after it): it counts as none
        if (!(share >= 0.0f && std::isfinite(share))) {
            fprintf(stderr, "%s: warning: tensor_split[%d] = %g is negative or not finite; it counts as 0\n", __func__,
                    i, (double) share);
            share = 0.0f;
        }
        split_sum += share;
    }
    if (split_sum > 0.0f && std::isfinite(split_sum)) {
        for (int i = 0; i < info.device_count; ++i) {
            split[i] /= split_sum;
        }
    } else {
        // No shares for the devices there are (null, all zero, or nothing
        // a fraction can be made of): by memory.
        std::copy(info.default_tensor_split, info.default_tensor_split + GGML_CUDA_MAX_DEVICES, split.begin());
    }

    // one buffer type per split, with its context, for the process
    struct split_buft {
        ggml_backend_cuda_split_buffer_type_context ctx;
        ggml_backend_buffer_type buft;
    };
    static std::map<std::array<float, GGML_CUDA_MAX_DEVICES>, split_buft> buft_map;
    auto it = buft_map.find(split);
    if (it == buft_map.end()) {
        it = buft_map.emplace(split, split_buft{}).first;
        std::copy(split.begin(), split.end(), it->second.ctx.tensor_split);
        it->second.buft = { ggml_backend_cuda_split_buffer_type_interface, &it->second.ctx };
    }
    return &it->second.buft;
}

} // extern "C"
