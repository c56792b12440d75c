// Dispatch to the architectures' weight tables and the conventions they
// share.

#include "llama-weights.h"

#include <stdexcept>

namespace LLAMA_NS {

// Picks the weight table for the model's architecture and supplies the building blocks those
// tables call. Control enters at llm_create_weights, moves to one table, and comes back here
// through the builder's methods, which create tensors in the builder's contexts and store them in
// the shared model. Two cases depart from one tensor per file entry: an embedding reused as the
// output matrix, and experts merged into a stack. Both adjust shared state, the loader's counters
// in the first and use_mmap_buffer in the second.
struct ggml_tensor * llm_weight_builder::tied_output(struct ggml_context * ctx) {
    const auto & hp = model.hparams;
    struct ggml_tensor * t = ml.create_tensor(ctx != nullptr ? ctx : ctx_output, tn()(LLM_TENSOR_TOKEN_EMBD, "weight"),
                                              {(int64_t) hp.n_embd, (int64_t) hp.n_vocab});
    // The embedding now has two tensors but a single entry in the file, so the count goes back by
    // one, while size_data grows by the bytes of the second copy.
    ml.created_count--;
    ml.size_data += ggml_nbytes(t);
    return t;
}

// Allocates three stacked tensors and then creates a view into them for each expert's file tensor.
// It reads hp.n_ff for the width, so it takes no width from create_experts.
void llm_weight_builder::merge_experts(int il) {
    const auto & hp       = model.hparams;
    const int64_t n_embd  = hp.n_embd;
    const int64_t n_ff    = hp.n_ff;
    const int64_t n_expert = hp.n_expert;
    auto & layer          = model.layers[il];
    struct ggml_context * ctx = ctx_layer_split[il];
    const LLM_TN names    = tn();

    // The stacks have one type each, and it is taken from expert 0 to stand for the other experts
    // of the layer.
    const ggml_type type_gate = ml.require_tensor_meta(names(LLM_TENSOR_FFN_GATE_EXP, "weight", il, 0).c_str())->type;
    const ggml_type type_down = ml.require_tensor_meta(names(LLM_TENSOR_FFN_DOWN_EXP, "weight", il, 0).c_str())->type;
    const ggml_type type_up   = ml.require_tensor_meta(names(LLM_TENSOR_FFN_UP_EXP, "weight", il, 0).c_str())->type;

    // The file has no entry under the stacked names, so these are made directly with ggml rather
    // than through create, and are named by hand below.
    layer.ffn_gate_exps = ggml_new_tensor_3d(ctx, type_gate, n_embd, n_ff, n_expert);
    layer.ffn_down_exps = ggml_new_tensor_3d(ctx, type_down, n_ff, n_embd, n_expert);
    layer.ffn_up_exps   = ggml_new_tensor_3d(ctx, type_up, n_embd, n_ff, n_expert);

    ggml_set_name(layer.ffn_gate_exps, names(LLM_TENSOR_FFN_GATE_EXPS, "weight", il).c_str());
    ggml_set_name(layer.ffn_down_exps, names(LLM_TENSOR_FFN_DOWN_EXPS, "weight", il).c_str());
    ggml_set_name(layer.ffn_up_exps, names(LLM_TENSOR_FFN_UP_EXPS, "weight", il).c_str());

    // loading each file tensor through its view fills that expert's slice
    for (int x = 0; x < (int) n_expert; ++x) {
        // nb[2] is the byte distance between two experts in the stack. For F16 gates with n_embd
        // 4096 and n_ff 1024 it is 4096 * 1024 * 2 bytes, or 8 MiB, so the view of expert 3 starts
        // at 24 MiB.
        ml.create_tensor_as_view(ctx, layer.ffn_gate_exps, names(LLM_TENSOR_FFN_GATE_EXP, "weight", il, x),
                                 {n_embd, n_ff}, layer.ffn_gate_exps->nb[2] * x);
        // The down matrix maps n_ff back to n_embd, so its first two dimensions are swapped
        // against gate and up.
        ml.create_tensor_as_view(ctx, layer.ffn_down_exps, names(LLM_TENSOR_FFN_DOWN_EXP, "weight", il, x),
                                 {n_ff, n_embd}, layer.ffn_down_exps->nb[2] * x);
        ml.create_tensor_as_view(ctx, layer.ffn_up_exps, names(LLM_TENSOR_FFN_UP_EXP, "weight", il, x),
                                 {n_embd, n_ff}, layer.ffn_up_exps->nb[2] * x);
    }

    // A stack needs its experts next to each other, which separate file tensors need not be, so it
    // must have memory of its own. One merged layer is enough to clear the flag for the whole
    // model.
    use_mmap_buffer = false;
}

void llm_weight_builder::create_globals(output_kind output, bool norm_bias) {
    const int64_t n_embd  = model.hparams.n_embd;
    const int64_t n_vocab = model.hparams.n_vocab;
    const LLM_TN names    = tn();

    model.tok_embd    = create(ctx_input, names(LLM_TENSOR_TOKEN_EMBD, "weight"), {n_embd, n_vocab});
    model.output_norm = create(ctx_output, names(LLM_TENSOR_OUTPUT_NORM, "weight"), {n_embd});
    if (norm_bias) {
        model.output_norm_b = create(ctx_output, names(LLM_TENSOR_OUTPUT_NORM, "bias"), {n_embd});
    }
    // Leaving here matters: the null check at the end would otherwise tie the output to the
    // embedding.
    if (output == OUTPUT_NONE) {
        return;
    }
    // OUTPUT_TIED skips the lookup, so an output matrix in the file is not asked for. The last
    // argument makes a missing matrix an error for OUTPUT_REQUIRED and a null for OUTPUT_OPTIONAL.
    if (output != OUTPUT_TIED) {
        model.output = create(ctx_output_split, names(LLM_TENSOR_OUTPUT, "weight"), {n_embd, n_vocab},
                              output == OUTPUT_REQUIRED);
    }
    // Reached with null for a tied output and for an optional one the file lacks. In the tied case
    // nothing above assigns model.output, so it has to be null on entry.
    if (model.output == nullptr) {
        model.output = tied_output();
    }
}

// Q may be wider or narrower than the embedding, and the output matrix leads back from that width.
// With n_embd 3072 and n_embd_q 4096, wq is 3072 x 4096 and wo is 4096 x 3072.
void llm_weight_builder::create_attention(int il, int64_t n_embd_q) {
    const auto & hp           = model.hparams;
    const int64_t n_embd      = hp.n_embd;
    struct ggml_context * ctx = ctx_layer_split[il];
    auto & layer              = model.layers[il];
    const LLM_TN names        = tn();

    layer.wq = create(ctx, names(LLM_TENSOR_ATTN_Q, "weight", il), {n_embd, n_embd_q});
    layer.wk = create(ctx, names(LLM_TENSOR_ATTN_K, "weight", il), {n_embd, (int64_t) hp.n_embd_k_gqa()});
    layer.wv = create(ctx, names(LLM_TENSOR_ATTN_V, "weight", il), {n_embd, (int64_t) hp.n_embd_v_gqa()});
    layer.wo = create(ctx, names(LLM_TENSOR_ATTN_OUT, "weight", il), {n_embd_q, n_embd});
}

void llm_weight_builder::create_experts(int il, int64_t width, bool per_expert) {
    const auto & hp        = model.hparams;
    const int64_t n_embd   = hp.n_embd;
    const int64_t n_expert = hp.n_expert;
    struct ggml_context * ctx_split = ctx_layer_split[il];
    auto & layer           = model.layers[il];
    const LLM_TN names     = tn();

    layer.ffn_gate_inp = create(ctx_layer[il], names(LLM_TENSOR_FFN_GATE_INP, "weight", il), {n_embd, n_expert});
    // The stacked gates serve as the probe for the file's layout. They are optional only with
    // per_expert, so without it a missing stack does not lead to the merge.
    layer.ffn_gate_exps =
        create(ctx_split, names(LLM_TENSOR_FFN_GATE_EXPS, "weight", il), {n_embd, width, n_expert}, !per_expert);
    if (layer.ffn_gate_exps == nullptr) {
        // one tensor per expert in the file
        merge_experts(il);
        return;
    }
    // Once the gates are found stacked, down and up are required to be stacked as well; the two
    // layouts are not mixed within a layer.
    layer.ffn_down_exps = create(ctx_split, names(LLM_TENSOR_FFN_DOWN_EXPS, "weight", il), {width, n_embd, n_expert});
    layer.ffn_up_exps   = create(ctx_split, names(LLM_TENSOR_FFN_UP_EXPS, "weight", il), {n_embd, width, n_expert});
}

// Several architectures may share a table, which can then branch on model.arch itself, as the qwen
// one does. A new architecture needs a case here, or loading it ends in the exception below.
void llm_create_weights(llm_weight_builder & wb) {
    switch (wb.model.arch) {
        case LLM_ARCH_LLAMA:
        case LLM_ARCH_REFACT:
        case LLM_ARCH_MINICPM:
            llm_create_weights_llama(wb);
            break;
        case LLM_ARCH_BAICHUAN:
        case LLM_ARCH_XVERSE:
        case LLM_ARCH_INTERNLM2:
        case LLM_ARCH_ORION:
            llm_create_weights_baichuan(wb);
            break;
        case LLM_ARCH_GROK: llm_create_weights_grok(wb); break;
        case LLM_ARCH_DBRX: llm_create_weights_dbrx(wb); break;
        case LLM_ARCH_QWEN2MOE: llm_create_weights_qwen2moe(wb); break;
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
        case LLM_ARCH_FALCON:
        case LLM_ARCH_GPT2:
        case LLM_ARCH_STARCODER:
        case LLM_ARCH_CODESHELL:
        case LLM_ARCH_STARCODER2:
        case LLM_ARCH_BLOOM:
        case LLM_ARCH_MPT: llm_create_weights_gpt(wb); break;
        case LLM_ARCH_BERT:
        case LLM_ARCH_NOMIC_BERT: llm_create_weights_bert(wb); break;
        case LLM_ARCH_MAMBA: llm_create_weights_mamba(wb); break;
        default:
            throw std::runtime_error("unknown architecture");
    }
}

} // namespace LLAMA_NS
