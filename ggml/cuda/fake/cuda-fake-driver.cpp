// The fake driver: device attributes, error strings and the virtual-memory
// interface over a real address-space reservation. A reservation is
// PROT_NONE memory; cuMemMap ties physical memory (counted against the
// device) to part of it, cuMemSetAccess opens that part, cuMemUnmap closes
// it again and drops its contents, so every access outside the mapped and
// opened part faults as it would on the device.

#include "cuda-fake-driver.h"

#include "cuda-fake-state.h"

#include <sys/mman.h>

#include <cstring>

namespace ggml_cuda_fake {

namespace {

// Unit of the reservation checks: mmap, munmap and mprotect work on whole pages, so a size or
// alignment that is no multiple of this is refused before it reaches them.
constexpr size_t k_page = 4096;

// Every return of the driver calls goes through here, so that the call scope is given the final
// result, whether it was injected, refused or a success.
CUresult status(call_scope & c, CUresult r) {
    return (CUresult) c.done(r);
}

// The range test comes first because the id is taken straight from the caller and then used as an
// index.
bool vmm_device(state & s, int device) {
    return device >= 0 && device < (int) s.devices.size() && s.devices[(size_t) device].vmm;
}

// Accepts pinned memory on a device that has virtual memory management; the remaining fields of
// the property are not looked at. A null property is simply not acceptable, so cu_mem_create needs
// no null test of its own.
bool prop_ok(state & s, const CUmemAllocationProp * prop) {
    return prop != nullptr && prop->type == CU_MEM_ALLOCATION_TYPE_PINNED &&
           prop->location.type == CU_MEM_LOCATION_TYPE_DEVICE && vmm_device(s, prop->location.id);
}

// The reservation holding [p, p + n), or end().
std::map<uintptr_t, size_t>::iterator reservation_of(state & s, uintptr_t p, size_t n) {
    // upper_bound gives the first reservation that starts after p, so the one before it is the
    // only one that can hold p. If there is none before it, p lies below every reservation.
    auto it = s.reservations.upper_bound(p);
    if (it == s.reservations.begin()) {
        return s.reservations.end();
    }
    --it;
    // Compares by subtraction so that a huge n cannot wrap p + n. With a reservation at 0x10000 of
    // 0x4000 bytes and p = 0x13000, the offset is 0x3000 and 0x1000 bytes remain: n = 0x1000 fits,
    // n = 0x2000 does not.
    if (p - it->first > it->second || n > it->second - (p - it->first)) {
        return s.reservations.end();
    }
    return it;
}

// Whether whole mappings cover [p, p + n) without a gap, starting at p.
bool mapped_exactly(state & s, uintptr_t p, size_t n) {
    uintptr_t at = p;
    // Steps from one mapping to the start of the next. With two 2 MiB mappings side by side, n = 4
    // MiB ends exactly at p + n and passes, while n = 3 MiB steps past the end and fails, so a
    // range can never cut a mapping in two.
    while (at < p + n) {
        auto it = s.mappings.find(at);
        if (it == s.mappings.end()) {
            return false;
        }
        at += it->second.size;
    }
    return at == p + n;
}

CUresult cu_device_get(CUdevice * device, int ordinal) {
    call_scope c("cuDeviceGet", std::to_string(ordinal));
    if (c.injected()) {
        return status(c, (CUresult) c.injected());
    }
    if (device == nullptr) {
        return status(c, CUDA_ERROR_INVALID_VALUE);
    }
    if (ordinal < 0 || ordinal >= (int) c.s.devices.size()) {
        return status(c, CUDA_ERROR_INVALID_DEVICE);
    }
    *device = ordinal;
    return status(c, CUDA_SUCCESS);
}

CUresult cu_device_get_attribute(int * value, CUdevice_attribute attribute, CUdevice device) {
    call_scope c("cuDeviceGetAttribute", std::to_string((int) attribute));
    if (c.injected()) {
        return status(c, (CUresult) c.injected());
    }
    // One attribute is known here; asking for another is an invalid value, not an answer of zero.
    if (value == nullptr || attribute != CU_DEVICE_ATTRIBUTE_VIRTUAL_MEMORY_MANAGEMENT_SUPPORTED) {
        return status(c, CUDA_ERROR_INVALID_VALUE);
    }
    if (device < 0 || device >= (int) c.s.devices.size()) {
        return status(c, CUDA_ERROR_INVALID_DEVICE);
    }
    *value = c.s.devices[(size_t) device].vmm ? 1 : 0;
    return status(c, CUDA_SUCCESS);
}

CUresult cu_mem_get_allocation_granularity(size_t * granularity, const CUmemAllocationProp * prop,
                                           CUmemAllocationGranularity_flags flags) {
    call_scope c("cuMemGetAllocationGranularity");
    if (c.injected()) {
        return status(c, (CUresult) c.injected());
    }
    // Both flags are valid and get the same answer, the device's configured granularity. Malformed
    // arguments are told apart from a well-formed property that the device cannot serve, which is
    // not supported.
    if (granularity == nullptr || prop == nullptr ||
        (flags != CU_MEM_ALLOC_GRANULARITY_MINIMUM && flags != CU_MEM_ALLOC_GRANULARITY_RECOMMENDED)) {
        return status(c, CUDA_ERROR_INVALID_VALUE);
    }
    if (!prop_ok(c.s, prop)) {
        return status(c, CUDA_ERROR_NOT_SUPPORTED);
    }
    *granularity = c.s.devices[(size_t) prop->location.id].vmm_granularity;
    return status(c, CUDA_SUCCESS);
}

CUresult cu_mem_address_reserve(CUdeviceptr * ptr, size_t size, size_t alignment, CUdeviceptr addr,
                                unsigned long long flags) {
    call_scope c("cuMemAddressReserve", std::to_string(size));
    if (c.injected()) {
        return status(c, (CUresult) c.injected());
    }
    if (ptr == nullptr || size == 0 || size % k_page != 0 || (alignment != 0 && alignment % k_page != 0) ||
        flags != 0) {
        return status(c, CUDA_ERROR_INVALID_VALUE);
    }
    // Aligned as asked, and at least to every device's granularity, as
    // mappings need; the part before the aligned start is given back.
    size_t align = alignment > k_page ? alignment : k_page;
    for (const device_config & d : c.s.devices) {
        align = d.vmm_granularity > align ? d.vmm_granularity : align;
    }
    // Asks for align bytes more than needed, so that an aligned start with size bytes after it
    // exists wherever the kernel places the block. Without MAP_FIXED, addr is only a hint.
    // PROT_NONE makes every access fault until cu_mem_set_access opens a part.
    void * p = mmap((void *) addr, size + align, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) {
        return status(c, CUDA_ERROR_OUT_OF_MEMORY);
    }
    // Rounds up to the alignment. With align 0x200000, size 0x400000 and p ending in 0x101000,
    // start ends in 0x200000: the head given back is 0xff000 bytes and the tail 0x101000, together
    // the extra 0x200000.
    const uintptr_t start = ((uintptr_t) p + align - 1) / align * align;
    if (start > (uintptr_t) p) {
        munmap(p, start - (uintptr_t) p);
    }
    const size_t tail = (uintptr_t) p + size + align - (start + size);
    if (tail > 0) {
        munmap((void *) (start + size), tail);
    }
    c.s.reservations[start] = size;
    *ptr = (CUdeviceptr) start;
    return status(c, CUDA_SUCCESS);
}

CUresult cu_mem_address_free(CUdeviceptr ptr, size_t size) {
    call_scope c("cuMemAddressFree", std::to_string(size));
    if (c.injected()) {
        return status(c, (CUresult) c.injected());
    }
    // A reservation is freed whole: ptr must be its start and size its full size.
    auto it = c.s.reservations.find((uintptr_t) ptr);
    if (it == c.s.reservations.end() || it->second != size) {
        return status(c, CUDA_ERROR_INVALID_VALUE);
    }
    // Looking from ptr onward is enough, since cu_mem_map keeps each mapping inside one
    // reservation and none can reach in from below.
    auto m = c.s.mappings.lower_bound((uintptr_t) ptr);
    if (m != c.s.mappings.end() && m->first < (uintptr_t) ptr + size) {
        return status(c, CUDA_ERROR_INVALID_VALUE); // still mapped
    }
    munmap((void *) ptr, size);
    c.s.reservations.erase(it);
    return status(c, CUDA_SUCCESS);
}

CUresult cu_mem_create(CUmemGenericAllocationHandle * handle, size_t size, const CUmemAllocationProp * prop,
                       unsigned long long flags) {
    call_scope c("cuMemCreate", std::to_string(size));
    if (c.injected()) {
        return status(c, (CUresult) c.injected());
    }
    if (handle == nullptr || !prop_ok(c.s, prop) || flags != 0) {
        return status(c, CUDA_ERROR_INVALID_VALUE);
    }
    const int device = prop->location.id;
    const size_t granularity = c.s.devices[(size_t) device].vmm_granularity;
    if (size == 0 || size % granularity != 0) {
        return status(c, CUDA_ERROR_INVALID_VALUE);
    }
    // used never exceeds total_memory, so the subtraction cannot wrap. cudaMalloc draws on the
    // same counter, and both kinds of memory compete for the device's total.
    if (size > c.s.devices[(size_t) device].total_memory - c.s.used[(size_t) device]) {
        return status(c, CUDA_ERROR_OUT_OF_MEMORY);
    }
    c.s.used[(size_t) device] += size;
    *handle = c.s.next_handle++;
    // A handle is bookkeeping alone: no host memory is obtained here, the pages come from the
    // reservation it is later mapped into. The last field marks it as not yet released.
    c.s.handles[*handle] = { size, device, false };
    return status(c, CUDA_SUCCESS);
}

CUresult cu_mem_release(CUmemGenericAllocationHandle handle) {
    call_scope c("cuMemRelease");
    if (c.injected()) {
        return status(c, (CUresult) c.injected());
    }
    auto it = c.s.handles.find(handle);
    if (it == c.s.handles.end()) {
        return status(c, CUDA_ERROR_INVALID_VALUE);
    }
    // A mapping of it stays usable until it is unmapped; the device's memory
    // counts it until then.
    for (const auto & [p, m] : c.s.mappings) {
        // Still mapped, so the handle stays in the table, marked released; cu_mem_unmap then
        // returns its bytes and erases it. Erasing it here would leave the mapping without a way
        // to find its size and device.
        if (m.handle == handle) {
            it->second.released = true;
            return status(c, CUDA_SUCCESS);
        }
    }
    c.s.used[(size_t) it->second.device] -= it->second.size;
    c.s.handles.erase(it);
    return status(c, CUDA_SUCCESS);
}

CUresult cu_mem_map(CUdeviceptr ptr, size_t size, size_t offset, CUmemGenericAllocationHandle handle,
                    unsigned long long flags) {
    call_scope c("cuMemMap", std::to_string(size));
    if (c.injected()) {
        return status(c, (CUresult) c.injected());
    }
    auto h = c.s.handles.find(handle);
    const uintptr_t p = (uintptr_t) ptr;
    // A handle is mapped whole, from offset 0 and at its full size, and not after its release. The
    // target must lie within a single reservation.
    if (h == c.s.handles.end() || h->second.released || flags != 0 || offset != 0 || size != h->second.size ||
        reservation_of(c.s, p, size) == c.s.reservations.end()) {
        return status(c, CUDA_ERROR_INVALID_VALUE);
    }
    const size_t granularity = c.s.devices[(size_t) h->second.device].vmm_granularity;
    if (p % granularity != 0) {
        return status(c, CUDA_ERROR_INVALID_VALUE);
    }
    // Mappings are sorted and disjoint, so only the neighbours on either side can overlap the new
    // one. Ranges that merely touch are allowed, as a growing buffer needs.
    auto next = c.s.mappings.lower_bound(p);
    const bool overlaps = (next != c.s.mappings.end() && next->first < p + size) ||
                          (next != c.s.mappings.begin() && std::prev(next)->first + std::prev(next)->second.size > p);
    if (overlaps) {
        return status(c, CUDA_ERROR_INVALID_VALUE);
    }
    // Records the mapping only; the pages stay PROT_NONE until cu_mem_set_access opens them.
    c.s.mappings[p] = { size, handle };
    return status(c, CUDA_SUCCESS);
}

CUresult cu_mem_set_access(CUdeviceptr ptr, size_t size, const CUmemAccessDesc * desc, size_t count) {
    call_scope c("cuMemSetAccess", std::to_string(size));
    if (c.injected()) {
        return status(c, (CUresult) c.injected());
    }
    if (desc == nullptr || count == 0 || !mapped_exactly(c.s, (uintptr_t) ptr, size)) {
        return status(c, CUDA_ERROR_INVALID_VALUE);
    }
    // The host pages have one protection for all devices, so the widest access among the
    // descriptors wins: read followed by read-write gives read-write, and a later read does not
    // narrow it. A bad descriptor returns before mprotect and leaves the pages as they were.
    int prot = PROT_NONE;
    for (size_t i = 0; i < count; ++i) {
        if (desc[i].location.type != CU_MEM_LOCATION_TYPE_DEVICE || desc[i].location.id < 0 ||
            desc[i].location.id >= (int) c.s.devices.size()) {
            return status(c, CUDA_ERROR_INVALID_DEVICE);
        }
        if (desc[i].flags == CU_MEM_ACCESS_FLAGS_PROT_READWRITE) {
            prot = PROT_READ | PROT_WRITE;
        } else if (desc[i].flags == CU_MEM_ACCESS_FLAGS_PROT_READ && prot == PROT_NONE) {
            prot = PROT_READ;
        }
    }
    if (mprotect((void *) ptr, size, prot) != 0) {
        return status(c, CUDA_ERROR_INVALID_VALUE);
    }
    return status(c, CUDA_SUCCESS);
}

CUresult cu_mem_unmap(CUdeviceptr ptr, size_t size) {
    call_scope c("cuMemUnmap", std::to_string(size));
    if (c.injected()) {
        return status(c, (CUresult) c.injected());
    }
    const uintptr_t p = (uintptr_t) ptr;
    if (!mapped_exactly(c.s, p, size)) {
        return status(c, CUDA_ERROR_INVALID_VALUE);
    }
    mprotect((void *) ptr, size, PROT_NONE);
    // For private anonymous memory this discards the pages, so a later mapping at the same address
    // reads zeros and not the old contents.
    madvise((void *) ptr, size, MADV_DONTNEED);
    for (uintptr_t at = p; at < p + size;) {
        auto it = c.s.mappings.find(at);
        // The size and handle must be read before the erase, which invalidates the iterator.
        at += it->second.size;
        auto h = c.s.handles.find(it->second.handle);
        c.s.mappings.erase(it);
        // The release came while the memory was mapped, so its bytes go back to the device now. A
        // handle not yet released survives and can be mapped again.
        if (h != c.s.handles.end() && h->second.released) {
            c.s.used[(size_t) h->second.device] -= h->second.size;
            c.s.handles.erase(h);
        }
    }
    return status(c, CUDA_SUCCESS);
}

CUresult cu_get_error_string(CUresult error, const char ** text) {
    call_scope c("cuGetErrorString");
    if (text == nullptr) {
        return status(c, CUDA_ERROR_INVALID_VALUE);
    }
    switch (error) {
    case CUDA_SUCCESS: *text = "no error"; break;
    case CUDA_ERROR_INVALID_VALUE: *text = "invalid argument"; break;
    case CUDA_ERROR_OUT_OF_MEMORY: *text = "out of memory"; break;
    case CUDA_ERROR_NOT_INITIALIZED: *text = "initialization error"; break;
    case CUDA_ERROR_INVALID_DEVICE: *text = "invalid device ordinal"; break;
    case CUDA_ERROR_NOT_FOUND: *text = "named symbol not found"; break;
    case CUDA_ERROR_NOT_SUPPORTED: *text = "operation not supported"; break;
    // An unknown code yields a null text as well as the error, so the caller must not print the
    // text unchecked.
    default: *text = nullptr; return status(c, CUDA_ERROR_INVALID_VALUE);
    }
    return status(c, CUDA_SUCCESS);
}

} // namespace

// Looks up a driver function by its public name, null when it has none. The table erases the
// signatures, so the caller must cast back to the exact function type.
void * driver_entry_point(const std::string & symbol) {
    static const std::map<std::string, void *> table = {
        { "cuDeviceGet", (void *) &cu_device_get },
        { "cuDeviceGetAttribute", (void *) &cu_device_get_attribute },
        { "cuMemGetAllocationGranularity", (void *) &cu_mem_get_allocation_granularity },
        { "cuMemAddressReserve", (void *) &cu_mem_address_reserve },
        { "cuMemAddressFree", (void *) &cu_mem_address_free },
        { "cuMemCreate", (void *) &cu_mem_create },
        { "cuMemRelease", (void *) &cu_mem_release },
        { "cuMemMap", (void *) &cu_mem_map },
        { "cuMemUnmap", (void *) &cu_mem_unmap },
        { "cuMemSetAccess", (void *) &cu_mem_set_access },
        { "cuGetErrorString", (void *) &cu_get_error_string },
    };
    auto it = table.find(symbol);
    return it == table.end() ? nullptr : it->second;
}

void reset_driver(state & s) {
    // Unmapping a whole reservation also takes the mapped parts in it, so the mappings need no
    // unmapping of their own. The per-device byte counts are left to reset(), which assigns them
    // anew.
    for (const auto & [p, size] : s.reservations) {
        munmap((void *) p, size);
    }
    s.reservations.clear();
    s.mappings.clear();
    s.handles.clear();
    // Numbering restarts with each reset, and handle 0 is not given out.
    s.next_handle = 1;
}

} // namespace ggml_cuda_fake
