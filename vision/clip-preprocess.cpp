// Preprocessing an 8-bit image into the encoder's normalised float images:
// square padding and bilinear resampling to the encoder size, or, for grid
// projectors, the best pinpoint resolution, a bicubic resize with black
// padding, and tiles of the encoder size behind the whole image.

#include "clip-impl.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace CLIP_NS {

namespace {

// The padding colour of the square path.
constexpr uint8_t PAD_RGB[3] = { 122, 116, 104 };

// A sample value rounded half away from zero into a byte.
inline uint8_t to_byte(float v) {
    // The clamp runs on the int, before the cast narrows it. Cubic and extrapolated values can
    // leave the byte range, and without it 260.4 would wrap to 4 where it now becomes 255;
    // likewise -3.2 becomes 0.
    return (uint8_t) std::min(255, std::max(0, (int) std::round(v)));
}

// The cubic through four samples at fraction t: the coefficients in double
// precision from single-precision differences, rounded to single; the
// polynomial in single precision.
inline float cubic(float pm1, float p0, float p1, float p2, float t) {
    // Differences are taken from p0, so the curve passes through the four samples at t = -1, 0, 1
    // and 2. At t = 1 the d0 and d3 terms cancel and a0 + d2 gives p1 back.
    const float d0 = pm1 - p0;
    const float d2 = p1 - p0;
    const float d3 = p2 - p0;
    const float a0 = p0;
    const float a1 = (float) (-1.0 / 3 * d0 + d2 - 1.0 / 6 * d3);
    const float a2 = (float) (1.0 / 2 * d0 + 1.0 / 2 * d2);
    const float a3 = (float) (-1.0 / 6 * d0 - 1.0 / 2 * d2 + 1.0 / 6 * d3);
    return a0 + a1 * t + a2 * t * t + a3 * t * t * t;
}

// Samples are interleaved RGB, so the index modulo 3 picks the channel's mean and deviation. The
// size is kept as it is; the caller has to bring src to the encoder size first.
void normalize(const clip_image_u8 & src, clip_image_f32 & dst, const float mean[3], const float std[3]) {
    dst.nx = src.nx;
    dst.ny = src.ny;
    dst.pixels.resize(src.pixels.size());
    for (size_t i = 0; i < src.pixels.size(); ++i) {
        const int c   = (int) (i % 3);
        dst.pixels[i] = (src.pixels[i] / 255.0f - mean[c]) / std[c];
    }
}

// Bilinear resampling of img into an image_size square (its longer side
// fitting), normalised; places beyond the scaled image stay 0.
void resample_bilinear(const clip_image_u8 & img, int image_size, const float mean[3], const float std[3],
                       clip_image_f32 & out) {
    const int   nx    = img.nx;
    const int   ny    = img.ny;
    // Source pixels per output pixel, set by the longer side so that both sides fit. A 672 x 336
    // image for a 336 encoder gives scale 2 and a scaled area of 336 x 168.
    const float scale = (float) std::max(nx, ny) / (float) image_size;
    const int   nx3   = std::min(image_size, (int) ((float) nx / scale + 0.5f));
    const int   ny3   = std::min(image_size, (int) ((float) ny / scale + 0.5f));

    out.nx = image_size;
    out.ny = image_size;
    // Zero is the value after normalising, so the places left over stand for the mean colour
    // rather than black.
    out.pixels.assign((size_t) 3 * image_size * image_size, 0.0f);

    auto at = [&](int x, int y, int c) { return (float) img.pixels[3 * ((size_t) y * nx + x) + c]; };
    for (int y = 0; y < ny3; ++y) {
        // Pixel centres are mapped onto each other, hence the two halves. At scale 2 output row 0
        // reads at 0.5, midway between source rows 0 and 1; at scale 0.5 it reads at -0.25, where
        // y0 is clamped to 0 and dy stays -0.25.
        const float sy = ((float) y + 0.5f) * scale - 0.5f;
        const int   y0 = std::min(ny - 1, std::max(0, (int) std::floor(sy)));
        // At the last row y1 falls back to y0, so both samples are the same and the weight dy no
        // longer matters.
        const int   y1 = std::min(y0 + 1, ny - 1);
        // negative at the first row when enlarging, which extrapolates
        const float dy = sy - (float) y0;
        for (int x = 0; x < nx3; ++x) {
            const float sx = ((float) x + 0.5f) * scale - 0.5f;
            const int   x0 = std::min(nx - 1, std::max(0, (int) std::floor(sx)));
            const int   x1 = std::min(x0 + 1, nx - 1);
            const float dx = sx - (float) x0;
            for (int c = 0; c < 3; ++c) {
                const float top    = at(x0, y0, c) * (1.0f - dx) + at(x1, y0, c) * dx;
                const float bottom = at(x0, y1, c) * (1.0f - dx) + at(x1, y1, c) * dx;
                // The blend is rounded to a byte before it is normalised, so the output takes only
                // the values that an 8-bit image could give.
                const uint8_t v    = to_byte(top * (1.0f - dy) + bottom * dy);
                out.pixels[3 * ((size_t) y * image_size + x) + c] = (v / 255.0f - mean[c]) / std[c];
            }
        }
    }
}

// The image keeps the top left corner: all padding lies below a wide image or to the right of a
// tall one. A 4 x 2 image gives a square of side 4 with rows 0 and 1 copied and rows 2 and 3 in
// the padding colour.
clip_image_u8 pad_to_square(const clip_image_u8 & img) {
    const int side = std::max(img.nx, img.ny);
    clip_image_u8 sq;
    sq.nx = side;
    sq.ny = side;
    sq.pixels.resize((size_t) 3 * side * side);
    for (size_t i = 0; i < sq.pixels.size(); i += 3) {
        memcpy(&sq.pixels[i], PAD_RGB, 3);
    }
    for (int y = 0; y < img.ny; ++y) {
        memcpy(&sq.pixels[(size_t) 3 * y * side], &img.pixels[(size_t) 3 * y * img.nx], (size_t) 3 * img.nx);
    }
    return sq;
}

// The rectangle of src at (x0, y0), w x h pixels, copied into dst at (dx0, dy0).
void copy_rect(const clip_image_u8 & src, int x0, int y0, int w, int h, clip_image_u8 & dst, int dx0, int dy0) {
    // Rows are copied one at a time because the two images may differ in width. Nothing is
    // clipped, so the rectangle must lie inside both images.
    for (int y = 0; y < h; ++y) {
        memcpy(&dst.pixels[3 * ((size_t) (dy0 + y) * dst.nx + dx0)], &src.pixels[3 * ((size_t) (y0 + y) * src.nx + x0)],
               (size_t) 3 * w);
    }
}

} // namespace

