// Read-only C interface of a model's vocabulary. Ids outside the vocabulary
// give null, 0 or the undefined type instead of reading past the entries.

#include "llama-model.h"

namespace {

// Answers questions about single tokens and special ids from a loaded model. The three per-token
// getters go through entry_of, which does the range checks and yields null for an id without an
// entry; the remaining getters return vocabulary fields as stored. Nothing is modified.
const llama_vocab::token_data * entry_of(const llama_model * model, llama_token token) {
    if (model == nullptr || model->vocab.type == LLAMA_VOCAB_TYPE_NONE || token < 0) {
        return nullptr;
    }
    // Both limits are tested because the declared vocabulary size and the entry list may differ.
    // Negative ids have already returned, so the unsigned casts keep the value.
    if ((uint32_t) token >= model->hparams.n_vocab || (size_t) token >= model->vocab.id_to_token.size()) {
        return nullptr;
    }
    return &model->vocab.id_to_token[(size_t) token];
}

} // namespace

const char * llama_token_get_text(const struct llama_model * model, llama_token token) {
    const llama_vocab::token_data * entry = entry_of(model, token);
    // The pointer refers to the entry's own string, so it is good only while the model lives and
    // that text is unchanged.
    return entry == nullptr ? nullptr : entry->text.c_str();
}

float llama_token_get_score(const struct llama_model * model, llama_token token) {
    const llama_vocab::token_data * entry = entry_of(model, token);
    // A score of 0 does not prove that the id is bad, since entries loaded without a score array
    // also hold 0; a null text does tell them apart.
    return entry == nullptr ? 0.0f : entry->score;
}

enum llama_token_type llama_token_get_type(const struct llama_model * model, llama_token token) {
    const llama_vocab::token_data * entry = entry_of(model, token);
    // a kind the file wrote outside the known ones is reported as undefined
    if (entry == nullptr || entry->type < LLAMA_TOKEN_TYPE_UNDEFINED || entry->type > LLAMA_TOKEN_TYPE_BYTE) {
        return LLAMA_TOKEN_TYPE_UNDEFINED;
    }
    return (enum llama_token_type) entry->type;
}

// From here on the model is read without a null test, so callers must pass a valid one. An id of
// -1 means the vocabulary has no such token.
llama_token llama_token_bos(const struct llama_model * model) {
    return model->vocab.special_bos_id;
}

llama_token llama_token_eos(const struct llama_model * model) {
    return model->vocab.special_eos_id;
}

llama_token llama_token_cls(const struct llama_model * model) {
    return model->vocab.special_cls_id;
}

llama_token llama_token_sep(const struct llama_model * model) {
    return model->vocab.special_sep_id;
}

llama_token llama_token_nl(const struct llama_model * model) {
    return model->vocab.linefeed_id;
}

int32_t llama_add_bos_token(const struct llama_model * model) {
    // The loader stores 1 or 0 when the file has the flag; otherwise the field's initial value is
    // returned.
    return model->vocab.special_add_bos;
}

int32_t llama_add_eos_token(const struct llama_model * model) {
    return model->vocab.special_add_eos;
}

llama_token llama_token_prefix(const struct llama_model * model) {
    return model->vocab.special_prefix_id;
}

llama_token llama_token_middle(const struct llama_model * model) {
    return model->vocab.special_middle_id;
}

llama_token llama_token_suffix(const struct llama_model * model) {
    return model->vocab.special_suffix_id;
}

llama_token llama_token_eot(const struct llama_model * model) {
    return model->vocab.special_eot_id;
}
