// The compute hook on fake devices: which nodes the GPU takes, in which
// passes the work runs, the staging of host operands around a launcher, and
// peer access.

#include "v3-cuda-fixture.h"

#include <cmath>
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

// Who computes a node: the v3 CPU where it lies (the hook answers false), a
// GPU routine, or the v3 CPU kernel on host copies of the node's device
// memory (the hook answers true for both, and every worker skips the node).
enum class route { cpu, gpu, host_copies };

struct decision_case {
    const char * name;
    std::function<struct ggml_v3_tensor *(struct ggml_v3_context *)> build;
    route taken;
};

constexpr route CPU = route::cpu;
constexpr route GPU = route::gpu;
constexpr route HOST = route::host_copies;

// A 64 x 64 F32 tensor, placed on the GPU when `gpu` (with device memory of
// its own) or left on the host.
struct ggml_v3_tensor * operand(struct ggml_v3_context * ctx, bool gpu, int64_t ne0 = 64, int64_t ne1 = 64) {
    struct ggml_v3_tensor * t = ggml_v3_new_tensor_2d(ctx, GGML_V3_TYPE_F32, ne0, ne1);
    if (gpu) {
        ggml_v3_cuda_assign_buffers_no_scratch(t);
    }
    return t;
}

struct ggml_v3_tensor * typed(struct ggml_v3_context * ctx, enum ggml_v3_type type, bool gpu, int64_t ne0,
                              int64_t ne1 = 1, int64_t ne2 = 1, int64_t ne3 = 1) {
    struct ggml_v3_tensor * t = ggml_v3_new_tensor_4d(ctx, type, ne0, ne1, ne2, ne3);
    if (gpu) {
        ggml_v3_cuda_assign_buffers_no_scratch(t);
    }
    return t;
}

// The node `make` builds, placed on the GPU with memory of its own.
struct ggml_v3_tensor * on_gpu(struct ggml_v3_tensor * t) {
    ggml_v3_cuda_assign_buffers_no_scratch(t);
    return t;
}

