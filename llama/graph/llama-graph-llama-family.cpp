// The graphs of refact, minicpm, baichuan, xverse, orion and internlm2: the
// shared decoder stack with what each of them changes in it.

#include "llama-graph-decoder.h"

#include <cmath>

namespace LLAMA_NS {

namespace {

// The skeleton without the attention biases, even where the file has them.
llm_decoder_variant unbiased() {
    llm_decoder_variant v;
    v.qkv_bias = false;
    v.out_bias = false;
    return v;
}

} // namespace

bool llm_baichuan_rotates(const llama_model & model) {
    return model.type == MODEL_7B;
}

struct ggml_cgraph * llm_build_context::build_refact() {
    // ALiBi instead of rotation
    llm_decoder_variant v = unbiased();
    v.rotate = false;
    v.kq_pos = true;
    return build_decoder(v);
}

struct ggml_cgraph * llm_build_context::build_minicpm() {
    llm_decoder_variant v;
    v.embd_scale       = 12.0f;
    v.branch_scale     = 1.4f / sqrtf(float(n_layer));
    v.head_scale       = 256.0f / float(n_embd);
    v.tied_embd_output = true;
    return build_decoder(v);
}

struct ggml_cgraph * llm_build_context::build_baichuan() {
    // the 7B form rotates, the 13B form uses ALiBi (its bias is 0 for 7B)
    llm_decoder_variant v = unbiased();
    v.rotate      = llm_baichuan_rotates(model);
    v.keys_n_head = !v.rotate;
    v.kq_pos      = true;
    return build_decoder(v);
}

struct ggml_cgraph * llm_build_context::build_xverse() {
    // "KQ_pos" is passed, but with no ALiBi bias nothing reads it
    llm_decoder_variant v = unbiased();
    v.kq_pos = true;
    return build_decoder(v);
}

struct ggml_cgraph * llm_build_context::build_orion() {
    llm_decoder_variant v = unbiased();
    v.norm = LLM_NORM;
    return build_decoder(v);
}

struct ggml_cgraph * llm_build_context::build_internlm2() {
    return build_decoder(llm_decoder_variant());
}

std::string llm_graph_check_llama_family(const llama_model & model) {
    const llama_hparams & hp = model.hparams;
    const bool rotates = llama_graph_rotates_keys(model);
    if (model.arch == LLM_ARCH_BAICHUAN && model.type != MODEL_7B && model.type != MODEL_13B) {
        return llama_format_string("baichuan has a graph for 32 layers (7B) and 40 layers (13B), not for %u",
                                   hp.n_layer);
    }
    if (model.arch == LLM_ARCH_BAICHUAN && !rotates && hp.n_head_kv != hp.n_head) {
        // its keys are reshaped with n_head heads
        return "the 13B form of baichuan needs n_head_kv == n_head";
    }
    // their weights then hold experts in place of the dense block
    const bool llama_table = model.arch == LLM_ARCH_REFACT || model.arch == LLM_ARCH_MINICPM;
    if (llama_table && hp.n_expert > 0) {
        return llama_format_string("the %s graph has no mixture-of-experts path (n_expert %u)",
                                   llm_arch_name(model.arch), hp.n_expert);
    }
    return llm_graph_check_decoder(hp, model.arch == LLM_ARCH_ORION ? LLM_NORM : LLM_NORM_RMS,
                                   model.arch != LLM_ARCH_REFACT, rotates ? hp.n_rot : 0);
}

} // namespace LLAMA_NS
