#pragma once

// The state the fake runtime, driver and cuBLAS share: one process-wide
// record under one lock, the stream queues and the memory ranges.

#include "cuda-fake-control.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct CUevent_st {
    int device = 0;
    uint64_t recorded = 0;  // records queued so far
    uint64_t completed = 0; // records the streams have reached
};

namespace ggml_cuda_fake {

struct op {
    enum class kind { work, record, wait } what = kind::work;
    std::string name;
    std::function<void()> run; // kind::work
    CUevent_st * event = nullptr;
    uint64_t generation = 0; // kind::record: this record; kind::wait: the record waited for
};

} // namespace ggml_cuda_fake

struct CUstream_st {
    int device = 0;
    unsigned int flags = 0;
    std::deque<ggml_cuda_fake::op> queue;
};

namespace ggml_cuda_fake {

struct allocation {
    unsigned char * raw = nullptr; // canary, user bytes, canary
    size_t size = 0;
    int device = 0;
    bool pinned = false; // cudaMallocHost, not device memory
};

// A range of the virtual-memory interface's address space that cuMemMap
// made accessible.
struct vmm_mapping {
    size_t size = 0;
    unsigned long long handle = 0;
};

struct state {
    std::recursive_mutex lock;
    std::vector<device_config> devices;
    stream_mode mode = stream_mode::immediate;

    std::map<uintptr_t, allocation> allocations; // by the caller's pointer
    std::map<uintptr_t, size_t> registered;      // host ranges from cudaHostRegister
    std::vector<size_t> used;                    // per device
    std::vector<std::vector<bool>> peer_enabled; // [device][peer]
    int canary_faults = 0;

    std::vector<std::unique_ptr<CUstream_st>> streams;
    std::vector<std::unique_ptr<CUstream_st>> null_streams; // per device
    std::vector<std::unique_ptr<CUevent_st>> events;

    struct fault {
        std::string function;
        int remaining;
        int status;
    };
    std::vector<fault> faults;
    std::vector<call> log;

    // The virtual-memory interface.
    std::map<uintptr_t, size_t> reservations;
    std::map<uintptr_t, vmm_mapping> mappings;
    struct physical {
        size_t size;
        int device;
        bool released; // cuMemRelease came while it was still mapped
    };
    std::map<unsigned long long, physical> handles;
    unsigned long long next_handle = 1;

    int sticky = 0; // a kernel that trapped leaves the runtime failing
};

state & global();
int & current_device();

// One call of the fake interface: holds the lock, answers an injected
// failure, and logs the call with its status.
class call_scope {
  public:
    call_scope(const char * function, std::string arg = std::string());
    ~call_scope();

    // The injected status, or 0 when the call goes ahead.
    int injected() const { return injected_; }

    // Records the status the call returns.
    int done(int status) {
        status_ = status;
        return status;
    }

    state & s;

  private:
    std::unique_lock<std::recursive_mutex> hold_;
    const char * function_;
    std::string arg_;
    int injected_ = 0;
    int status_ = 0;
};

// Runtime statuses also become the calling thread's last error.
cudaError_t runtime_status(call_scope & c, cudaError_t status);

// The driver's functions by name, for cudaGetDriverEntryPointByVersion.
void * driver_entry_point(const std::string & symbol);

// Forgets every cuBLAS handle.
void reset_cublas();

// Physical memory of the virtual-memory interface still held at reset is
// released, its reservations unmapped.
void reset_driver(state & s);

CUstream_st * resolve_stream(state & s, cudaStream_t stream);
bool stream_known(state & s, cudaStream_t stream);
bool event_known(state & s, cudaEvent_t event);

std::vector<CUstream_st *> all_streams(state & s);

// Queues `o` on the stream; in immediate mode it runs now.
void enqueue(state & s, CUstream_st * stream, op o);

// Runs queued work until the stream is empty, or until the event has
// reached the record `generation`, or until every stream of the device (or
// of all devices, for -1) is empty. False after a wait that can never be
// satisfied.
bool drain_stream(state & s, CUstream_st * stream);
bool drain_event(state & s, CUevent_st * event, uint64_t generation);
bool drain_device(state & s, int device);

// Whether [p, p + n) lies in device memory (a runtime allocation or a
// mapped virtual range).
bool device_range(state & s, const void * p, size_t n);

} // namespace ggml_cuda_fake
