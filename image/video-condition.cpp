// The conditioning of the video model: the floating-point pictures and their
// CLIP preprocessing, and the image embedding, concatenated latent and
// frame-rate/motion/augmentation vector of a request.
#define SD_SOURCE SD_SOURCE_PREFIX "stable-diffusion"
#include "stable-diffusion-impl.h"

#include "util.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Prepares what the video model is conditioned on. The helpers turn a byte picture into floats,
// resize, crop and normalise it; get_svd_condition uses them to feed the image encoder and the
// first stage, and adds a vector built from three numbers. Float pictures own malloc memory that
// the caller frees, and failure shows as null data, which the next helper accepts and passes on.
// Samples stay on the 0 to 255 scale until clip_preprocess or get_svd_condition divides them.
const float means[3] = { 0.48145466f, 0.4578275f, 0.40821073f };
const float stds[3]  = { 0.26862954f, 0.26130258f, 0.27577711f };

// The largest side of a picture these functions make or read.
static const uint32_t MAX_PICTURE_SIDE = 16384;

static bool picture_fits(uint32_t width, uint32_t height, uint32_t channel) {
    // With these limits a picture has at most 2^30 samples, 4 GiB of floats, so the size product
    // fits a 64-bit size_t and the casts of the sides to int keep their value.
    return width > 0 && height > 0 && channel > 0 && width <= MAX_PICTURE_SIDE && height <= MAX_PICTURE_SIDE &&
           channel <= 4;
}

// width x height x channel samples, or an empty picture (no data) for sizes
// out of range or memory that cannot be had.
static sd_image_f32_t new_picture(uint32_t width, uint32_t height, uint32_t channel) {
    if (!picture_fits(width, height, channel)) {
        return { 0, 0, 0, nullptr };
    }
    float * data = (float *) malloc((size_t) width * height * channel * sizeof(float));
    if (data == nullptr) {
        return { 0, 0, 0, nullptr };
    }
    return { width, height, channel, data };
}

sd_image_f32_t sd_image_t_to_sd_image_f32_t(sd_image_t image) {
    sd_image_f32_t converted = image.data != nullptr ? new_picture(image.width, image.height, image.channel)
                                                     : sd_image_f32_t{ 0, 0, 0, nullptr };
    const size_t n = (size_t) converted.width * converted.height * converted.channel;
    for (size_t i = 0; i < n; i++) {
        converted.data[i] = (float) image.data[i];
    }
    return converted;
}

// v1 and v2 are the upper left and right neighbours, v3 and v4 the lower ones. The weights sum to
// 1: ratios 0.5 and 0.25 give 0.375, 0.375, 0.125 and 0.125.
float interpolate(float v1, float v2, float v3, float v4, float x_ratio, float y_ratio) {
    return v1 * (1 - x_ratio) * (1 - y_ratio) + v2 * x_ratio * (1 - y_ratio) + v3 * (1 - x_ratio) * y_ratio +
           v4 * x_ratio * y_ratio;
}

sd_image_f32_t resize_sd_image_f32_t(sd_image_f32_t image, int target_width, int target_height) {
    if (image.data == nullptr || !picture_fits(image.width, image.height, image.channel) || target_width <= 0 ||
        target_height <= 0) {
        return { 0, 0, 0, nullptr };
    }
    // A target beyond the limit or a failed allocation gives a picture of size 0, so the loops do
    // nothing and the empty picture is returned.
    sd_image_f32_t resized = new_picture((uint32_t) target_width, (uint32_t) target_height, image.channel);
    const int W = (int) image.width, H = (int) image.height, C = (int) image.channel;
    auto at = [&](int x, int y, int k) { return image.data[((size_t) y * W + x) * C + k]; };
    for (int y = 0; y < (int) resized.height; y++) {
        for (int x = 0; x < (int) resized.width; x++) {
            // The left edges are aligned, not the pixel centres, and at most two neighbours per
            // axis are read. Going from 2 to 4 columns, x = 1 reads 0.5, halfway between both;
            // going from 8 to 2, x = 1 reads 4.0, column 4 alone, with no averaging of the skipped
            // ones.
            const float src_x = (float) x * W / target_width;
            const float src_y = (float) y * H / target_height;
            // Held inside the source, whatever the rounding of the ratio.
            const int x1 = std::min((int) src_x, W - 1), y1 = std::min((int) src_y, H - 1);
            // At the last column or row the neighbour is the pixel itself, which repeats the edge.
            const int x2 = std::min(x1 + 1, W - 1), y2 = std::min(y1 + 1, H - 1);
            for (int k = 0; k < C; k++) {
                resized.data[((size_t) y * target_width + x) * C + k] =
                    interpolate(at(x1, y1, k), at(x2, y1, k), at(x1, y2, k), at(x2, y2, k), src_x - x1, src_y - y1);
            }
        }
    }
    return resized;
}

