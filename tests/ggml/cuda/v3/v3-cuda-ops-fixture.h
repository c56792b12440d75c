#pragma once

// The machine the third-generation offload's launcher tests run on: one fake
// device (cc 8.6, 48 KiB of shared memory per block) on which the offload is
// started once per process. A case builds one v3 node over filled inputs,
// computes it on the v3 CPU, then runs its launcher on the device over
// copies of the same inputs (taken before the CPU ran, so that in-place
// nodes see their sources), given either as tensors placed on the GPU or as
// host tensors staged densely, and compares the two results value by value.

#include "cuda-fake-control.h"
#include "ggml-v3-cuda-common.cuh"

#include "ggml-v3.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace v3_cuda_ops {

constexpr ggml_v3_type F32 = GGML_V3_TYPE_F32;
constexpr ggml_v3_type F16 = GGML_V3_TYPE_F16;
constexpr ggml_v3_type I32 = GGML_V3_TYPE_I32;

inline ggml_cuda_fake::device_config fake_device() {
    ggml_cuda_fake::device_config d;
    d.name = "Fake V3";
    d.cc_major = 8;
    d.cc_minor = 6;
    d.total_memory = size_t(4) << 30;
    d.peers = { false };
    return d;
}

class V3Machine : public testing::Environment {
  public:
    void SetUp() override {
        ggml_cuda_fake::reset({ fake_device() });
        ggml_v3_init_cublas();
        ASSERT_TRUE(ggml_v3_cublas_loaded());
    }
};

inline cudaStream_t main_stream() { return ggml_v3_cuda::g_cudaStreams_v3[ggml_v3_cuda::g_main_device_v3][0]; }

// A context that frees itself.
struct v3_ctx {
    ggml_v3_context * ctx;
    explicit v3_ctx(size_t mem_size = size_t(96) << 20) {
        ggml_v3_init_params params = { mem_size, nullptr, false };
        ctx = ggml_v3_init(params);
    }
    ~v3_ctx() { ggml_v3_free(ctx); }
    v3_ctx(const v3_ctx &) = delete;
    v3_ctx & operator=(const v3_ctx &) = delete;
};

using builder = std::function<ggml_v3_tensor *(ggml_v3_context *, std::vector<ggml_v3_tensor *> &)>;
// The values of input i of n elements (I32 inputs truncate them).
using filler = std::function<std::vector<float>(size_t i, int64_t n, std::mt19937 & rng)>;

inline std::vector<float> uniform_values(size_t, int64_t n, std::mt19937 & rng) {
    std::uniform_real_distribution<float> dist(-4.0f, 4.0f);
    std::vector<float> v(n);
    for (float & x : v) {
        x = dist(rng);
    }
    return v;
}

inline ggml_v3_tensor * input(ggml_v3_context * ctx, std::vector<ggml_v3_tensor *> & in, ggml_v3_type type,
                              int64_t ne0, int64_t ne1 = 1, int64_t ne2 = 1, int64_t ne3 = 1) {
    in.push_back(ggml_v3_new_tensor_4d(ctx, type, ne0, ne1, ne2, ne3));
    return in.back();
}

// Stores values into a dense tensor in its type.
inline void encode(ggml_v3_tensor * t, const std::vector<float> & v) {
    const int64_t n = ggml_v3_nelements(t);
    switch (t->type) {
    case GGML_V3_TYPE_F32:
        memcpy(t->data, v.data(), n * sizeof(float));
        break;
    case GGML_V3_TYPE_F16:
        ggml_v3_fp32_to_fp16_row(v.data(), (ggml_v3_fp16_t *) t->data, (int) n);
        break;
    case GGML_V3_TYPE_I32:
        for (int64_t i = 0; i < n; ++i) {
            ((int32_t *) t->data)[i] = (int32_t) v[i];
        }
        break;
    default: {
        int64_t hist[16] = {};
        ggml_v3_quantize_chunk(t->type, v.data(), t->data, 0, (int) n, hist);
        break;
    }
    }
}

// The values of dense bytes of `t`'s type and element count.
inline std::vector<float> decode(const ggml_v3_tensor * t, const void * bytes) {
    const int64_t n = ggml_v3_nelements(t);
    std::vector<float> v(n);
    switch (t->type) {
    case GGML_V3_TYPE_F32:
        memcpy(v.data(), bytes, n * sizeof(float));
        break;
    case GGML_V3_TYPE_F16:
        ggml_v3_fp16_to_fp32_row((const ggml_v3_fp16_t *) bytes, v.data(), (int) n);
        break;
    case GGML_V3_TYPE_I32:
        for (int64_t i = 0; i < n; ++i) {
            v[i] = (float) ((const int32_t *) bytes)[i];
        }
        break;
    default:
        ggml_v3_internal_get_type_traits(t->type).to_float(bytes, v.data(), (int) n);
        break;
    }
    return v;
}

