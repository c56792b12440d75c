// The metadata printout of a load and the names of the model file types.

#include "llama-ftype.h"
#include "llama-model-load.h"

namespace LLAMA_NS {

namespace {

// The labels are string literals, so the returned pointer stays valid and no caller frees it. A
// value without a case of its own ends as "unknown" instead of stopping the printout.
const char * llama_vocab_type_name(enum llama_vocab_type type) {
    switch (type) {
        case LLAMA_VOCAB_TYPE_NONE: return "no vocab";
        case LLAMA_VOCAB_TYPE_SPM: return "SPM";
        case LLAMA_VOCAB_TYPE_BPE: return "BPE";
        case LLAMA_VOCAB_TYPE_WPM: return "WPM";
        default: return "unknown";
    }
}

// Prints one line for a special token, or nothing when the id is -1, which stands for a token the
// vocabulary does not define. Both formats take the function name first and the id second; the
// longer one adds the text. They arrive as parameters, so a changed format must keep that order of
// arguments by hand.
void print_special_token(const llama_vocab & vocab, const char * format_no_text, const char * format, llama_token id) {
    if (id == -1) {
        return;
    }
    const char * text = vocab.token_text_or_null(id);
    // A null pointer must not reach a %s conversion, hence the separate format without one.
    if (text == nullptr) {
        llama_log_info(format_no_text, "llm_load_print_meta", id);
    } else {
        llama_log_info(format, "llm_load_print_meta", id, text);
    }
}

} // namespace

// Turns a file type into its display text. The guessed mark is one bit set on top of the type, so
// it is masked off and the function calls itself with the plain type. The bit is then clear, which
// ends the recursion after one step. A type with no table row still gets a readable text.
std::string llama_file_type_name(llama_ftype ftype) {
    if (ftype & LLAMA_FTYPE_GUESSED) {
        return llama_file_type_name((llama_ftype) (ftype & ~LLAMA_FTYPE_GUESSED)) + " (guessed)";
    }
    const llama_ftype_info * row = llama_ftype_find(ftype);
    return row != nullptr ? row->display : "unknown, may not work";
}

// Logs the metadata once the loader has filled the record; fields not yet set would show up with
// their defaults. The format version and the element and byte totals come from the loader, the
// rest from the model, and neither is changed.
void llm_load_print_meta(llama_model_loader & ml, llama_model & model) {
    const auto & hparams = model.hparams;
    const auto & vocab   = model.vocab;
    const char * fn      = "llm_load_print_meta";

    llama_log_info("%s: format           = %s\n", fn, llama_gguf_version_text(ml.gguf_version));
    llama_log_info("%s: arch             = %s\n", fn, llm_arch_name(model.arch));
    llama_log_info("%s: vocab type       = %s\n", fn, llama_vocab_type_name(vocab.type));
    llama_log_info("%s: n_vocab          = %u\n", fn, hparams.n_vocab);
    // The cast makes the size_t count match %u; on 64-bit platforms the two differ in width.
    llama_log_info("%s: n_merges         = %u\n", fn, (unsigned) vocab.bpe_ranks.size());
    llama_log_info("%s: n_ctx_train      = %u\n", fn, hparams.n_ctx_train);
    llama_log_info("%s: n_embd           = %u\n", fn, hparams.n_embd);
    llama_log_info("%s: n_head           = %u\n", fn, hparams.n_head);
    llama_log_info("%s: n_head_kv        = %u\n", fn, hparams.n_head_kv);
    llama_log_info("%s: n_layer          = %u\n", fn, hparams.n_layer);
    llama_log_info("%s: n_rot            = %u\n", fn, hparams.n_rot);
    llama_log_info("%s: n_embd_head_k    = %u\n", fn, hparams.n_embd_head_k);
    llama_log_info("%s: n_embd_head_v    = %u\n", fn, hparams.n_embd_head_v);
    // This value and the next two are computed by calls on the hyperparameters, so they follow
    // from the counts printed above instead of being set on their own.
    llama_log_info("%s: n_gqa            = %u\n", fn, hparams.n_gqa());
    llama_log_info("%s: n_embd_k_gqa     = %u\n", fn, hparams.n_embd_k_gqa());
    llama_log_info("%s: n_embd_v_gqa     = %u\n", fn, hparams.n_embd_v_gqa());
    llama_log_info("%s: f_norm_eps       = %.1e\n", fn, (double) hparams.f_norm_eps);
    llama_log_info("%s: f_norm_rms_eps   = %.1e\n", fn, (double) hparams.f_norm_rms_eps);
    llama_log_info("%s: f_clamp_kqv      = %.1e\n", fn, (double) hparams.f_clamp_kqv);
    llama_log_info("%s: f_max_alibi_bias = %.1e\n", fn, (double) hparams.f_max_alibi_bias);
    llama_log_info("%s: f_logit_scale    = %.1e\n", fn, (double) hparams.f_logit_scale);
    llama_log_info("%s: n_ff             = %u\n", fn, hparams.n_ff);
    llama_log_info("%s: n_expert         = %u\n", fn, hparams.n_expert);
    llama_log_info("%s: n_expert_used    = %u\n", fn, hparams.n_expert_used);
    llama_log_info("%s: causal attn      = %d\n", fn, hparams.causal_attn ? 1 : 0);
    llama_log_info("%s: pooling type     = %d\n", fn, (int) hparams.pooling_type);
    llama_log_info("%s: rope type        = %d\n", fn, (int) hparams.rope_type);
    llama_log_info("%s: rope scaling     = %s\n", fn, llama_rope_scaling_type_name(hparams.rope_scaling_type_train));
    llama_log_info("%s: freq_base_train  = %.1f\n", fn, (double) hparams.rope_freq_base_train);
    llama_log_info("%s: freq_scale_train = %g\n", fn, (double) hparams.rope_freq_scale_train);
    llama_log_info("%s: n_yarn_orig_ctx  = %u\n", fn, hparams.n_yarn_orig_ctx);
    // A false flag prints as "unknown" and not "no", so the log does not claim that the model was
    // left without such tuning.
    llama_log_info("%s: rope_finetuned   = %s\n", fn, hparams.rope_finetuned ? "yes" : "unknown");
    llama_log_info("%s: ssm_d_conv       = %u\n", fn, hparams.ssm_d_conv);
    llama_log_info("%s: ssm_d_inner      = %u\n", fn, hparams.ssm_d_inner);
    llama_log_info("%s: ssm_d_state      = %u\n", fn, hparams.ssm_d_state);
    llama_log_info("%s: ssm_dt_rank      = %u\n", fn, hparams.ssm_dt_rank);
    llama_log_info("%s: model type       = %s\n", fn, llama_model_size_name(model.type));
    // The std::string is a temporary that lives until the end of the full expression, so the
    // pointer from c_str() is valid for the whole call.
    llama_log_info("%s: model ftype      = %s\n", fn, llama_file_type_name(model.ftype).c_str());

    // Kept as a double because it is scaled here and is the divisor for bits per weight further
    // down.
    const double n_params = (double) ml.element_total;
    // The two upper ranges are tested first and then the lowest, which leaves 1e6 up to 1e9 for
    // the last branch. For example, 7,000,000,000 elements print as "7.00 B" and 137,000,000 as
    // "137.00 M".
    if (n_params >= 1e12) {
        llama_log_info("%s: model params     = %.2f T\n", fn, n_params * 1e-12);
    } else if (n_params >= 1e9) {
        llama_log_info("%s: model params     = %.2f B\n", fn, n_params * 1e-9);
    } else if (n_params < 1e6) {
        llama_log_info("%s: model params     = %.2f K\n", fn, n_params * 1e-3);
    } else {
        llama_log_info("%s: model params     = %.2f M\n", fn, n_params * 1e-6);
    }

    const double n_bytes = (double) ml.byte_total;
    // The unit is chosen on the exact integer count, so 1,073,741,824 bytes already print as "1.00
    // GiB".
    if (ml.byte_total < 1024ull * 1024 * 1024) {
        // BPW is the average of bits per element over the whole model: 500,000,000 bytes for
        // 1,000,000,000 elements give 4.00, whatever mix of tensor types produced the total.
        llama_log_info("%s: model size       = %.2f MiB (%.2f BPW) \n", fn, n_bytes / 1024.0 / 1024.0,
                       n_bytes * 8 / n_params);
    } else {
        llama_log_info("%s: model size       = %.2f GiB (%.2f BPW) \n", fn, n_bytes / 1024.0 / 1024.0 / 1024.0,
                       n_bytes * 8 / n_params);
    }

    llama_log_info("%s: general.name     = %s\n", fn, model.name.c_str());

    // an id the list does not hold is printed without its text
    print_special_token(vocab, "%s: BOS token        = %d\n", "%s: BOS token        = %d '%s'\n", vocab.special_bos_id);
    // Both formats of a pair carry the same label and must be edited together, or the label would
    // depend on whether the token has text.
    print_special_token(vocab, "%s: EOS token        = %d\n", "%s: EOS token        = %d '%s'\n", vocab.special_eos_id);
    print_special_token(vocab, "%s: UNK token        = %d\n", "%s: UNK token        = %d '%s'\n", vocab.special_unk_id);
    print_special_token(vocab, "%s: SEP token        = %d\n", "%s: SEP token        = %d '%s'\n", vocab.special_sep_id);
    print_special_token(vocab, "%s: PAD token        = %d\n", "%s: PAD token        = %d '%s'\n", vocab.special_pad_id);
    print_special_token(vocab, "%s: CLS token        = %d\n", "%s: CLS token        = %d '%s'\n", vocab.special_cls_id);
    print_special_token(vocab, "%s: MASK token       = %d\n", "%s: MASK token       = %d '%s'\n", vocab.special_mask_id);
    print_special_token(vocab, "%s: LF token         = %d\n", "%s: LF token         = %d '%s'\n", vocab.linefeed_id);
}

} // namespace LLAMA_NS