void normalize_sd_image_f32_t(sd_image_f32_t image, const float * means, const float * stds) {
    // The struct is a copy but its data pointer is shared, so the caller's samples change in
    // place. Pictures of more than three channels are left as they are, since the file's means and
    // deviations have three entries.
    if (image.data == nullptr || image.channel > 3) {
        return;
    }
    const size_t pixels = (size_t) image.width * image.height;
    for (size_t i = 0; i < pixels; i++) {
        for (uint32_t k = 0; k < image.channel; k++) {
            float & v = image.data[i * image.channel + k];
            v = (v - means[k]) / stds[k];
        }
    }
}

sd_image_f32_t clip_preprocess(sd_image_f32_t image, int size) {
    if (image.data == nullptr || !picture_fits(image.width, image.height, image.channel) || image.channel > 3 ||
        size <= 0 || (uint32_t) size > MAX_PICTURE_SIDE) {
        return { 0, 0, 0, nullptr };
    }
    // The short side is scaled to size and the middle of the long side kept. For 1024 x 576 and
    // size 224 the scale is about 0.389, the resized picture 398 x 224 and left 87, so columns 87
    // to 310 remain.
    const float scale = (float) ((double) size / std::min(image.width, image.height));
    // At least the crop: a scale that rounds the short side down would
    // leave the crop a column or row short.
    const int new_width  = std::max(size, (int) (image.width * scale));
    const int new_height = std::max(size, (int) (scale * image.height));
    sd_image_f32_t resized = resize_sd_image_f32_t(image, new_width, new_height);
    sd_image_f32_t result  = new_picture((uint32_t) size, (uint32_t) size, image.channel);
    // A very long picture ends here: 16384 x 100 at size 224 would need a width of about 36700,
    // beyond the limit. Either buffer may exist without the other, and free accepts null.
    if (resized.data == nullptr || result.data == nullptr) {
        free(resized.data);
        free(result.data);
        return { 0, 0, 0, nullptr };
    }
    const int top = (new_height - size) / 2, left = (new_width - size) / 2;
    const int C = (int) image.channel;
    for (int i = 0; i < size; i++) {
        for (int j = 0; j < size; j++) {
            for (int k = 0; k < C; k++) {
                const float v = resized.data[((size_t) (i + top) * new_width + (j + left)) * C + k];
                // The samples must lie in 0 to 1 before normalising, as the means and deviations
                // are given on that scale.
                result.data[((size_t) i * size + j) * C + k] = std::min(std::max(v, 0.0f), 255.0f) / 255.0f;
            }
        }
    }
    free(resized.data);
    normalize_sd_image_f32_t(result, means, stds);
    return result;
}

