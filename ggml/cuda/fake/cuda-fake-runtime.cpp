// The fake runtime's devices, memory and copies. Device memory is host
// memory between two canaries, counted against the device's total; copies
// that name device memory must lie inside an allocation (or a mapped
// virtual range), and run on their stream like any other work.

#include "cuda-fake-state.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace ggml_cuda_fake {

namespace {

// As wide as the runtime's allocation alignment, so that device pointers are
// 256-byte aligned as on a device.
constexpr size_t k_canary = 256;
// Any byte that differs from this pattern in the zone before or after an allocation shows a write
// out of bounds.
constexpr unsigned char k_canary_byte = 0xa5;

bool canaries_intact(const allocation & a) {
    for (size_t i = 0; i < k_canary; ++i) {
        if (a.raw[i] != k_canary_byte || a.raw[k_canary + a.size + i] != k_canary_byte) {
            return false;
        }
    }
    return true;
}

// Pinned blocks are allocated without canaries, so they are skipped. The damaged bytes are not
// repaired: an allocation found bad by check_canaries() is reported and counted again when it is
// checked at its release.
void check_one(state & s, uintptr_t p, const allocation & a) {
    if (!a.pinned && !canaries_intact(a)) {
        ++s.canary_faults;
        fprintf(stderr, "cuda fake: a canary of the device allocation at %p (%zu bytes) was overwritten\n",
                (void *) p, a.size);
    }
}

// Guards each index into the per-device vectors. With no devices configured it refuses even device
// 0.
bool device_ok(state & s, int device) {
    return device >= 0 && device < (int) s.devices.size();
}

std::string bytes(size_t n) {
    return std::to_string(n);
}

// The pointers the kind names as device memory must lie in it (dn and sn
// bytes from dst and src); cudaMemcpyDefault takes either.
bool copy_ranges_ok(state & s, void * dst, size_t dn, const void * src, size_t sn, cudaMemcpyKind kind) {
    // Only the sides that the kind calls device memory are checked. A host-to-device copy checks
    // dst alone, and a host-to-host copy checks neither side.
    const bool dst_device = kind == cudaMemcpyHostToDevice || kind == cudaMemcpyDeviceToDevice;
    const bool src_device = kind == cudaMemcpyDeviceToHost || kind == cudaMemcpyDeviceToDevice;
    return (!dst_device || device_range(s, dst, dn)) && (!src_device || device_range(s, src, sn));
}

} // namespace

// Tears the old run down before the new configuration is installed, because the allocations,
// streams and driver reservations still refer to the old devices. Whatever was left allocated is
// reported and freed, so pointers and streams from before a reset must not be used after it.
void reset(const std::vector<device_config> & devices) {
    state & s = global();
    std::lock_guard<std::recursive_mutex> hold(s.lock);
    s.mode = stream_mode::immediate;
    // Queued work may still read or write the allocations, so it has to finish before they are
    // checked and freed below. Its writes are thereby also covered by the canary check.
    drain_device(s, -1);
    for (auto & [p, a] : s.allocations) {
        // The count this may raise is set to zero further down, so for leaked allocations the
        // message on stderr is the only trace of a damaged canary.
        check_one(s, p, a);
        fprintf(stderr, "cuda fake: %s of %zu bytes at %p was never freed\n", a.pinned ? "pinned memory" : "device memory",
                a.size, (void *) p);
        free(a.raw);
    }
    s.allocations.clear();
    s.registered.clear();
    reset_driver(s);
    reset_cublas();
    s.devices = devices;
    s.used.assign(devices.size(), 0);
    // A square table indexed by device and then by peer, with all access off at the start.
    s.peer_enabled.assign(devices.size(), std::vector<bool>(devices.size(), false));
    for (auto & d : s.devices) {
        // A configuration may list fewer peers than there are devices; the missing ones become
        // false, so peers can be indexed by any valid device.
        d.peers.resize(devices.size(), false);
    }
    s.streams.clear();
    s.events.clear();
    s.null_streams.clear();
    // One null stream for each device, at the index of that device.
    for (size_t i = 0; i < devices.size(); ++i) {
        auto st = std::make_unique<CUstream_st>();
        st->device = (int) i;
        s.null_streams.push_back(std::move(st));
    }
    s.faults.clear();
    s.log.clear();
    s.canary_faults = 0;
    s.sticky = 0;
    current_device() = 0;
    // Reading the last error also clears it, so that the new run does not begin with an old
    // failure. The log is emptied once more afterwards, which removes anything this call may have
    // put there.
    cudaGetLastError();
    s.log.clear();
}