TEST(V3CudaHook, DecisionTable) {
    start(two_devices());
    const enum ggml_v3_type F32 = GGML_V3_TYPE_F32;
    const enum ggml_v3_type F16 = GGML_V3_TYPE_F16;
    using ctx_t = struct ggml_v3_context *;
    const decision_case cases[] = {
        // layout-only nodes of a device tensor share its memory
        { "view of a device tensor", [](ctx_t c) { return ggml_v3_view_1d(c, operand(c, true), 8, 0); }, GPU },
        { "reshape of a device tensor", [](ctx_t c) { return ggml_v3_reshape_2d(c, operand(c, true), 32, 128); },
          GPU },
        { "transpose of a device tensor", [](ctx_t c) { return ggml_v3_transpose(c, operand(c, true)); }, GPU },
        { "permute of a device tensor",
          [](ctx_t c) { return ggml_v3_permute(c, operand(c, true), 1, 0, 2, 3); }, GPU },
        { "view of a host tensor", [](ctx_t c) { return ggml_v3_view_1d(c, operand(c, false), 8, 0); }, CPU },
        // an operand or the result on the device makes a GPU node
        { "add on the host", [](ctx_t c) { return ggml_v3_add(c, operand(c, false), operand(c, false)); }, CPU },
        { "add, src0 on the device", [](ctx_t c) { return ggml_v3_add(c, operand(c, true), operand(c, false)); },
          GPU },
        { "add, src1 on the device", [](ctx_t c) { return ggml_v3_add(c, operand(c, false), operand(c, true)); },
          GPU },
        { "add, result on the device",
          [](ctx_t c) { return on_gpu(ggml_v3_add(c, operand(c, false), operand(c, false))); }, GPU },
        { "add of an F16 src1", [F16](ctx_t c) { return ggml_v3_add(c, operand(c, true), typed(c, F16, true, 64, 64)); },
          HOST },
        { "mul, div, scale, clamp",
          [](ctx_t c) {
              return ggml_v3_clamp(c, ggml_v3_scale(c, ggml_v3_div(c, ggml_v3_mul(c, operand(c, true), operand(c, true)),
                                                                   operand(c, true)),
                                                    2.0f),
                                   -1.0f, 1.0f);
          },
          CPU }, // the clamp's source is a host result: the last node alone
        { "scale", [](ctx_t c) { return ggml_v3_scale(c, operand(c, true), 0.5f); }, GPU },
        { "scale of an F16 tensor", [F16](ctx_t c) { return ggml_v3_scale(c, typed(c, F16, true, 64), 0.5f); }, HOST },
        // staging copies a host operand as rows and a host result whole; a
        // weight split over both devices is gathered to the host instead
        { "add of a split weight over both devices",
          [F32](ctx_t c) {
              struct ggml_v3_tensor * w = typed(c, F32, false, 64, 64);
              w->backend = GGML_V3_BACKEND_GPU_SPLIT;
              ggml_v3_cuda_transform_tensor(w->data, w);
              return ggml_v3_add(c, w, operand(c, false));
          },
          HOST },
        { "add of a permuted host tensor",
          [F32](ctx_t c) {
              return ggml_v3_add(c, ggml_v3_permute(c, typed(c, F32, false, 8, 4, 2), 0, 2, 1, 3),
                                 typed(c, F32, true, 8, 2, 4));
          },
          HOST },
        { "add of a transposed host matrix",
          [](ctx_t c) { return ggml_v3_add(c, ggml_v3_transpose(c, operand(c, false)), operand(c, true)); }, GPU },
        { "repeat", [](ctx_t c) { return ggml_v3_repeat(c, operand(c, true, 64, 1), operand(c, false)); }, GPU },
        // unary operations: five of them
        { "silu", [](ctx_t c) { return ggml_v3_silu(c, operand(c, true)); }, GPU },
        { "gelu", [](ctx_t c) { return ggml_v3_gelu(c, operand(c, true)); }, GPU },
        { "abs", [](ctx_t c) { return ggml_v3_abs(c, operand(c, true)); }, HOST },
        // operations without a GPU routine: on host copies of their device
        // operands
        { "sqrt", [](ctx_t c) { return ggml_v3_sqrt(c, operand(c, true)); }, HOST },
        { "sum", [](ctx_t c) { return ggml_v3_sum(c, operand(c, true)); }, HOST },
        // row operations and what their launchers refuse
        { "argsort of 128", [F32](ctx_t c) { return ggml_v3_argsort(c, typed(c, F32, true, 128, 3), GGML_V3_SORT_ORDER_ASC); },
          GPU },
        { "argsort of 100", [F32](ctx_t c) { return ggml_v3_argsort(c, typed(c, F32, true, 100, 3), GGML_V3_SORT_ORDER_ASC); },
          HOST },
        { "argsort of 2048",
          [F32](ctx_t c) { return ggml_v3_argsort(c, typed(c, F32, true, 2048, 1), GGML_V3_SORT_ORDER_DESC); }, HOST },
        { "sum_rows", [](ctx_t c) { return ggml_v3_sum_rows(c, operand(c, true)); }, GPU },
        { "rms_norm of 64", [](ctx_t c) { return ggml_v3_rms_norm(c, operand(c, true), 1e-5f); }, GPU },
        { "norm of 48", [](ctx_t c) { return ggml_v3_norm(c, operand(c, true, 48, 4), 1e-5f); }, HOST },
        { "soft_max", [](ctx_t c) { return ggml_v3_soft_max(c, operand(c, true)); }, GPU },
        { "diag_mask_inf", [](ctx_t c) { return ggml_v3_diag_mask_inf(c, operand(c, true), 3); }, GPU },
        { "rope", [F32](ctx_t c) {
              return ggml_v3_rope(c, typed(c, F32, true, 64, 4, 8), typed(c, GGML_V3_TYPE_I32, false, 8), 64, 0, 0);
          },
          GPU },
        { "rope of a permuted source", [F32](ctx_t c) {
              return ggml_v3_rope(c, ggml_v3_permute(c, typed(c, F32, true, 64, 8, 4), 0, 2, 1, 3),
                                  typed(c, GGML_V3_TYPE_I32, false, 8), 64, 0, 0);
          },
          CPU },
        { "rope in GLM mode", [F32](ctx_t c) {
              return ggml_v3_rope(c, typed(c, F32, true, 64, 4, 8), typed(c, GGML_V3_TYPE_I32, false, 8), 64, 4, 0);
          },
          HOST },
        { "get_rows of F32", [F32](ctx_t c) {
              return ggml_v3_get_rows(c, typed(c, F32, true, 64, 10), typed(c, GGML_V3_TYPE_I32, false, 3));
          },
          GPU },
        { "get_rows of Q4_K", [](ctx_t c) {
              return ggml_v3_get_rows(c, typed(c, GGML_V3_TYPE_Q4_K, true, 256, 10), typed(c, GGML_V3_TYPE_I32, false, 3));
          },
          HOST },
        // copies run between device tensors with a kernel for the pair
        { "cpy F32 to F16", [F16](ctx_t c) { return ggml_v3_cpy(c, operand(c, true), typed(c, F16, true, 64, 64)); },
          GPU },
        { "cpy into a host tensor", [](ctx_t c) { return ggml_v3_cpy(c, operand(c, true), operand(c, false)); },
          HOST },
        { "cpy F16 to F32", [F16](ctx_t c) { return ggml_v3_cpy(c, typed(c, F16, true, 64, 64), operand(c, true)); },
          HOST },
        { "cont on the device", [](ctx_t c) { return on_gpu(ggml_v3_cont(c, ggml_v3_transpose(c, operand(c, true)))); },
          GPU },
        { "cont into the host", [](ctx_t c) { return ggml_v3_cont(c, ggml_v3_transpose(c, operand(c, true))); },
          CPU },
        // products of host operands from 32 on in each size
        { "mul_mat 32 x 32 x 32 on the host",
          [](ctx_t c) { return ggml_v3_mul_mat(c, operand(c, false, 32, 32), operand(c, false, 32, 32)); }, GPU },
        { "mul_mat with 31 columns on the host",
          [](ctx_t c) { return ggml_v3_mul_mat(c, operand(c, false, 32, 32), operand(c, false, 32, 31)); }, CPU },
        { "mul_mat of a quantized weight on the host",
          [](ctx_t c) {
              return ggml_v3_mul_mat(c, typed(c, GGML_V3_TYPE_Q4_0, false, 64, 64), operand(c, false, 64, 32));
          },
          GPU },
        { "mul_mat with 31 columns, weight on the device",
          [](ctx_t c) { return ggml_v3_mul_mat(c, operand(c, true, 32, 32), operand(c, false, 32, 31)); }, GPU },
        { "mul_mat whose ne[3] differ, weight on the device",
          [F32](ctx_t c) { return ggml_v3_mul_mat(c, typed(c, F32, true, 32, 32), typed(c, F32, false, 32, 32, 1, 2)); },
          HOST },
        { "mul_mat of an I32 weight on the device",
          [](ctx_t c) {
              return ggml_v3_mul_mat(c, typed(c, GGML_V3_TYPE_I32, true, 32, 32), operand(c, false, 32, 32));
          },
          HOST },
        { "mul_mat of a split weight of two matrices",
          [F32](ctx_t c) {
              struct ggml_v3_tensor * w = typed(c, F32, false, 32, 32, 2);
              w->backend = GGML_V3_BACKEND_GPU_SPLIT;
              return ggml_v3_mul_mat(c, w, typed(c, F32, false, 32, 32, 2));
          },
          HOST },
        { "mul_mat of F16 activations in several matrices",
          [F32, F16](ctx_t c) { return ggml_v3_mul_mat(c, typed(c, F32, true, 32, 32, 2), typed(c, F16, false, 32, 32, 2)); },
          HOST },
        { "mul_mat_id on the host",
          [F32](ctx_t c) {
              struct ggml_v3_tensor * as[2] = { typed(c, F32, false, 64, 64), typed(c, F32, false, 64, 64) };
              return ggml_v3_mul_mat_id(c, as, 2, typed(c, GGML_V3_TYPE_I32, false, 2, 32), 0,
                                        typed(c, F32, false, 64, 32));
          },
          GPU },
    };
    for (const decision_case & dc : cases) {
        v3_context c;
        struct ggml_v3_tensor * node = dc.build(c.ctx);
        for (const enum ggml_v3_task_type type : { GGML_V3_TASK_INIT, GGML_V3_TASK_COMPUTE, GGML_V3_TASK_FINALIZE }) {
            for (int ith : { 0, 1, 3 }) {
                if (type == GGML_V3_TASK_COMPUTE && ith == 0) {
                    continue; // the pass that would run the node
                }
                EXPECT_EQ(hook(node, type, ith), dc.taken != CPU) << dc.name << " pass " << type << " thread " << ith;
            }
        }
        EXPECT_EQ(ggml_v3_cuda_entry_point(node) != nullptr, dc.taken == GPU) << dc.name;
        release(node);
    }
}

