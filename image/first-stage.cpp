// First stage: latents to pictures and pictures to latents through the VAE or
// the tiny autoencoder (tiled when asked), and the sampled, scaled latent of
// the VAE's moments.
#define SD_SOURCE SD_SOURCE_PREFIX "stable-diffusion"
#include "stable-diffusion-impl.h"

#include "tae.h"
#include "util.h"

#include <algorithm>
#include <cmath>

namespace SD_NS {

// Converts between latents and pictures with one of two interchangeable autoencoders, chosen by
// use_tiny_autoencoder. compute_first_stage allocates the result in the caller's work context,
// maps value ranges around the VAE, runs it whole or in tiles, and returns null on failure. For
// the VAE, encoding yields moments, which get_first_stage_encoding turns into a sampled latent
// multiplied by scale_factor; decoding divides by that same factor.
GGMLModule * StableDiffusionGGML::first_stage() const {
    if (use_tiny_autoencoder) {
        return tae_first_stage.get();
    }
    return first_stage_model.get();
}

ggml_tensor * StableDiffusionGGML::compute_first_stage(ggml_context * work_ctx, ggml_tensor * x, bool decode) {
    const int64_t W = x->ne[0], H = x->ne[1], N = x->ne[3];
    // Decoding a 64x64 latent gives a 512x512 picture with 3 channels, and encoding reverses the
    // sizes. The VAE's 8 encoded channels are 4 means followed by 4 log variances, whereas the
    // tiny autoencoder returns 4 latent channels directly.
    ggml_tensor * result = decode ? ggml_new_tensor_4d(work_ctx, GGML_TYPE_F32, W * 8, H * 8, 3, N)
                                  : ggml_new_tensor_4d(work_ctx, GGML_TYPE_F32, W / 8, H / 8,
                                                       use_tiny_autoencoder ? 4 : 8, N);
    const int64_t t0 = ggml_time_ms();
    // The tiny autoencoder works on pictures in [0, 1] and unscaled latents:
    // no mapping around it.
    GGMLModule * module = first_stage();
    if (module == nullptr) {
        return nullptr;
    }
    auto run = [&](ggml_tensor * in, ggml_tensor ** out) {
        return use_tiny_autoencoder ? tae_first_stage->compute(n_threads, in, decode, out)
                                    : first_stage_model->compute(n_threads, in, decode, out);
    };
    if (!use_tiny_autoencoder && decode) {
        // Works in place: on the VAE path, decoding or encoding, the caller's x is changed and
        // must not be reused as if it still held the original values.
        tensor_scale_in_place(x, 1.0f / scale_factor);
    } else if (!use_tiny_autoencoder) {
        float * v = (float *) x->data;
        for (int64_t i = 0; i < ggml_nelements(x); i++) {
            // Maps 0 to 1 onto -1 to 1, so 0.25 becomes -0.5; the loop after decoding does the
            // reverse.
            v[i] = v[i] + v[i] - 1.0f;
        }
    }
    bool ok = true;
    // The tiler needs a latent of at least one tile (and N = 1); smaller ones
    // are decoded whole.
    const int tile = use_tiny_autoencoder ? 64 : 32;
    if (vae_tiling && decode && W >= tile && H >= tile && N == 1) {
        // run comes before ok in the condition, so every tile is computed even after one has
        // failed, while a single failure still makes the whole result null.
        auto on_tiling = [&](ggml_tensor * in, ggml_tensor * out, bool init) { ok = run(in, &out) && ok; };
        process_image_in_tiles(x, result, 8, tile, on_tiling, 0.5f);
    } else {
        ok = run(x, &result);
    }
    // Releases the compute buffer before the outcome is examined, so failed runs give it back too.
    module->free_compute_allocr();
    if (ok && decode && !use_tiny_autoencoder) {
        float * v = (float *) result->data;
        for (int64_t i = 0; i < ggml_nelements(result); i++) {
            v[i] = (v[i] + 1.0f) * 0.5f;
        }
    }
    if (!ok) {
        return nullptr;
    }
    const int64_t t1 = ggml_time_ms();
    log_message("computing vae [mode: %s] graph completed, taking %.2fs", decode ? "DECODE" : "ENCODE",
                (t1 - t0) * 1.0f / 1000);
    if (decode) {
        // Only pictures are limited; moments and latents may legitimately lie outside 0 to 1.
        tensor_clamp_in_place(result, 0.0f, 1.0f);
    }
    return result;
}

ggml_tensor * StableDiffusionGGML::get_first_stage_encoding(ggml_context * work_ctx, ggml_tensor * moments) {
    // The first half of the channels holds means and the second half log variances: with 8
    // channels, the mean in channel 1 belongs to the log variance in channel 5.
    const int64_t C = moments->ne[2] / 2;
    ggml_tensor * latent = ggml_new_tensor_4d(work_ctx, moments->type, moments->ne[0], moments->ne[1], C,
                                              moments->ne[3]);
    ggml_tensor * noise = ggml_dup_tensor(work_ctx, latent);
    fill_tensor_with_randn(noise, rng);
    for (int i3 = 0; i3 < latent->ne[3]; i3++) {
        for (int i2 = 0; i2 < latent->ne[2]; i2++) {
            for (int i1 = 0; i1 < latent->ne[1]; i1++) {
                for (int i0 = 0; i0 < latent->ne[0]; i0++) {
                    const float mean = tensor_read_f32(moments, i0, i1, i2, i3);
                    float logvar     = tensor_read_f32(moments, i0, i1, i2 + (int) C, i3);
                    // Bounds the exponent so that the deviation stays between about 3e-7 and
                    // 22026; a NaN counts as the lowest variance.
                    logvar           = std::isnan(logvar) ? -30.0f : std::max(-30.0f, std::min(logvar, 20.0f));
                    const float std_ = expf(0.5f * logvar);
                    // Half the log variance is the log of the deviation. A mean of 0.5, a log
                    // variance of 0 and noise of -1 give 0.5 + 1 * -1 = -0.5 before scaling.
                    const float value = mean + std_ * tensor_read_f32(noise, i0, i1, i2, i3);
                    tensor_write_f32(latent, value * scale_factor, i0, i1, i2, i3);
                }
            }
        }
    }
    return latent;
}

} // namespace SD_NS