size_t memory_used(int device) {
    state & s = global();
    std::lock_guard<std::recursive_mutex> hold(s.lock);
    // Counts both cudaMalloc and cuMemCreate memory, by the sizes asked for and without the
    // canaries. An unknown device reads as 0.
    return device_ok(s, device) ? s.used[(size_t) device] : 0;
}

int live_allocations(int device) {
    state & s = global();
    std::lock_guard<std::recursive_mutex> hold(s.lock);
    int n = 0;
    for (const auto & [p, a] : s.allocations) {
        // Pinned host memory is left out, and so is memory from the virtual-memory interface,
        // which is not kept in this table.
        n += !a.pinned && a.device == device;
    }
    return n;
}

int canary_faults() {
    state & s = global();
    std::lock_guard<std::recursive_mutex> hold(s.lock);
    return s.canary_faults;
}

// Checks the live allocations at once, without waiting for their release. It does not drain the
// streams, so writes still queued are not seen.
void check_canaries() {
    state & s = global();
    std::lock_guard<std::recursive_mutex> hold(s.lock);
    for (const auto & [p, a] : s.allocations) {
        check_one(s, p, a);
    }
}

} // namespace ggml_cuda_fake

using namespace ggml_cuda_fake;

const char * cudaGetErrorString(cudaError_t error) {
    switch (error) {
    case cudaSuccess: return "no error";
    case cudaErrorInvalidValue: return "invalid argument";
    case cudaErrorMemoryAllocation: return "out of memory";
    case cudaErrorInitializationError: return "initialization error";
    case cudaErrorInvalidConfiguration: return "invalid configuration argument";
    case cudaErrorInvalidMemcpyDirection: return "invalid copy direction for memcpy";
    case cudaErrorStubLibrary: return "CUDA driver is a stub library";
    case cudaErrorInsufficientDriver: return "CUDA driver version is insufficient for CUDA runtime version";
    case cudaErrorNoDevice: return "no CUDA-capable device is detected";
    case cudaErrorInvalidDevice: return "invalid device ordinal";
    case cudaErrorPeerAccessUnsupported: return "peer access is not supported between these two devices";
    case cudaErrorInvalidResourceHandle: return "invalid resource handle";
    case cudaErrorNotReady: return "device not ready";
    case cudaErrorIllegalAddress: return "an illegal memory access was encountered";
    case cudaErrorPeerAccessAlreadyEnabled: return "peer access is already enabled";
    case cudaErrorPeerAccessNotEnabled: return "peer access has not been enabled";
    case cudaErrorHostMemoryAlreadyRegistered: return "part or all of the requested memory range is already mapped";
    case cudaErrorHostMemoryNotRegistered: return "pointer does not correspond to a registered memory region";
    case cudaErrorLaunchFailure: return "unspecified launch failure";
    case cudaErrorNotSupported: return "operation not supported";
    case cudaErrorUnknown: return "unknown error";
    }
    // Placed after the switch and not in a default case, so that codes which are no enumerator at
    // all also get a text.
    return "unrecognized error code";
}

const char * cudaGetErrorName(cudaError_t error) {
    switch (error) {
    case cudaSuccess: return "cudaSuccess";
    case cudaErrorInvalidValue: return "cudaErrorInvalidValue";
    case cudaErrorMemoryAllocation: return "cudaErrorMemoryAllocation";
    case cudaErrorInsufficientDriver: return "cudaErrorInsufficientDriver";
    case cudaErrorInvalidDevice: return "cudaErrorInvalidDevice";
    case cudaErrorLaunchFailure: return "cudaErrorLaunchFailure";
    // Codes without a case of their own share this generic name, so the name alone does not always
    // identify the error.
    default: return "cudaError";
    }
}