// x, y and the result on the host; x also on the device.
struct add_fixture {
    v3_context c;
    struct ggml_v3_tensor * x;
    struct ggml_v3_tensor * y;
    add_fixture() {
        x = ggml_v3_new_tensor_2d(c.ctx, GGML_V3_TYPE_F32, 40, 3);
        y = ggml_v3_new_tensor_2d(c.ctx, GGML_V3_TYPE_F32, 40, 1);
        for (int i = 0; i < 120; ++i) {
            ((float *) x->data)[i] = 0.25f * i - 9;
        }
        for (int i = 0; i < 40; ++i) {
            ((float *) y->data)[i] = 100.0f + i;
        }
        x->backend = GGML_V3_BACKEND_GPU;
        ggml_v3_cuda_transform_tensor(x->data, x);
    }
};

TEST(V3CudaHook, TheFirstWorkerRunsTheNodeOnceInCompute) {
    start(two_devices());
    ggml_v3_cuda_set_device(0);
    add_fixture f;
    struct ggml_v3_tensor * sum = ggml_v3_add(f.c.ctx, f.x, f.y);
    memset(sum->data, 0, ggml_v3_nbytes(sum));
    ggml_cuda_fake::clear_call_log();
    for (const enum ggml_v3_task_type type : { GGML_V3_TASK_INIT, GGML_V3_TASK_COMPUTE, GGML_V3_TASK_FINALIZE }) {
        for (int ith = 0; ith < 4; ++ith) {
            if (!(type == GGML_V3_TASK_COMPUTE && ith == 0)) {
                EXPECT_TRUE(hook(sum, type, ith));
            }
        }
    }
    EXPECT_EQ(calls("cudaLaunchKernel"), 0);
    EXPECT_TRUE(hook(sum, GGML_V3_TASK_COMPUTE, 0));
    EXPECT_EQ(calls("cudaLaunchKernel"), 1);
    // the host result is back, and the device idle, when the hook returns
    EXPECT_EQ(calls("cudaDeviceSynchronize"), 1);
    for (int r = 0; r < 3; ++r) {
        for (int i = 0; i < 40; ++i) {
            EXPECT_EQ(((float *) sum->data)[r * 40 + i], ((float *) f.x->data)[r * 40 + i] + 100.0f + i);
        }
    }
    release(sum);
}

