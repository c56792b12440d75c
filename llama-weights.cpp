// Dispatch to the architectures' weight tables and the conventions they
// share.

#include "llama-weights.h"

#include <stdexcept>

namespace LLAMA_NS {

// Chooses the function that registers an architecture's weights and provides two builder steps for
// such functions to use. llm_create_weights switches on the model's architecture, and the chosen
// function works on the same builder, which carries the model, the loader and the ggml contexts.
// The two steps cover an output matrix that reuses the token embedding, and expert matrices stored
// one by one that are gathered into one tensor per layer.
struct ggml_tensor * llm_weight_builder::tied_output() {
    const auto & hp = model.hparams;
    struct ggml_tensor * t = ml.create_tensor(ctx_output, tn()(LLM_TENSOR_TOKEN_EMBD, "weight"),
                                              {(int64_t) hp.n_embd, (int64_t) hp.n_vocab});
    // The embedding's file tensor is requested for a second use, so the count is taken back while
    // the data size grows by the extra copy's bytes.
    ml.created_count--;
    ml.size_data += ggml_nbytes(t);
    return t;
}

void llm_weight_builder::merge_experts(int il) {
    const auto & hp       = model.hparams;
    const int64_t n_embd  = hp.n_embd;
    const int64_t n_ff    = hp.n_ff;
    const int64_t n_expert = hp.n_expert;
    auto & layer          = model.layers[il];
    struct ggml_context * ctx = ctx_layer_split[il];
    const LLM_TN names    = tn();

    // Expert 0 decides the element type of each merged tensor, so the other experts are expected
    // to share it.
    const ggml_type type_gate = ml.require_tensor_meta(names(LLM_TENSOR_FFN_GATE_EXP, "weight", il, 0).c_str())->type;
    const ggml_type type_down = ml.require_tensor_meta(names(LLM_TENSOR_FFN_DOWN_EXP, "weight", il, 0).c_str())->type;
    const ggml_type type_up   = ml.require_tensor_meta(names(LLM_TENSOR_FFN_UP_EXP, "weight", il, 0).c_str())->type;

    layer.ffn_gate_exps = ggml_new_tensor_3d(ctx, type_gate, n_embd, n_ff, n_expert);
    layer.ffn_down_exps = ggml_new_tensor_3d(ctx, type_down, n_ff, n_embd, n_expert);
    layer.ffn_up_exps   = ggml_new_tensor_3d(ctx, type_up, n_embd, n_ff, n_expert);

    ggml_set_name(layer.ffn_gate_exps, names(LLM_TENSOR_FFN_GATE_EXPS, "weight", il).c_str());
    ggml_set_name(layer.ffn_down_exps, names(LLM_TENSOR_FFN_DOWN_EXPS, "weight", il).c_str());
    ggml_set_name(layer.ffn_up_exps, names(LLM_TENSOR_FFN_UP_EXPS, "weight", il).c_str());

    // loading each file tensor through its view fills that expert's slice
    for (int x = 0; x < (int) n_expert; ++x) {
        // nb[2] is the byte stride of one expert's matrix, so expert 0 starts at offset 0 and
        // expert 3 at 3 * nb[2].
        ml.create_tensor_as_view(ctx, layer.ffn_gate_exps, names(LLM_TENSOR_FFN_GATE_EXP, "weight", il, x),
                                 {n_embd, n_ff}, layer.ffn_gate_exps->nb[2] * x);
        ml.create_tensor_as_view(ctx, layer.ffn_down_exps, names(LLM_TENSOR_FFN_DOWN_EXP, "weight", il, x),
                                 {n_ff, n_embd}, layer.ffn_down_exps->nb[2] * x);
        ml.create_tensor_as_view(ctx, layer.ffn_up_exps, names(LLM_TENSOR_FFN_UP_EXP, "weight", il, x),
                                 {n_embd, n_ff}, layer.ffn_up_exps->nb[2] * x);
    }

    // The merged tensors have no single matching range in the file, so they need memory of their
    // own.
    use_mmap_buffer = false;
}

void llm_create_weights(llm_weight_builder & wb) {
    switch (wb.model.arch) {
        case LLM_ARCH_LLAMA:
        case LLM_ARCH_REFACT:
        case LLM_ARCH_MINICPM:
            llm_create_weights_llama(wb);
            break;
        case LLM_ARCH_GEMMA: llm_create_weights_gemma(wb); break;
        case LLM_ARCH_COMMAND_R: llm_create_weights_command_r(wb); break;
        case LLM_ARCH_OLMO: llm_create_weights_olmo(wb); break;
        case LLM_ARCH_QWEN:
        case LLM_ARCH_QWEN2:
            llm_create_weights_qwen(wb);
            break;
        case LLM_ARCH_STABLELM: llm_create_weights_stablelm(wb); break;
        case LLM_ARCH_PLAMO: llm_create_weights_plamo(wb); break;
        case LLM_ARCH_PHI2: llm_create_weights_phi2(wb); break;
        case LLM_ARCH_PERSIMMON: llm_create_weights_persimmon(wb); break;
        default:
            throw std::runtime_error("unknown architecture");
    }
}

} // namespace LLAMA_NS