cudaError_t cudaGetDeviceCount(int * count) {
    call_scope c("cudaGetDeviceCount");
    if (c.injected()) {
        return runtime_status(c, (cudaError_t) c.injected());
    }
    if (count == nullptr) {
        return runtime_status(c, cudaErrorInvalidValue);
    }
    // An empty machine is an error and not a count of 0; *count is then left untouched.
    if (c.s.devices.empty()) {
        return runtime_status(c, cudaErrorNoDevice);
    }
    *count = (int) c.s.devices.size();
    return runtime_status(c, cudaSuccess);
}

cudaError_t cudaGetDevice(int * device) {
    call_scope c("cudaGetDevice");
    if (c.injected()) {
        return runtime_status(c, (cudaError_t) c.injected());
    }
    if (device == nullptr) {
        return runtime_status(c, cudaErrorInvalidValue);
    }
    if (c.s.devices.empty()) {
        return runtime_status(c, cudaErrorNoDevice);
    }
    *device = current_device();
    return runtime_status(c, cudaSuccess);
}

cudaError_t cudaSetDevice(int device) {
    call_scope c("cudaSetDevice", std::to_string(device));
    if (c.injected()) {
        return runtime_status(c, (cudaError_t) c.injected());
    }
    if (!device_ok(c.s, device)) {
        return runtime_status(c, cudaErrorInvalidDevice);
    }
    // The accessor returns a reference, and this is the value that later allocations and peer
    // calls use as their device.
    current_device() = device;
    return runtime_status(c, cudaSuccess);
}

cudaError_t cudaGetDeviceProperties(cudaDeviceProp * prop, int device) {
    call_scope c("cudaGetDeviceProperties", std::to_string(device));
    if (c.injected()) {
        return runtime_status(c, (cudaError_t) c.injected());
    }
    if (prop == nullptr) {
        return runtime_status(c, cudaErrorInvalidValue);
    }
    if (!device_ok(c.s, device)) {
        return runtime_status(c, cudaErrorInvalidDevice);
    }
    const device_config & d = c.s.devices[(size_t) device];
    // Zeroed first, so that a property not filled in below reads as 0 and not as garbage.
    memset(prop, 0, sizeof(*prop));
    // snprintf cuts a name that is too long and still terminates it.
    snprintf(prop->name, sizeof(prop->name), "%s", d.name.c_str());
    prop->totalGlobalMem = d.total_memory;
    prop->sharedMemPerBlock = d.shared_per_block;
    prop->major = d.cc_major;
    prop->minor = d.cc_minor;
    prop->multiProcessorCount = d.multiprocessors;
    prop->warpSize = 32;
    prop->maxThreadsPerBlock = 1024;
    prop->maxThreadsDim[0] = 1024;
    prop->maxThreadsDim[1] = 1024;
    prop->maxThreadsDim[2] = 64;
    prop->maxGridSize[0] = 0x7fffffff;
    prop->maxGridSize[1] = 65535;
    prop->maxGridSize[2] = 65535;
    return runtime_status(c, cudaSuccess);
}

cudaError_t cudaMemGetInfo(size_t * free, size_t * total) {
    call_scope c("cudaMemGetInfo");
    if (c.injected()) {
        return runtime_status(c, (cudaError_t) c.injected());
    }
    const int device = current_device();
    if (!device_ok(c.s, device)) {
        return runtime_status(c, cudaErrorNoDevice);
    }
    if (free == nullptr || total == nullptr) {
        return runtime_status(c, cudaErrorInvalidValue);
    }
    *total = c.s.devices[(size_t) device].total_memory;
    *free = *total - c.s.used[(size_t) device];
    return runtime_status(c, cudaSuccess);
}

