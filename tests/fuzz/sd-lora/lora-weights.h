#pragma once

// The small weight set that the LoRA fuzz target and the LoRA tests patch:
// one weight of each kind a model holds (a linear weight in single and half
// precision, a half-precision convolution kernel, a block-quantized weight
// and a bias), in one CPU buffer. Its values are multiples of 1/8, so that
// updates of the seed files add and subtract exactly.

#include "ggml-backend.h"
#include "ggml.h"

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

struct lora_test_weights {
    ggml_context *                       ctx    = nullptr;
    ggml_backend_buffer_t                buffer = nullptr;
    std::map<std::string, ggml_tensor *> tensors;

    explicit lora_test_weights(ggml_backend_t backend) {
        ggml_init_params params = { 8 * ggml_tensor_overhead(), nullptr, true };
        ctx = ggml_init(params);
        tensors["w.lin.weight"]  = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 16, 8);
        tensors["w.half.weight"] = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 16, 8);
        tensors["w.conv.weight"] = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, 3, 3, 4, 8);
        tensors["w.q.weight"]    = ggml_new_tensor_2d(ctx, GGML_TYPE_Q8_0, 32, 4);
        tensors["w.bias"]        = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 8);
        buffer = ggml_backend_alloc_ctx_tensors(ctx, backend);
        for (auto & pair : tensors) {
            ggml_tensor * t = pair.second;
            std::vector<float> v((size_t) ggml_nelements(t));
            for (size_t i = 0; i < v.size(); i++) {
                v[i] = (float) ((int) (i % 17) - 8) / 8.0f;
            }
            std::vector<uint8_t> raw(ggml_nbytes(t));
            if (t->type == GGML_TYPE_F32) {
                memcpy(raw.data(), v.data(), raw.size());
            } else if (t->type == GGML_TYPE_F16) {
                ggml_fp32_to_fp16_row(v.data(), (ggml_fp16_t *) raw.data(), (int64_t) v.size());
            } else {
                ggml_quantize_chunk(t->type, v.data(), raw.data(), 0, t->ne[1], t->ne[0], nullptr);
            }
            ggml_backend_tensor_set(t, raw.data(), 0, raw.size());
        }
    }
    ~lora_test_weights() {
        ggml_backend_buffer_free(buffer);
        ggml_free(ctx);
    }
    lora_test_weights(const lora_test_weights &)             = delete;
    lora_test_weights & operator=(const lora_test_weights &) = delete;

    // The bytes of every weight, by name.
    std::map<std::string, std::vector<uint8_t>> snapshot() const {
        std::map<std::string, std::vector<uint8_t>> out;
        for (const auto & pair : tensors) {
            std::vector<uint8_t> & bytes = out[pair.first];
            bytes.resize(ggml_nbytes(pair.second));
            ggml_backend_tensor_get(pair.second, bytes.data(), 0, bytes.size());
        }
        return out;
    }
};
