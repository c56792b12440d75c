// What hosts read from a third-generation model or context: capabilities,
// sizes, the logits and embedding outputs, the cache fill, a copy of the
// vocabulary and the tensor list. A null model or context reads as empty.

#include "llama-v3-model.h"

#include <algorithm>

namespace {

// Most calls here read straight from the model or context without changing it, and the context
// forms of the size and vocabulary queries forward to the model forms, so the null checks meet in
// one place. Pointers handed out refer to storage that the model or context still owns.
constexpr int k_max_devices = 16;

} // namespace

extern "C" {

int  llama_v3_max_devices(void) { return k_max_devices; }
bool llama_v3_mmap_supported(void) { return true; }
bool llama_v3_mlock_supported(void) { return true; }

int llama_v3_n_vocab_from_model(const struct llama_v3_model * model) {
    // Counts the loaded vocabulary entries rather than reading the size from hparams.
    return model != nullptr ? (int) model->vocab.id_to_token.size() : 0;
}

int llama_v3_n_ctx_from_model(const struct llama_v3_model * model) {
    return model != nullptr ? (int) model->hparams.n_ctx : 0;
}

int llama_v3_n_embd_from_model(const struct llama_v3_model * model) {
    return model != nullptr ? (int) model->hparams.n_embd : 0;
}

int llama_v3_n_vocab(const struct llama_v3_context * ctx) {
    return llama_v3_n_vocab_from_model(ctx != nullptr ? ctx->model : nullptr);
}

int llama_v3_n_ctx(const struct llama_v3_context * ctx) {
    return llama_v3_n_ctx_from_model(ctx != nullptr ? ctx->model : nullptr);
}

int llama_v3_n_embd(const struct llama_v3_context * ctx) {
    return llama_v3_n_embd_from_model(ctx != nullptr ? ctx->model : nullptr);
}

int llama_v3_get_vocab_from_model(const struct llama_v3_model * model, const char ** strings, float * scores,
                                  int capacity) {
    // A capacity of 10 against 32000 entries fills 10; a null model gives 0 for a positive
    // capacity, so the loop never touches it.
    const int n = std::min(capacity, llama_v3_n_vocab_from_model(model));
    for (int i = 0; i < n; ++i) {
        // The text is borrowed: it dies with the model, which llama_v3_free also frees when the
        // context owns it.
        strings[i] = model->vocab.id_to_token[i].tok.c_str();
        scores[i]  = model->vocab.id_to_token[i].score;
    }
    return n;
}

int llama_v3_get_vocab(const struct llama_v3_context * ctx, const char ** strings, float * scores, int capacity) {
    return llama_v3_get_vocab_from_model(ctx != nullptr ? ctx->model : nullptr, strings, scores, capacity);
}

// A new context only reserves this array, so there are no values to read before an evaluation.
float * llama_v3_get_logits(struct llama_v3_context * ctx) { return ctx != nullptr ? ctx->logits.data() : nullptr; }

float * llama_v3_get_embeddings(struct llama_v3_context * ctx) {
    // new_context sizes this only when the embedding option is set.
    return ctx != nullptr ? ctx->embedding.data() : nullptr;
}

int llama_v3_get_kv_cache_token_count(const struct llama_v3_context * ctx) {
    return ctx != nullptr ? ctx->kv_self.n : 0;
}

}

const std::vector<std::pair<std::string, struct ggml_v3_tensor *>> &
llama_v3_internal_get_tensor_map(struct llama_v3_context * ctx) {
    // A reference has no empty form, so ctx and its model must exist.
    return ctx->model->named_tensors;
}
