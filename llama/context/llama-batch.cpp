// Batches: a view over the caller's tokens, or arrays of their own.

#include "llama-impl.h"

#include <cstdlib>

struct llama_batch llama_batch_get_one(llama_token * tokens, int32_t n_tokens, llama_pos pos_0, llama_seq_id seq_id) {
    return {
        /*n_tokens       =*/ n_tokens,
        /*tokens         =*/ tokens,
        /*embd           =*/ nullptr,
        /*pos            =*/ nullptr,
        /*n_seq_id       =*/ nullptr,
        /*seq_id         =*/ nullptr,
        /*logits         =*/ nullptr,
        /*all_pos_0      =*/ pos_0,
        /*all_pos_1      =*/ 1,
        /*all_seq_id     =*/ seq_id,
    };
}

// All or nothing: a size that overflows or an allocation that fails gives
// the zeroed batch, with nothing left allocated.
struct llama_batch llama_batch_init(int32_t n_tokens_alloc, int32_t embd, int32_t n_seq_max) {
    const llama_batch none = {0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0, 0};
    if (n_tokens_alloc < 0 || embd < 0 || n_seq_max < 0) {
        return none;
    }
    const size_t n = (size_t) n_tokens_alloc;
    size_t embd_bytes = 0;
    if (__builtin_mul_overflow(n, (size_t) embd, &embd_bytes) ||
        __builtin_mul_overflow(embd_bytes, sizeof(float), &embd_bytes)) {
        return none;
    }
    llama_batch batch = none;
    if (embd) {
        batch.embd = (float *) malloc(embd_bytes);
    } else {
        batch.token = (llama_token *) malloc(sizeof(llama_token) * n);
    }
    batch.pos      = (llama_pos *) malloc(sizeof(llama_pos) * n);
    batch.n_seq_id = (int32_t *) malloc(sizeof(int32_t) * n);
    batch.seq_id   = (llama_seq_id **) calloc(n + 1, sizeof(llama_seq_id *));
    batch.logits   = (int8_t *) malloc(sizeof(int8_t) * n);
    bool ok = (embd ? batch.embd != nullptr : batch.token != nullptr) && batch.pos != nullptr &&
              batch.n_seq_id != nullptr && batch.seq_id != nullptr && batch.logits != nullptr;
    // llama_batch_free stops at the first null row, so the rows are made
    // in order and a failed one ends the batch there
    for (size_t i = 0; ok && i < n; ++i) {
        // one id at least: malloc(0) may answer null
        batch.seq_id[i] = (llama_seq_id *) malloc(sizeof(llama_seq_id) * (size_t) (n_seq_max > 0 ? n_seq_max : 1));
        ok = batch.seq_id[i] != nullptr;
    }
    if (!ok) {
        llama_batch_free(batch);
        return none;
    }
    return batch;
}

void llama_batch_free(struct llama_batch batch) {
    free(batch.token);
    free(batch.embd);
    free(batch.pos);
    free(batch.n_seq_id);
    if (batch.seq_id) {
        for (int i = 0; batch.seq_id[i] != nullptr; ++i) {
            free(batch.seq_id[i]);
        }
        free(batch.seq_id);
    }
    free(batch.logits);
}
