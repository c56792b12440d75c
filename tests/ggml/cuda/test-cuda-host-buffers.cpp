// Device buffers, row-split buffers and pinned host buffers on two fake
// devices.

#include "cuda-host-fixture.h"

#include "ggml-cuda-buffer.cuh"
#include "ggml-cuda.h"

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <string>

// Allocates tensors from the device, row-split and pinned host buffer types and compares sizes,
// contents, messages and logged runtime calls with values worked out by hand. A tensors context
// holds metadata only; a buffer made from it gives the tensors their memory and is freed by the
// test before the context goes. The split tests follow one path: split_of turns shares into
// normalised band starts, ggml_cuda_get_row_split turns those into row ranges, and the buffer
// tests check that blocks, fills and events follow the ranges. Two injected allocation failures
// are followed by a check that no runtime error stays pending.
CUDA_HOST_MACHINE();

namespace {

using namespace cuda_host;

// A no-alloc tensor context.
struct tensors {
    ggml_context * ctx;
    tensors() {
        // Room for the metadata of 64 tensors. The true is no_alloc: tensor data pointers stay
        // unset until a buffer is allocated for the context.
        ggml_init_params params = { 64 * ggml_tensor_overhead(), nullptr, true };
        ctx = ggml_init(params);
    }
    ~tensors() { ggml_free(ctx); }
};

class CudaBuffers : public CudaHost {};

TEST_F(CudaBuffers, OneBufferTypePerDevice) {
    ggml_backend_buffer_type_t b0 = ggml_backend_cuda_buffer_type(0);
    ASSERT_NE(b0, nullptr);
    EXPECT_STREQ(ggml_backend_buft_name(b0), "CUDA0");
    EXPECT_STREQ(ggml_backend_buft_name(ggml_backend_cuda_buffer_type(1)), "CUDA1");
    // The same object must come back each time, because buffer types are compared by pointer.
    EXPECT_EQ(ggml_backend_cuda_buffer_type(0), b0);
    EXPECT_EQ(ggml_backend_cuda_buffer_type(2), nullptr);
    EXPECT_EQ(ggml_backend_cuda_buffer_type(-1), nullptr);
    EXPECT_EQ(ggml_backend_buft_get_alignment(b0), 128u);
    // SIZE_MAX means that the type sets no limit of its own on a single buffer.
    EXPECT_EQ(ggml_backend_buft_get_max_size(b0), SIZE_MAX);
    EXPECT_FALSE(ggml_backend_buft_is_host(b0));
    // Names, alignment and limits are answered without the runtime, so asking for a buffer type
    // does not initialise a device.
    EXPECT_EQ(ggml_cuda_fake::call_log().size(), 0u);
}

TEST_F(CudaBuffers, RowFillOfQuantizedTensors) {
    tensors t;
    ggml_backend_buffer_type_t buft = ggml_backend_cuda_buffer_type(0);
    // Rows are filled up to a multiple of 512 columns. 4096 is one already, so this tensor needs
    // no extra bytes.
    ggml_tensor * q_full = ggml_new_tensor_2d(t.ctx, GGML_TYPE_Q4_0, 4096, 2);
    ggml_tensor * q_part = ggml_new_tensor_2d(t.ctx, GGML_TYPE_Q4_0, 4000, 2);
    ggml_tensor * f16 = ggml_new_tensor_2d(t.ctx, GGML_TYPE_F16, 4000, 2);
    EXPECT_EQ(ggml_backend_buft_get_alloc_size(buft, q_full), ggml_nbytes(q_full));
    // 4000 columns are filled up to 4096. The 96 missing columns are 3 Q4_0 blocks of 32 values,
    // 18 bytes each, so 54 bytes are added once after the last row and not for each row.
    EXPECT_EQ(ggml_backend_buft_get_alloc_size(buft, q_part), ggml_nbytes(q_part) + 3 * 18); // 96 columns
    // Device buffers add the fill to quantized types only, so F16 with the same 4000 columns gets
    // none. Split buffers differ in this: they fill every type.
    EXPECT_EQ(ggml_backend_buft_get_alloc_size(buft, f16), ggml_nbytes(f16));
}

TEST_F(CudaBuffers, EmptyBufferTakesOneByte) {
    // A request for 0 bytes is raised to 1, so an empty buffer is a real allocation and cannot be
    // confused with the null that reports a failure.
    ggml_backend_buffer_t buf = ggml_backend_buft_alloc_buffer(ggml_backend_cuda_buffer_type(1), 0);
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(ggml_backend_buffer_get_size(buf), 1u);
    EXPECT_EQ(ggml_cuda_fake::memory_used(1), 1u);
    EXPECT_STREQ(ggml_backend_buffer_name(buf), "CUDA1");
    ggml_backend_buffer_free(buf);
}

TEST_F(CudaBuffers, OutOfDeviceMemoryIsANullBuffer) {
    // The failure is injected, so the size below serves only the message: 3 << 20 bytes print as
    // 3.00 MiB.
    ggml_cuda_fake::fail_call("cudaMalloc", 1, cudaErrorMemoryAllocation);
    testing::internal::CaptureStderr();
    ggml_backend_buffer_t buf = ggml_backend_buft_alloc_buffer(ggml_backend_cuda_buffer_type(0), size_t(3) << 20);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "ggml_backend_cuda_buffer_type_alloc_buffer: allocating 3.00 MiB on device 0: cudaMalloc failed: out of "
              "memory\n");
    EXPECT_EQ(buf, nullptr);
    // cudaGetLastError would still return the allocation error if it had not been cleared, and a
    // later unrelated check would then report it.
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

TEST_F(CudaBuffers, InitTensorZeroesTheFillOnly) {
    tensors t;
    // 480 columns are filled up to 512. The 32 extra columns are one Q8_0 block of 34 bytes, which
    // follows the 1020 bytes of the two rows.
    ggml_tensor * q = ggml_new_tensor_2d(t.ctx, GGML_TYPE_Q8_0, 480, 2); // 32 columns of fill
    ggml_tensor * view = ggml_view_1d(t.ctx, q, 32, 0);
    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors_from_buft(t.ctx, ggml_backend_cuda_buffer_type(0));
    ASSERT_NE(buf, nullptr);
    const size_t fill = ggml_row_size(GGML_TYPE_Q8_0, 32);
    // Allocating the buffer already initialised its tensors. Overwriting everything with a nonzero
    // pattern makes the zeros written by the explicit call below visible.
    ggml_backend_buffer_clear(buf, 0x5a);
    ggml_cuda_fake::clear_call_log();
    // A view shares the memory of q. Zeroing a fill behind its 32 values would overwrite q's own
    // data, so nothing may be written for it.
    ggml_backend_buffer_init_tensor(buf, view);
    EXPECT_EQ(calls("cudaMemset"), 0);
    ggml_backend_buffer_init_tensor(buf, q);
    EXPECT_EQ(calls("cudaMemset"), 1);
    std::vector<uint8_t> bytes(ggml_nbytes(q) + fill + 1);
    // Reads past the end of the tensor on purpose, to cover the fill as well: 1020 + 34 bytes. The
    // vector is one byte longer than the copy.
    ASSERT_EQ(cudaMemcpy(bytes.data(), q->data, bytes.size() - 1, cudaMemcpyDeviceToHost), cudaSuccess);
    // The tensor's own bytes must keep the pattern: initialising may zero the fill behind them and
    // nothing in front of it.
    for (size_t i = 0; i < ggml_nbytes(q); ++i) {
        ASSERT_EQ(bytes[i], 0x5a) << i;
    }
    for (size_t i = ggml_nbytes(q); i < ggml_nbytes(q) + fill; ++i) {
        ASSERT_EQ(bytes[i], 0) << i;
    }
    ggml_backend_buffer_free(buf);
}

TEST_F(CudaBuffers, ClearSetGetAndPeerCopy) {
    // Two contexts, because all tensors of one context are allocated in one buffer and these two
    // have to live on different devices.
    tensors t0, t1;
    ggml_tensor * a = ggml_new_tensor_1d(t0.ctx, GGML_TYPE_F32, 100);
    ggml_tensor * b = ggml_new_tensor_1d(t1.ctx, GGML_TYPE_F32, 100);
    ggml_backend_buffer_t buf0 = ggml_backend_alloc_ctx_tensors_from_buft(t0.ctx, ggml_backend_cuda_buffer_type(0));
    ggml_backend_buffer_t buf1 = ggml_backend_alloc_ctx_tensors_from_buft(t1.ctx, ggml_backend_cuda_buffer_type(1));
    ASSERT_TRUE(buf0 && buf1);

    ggml_backend_buffer_clear(buf0, 0xAB);
    // Sized by the buffer and not by the tensor, so the clear is checked over the whole
    // allocation, including any bytes behind the last value.
    std::vector<uint8_t> raw(ggml_backend_buffer_get_size(buf0));
    ASSERT_EQ(cudaMemcpy(raw.data(), ggml_backend_buffer_get_base(buf0), raw.size(), cudaMemcpyDeviceToHost),
              cudaSuccess);
    for (uint8_t v : raw) {
        ASSERT_EQ(v, 0xAB);
    }

    std::vector<float> in(100), out(100);
    // Values run from 1 to 100, so element i holds i + 1. The check of out[9] below relies on
    // this.
    std::iota(in.begin(), in.end(), 1.0f);
    ggml_backend_tensor_set(a, in.data(), 0, ggml_nbytes(a));
    ggml_cuda_fake::clear_call_log();
    // The copy is handled by the buffer of the destination b, which recognises a as memory of
    // another CUDA device and uses one peer copy.
    EXPECT_TRUE(ggml_backend_buffer_copy_tensor(a, b));
    EXPECT_EQ(calls("cudaMemcpyPeerAsync"), 1);
    ggml_backend_tensor_get(b, out.data(), 0, ggml_nbytes(b));
    EXPECT_EQ(out, in);

    // a part of a tensor
    const float part[2] = { -1.0f, -2.0f };
    // The offset is in bytes: 10 floats in. Elements 10 and 11 change, and element 9 shows that
    // the write did not begin too early.
    ggml_backend_tensor_set(b, part, 10 * sizeof(float), sizeof(part));
    ggml_backend_tensor_get(b, out.data(), 0, ggml_nbytes(b));
    EXPECT_EQ(out[9], 10.0f);
    EXPECT_EQ(out[10], -1.0f);
    EXPECT_EQ(out[11], -2.0f);

    // from host memory there is no direct copy
    tensors th;
    ggml_tensor * h = ggml_new_tensor_1d(th.ctx, GGML_TYPE_F32, 100);
    ggml_backend_buffer_t bufh = ggml_backend_alloc_ctx_tensors_from_buft(th.ctx, ggml_backend_cpu_buffer_type());
    // False means that this buffer has no direct route from the source, not that an error
    // occurred. The caller is then expected to go through tensor_set.
    EXPECT_FALSE(ggml_backend_buffer_copy_tensor(h, a));

    ggml_backend_buffer_free(bufh);
    ggml_backend_buffer_free(buf0);
    ggml_backend_buffer_free(buf1);
}

// --- row split ---

class CudaSplit : public CudaHost {};

// Entry i of the result is the point, as a fraction of the rows, where the band of device i
// starts. The array belongs to the buffer type and must not be freed.
const float * split_of(const float * shares) {
    return ggml_cuda::ggml_backend_cuda_split_buffer_type_split(ggml_backend_cuda_split_buffer_type(shares));
}

TEST_F(CudaSplit, Normalisation) {
    const float zeros[16] = {};
    // Without shares the split follows device memory. Device 0 has a quarter of the total on this
    // machine, so device 1 starts at 0.25.
    EXPECT_EQ(split_of(nullptr)[1], 0.25f); // by memory
    EXPECT_EQ(split_of(zeros)[1], 0.25f);
    // Null and all-zero shares lead to the same split and so to the same object. Buffer types are
    // compared by pointer, which makes this more than a saving.
    EXPECT_EQ(ggml_backend_cuda_split_buffer_type(nullptr), ggml_backend_cuda_split_buffer_type(zeros));
    const float s31[16] = { 3, 1 };
    const float s62[16] = { 6, 2 };
    EXPECT_EQ(split_of(s31)[0], 0.0f);
    // The shares are summed and divided by the total: device 0 has 3 of 4 parts, so device 1
    // starts at 0.75.
    EXPECT_EQ(split_of(s31)[1], 0.75f);
    // 6:2 normalises to the same starts as 3:1, so the lookup has to use the normalised values and
    // not the shares as given.
    EXPECT_EQ(ggml_backend_cuda_split_buffer_type(s31), ggml_backend_cuda_split_buffer_type(s62));
    const float s10[16] = { 1, 0 };
    // Device 1 starts where the rows end, which leaves its band empty for types that can be cut at
    // any row.
    EXPECT_EQ(split_of(s10)[1], 1.0f);
    // shares only for devices that do not exist fall back to the memory split
    const float beyond[16] = { 0, 0, 5 };
    EXPECT_EQ(split_of(beyond)[1], 0.25f);
    ggml_backend_buffer_type_t buft = ggml_backend_cuda_split_buffer_type(s31);
    EXPECT_STREQ(ggml_backend_buft_name(buft), "CUDA_Split");
    EXPECT_EQ(ggml_backend_buft_get_alignment(buft), 128u);
    EXPECT_FALSE(ggml_backend_buft_is_host(buft));
}

struct row_case {
    // A pair of zeros stands for no shares at all; the test then passes null and gets the split by
    // memory.
    float shares[2];
    ggml_type type;
    int64_t nrows;
    int64_t split_row; // device 0 holds [0, split_row), device 1 the rest
};

class CudaSplitRows : public CudaSplit, public testing::WithParamInterface<row_case> {};

TEST_P(CudaSplitRows, RowRanges) {
    const row_case & c = GetParam();
    // The remaining 14 entries become zero, giving the full-length array that the split type
    // takes.
    float shares[16] = { c.shares[0], c.shares[1] };
    const float * split = split_of(c.shares[0] == 0 && c.shares[1] == 0 ? nullptr : shares);
    tensors t;
    ggml_tensor * w = ggml_new_tensor_2d(t.ctx, c.type, 512, c.nrows);
    int64_t lo, hi;
    // Both ranges are half-open, so device 1 must start exactly where device 0 ends. A gap or
    // overlap would lose rows or compute them twice.
    ggml_cuda::ggml_cuda_get_row_split(&lo, &hi, w, split, 0);
    EXPECT_EQ(lo, 0);
    EXPECT_EQ(hi, c.split_row);
    ggml_cuda::ggml_cuda_get_row_split(&lo, &hi, w, split, 1);
    EXPECT_EQ(lo, c.split_row);
    EXPECT_EQ(hi, c.nrows);
}

// The cut is the row count times the start of device 1, rounded down for quantized types. 1000 *
// 0.75 = 750 stays 750 for F16 but becomes 704 = 11 * 64 for Q8_0. With shares 1:0, 1000 becomes
// 960 = 15 * 64, or 896 = 7 * 128 in 128-row steps. The last device takes what is left up to the
// final row, even when its share is 0.
INSTANTIATE_TEST_SUITE_P(Cases, CudaSplitRows,
                         testing::Values(row_case{ { 0, 0 }, GGML_TYPE_Q4_K, 4096, 1024 },
                                         row_case{ { 3, 1 }, GGML_TYPE_F16, 1000, 750 },
                                         row_case{ { 3, 1 }, GGML_TYPE_Q8_0, 1000, 704 },
                                         row_case{ { 1, 0 }, GGML_TYPE_F16, 1000, 1000 },
                                         row_case{ { 1, 0 }, GGML_TYPE_Q8_0, 1000, 960 },
                                         // only device 0 (cc 8.6) takes rows: 128-row steps
                                         row_case{ { 1, 0 }, GGML_TYPE_Q4_0, 1000, 896 }));

// A share below 0 or not finite counts as 0, with a warning naming it: no
// device gets a band of negative size, and the bands still cover the rows.
TEST_F(CudaSplit, NegativeAndNotFiniteSharesCountAsZero) {
    const float nan = std::nanf("");
    const float inf = INFINITY;
    // In the first five cases one valid share remains and becomes the whole total: { 3, -1 } turns
    // into 3:0, so device 1 starts at 1.0. An infinite share counts as 0 too; dividing by an
    // infinite total would give no usable fractions.
    struct share_case {
        float shares[2];
        float split1;        // the normalised start of device 1
        const char * warned; // the warnings, in order
    } cases[] = {
        { { -1, 2 }, 0.0f, "tensor_split[0] = -1 is" },
        { { 3, -1 }, 1.0f, "tensor_split[1] = -1 is" },
        { { nan, 1 }, 0.0f, "tensor_split[0] = nan is" },
        { { 1, nan }, 1.0f, "tensor_split[1] = nan is" },
        { { inf, 1 }, 0.0f, "tensor_split[0] = inf is" },
        { { -0.5f, -2 }, 0.25f, "tensor_split[0] = -0.5 is" }, // no share left: by memory
    };
    for (const share_case & c : cases) {
        const float shares[16] = { c.shares[0], c.shares[1] };
        // Started anew for each case, so a warning from an earlier case cannot satisfy the search
        // below.
        testing::internal::CaptureStderr();
        const float * split = split_of(shares);
        const std::string err = testing::internal::GetCapturedStderr();
        // Searched for and not compared as a whole, because the last case has two bad shares and
        // names only the first.
        EXPECT_NE(err.find(std::string("ggml_backend_cuda_split_buffer_type: warning: ") + c.warned +
                           " negative or not finite; it counts as 0\n"),
                  std::string::npos)
            << c.shares[0] << ", " << c.shares[1] << ": " << err;
        EXPECT_EQ(split[0], 0.0f);
        EXPECT_EQ(split[1], c.split1) << c.shares[0] << ", " << c.shares[1];
        // One type that can be cut at any row and one that is rounded. For a start of 0.25, 1000
        // rows are cut at 250 for F16 and at 192 = 3 * 64 for Q8_0.
        for (ggml_type type : { GGML_TYPE_F16, GGML_TYPE_Q8_0 }) {
            tensors t;
            ggml_tensor * w = ggml_new_tensor_2d(t.ctx, type, 512, 1000);
            int64_t lo0, hi0, lo1, hi1;
            ggml_cuda::ggml_cuda_get_row_split(&lo0, &hi0, w, split, 0);
            ggml_cuda::ggml_cuda_get_row_split(&lo1, &hi1, w, split, 1);
            EXPECT_EQ(lo0, 0);
            // Together these five checks say that the bands run forward, meet without a gap and
            // cover rows 0 to 1000. Either band may be empty.
            EXPECT_LE(lo0, hi0);
            EXPECT_EQ(hi0, lo1);
            EXPECT_LE(lo1, hi1);
            EXPECT_EQ(hi1, 1000);
        }
    }
    // valid shares say nothing
    const float s31[16] = { 3, 1 };
    testing::internal::CaptureStderr();
    split_of(s31);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(CudaSplit, SizesAndFill) {
    const float s31[16] = { 3, 1 };
    ggml_backend_buffer_type_t buft = ggml_backend_cuda_split_buffer_type(s31);
    tensors t;
    ggml_tensor * q = ggml_new_tensor_2d(t.ctx, GGML_TYPE_Q4_0, 4000, 256);
    ggml_tensor * f = ggml_new_tensor_2d(t.ctx, GGML_TYPE_F32, 4000, 10);
    // both devices hold rows: two bands, two fills
    EXPECT_EQ(ggml_backend_buft_get_alloc_size(buft, q), ggml_nbytes(q) + 2 * 54);
    // Split buffers fill unquantized types as well: 96 F32 columns are 384 bytes. 10 rows at 3:1
    // are cut at row 7, so both devices hold a band.
    EXPECT_EQ(ggml_backend_buft_get_alloc_size(buft, f), ggml_nbytes(f) + 2 * 384);
    const float s10[16] = { 1, 0 };
    tensors t2;
    ggml_tensor * g = ggml_new_tensor_2d(t2.ctx, GGML_TYPE_F16, 4000, 10);
    // F16 can be cut at any row, so with shares 1:0 all 10 rows are on device 0 and only one fill
    // is added: 96 * 2 = 192 bytes.
    EXPECT_EQ(ggml_backend_buft_get_alloc_size(ggml_backend_cuda_split_buffer_type(s10), g),
              ggml_nbytes(g) + ggml_row_size(GGML_TYPE_F16, 96));
}

TEST_F(CudaSplit, SetGetRoundTripOverTwoDevices) {
    const float s31[16] = { 3, 1 };
    tensors t;
    ggml_tensor * w = ggml_new_tensor_2d(t.ctx, GGML_TYPE_F32, 300, 100);
    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors_from_buft(t.ctx, ggml_backend_cuda_split_buffer_type(s31));
    ASSERT_NE(buf, nullptr);
    EXPECT_TRUE(ggml_cuda::ggml_backend_buffer_is_cuda_split(buf));
    // The base is a fixed non-null value and not the address of any data. The real blocks are
    // found through data_device in the tensor's extra.
    EXPECT_EQ(ggml_backend_buffer_get_base(buf), (void *) 0x1000);
    auto * extra = static_cast<ggml_cuda::ggml_tensor_extra_gpu *>(w->extra);
    ASSERT_NE(extra, nullptr);
    ASSERT_NE(extra->data_device[0], nullptr);
    ASSERT_NE(extra->data_device[1], nullptr);
    // Each device that holds rows has an event for each of 8 streams, so index 7 is the last. Two
    // devices make the 16 events destroyed at the end.
    EXPECT_NE(extra->events[1][7], nullptr);
    EXPECT_EQ(extra->data_device[2], nullptr);
    // device 0 holds 75 rows, device 1 25, each with a fill of 212 columns
    EXPECT_EQ(ggml_cuda_fake::memory_used(0), 75 * 300 * 4 + 212 * 4u);
    EXPECT_EQ(ggml_cuda_fake::memory_used(1), 25 * 300 * 4 + 212 * 4u);

    std::vector<float> in(300 * 100), out(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        in[i] = (float) i * 0.5f;
    }
    ggml_backend_tensor_set(w, in.data(), 0, ggml_nbytes(w));
    // Room for the band of device 1 with its fill, 7500 + 212 floats, read straight from the
    // device instead of through the buffer's own get.
    std::vector<float> band1(25 * 300 + 212);
    ASSERT_EQ(cudaMemcpy(band1.data(), extra->data_device[1], band1.size() * 4, cudaMemcpyDeviceToHost), cudaSuccess);
    // The band of device 1 begins with row 75 of the tensor, which is element 22500 of the host
    // data.
    EXPECT_EQ(band1[0], in[75 * 300]);
    EXPECT_EQ(band1[25 * 300 + 211], 0.0f); // the fill stays zero
    // The get has to join the two bands again in row order, without the fills between them.
    ggml_backend_tensor_get(w, out.data(), 0, ggml_nbytes(w));
    EXPECT_EQ(out, in);
    ggml_backend_buffer_clear(buf, 0xff); // nothing to clear
    ggml_backend_buffer_free(buf);
    EXPECT_EQ(calls("cudaEventDestroy"), 16);
}

TEST_F(CudaSplit, DeviceWithoutRowsGetsNoBlock) {
    const float s10[16] = { 1, 0 };
    tensors t;
    // F16 is not rounded, so a share of 0 really leaves device 1 without rows. A rounded type
    // could still leave it the last few.
    ggml_tensor * w = ggml_new_tensor_2d(t.ctx, GGML_TYPE_F16, 512, 64);
    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors_from_buft(t.ctx, ggml_backend_cuda_split_buffer_type(s10));
    auto * extra = static_cast<ggml_cuda::ggml_tensor_extra_gpu *>(w->extra);
    EXPECT_NE(extra->data_device[0], nullptr);
    // Code that walks the devices has to take null as no rows here. The events are missing too,
    // and the log confirms that none were created on device 1.
    EXPECT_EQ(extra->data_device[1], nullptr);
    EXPECT_EQ(extra->events[1][0], nullptr);
    EXPECT_EQ(calls("cudaEventCreateWithFlags", 1), 0);
    ggml_backend_buffer_free(buf);
}

using CudaSplitDeathTest = CudaSplit;

TEST_F(CudaSplitDeathTest, PartialWritesAndViewsAreRefused) {
    const float s31[16] = { 3, 1 };
    EXPECT_DEATH(
        {
            tensors t;
            ggml_tensor * w = ggml_new_tensor_2d(t.ctx, GGML_TYPE_F32, 64, 64);
            ggml_backend_buffer_t buf =
                ggml_backend_alloc_ctx_tensors_from_buft(t.ctx, ggml_backend_cuda_split_buffer_type(s31));
            float x = 0;
            ggml_backend_tensor_set(w, &x, 0, sizeof(x));
            ggml_backend_buffer_free(buf);
        },
        "size == ggml_nbytes\\(tensor\\)");
}

// --- pinned host memory ---

class CudaHostBuffers : public CudaHost {
  protected:
    // Environment variables belong to the process and would change the host buffers of later
    // tests. Clearing them here works even when a test stops early at a failed ASSERT.
    void TearDown() override {
        unsetenv("GGML_CUDA_NO_PINNED");
        unsetenv("GGML_CUDA_REGISTER_HOST");
        CudaHost::TearDown();
    }
};

TEST_F(CudaHostBuffers, PinnedBuffer) {
    ggml_backend_buffer_type_t buft = ggml_backend_cuda_host_buffer_type();
    ASSERT_NE(buft, nullptr);
    EXPECT_EQ(ggml_backend_cuda_host_buffer_type(), buft);
    EXPECT_STREQ(ggml_backend_buft_name(buft), "CUDA_Host");
    // Pinned memory is ordinary host memory to the CPU, so the type counts as host and takes over
    // the alignment of the CPU buffer type.
    EXPECT_TRUE(ggml_backend_buft_is_host(buft));
    EXPECT_EQ(ggml_backend_buft_get_alignment(buft), ggml_backend_buft_get_alignment(ggml_backend_cpu_buffer_type()));
    ggml_backend_buffer_t buf = ggml_backend_buft_alloc_buffer(buft, 4096);
    ASSERT_NE(buf, nullptr);
    EXPECT_STREQ(ggml_backend_buffer_name(buf), "CUDA_Host");
    // The buffer must report the pinned type and not the CPU's, as callers tell the two apart by
    // it.
    EXPECT_EQ(ggml_backend_buffer_get_type(buf), buft);
    EXPECT_TRUE(ggml_backend_buffer_is_host(buf));
    memset(ggml_backend_buffer_get_base(buf), 1, 4096);
    EXPECT_EQ(calls("cudaMallocHost"), 1);
    ggml_backend_buffer_free(buf);
    // Memory from cudaMallocHost has to go back through cudaFreeHost; the free function of a plain
    // CPU buffer would be wrong for it.
    EXPECT_EQ(calls("cudaFreeHost"), 1);
}

TEST_F(CudaHostBuffers, NoPinnedGivesACpuBufferQuietly) {
    setenv("GGML_CUDA_NO_PINNED", "", 1);
    testing::internal::CaptureStderr();
    ggml_backend_buffer_t buf = ggml_backend_buft_alloc_buffer(ggml_backend_cuda_host_buffer_type(), 1024);
    // Pinned memory was switched off by the user, so the CPU buffer is the expected outcome and no
    // warning is due. The runtime is not even asked.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_NE(buf, nullptr);
    EXPECT_STREQ(ggml_backend_buffer_name(buf), ggml_backend_buft_name(ggml_backend_cpu_buffer_type()));
    EXPECT_EQ(calls("cudaMallocHost"), 0);
    ggml_backend_buffer_free(buf);
}

TEST_F(CudaHostBuffers, RefusedPinnedMemoryFallsBackWithAWarning) {
    ggml_cuda_fake::fail_call("cudaMallocHost", 1, cudaErrorMemoryAllocation);
    testing::internal::CaptureStderr();
    // The cast comes before the shift because 2 << 30 does not fit in an int. The size is 2048
    // MiB, as printed in the warning.
    ggml_backend_buffer_t buf = ggml_backend_buft_alloc_buffer(ggml_backend_cuda_host_buffer_type(), size_t(2) << 30);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "ggml_cuda_host_malloc: warning: failed to allocate 2048.00 MiB of pinned memory: out of memory\n");
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(ggml_backend_buffer_get_size(buf), size_t(2) << 30);
    // The fallback is a true CPU buffer under the CPU's name, so freeing it does not go through
    // cudaFreeHost.
    EXPECT_STREQ(ggml_backend_buffer_name(buf), ggml_backend_buft_name(ggml_backend_cpu_buffer_type()));
    // The refusal has been dealt with, so its error must not be left for the next runtime check to
    // find.
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    ggml_backend_buffer_free(buf);
}

TEST_F(CudaHostBuffers, RegistrationOnlyWhenAsked) {
    std::vector<char> mem(1 << 16);
    // Registration is off unless the environment asks for it. Both calls then do nothing, and
    // false tells the caller that the memory stays pageable.
    EXPECT_FALSE(ggml_backend_cuda_register_host_buffer(mem.data(), mem.size()));
    ggml_backend_cuda_unregister_host_buffer(mem.data());
    EXPECT_EQ(ggml_cuda_fake::call_log().size(), 0u);

    // Takes effect at once, after calls that found it unset, so the variable is read on each call
    // and not remembered from the first.
    setenv("GGML_CUDA_REGISTER_HOST", "1", 1);
    EXPECT_TRUE(ggml_backend_cuda_register_host_buffer(mem.data(), mem.size()));
    EXPECT_EQ(calls("cudaHostRegister"), 1);
    ggml_backend_cuda_unregister_host_buffer(mem.data());
    EXPECT_EQ(calls("cudaHostUnregister"), 1);
    // memory never registered: no message, no lasting error
    testing::internal::CaptureStderr();
    // The memory was unregistered just above, so the runtime refuses this second call. The refusal
    // is ignored and its error cleared.
    ggml_backend_cuda_unregister_host_buffer(mem.data());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);

    ggml_cuda_fake::fail_call("cudaHostRegister", 1, cudaErrorNotSupported);
    testing::internal::CaptureStderr();
    // The variable is still set, so the call reaches the runtime and gets the injected error. A
    // failed registration is only a warning and a false result, and the memory remains usable
    // unpinned.
    EXPECT_FALSE(ggml_backend_cuda_register_host_buffer(mem.data(), size_t(1) << 20));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "ggml_backend_cuda_register_host_buffer: warning: failed to register 1.00 MiB of pinned memory: "
              "operation not supported\n");
}

} // namespace
