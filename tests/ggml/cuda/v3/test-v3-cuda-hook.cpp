// The compute hook on fake devices: which nodes the GPU takes, in which
// passes the work runs, the staging of host operands around a launcher, and
// peer access.

#include "v3-cuda-fixture.h"

#include <cstring>
#include <functional>

namespace {

using namespace v3_cuda_test;
using namespace ggml_v3_cuda;

bool hook(struct ggml_v3_tensor * node, enum ggml_v3_task_type type = GGML_V3_TASK_COMPUTE, int ith = 1) {
    ggml_v3_compute_params params = { type, ith, 4, 0, nullptr };
    return ggml_v3_cuda_compute_forward(&params, node);
}

// A launcher of the flattened form that copies src0's bytes to dst.
void copy_launcher(const struct ggml_v3_tensor * src0, const struct ggml_v3_tensor * src1,
                   struct ggml_v3_tensor * dst, const float * src0_dd, const float * src1_dd, float * dst_dd,
                   const cudaStream_t & main_stream) {
    EXPECT_EQ(src1 == nullptr, src1_dd == nullptr);
    EXPECT_EQ(cudaMemcpyAsync(dst_dd, src0_dd, ggml_v3_nbytes(src0), cudaMemcpyDeviceToDevice, main_stream),
              cudaSuccess);
    (void) dst;
}

// A launcher whose launch fails.
void failing_launcher(const struct ggml_v3_tensor *, const struct ggml_v3_tensor *, struct ggml_v3_tensor *,
                      const float *, const float *, float *, const cudaStream_t & main_stream) {
    cudaMemcpyAsync(nullptr, nullptr, 4, cudaMemcpyDeviceToDevice, main_stream);
}

struct decision_case {
    const char * name;
    std::function<struct ggml_v3_tensor *(struct ggml_v3_context *)> build;
    bool taken;
};

// A 64 x 64 F32 tensor, placed on the GPU when `gpu` (with device memory of
// its own) or left on the host.
struct ggml_v3_tensor * operand(struct ggml_v3_context * ctx, bool gpu, int64_t ne0 = 64, int64_t ne1 = 64) {
    struct ggml_v3_tensor * t = ggml_v3_new_tensor_2d(ctx, GGML_V3_TYPE_F32, ne0, ne1);
    if (gpu) {
        ggml_v3_cuda_assign_buffers_no_scratch(t);
    }
    return t;
}

TEST(V3CudaHook, DecisionTable) {
    start(two_devices());
    const decision_case cases[] = {
        // layout-only nodes of a device tensor share its memory
        { "view of a device tensor", [](auto * c) { return ggml_v3_view_1d(c, operand(c, true), 8, 0); }, true },
        { "reshape of a device tensor", [](auto * c) { return ggml_v3_reshape_2d(c, operand(c, true), 32, 128); },
          true },
        { "transpose of a device tensor", [](auto * c) { return ggml_v3_transpose(c, operand(c, true)); }, true },
        { "permute of a device tensor",
          [](auto * c) { return ggml_v3_permute(c, operand(c, true), 1, 0, 2, 3); }, true },
        { "view of a host tensor", [](auto * c) { return ggml_v3_view_1d(c, operand(c, false), 8, 0); }, false },
        // no GPU routine
        { "sqrt", [](auto * c) { return ggml_v3_sqrt(c, operand(c, true)); }, false },
        { "abs", [](auto * c) { return ggml_v3_abs(c, operand(c, true)); }, false },
        { "sum", [](auto * c) { return ggml_v3_sum(c, operand(c, true)); }, false },
    };
    for (const decision_case & dc : cases) {
        v3_context c;
        struct ggml_v3_tensor * node = dc.build(c.ctx);
        for (const enum ggml_v3_task_type type : { GGML_V3_TASK_INIT, GGML_V3_TASK_COMPUTE, GGML_V3_TASK_FINALIZE }) {
            for (int ith : { 0, 1, 3 }) {
                EXPECT_EQ(hook(node, type, ith), dc.taken) << dc.name << " pass " << type << " thread " << ith;
            }
        }
    }
}

TEST(V3CudaHook, StagingHostOperands) {
    start(two_devices());
    v3_context c;
    struct ggml_v3_tensor * src = ggml_v3_new_tensor_2d(c.ctx, GGML_V3_TYPE_F32, 48, 5);
    struct ggml_v3_tensor * dst = ggml_v3_new_tensor_2d(c.ctx, GGML_V3_TYPE_F32, 48, 5);
    for (int i = 0; i < 48 * 5; ++i) {
        ((float *) src->data)[i] = 0.5f * i - 7;
    }
    memset(dst->data, 0, ggml_v3_nbytes(dst));

    for (int main_device : { 0, 1 }) {
        // the stack pool of device 0 would stop at a release out of order
        ggml_v3_cuda_set_main_device(main_device);
        ggml_cuda_fake::set_stream_mode(ggml_cuda_fake::stream_mode::deferred);
        ggml_cuda_fake::clear_call_log();
        ggml_v3_cuda_op_flatten(src, nullptr, dst, copy_launcher);
        // staged in, copied back and waited for before returning
        EXPECT_EQ(calls("cudaMemcpyAsync"), 3) << main_device;
        EXPECT_EQ(calls("cudaDeviceSynchronize"), 1) << main_device;
        EXPECT_EQ(ggml_cuda_fake::pending_work(), 0u) << main_device;
        EXPECT_EQ(memcmp(dst->data, src->data, ggml_v3_nbytes(src)), 0) << main_device;
        for (const auto & call : calls_of("cudaMemcpyAsync")) {
            EXPECT_EQ(call.device, main_device);
        }
        ggml_cuda_fake::set_stream_mode(ggml_cuda_fake::stream_mode::immediate);
        memset(dst->data, 0, ggml_v3_nbytes(dst));
    }
}

TEST(V3CudaHook, DeviceOperandsNeedNoStagingOrWait) {
    start(two_devices());
    v3_context c;
    struct ggml_v3_tensor * src = operand(c.ctx, true, 16, 4);
    struct ggml_v3_tensor * dst = operand(c.ctx, true, 16, 4);
    std::vector<float> host(64);
    for (int i = 0; i < 64; ++i) {
        host[i] = (float) i;
    }
    memcpy(src->data, host.data(), 256);
    ggml_v3_cuda_copy_to_device(src);
    ggml_cuda_fake::clear_call_log();
    ggml_v3_cuda_op_flatten(src, nullptr, dst, copy_launcher);
    EXPECT_EQ(calls("cudaMemcpyAsync"), 1); // the launcher's own
    EXPECT_EQ(calls("cudaDeviceSynchronize"), 0);
    EXPECT_EQ(calls("cudaMalloc") + calls("cuMemCreate"), 0);
    EXPECT_EQ(memcmp(read_device(device_data(dst, 0), 256).data(), host.data(), 256), 0);
}

TEST(V3CudaHook, StagingRefusals) {
    start(two_devices());
    v3_context c;
    struct ggml_v3_tensor * src = operand(c.ctx, false, 16, 4);
    struct ggml_v3_tensor * dst = operand(c.ctx, false, 16, 4);
    dst->backend = GGML_V3_BACKEND_GPU_SPLIT;
    EXPECT_DEATH(ggml_v3_cuda_op_flatten(src, nullptr, dst, copy_launcher),
                 "GGML_V3_ASSERT: otherarch/ggml_v3-cuda:[0-9]+: dst->backend != GGML_V3_BACKEND_GPU_SPLIT");
    dst->backend = GGML_V3_BACKEND_CPU;
    EXPECT_DEATH(ggml_v3_cuda_op_flatten(src, nullptr, dst, failing_launcher),
                 "in function ggml_v3_cuda_op_flatten at otherarch/ggml_v3-cuda.cu:[0-9]+\n  cudaGetLastError\\(\\)");
}

} // namespace