// Device memory that frees itself.
struct device_buffer {
    void * ptr = nullptr;
    explicit device_buffer(size_t size) { EXPECT_EQ(cudaMalloc(&ptr, size), cudaSuccess); }
    device_buffer(const void * host, size_t size) : device_buffer(size) {
        EXPECT_EQ(cudaMemcpy(ptr, host, size, cudaMemcpyHostToDevice), cudaSuccess);
    }
    ~device_buffer() { cudaFree(ptr); }
    device_buffer(const device_buffer &) = delete;
    device_buffer & operator=(const device_buffer &) = delete;
    std::vector<uint8_t> read(size_t size) const {
        std::vector<uint8_t> r(size);
        EXPECT_EQ(cudaMemcpy(r.data(), ptr, size, cudaMemcpyDeviceToHost), cudaSuccess);
        return r;
    }
};

// How a GPU value must agree with the CPU's.
enum class agreement {
    bits,     // the same value
    near,     // within tol * max(1, |cpu|)
    masked,   // the same value, except that a CPU -inf may be any value at or below -FLT_MAX / 2
};

// How the operands reach the launcher.
enum class operands {
    on_device, // placed on the GPU: their bytes as they lie, with their strides
    staged,    // on the host: dense copies, as ggml_v3_cuda_op_flatten stages them
};

struct op_case {
    std::string name;
    builder build;
    ggml_v3_cuda::ggml_v3_cuda_op_flatten_t launcher;
    agreement agree = agreement::bits;
    float tol = 0.0f;
    filler fill = uniform_values;
    operands given = operands::on_device;
    // host operands that the staging's row copies can bring over (the
    // dimensions above the first lie one after the other)
    bool stageable = true;
};

inline void PrintTo(const op_case & c, std::ostream * os) { *os << c.name; }
inline std::string case_name(const testing::TestParamInfo<op_case> & p) { return p.param.name; }

inline void expect_agree(const std::string & name, const std::vector<float> & gpu, const std::vector<float> & cpu,
                         agreement agree, float tol) {
    ASSERT_EQ(gpu.size(), cpu.size()) << name;
    for (size_t i = 0; i < gpu.size(); ++i) {
        if (agree == agreement::near) {
            ASSERT_NEAR(gpu[i], cpu[i], tol * std::max(1.0f, std::fabs(cpu[i]))) << name << " at " << i;
        } else if (agree == agreement::masked && std::isinf(cpu[i]) && cpu[i] < 0) {
            ASSERT_LE(gpu[i], -1.7e38f) << name << " at " << i;
        } else {
            uint32_t a, b;
            memcpy(&a, &gpu[i], 4);
            memcpy(&b, &cpu[i], 4);
            ASSERT_EQ(a, b) << name << " at " << i << ": " << gpu[i] << " vs " << cpu[i];
        }
    }
}

// The bytes of a tensor of a plain type (not quantized), dense in its
// logical order.
inline std::vector<uint8_t> dense_bytes(const ggml_v3_tensor * t) {
    const size_t ts = ggml_v3_type_size(t->type);
    std::vector<uint8_t> r;
    r.reserve(ggml_v3_nelements(t) * ts);
    for (int64_t i3 = 0; i3 < t->ne[3]; ++i3) {
        for (int64_t i2 = 0; i2 < t->ne[2]; ++i2) {
            for (int64_t i1 = 0; i1 < t->ne[1]; ++i1) {
                for (int64_t i0 = 0; i0 < t->ne[0]; ++i0) {
                    const uint8_t * p = (const uint8_t *) t->data + i0 * t->nb[0] + i1 * t->nb[1] + i2 * t->nb[2] +
                                        i3 * t->nb[3];
                    r.insert(r.end(), p, p + ts);
                }
            }
        }
    }
    return r;
}

// The bytes a launcher is given for an operand.
inline std::vector<uint8_t> operand_bytes(const ggml_v3_tensor * t, operands given) {
    if (given == operands::staged) {
        return dense_bytes(t);
    }
    return std::vector<uint8_t>((const uint8_t *) t->data, (const uint8_t *) t->data + ggml_v3_nbytes(t));
}

// Places the tensors on the GPU (as far as a launcher looks) for a scope.
struct placed_on_device {
    std::vector<ggml_v3_tensor *> tensors;
    explicit placed_on_device(std::vector<ggml_v3_tensor *> t) : tensors(std::move(t)) {
        for (ggml_v3_tensor * x : tensors) {
            if (x) {
                x->backend = GGML_V3_BACKEND_GPU;
            }
        }
    }
    ~placed_on_device() {
        for (ggml_v3_tensor * x : tensors) {
            if (x) {
                x->backend = GGML_V3_BACKEND_CPU;
            }
        }
    }
};

