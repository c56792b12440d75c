// The fake runtime and driver the CUDA backend's tests run on: the device
// table, memory accounting and canaries, injected failures and the call
// log, the deferred stream mode, pinned and registered host memory, launch
// checks, and virtual memory over a real reservation.

#include "cuda-fake-control.h"
#include "cuda-fake-cublas.h"
#include "cuda-fake-driver.h"
#include "shim-core-kernels.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace {

using ggml_cuda_fake::device_config;

// Checks that the fake CUDA runtime reports, counts and refuses things the way the backend's tests
// rely on. The fixture installs two unlike devices, and the tests call the ordinary runtime
// functions or driver functions looked up by name. They then compare statuses with what the
// control interface shows: the call log, the memory in use, the canary faults and the pending
// work. All of that is global state, along with the stream mode, the injected failures and the
// last error, so it is reset around each test, and tests clear the log or the last error where an
// earlier call would blur the next check.
__global__ void k_nothing(float *) {}

// Device 0 keeps the configuration's defaults for virtual memory, while device 1 has none. Tests
// tell the two apart by their memory size, compute capability and peer access.
class FakeRuntime : public testing::Test {
  protected:
    void SetUp() override {
        device_config a;
        a.name = "Fake A";
        a.total_memory = size_t(8) << 30;
        // Entry i says whether this device can reach device i. Device 1 gets no such list, so
        // access works from 0 to 1 but not back.
        a.peers = { false, true };
        device_config b;
        b.name = "Fake B";
        b.cc_major = 7;
        b.cc_minor = 5;
        b.total_memory = size_t(24) << 30;
        b.vmm = false;
        b.vmm_granularity = 0;
        ggml_cuda_fake::reset({ a, b });
    }
    void TearDown() override { ggml_cuda_fake::reset({}); }

    // Looks up a driver function and casts it to F, which must match its signature exactly since
    // nothing checks the cast. The lookup returns cudaSuccess even for an unknown name, so the
    // separate query result is what tells whether the function exists.
    template <typename F> F driver(const char * name) {
        void * p = nullptr;
        cudaDriverEntryPointQueryResult found;
        EXPECT_EQ(cudaGetDriverEntryPointByVersion(name, &p, 12000, cudaEnableDefault, &found), cudaSuccess);
        EXPECT_EQ(found, cudaDriverEntryPointSuccess) << name;
        return reinterpret_cast<F>(p);
    }
};

