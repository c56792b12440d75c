// Image embeddings in a language-model context: the width check and feeding
// the rows in batches.

#include "clip-impl.h"
#include "llava.h"

#include <algorithm>
#include <cstdio>

extern "C" {

// Guards and performs the handover of image rows to the language model. The check compares the
// projector's row width with the model's embedding width and answers false on a mismatch.
// Evaluation then decodes the rows slice by slice, starting at the position in the caller's
// counter. It strides by the model's width without comparing widths itself, so the check has to
// come first.
bool llava_validate_embed_size(const struct llama_context * ctx_llama, const struct clip_context * ctx_clip) {
    const int n_llama_embd = llama_n_embd(llama_get_model(ctx_llama));
    const int n_image_embd = clip_n_mmproj_embd(ctx_clip);
    if (n_image_embd != n_llama_embd) {
        fprintf(stderr, "%s: embedding dim of the multimodal projector (%d) is not equal to that of LLaMA (%d). Make sure "
               "that you use the correct mmproj file.\n",
               __func__, n_image_embd, n_llama_embd);
        return false;
    }
    return true;
}

bool llava_eval_image_embed(struct llama_context * ctx_llama, const struct llava_image_embed * embed, int n_batch,
                            int * n_past) {
    // the loop advances by n_batch rows
    if (n_batch < 1) {
        fprintf(stderr, "%s : n_batch %d is below 1\n", __func__, n_batch);
        return false;
    }
    const int n_embd = llama_n_embd(llama_get_model(ctx_llama));
    for (int i = 0; i < embed->n_rows; i += n_batch) {
        // The last slice may be short: 600 rows with n_batch 512 give slices of 512 and 88.
        const int n_eval = std::min(n_batch, embed->n_rows - i);
        llama_batch batch = {
            /*.n_tokens   =*/ n_eval,
            /*.token      =*/ nullptr,
            /*.embd       =*/ embed->rows + (size_t) i * n_embd,
            /*.pos        =*/ nullptr,
            /*.n_seq_id   =*/ nullptr,
            /*.seq_id     =*/ nullptr,
            /*.logits     =*/ nullptr,
            /*.all_pos_0  =*/ *n_past,
            /*.all_pos_1  =*/ 1,
            /*.all_seq_id =*/ 0,
        };
        // The counter moves only after a successful decode, so after a failure it still covers the
        // slices decoded before.
        if (llama_decode(ctx_llama, batch) != 0) {
            fprintf(stderr, "%s : failed to eval\n", __func__);
            return false;
        }
        *n_past += n_eval;
    }
    return true;
}

} // extern "C"