cudaError_t cudaDeviceCanAccessPeer(int * can_access, int device, int peer) {
    call_scope c("cudaDeviceCanAccessPeer");
    if (c.injected()) {
        return runtime_status(c, (cudaError_t) c.injected());
    }
    if (can_access == nullptr) {
        return runtime_status(c, cudaErrorInvalidValue);
    }
    if (!device_ok(c.s, device) || !device_ok(c.s, peer)) {
        return runtime_status(c, cudaErrorInvalidDevice);
    }
    *can_access = device != peer && c.s.devices[(size_t) device].peers[(size_t) peer];
    return runtime_status(c, cudaSuccess);
}

cudaError_t cudaDeviceEnablePeerAccess(int peer, unsigned int flags) {
    call_scope c("cudaDeviceEnablePeerAccess", std::to_string(peer));
    if (c.injected()) {
        return runtime_status(c, (cudaError_t) c.injected());
    }
    const int device = current_device();
    // The access is granted to the current device, so the caller selects that one with
    // cudaSetDevice first. The grant goes one way: enabling 1 from device 0 leaves 0 from device 1
    // disabled.
    if (!device_ok(c.s, device) || !device_ok(c.s, peer) || peer == device) {
        return runtime_status(c, cudaErrorInvalidDevice);
    }
    if (flags != 0) {
        return runtime_status(c, cudaErrorInvalidValue);
    }
    if (!c.s.devices[(size_t) device].peers[(size_t) peer]) {
        return runtime_status(c, cudaErrorPeerAccessUnsupported);
    }
    // vector<bool> packs its elements into bits, so this is a proxy object; assigning to it below
    // changes the table itself.
    std::vector<bool>::reference enabled = c.s.peer_enabled[(size_t) device][(size_t) peer];
    if (enabled) {
        return runtime_status(c, cudaErrorPeerAccessAlreadyEnabled);
    }
    enabled = true;
    return runtime_status(c, cudaSuccess);
}

cudaError_t cudaDeviceDisablePeerAccess(int peer) {
    call_scope c("cudaDeviceDisablePeerAccess", std::to_string(peer));
    if (c.injected()) {
        return runtime_status(c, (cudaError_t) c.injected());
    }
    const int device = current_device();
    if (!device_ok(c.s, device) || !device_ok(c.s, peer)) {
        return runtime_status(c, cudaErrorInvalidDevice);
    }
    std::vector<bool>::reference enabled = c.s.peer_enabled[(size_t) device][(size_t) peer];
    // Disabling twice is an error, the mirror of enabling twice, so calls must come in pairs.
    if (!enabled) {
        return runtime_status(c, cudaErrorPeerAccessNotEnabled);
    }
    enabled = false;
    return runtime_status(c, cudaSuccess);
}

cudaError_t cudaGetDriverEntryPointByVersion(const char * symbol, void ** func, unsigned int cuda_version,
                                             unsigned long long flags, cudaDriverEntryPointQueryResult * status) {
    call_scope c("cudaGetDriverEntryPointByVersion", symbol == nullptr ? "" : symbol);
    if (c.injected()) {
        return runtime_status(c, (cudaError_t) c.injected());
    }
    if (symbol == nullptr || func == nullptr) {
        return runtime_status(c, cudaErrorInvalidValue);
    }
    *func = driver_entry_point(symbol);
    if (status != nullptr) {
        *status = *func != nullptr ? cudaDriverEntryPointSuccess : cudaDriverEntryPointSymbolNotFound;
    }
    return runtime_status(c, cudaSuccess);
}