// A transposed host operand is staged as dense rows and read as such.
TEST(V3CudaHook, StagedTransposedOperand) {
    start(two_devices());
    ggml_v3_cuda_set_device(0);
    v3_context c;
    struct ggml_v3_tensor * x = ggml_v3_new_tensor_2d(c.ctx, GGML_V3_TYPE_F32, 40, 24);
    struct ggml_v3_tensor * y = ggml_v3_new_tensor_2d(c.ctx, GGML_V3_TYPE_F32, 24, 40);
    for (int i = 0; i < 960; ++i) {
        ((float *) x->data)[i] = 0.5f * i;
        ((float *) y->data)[i] = -1.0f * (i % 7);
    }
    y->backend = GGML_V3_BACKEND_GPU;
    ggml_v3_cuda_transform_tensor(y->data, y);
    struct ggml_v3_tensor * sum = ggml_v3_add(c.ctx, ggml_v3_transpose(c.ctx, x), y);
    ASSERT_TRUE(hook(sum, GGML_V3_TASK_COMPUTE, 0));
    for (int r = 0; r < 40; ++r) {
        for (int i = 0; i < 24; ++i) {
            EXPECT_EQ(((float *) sum->data)[r * 24 + i], ((float *) x->data)[i * 40 + r] + ((float *) y->data)[r * 24 + i])
                << r << " " << i;
        }
    }
    release(sum);
}

TEST(V3CudaHook, SiluRunsOnTheDevice) {
    start(two_devices());
    ggml_v3_cuda_set_device(0);
    add_fixture f;
    struct ggml_v3_tensor * s = ggml_v3_silu(f.c.ctx, f.x);
    ggml_cuda_fake::clear_call_log();
    EXPECT_TRUE(hook(s, GGML_V3_TASK_COMPUTE, 0));
    const auto launches = calls_of("cudaLaunchKernel");
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_NE(launches[0].arg.find("silu"), std::string::npos) << launches[0].arg;
    for (int i = 0; i < 120; ++i) {
        const double v = ((float *) f.x->data)[i];
        EXPECT_NEAR(((float *) s->data)[i], v / (1.0 + std::exp(-v)), 1e-5 * (1 + std::fabs(v))) << i;
    }
    release(s);
}