TEST_F(FakeRuntime, TheDeviceTableAsConfigured) {
    int count = 0;
    ASSERT_EQ(cudaGetDeviceCount(&count), cudaSuccess);
    EXPECT_EQ(count, 2);
    cudaDeviceProp prop;
    ASSERT_EQ(cudaGetDeviceProperties(&prop, 1), cudaSuccess);
    EXPECT_STREQ(prop.name, "Fake B");
    EXPECT_EQ(prop.major * 10 + prop.minor, 75);
    EXPECT_EQ(prop.totalGlobalMem, size_t(24) << 30);
    EXPECT_EQ(prop.sharedMemPerBlock, 48u * 1024);
    // Valid indices are 0 and 1, so 2 is the first one out of range.
    EXPECT_EQ(cudaGetDeviceProperties(&prop, 2), cudaErrorInvalidDevice);

    int can = -1;
    ASSERT_EQ(cudaDeviceCanAccessPeer(&can, 0, 1), cudaSuccess);
    EXPECT_EQ(can, 1);
    ASSERT_EQ(cudaDeviceCanAccessPeer(&can, 1, 0), cudaSuccess);
    EXPECT_EQ(can, 0);
    // Device 0 is current here, and the argument names the peer. Enabling and disabling are
    // tracked as a state: repeating either one is an error of its own.
    EXPECT_EQ(cudaDeviceEnablePeerAccess(1, 0), cudaSuccess);
    EXPECT_EQ(cudaDeviceEnablePeerAccess(1, 0), cudaErrorPeerAccessAlreadyEnabled);
    EXPECT_EQ(cudaDeviceDisablePeerAccess(1), cudaSuccess);
    EXPECT_EQ(cudaDeviceDisablePeerAccess(1), cudaErrorPeerAccessNotEnabled);
    // From device 1 the same request goes in the direction that the device table does not allow.
    ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
    EXPECT_EQ(cudaDeviceEnablePeerAccess(0, 0), cudaErrorPeerAccessUnsupported);
    // The refused calls leave an error behind that stays until it is read.
    cudaGetLastError();

    int vmm = -1;
    auto attribute = driver<CUresult (*)(int *, CUdevice_attribute, CUdevice)>("cuDeviceGetAttribute");
    ASSERT_EQ(attribute(&vmm, CU_DEVICE_ATTRIBUTE_VIRTUAL_MEMORY_MANAGEMENT_SUPPORTED, 0), CUDA_SUCCESS);
    EXPECT_EQ(vmm, 1);
    ASSERT_EQ(attribute(&vmm, CU_DEVICE_ATTRIBUTE_VIRTUAL_MEMORY_MANAGEMENT_SUPPORTED, 1), CUDA_SUCCESS);
    EXPECT_EQ(vmm, 0);
    // Starts out non-null, so finding nullptr afterwards proves that the lookup wrote it.
    void * missing = &vmm;
    EXPECT_EQ(cudaGetDriverEntryPointByVersion("cuNoSuchCall", &missing, 12000, cudaEnableDefault, nullptr),
              cudaSuccess);
    EXPECT_EQ(missing, nullptr);
}

TEST_F(FakeRuntime, MemoryIsCountedPerDeviceAndCanariesCatchOverruns) {
    size_t free = 0, total = 0;
    void * p = nullptr;
    ASSERT_EQ(cudaMalloc(&p, 1000), cudaSuccess);
    ASSERT_EQ(cudaMemGetInfo(&free, &total), cudaSuccess);
    EXPECT_EQ(total, size_t(8) << 30);
    // Exactly the requested bytes are charged; the space for the canaries does not show in the
    // count.
    EXPECT_EQ(free, total - 1000);
    EXPECT_EQ(ggml_cuda_fake::memory_used(0), 1000u);
    EXPECT_EQ(ggml_cuda_fake::memory_used(1), 0u);

    void * big = nullptr;
    // The request equals the device's whole memory, but 1000 bytes are already taken, so it cannot
    // fit. Reading the error returns it once and then resets it to success.
    EXPECT_EQ(cudaMalloc(&big, size_t(8) << 30), cudaErrorMemoryAllocation);
    EXPECT_EQ(cudaGetLastError(), cudaErrorMemoryAllocation);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);

    // A copy must stay inside the allocation; a write past it (as a faulty
    // kernel's would) shows at the free.
    std::vector<char> host(1001, 1);
    // One byte more than the allocation holds, so the copy is refused. The direct write that
    // follows hits index 1000, the first byte past the end, as a kernel could.
    EXPECT_EQ(cudaMemcpy(p, host.data(), 1001, cudaMemcpyHostToDevice), cudaErrorInvalidValue);
    ((char *) p)[1000] = 7;
    testing::internal::CaptureStderr();
    // The free itself still succeeds; the damage is reported through the fault counter and a
    // message on stderr.
    EXPECT_EQ(cudaFree(p), cudaSuccess);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ggml_cuda_fake::canary_faults(), 1);
    EXPECT_NE(err.find("canary"), std::string::npos) << err;
    EXPECT_EQ(ggml_cuda_fake::memory_used(0), 0u);
    EXPECT_EQ(cudaFree(p), cudaErrorInvalidValue); // twice
}