cudaError_t cudaMalloc(void ** ptr, size_t size) {
    call_scope c("cudaMalloc", bytes(size));
    if (c.injected()) {
        return runtime_status(c, (cudaError_t) c.injected());
    }
    const int device = current_device();
    if (!device_ok(c.s, device)) {
        return runtime_status(c, cudaErrorNoDevice);
    }
    if (ptr == nullptr) {
        return runtime_status(c, cudaErrorInvalidValue);
    }
    const size_t total = c.s.devices[(size_t) device].total_memory;
    size_t &used = c.s.used[(size_t) device];
    // Written as a subtraction so that a huge size cannot wrap the sum. The second test does the
    // same for the two canaries added below.
    if (size > total - used || size > SIZE_MAX - 2 * k_canary) {
        return runtime_status(c, cudaErrorMemoryAllocation);
    }
    allocation a;
    // aligned_alloc wants a size that is a multiple of the alignment, hence the rounding. For 100
    // bytes, 512 + 100 = 612 is rounded up to 768; the user bytes start at 256 and the trailing
    // canary fills 356 to 611.
    a.raw = (unsigned char *) aligned_alloc(256, (2 * k_canary + size + 255) / 256 * 256);
    if (a.raw == nullptr) {
        return runtime_status(c, cudaErrorMemoryAllocation);
    }
    memset(a.raw, k_canary_byte, k_canary);
    memset(a.raw + k_canary + size, k_canary_byte, k_canary);
    a.size = size;
    a.device = device;
    // Only the size asked for is charged to the device, and release() subtracts the same a.size.
    // The canaries and the padding must stay out of both sides.
    used += size;
    *ptr = a.raw + k_canary;
    // The key is the user pointer and not the start of the block, since that is what cudaFree
    // gets; a.raw keeps the address that free() needs.
    c.s.allocations[(uintptr_t) *ptr] = a;
    return runtime_status(c, cudaSuccess);
}

namespace {

// Shared by cudaFree and cudaFreeHost. The pointer must be exactly the one that was handed out,
// and pinned must match its kind, so freeing host memory with cudaFree is an invalid value. Null
// is accepted and does nothing.
cudaError_t release(call_scope & c, void * ptr, bool pinned) {
    if (c.injected()) {
        return runtime_status(c, (cudaError_t) c.injected());
    }
    if (ptr == nullptr) {
        return runtime_status(c, cudaSuccess);
    }
    auto it = c.s.allocations.find((uintptr_t) ptr);
    if (it == c.s.allocations.end() || it->second.pinned != pinned) {
        return runtime_status(c, cudaErrorInvalidValue);
    }
    // Freeing waits for the device's queued work, as the runtime does.
    drain_device(c.s, -1);
    // Runs after the drain, so that damage done by work which was still queued is caught too, and
    // before the block is gone.
    check_one(c.s, it->first, it->second);
    // Pinned memory was never charged to a device, so nothing is returned for it.
    if (!pinned) {
        c.s.used[(size_t) it->second.device] -= it->second.size;
    }
    free(it->second.raw);
    c.s.allocations.erase(it);
    return runtime_status(c, cudaSuccess);
}

} // namespace

cudaError_t cudaFree(void * ptr) {
    call_scope c("cudaFree");
    return release(c, ptr, false);
}

cudaError_t cudaMallocHost(void ** ptr, size_t size) {
    call_scope c("cudaMallocHost", bytes(size));
    if (c.injected()) {
        return runtime_status(c, (cudaError_t) c.injected());
    }
    if (c.s.devices.empty()) {
        return runtime_status(c, cudaErrorNoDevice);
    }
    if (ptr == nullptr) {
        return runtime_status(c, cudaErrorInvalidValue);
    }
    allocation a;
    // Page-aligned, with one page beyond the rounded size, so a size of 0 still gets a real block.
    // For 5000 bytes this is 8192 + 4096 = 12288.
    a.raw = (unsigned char *) aligned_alloc(4096, (size + 4095) / 4096 * 4096 + 4096);
    if (a.raw == nullptr) {
        return runtime_status(c, cudaErrorMemoryAllocation);
    }
    a.size = size;
    // Marks the block as host memory: it carries no canaries, is not counted as used, and is freed
    // by cudaFreeHost alone.
    a.pinned = true;
    *ptr = a.raw;
    c.s.allocations[(uintptr_t) a.raw] = a;
    return runtime_status(c, cudaSuccess);
}

cudaError_t cudaFreeHost(void * ptr) {
    call_scope c("cudaFreeHost");
    return release(c, ptr, true);
}

