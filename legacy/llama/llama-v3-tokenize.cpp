// The third generation's tokenize entry points and id-to-text lookups over
// the model's vocabulary; messages go to its log at the error level.

#include "llama-legacy-tokenize.h"
#include "llama-v3-log.h"
#include "llama-v3-model.h"

using namespace legacy_llama;

namespace {

void report_to_log(const std::string & text) { llama_v3_log(LLAMA_V3_LOG_LEVEL_ERROR, "%s", text.c_str()); }

// The std::string overload at the end reports under this name, so both forms leave the same prefix
// in the log.
const char * const k_buffer_form = "llama_v3_tokenize_with_model";

} // namespace

extern "C" {

int llama_v3_tokenize_with_model(const struct llama_v3_model * model, const char * text, llama_v3_token * tokens,
                                 int n_max_tokens, bool add_bos) {
    // Taken outside the lambda, because __func__ inside it would name the lambda's call operator
    // instead of the exported function.
    const char * const export_name = __func__;
    return ggml_guard(k_tokenize_failed, llama_v3_failure(export_name), [&]() -> int {
        if (model == nullptr) {
            report_to_log(llama_util_format("%s: no model\n", export_name));
            return k_tokenize_failed;
        }
        return sp_tokenize_into(model->vocab, byte_fallback::one_byte_entry, text, tokens, n_max_tokens, add_bos, export_name,
                                report_to_log);
    });
}

int llama_v3_tokenize(struct llama_v3_context * ctx, const char * text, llama_v3_token * tokens, int n_max_tokens,
                      bool add_bos) {
    // A null context is passed on as a null model, so the check there logs the message and returns
    // k_tokenize_failed.
    return llama_v3_tokenize_with_model(ctx != nullptr ? ctx->model : nullptr, text, tokens, n_max_tokens, add_bos);
}

const char * llama_v3_token_to_str_with_model(const struct llama_v3_model * model, llama_v3_token token) {
    // A null model gives a null pointer rather than an empty string, so a caller has to test the
    // result before printing it.
    return model != nullptr ? token_text(model->vocab, token) : nullptr;
}

const char * llama_v3_token_to_str(const struct llama_v3_context * ctx, llama_v3_token token) {
    return llama_v3_token_to_str_with_model(ctx != nullptr ? ctx->model : nullptr, token);
}

}

std::vector<llama_v3_token> llama_v3_tokenize(struct llama_v3_context * ctx, const std::string & text, bool add_bos) {
    if (ctx == nullptr) {
        report_to_log(llama_util_format("%s: no model\n", k_buffer_form));
        return {};
    }
    // No guard wraps this call, as the function has C++ linkage: an exception that leaves
    // sp_tokenize_vector reaches the caller.
    return sp_tokenize_vector(ctx->model->vocab, byte_fallback::one_byte_entry, text, add_bos, k_buffer_form,
                              report_to_log);
}
