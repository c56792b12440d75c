#pragma once

// Graphs built once and computed on a given backend: the inputs are filled
// from host vectors, the outputs read back.

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml.h"

#include <functional>
#include <random>
#include <vector>

namespace cuda_host {

struct graph_run {
    ggml_context * ctx = nullptr;
    ggml_backend_buffer_t buf = nullptr;
    ggml_cgraph * gf = nullptr;
    std::vector<ggml_tensor *> inputs;
    ggml_tensor * out = nullptr;

    // `build` makes the inputs (in the order they are filled) and returns
    // the result node.
    graph_run(ggml_backend_t backend, const std::function<ggml_tensor *(ggml_context *, std::vector<ggml_tensor *> &)> & build) {
        ggml_init_params params = { 256 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true };
        ctx = ggml_init(params);
        out = build(ctx, inputs);
        gf = ggml_new_graph(ctx);
        ggml_build_forward_expand(gf, out);
        buf = ggml_backend_alloc_ctx_tensors(ctx, backend);
    }
    ~graph_run() {
        ggml_backend_buffer_free(buf);
        ggml_free(ctx);
    }

    void set(size_t i, const std::vector<uint8_t> & bytes) { ggml_backend_tensor_set(inputs[i], bytes.data(), 0, bytes.size()); }

    std::vector<float> compute(ggml_backend_t backend) {
        EXPECT_EQ(ggml_backend_graph_compute(backend, gf), GGML_STATUS_SUCCESS);
        ggml_backend_synchronize(backend);
        std::vector<float> r(ggml_nelements(out));
        ggml_backend_tensor_get(out, r.data(), 0, ggml_nbytes(out));
        return r;
    }
};

// Random bytes for a tensor of the given shape: F32 values in [lo, hi], F16
// likewise.
inline std::vector<uint8_t> random_bytes(const ggml_tensor * t, std::mt19937 & rng, float lo = -4.0f, float hi = 4.0f) {
    std::uniform_real_distribution<float> dist(lo, hi);
    std::vector<uint8_t> bytes(ggml_nbytes(t));
    const int64_t n = ggml_nelements(t);
    if (t->type == GGML_TYPE_F32) {
        float * f = reinterpret_cast<float *>(bytes.data());
        for (int64_t i = 0; i < n; ++i) {
            f[i] = dist(rng);
        }
    } else {
        ggml_fp16_t * h = reinterpret_cast<ggml_fp16_t *>(bytes.data());
        for (int64_t i = 0; i < n; ++i) {
            h[i] = ggml_fp32_to_fp16(dist(rng));
        }
    }
    return bytes;
}

} // namespace cuda_host