cudaError_t cudaHostRegister(void * ptr, size_t size, unsigned int flags) {
    call_scope c("cudaHostRegister", bytes(size));
    if (c.injected()) {
        return runtime_status(c, (cudaError_t) c.injected());
    }
    if (c.s.devices.empty()) {
        return runtime_status(c, cudaErrorNoDevice);
    }
    // Masks out the three accepted flags; any other bit left over is refused.
    if (ptr == nullptr || size == 0 ||
        (flags & ~(cudaHostRegisterPortable | cudaHostRegisterMapped | cudaHostRegisterReadOnly)) != 0) {
        return runtime_status(c, cudaErrorInvalidValue);
    }
    const uintptr_t a = (uintptr_t) ptr;
    // Registered ranges do not overlap, so it is enough to test the neighbours. With 0x1000 bytes
    // registered at 0x1000, a range at 0x2000 only touches it and is accepted, while one at 0x1800
    // is already registered.
    auto it = c.s.registered.lower_bound(a);
    const bool overlaps_next = it != c.s.registered.end() && it->first < a + size;
    const bool overlaps_prev = it != c.s.registered.begin() && std::prev(it)->first + std::prev(it)->second > a;
    if (overlaps_next || overlaps_prev) {
        return runtime_status(c, cudaErrorHostMemoryAlreadyRegistered);
    }
    c.s.registered[a] = size;
    return runtime_status(c, cudaSuccess);
}

cudaError_t cudaHostUnregister(void * ptr) {
    call_scope c("cudaHostUnregister");
    if (c.injected()) {
        return runtime_status(c, (cudaError_t) c.injected());
    }
    // Only the start address of a registration is accepted; a pointer into its middle is not
    // found.
    auto it = c.s.registered.find((uintptr_t) ptr);
    if (it == c.s.registered.end()) {
        return runtime_status(c, cudaErrorHostMemoryNotRegistered);
    }
    c.s.registered.erase(it);
    return runtime_status(c, cudaSuccess);
}

namespace {

// Common path of the plain, asynchronous and peer copies. It validates everything before queuing,
// so a refused copy leaves the stream unchanged, and wait decides whether the call returns before
// or after the copy has run.
cudaError_t queue_copy(call_scope & c, void * dst, const void * src, size_t count, cudaMemcpyKind kind,
                       cudaStream_t stream, bool wait) {
    if (c.injected()) {
        return runtime_status(c, (cudaError_t) c.injected());
    }
    // Once a sticky error is set, further copies keep returning it and queue nothing; reset()
    // clears it.
    if (c.s.sticky) {
        return runtime_status(c, (cudaError_t) c.s.sticky);
    }
    if (!stream_known(c.s, stream) || c.s.devices.empty()) {
        return runtime_status(c, cudaErrorInvalidResourceHandle);
    }
    // Relies on the kinds being numbered without gaps from host-to-host up to default.
    if (kind < cudaMemcpyHostToHost || kind > cudaMemcpyDefault) {
        return runtime_status(c, cudaErrorInvalidMemcpyDirection);
    }
    // An empty copy succeeds without a look at the pointers, so null is allowed with count 0.
    if (count == 0) {
        return runtime_status(c, cudaSuccess);
    }
    if (dst == nullptr || src == nullptr || !copy_ranges_ok(c.s, dst, count, src, count, kind)) {
        return runtime_status(c, cudaErrorInvalidValue);
    }
    CUstream_st * st = resolve_stream(c.s, stream);
    op o;
    o.name = "copy";
    // Holds the addresses and not the data: the bytes are read when the stream runs the op. For an
    // asynchronous copy both buffers must stay valid until then. memmove keeps overlapping ranges
    // correct.
    o.run = [dst, src, count]() { memmove(dst, src, count); };
    enqueue(c.s, st, std::move(o));
    // This drains the whole stream, so a waiting copy also waits for the work queued ahead of it.
    // A drain that fails is reported although the copy was already queued.
    if (wait && !drain_stream(c.s, st)) {
        return runtime_status(c, cudaErrorUnknown);
    }
    return runtime_status(c, cudaSuccess);
}

} // namespace

cudaError_t cudaMemcpy(void * dst, const void * src, size_t count, cudaMemcpyKind kind) {
    call_scope c("cudaMemcpy", bytes(count));
    // The null handle stands for the default stream, so this copy runs in order with other work
    // queued there.
    return queue_copy(c, dst, src, count, kind, nullptr, true);
}