// Each output pixel is a cubic along x in four neighbouring rows, then one cubic along y through
// those four results. src and dst must be different objects, as dst is resized before src is read.
void clip_resize_bicubic(const clip_image_u8 & src, clip_image_u8 & dst, int target_width, int target_height) {
    const int nx = src.nx;
    const int ny = src.ny;
    dst.nx = target_width;
    dst.ny = target_height;
    dst.pixels.resize((size_t) 3 * target_width * target_height);

    const float tx = (float) nx / (float) target_width;
    const float ty = (float) ny / (float) target_height;
    // Coordinates are clamped to the image, so the edge pixels repeat for the neighbours at -1, nx
    // and beyond that the four-sample window asks for.
    auto at = [&](int x, int y, int c) {
        x = std::min(nx - 1, std::max(0, x));
        y = std::min(ny - 1, std::max(0, y));
        return (float) src.pixels[3 * ((size_t) y * nx + x) + c];
    };
    for (int i = 0; i < target_height; ++i) {
        // Corners are aligned here, not centres as in resample_bilinear: output 0 reads source 0
        // exactly. Enlarging 2 rows to 4 gives ty = 0.5, so i = 3 reads at 1.5, with y = 1 and dy
        // = 0.5.
        const int   y  = (int) (ty * (float) i);
        const float dy = ty * (float) i - (float) y;
        for (int j = 0; j < target_width; ++j) {
            const int   x  = (int) (tx * (float) j);
            const float dx = tx * (float) j - (float) x;
            for (int k = 0; k < 3; ++k) {
                float col[4];
                for (int jj = 0; jj < 4; ++jj) {
                    const int row = y - 1 + jj;
                    col[jj] = cubic(at(x - 1, row, k), at(x, row, k), at(x + 1, row, k), at(x + 2, row, k), dx);
                }
                dst.pixels[((size_t) i * target_width + j) * 3 + k] = to_byte(cubic(col[0], col[1], col[2], col[3], dy));
            }
        }
    }
}

