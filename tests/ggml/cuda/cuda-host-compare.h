#pragma once

// One graph built twice, on the CUDA backend and on the CPU backend (each
// with its own builder, so an F16 operand can meet its F32 twin), filled
// with the same values and compared value by value. Inputs are given as
// floats and stored in each tensor's type (F16 rounded, I32 truncated,
// quantized through the reference quantizer); outputs are read back as
// floats (quantized through the CPU dequantizer). A CUDA F16 result against
// a CPU F32 one compares the CPU's value rounded to half.

#include "cuda-host-fixture.h"
#include "cuda-host-graph.h"

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cuda.h"
#include "ggml.h"

#include <cmath>
#include <cstring>
#include <functional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace cuda_host {

using builder = std::function<ggml_tensor *(ggml_context *, std::vector<ggml_tensor *> &)>;
// Values for input i of n elements.
using filler = std::function<std::vector<float>(size_t i, int64_t n, std::mt19937 & rng)>;

inline std::vector<float> uniform_values(size_t, int64_t n, std::mt19937 & rng) {
    std::uniform_real_distribution<float> dist(-4.0f, 4.0f);
    std::vector<float> v(n);
    for (float & x : v) {
        x = dist(rng);
    }
    return v;
}

inline std::vector<uint8_t> encode(const ggml_tensor * t, const std::vector<float> & v) {
    std::vector<uint8_t> bytes(ggml_nbytes(t));
    const int64_t n = ggml_nelements(t);
    switch (t->type) {
    case GGML_TYPE_F32:
        memcpy(bytes.data(), v.data(), n * sizeof(float));
        break;
    case GGML_TYPE_F16:
        ggml_fp32_to_fp16_row(v.data(), (ggml_fp16_t *) bytes.data(), n);
        break;
    case GGML_TYPE_I32:
        for (int64_t i = 0; i < n; ++i) {
            ((int32_t *) bytes.data())[i] = (int32_t) v[i];
        }
        break;
    default:
        ggml_internal_get_type_traits(t->type).from_float_reference(v.data(), bytes.data(), n);
        break;
    }
    return bytes;
}

inline std::vector<float> decode(const ggml_tensor * t, const std::vector<uint8_t> & bytes) {
    const int64_t n = ggml_nelements(t);
    std::vector<float> v(n);
    switch (t->type) {
    case GGML_TYPE_F32:
        memcpy(v.data(), bytes.data(), n * sizeof(float));
        break;
    case GGML_TYPE_F16:
        ggml_fp16_to_fp32_row((const ggml_fp16_t *) bytes.data(), v.data(), n);
        break;
    case GGML_TYPE_I32:
        for (int64_t i = 0; i < n; ++i) {
            v[i] = (float) ((const int32_t *) bytes.data())[i];
        }
        break;
    default:
        ggml_internal_get_type_traits(t->type).to_float(bytes.data(), v.data(), n);
        break;
    }
    return v;
}

// Fills the graph's inputs with `values`, computes it and returns the
// result's bytes.
inline std::vector<uint8_t> run_graph(graph_run & g, ggml_backend_t backend,
                                      const std::vector<std::vector<float>> & values) {
    for (size_t i = 0; i < g.inputs.size(); ++i) {
        g.set(i, encode(g.inputs[i], values[i]));
    }
    EXPECT_EQ(ggml_backend_graph_compute(backend, g.gf), GGML_STATUS_SUCCESS);
    ggml_backend_synchronize(backend);
    std::vector<uint8_t> r(ggml_nbytes(g.out));
    ggml_backend_tensor_get(g.out, r.data(), 0, r.size());
    return r;
}

struct compare_case {
    std::string name;
    builder build;
    float tol = 0.0f;       // relative to max(1, |cpu|); 0: the same bits
    builder cpu_build = {}; // the CPU's graph when it differs
    filler fill = uniform_values;
};

// Parameterized tests print the case's name.
inline void PrintTo(const compare_case & c, std::ostream * os) { *os << c.name; }

// The inputs' values (shared by both graphs) of a case.
inline std::vector<std::vector<float>> case_values(const compare_case & c, const graph_run & g, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<std::vector<float>> values;
    for (size_t i = 0; i < g.inputs.size(); ++i) {
        values.push_back(c.fill(i, ggml_nelements(g.inputs[i]), rng));
        if (g.inputs[i]->type == GGML_TYPE_F16) {
            // the CPU's F32 twin of an F16 input holds the same values
            for (float & v : values.back()) {
                v = ggml_fp16_to_fp32(ggml_fp32_to_fp16(v));
            }
        }
    }
    return values;
}

// Runs the case on device 0 and on the CPU; the two results as floats.
inline void run_both(const compare_case & c, std::vector<float> & gpu, std::vector<float> & cpu) {
    ggml_backend_t cuda = ggml_backend_cuda_init(0);
    ggml_backend_t host = ggml_backend_cpu_init();
    {
        graph_run on_gpu(cuda, c.build);
        graph_run on_cpu(host, c.cpu_build ? c.cpu_build : c.build);
        ASSERT_TRUE(ggml_backend_supports_op(cuda, on_gpu.out)) << c.name;
        ASSERT_EQ(on_gpu.inputs.size(), on_cpu.inputs.size());
        const auto values = case_values(c, on_gpu, 7);
        gpu = decode(on_gpu.out, run_graph(on_gpu, cuda, values));
        cpu = decode(on_cpu.out, run_graph(on_cpu, host, values));
        if (on_gpu.out->type == GGML_TYPE_F16 && on_cpu.out->type != GGML_TYPE_F16) {
            for (float & v : cpu) {
                v = ggml_fp16_to_fp32(ggml_fp32_to_fp16(v));
            }
        }
    }
    ggml_backend_free(host);
    ggml_backend_free(cuda);
}

inline void expect_equal_values(const std::string & name, const std::vector<float> & gpu,
                                const std::vector<float> & cpu, float tol) {
    ASSERT_EQ(gpu.size(), cpu.size()) << name;
    for (size_t i = 0; i < gpu.size(); ++i) {
        if (tol == 0.0f) {
            uint32_t a, b;
            memcpy(&a, &gpu[i], 4);
            memcpy(&b, &cpu[i], 4);
            ASSERT_EQ(a, b) << name << " at " << i << ": " << gpu[i] << " vs " << cpu[i];
        } else {
            ASSERT_NEAR(gpu[i], cpu[i], tol * std::max(1.0f, std::fabs(cpu[i]))) << name << " at " << i;
        }
    }
}

inline ggml_tensor * input(ggml_context * ctx, std::vector<ggml_tensor *> & in, ggml_type type, int64_t ne0,
                           int64_t ne1 = 1, int64_t ne2 = 1, int64_t ne3 = 1) {
    in.push_back(ggml_new_tensor_4d(ctx, type, ne0, ne1, ne2, ne3));
    return in.back();
}

inline void expect_case_equals_cpu(const compare_case & c) {
    std::vector<float> gpu, cpu;
    run_both(c, gpu, cpu);
    expect_equal_values(c.name, gpu, cpu, c.tol);
}

// A case run on both backends and compared.
class CudaCompare : public CudaHost, public testing::WithParamInterface<compare_case> {};

inline std::string case_param_name(const testing::TestParamInfo<compare_case> & p) { return p.param.name; }

} // namespace cuda_host