cudaError_t cudaMemcpyAsync(void * dst, const void * src, size_t count, cudaMemcpyKind kind, cudaStream_t stream) {
    call_scope c("cudaMemcpyAsync", bytes(count));
    return queue_copy(c, dst, src, count, kind, stream, false);
}

namespace {

// Whether `p` lies in a runtime allocation of another device than `device`
// (a range of the virtual-memory interface is not checked).
bool on_other_device(state & s, const void * p, int device) {
    const uintptr_t a = (uintptr_t) p;
    // The allocation that starts last at or before p is the only candidate. An address in no
    // allocation, or in pinned memory, does not count as another device's; whether it is valid at
    // all is left to copy_ranges_ok.
    auto it = s.allocations.upper_bound(a);
    if (it == s.allocations.begin()) {
        return false;
    }
    --it;
    const bool inside = !it->second.pinned && a >= it->first && a - it->first < it->second.size;
    return inside && it->second.device != device;
}

} // namespace

cudaError_t cudaMemcpyPeerAsync(void * dst, int dst_device, const void * src, int src_device, size_t count,
                                cudaStream_t stream) {
    call_scope c("cudaMemcpyPeerAsync", bytes(count));
    if (!device_ok(c.s, dst_device) || !device_ok(c.s, src_device)) {
        return runtime_status(c, cudaErrorInvalidDevice);
    }
    // the devices named must be the ones that hold the memory
    if (on_other_device(c.s, dst, dst_device) || on_other_device(c.s, src, src_device)) {
        return runtime_status(c, cudaErrorInvalidValue);
    }
    // Naming the kind as device-to-device makes queue_copy check both ranges as device memory.
    return queue_copy(c, dst, src, count, cudaMemcpyDeviceToDevice, stream, false);
}

cudaError_t cudaMemcpy3DPeerAsync(const cudaMemcpy3DPeerParms * p, cudaStream_t stream) {
    call_scope c("cudaMemcpy3DPeerAsync", p == nullptr ? std::string("null")
                                                        : bytes(p->extent.width) + "x" + bytes(p->extent.height));
    if (c.injected()) {
        return runtime_status(c, (cudaError_t) c.injected());
    }
    // Takes a single layer only. A row wider than its pitch would run into the next row, so that
    // is refused for either side.
    if (p == nullptr || p->extent.depth != 1 || p->extent.width > p->dstPtr.pitch ||
        p->extent.width > p->srcPtr.pitch) {
        return runtime_status(c, cudaErrorInvalidValue);
    }
    if (!device_ok(c.s, p->dstDevice) || !device_ok(c.s, p->srcDevice)) {
        return runtime_status(c, cudaErrorInvalidDevice);
    }
    const size_t width = p->extent.width;
    const size_t height = p->extent.height;
    if (height == 0 || width == 0) {
        return runtime_status(c, cudaSuccess);
    }
    void * dst = p->dstPtr.ptr;
    const void * src = p->srcPtr.ptr;
    const size_t dpitch = p->dstPtr.pitch;
    const size_t spitch = p->srcPtr.pitch;
    // Bytes from the first to the last one touched. The last row counts only its width, not its
    // pitch: with pitch 256, width 100 and height 3 the span is 2 * 256 + 100 = 612, so a buffer
    // that ends right after its last row is accepted.
    const size_t dspan = dpitch * (height - 1) + width;
    const size_t sspan = spitch * (height - 1) + width;
    if (dst == nullptr || src == nullptr ||
        !copy_ranges_ok(c.s, dst, dspan, src, sspan, cudaMemcpyDeviceToDevice)) {
        return runtime_status(c, cudaErrorInvalidValue);
    }
    // the devices named must be the ones that hold the memory
    if (on_other_device(c.s, dst, p->dstDevice) || on_other_device(c.s, src, p->srcDevice)) {
        return runtime_status(c, cudaErrorInvalidValue);
    }
    if (!stream_known(c.s, stream)) {
        return runtime_status(c, cudaErrorInvalidResourceHandle);
    }
    op o;
    o.name = "copy3dpeer";
    // Captures the values copied out above and not p, since the caller's parameter struct may be
    // gone when the stream runs this.
    o.run = [=]() {
        // Row by row, so the padding between the rows of dst keeps its contents.
        for (size_t r = 0; r < height; ++r) {
            memmove((char *) dst + r * dpitch, (const char *) src + r * spitch, width);
        }
    };
    enqueue(c.s, resolve_stream(c.s, stream), std::move(o));
    return runtime_status(c, cudaSuccess);
}

