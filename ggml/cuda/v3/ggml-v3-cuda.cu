// The offload's process-wide state: its start, the configuration calls of
// the loaders, pinned host memory, the device queries, the failure report
// and the row split of weights over the devices.

#include "ggml-v3-cuda-common.cuh"
#include "ggml-v3-cuda-generation.cuh"

#include "ggml-cuda-check.cuh"
#include "ggml-cuda-driver.cuh"
#include "ggml-cuda-info.cuh"
#include "ggml-cuda-probe.cuh"

#include "ggml-v3-impl.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace ggml_v3_cuda {

int g_device_count_v3 = -1;
bool g_cublas_initialized_v3 = false;
bool g_cublas_loaded_v3 = false;
ggml_v3_cuda_device_caps g_device_caps_v3[GGML_V3_CUDA_MAX_DEVICES] = {};
float g_tensor_split_v3[GGML_V3_CUDA_MAX_DEVICES] = {};
int g_main_device_v3 = 0;
cudaStream_t g_cudaStreams_v3[GGML_V3_CUDA_MAX_DEVICES][MAX_STREAMS] = {};
cublasHandle_t g_cublas_handles_v3[GGML_V3_CUDA_MAX_DEVICES] = {};
bool g_mul_mat_q_v3 = false;

void ggml_v3_cuda_error(const char * stmt, const char * func, const char * file, int line, const char * msg) {
    ::ggml_cuda::ggml_cuda_print_error(stmt, func, file, line, msg);
    GGML_V3_ASSERT(!"CUDA error");
    __builtin_unreachable();
}

const char * ggml_v3_cuda_driver_error_string(CUresult status) {
    return ::ggml_cuda::ggml_cuda_driver_error_string(status);
}

void ggml_v3_cuda_set_device(const int device) {
    ggml_cuda_gen::use_runtime_device<v3_generation>(__func__, device);
}

int ggml_v3_cuda_get_device() {
    int id;
    CUDA_CHECK_V3(cudaGetDevice(&id));
    return id;
}

namespace {

// Device id holds rows of split weights when its share is not empty.
bool holds_rows(int id) {
    const float end = id + 1 < g_device_count_v3 ? g_tensor_split_v3[id + 1] : 1.0f;
    return g_tensor_split_v3[id] < end;
}


// The v3 library starts the offload at its first context creation and
// offers it every node; registered before any context exists.
const bool g_offload_registered = [] {
    ggml_v3::offload_register({ ::ggml_v3_init_cublas, ::ggml_v3_cuda_compute_forward });
    return true;
}();

} // namespace

int64_t ggml_v3_get_row_rounding(const enum ggml_v3_type type) {
    int max_cc = INT32_MIN;
    for (int id = 0; id < g_device_count_v3; ++id) {
        if (holds_rows(id) && g_device_caps_v3[id].cc > max_cc) {
            max_cc = g_device_caps_v3[id].cc;
        }
    }
    switch (type) {
    case GGML_V3_TYPE_F32:
    case GGML_V3_TYPE_F16:
        return 1;
    case GGML_V3_TYPE_Q4_0:
    case GGML_V3_TYPE_Q4_1:
    case GGML_V3_TYPE_Q2_K:
    case GGML_V3_TYPE_Q3_K:
    case GGML_V3_TYPE_Q4_K:
    case GGML_V3_TYPE_Q5_K:
    case GGML_V3_TYPE_IQ2_XXS:
    case GGML_V3_TYPE_IQ2_XS:
        return max_cc >= 700 ? 128 : 64;
    case GGML_V3_TYPE_Q5_0:
    case GGML_V3_TYPE_Q5_1:
    case GGML_V3_TYPE_Q8_0:
    case GGML_V3_TYPE_Q6_K:
        return 64;
    default:
        GGML_V3_ASSERT(false);
    }
    __builtin_unreachable();
}

void ggml_v3_get_row_split(int64_t * row_low, int64_t * row_high, const struct ggml_v3_tensor * tensor,
                           const int id) {
    const int64_t nrows = ggml_v3_nrows(tensor);
    const int64_t rounding = ggml_v3_get_row_rounding(tensor->type);

    *row_low = id == 0 ? 0 : (int64_t) (nrows * g_tensor_split_v3[id]);
    if (*row_low < nrows) {
        *row_low -= *row_low % rounding;
    }
    if (id == g_device_count_v3 - 1) {
        *row_high = nrows;
    } else {
        *row_high = (int64_t) (nrows * g_tensor_split_v3[id + 1]);
        if (*row_high < nrows) {
            *row_high -= *row_high % rounding;
        }
    }
}

} // namespace ggml_v3_cuda

using namespace ggml_v3_cuda;

