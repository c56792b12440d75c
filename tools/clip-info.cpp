// Loads a vision projector as the generation service does and prints what
// the library found in it, then preprocesses an image (a file, or a
// generated gradient of 3/2 by 1 image sizes) and encodes every image of the
// batch, printing the rows, their width and a checksum of the row bytes.
//
//   clip-info PROJECTOR.gguf [IMAGE] [-v VERBOSITY] [-t THREADS]
//
// Exits 1 when the projector does not load or the image does not encode.

#include "clip-impl.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

int usage(const char * argv0) {
    fprintf(stderr, "usage: %s PROJECTOR.gguf [IMAGE] [-v VERBOSITY] [-t THREADS]\n", argv0);
    return 2;
}

uint64_t fnv1a64(const void * data, size_t size) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (size_t i = 0; i < size; ++i) {
        h ^= ((const uint8_t *) data)[i];
        h *= 0x100000001b3ull;
    }
    return h;
}

// Red across, green down, blue along the diagonal.
void make_gradient(clip_image_u8 & img, int nx, int ny) {
    img.nx = nx;
    img.ny = ny;
    img.pixels.resize((size_t) 3 * nx * ny);
    for (int y = 0; y < ny; ++y) {
        for (int x = 0; x < nx; ++x) {
            uint8_t * p = &img.pixels[3 * ((size_t) y * nx + x)];
            p[0] = (uint8_t) (255 * x / (nx > 1 ? nx - 1 : 1));
            p[1] = (uint8_t) (255 * y / (ny > 1 ? ny - 1 : 1));
            p[2] = (uint8_t) (255 * (x + y) / (nx + ny > 2 ? nx + ny - 2 : 1));
        }
    }
}

} // namespace

int main(int argc, char ** argv) {
    const char * model_path = nullptr;
    const char * image_path = nullptr;
    int verbosity = 1;
    int n_threads = 4;
    for (int i = 1; i < argc; ++i) {
        if ((strcmp(argv[i], "-v") == 0 || strcmp(argv[i], "-t") == 0) && i + 1 < argc) {
            (argv[i][1] == 'v' ? verbosity : n_threads) = atoi(argv[i + 1]);
            i++;
        } else if (argv[i][0] == '-') {
            return usage(argv[0]);
        } else if (model_path == nullptr) {
            model_path = argv[i];
        } else if (image_path == nullptr) {
            image_path = argv[i];
        } else {
            return usage(argv[0]);
        }
    }
    if (model_path == nullptr) {
        return usage(argv[0]);
    }

    clip_context * ctx = clip_model_load(model_path, verbosity);
    if (ctx == nullptr) {
        fprintf(stderr, "%s: failed to load %s\n", argv[0], model_path);
        return 1;
    }
    printf("\nimage size %d, patch size %d, hidden size %d, merge type %s, pinpoints", clip_image_size(ctx),
           clip_patch_size(ctx), clip_hidden_size(ctx), clip_patch_merge_type(ctx));
    const int32_t * grid = clip_image_grid(ctx);
    for (int i = 0; i < 32 && grid[i] != 0; ++i) {
        printf(" %d", grid[i]);
    }
    printf("\nrows per image %d, row width %d, %zu bytes per image, newline tensor %s\n", clip_n_patches(ctx),
           clip_n_mmproj_embd(ctx), clip_embd_nbytes(ctx), clip_get_newline_tensor(ctx) ? "yes" : "no");

    clip_image_u8 img;
    if (image_path != nullptr) {
        if (!clip_image_load_from_file(image_path, &img)) {
            clip_free(ctx);
            return 1;
        }
    } else {
        make_gradient(img, clip_image_size(ctx) * 3 / 2, clip_image_size(ctx));
    }

    clip_image_f32_batch batch = { nullptr, 0 };
    bool ok = clip_image_preprocess(ctx, &img, &batch);
    std::vector<float> rows(clip_embd_nbytes(ctx) / sizeof(float));
    for (size_t i = 0; ok && i < batch.n_images; ++i) {
        ok = clip_image_encode(ctx, n_threads, &batch.images[i], rows.data());
        if (ok) {
            double sum = 0.0;
            for (float v : rows) {
                sum += v;
            }
            printf("image %zu of %zu (%d x %d): %d rows of width %d, checksum %016llx, sum %.6f\n", i + 1,
                   batch.n_images, img.nx, img.ny, clip_n_patches(ctx), clip_n_mmproj_embd(ctx),
                   (unsigned long long) fnv1a64(rows.data(), rows.size() * sizeof(float)), sum);
        }
    }
    clip_image_f32_batch_free(&batch);
    clip_free(ctx);
    if (!ok) {
        fprintf(stderr, "%s: the image did not encode\n", argv[0]);
        return 1;
    }
    return 0;
}
