// The rows of one image: the projector output of the whole image, and for
// grid projectors ("spatial_unpad") the outputs of its tiles behind it,
// arranged so that the tiles' patch rows follow each other as in one large
// image.

#include "clip-impl.h"
#include "llava.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace CLIP_NS {

namespace {

struct BatchFree {
    clip_image_f32_batch * batch;
    ~BatchFree() { clip_image_f32_batch_free(batch); }
};

// After the whole image's R rows at out: for each tile row from the top, for
// each patch row p, for each tile column from the left, the n patches of
// patch row p of that tile. tiles[t] holds tile t's n * n rows of width E.
int arrange_grid_rows(const std::vector<std::vector<float>> & tiles, int grid_w, int grid_h, int n, int E,
                      float * out) {
    const size_t row_floats = (size_t) n * E; // one patch row of one tile
    float * dst = out;
    for (int ty = 0; ty < grid_h; ++ty) {
        for (int p = 0; p < n; ++p) {
            for (int tx = 0; tx < grid_w; ++tx) {
                const std::vector<float> & tile = tiles[(size_t) ty * grid_w + tx];
                memcpy(dst, tile.data() + (size_t) p * row_floats, row_floats * sizeof(float));
                dst += row_floats;
            }
        }
    }
    return grid_w * grid_h * n * n;
}

// Encodes img into a new row array; NULL (with a message) when it fails.
float * encode_image_with_clip(clip_context * ctx, int n_threads, const clip_image_u8 * img, int * n_rows) {
    const char * fn = "encode_image_with_clip";
    clip_image_f32_batch batch = { nullptr, 0 };
    BatchFree release{ &batch };
    if (!clip_image_preprocess(ctx, img, &batch) || batch.n_images == 0) {
        fprintf(stderr, "%s: unable to preprocess image\n", fn);
        return nullptr;
    }

    const size_t nbytes = clip_embd_nbytes(ctx);
    const int    R      = clip_n_patches(ctx);
    const int    E      = clip_n_mmproj_embd(ctx);
    const int64_t t0    = ggml_time_us();
    const bool   grid   = strcmp(ctx->hparams.mm_patch_merge_type, "spatial_unpad") == 0;

    // room for exactly the rows this image gives: the whole image, then
    // every tile (grids of any size fit)
    const size_t n_images = grid ? batch.n_images : 1;
    float * rows = (float *) malloc(n_images * nbytes);
    if (rows == nullptr) {
        fprintf(stderr, "Unable to allocate memory for image embeddings\n");
        return nullptr;
    }

    int count = 0;
    if (!grid) {
        if (!clip_image_encode(ctx, n_threads, &batch.images[0], rows)) {
            fprintf(stderr, "Unable to encode image\n");
            free(rows);
            return nullptr;
        }
        count = R;
    } else {
        // the whole image straight into the rows, every tile into its own
        // buffer
        std::vector<std::vector<float>> tiles(batch.n_images - 1);
        for (size_t i = 0; i < batch.n_images; ++i) {
            float * dst = rows;
            if (i > 0) {
                tiles[i - 1].resize(nbytes / sizeof(float));
                dst = tiles[i - 1].data();
            }
            if (!clip_image_encode(ctx, n_threads, &batch.images[i], dst)) {
                fprintf(stderr, "Unable to encode image - spatial_unpad - subimage %d of %d\n", (int) i + 1,
                        (int) batch.n_images);
                free(rows);
                return nullptr;
            }
        }
        printf("%s: %d segments encoded in %8.2f ms\n", fn, (int) batch.n_images, (ggml_time_us() - t0) / 1000.0);

        int grid_w = 0, grid_h = 0;
        const std::vector<std::pair<int, int>> candidates = clip_grid_candidates(*ctx);
        if (!candidates.empty()) {
            const std::pair<int, int> best = clip_select_best_resolution({ img->nx, img->ny }, candidates);
            grid_w = best.first / ctx->hparams.image_size;
            grid_h = best.second / ctx->hparams.image_size;
        }
        const int n = ctx->hparams.image_size / ctx->hparams.patch_size;
        // the loader admits grids only for kinds of n * n rows per tile
        if ((size_t) grid_w * grid_h != tiles.size() || (int64_t) n * n != R) {
            fprintf(stderr, "%s: %zu tiles do not make a %d x %d grid\n", fn, tiles.size(), grid_w, grid_h);
            free(rows);
            return nullptr;
        }
        count = R + arrange_grid_rows(tiles, grid_w, grid_h, n, E, rows + (size_t) R * E);
    }

    printf("%s: image embedding created: %d tokens\n", fn, count);
    const float ms = (ggml_time_us() - t0) / 1000.0;
    printf("\n%s: image encoded in %8.2f ms by CLIP (%8.2f ms per image patch)\n", fn, ms, ms / count);
    *n_rows = count;
    return rows;
}

} // namespace

} // namespace CLIP_NS

extern "C" {

bool llava_image_embed_make_with_clip_img(struct clip_context * ctx_clip, int n_threads,
                                          const struct clip_image_u8 * img, float ** rows_out, int * n_rows_out) {
    float * rows  = nullptr;
    int     count = 0;
    // nothing thrown reaches the caller
    try {
        rows = CLIP_NS::encode_image_with_clip(ctx_clip, n_threads, img, &count);
    } catch (const std::exception & e) {
        fprintf(stderr, "%s: %s\n", __func__, e.what());
    }
    if (rows == nullptr) {
        fprintf(stderr, "%s: cannot encode image, aborting\n", __func__);
        return false;
    }
    *rows_out   = rows;
    *n_rows_out = count;
    return true;
}

} // extern "C"