// One injected failure per row: the nth call of the function returns the
// status and does nothing; the calls before and after succeed, and the log
// holds every call with its status.
TEST_F(FakeRuntime, InjectedFailuresAndTheCallLog) {
    // Statuses are plain ints because the rows mix runtime, cuBLAS and driver calls, whose status
    // types differ but all use 0 for success.
    struct row {
        const char * function;
        int nth;
        int status;
        std::function<int()> call; // one call of the function; its status
    };
    cudaStream_t stream = nullptr;
    ASSERT_EQ(cudaStreamCreateWithFlags(&stream, cudaStreamNonBlocking), cudaSuccess);
    cudaEvent_t event = nullptr;
    ASSERT_EQ(cudaEventCreateWithFlags(&event, cudaEventDisableTiming), cudaSuccess);
    void * dev = nullptr;
    ASSERT_EQ(cudaMalloc(&dev, 4096), cudaSuccess);
    static char host[4096];
    // What the successful calls create is kept in these lists and released after the last row.
    std::vector<void *> allocated;
    std::vector<cudaStream_t> streams;
    std::vector<cublasHandle_t> handles;
    auto create = driver<CUresult (*)(CUmemGenericAllocationHandle *, size_t, const CUmemAllocationProp *,
                                      unsigned long long)>("cuMemCreate");
    auto release = driver<CUresult (*)(CUmemGenericAllocationHandle)>("cuMemRelease");
    CUmemAllocationProp prop = {};
    prop.type = CU_MEM_ALLOCATION_TYPE_PINNED;
    prop.location.type = CU_MEM_LOCATION_TYPE_DEVICE;
    prop.location.id = 0;

    const std::vector<row> rows = {
        { "cudaMalloc", 2, cudaErrorMemoryAllocation,
          [&] {
              void * p = nullptr;
              const int s = cudaMalloc(&p, 64);
              if (s == cudaSuccess) {
                  allocated.push_back(p);
              }
              return s;
          } },
        { "cudaMemcpyAsync", 3, cudaErrorInvalidValue,
          [&] { return (int) cudaMemcpyAsync(dev, host, 64, cudaMemcpyHostToDevice, stream); } },
        { "cudaStreamCreateWithFlags", 1, cudaErrorInvalidValue,
          [&] {
              cudaStream_t s = nullptr;
              const int st = cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking);
              if (st == cudaSuccess) {
                  streams.push_back(s);
              }
              return st;
          } },
        { "cudaEventRecord", 2, cudaErrorLaunchFailure, [&] { return (int) cudaEventRecord(event, stream); } },
        { "cudaSetDevice", 2, cudaErrorInvalidDevice, [&] { return (int) cudaSetDevice(0); } },
        { "cudaMallocHost", 1, cudaErrorMemoryAllocation,
          [&] {
              void * p = nullptr;
              const int s = cudaMallocHost(&p, 100);
              if (s == cudaSuccess) {
                  cudaFreeHost(p);
              }
              return s;
          } },
        { "cudaHostRegister", 1, cudaErrorNotSupported,
          [&] {
              const int s = cudaHostRegister(host, sizeof(host), cudaHostRegisterPortable);
              if (s == cudaSuccess) {
                  // Undone at once, since registering the same range a second time would be
                  // refused and a later call of this row would then fail on its own.
                  cudaHostUnregister(host);
              }
              return s;
          } },
        { "cudaLaunchKernel", 2, cudaErrorLaunchFailure,
          [&] {
              // The launcher returns nothing, so a failed launch shows only in the last error.
              // Reading it also clears it, which lets the next call report its own status.
              shim_core_multiply((const float *) dev, (const float *) dev, (float *) dev, 16, stream);
              return (int) cudaGetLastError();
          } },
        { "cublasCreate", 1, CUBLAS_STATUS_NOT_INITIALIZED,
          [&] {
              cublasHandle_t h = nullptr;
              const int s = cublasCreate(&h);
              if (s == CUBLAS_STATUS_SUCCESS) {
                  handles.push_back(h);
              }
              return s;
          } },
        { "cuMemCreate", 2, CUDA_ERROR_OUT_OF_MEMORY,
          [&] {
              CUmemGenericAllocationHandle h = 0;
              const int s = create(&h, size_t(2) << 20, &prop, 0);
              if (s == CUDA_SUCCESS) {
                  release(h);
              }
              return s;
          } },
    };
    for (const row & r : rows) {
        ggml_cuda_fake::clear_call_log();
        // The nth call is counted from here and not from the start of the test: the setup already
        // created a stream, yet the row for cudaStreamCreateWithFlags expects its very next call
        // to fail.
        ggml_cuda_fake::fail_call(r.function, r.nth, r.status);
        // One call beyond the failing one shows that the injection fires once. With nth 2 the
        // three calls give success, the status, success.
        const int calls = r.nth + 1;
        for (int i = 1; i <= calls; ++i) {
            const int got = r.call();
            EXPECT_EQ(got, i == r.nth ? r.status : 0) << r.function << ", call " << i;
        }
        // The launch row takes its status from the last error, so an error left by an earlier row
        // would be mistaken for the result of its first launch.
        cudaGetLastError();
        int seen = 0;
        for (const ggml_cuda_fake::call & c : ggml_cuda_fake::call_log()) {
            // The log also holds the clean-up calls made inside the rows, such as cudaFreeHost, so
            // only entries for the function under test are counted.
            if (c.function == r.function) {
                ++seen;
                EXPECT_EQ(c.status, seen == r.nth ? r.status : 0) << r.function << ", logged call " << seen;
                // Device 0 stays current throughout; even the cudaSetDevice row selects 0.
                EXPECT_EQ(c.device, 0) << r.function;
            }
        }
        EXPECT_EQ(seen, calls) << r.function;
    }
    for (void * p : allocated) {
        cudaFree(p);
    }
    for (cudaStream_t s : streams) {
        cudaStreamDestroy(s);
    }
    for (cublasHandle_t h : handles) {
        cublasDestroy(h);
    }
    cudaFree(dev);
}