cudaError_t cudaMemcpy2DAsync(void * dst, size_t dpitch, const void * src, size_t spitch, size_t width,
                              size_t height, cudaMemcpyKind kind, cudaStream_t stream) {
    call_scope c("cudaMemcpy2DAsync", bytes(width) + "x" + bytes(height));
    if (c.injected()) {
        return runtime_status(c, (cudaError_t) c.injected());
    }
    if (width > dpitch || width > spitch) {
        return runtime_status(c, cudaErrorInvalidValue);
    }
    // Must come before the spans are computed: with height 0, height - 1 would wrap to a huge
    // value.
    if (height == 0 || width == 0) {
        return runtime_status(c, cudaSuccess);
    }
    const size_t dspan = dpitch * (height - 1) + width;
    const size_t sspan = spitch * (height - 1) + width;
    // The spans include the padding between rows, so the whole stretch has to lie in device memory
    // on each side that the kind names as such.
    if (dst == nullptr || src == nullptr || !copy_ranges_ok(c.s, dst, dspan, src, sspan, kind)) {
        return runtime_status(c, cudaErrorInvalidValue);
    }
    if (!stream_known(c.s, stream)) {
        return runtime_status(c, cudaErrorInvalidResourceHandle);
    }
    op o;
    o.name = "copy2d";
    // Captured by value, because the locals are gone by the time a queued op runs. The buffers
    // themselves are not copied and must outlive the op.
    o.run = [=]() {
        for (size_t r = 0; r < height; ++r) {
            memmove((char *) dst + r * dpitch, (const char *) src + r * spitch, width);
        }
    };
    enqueue(c.s, resolve_stream(c.s, stream), std::move(o));
    return runtime_status(c, cudaSuccess);
}

namespace {

// Common path of cudaMemset and cudaMemsetAsync, in the same order as queue_copy: validate, queue,
// then drain if asked to wait. Here the target must be device memory in every case, so filling
// host memory is an invalid value.
cudaError_t queue_set(call_scope & c, void * ptr, int value, size_t count, cudaStream_t stream, bool wait) {
    if (c.injected()) {
        return runtime_status(c, (cudaError_t) c.injected());
    }
    if (!stream_known(c.s, stream) || c.s.devices.empty()) {
        return runtime_status(c, cudaErrorInvalidResourceHandle);
    }
    if (count == 0) {
        return runtime_status(c, cudaSuccess);
    }
    if (!device_range(c.s, ptr, count)) {
        return runtime_status(c, cudaErrorInvalidValue);
    }
    CUstream_st * st = resolve_stream(c.s, stream);
    op o;
    o.name = "memset";
    // memset uses only the low byte of value, so 0x1ff fills with 0xff; count is in bytes, not
    // elements.
    o.run = [ptr, value, count]() { memset(ptr, value, count); };
    enqueue(c.s, st, std::move(o));
    if (wait && !drain_stream(c.s, st)) {
        return runtime_status(c, cudaErrorUnknown);
    }
    return runtime_status(c, cudaSuccess);
}

} // namespace

cudaError_t cudaMemset(void * ptr, int value, size_t count) {
    call_scope c("cudaMemset", bytes(count));
    return queue_set(c, ptr, value, count, nullptr, true);
}

cudaError_t cudaMemsetAsync(void * ptr, int value, size_t count, cudaStream_t stream) {
    call_scope c("cudaMemsetAsync", bytes(count));
    // Returns once the fill is queued, so the memory may still hold its old contents until the
    // stream has run it.
    return queue_set(c, ptr, value, count, stream, false);
}
