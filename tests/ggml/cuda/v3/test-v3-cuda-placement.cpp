// Placement of v3 tensors on fake devices: uploads whole and split with
// their fill and events, the scratch ring, views, in-place results and
// copies, memory of their own, and the ring of temporary records.

#include "v3-cuda-fixture.h"

#include <cstring>
#include <numeric>

namespace {

using namespace v3_cuda_test;
using namespace ggml_v3_cuda;

std::vector<unsigned char> pattern(size_t n) {
    std::vector<unsigned char> v(n);
    for (size_t i = 0; i < n; ++i) {
        v[i] = (unsigned char) (i * 7 + 3);
    }
    return v;
}

const ggml_tensor_extra_gpu * extra_of(const struct ggml_v3_tensor * t) {
    return static_cast<const ggml_tensor_extra_gpu *>(t->extra);
}

TEST(V3CudaPlacement, WholeUploadWithZeroFill) {
    start(two_devices());
    v3_context c;
    // 4000 columns: 4000 mod 512 = 416, so 96 columns of fill after the rows
    struct ggml_v3_tensor * w = ggml_v3_new_tensor_2d(c.ctx, GGML_V3_TYPE_Q4_0, 4000, 3);
    const size_t nbytes = ggml_v3_nbytes(w);
    const size_t fill = ggml_v3_row_size(GGML_V3_TYPE_Q4_0, 96);
    const std::vector<unsigned char> host = pattern(nbytes);
    w->backend = GGML_V3_BACKEND_GPU;
    ggml_v3_cuda_set_main_device(1);
    ggml_cuda_fake::clear_call_log();
    ggml_v3_cuda_transform_tensor((void *) host.data(), w);

    const auto mallocs = calls_of("cudaMalloc");
    ASSERT_EQ(mallocs.size(), 1u);
    EXPECT_EQ(mallocs[0].arg, std::to_string(nbytes + fill));
    EXPECT_EQ(mallocs[0].device, 1); // the main device only
    EXPECT_EQ(calls("cudaEventCreateWithFlags"), 0);
    EXPECT_EQ(device_data(w, 0), nullptr);
    const void * d = device_data(w, 1);
    EXPECT_EQ(read_device(d, nbytes), host);
    EXPECT_EQ(read_device((const char *) d + nbytes, fill), std::vector<unsigned char>(fill, 0));

    ggml_cuda_fake::clear_call_log();
    ggml_v3_cuda_free_data(w);
    EXPECT_EQ(calls("cudaFree"), 1);
    EXPECT_EQ(w->extra, nullptr);
    EXPECT_EQ(ggml_cuda_fake::live_allocations(1), 0); // nothing left of the upload
    ggml_v3_cuda_free_data(w); // a second release finds nothing to free
    ggml_v3_cuda_free_data(nullptr);
}

TEST(V3CudaPlacement, SplitUploads) {
    start(two_devices());
    struct split_case {
        int64_t nrows;
        float split1;
        int cc; // of both devices
        int64_t dev0_rows;
    } cases[] = {
        { 4096, 0.5f, 860, 2048 }, // rounding 128
        { 1000, 0.3f, 610, 256 },  // 300 rounded down to 64s
        { 1001, 1.0f, 860, 1001 }, // all rows on device 0
    };
    for (const split_case & sc : cases) {
        g_device_caps_v3[0].cc = g_device_caps_v3[1].cc = sc.cc;
        g_tensor_split_v3[1] = sc.split1;
        v3_context c(size_t(8) << 20);
        struct ggml_v3_tensor * w = ggml_v3_new_tensor_2d(c.ctx, GGML_V3_TYPE_Q4_0, 512, sc.nrows);
        const std::vector<unsigned char> host = pattern(ggml_v3_nbytes(w));
        w->backend = GGML_V3_BACKEND_GPU_SPLIT;
        ggml_cuda_fake::clear_call_log();
        ggml_v3_cuda_transform_tensor((void *) host.data(), w);

        const int64_t rows[2] = { sc.dev0_rows, sc.nrows - sc.dev0_rows };
        const size_t row_size = w->nb[1];
        int64_t row0 = 0;
        for (int id = 0; id < 2; ++id) {
            int64_t lo = -1, hi = -1;
            ggml_v3_get_row_split(&lo, &hi, w, id);
            EXPECT_EQ(lo, row0) << sc.nrows << " device " << id;
            EXPECT_EQ(hi - lo, rows[id]) << sc.nrows << " device " << id;
            const void * d = device_data(w, id);
            if (rows[id] == 0) {
                EXPECT_EQ(d, nullptr);
            } else {
                ASSERT_NE(d, nullptr);
                const std::vector<unsigned char> got = read_device(d, rows[id] * row_size);
                EXPECT_TRUE(std::equal(got.begin(), got.end(), host.begin() + row0 * row_size))
                    << sc.nrows << " device " << id;
            }
            for (int is = 0; is < MAX_STREAMS; ++is) {
                EXPECT_EQ(extra_of(w)->events[id][is] != nullptr, rows[id] > 0);
            }
            row0 += rows[id];
        }
        EXPECT_EQ(calls("cudaEventCreateWithFlags"), 8 * ((rows[0] > 0) + (rows[1] > 0)));
        ggml_cuda_fake::clear_call_log();
        ggml_v3_cuda_free_data(w);
        EXPECT_EQ(calls("cudaEventDestroy"), 8 * ((rows[0] > 0) + (rows[1] > 0)));
    }
    EXPECT_EQ(ggml_cuda_fake::live_allocations(0), 0);
    EXPECT_EQ(ggml_cuda_fake::live_allocations(1), 0);
}

TEST(V3CudaPlacement, UploadRefusesACpuPlacement) {
    start(two_devices());
    v3_context c;
    struct ggml_v3_tensor * w = ggml_v3_new_tensor_1d(c.ctx, GGML_V3_TYPE_F32, 16);
    EXPECT_DEATH(ggml_v3_cuda_transform_tensor(w->data, w), "GGML_V3_ASSERT: otherarch/ggml_v3-cuda:[0-9]+: false");
}

TEST(V3CudaPlacement, ScratchRing) {
    start(two_devices());
    v3_context c;
    struct ggml_v3_tensor * t0 = ggml_v3_new_tensor_1d(c.ctx, GGML_V3_TYPE_F32, 100);
    // no scratch yet: nothing changes
    ggml_v3_cuda_assign_buffers(t0);
    EXPECT_EQ(t0->backend, GGML_V3_BACKEND_CPU);
    EXPECT_EQ(t0->extra, nullptr);

    ggml_v3_cuda_set_scratch_size(1000);
    ggml_cuda_fake::clear_call_log();
    struct ggml_v3_tensor * a = ggml_v3_new_tensor_1d(c.ctx, GGML_V3_TYPE_F32, 100); // 400 bytes
    struct ggml_v3_tensor * b = ggml_v3_new_tensor_1d(c.ctx, GGML_V3_TYPE_F32, 100);
    struct ggml_v3_tensor * d = ggml_v3_new_tensor_1d(c.ctx, GGML_V3_TYPE_F32, 75);  // 300 bytes
    ggml_v3_cuda_assign_buffers(a);
    ggml_v3_cuda_assign_buffers(b);
    // a view of b at byte 64 gets b's address plus 64 and takes no scratch
    struct ggml_v3_tensor * v = ggml_v3_view_1d(c.ctx, b, 10, 64);
    ggml_v3_cuda_assign_buffers(v);
    ggml_v3_cuda_assign_buffers(d);
    EXPECT_EQ(calls("cudaMalloc"), 1);
    EXPECT_EQ(calls_of("cudaMalloc")[0].arg, "1000");
    const char * base = (const char *) device_data(a, 0);
    EXPECT_EQ(a->backend, GGML_V3_BACKEND_GPU);
    EXPECT_EQ((const char *) device_data(b, 0), base + 400);
    EXPECT_EQ((const char *) device_data(v, 0), base + 464);
    EXPECT_EQ((const char *) device_data(d, 0), base); // 800 + 300 > 1000: wraps
    // the records come from the ring: the events stay null
    for (int is = 0; is < MAX_STREAMS; ++is) {
        EXPECT_EQ(extra_of(a)->events[0][is], nullptr);
    }

    // a larger size releases the buffer for the next placement; a smaller
    // one changes nothing
    ggml_cuda_fake::clear_call_log();
    ggml_v3_cuda_set_scratch_size(500);
    EXPECT_EQ(calls("cudaFree"), 0);
    ggml_v3_cuda_set_scratch_size(2000);
    EXPECT_EQ(calls("cudaFree"), 1);
    ggml_v3_cuda_assign_buffers(t0);
    EXPECT_EQ(calls_of("cudaMalloc").at(0).arg, "2000");

    struct ggml_v3_tensor * big = ggml_v3_new_tensor_1d(c.ctx, GGML_V3_TYPE_F32, 501);
    EXPECT_DEATH(ggml_v3_cuda_assign_buffers(big),
                 "GGML_V3_ASSERT: otherarch/ggml_v3-cuda:[0-9]+: size <= g_scratch_size_v3");
    ggml_v3_cuda_free_scratch();
    ggml_v3_cuda_free_scratch();
    EXPECT_EQ(ggml_cuda_fake::live_allocations(0), 0);
}

TEST(V3CudaPlacement, InPlaceResultsCopiesAndViewChains) {
    start(two_devices());
    ggml_v3_cuda_set_scratch_size(1 << 16);
    v3_context c;
    struct ggml_v3_tensor * x = ggml_v3_new_tensor_1d(c.ctx, GGML_V3_TYPE_F32, 64);
    struct ggml_v3_tensor * y = ggml_v3_new_tensor_1d(c.ctx, GGML_V3_TYPE_F32, 64);
    ggml_v3_cuda_assign_buffers(x);
    // an in-place result shares its source's memory
    struct ggml_v3_tensor * sum = ggml_v3_add_inplace(c.ctx, x, y);
    ggml_v3_cuda_assign_buffers(sum);
    EXPECT_EQ(device_data(sum, 0), device_data(x, 0));

    // a copy is given its destination's memory; a host destination is
    // placed first
    struct ggml_v3_tensor * dst = ggml_v3_new_tensor_1d(c.ctx, GGML_V3_TYPE_F32, 64);
    struct ggml_v3_tensor * cp = ggml_v3_cpy(c.ctx, x, dst);
    ggml_v3_cuda_assign_buffers(cp);
    EXPECT_EQ(dst->backend, GGML_V3_BACKEND_GPU);
    ASSERT_NE(dst->extra, nullptr);
    EXPECT_EQ(device_data(cp, 0), device_data(dst, 0));

    // a result whose source is a chain of views of a host tensor: the chain
    // is placed first, down to the tensor that owns the data
    struct ggml_v3_tensor * owner = ggml_v3_new_tensor_2d(c.ctx, GGML_V3_TYPE_F32, 8, 8);
    struct ggml_v3_tensor * r = ggml_v3_reshape_2d(c.ctx, owner, 16, 4);
    struct ggml_v3_tensor * t = ggml_v3_transpose(c.ctx, r);
    struct ggml_v3_tensor * s = ggml_v3_sqr(c.ctx, t);
    ggml_v3_cuda_assign_buffers_no_alloc(s);
    for (const struct ggml_v3_tensor * n : { s, t, r }) {
        EXPECT_EQ(n->backend, GGML_V3_BACKEND_GPU);
        EXPECT_EQ(n->extra, nullptr);
    }
    EXPECT_EQ(owner->backend, GGML_V3_BACKEND_CPU); // not a view: untouched

    // force in place shares the first source; no scratch gives zeroed
    // memory of its own, released by free_data
    struct ggml_v3_tensor * kv = ggml_v3_new_tensor_1d(c.ctx, GGML_V3_TYPE_F16, 256);
    ggml_cuda_fake::clear_call_log();
    ggml_v3_cuda_assign_buffers_no_scratch(kv);
    EXPECT_EQ(calls_of("cudaMalloc").at(0).arg, "512");
    EXPECT_EQ(read_device(device_data(kv, 0), 512), std::vector<unsigned char>(512, 0));
    struct ggml_v3_tensor * kv_view = ggml_v3_view_1d(c.ctx, kv, 16, 0);
    struct ggml_v3_tensor * scaled = ggml_v3_scale(c.ctx, kv_view, 2.0f);
    ggml_v3_cuda_assign_buffers(kv_view);
    ggml_v3_cuda_assign_buffers_force_inplace(scaled);
    EXPECT_EQ(device_data(scaled, 0), device_data(kv, 0));

    // the host bytes of a placed tensor go to its device memory
    std::vector<uint16_t> host(256);
    std::iota(host.begin(), host.end(), 1);
    memcpy(kv->data, host.data(), 512);
    ggml_v3_cuda_copy_to_device(kv);
    EXPECT_EQ(memcmp(read_device(device_data(kv, 0), 512).data(), host.data(), 512), 0);

    // records of the ring own nothing: free_data leaves them alone
    ggml_cuda_fake::clear_call_log();
    ggml_v3_cuda_free_data(sum);
    ggml_v3_cuda_free_data(x);
    EXPECT_EQ(calls("cudaFree"), 0);
    ggml_v3_cuda_free_data(kv);
    EXPECT_EQ(calls("cudaFree"), 1);
}

TEST(V3CudaPlacement, ScratchOffsets) {
    start(two_devices());
    v3_context c;
    struct ggml_v3_tensor * a = ggml_v3_new_tensor_1d(c.ctx, GGML_V3_TYPE_F32, 16);
    ggml_v3_cuda_assign_scratch_offset(a, 0); // no scratch: nothing
    EXPECT_EQ(a->extra, nullptr);

    ggml_v3_cuda_set_scratch_size(4096);
    ggml_v3_cuda_assign_scratch_offset(a, 256);
    ASSERT_NE(a->extra, nullptr);
    EXPECT_EQ(a->backend, GGML_V3_BACKEND_CPU); // the placement stays the caller's
    struct ggml_v3_tensor * b = ggml_v3_new_tensor_1d(c.ctx, GGML_V3_TYPE_F32, 16);
    ggml_v3_cuda_assign_scratch_offset(b, 1024);
    EXPECT_EQ((char *) device_data(b, 0) - (char *) device_data(a, 0), 768);

    // a view of a tensor on the device follows its source
    a->backend = GGML_V3_BACKEND_GPU;
    struct ggml_v3_tensor * v = ggml_v3_view_1d(c.ctx, a, 4, 32);
    ggml_v3_cuda_assign_scratch_offset(v, 3000);
    EXPECT_EQ((char *) device_data(v, 0), (char *) device_data(a, 0) + 32);

    // a tensor reaching past the scratch is refused
    EXPECT_DEATH(ggml_v3_cuda_assign_scratch_offset(b, 4096 - 32), "GGML_V3_ASSERT: otherarch/ggml_v3-cuda:[0-9]+:");
}

TEST(V3CudaPlacement, TheRingOfRecordsWraps) {
    start(two_devices());
    ggml_v3_cuda_set_scratch_size(1 << 20);
    v3_context c(size_t(4) << 20, true);
    struct ggml_v3_tensor * t = ggml_v3_new_tensor_1d(c.ctx, GGML_V3_TYPE_F32, 4);
    ggml_v3_cuda_assign_scratch_offset(t, 0);
    const void * first = t->extra;
    for (int i = 1; i < GGML_V3_CUDA_MAX_NODES; ++i) {
        ggml_v3_cuda_assign_scratch_offset(t, 0);
        ASSERT_NE(t->extra, first) << i;
    }
    ggml_v3_cuda_assign_scratch_offset(t, 16);
    EXPECT_EQ(t->extra, first); // the 8193rd take
    struct ggml_v3_tensor * u = ggml_v3_new_tensor_1d(c.ctx, GGML_V3_TYPE_F32, 4);
    ggml_v3_cuda_assign_scratch_offset(u, 0);
    EXPECT_EQ((char *) device_data(t, 0) - (char *) device_data(u, 0), 16);
}

} // namespace