TEST_F(FakeRuntime, TheLogNamesTheCurrentDeviceAndWhatACallActedOn) {
    ggml_cuda_fake::clear_call_log();
    ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
    void * p = nullptr;
    ASSERT_EQ(cudaMalloc(&p, 12345), cudaSuccess);
    shim_core_multiply((const float *) p, (const float *) p, (float *) p, 4, nullptr);
    ASSERT_EQ(cudaFree(p), cudaSuccess);
    const std::vector<ggml_cuda_fake::call> log = ggml_cuda_fake::call_log();
    // The exact size matters: each of the four calls above is logged once, and the entries below
    // are read by index.
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[0].function, "cudaSetDevice");
    EXPECT_EQ(log[0].arg, "1");
    EXPECT_EQ(log[1].function, "cudaMalloc");
    EXPECT_EQ(log[1].device, 1);
    EXPECT_EQ(log[1].arg, "12345");
    EXPECT_EQ(log[2].function, "cudaLaunchKernel");
    // A launch is logged under the kernel's name, not under that of the launcher that queued it.
    EXPECT_EQ(log[2].arg, "k_multiply");
    EXPECT_EQ(log[3].function, "cudaFree");
}

TEST_F(FakeRuntime, LaunchShapesBeyondTheDeviceAreRefused) {
    struct row {
        dim3 grid, block;
        size_t shared;
        cudaError_t want;
    };
    float * d = nullptr;
    ASSERT_EQ(cudaMalloc(&d, 4096), cudaSuccess);
    // Most rows come in pairs around a limit: 1024 threads pass and 1025 do not, and 48 KiB of
    // shared memory pass while one byte more does not. The block of 32 x 1 x 65 has 2080 threads,
    // and the grid row goes past the limit of 65535 in y.
    for (const row & r : { row{ 1, 1024, 0, cudaSuccess }, row{ 1, 1025, 0, cudaErrorInvalidConfiguration },
                           row{ 1, dim3(32, 1, 65), 0, cudaErrorInvalidConfiguration },
                           row{ dim3(1, 65536), 32, 0, cudaErrorInvalidConfiguration },
                           row{ 1, 32, 48 * 1024, cudaSuccess },
                           row{ 1, 32, 48 * 1024 + 1, cudaErrorInvalidConfiguration } }) {
        ggml_cuda_fake::clear_call_log();
        GGML_CUDA_LAUNCH(k_nothing, r.grid, r.block, r.shared, nullptr, d);
        // The launch yields no status of its own. Reading the last error also clears it for the
        // next row.
        EXPECT_EQ(cudaGetLastError(), r.want) << r.block.x << "x" << r.block.y << "x" << r.block.z;
    }
    cudaFree(d);
}