// The v3 CPU computes what the GPU routines decline: an argsort of a
// 100-wide row of a host tensor into a result placed on the device, once, on
// the thread that runs the node; the device gets the result too, for the
// nodes that read it there.
TEST(V3CudaHook, DeclinedNodesComputeOnTheCpu) {
    start(two_devices());
    v3_context c;
    struct ggml_v3_tensor * x = ggml_v3_new_tensor_2d(c.ctx, GGML_V3_TYPE_F32, 100, 2);
    for (int i = 0; i < 200; ++i) {
        ((float *) x->data)[i] = (float) ((i * 37) % 101);
    }
    struct ggml_v3_tensor * order = ggml_v3_argsort(c.ctx, x, GGML_V3_SORT_ORDER_ASC);
    ggml_v3_cuda_assign_buffers_no_scratch(order);
    EXPECT_EQ(ggml_v3_cuda_entry_point(order), nullptr);
    struct ggml_v3_cgraph * gf = ggml_v3_new_graph(c.ctx);
    ggml_v3_build_forward_expand(gf, order);
    ggml_cuda_fake::clear_call_log();
    ggml_v3_graph_compute_with_ctx(c.ctx, gf, 2);
    EXPECT_EQ(calls("cudaLaunchKernel"), 0);
    for (int r = 0; r < 2; ++r) {
        const int32_t * idx = (const int32_t *) order->data + r * 100;
        const float * row = (const float *) x->data + r * 100;
        for (int i = 1; i < 100; ++i) {
            EXPECT_LE(row[idx[i - 1]], row[idx[i]]) << r << " " << i;
        }
    }
    EXPECT_EQ(read_device(device_data(order, 0), ggml_v3_nbytes(order)),
              std::vector<unsigned char>((unsigned char *) order->data,
                                         (unsigned char *) order->data + ggml_v3_nbytes(order)));
    release(order);
}

// A declined node whose operand lives only on the device (ABS of an uploaded
// tensor whose host copy is stale) reads the device's values, and a GPU
// node after it reads its result on the device; an in-place result updates
// its operand's device memory.
TEST(V3CudaHook, DeclinedNodesReadAndWriteTheDeviceMemory) {
    start(two_devices());
    v3_context c;
    std::vector<float> values(120);
    for (int i = 0; i < 120; ++i) {
        values[i] = 0.25f * i - 11.0f;
    }
    auto uploaded = [&](struct ggml_v3_tensor * t) {
        memcpy(t->data, values.data(), ggml_v3_nbytes(t));
        t->backend = GGML_V3_BACKEND_GPU;
        ggml_v3_cuda_transform_tensor(t->data, t);
        for (int i = 0; i < 120; ++i) {
            ((float *) t->data)[i] = 1000.0f; // not what the device holds
        }
        return t;
    };
    struct ggml_v3_tensor * x = uploaded(ggml_v3_new_tensor_2d(c.ctx, GGML_V3_TYPE_F32, 40, 3));
    struct ggml_v3_tensor * y = on_gpu(ggml_v3_abs(c.ctx, x));
    struct ggml_v3_tensor * z = ggml_v3_scale(c.ctx, y, 2.0f);
    struct ggml_v3_cgraph * gf = ggml_v3_new_graph(c.ctx);
    ggml_v3_build_forward_expand(gf, z);
    ggml_cuda_fake::clear_call_log();
    ggml_v3_graph_compute_with_ctx(c.ctx, gf, 3);
    EXPECT_EQ(calls("cudaLaunchKernel"), 1); // the scale; ABS ran on the CPU
    for (int i = 0; i < 120; ++i) {
        EXPECT_EQ(((float *) z->data)[i], 2.0f * std::fabs(values[i])) << i;
    }

    struct ggml_v3_tensor * u = uploaded(ggml_v3_new_tensor_2d(c.ctx, GGML_V3_TYPE_F32, 40, 3));
    struct ggml_v3_tensor * v = ggml_v3_abs_inplace(c.ctx, u);
    ggml_v3_cuda_assign_buffers_force_inplace(v);
    struct ggml_v3_cgraph * gv = ggml_v3_new_graph(c.ctx);
    ggml_v3_build_forward_expand(gv, v);
    ggml_v3_graph_compute_with_ctx(c.ctx, gv, 2);
    const std::vector<unsigned char> bytes = read_device(device_data(u, 0), ggml_v3_nbytes(u));
    for (int i = 0; i < 120; ++i) {
        float got;
        memcpy(&got, bytes.data() + 4 * i, 4);
        EXPECT_EQ(got, std::fabs(values[i])) << i;
    }
    release(z);
    ggml_v3_cuda_free_data(u);
    EXPECT_EQ(ggml_cuda_fake::canary_faults(), 0);
}

