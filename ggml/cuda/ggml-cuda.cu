// The CUDA backend's device table and device queries, its status checks and
// the driver entry points.

#include "common.cuh"
#include "ggml-cuda-check.cuh"
#include "ggml-cuda-current.cuh"
#include "ggml-cuda-driver.cuh"
#include "ggml-cuda-info.cuh"
#include "ggml-cuda-probe.cuh"

#include "ggml-cuda.h"
#include "ggml.h"

#include <cstdio>

namespace ggml_cuda {

void ggml_cuda_print_error(const char * stmt, const char * func, const char * file, int line, const char * msg) {
    int device = -1;
    cudaGetDevice(&device); // its status is of no interest here
    fprintf(stderr, "CUDA error: %s\n", msg);
    fprintf(stderr, "  current device: %d, in function %s at %s:%d\n", device, func, file, line);
    fprintf(stderr, "  %s\n", stmt);
}

void ggml_cuda_error(const char * stmt, const char * func, const char * file, int line, const char * msg) {
    ggml_cuda_print_error(stmt, func, file, line, msg);
    GGML_ASSERT(!"CUDA error");
    __builtin_unreachable();
}

const char * ggml_cuda_driver_error_string(CUresult status) {
    const char * text = nullptr;
    if (ggml_cuda_driver().get_error_string(status, &text) != CUDA_SUCCESS || text == nullptr) {
        return "unknown CUDA driver error";
    }
    return text;
}

namespace {

// The driver interface version the entry points are asked for.
constexpr unsigned int k_driver_version = 12000;

template <typename F> void driver_symbol(const char * name, F & fn) {
    void * p = nullptr;
    cudaDriverEntryPointQueryResult found = cudaDriverEntryPointSymbolNotFound;
    CUDA_CHECK(cudaGetDriverEntryPointByVersion(name, &p, k_driver_version, cudaEnableDefault, &found));
    if (found != cudaDriverEntryPointSuccess || p == nullptr) {
        ggml_cuda_error(name, __func__, GGML_SOURCE_NAME ".cu", __LINE__, "driver entry point not found");
    }
    fn = reinterpret_cast<F>(p);
}

driver_entry_points load_driver() {
    driver_entry_points d{};
    driver_symbol("cuDeviceGet", d.device_get);
    driver_symbol("cuDeviceGetAttribute", d.device_get_attribute);
    driver_symbol("cuMemGetAllocationGranularity", d.mem_get_allocation_granularity);
    driver_symbol("cuGetErrorString", d.get_error_string);
    driver_symbol("cuMemCreate", d.mem_create);
    driver_symbol("cuMemRelease", d.mem_release);
    driver_symbol("cuMemAddressReserve", d.mem_address_reserve);
    driver_symbol("cuMemAddressFree", d.mem_address_free);
    driver_symbol("cuMemMap", d.mem_map);
    driver_symbol("cuMemUnmap", d.mem_unmap);
    driver_symbol("cuMemSetAccess", d.mem_set_access);
    return d;
}

} // namespace

ggml_cuda_device_info ggml_cuda_init() {
    ggml_cuda_device_info info{};

    int runtime_count = 0;
    const cudaError_t err = cudaGetDeviceCount(&runtime_count);
    if (err != cudaSuccess) {
        fprintf(stderr, "%s: failed to initialize CUDA: %s\n", __func__, cudaGetErrorString(err));
        cudaGetLastError(); // no later check should see this status
        return info;
    }

    // The devices the build's code runs on, in the runtime's order; the
    // others are named once and left to the CPU.
    cudaDeviceProp props[GGML_CUDA_MAX_DEVICES];
    int ordinals[GGML_CUDA_MAX_DEVICES];
    int usable = 0;
    for (int ordinal = 0; ordinal < runtime_count; ++ordinal) {
        cudaDeviceProp prop;
        CUDA_CHECK(cudaGetDeviceProperties(&prop, ordinal));
        if (100 * prop.major + 10 * prop.minor < GGML_CUDA_MIN_CC) {
            fprintf(stderr,
                    "%s: leaving out CUDA device %d (%s): compute capability %d.%d is below %d.%d, the lowest "
                    "this build runs on\n",
                    __func__, ordinal, prop.name, prop.major, prop.minor, GGML_CUDA_MIN_CC / 100,
                    GGML_CUDA_MIN_CC % 100 / 10);
            continue;
        }
        if (usable < GGML_CUDA_MAX_DEVICES) {
            ordinals[usable] = ordinal;
            props[usable] = prop;
        }
        ++usable;
    }
    info.device_count = ggml_cuda_gen::cap_device_count<current_generation>(__func__, usable);
    for (int id = 0; id < info.device_count; ++id) {
        info.devices[id].ordinal = ordinals[id];
    }
    ggml_cuda_gen::probe_devices<current_generation>(__func__, info.device_count, ordinals, props, info.devices,
                                                     info.default_tensor_split);
    return info;
}

namespace {

bool valid_device(int device) {
    return device >= 0 && device < ggml_cuda_info().device_count;
}

} // namespace

const driver_entry_points & ggml_cuda_driver() {
    static const driver_entry_points driver = load_driver();
    return driver;
}

const ggml_cuda_device_info & ggml_cuda_info() {
    static const ggml_cuda_device_info info = ggml_cuda_init();
    return info;
}

int ggml_cuda_device_ordinal(int device) {
    GGML_ASSERT(valid_device(device));
    return ggml_cuda_info().devices[device].ordinal;
}

void ggml_cuda_set_device(int device) {
    ggml_cuda_gen::use_runtime_device<current_generation>(__func__, ggml_cuda_device_ordinal(device));
}

int ggml_cuda_get_device() {
    int ordinal;
    CUDA_CHECK(cudaGetDevice(&ordinal));
    const ggml_cuda_device_info & info = ggml_cuda_info();
    for (int id = 0; id < info.device_count; ++id) {
        if (info.devices[id].ordinal == ordinal) {
            return id;
        }
    }
    return -1;
}

} // namespace ggml_cuda

using namespace ggml_cuda;

extern "C" {

int ggml_backend_cuda_get_device_count(void) {
    return ggml_cuda_info().device_count;
}

void ggml_backend_cuda_get_device_memory(int device, size_t * free, size_t * total) {
    size_t f = 0, t = 0;
    // An index outside the table answers 0 bytes, as the header promises,
    // instead of reaching the runtime.
    if (valid_device(device)) {
        ggml_cuda_set_device(device);
        CUDA_CHECK(cudaMemGetInfo(&f, &t));
    }
    if (free != nullptr) {
        *free = f;
    }
    if (total != nullptr) {
        *total = t;
    }
}

void ggml_backend_cuda_get_device_description(int device, char * description, size_t description_size) {
    if (description == nullptr || description_size == 0) {
        return;
    }
    // like the memory query, an index outside the table is answered here
    if (!valid_device(device)) {
        description[0] = '\0';
        return;
    }
    cudaDeviceProp prop;
    CUDA_CHECK(cudaGetDeviceProperties(&prop, ggml_cuda_device_ordinal(device)));
    snprintf(description, description_size, "%s", prop.name);
}

} // extern "C"