// The winner shows the most source pixels, and among equals the one with the least unused area; a
// full tie keeps the earlier candidate. For 1024 x 512, candidate 512 x 1024 scales by 0.5 and
// shows 131072 pixels, while 1024 x 512 and 1024 x 1024 both show 524288. The former wastes 0 and
// wins. An empty list returns { 0, 0 }.
std::pair<int, int> clip_select_best_resolution(const std::pair<int, int> & original_size,
                                                const std::vector<std::pair<int, int>> & candidates) {
    const int W = original_size.first;
    const int H = original_size.second;
    std::pair<int, int> best = { 0, 0 };
    int64_t max_effective = 0;
    int64_t min_wasted    = INT64_MAX;
    // areas in 64 bits: the products overflow 32 bits for the largest images
    for (const auto & [w, h] : candidates) {
        const float   scale     = std::min((float) h / (float) H, (float) w / (float) W);
        const int64_t dw        = (int) ((float) W * scale);
        const int64_t dh        = (int) ((float) H * scale);
        // The cap at the original area means that enlarging the image earns nothing, so a larger
        // candidate cannot win by size alone.
        const int64_t effective = std::min(dw * dh, (int64_t) W * H);
        const int64_t wasted    = (int64_t) w * h - effective;
        if (effective > max_effective || (effective == max_effective && wasted < min_wasted)) {
            max_effective = effective;
            min_wasted    = wasted;
            best          = { w, h };
        }
    }
    return best;
}

// The smaller of the two scales keeps the aspect ratio and makes the image fit. Fitting 1024 x 512
// into 512 x 512 picks scale_w = 0.5, resizes to 512 x 256 and leaves 128 black rows above and
// below.
clip_image_u8 clip_resize_and_pad(const clip_image_u8 & img, const std::pair<int, int> & target_resolution) {
    const int   tw      = target_resolution.first;
    const int   th      = target_resolution.second;
    const float scale_w = (float) tw / (float) img.nx;
    const float scale_h = (float) th / (float) img.ny;
    int new_w, new_h;
    if (scale_w < scale_h) {
        new_w = tw;
        // The ceiling of a float product can land one above the target, and copy_rect would then
        // write outside the padded image, so the result is capped at th.
        new_h = std::min((int) std::ceil((float) img.ny * scale_w), th);
    } else {
        new_h = th;
        new_w = std::min((int) std::ceil((float) img.nx * scale_h), tw);
    }

    clip_image_u8 resized;
    clip_resize_bicubic(img, resized, new_w, new_h);

    clip_image_u8 padded;
    padded.nx = tw;
    padded.ny = th;
    padded.pixels.assign((size_t) 3 * tw * th, 0);
    // Integer halving puts the odd pixel of an uneven margin at the right or the bottom.
    copy_rect(resized, 0, 0, new_w, new_h, padded, (tw - new_w) / 2, (th - new_h) / 2);
    return padded;
}