// A weight split by rows over the devices, read or updated in place by an
// element-wise node: the staging reads the main device only, so such nodes
// go to the CPU on the rows gathered from every device (and an in-place
// result goes back to each device's rows); a weight wholly on the main
// device is staged from it.
TEST(V3CudaHook, ASplitWeightIsGatheredUnlessTheMainDeviceHoldsItAll) {
    start(two_devices());
    struct split_case {
        float shares[2];
        int main_device;
        route taken;
    } cases[] = {
        { { 1, 1 }, 0, HOST }, { { 1, 1 }, 1, HOST }, { { 0, 1 }, 0, HOST }, { { 1, 0 }, 0, GPU },
    };
    for (const split_case & sc : cases) {
        testing::internal::CaptureStderr(); // the main device's line
        ggml_v3_cuda_set_tensor_split(sc.shares);
        ggml_v3_cuda_set_main_device(sc.main_device);
        testing::internal::GetCapturedStderr();
        const std::string what = std::to_string(sc.shares[0]) + ":" + std::to_string(sc.shares[1]) + " main " +
                                 std::to_string(sc.main_device);
        v3_context c;
        struct ggml_v3_tensor * w = ggml_v3_new_tensor_2d(c.ctx, GGML_V3_TYPE_F32, 64, 48);
        struct ggml_v3_tensor * d = ggml_v3_new_tensor_2d(c.ctx, GGML_V3_TYPE_F32, 64, 48);
        std::vector<float> wv(64 * 48);
        for (int i = 0; i < 64 * 48; ++i) {
            wv[i] = 0.5f * (i % 97) - 20.0f;
            ((float *) d->data)[i] = (float) (i % 13);
        }
        memcpy(w->data, wv.data(), ggml_v3_nbytes(w));
        w->backend = GGML_V3_BACKEND_GPU_SPLIT;
        ggml_v3_cuda_transform_tensor(w->data, w);

        struct ggml_v3_tensor * half = ggml_v3_scale(c.ctx, w, 0.5f);
        EXPECT_EQ(ggml_v3_cuda_entry_point(half) != nullptr, sc.taken == GPU) << what;
        struct ggml_v3_cgraph * gf = ggml_v3_new_graph(c.ctx);
        ggml_v3_build_forward_expand(gf, half);
        ggml_v3_graph_compute_with_ctx(c.ctx, gf, 2);
        for (int i = 0; i < 64 * 48; ++i) {
            ASSERT_EQ(((float *) half->data)[i], 0.5f * wv[i]) << what << " at " << i;
        }

        struct ggml_v3_tensor * merged = ggml_v3_add_inplace(c.ctx, w, d);
        ggml_v3_cuda_assign_buffers_force_inplace(merged);
        EXPECT_EQ(ggml_v3_cuda_entry_point(merged) != nullptr, sc.taken == GPU) << what;
        struct ggml_v3_cgraph * gm = ggml_v3_new_graph(c.ctx);
        ggml_v3_build_forward_expand(gm, merged);
        ggml_v3_graph_compute_with_ctx(c.ctx, gm, 2);
        std::vector<float> back(64 * 48);
        ggml_v3_cuda_copy_to_host(w, back.data());
        for (int i = 0; i < 64 * 48; ++i) {
            ASSERT_EQ(back[i], wv[i] + ((float *) d->data)[i]) << what << " at " << i;
        }
        ggml_v3_cuda_free_data(w);
        EXPECT_EQ(ggml_cuda_fake::canary_faults(), 0) << what;
    }
}

