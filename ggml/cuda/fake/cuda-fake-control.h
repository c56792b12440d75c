#pragma once

// What tests set and read of the fake runtime, driver and cuBLAS: the
// device table, the stream mode, injected failures, the call log and the
// memory accounting.

#include "cuda-fake-runtime.h"

#include <cstddef>
#include <string>
#include <vector>

namespace ggml_cuda_fake {

struct device_config {
    std::string name = "Fake GPU";
    int cc_major = 8;
    int cc_minor = 6;
    size_t total_memory = size_t(1) << 30;
    size_t shared_per_block = 48 * 1024;
    int multiprocessors = 8;
    bool vmm = true;
    size_t vmm_granularity = size_t(2) << 20;
    std::vector<bool> peers; // peers[j]: this device can access device j
};

enum class stream_mode {
    immediate, // work runs when it is queued
    deferred,  // work runs only when a synchronisation needs it, in stream order and after the events waited for
};

// A fresh process as the runtime sees it: the devices, no allocations,
// streams, events, handles, failures or log, the current device 0 on the
// calling thread, immediate mode. Reports and frees what was left
// allocated.
void reset(const std::vector<device_config> & devices);

void set_stream_mode(stream_mode mode);

// The `nth` call (1 for the next one) of `function` from now on returns
// `status` (a cudaError_t, CUresult or cublasStatus_t) and does nothing
// else.
void fail_call(const std::string & function, int nth, int status);

struct call {
    std::string function;
    int device;      // the calling thread's current device
    int status;      // what the call returned
    std::string arg; // what the call acted on, where that says something (a size, a kernel's name)
};

std::vector<call> call_log();
void clear_call_log();

// Device memory in use on `device` (runtime allocations and physical
// memory of the virtual-memory interface), and the live allocation count.
size_t memory_used(int device);
int live_allocations(int device);

// Canaries found overwritten so far (each one also reported on standard
// error when found: at cudaFree, at reset and at check_canaries).
int canary_faults();
void check_canaries();

// Work queued and not yet run, over all streams.
size_t pending_work();

} // namespace ggml_cuda_fake
