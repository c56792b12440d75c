// The second-generation tokenize entry points over the shared tokenizer
// with the byte + 3 fallback, and the id-to-text lookup.

#include "llama-legacy-tokenizer.h"
#include "llama-v2-model.h"

#include <cstdio>
#include <cstring>

extern "C" {

int llama_v2_tokenize(struct llama_v2_context * ctx, const char * text, llama_v2_token * tokens, int n_max_tokens,
                      bool add_bos) {
    if (ctx == nullptr || text == nullptr) {
        fprintf(stderr, "%s: no context or no text\n", __func__);
        return 0;
    }
    std::vector<llama_v2_token> res;
    try {
        const std::string str(text);
        // Empty text yields no tokens, not even the beginning token, so the result is 0 even when
        // add_bos is set.
        if (!str.empty()) {
            if (add_bos) {
                res.push_back(legacy_llama::k_token_bos);
            }
            legacy_llama::llama_v2_tokenizer tokenizer(ctx->vocab, legacy_llama::byte_fallback::byte_plus_3);
            tokenizer.tokenize(str, res);
        }
    } catch (const std::exception & e) {
        fprintf(stderr, "%s: %s\n", __func__, e.what());
        return 0;
    }
    // The negated count tells the caller how much room is needed: 5 tokens for a buffer of 3
    // return -5, and tokens is left untouched.
    if (n_max_tokens < (int) res.size()) {
        fprintf(stderr, "%s: too many tokens\n", __func__);
        return -((int) res.size());
    }
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!res.empty()) {
        memcpy(tokens, res.data(), res.size() * sizeof(llama_v2_token));
    }
    return (int) res.size();
}

const char * llama_v2_token_to_str(const struct llama_v2_context * ctx, llama_v2_token token) {
    if (ctx == nullptr || token < 0 || (size_t) token >= ctx->vocab.id_to_token.size()) {
        return nullptr;
    }
    // The pointer leads into the context's own vocabulary, so it must not be freed or used after
    // the context is gone.
    return ctx->vocab.id_to_token[token].tok.c_str();
}

}

std::vector<llama_v2_token> llama_v2_tokenize(struct llama_v2_context * ctx, const std::string & text, bool add_bos) {
    // every id covers at least one byte of the text
    std::vector<llama_v2_token> res(text.size() + (add_bos ? 1 : 0));
    const int n = llama_v2_tokenize(ctx, text.c_str(), res.data(), (int) res.size(), add_bos);
    // Both the 0 of a failure and a negative count end as an empty vector.
    res.resize(n > 0 ? (size_t) n : 0);
    return res;
}