namespace SD_NS {

// Prints a tensor's shape and its elements whose every index is among the
// first or last three of its dimension.
static void print_tensor_summary(ggml_tensor * tensor) {
    printf("shape(%zu, %zu, %zu, %zu)\n", (size_t) tensor->ne[0], (size_t) tensor->ne[1], (size_t) tensor->ne[2],
           (size_t) tensor->ne[3]);
    fflush(stdout);
    if (tensor->type != GGML_TYPE_F32 && tensor->type != GGML_TYPE_F16) {
        return;
    }
    // A dimension of up to six is shown whole. A 1024 x 576 x 3 x 1 tensor prints 6 * 6 * 3 * 1 =
    // 108 elements, though the loops still visit every index.
    auto shown = [&](int64_t i, int d) { return i < 3 || i >= tensor->ne[d] - 3; };
    for (int i3 = 0; i3 < tensor->ne[3]; i3++) {
        for (int i2 = 0; i2 < tensor->ne[2]; i2++) {
            for (int i1 = 0; i1 < tensor->ne[1]; i1++) {
                for (int i0 = 0; i0 < tensor->ne[0]; i0++) {
                    if (!shown(i3, 3) || !shown(i2, 2) || !shown(i1, 1) || !shown(i0, 0)) {
                        continue;
                    }
                    if (tensor->type == GGML_TYPE_F32) {
                        printf("  [%d, %d, %d, %d] = %f\n", i3, i2, i1, i0, tensor_read_f32(tensor, i0, i1, i2, i3));
                    } else {
                        SD_ASSERT(tensor->nb[0] == sizeof(ggml_fp16_t));
                        const size_t offset = (size_t) i3 * tensor->nb[3] + (size_t) i2 * tensor->nb[2] +
                                              (size_t) i1 * tensor->nb[1] + (size_t) i0 * tensor->nb[0];
                        ggml_fp16_t v;
                        memcpy(&v, (const char *) tensor->data + offset, sizeof(v));
                        printf("  [%d, %d, %d, %d] = %i\n", i3, i2, i1, i0, (int) v);
                    }
                    fflush(stdout);
                }
            }
        }
    }
}

// Returns the image embedding, the concatenated latent and the vector, in that order, or three
// nulls on failure. The float pictures are freed before each return, while tensors made before a
// failure stay in work_ctx. With force_zero_embeddings neither encoder runs and zero tensors take
// the place of their outputs.
std::tuple<ggml_tensor *, ggml_tensor *, ggml_tensor *> StableDiffusionGGML::get_svd_condition(
    ggml_context * work_ctx, sd_image_t init_image, int width, int height, int fps, int motion_bucket_id,
    float augmentation_level, bool force_zero_embeddings) {
    const std::tuple<ggml_tensor *, ggml_tensor *, ggml_tensor *> failed = { nullptr, nullptr, nullptr };
    const int adm = diffusion_model->unet.adm_in_channels;
    if (!force_zero_embeddings && (init_image.data == nullptr || init_image.channel != 3)) {
        log_message("the input image is not RGB");
        return failed;
    }
    // Checked before the costly encoders run: y is created with adm values, which three numbers at
    // 256 values each must fill exactly.
    if (adm != 3 * 256) {
        log_message("the vector condition takes %d values, not the 768 of frame rate, motion and augmentation", adm);
        return failed;
    }
    const int64_t t0 = ggml_time_ms();

    ggml_tensor * c_crossattn = nullptr;
    if (force_zero_embeddings) {
        c_crossattn = ggml_new_tensor_1d(work_ctx, GGML_TYPE_F32, clip_vision->vision_model.projection_dim);
        ggml_set_f32(c_crossattn, 0.0f);
    } else {
        sd_image_f32_t image = sd_image_t_to_sd_image_f32_t(init_image);
        sd_image_f32_t pre   = clip_preprocess(image, clip_vision->vision_model.image_size);
        free(image.data);
        if (pre.data == nullptr) {
            log_message("the input image cannot be prepared for the image encoder");
            return failed;
        }
        ggml_tensor * pixel_values = ggml_new_tensor_4d(work_ctx, GGML_TYPE_F32, pre.width, pre.height, 3, 1);
        image_f32_to_tensor(pre.data, pixel_values);
        free(pre.data);
        if (!clip_vision->compute(n_threads, pixel_values, &c_crossattn, work_ctx)) {
            return failed;
        }
    }

    ggml_tensor * c_concat = nullptr;
    if (force_zero_embeddings) {
        // The latent has an eighth of the picture's sides: 1024 x 576 gives 128 x 72 with 4
        // channels.
        c_concat = ggml_new_tensor_4d(work_ctx, GGML_TYPE_F32, width / 8, height / 8, 4, 1);
        ggml_set_f32(c_concat, 0.0f);
    } else {
        ggml_tensor * init_img = ggml_new_tensor_4d(work_ctx, GGML_TYPE_F32, width, height, 3, 1);
        if (init_image.width == (uint32_t) width && init_image.height == (uint32_t) height) {
            image_u8_to_tensor(init_image.data, init_img);
        } else {
            sd_image_f32_t image   = sd_image_t_to_sd_image_f32_t(init_image);
            // Stretched to the full target without a crop, unlike the image encoder's picture, so
            // a different aspect ratio distorts it.
            sd_image_f32_t resized = resize_sd_image_f32_t(image, width, height);
            free(image.data);
            if (resized.data == nullptr) {
                log_message("the input image cannot be resized");
                return failed;
            }
            // The resize keeps the 0 to 255 scale, so it is brought to 0 to 1 here. The channel
            // check at the top guarantees the 3 samples per pixel this loop counts on.
            for (size_t i = 0; i < (size_t) width * height * 3; i++) {
                resized.data[i] /= 255.0f;
            }
            image_f32_to_tensor(resized.data, init_img);
            free(resized.data);
        }
        // Noise goes only into the picture for the latent; the image encoder has already run on
        // the picture without it. The same level enters y below, which tells the model how much
        // was added. Drawing the noise advances rng, so later draws depend on whether this branch
        // ran.
        if (augmentation_level > 0.0f) {
            ggml_tensor * noise = ggml_dup_tensor(work_ctx, init_img);
            fill_tensor_with_randn(noise, rng);
            tensor_scale_in_place(noise, augmentation_level);
            tensor_add_in_place(init_img, noise);
        }
        print_tensor_summary(init_img);
        ggml_tensor * moments = compute_first_stage(work_ctx, init_img, false);
        if (moments == nullptr) {
            return failed;
        }
        print_tensor_summary(moments);
        c_concat = get_first_stage_encoding(work_ctx, moments);
    }
    print_tensor_summary(c_concat);

    ggml_tensor * y = ggml_new_tensor_1d(work_ctx, GGML_TYPE_F32, adm);
    // The model takes the frame rate less one: fps 7 is passed as 6. The order of the three
    // numbers is fixed, and y is filled the same way when the embeddings are forced to zero.
    fill_sinusoidal_embedding({ (float) (fps - 1), (float) motion_bucket_id, augmentation_level }, y);
    print_tensor_summary(y);
    const int64_t t1 = ggml_time_ms();
    log_message("computing svd condition graph completed, taking %d ms", (int) (t1 - t0));
    return { c_crossattn, c_concat, y };
}

} // namespace SD_NS
