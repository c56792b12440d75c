// Fuzz target of image decoding. The first byte of an input chooses how the
// image is preprocessed (square padding or the grid path, with or without
// pinpoints, two encoder sizes); the rest is decoded as image bytes, and
// whatever decodes must preprocess into encoder-sized images.
//
// Built as a libFuzzer target with clang and, with any compiler, into the
// corpus replay driver.

#include "clip-impl.h"

#include "fuzz-input.h"

#include <cstring>

namespace {

clip_context preprocess_context(uint8_t choice) {
    clip_context ctx;
    ctx.has_vision_encoder = true;
    ctx.hparams.image_size = (choice & 1) ? 28 : 14;
    const int s = ctx.hparams.image_size;
    for (int c = 0; c < 3; ++c) {
        ctx.image_mean[c] = 0.5f;
        ctx.image_std[c]  = 0.25f;
    }
    if (choice & 2) {
        snprintf(ctx.hparams.mm_patch_merge_type, sizeof(ctx.hparams.mm_patch_merge_type), "spatial_unpad");
    }
    if (choice & 4) {
        const int32_t pinpoints[] = { s, 2 * s, 2 * s, s, 2 * s, 2 * s, 3 * s, s };
        memcpy(ctx.hparams.image_grid_pinpoints, pinpoints, sizeof(pinpoints));
    }
    return ctx;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    if (size < 1) {
        return fuzz_verdict(false);
    }
    clip_image_u8 img;
    if (!clip_image_load_from_bytes(data + 1, size - 1, &img)) {
        FUZZ_CHECK(img.nx == 0 && img.ny == 0 && img.pixels.empty());
        return fuzz_verdict(false);
    }
    FUZZ_CHECK(img.nx >= 1 && img.ny >= 1 && img.nx <= CLIP_NS::CLIP_IMAGE_MAX_SIDE &&
               img.ny <= CLIP_NS::CLIP_IMAGE_MAX_SIDE);
    FUZZ_CHECK(img.pixels.size() == (size_t) 3 * img.nx * img.ny);

    clip_context ctx = preprocess_context(data[0]);
    clip_image_f32_batch batch = { nullptr, 0 };
    FUZZ_CHECK(clip_image_preprocess(&ctx, &img, &batch));
    FUZZ_CHECK(batch.n_images >= 1);
    for (size_t i = 0; i < batch.n_images; ++i) {
        const clip_image_f32 & out = batch.images[i];
        FUZZ_CHECK(out.nx == ctx.hparams.image_size && out.ny == ctx.hparams.image_size);
        FUZZ_CHECK(out.pixels.size() == (size_t) 3 * out.nx * out.ny);
    }
    clip_image_f32_batch_free(&batch);
    return fuzz_verdict(true);
}