extern "C" {

void ggml_v3_init_cublas(void) {
    if (g_cublas_initialized_v3) {
        return;
    }
    g_cublas_initialized_v3 = true;
    int count = 0;
    if (cudaGetDeviceCount(&count) != cudaSuccess) {
        // No usable runtime or driver: the offload stays off, silently, and
        // no later check sees this status.
        cudaGetLastError();
        g_cublas_loaded_v3 = false;
        return;
    }
    // The build's code runs from compute capability 7.5 on; a device below
    // it would fail its first launch, so the offload stays off and the CPU
    // computes.
    cudaDeviceProp props[GGML_V3_CUDA_MAX_DEVICES];
    for (int id = 0; id < count && id < GGML_V3_CUDA_MAX_DEVICES; ++id) {
        cudaDeviceProp & prop = props[id];
        CUDA_CHECK_V3(cudaGetDeviceProperties(&prop, id));
        if (100 * prop.major + 10 * prop.minor < ::ggml_cuda::GGML_CUDA_MIN_CC) {
            fprintf(stderr,
                    "%s: CUDA device %d (%s) has compute capability %d.%d, below %d.%d, the lowest this build "
                    "runs on; the GPU offload stays off\n",
                    __func__, id, prop.name, prop.major, prop.minor, ::ggml_cuda::GGML_CUDA_MIN_CC / 100,
                    ::ggml_cuda::GGML_CUDA_MIN_CC % 100 / 10);
            g_device_count_v3 = 0;
            return;
        }
    }
    g_device_count_v3 = ggml_cuda_gen::cap_device_count<v3_generation>(__func__, count);
    ggml_cuda_gen::probe_devices<v3_generation>(__func__, g_device_count_v3, nullptr, props, g_device_caps_v3,
                                                g_tensor_split_v3);

    for (int id = 0; id < g_device_count_v3; ++id) {
        ggml_v3_cuda_set_device(id);
        for (int is = 0; is < MAX_STREAMS; ++is) {
            CUDA_CHECK_V3(cudaStreamCreateWithFlags(&g_cudaStreams_v3[id][is], cudaStreamNonBlocking));
        }
        CUBLAS_CHECK_V3(cublasCreate(&g_cublas_handles_v3[id]));
        CUBLAS_CHECK_V3(cublasSetMathMode(g_cublas_handles_v3[id], CUBLAS_TF32_TENSOR_OP_MATH));
    }
    // a runtime that answers with no devices leaves nothing to offload to:
    // the products of host operands must not be taken either
    g_cublas_loaded_v3 = g_device_count_v3 > 0;
}

bool ggml_v3_cublas_loaded(void) {
    return g_cublas_loaded_v3;
}

void ggml_v3_cuda_set_tensor_split(const float * tensor_split) {
    if (tensor_split == nullptr || g_device_count_v3 <= 0) {
        return;
    }
    bool all_zero = true;
    bool valid = true;
    for (int i = 0; i < g_device_count_v3; ++i) {
        all_zero = all_zero && tensor_split[i] == 0.0f;
        valid = valid && std::isfinite(tensor_split[i]) && tensor_split[i] >= 0.0f;
    }
    if (all_zero) {
        return;
    }
    // Negative, infinite or NaN shares would give row boundaries outside the
    // weights (or no number at all); the split stays as it was.
    float split_sum = 0.0f;
    for (int i = 0; valid && i < g_device_count_v3; ++i) {
        split_sum += tensor_split[i];
    }
    if (!valid || !std::isfinite(split_sum)) {
        fprintf(stderr, "warning: %s: ignoring a tensor split with a negative or non-finite share\n", __func__);
        return;
    }
    split_sum = 0.0f;
    for (int i = 0; i < g_device_count_v3; ++i) {
        g_tensor_split_v3[i] = split_sum;
        split_sum += tensor_split[i];
    }
    for (int i = 0; i < g_device_count_v3; ++i) {
        g_tensor_split_v3[i] /= split_sum;
    }
}

void ggml_v3_cuda_set_main_device(const int main_device) {
    if (main_device < 0 || main_device >= g_device_count_v3) {
        fprintf(stderr, "warning: cannot set main_device=%d because there are only %d devices. Using device %d instead.\n",
                main_device, g_device_count_v3, g_main_device_v3);
        return;
    }
    if (g_main_device_v3 == main_device || g_device_count_v3 <= 1) {
        return;
    }
    g_main_device_v3 = main_device;
    cudaDeviceProp prop;
    CUDA_CHECK_V3(cudaGetDeviceProperties(&prop, g_main_device_v3));
    fprintf(stderr, "%s: using device %d (%s) as main device\n", __func__, g_main_device_v3, prop.name);
}

void ggml_v3_cuda_set_mul_mat_q(const bool mul_mat_q) {
    g_mul_mat_q_v3 = mul_mat_q;
}

void * ggml_v3_cuda_host_malloc(size_t size) {
    if (getenv("GGML_V3_CUDA_NO_PINNED") != nullptr) {
        return nullptr;
    }
    void * ptr = nullptr;
    const cudaError_t err = cudaMallocHost((void **) &ptr, size);
    if (err != cudaSuccess) {
        // the callers fall back to ordinary host memory
        cudaGetLastError();
        fprintf(stderr, "WARNING: failed to allocate %.2f MB of pinned memory: %s\n", size / 1024.0 / 1024.0,
                cudaGetErrorString(err));
        return nullptr;
    }
    return ptr;
}

void ggml_v3_cuda_host_free(void * ptr) {
    CUDA_CHECK_V3(cudaFreeHost(ptr));
}

int ggml_v3_cuda_get_device_count(void) {
    int device_count;
    if (cudaGetDeviceCount(&device_count) != cudaSuccess) {
        cudaGetLastError();
        return 0;
    }
    return device_count;
}

void ggml_v3_cuda_get_device_description(int device, char * description, size_t description_size) {
    if (description == nullptr || description_size == 0) {
        return;
    }
    // A device the runtime does not have gets an empty description instead
    // of ending the host in the failure report.
    if (device < 0 || device >= ggml_v3_cuda_get_device_count()) {
        description[0] = '\0';
        return;
    }
    cudaDeviceProp prop;
    CUDA_CHECK_V3(cudaGetDeviceProperties(&prop, device));
    snprintf(description, description_size, "%s", prop.name);
}

} // extern "C"