// Deferred mode runs only what stream order and event waits demand: a
// consumer that waits for the producer's event sees its data, one that does
// not reads what was there before.
TEST_F(FakeRuntime, DeferredStreamsKeepOnlyStreamOrderAndEventWaits) {
    ggml_cuda_fake::set_stream_mode(ggml_cuda_fake::stream_mode::deferred);
    cudaStream_t producer, consumer;
    ASSERT_EQ(cudaStreamCreateWithFlags(&producer, cudaStreamNonBlocking), cudaSuccess);
    ASSERT_EQ(cudaStreamCreateWithFlags(&consumer, cudaStreamNonBlocking), cudaSuccess);
    cudaEvent_t ready;
    ASSERT_EQ(cudaEventCreateWithFlags(&ready, cudaEventDisableTiming), cudaSuccess);
    float *a, *out;
    ASSERT_EQ(cudaMalloc(&a, 16), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&out, 16), cudaSuccess);
    // The zeros mark a consumer that ran too early: it computes 0 * 0 = 0 in the last element,
    // while after the producer's copy it gets 4 * 4 = 16.
    ASSERT_EQ(cudaMemset(a, 0, 16), cudaSuccess);

    for (const bool wait : { false, true }) {
        const float src[4] = { 1, 2, 3, 4 };
        float got[4] = { -1, -1, -1, -1 };
        ASSERT_EQ(cudaMemcpyAsync(a, src, sizeof(src), cudaMemcpyHostToDevice, producer), cudaSuccess);
        ASSERT_EQ(cudaEventRecord(ready, producer), cudaSuccess);
        // The record sits in the producer's queue behind a copy that has not run, so the event
        // cannot be complete.
        ASSERT_EQ(cudaEventQuery(ready), cudaErrorNotReady);
        if (wait) {
            // Must be queued before the multiply, because a wait holds back only the work that
            // comes after it in the consumer's stream.
            ASSERT_EQ(cudaStreamWaitEvent(consumer, ready, 0), cudaSuccess);
        }
        shim_core_multiply(a, a, out, 4, consumer);
        ASSERT_EQ(cudaMemcpyAsync(got, out, sizeof(got), cudaMemcpyDeviceToHost, consumer), cudaSuccess);
        EXPECT_EQ(got[3], -1.0f); // nothing has run yet
        // Runs the consumer's queue and, if it contains the wait, the producer's work up to the
        // event as well. Without the wait the producer is left alone.
        ASSERT_EQ(cudaStreamSynchronize(consumer), cudaSuccess);
        if (wait) {
            EXPECT_EQ(got[3], 16.0f);
            EXPECT_EQ(cudaEventQuery(ready), cudaSuccess);
        } else {
            EXPECT_EQ(got[3], 0.0f) << "the consumer ran before the producer's copy";
            EXPECT_EQ(cudaEventQuery(ready), cudaErrorNotReady);
            // The copy and the event record are still in the producer's queue.
            EXPECT_EQ(ggml_cuda_fake::pending_work(), 2u);
            // The producer must finish inside this pass, because its queued copy reads src, which
            // goes out of scope. Clearing the buffer afterwards matters too: with the copied
            // values still in it, the second pass would get 16 even if the wait were ignored.
            ASSERT_EQ(cudaStreamSynchronize(producer), cudaSuccess);
            ASSERT_EQ(cudaMemset(a, 0, 16), cudaSuccess);
        }
    }
    EXPECT_EQ(ggml_cuda_fake::pending_work(), 0u);
    cudaFree(a);
    cudaFree(out);
    cudaEventDestroy(ready);
    cudaStreamDestroy(producer);
    cudaStreamDestroy(consumer);
}

