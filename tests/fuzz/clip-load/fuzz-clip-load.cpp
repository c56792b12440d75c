// Fuzz target of the projector loader. Each input is loaded as a projector
// file quietly and, when that loads, with the whole printout; whatever loads
// must preprocess a small image, encode its first encoder image and make the
// image's whole embedding.
//
// Built as a libFuzzer target with clang and, with any compiler, into the
// corpus replay driver.

#include "clip-impl.h"
#include "llava.h"

#include "fuzz-input.h"

#include <fcntl.h>

namespace {

// The loader reports on both standard streams; they go to /dev/null while
// it runs, and come back for the driver.
struct quiet_streams {
    int out;
    int err;

    quiet_streams() {
        fflush(stdout);
        fflush(stderr);
        out = dup(1);
        err = dup(2);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        close(null);
    }
    ~quiet_streams() {
        fflush(stdout);
        fflush(stderr);
        dup2(out, 1);
        dup2(err, 2);
        close(out);
        close(err);
    }
};

void exercise(clip_context * ctx) {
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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    const char * path = fuzz_input_path(data, size);
    clip_context * ctx = nullptr;
    {
        quiet_streams q;
        ctx = clip_model_load(path, 0);
        if (ctx != nullptr) {
            clip_free(ctx);
            ctx = clip_model_load(path, 3);
        }
    }
    if (ctx == nullptr) {
        return fuzz_verdict(false);
    }
    {
        quiet_streams q;
        exercise(ctx);
        clip_free(ctx);
    }
    return fuzz_verdict(true);
}
