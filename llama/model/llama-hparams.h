#pragma once

// The hyperparameters of a loaded model. Session files store this record
// whole and compare it field by field, so its layout is fixed at 120 bytes.

#include "llama.h"

#include <cstddef>
#include <cstdint>

#define LLAMA_MAX_EXPERTS 60

struct llama_hparams {
    bool vocab_only     = false;
    bool rope_finetuned = false;
    uint8_t pad0[2]     = {0, 0};

    uint32_t n_vocab       = 0;
    uint32_t n_ctx_train   = 0;
    uint32_t n_embd        = 0;
    uint32_t n_head        = 0;
    uint32_t n_head_kv     = 0;
    uint32_t n_layer       = 0;
    uint32_t n_rot         = 0;
    uint32_t n_embd_head_k = 0; // width of one key head
    uint32_t n_embd_head_v = 0; // width of one value head
    uint32_t n_ff          = 0;
    uint32_t n_expert      = 0;
    uint32_t n_expert_used = 0;
    uint32_t n_vocab_type  = 0; // token types of encoder models

    float f_norm_eps            = 0.0f;
    float f_norm_rms_eps        = 0.0f;
    float rope_freq_base_train  = 0.0f;
    float rope_freq_scale_train = 0.0f;
    uint32_t n_yarn_orig_ctx    = 0;

    // state-space models
    uint32_t ssm_d_conv  = 0;
    uint32_t ssm_d_inner = 0;
    uint32_t ssm_d_state = 0;
    uint32_t ssm_dt_rank = 0;

    float f_clamp_kqv      = 0.0f;
    float f_max_alibi_bias = 0.0f;
    float f_logit_scale    = 0.0f;

    bool causal_attn = true;
    bool need_kq_pos = false; // the graphs take the KQ position input (ALiBi)
    uint8_t pad1[2]  = {0, 0};

    enum llama_pooling_type pooling_type        = LLAMA_POOLING_TYPE_NONE;
    enum llama_rope_type rope_type              = LLAMA_ROPE_TYPE_NONE;
    enum llama_rope_scaling_type rope_scaling_type_train = LLAMA_ROPE_SCALING_TYPE_NONE;

    uint32_t n_gqa() const { return n_head_kv == 0 ? 0 : n_head / n_head_kv; }
    uint32_t n_embd_k_gqa() const { return n_embd_head_k * n_head_kv; }
    uint32_t n_embd_v_gqa() const { return n_embd_head_v * n_head_kv; }

    // rolling convolution state of a recurrent layer
    uint32_t n_embd_k_s() const { return ssm_d_conv > 0 ? (ssm_d_conv - 1) * ssm_d_inner : 0; }
    // recurrent state of a state-space layer
    uint32_t n_embd_v_s() const { return ssm_d_state * ssm_d_inner; }
};

static_assert(sizeof(llama_hparams) == 120, "llama_hparams is stored whole in session files");
static_assert(offsetof(llama_hparams, n_vocab) == 4, "layout of llama_hparams");
static_assert(offsetof(llama_hparams, f_norm_eps) == 56, "layout of llama_hparams");
static_assert(offsetof(llama_hparams, n_yarn_orig_ctx) == 72, "layout of llama_hparams");
static_assert(offsetof(llama_hparams, f_clamp_kqv) == 92, "layout of llama_hparams");
static_assert(offsetof(llama_hparams, causal_attn) == 104, "layout of llama_hparams");
static_assert(offsetof(llama_hparams, pooling_type) == 108, "layout of llama_hparams");
static_assert(offsetof(llama_hparams, rope_scaling_type_train) == 116, "layout of llama_hparams");