TEST_F(FakeRuntime, PinnedAndRegisteredHostMemory) {
    void * pinned = nullptr;
    ASSERT_EQ(cudaMallocHost(&pinned, 1000), cudaSuccess);
    void * dev = nullptr;
    ASSERT_EQ(cudaMalloc(&dev, 16), cudaSuccess);
    // Each free takes only its own kind of memory. The refused calls leave the blocks in place, as
    // the proper frees below still succeed.
    EXPECT_EQ(cudaFreeHost(dev), cudaErrorInvalidValue);    // device memory
    EXPECT_EQ(cudaFree(pinned), cudaErrorInvalidValue);     // pinned memory
    EXPECT_EQ(cudaMemset(pinned, 0, 16), cudaErrorInvalidValue); // not device memory
    EXPECT_EQ(cudaFreeHost(pinned), cudaSuccess);
    EXPECT_EQ(cudaFree(dev), cudaSuccess);

    // Two adjacent halves of 4096 bytes, registered separately to check both sides of the
    // boundary.
    static char mem[8192];
    EXPECT_EQ(cudaHostRegister(mem, 4096, cudaHostRegisterPortable | cudaHostRegisterReadOnly), cudaSuccess);
    // Bytes 100 to 109 lie inside the first registration, and any overlap is refused. The next
    // range starts exactly where the first ends, so it is accepted.
    EXPECT_EQ(cudaHostRegister(mem + 100, 10, 0), cudaErrorHostMemoryAlreadyRegistered);
    EXPECT_EQ(cudaHostRegister(mem + 4096, 4096, 0), cudaSuccess); // the neighbour
    // Unregistering takes the start address that was registered; an address inside the range is
    // not enough.
    EXPECT_EQ(cudaHostUnregister(mem + 1), cudaErrorHostMemoryNotRegistered);
    EXPECT_EQ(cudaHostUnregister(mem), cudaSuccess);
    EXPECT_EQ(cudaHostUnregister(mem), cudaErrorHostMemoryNotRegistered);
    EXPECT_EQ(cudaHostUnregister(mem + 4096), cudaSuccess);
    cudaGetLastError();
}

