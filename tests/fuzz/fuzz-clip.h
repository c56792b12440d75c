#pragma once

// What the projector fuzz targets do with a projector that loaded: preprocess
// a small image, encode its first encoder image and make the image's whole
// embedding, with the grid arrangement of tiles.

#include "clip-impl.h"
#include "llava.h"

#include "fuzz-input.h"

static inline void fuzz_clip_exercise(clip_context * ctx) {
    FUZZ_CHECK(clip_n_patches(ctx) >= 1);
    FUZZ_CHECK(clip_n_mmproj_embd(ctx) >= 1);
    FUZZ_CHECK(clip_embd_nbytes(ctx) > 0);

    clip_image_u8 img;
    img.nx = 3;
    img.ny = 2;
    img.pixels = { 0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120, 130, 140, 150, 160, 170 };
    clip_image_f32_batch batch = { nullptr, 0 };
    FUZZ_CHECK(clip_image_preprocess(ctx, &img, &batch));
    FUZZ_CHECK(batch.n_images >= 1);
    for (size_t i = 0; i < batch.n_images; ++i) {
        FUZZ_CHECK(batch.images[i].nx == clip_image_size(ctx) && batch.images[i].ny == clip_image_size(ctx));
    }
    std::vector<float> rows(clip_embd_nbytes(ctx) / sizeof(float));
    FUZZ_CHECK(clip_image_encode(ctx, 1, &batch.images[0], rows.data()));
    clip_image_f32_batch_free(&batch);

    // the whole embedding, with the grid arrangement of tiles
    float * embd = nullptr;
    int n_rows = 0;
    FUZZ_CHECK(llava_image_embed_make_with_clip_img(ctx, 1, &img, &embd, &n_rows));
    FUZZ_CHECK(n_rows >= clip_n_patches(ctx));
    free(embd);
}
