// The second generation's tokenize entry points and id-to-text lookup over
// the context's vocabulary: the SentencePiece-style tokenizer with the
// byte + 3 fallback, and the oldest files' longest-piece tokenizer;
// messages go to standard error.

#include "ggml-guard.h"
#include "llama-legacy-tokenize.h"
#include "llama-v2-model.h"

using namespace legacy_llama;

namespace {

// Each call checks the context, then passes its vocabulary to a shared tokenizer along with the
// name to use in messages and the stderr reporter. The llama_v2_tokenize pair uses the sp_
// routines with a byte fallback, the legacy pair the dp_ routines, which take none. Within each
// pair, one form fills a caller's array and the other returns a vector.
const char * const k_legacy_form = "legacy_llama_v2_tokenize";

} // namespace

extern "C" {

int llama_v2_tokenize(struct llama_v2_context * ctx, const char * text, llama_v2_token * tokens, int n_max_tokens,
                      bool add_bos) {
    // Taken outside the lambda, where __func__ would name the lambda's call operator instead.
    const char * const export_name = __func__;
    return ggml_guard(k_tokenize_failed, ggml_guard_to_stderr(export_name), [&]() -> int {
        if (ctx == nullptr) {
            report_to_stderr(llama_util_format("%s: no context\n", export_name));
            return k_tokenize_failed;
        }
        return sp_tokenize_into(ctx->vocab, byte_fallback::byte_plus_3, text, tokens, n_max_tokens, add_bos, export_name,
                                report_to_stderr);
    });
}

const char * llama_v2_token_to_str(const struct llama_v2_context * ctx, llama_v2_token token) {
    return ctx != nullptr ? token_text(ctx->vocab, token) : nullptr;
}

}

// Overloads the C entry point by its parameters. It runs outside ggml_guard, so an exception from
// the tokenizer reaches the caller.
std::vector<llama_v2_token> llama_v2_tokenize(struct llama_v2_context * ctx, const std::string & text, bool add_bos) {
    if (ctx == nullptr) {
        // The name is spelled out to match the C form's messages. The empty vector carries no
        // error code, so only the message tells of the missing context.
        report_to_stderr(llama_util_format("%s: no context\n", "llama_v2_tokenize"));
        return {};
    }
    return sp_tokenize_vector(ctx->vocab, byte_fallback::byte_plus_3, text, add_bos, "llama_v2_tokenize",
                              report_to_stderr);
}

int legacy_llama_v2_tokenize(struct llama_v2_context * ctx, const char * text, llama_v2_token * tokens,
                             int n_max_tokens, bool add_bos) {
    if (ctx == nullptr) {
        report_to_stderr(llama_util_format("%s: no context\n", k_legacy_form));
        // The same failure code as the C entry point, though no guard wraps this call.
        return k_tokenize_failed;
    }
    return dp_tokenize_into(ctx->vocab, text, tokens, n_max_tokens, add_bos, k_legacy_form, report_to_stderr);
}

std::vector<llama_v2_token> legacy_llama_v2_tokenize(struct llama_v2_context * ctx, const std::string & text,
                                                     bool add_bos) {
    if (ctx == nullptr) {
        report_to_stderr(llama_util_format("%s: no context\n", k_legacy_form));
        return {};
    }
    return dp_tokenize_vector(ctx->vocab, text, add_bos, k_legacy_form, report_to_stderr);
}
