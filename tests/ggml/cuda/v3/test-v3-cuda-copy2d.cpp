// The row-range copy of a v3 tensor slice in its three forms, from the host,
// the device and a split tensor, on fake devices. The oracle is the slice's
// rows gathered on the host from the tensor's own strides.

#include "v3-cuda-fixture.h"

#include <cstring>

namespace {

using namespace v3_cuda_test;
using namespace ggml_v3_cuda;

// Rows [lo, hi) of slice (i2, i3) of `t`, dense, read from the host bytes
// at `base` through the tensor's strides (whole blocks for quantized types).
std::vector<unsigned char> host_rows(const struct ggml_v3_tensor * t, const char * base, int64_t i3, int64_t i2,
                                     int64_t lo, int64_t hi) {
    const size_t ts = ggml_v3_type_size(t->type);
    const int64_t nblocks = t->ne[0] / ggml_v3_blck_size(t->type);
    std::vector<unsigned char> out;
    for (int64_t i1 = lo; i1 < hi; ++i1) {
        for (int64_t b = 0; b < nblocks; ++b) {
            const char * p = base + i3 * t->nb[3] + i2 * t->nb[2] + i1 * t->nb[1] + b * t->nb[0];
            out.insert(out.end(), p, p + ts);
        }
    }
    return out;
}

void fill_bytes(struct ggml_v3_tensor * t) {
    unsigned char * p = (unsigned char *) t->data;
    for (size_t i = 0; i < ggml_v3_nbytes(t); ++i) {
        p[i] = (unsigned char) (i * 13 + 1);
    }
}

// Device memory holding `t`'s bytes, as its record's main-device entry.
struct on_device_copy {
    void * mem = nullptr;
    ggml_tensor_extra_gpu extra = {};
    on_device_copy(struct ggml_v3_tensor * t, enum ggml_v3_backend_type backend, size_t nbytes) {
        EXPECT_EQ(cudaMalloc(&mem, nbytes), cudaSuccess);
        EXPECT_EQ(cudaMemcpy(mem, t->data, nbytes, cudaMemcpyHostToDevice), cudaSuccess);
        extra.data_device[0] = mem;
        t->extra = &extra;
        t->backend = backend;
    }
    ~on_device_copy() { cudaFree(mem); }
};

TEST(V3CudaCopy2d, ThreeFormsFromHostAndDevice) {
    start(two_devices());
    v3_context c(size_t(32) << 20);
    // the start leaves its last device current; the copies read device 0's
    ggml_v3_cuda_set_device(0);
    cudaStream_t stream = g_cudaStreams_v3[0][0];

    struct ggml_v3_tensor * dense = ggml_v3_new_tensor_3d(c.ctx, GGML_V3_TYPE_F32, 4096, 32, 2);
    struct ggml_v3_tensor * q = ggml_v3_new_tensor_2d(c.ctx, GGML_V3_TYPE_Q4_0, 4096 + 512, 8);
    struct ggml_v3_tensor * q_view = ggml_v3_view_2d(c.ctx, q, 4096, 8, q->nb[1], 0);
    struct ggml_v3_tensor * m = ggml_v3_new_tensor_2d(c.ctx, GGML_V3_TYPE_F32, 24, 40);
    struct ggml_v3_tensor * mt = ggml_v3_transpose(c.ctx, m);
    struct ggml_v3_tensor * h = ggml_v3_new_tensor_3d(c.ctx, GGML_V3_TYPE_F16, 64, 16, 3);
    struct ggml_v3_tensor * h_view = ggml_v3_view_3d(c.ctx, h, 32, 16, 3, h->nb[1], h->nb[2], 0);
    for (struct ggml_v3_tensor * t : { dense, q, m, h }) {
        fill_bytes(t);
    }

    struct copy_case {
        const char * name;
        struct ggml_v3_tensor * src;
        struct ggml_v3_tensor * owner; // the tensor holding the bytes
        int64_t i3, i2, lo, hi;
        const char * function; // the one kind of copy call
        int copies;
        std::string arg; // of the first copy
    } cases[] = {
        // contiguous rows: one linear copy of 32 rows of 4096 floats
        { "dense", dense, dense, 0, 0, 0, 32, "cudaMemcpyAsync", 1, "524288" },
        { "dense slice 1", dense, dense, 0, 1, 5, 9, "cudaMemcpyAsync", 1, "65536" },
        // rows 2560 bytes apart: one 2-D copy of 2304-byte rows
        { "q4_0 view", q_view, q, 0, 0, 0, 8, "cudaMemcpy2DAsync", 1, "2304x8" },
        { "f16 view", h_view, h, 0, 2, 3, 16, "cudaMemcpy2DAsync", 1, "64x13" },
        // elements strided within a row: one 2-D copy per row
        { "transposed", mt, m, 0, 0, 0, 24, "cudaMemcpy2DAsync", 24, "4x40" },
        { "transposed part", mt, m, 0, 0, 10, 13, "cudaMemcpy2DAsync", 3, "4x40" },
        { "empty range", mt, m, 0, 0, 7, 7, "cudaMemcpy2DAsync", 0, "" },
    };
    for (const enum ggml_v3_backend_type backend : { GGML_V3_BACKEND_CPU, GGML_V3_BACKEND_GPU }) {
        for (const copy_case & cc : cases) {
            const size_t owner_bytes = ggml_v3_nbytes(cc.owner);
            const std::vector<unsigned char> expected =
                host_rows(cc.src, (const char *) cc.src->data, cc.i3, cc.i2, cc.lo, cc.hi);
            void * dst = nullptr;
            ASSERT_EQ(cudaMalloc(&dst, expected.size() + 1), cudaSuccess);

            // on the device a view reads at its offset into the owner's memory
            on_device_copy * device = nullptr;
            ggml_tensor_extra_gpu view_extra = {};
            if (backend == GGML_V3_BACKEND_GPU) {
                device = new on_device_copy(cc.owner, backend, owner_bytes);
                view_extra.data_device[0] =
                    (char *) device->mem + ((const char *) cc.src->data - (const char *) cc.owner->data);
                cc.src->extra = &view_extra;
                cc.src->backend = backend;
            }
            ggml_cuda_fake::clear_call_log();
            EXPECT_EQ(ggml_v3_cuda_cpy_tensor_2d(dst, cc.src, cc.i3, cc.i2, cc.lo, cc.hi, stream), cudaSuccess)
                << cc.name;
            const auto copies = calls_of(cc.function);
            EXPECT_EQ((int) copies.size(), cc.copies) << cc.name;
            EXPECT_EQ(calls("cudaMemcpyAsync") + calls("cudaMemcpy2DAsync"), cc.copies) << cc.name;
            if (!copies.empty()) {
                EXPECT_EQ(copies[0].arg, cc.arg) << cc.name;
            }
            EXPECT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
            EXPECT_EQ(read_device(dst, expected.size()), expected) << cc.name << " " << backend;
            EXPECT_EQ(cudaFree(dst), cudaSuccess);
            if (device != nullptr) {
                cc.src->backend = GGML_V3_BACKEND_CPU;
                cc.owner->backend = GGML_V3_BACKEND_CPU;
                cc.src->extra = cc.owner->extra = nullptr;
                delete device;
            }
        }
    }
}

TEST(V3CudaCopy2d, SplitTensorsAreCopiedWhole) {
    start(two_devices());
    v3_context c;
    struct ggml_v3_tensor * w = ggml_v3_new_tensor_2d(c.ctx, GGML_V3_TYPE_F32, 64, 16);
    fill_bytes(w);
    const std::vector<unsigned char> host((unsigned char *) w->data, (unsigned char *) w->data + ggml_v3_nbytes(w));
    // all rows on device 1, read there
    g_tensor_split_v3[1] = 0.0f;
    w->backend = GGML_V3_BACKEND_GPU_SPLIT;
    ggml_v3_cuda_transform_tensor(w->data, w);
    ggml_v3_cuda_set_device(1);
    void * dst = nullptr;
    ASSERT_EQ(cudaMalloc(&dst, host.size()), cudaSuccess);
    EXPECT_EQ(ggml_v3_cuda_cpy_tensor_2d(dst, w, 0, 0, 0, 16, g_cudaStreams_v3[1][0]), cudaSuccess);
    EXPECT_EQ(cudaStreamSynchronize(g_cudaStreams_v3[1][0]), cudaSuccess);
    EXPECT_EQ(read_device(dst, host.size()), host);
    EXPECT_DEATH(ggml_v3_cuda_cpy_tensor_2d(dst, w, 0, 0, 0, 8, g_cudaStreams_v3[1][0]),
                 "GGML_V3_ASSERT: otherarch/ggml_v3-cuda:[0-9]+: src->backend != GGML_V3_BACKEND_GPU_SPLIT \\|\\| "
                 "\\(i1_low == 0 && i1_high == src->ne\\[1\\]\\)");
    EXPECT_EQ(cudaFree(dst), cudaSuccess);
    ggml_v3_cuda_free_data(w);
}

TEST(V3CudaCopy2d, AFailingCopyReturnsItsStatus) {
    start(two_devices());
    v3_context c;
    struct ggml_v3_tensor * m = ggml_v3_new_tensor_2d(c.ctx, GGML_V3_TYPE_F32, 8, 8);
    struct ggml_v3_tensor * mt = ggml_v3_transpose(c.ctx, m);
    void * dst = nullptr;
    ASSERT_EQ(cudaMalloc(&dst, 256), cudaSuccess);
    // the third row's copy fails: its status comes back, no copy follows
    ggml_cuda_fake::fail_call("cudaMemcpy2DAsync", 3, cudaErrorInvalidValue);
    ggml_cuda_fake::clear_call_log();
    EXPECT_EQ(ggml_v3_cuda_cpy_tensor_2d(dst, mt, 0, 0, 0, 8, g_cudaStreams_v3[0][0]), cudaErrorInvalidValue);
    EXPECT_EQ(calls("cudaMemcpy2DAsync"), 3);
    cudaGetLastError();
    EXPECT_EQ(cudaFree(dst), cudaSuccess);
}

} // namespace
