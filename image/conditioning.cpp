// Text conditioning: weighted prompt tokens through the CLIP text
// conditioner, the mean-preserving weighting, and the XL vector condition.
#define SD_SOURCE SD_SOURCE_PREFIX "stable-diffusion"
#include "stable-diffusion-impl.h"

#include "util.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace SD_NS {

// Returns the weighted hidden states and, for XL, the vector condition, which is null for other
// versions. Both live in work_ctx and end with it. If a computation fails, both are null.
std::pair<ggml_tensor *, ggml_tensor *> StableDiffusionGGML::get_learned_condition(
    ggml_context * work_ctx, const std::string & text, int clip_skip, int width, int height,
    bool force_zero_embeddings) {
    FrozenCLIPEmbedderWithCustomWords & cond = *cond_stage_model;
    // Zero or a negative value leaves the skip of an earlier call in place.
    if (clip_skip > 0) {
        // A skip beyond the layers would leave none.
        cond.text_model.clip_skip = std::min(clip_skip, (int) cond.text_model.n_layer);
        if (version == VERSION_XL) {
            cond.text_model_2.clip_skip = std::min(clip_skip, (int) cond.text_model_2.n_layer);
        }
    }
    auto tokens_and_weights = cond.tokenize(text, cond.text_model.n_token, true);
    std::vector<int32_t> & tokens  = tokens_and_weights.first;
    std::vector<float> &   weights = tokens_and_weights.second;
    const int64_t t0 = ggml_time_ms();

    ggml_tensor * input_ids = ggml_new_tensor_1d(work_ctx, GGML_TYPE_I32, (int64_t) tokens.size());
    memcpy(input_ids->data, tokens.data(), tokens.size() * sizeof(int32_t));
    ggml_tensor * input_ids_2   = nullptr;
    size_t        max_token_idx = 0;
    if (version == VERSION_XL) {
        auto it = std::find(tokens.begin(), tokens.end(), CLIP_EOS_TOKEN_ID);
        std::vector<int32_t> tokens_2 = tokens;
        if (it != tokens.end()) {
            const size_t pos = (size_t) (it - tokens.begin());
            // The second text model gets zeros after the first end token, while the first keeps
            // its ids: BOS, a, EOS, EOS, EOS turns into BOS, a, EOS, 0, 0, and max_token_idx is 2,
            // the position the pooled state is read from.
            std::fill(tokens_2.begin() + (ptrdiff_t) pos + 1, tokens_2.end(), 0);
            max_token_idx = std::min(pos, tokens.size() - 1);
        } else {
            max_token_idx = tokens.size();
        }
        input_ids_2 = ggml_new_tensor_1d(work_ctx, GGML_TYPE_I32, (int64_t) tokens_2.size());
        memcpy(input_ids_2->data, tokens_2.data(), tokens_2.size() * sizeof(int32_t));
    }
    ggml_tensor * hidden = nullptr;
    ggml_tensor * pooled = nullptr;
    // XL needs two passes, one for the hidden states and one for the pooled state; the second is
    // not started when the first fails.
    if (!cond.compute(n_threads, input_ids, input_ids_2, max_token_idx, false, &hidden, work_ctx) ||
        (version == VERSION_XL && !cond.compute(n_threads, input_ids, input_ids_2, max_token_idx, true, &pooled,
                                                work_ctx))) {
        return { nullptr, nullptr };
    }
    const int64_t t1 = ggml_time_ms();
    log_message("computing condition graph completed, taking %d ms", (int) (t1 - t0));

    ggml_tensor * result = ggml_dup_tensor(work_ctx, hidden);
    const int64_t n = ggml_nelements(hidden);
    float original_mean = 0.0f;
    for (int64_t i = 0; i < n; i++) {
        original_mean += ((float *) hidden->data)[i] / (float) n;
    }
    for (int i2 = 0; i2 < hidden->ne[2]; i2++) {
        for (int i1 = 0; i1 < hidden->ne[1]; i1++) {
            for (int i0 = 0; i0 < hidden->ne[0]; i0++) {
                const float value = tensor_read_f32(hidden, i0, i1, i2);
                // One weight per token position, applied across the full width of that position.
                // Writing to a copy keeps the input intact.
                tensor_write_f32(result, value * weights[i1], i0, i1, i2);
            }
        }
    }
    float new_mean = 0.0f;
    for (int64_t i = 0; i < n; i++) {
        new_mean += ((float *) result->data)[i] / (float) n;
    }
    // Negative weights can bring the weighted mean to about zero: the
    // rescale would then blow the context up, so it is left out.
    if (std::fabs(new_mean) > 1e-12f) {
        // Brings the mean back to its old value: if weighting moved it from 0.2 to 0.25,
        // everything is scaled by 0.8.
        tensor_scale_in_place(result, original_mean / new_mean);
    }
    // Clears the hidden states but keeps their shape; the vector condition below is still filled.
    if (force_zero_embeddings) {
        memset(result->data, 0, ggml_nbytes(result));
    }

    ggml_tensor * vec = nullptr;
    if (version == VERSION_XL) {
        const int adm = diffusion_model != nullptr ? diffusion_model->unet.adm_in_channels : 2816;
        vec = ggml_new_tensor_1d(work_ctx, GGML_TYPE_F32, adm);
        size_t offset = 0;
        // The pooled state comes first, and six embeddings of 256 values follow, so it must be adm
        // - 1536 wide: 1280 for 2816.
        memcpy(vec->data, pooled->data, ggml_nbytes(pooled));
        offset += ggml_nbytes(pooled);
        // Height stands before width in each pair; swapping them would change the condition for
        // images that are not square.
        const std::vector<std::vector<float>> blocks = {
            { (float) height, (float) width }, { 0.0f, 0.0f }, { (float) height, (float) width } };
        for (const auto & values : blocks) {
            // Each view covers two rows of 256 floats, 2048 bytes, inside vec, so filling it
            // writes straight into the result. The offset counts bytes: 5120 + 3 * 2048 = 11264 =
            // 2816 * 4.
            ggml_tensor * view = ggml_view_2d(work_ctx, vec, 256, 2, ggml_type_size(GGML_TYPE_F32) * 256, offset);
            offset += ggml_nbytes(view);
            fill_sinusoidal_embedding(values, view);
        }
        SD_ASSERT(offset == ggml_nbytes(vec));
    }
    return { result, vec };
}

} // namespace SD_NS
