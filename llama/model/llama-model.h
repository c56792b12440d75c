/*
 * Defines the record that owns a loaded model and the per-block table of its weight tensors. The
 * tensor slots are plain pointers that release nothing; lifetime rests with the context and buffer
 * vectors, which the destructor frees. Mappings and memory locks are members, so they are released
 * after the destructor body has let go of the buffers. Because ownership is held through raw
 * handles, copying is disabled and llama_free_model ends the record's life.
 */
#pragma once

// The record of a loaded model: hyperparameters, vocabulary, the weight
// tensors by slot, where they live, and what keeps them alive.

#include "llama-arch.h"
#include "llama-hparams.h"
#include "llama-mmap.h"
#include "llama-vocab.h"

#include "ggml-backend.h"

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

// The weights of one block; a slot its architecture does not use stays null.
struct llama_layer {
    // normalization
    struct ggml_tensor * attn_norm       = nullptr;
    struct ggml_tensor * attn_norm_b     = nullptr;
    struct ggml_tensor * attn_norm_2     = nullptr;
    struct ggml_tensor * attn_norm_2_b   = nullptr;
    struct ggml_tensor * attn_q_norm     = nullptr;
    struct ggml_tensor * attn_q_norm_b   = nullptr;
    struct ggml_tensor * attn_k_norm     = nullptr;
    struct ggml_tensor * attn_k_norm_b   = nullptr;
    struct ggml_tensor * attn_out_norm   = nullptr;
    struct ggml_tensor * attn_out_norm_b = nullptr;

    // attention
    struct ggml_tensor * wq   = nullptr;
    struct ggml_tensor * wk   = nullptr;
    struct ggml_tensor * wv   = nullptr;
    struct ggml_tensor * wo   = nullptr;
    struct ggml_tensor * wqkv = nullptr;

    // attention bias
    struct ggml_tensor * bq   = nullptr;
    struct ggml_tensor * bk   = nullptr;
    struct ggml_tensor * bv   = nullptr;
    struct ggml_tensor * bo   = nullptr;
    struct ggml_tensor * bqkv = nullptr;

    // normalization
    struct ggml_tensor * ffn_norm         = nullptr;
    struct ggml_tensor * ffn_norm_b       = nullptr;
    struct ggml_tensor * layer_out_norm   = nullptr;
    struct ggml_tensor * layer_out_norm_b = nullptr;

    // feed-forward
    struct ggml_tensor * ffn_gate = nullptr; // w1
    struct ggml_tensor * ffn_down = nullptr; // w2
    struct ggml_tensor * ffn_up   = nullptr; // w3

    // mixture of experts
    struct ggml_tensor * ffn_gate_inp  = nullptr;
    struct ggml_tensor * ffn_gate_exps = nullptr;
    struct ggml_tensor * ffn_down_exps = nullptr;
    struct ggml_tensor * ffn_up_exps   = nullptr;

    // shared expert
    struct ggml_tensor * ffn_gate_inp_shexp = nullptr;
    struct ggml_tensor * ffn_gate_shexp     = nullptr;
    struct ggml_tensor * ffn_down_shexp     = nullptr;
    struct ggml_tensor * ffn_up_shexp       = nullptr;

    // feed-forward bias
    struct ggml_tensor * ffn_down_b = nullptr; // b2
    struct ggml_tensor * ffn_up_b   = nullptr; // b3
    struct ggml_tensor * ffn_act    = nullptr;

    // state-space
    struct ggml_tensor * ssm_in       = nullptr;
    struct ggml_tensor * ssm_x        = nullptr;
    struct ggml_tensor * ssm_dt       = nullptr;
    struct ggml_tensor * ssm_out      = nullptr;
    struct ggml_tensor * ssm_conv1d   = nullptr;
    struct ggml_tensor * ssm_a        = nullptr;
    struct ggml_tensor * ssm_d        = nullptr;
    struct ggml_tensor * ssm_conv1d_b = nullptr;
    struct ggml_tensor * ssm_dt_b     = nullptr;
};

