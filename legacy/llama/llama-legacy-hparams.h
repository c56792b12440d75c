#pragma once

// The hyperparameter records of both legacy LLaMA generations, the file
// versions their containers number alike, and the checks a model's
// hyperparameters pass before any size is derived from them.

#include <cstdint>

namespace legacy_llama {

enum llama_v2_file_version {
    LLAMA_V2_FILE_VERSION_GGML,
    LLAMA_V2_FILE_VERSION_GGMF_V1, // added version field and scores in vocab
    LLAMA_V2_FILE_VERSION_GGJT_V1, // added padding
    LLAMA_V2_FILE_VERSION_GGJT_V2, // changed quantization format
    LLAMA_V2_FILE_VERSION_GGJT_V3, // changed Q4 and Q8 quantization format
};

struct llama_v2_hparams {
    uint32_t n_vocab = 32000;
    uint32_t n_ctx   = 512; // not in the file
    uint32_t n_embd  = 4096;
    uint32_t n_mult  = 256;
    uint32_t n_head  = 32;
    uint32_t n_layer = 32;
    uint32_t n_rot   = 64;
    uint32_t ftype   = 1;

    bool operator!=(const llama_v2_hparams & other) const {
        return n_vocab != other.n_vocab || n_ctx != other.n_ctx || n_embd != other.n_embd ||
               n_mult != other.n_mult || n_head != other.n_head || n_layer != other.n_layer ||
               n_rot != other.n_rot || ftype != other.ftype;
    }
};

struct llama_v3_hparams {
    uint32_t n_vocab         = 32000;
    uint32_t n_ctx           = 512;
    uint32_t n_embd          = 4096;
    uint32_t n_mult          = 256;
    uint32_t n_head          = 32;
    uint32_t n_head_kv       = 32;
    uint32_t n_layer         = 32;
    uint32_t n_rot           = 64;
    float    f_ffn_mult      = 1.0f;
    float    f_rms_norm_eps  = 5e-6f;
    float    rope_freq_base  = 10000.0f;
    float    rope_freq_scale = 1.0f;
    uint32_t ftype           = 1;
};

// The seven values of the file's hyperparameter record, in file order.
struct container_hparams {
    uint32_t n_vocab;
    uint32_t n_embd;
    uint32_t n_mult;
    uint32_t n_head;
    uint32_t n_layer;
    uint32_t n_rot;
    uint32_t ftype;
};

// The file's values over a generation's record (the rest keeps its
// defaults).
template <class HP> void assign_container_hparams(HP & hp, const container_hparams & file) {
    hp.n_vocab = file.n_vocab;
    hp.n_embd  = file.n_embd;
    hp.n_mult  = file.n_mult;
    hp.n_head  = file.n_head;
    hp.n_layer = file.n_layer;
    hp.n_rot   = file.n_rot;
    hp.ftype   = file.ftype;
}

} // namespace legacy_llama

#include "llama-legacy-util.h"

#include <string>

namespace legacy_llama {

// What is wrong with the sizes of a model, or an empty text: every size
// above 0 and n_embd a multiple of n_head, so that no later division or
// derived width can fail.
std::string hparams_fault(uint32_t n_vocab, uint32_t n_embd, uint32_t n_mult, uint32_t n_head, uint32_t n_layer);

// Why a model of these sizes (checked by hparams_fault) cannot be evaluated,
// or an empty text: the rotation takes a head's values in pairs, so the head
// width n_embd / n_head must be even.
std::string head_width_fault(uint32_t n_embd, uint32_t n_head);

// The feed-forward width: width (8 n_embd / 3, scaled in the third
// generation) rounded up to a multiple of n_mult (above 0), in 64 bits so
// that no n_mult wraps it. An empty text with *n_ff set, or why it cannot be
// a tensor's extent (0, or beyond 32 bits).
std::string feed_forward_width(uint64_t width, uint32_t n_mult, uint32_t * n_ff);

// The name the model loads print for a file version ("unknown" for any
// other value).
const char * llama_file_version_name(llama_v2_file_version version);

// The name the model loads print for a file type ("unknown, may not work"
// for one the generation lacks): Q4_2 and Q4_3 at 5 and 6 in the second
// generation only, the k-quant types from 10 in the third only.
const char * llama_ftype_name(generation gen, uint32_t ftype);

} // namespace legacy_llama