// The virtual-memory interface: a reservation that faults outside the part
// mapped and opened, physical memory counted against the device.
TEST_F(FakeRuntime, VirtualMemoryFaultsOutsideTheMappedPart) {
    using reserve_fn = CUresult (*)(CUdeviceptr *, size_t, size_t, CUdeviceptr, unsigned long long);
    using create_fn = CUresult (*)(CUmemGenericAllocationHandle *, size_t, const CUmemAllocationProp *,
                                   unsigned long long);
    using map_fn = CUresult (*)(CUdeviceptr, size_t, size_t, CUmemGenericAllocationHandle, unsigned long long);
    using access_fn = CUresult (*)(CUdeviceptr, size_t, const CUmemAccessDesc *, size_t);
    using range_fn = CUresult (*)(CUdeviceptr, size_t);
    using granularity_fn = CUresult (*)(size_t *, const CUmemAllocationProp *, CUmemAllocationGranularity_flags);
    auto reserve = driver<reserve_fn>("cuMemAddressReserve");
    auto create = driver<create_fn>("cuMemCreate");
    auto map = driver<map_fn>("cuMemMap");
    auto access = driver<access_fn>("cuMemSetAccess");
    auto unmap = driver<range_fn>("cuMemUnmap");
    auto address_free = driver<range_fn>("cuMemAddressFree");
    auto release = driver<CUresult (*)(CUmemGenericAllocationHandle)>("cuMemRelease");
    auto granularity = driver<granularity_fn>("cuMemGetAllocationGranularity");

    CUmemAllocationProp prop = {};
    prop.type = CU_MEM_ALLOCATION_TYPE_PINNED;
    prop.location.type = CU_MEM_LOCATION_TYPE_DEVICE;
    prop.location.id = 0;
    size_t g = 0;
    ASSERT_EQ(granularity(&g, &prop, CU_MEM_ALLOC_GRANULARITY_RECOMMENDED), CUDA_SUCCESS);
    EXPECT_EQ(g, size_t(2) << 20);
    // Device 1 was configured without virtual memory. The location is set back to device 0
    // afterwards, because the allocations below reuse prop.
    prop.location.id = 1;
    EXPECT_EQ(granularity(&g, &prop, CU_MEM_ALLOC_GRANULARITY_RECOMMENDED), CUDA_ERROR_NOT_SUPPORTED);
    prop.location.id = 0;

    // Four times the memory of device 0: a reservation takes only address space, so it succeeds
    // and nothing is charged for it.
    const size_t size = size_t(32) << 30;
    CUdeviceptr base = 0;
    ASSERT_EQ(reserve(&base, size, 0, 0, 0), CUDA_SUCCESS);
    CUmemGenericAllocationHandle h = 0;
    EXPECT_EQ(create(&h, g + 4096, &prop, 0), CUDA_ERROR_INVALID_VALUE); // not a multiple of the granularity
    ASSERT_EQ(create(&h, g, &prop, 0), CUDA_SUCCESS);
    // Physical memory is charged when it is created, before it is mapped anywhere.
    EXPECT_EQ(ggml_cuda_fake::memory_used(0), g);
    EXPECT_EQ(map(base + 4096, g, 0, h, 0), CUDA_ERROR_INVALID_VALUE); // misaligned
    ASSERT_EQ(map(base, g, 0, h, 0), CUDA_SUCCESS);
    // Mapping alone does not open the range; the access call must follow before the memory is read
    // or written.
    CUmemAccessDesc desc = {};
    desc.location.type = CU_MEM_LOCATION_TYPE_DEVICE;
    desc.location.id = 0;
    desc.flags = CU_MEM_ACCESS_FLAGS_PROT_READWRITE;
    ASSERT_EQ(access(base, g, &desc, 1), CUDA_SUCCESS);

    // The mapped part is device memory for the runtime, the rest is not.
    float * p = (float *) base;
    p[0] = 3.0f;
    // The last float of the mapped part: with g at 2 MiB that is index 524287, and index 524288 is
    // the first one outside.
    p[g / sizeof(float) - 1] = 4.0f;
    float back = 0.0f;
    EXPECT_EQ(cudaMemcpy(&back, p + g / sizeof(float) - 1, 4, cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(back, 4.0f);
    EXPECT_EQ(cudaMemcpy(&back, p + g / sizeof(float), 4, cudaMemcpyDeviceToHost), cudaErrorInvalidValue);
    cudaGetLastError();
    // The death test runs the statement in a child process, so the fault does not end this one.
    // The volatile access keeps the compiler from dropping a store whose value is not used.
    EXPECT_DEATH({ ((volatile float *) p)[g / sizeof(float)] = 1.0f; }, "");

    // The order of the teardown is fixed: the range has to be unmapped before its addresses can be
    // given back. Here one mapped piece is enough to block the whole reservation.
    EXPECT_EQ(address_free(base, size), CUDA_ERROR_INVALID_VALUE); // still mapped
    ASSERT_EQ(unmap(base, g), CUDA_SUCCESS);
    // After the unmapping even the first float, which was written above, faults.
    EXPECT_DEATH({ (void) ((volatile float *) p)[0]; }, "");
    ASSERT_EQ(release(h), CUDA_SUCCESS);
    // With the mapping gone and the handle released, the physical memory is no longer charged to
    // the device.
    EXPECT_EQ(ggml_cuda_fake::memory_used(0), 0u);
    EXPECT_EQ(address_free(base, size), CUDA_SUCCESS);
}

} // namespace
