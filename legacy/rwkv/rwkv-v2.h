#pragma once

// The second-generation RWKV runtime: a version-100 file read whole into
// one v2 context, one graph for one token built at load, and evaluation of
// one token against a state the caller keeps.

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <vector>

#include "ggml-v2.h"

namespace lantern_rwkv {

constexpr int32_t RWKV_V2_FILE_MAGIC = 0x67676d66;
constexpr int32_t RWKV_V2_FILE_VERSION = 100;
constexpr int32_t RWKV_V2_FORMAT_TYPE_COUNT = 10;
// Nodes of the one-token graph: per layer, and for the embedding row, the
// first and last layer norms and the head.
constexpr int RWKV_V2_NODES_PER_LAYER = 69;
constexpr int RWKV_V2_FIXED_NODES = 8;
constexpr int32_t RWKV_V2_MAX_LAYERS = (GGML_V2_MAX_NODES - RWKV_V2_FIXED_NODES) / RWKV_V2_NODES_PER_LAYER;

// The v2 library type of a file type number; GGML_V2_TYPE_COUNT for none.
enum ggml_v2_type rwkv_v2_type_of(int32_t data_type);

struct rwkv_v2_layer {
    struct ggml_v2_tensor * ln1_weight;
    struct ggml_v2_tensor * ln1_bias;
    struct ggml_v2_tensor * att_time_mix_k;
    struct ggml_v2_tensor * att_time_mix_v;
    struct ggml_v2_tensor * att_time_mix_r;
    struct ggml_v2_tensor * att_time_first;
    struct ggml_v2_tensor * att_time_decay;
    struct ggml_v2_tensor * att_key;
    struct ggml_v2_tensor * att_value;
    struct ggml_v2_tensor * att_receptance;
    struct ggml_v2_tensor * att_output;
    struct ggml_v2_tensor * ln2_weight;
    struct ggml_v2_tensor * ln2_bias;
    struct ggml_v2_tensor * ffn_time_mix_k;
    struct ggml_v2_tensor * ffn_time_mix_r;
    struct ggml_v2_tensor * ffn_key;
    struct ggml_v2_tensor * ffn_value;
    struct ggml_v2_tensor * ffn_receptance;
};

struct rwkv_v2_model {
    int32_t n_vocab = 0;
    int32_t n_layer = 0;
    int32_t n_embed = 0;
    int32_t data_type = 0;
    struct ggml_v2_tensor * emb = nullptr;
    struct ggml_v2_tensor * ln0_weight = nullptr;
    struct ggml_v2_tensor * ln0_bias = nullptr;
    std::vector<rwkv_v2_layer> layers;
    struct ggml_v2_tensor * ln_out_weight = nullptr;
    struct ggml_v2_tensor * ln_out_bias = nullptr;
    struct ggml_v2_tensor * head = nullptr;
};

// Reads the file into a new context (returned in `ctx`, freed by the
// caller whatever the result) and binds and checks the model; false with a
// printed message.
bool rwkv_v2_load_model(const char * path, rwkv_v2_model & model, struct ggml_v2_context *& ctx);

// Prints "message\n<file>:<line>: <condition>\n" to standard error.
void rwkv_v2_fail(const char * file, int line, const char * condition, const char * format, ...)
    __attribute__((format(printf, 4, 5)));

}  // namespace lantern_rwkv

// Fails the calling function (returning `ret`) when `cond` is false,
// printing the message and the condition text.
#define RWKV_V2_ENSURE(ret, cond, text, ...)                                   \
    do {                                                                       \
        if (!(cond)) {                                                         \
            ::lantern_rwkv::rwkv_v2_fail(__FILE__, __LINE__, text, __VA_ARGS__); \
            return ret;                                                        \
        }                                                                      \
    } while (0)

struct rwkv_v2_context {
    lantern_rwkv::rwkv_v2_model model;
    struct ggml_v2_tensor * token_index = nullptr;
    struct ggml_v2_tensor * state = nullptr;
    std::vector<struct ggml_v2_tensor *> state_parts;
    struct ggml_v2_tensor * logits = nullptr;
    struct ggml_v2_context * ctx = nullptr;
    std::unique_ptr<struct ggml_v2_cgraph> graph;
    float * state_in = nullptr;
    float * state_out = nullptr;
    float * logits_out = nullptr;

    rwkv_v2_context() = default;
    rwkv_v2_context(const rwkv_v2_context &) = delete;
    rwkv_v2_context & operator=(const rwkv_v2_context &) = delete;
    ~rwkv_v2_context();
};