// Tiles come out row by row, left to right, and side must be positive for the loops to advance. A
// 672 x 336 image with side 336 gives two tiles.
std::vector<clip_image_u8> clip_split_tiles(const clip_image_u8 & img, int side) {
    std::vector<clip_image_u8> tiles;
    for (int y = 0; y < img.ny; y += side) {
        for (int x = 0; x < img.nx; x += side) {
            clip_image_u8 tile;
            // Tiles at the right and bottom edges are cut short when the image is no multiple of
            // side. batch_encode asserts full squares, so the pinpoints have to be multiples of
            // the encoder size.
            tile.nx = std::min(side, img.nx - x);
            tile.ny = std::min(side, img.ny - y);
            tile.pixels.resize((size_t) 3 * tile.nx * tile.ny);
            copy_rect(img, x, y, tile.nx, tile.ny, tile, 0, 0);
            tiles.push_back(std::move(tile));
        }
    }
    return tiles;
}

std::vector<std::pair<int, int>> clip_grid_candidates(const clip_context & ctx) {
    const int32_t * pinpoints = ctx.hparams.image_grid_pinpoints;
    std::vector<std::pair<int, int>> candidates;
    // The list is flat, width then height, and ends at the first pair whose width is 0 or at the
    // end of the array. Testing i + 1 keeps the second read in bounds.
    for (int i = 0; i + 1 < CLIP_MAX_PINPOINTS && pinpoints[i] != 0; i += 2) {
        candidates.emplace_back(pinpoints[i], pinpoints[i + 1]);
    }
    return candidates;
}

} // namespace CLIP_NS

using namespace CLIP_NS;

namespace {

// A padded non-square image takes the first path even if pinpoints are set; a square one, or any
// image under "spatial_unpad", goes on to the grid when there is one. The last path is a plain
// resample to a single image.
void preprocess(const clip_context & ctx, const clip_image_u8 & img, clip_image_f32_batch * res) {
    const int image_size = ctx.hparams.image_size;
    const bool pad       = strcmp(ctx.hparams.mm_patch_merge_type, "spatial_unpad") != 0;

    if (pad && img.nx != img.ny) {
        // The array is hung on res before it is filled, so clip_image_preprocess can release it if
        // a later step throws.
        res->images   = new clip_image_f32[1];
        res->n_images = 1;
        resample_bilinear(pad_to_square(img), image_size, ctx.image_mean, ctx.image_std, res->images[0]);
        return;
    }
    if (ctx.hparams.image_grid_pinpoints[0] != 0) {
        const std::pair<int, int> best = clip_select_best_resolution({ img.nx, img.ny }, clip_grid_candidates(ctx));
        std::vector<clip_image_u8> parts = clip_split_tiles(clip_resize_and_pad(img, best), image_size);
        // the whole image, stretched to the encoder size, goes first
        clip_image_u8 whole;
        clip_resize_bicubic(img, whole, image_size, image_size);
        parts.insert(parts.begin(), std::move(whole));

        res->images   = new clip_image_f32[parts.size()];
        res->n_images = parts.size();
        for (size_t i = 0; i < parts.size(); ++i) {
            normalize(parts[i], res->images[i], ctx.image_mean, ctx.image_std);
        }
        return;
    }
    res->images   = new clip_image_f32[1];
    res->n_images = 1;
    resample_bilinear(img, image_size, ctx.image_mean, ctx.image_std, res->images[0]);
}

} // namespace

extern "C" {

bool clip_image_preprocess(struct clip_context * ctx, const struct clip_image_u8 * img,
                           struct clip_image_f32_batch * res) {
    if (!ctx->has_vision_encoder) {
        printf("This gguf file seems to have no vision encoder\n");
        return false;
    }
    if (img == nullptr || res == nullptr || img->nx < 1 || img->ny < 1) {
        fprintf(stderr, "%s: no image to preprocess\n", __func__);
        return false;
    }
    // What res held is released only after the checks, so a rejected call leaves it as it was.
    clip_image_f32_batch_free(res);
    try {
        preprocess(*ctx, *img, res);
    } catch (const std::exception & e) {
        clip_image_f32_batch_free(res);
        fprintf(stderr, "%s: %s\n", __func__, e.what());
        return false;
    }
    return true;
}

} // extern "C"