// Model-size classes; llama_model_size_name gives their labels (17M, 335M
// and 4B are assigned but print as "?B").
enum e_model : uint32_t {
    // Zero, and the default of a new record until a size class is recognized.
    MODEL_UNKNOWN,
    MODEL_17M,
    MODEL_22M,
    MODEL_33M,
    MODEL_109M,
    MODEL_137M,
    MODEL_335M,
    MODEL_0_5B,
    MODEL_1B,
    MODEL_2B,
    MODEL_3B,
    MODEL_4B,
    MODEL_7B,
    MODEL_8B,
    MODEL_12B,
    MODEL_13B,
    MODEL_14B,
    MODEL_15B,
    MODEL_20B,
    MODEL_30B,
    MODEL_34B,
    MODEL_35B,
    MODEL_40B,
    MODEL_65B,
    MODEL_70B,
    MODEL_314B,
    // From here on the values no longer follow size: MODEL_314B is 25 and MODEL_0_1B is 26.
    // Compare classes for equality, not with less-than or greater-than.
    MODEL_0_1B,
    MODEL_0_4B,
    MODEL_0_8B,
    MODEL_1_5B,
    MODEL_A2_7B,
    MODEL_8x7B,
    MODEL_8x22B,
    MODEL_16x12B,
};

// Neither copyable nor movable, since the deleted copy operations also suppress the implicit
// moves. It has to stay where it was created and be passed by pointer or reference.
struct llama_model {
    // the buffer types of one layer: large matrices, everything else
    struct layer_buft {
        ggml_backend_buffer_type_t matrix_buft = nullptr;
        ggml_backend_buffer_type_t plain_buft  = nullptr;
    };

    e_model type         = MODEL_UNKNOWN;
    llm_arch arch        = LLM_ARCH_UNKNOWN;
    // May carry the guessed bit that llama_file_type_name masks off, so a direct comparison with a
    // plain type can fail.
    llama_ftype ftype    = LLAMA_FTYPE_ALL_F32;

    // The placeholder is what the metadata printout shows when no name has been set.
    std::string name = "n/a";

    llama_hparams hparams = {};
    llama_vocab vocab;

    // Tensors outside the blocks; like the slots of a block they stay null until assigned and own
    // nothing.
    struct ggml_tensor * tok_embd      = nullptr;
    struct ggml_tensor * type_embd     = nullptr;
    struct ggml_tensor * pos_embd      = nullptr;
    struct ggml_tensor * tok_norm      = nullptr;
    struct ggml_tensor * tok_norm_b    = nullptr;
    struct ggml_tensor * output_norm   = nullptr;
    struct ggml_tensor * output_norm_b = nullptr;
    struct ggml_tensor * output        = nullptr;
    struct ggml_tensor * output_b      = nullptr;

    // Indexed by block number. Resizing the vector can move its elements, so pointers to a
    // llama_layer must not be kept across it.
    std::vector<llama_layer> layers;

    llama_split_mode split_mode = LLAMA_SPLIT_MODE_NONE;
    int main_gpu                = 0;
    int n_gpu_layers            = 0;

    // every scalar metadata pair as text
    std::unordered_map<std::string, std::string> gguf_kv;

    layer_buft input_buft;
    layer_buft output_buft;
    // One entry per block, while the input and output parts have their own pairs above.
    std::vector<layer_buft> layer_bufts;

    // A context added here belongs to the record: the destructor frees it, so nobody else may.
    std::vector<struct ggml_context *> weight_ctxs;
    // Owned in the same way; a buffer entered twice would be freed twice.
    std::vector<ggml_backend_buffer_t> weight_bufs;

    // Declared before the locks on purpose of order: members are destroyed in reverse, so
    // locked_mappings and locked_bufs go first, while the mapped memory is still there. Moving
    // this below them would turn that around.
    LLAMA_NS::llama_mmaps weight_mappings;
    LLAMA_NS::llama_mlocks locked_bufs;
    LLAMA_NS::llama_mlocks locked_mappings;

    // every weight with its name, in context order
    std::vector<std::pair<std::string, struct ggml_tensor *>> named_tensors;

    int64_t t_load_us  = 0;
    int64_t t_start_us = 0;

    // Has to be spelled out, because declaring the copy constructor below removes the implicit
    // default constructor.
    llama_model() = default;
    // Defined in the source file, which keeps the GPU header out of everything that includes this
    // one.
    ~llama_model();

    // A copy would hold the same contexts and buffers, and the second destructor would free them
    // again.
    llama_model(const llama_model &) = delete;
    llama_model & operator=(const llama_model &) = delete;
};

namespace LLAMA_NS {

// Returns a static string and not null, also for values without a label.
const char * llama_model_size_name(e_model type);

} // namespace LLAMA_NS