// A 64 x 256 weight split over the two devices.
struct ggml_v3_tensor * split_weight(v3_context & c) {
    struct ggml_v3_tensor * w = ggml_v3_new_tensor_2d(c.ctx, GGML_V3_TYPE_F32, 64, 256);
    w->backend = GGML_V3_BACKEND_GPU_SPLIT;
    ggml_v3_cuda_transform_tensor(w->data, w);
    return w;
}

TEST(V3CudaHook, PeerAccessFollowsTheBatchOfSplitProducts) {
    start(two_devices());
    v3_context c;
    struct ggml_v3_tensor * w = split_weight(c);
    struct step {
        int64_t batch;
        int enables, disables;
    } steps[] = { { 128, 2, 0 }, { 1, 0, 0 }, { 129, 0, 2 }, { 129, 0, 0 }, { 64, 2, 0 } };
    for (const step & st : steps) {
        struct ggml_v3_tensor * a = ggml_v3_new_tensor_2d(c.ctx, GGML_V3_TYPE_F32, 64, st.batch);
        struct ggml_v3_tensor * p = ggml_v3_mul_mat(c.ctx, w, a);
        ggml_cuda_fake::clear_call_log();
        // every worker and pass reaches the switch; thread 1 runs nothing
        EXPECT_TRUE(hook(p, GGML_V3_TASK_COMPUTE, 1));
        EXPECT_TRUE(hook(p, GGML_V3_TASK_INIT, 0));
        EXPECT_EQ(calls("cudaDeviceEnablePeerAccess"), st.enables) << st.batch;
        EXPECT_EQ(calls("cudaDeviceDisablePeerAccess"), st.disables) << st.batch;
        EXPECT_EQ(calls("cudaLaunchKernel"), 0);
    }
    // an element-wise node over a split weight (wholly on the main device,
    // so that the GPU takes it) leaves the switch alone: only products copy
    // between the devices, and its workers would reach the switch together
    const float all_on_main[2] = { 1, 0 };
    ggml_v3_cuda_set_tensor_split(all_on_main);
    struct ggml_v3_tensor * w2 = ggml_v3_new_tensor_2d(c.ctx, GGML_V3_TYPE_F32, 64, 256);
    w2->backend = GGML_V3_BACKEND_GPU_SPLIT;
    ggml_v3_cuda_transform_tensor(w2->data, w2);
    struct ggml_v3_tensor * sum = ggml_v3_add(c.ctx, w2, ggml_v3_new_tensor_2d(c.ctx, GGML_V3_TYPE_F32, 64, 256));
    ASSERT_NE(ggml_v3_cuda_entry_point(sum), nullptr);
    ggml_cuda_fake::clear_call_log();
    EXPECT_TRUE(hook(sum, GGML_V3_TASK_COMPUTE, 1));
    EXPECT_TRUE(hook(sum, GGML_V3_TASK_INIT, 0));
    EXPECT_EQ(calls("cudaDeviceDisablePeerAccess"), 0);
    ggml_v3_cuda_free_data(w2);
    ggml_v3_cuda_free_data(w);
}

TEST(V3CudaHook, PeerMappingsMadeElsewhereInTheProcessAreNoFailure) {
    start(two_devices());
    v3_context c;
    struct ggml_v3_tensor * w = split_weight(c);
    // the current backend (or a model loaded before) left the devices'
    // mappings on and off in turn; the runtime answers "already enabled"
    // and "not enabled", which once stopped the process
    for (int64_t batch : { 1, 200 }) {
        const bool enable = batch <= 128;
        for (int id = 0; id < 2; ++id) {
            ASSERT_EQ(cudaSetDevice(id), cudaSuccess);
            ASSERT_EQ(enable ? cudaDeviceEnablePeerAccess(1 - id, 0) : cudaDeviceDisablePeerAccess(1 - id),
                      cudaSuccess);
        }
        ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
        struct ggml_v3_tensor * p = ggml_v3_mul_mat(c.ctx, w, ggml_v3_new_tensor_2d(c.ctx, GGML_V3_TYPE_F32, 64, batch));
        ggml_cuda_fake::clear_call_log();
        EXPECT_TRUE(hook(p, GGML_V3_TASK_INIT, 0)) << batch;
        EXPECT_EQ(calls(enable ? "cudaDeviceEnablePeerAccess" : "cudaDeviceDisablePeerAccess"), 2) << batch;
        EXPECT_EQ(cudaGetLastError(), cudaSuccess) << batch;
    }
    ggml_v3_cuda_free_data(w);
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
    release(src);
    release(dst);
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