// The node's result on the v3 CPU and through its launcher on the device.
inline void run_case(const op_case & c, std::vector<float> & gpu, std::vector<float> & cpu) {
    v3_ctx ctx;
    std::vector<ggml_v3_tensor *> inputs;
    ggml_v3_tensor * node = c.build(ctx.ctx, inputs);
    std::mt19937 rng(7);
    for (size_t i = 0; i < inputs.size(); ++i) {
        encode(inputs[i], c.fill(i, ggml_v3_nelements(inputs[i]), rng));
    }
    ggml_v3_tensor * src0 = node->src[0];
    ggml_v3_tensor * src1 = node->src[1];
    const std::vector<uint8_t> bytes0 = operand_bytes(src0, c.given);
    std::vector<uint8_t> bytes1;
    if (src1) {
        bytes1 = operand_bytes(src1, c.given);
    }

    ggml_v3_cgraph * gf = ggml_v3_new_graph(ctx.ctx);
    ggml_v3_build_forward_expand(gf, node);
    ggml_v3_graph_compute_with_ctx(ctx.ctx, gf, 2);
    cpu = decode(node, node->data);

    const size_t nbytes = ggml_v3_nbytes(node);
    device_buffer d0(bytes0.data(), bytes0.size());
    std::unique_ptr<device_buffer> d1;
    if (src1) {
        d1 = std::make_unique<device_buffer>(bytes1.data(), bytes1.size());
    }
    device_buffer dd(nbytes);
    ASSERT_EQ(cudaMemset(dd.ptr, 0xff, nbytes), cudaSuccess);
    {
        placed_on_device placed(c.given == operands::on_device ? std::vector<ggml_v3_tensor *>{ src0, src1, node }
                                                               : std::vector<ggml_v3_tensor *>{});
        c.launcher(src0, src1, node, (const float *) d0.ptr, d1 ? (const float *) d1->ptr : nullptr,
                   (float *) dd.ptr, main_stream());
    }
    ASSERT_EQ(cudaGetLastError(), cudaSuccess) << c.name;
    ASSERT_EQ(cudaStreamSynchronize(main_stream()), cudaSuccess) << c.name;
    gpu = decode(node, dd.read(nbytes).data());
}

// The node's result on the v3 CPU and through ggml_v3_cuda_op_flatten with
// every tensor on the host, as the compute hook runs a node whose result
// lives there: the operands staged, the result copied back into the node.
inline void run_case_staged(const op_case & c, std::vector<float> & gpu, std::vector<float> & cpu) {
    v3_ctx ctx;
    std::vector<ggml_v3_tensor *> inputs;
    ggml_v3_tensor * node = c.build(ctx.ctx, inputs);
    std::mt19937 rng(7);
    std::vector<std::vector<uint8_t>> saved;
    for (size_t i = 0; i < inputs.size(); ++i) {
        encode(inputs[i], c.fill(i, ggml_v3_nelements(inputs[i]), rng));
        saved.emplace_back((const uint8_t *) inputs[i]->data,
                           (const uint8_t *) inputs[i]->data + ggml_v3_nbytes(inputs[i]));
    }
    ggml_v3_cgraph * gf = ggml_v3_new_graph(ctx.ctx);
    ggml_v3_build_forward_expand(gf, node);
    ggml_v3_graph_compute_with_ctx(ctx.ctx, gf, 2);
    cpu = decode(node, node->data);

    // the inputs again (an in-place node wrote over its source), the result
    // cleared
    for (size_t i = 0; i < inputs.size(); ++i) {
        memcpy(inputs[i]->data, saved[i].data(), saved[i].size());
    }
    if (node->view_src == nullptr) {
        memset(node->data, 0xff, ggml_v3_nbytes(node));
    }
    ggml_v3_cuda::ggml_v3_cuda_op_flatten(node->src[0], node->src[1], node, c.launcher);
    gpu = decode(node, node->data);
}

inline void expect_case(const op_case & c) {
    std::vector<float> gpu, cpu;
    run_case(c, gpu, cpu);
    expect_agree(c.name, gpu, cpu, c.agree, c.tol);
}

// How often the fake runtime's log shows a launch of `kernel` since the
// last clear.
inline int launches(const std::string & kernel) {
    int n = 0;
    for (const auto & call : ggml_cuda_fake::call_log()) {
        n += call.function == "cudaLaunchKernel" && call.arg == kernel;
    }
    return n;
}

} // namespace v3_cuda_ops

// Registered once in every test program of the launchers.
#define V3_CUDA_MACHINE() \
    static testing::Environment * const v3_cuda_machine_ = testing::AddGlobalTestEnvironment(new v3_cuda_ops::V3Machine)
