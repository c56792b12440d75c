// The Canny edge map of an RGB picture (the input of an edge-conditioned
// ControlNet): blur, Sobel gradients, thinning, double threshold and
// hysteresis, on the CPU in private contexts sized from the picture.
#define SD_SOURCE SD_SOURCE_PREFIX "canny"
#include "canny.h"

#include "ggml_extend.h"
#include "stable-diffusion.h"
#include "util.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <vector>

namespace SD_NS {

// The smallest pools, which serve pictures up to about 512x512; larger ones
// get pools of their own size.
static const size_t CANNY_WORK_MIN    = 10 * 1024 * 1024;
// For 512x512 and a 5x5 kernel the patches take 262144 * 25 * 2 = 13107200 bytes and the two
// results 2097152. With the fixed 1 MiB that stays below this minimum and leaves over 4 MiB for
// overheads.
static const size_t CANNY_CONVOLVE_MIN = 20 * 1024 * 1024;

// Does not check the type or the strides: callers index the result as one flat array, so the
// tensor must be contiguous F32 in host memory.
static float * f32(ggml_tensor * t) {
    return (float *) t->data;
}

// Bytes a context needs for n tensors holding the given data sizes, with
// every allocation padded to the pool's alignment.
static bool pool_size(std::initializer_list<uint64_t> data_sizes, size_t extra, size_t min_size, size_t * out) {
    uint64_t total = extra;
    for (uint64_t n : data_sizes) {
        // A sum that wrapped would yield a pool smaller than its tensors, so overflow is reported
        // as failure instead.
        uint64_t padded = 0;
        if (__builtin_add_overflow(n, (uint64_t) GGML_MEM_ALIGN + ggml_tensor_overhead(), &padded) ||
            __builtin_add_overflow(total, padded, &total)) {
            return false;
        }
    }
    // Matters where size_t is narrower than 64 bits; the cast below would otherwise cut the total.
    if (total > SIZE_MAX) {
        return false;
    }
    *out = std::max((size_t) total, min_size);
    return true;
}

// The output has the input's size only when padding is half of an odd kernel side: 2 for 5x5, 1
// for 3x3. All temporaries live in a context of its own, so the caller's pool need not allow for
// them.
bool convolve(ggml_tensor * input, ggml_tensor * output, ggml_tensor * kernel, int padding) {
    const uint64_t pixels = (uint64_t) input->ne[0] * (uint64_t) input->ne[1];
    const uint64_t taps   = (uint64_t) kernel->ne[0] * (uint64_t) kernel->ne[1];
    uint64_t patches = 0, result = 0;
    size_t   mem_size = 0;
    // The F16 patch matrix, the product and its contiguous copy; the rest
    // (views, the graph, the one-thread work buffer) is small.
    if (__builtin_mul_overflow(pixels, taps * sizeof(ggml_fp16_t), &patches) ||
        __builtin_mul_overflow(pixels, (uint64_t) sizeof(float), &result) ||
        !pool_size({ taps * sizeof(ggml_fp16_t), patches, result, result }, 16 * ggml_tensor_overhead() +
                   ggml_graph_overhead() + (1 << 20), CANNY_CONVOLVE_MIN, &mem_size)) {
        return false;
    }
    ggml_init_params params = { mem_size, nullptr, false };
    ggml_context * ctx0 = ggml_init(params);
    if (ctx0 == nullptr) {
        log_message("ggml_init() failed");
        return false;
    }
    // The kernel is converted to F16 because the patch matrix takes its type, and the pool above
    // counts two bytes per tap.
    ggml_tensor * kernel_fp16 = ggml_new_tensor_4d(ctx0, GGML_TYPE_F16, kernel->ne[0], kernel->ne[1], 1, 1);
    ggml_fp32_to_fp16_row(f32(kernel), (ggml_fp16_t *) kernel_fp16->data, ggml_nelements(kernel));
    ggml_tensor * h = ggml_conv_2d(ctx0, kernel_fp16, input, 1, 1, padding, padding, 1, 1);
    ggml_cgraph * gf = ggml_new_graph(ctx0);
    // The copy is the last node of the graph: it runs once h is complete, which is what lets input
    // and output be the same tensor. It writes into the caller's memory, so the result outlives
    // ctx0.
    ggml_build_forward_expand(gf, ggml_cpy(ctx0, h, output));
    const bool ok = ggml_graph_compute_with_ctx(ctx0, gf, 1) == GGML_STATUS_SUCCESS;
    ggml_free(ctx0);
    return ok;
}

// Fills a square kernel of odd side with a Gaussian around its middle. For side 5 the centre
// weight is 1 / (2 * pi * 1.96), about 0.081, and a corner gets exp(-8 / 3.92) of that, about
// 0.011. The 25 weights add up to about 0.87, so the blur also darkens evenly; normalize_tensor
// later takes that factor out of the gradients.
void gaussian_kernel(ggml_tensor * kernel) {
    const int   ks_mid = (int) kernel->ne[0] / 2;
    const float sigma  = 1.4f;
    const float normal = 1.f / (2.0f * (float) M_PI * sigma * sigma);
    for (int y = 0; y < kernel->ne[0]; y++) {
        const float gx = (float) (-(y - ks_mid) * (y - ks_mid));
        for (int x = 0; x < kernel->ne[1]; x++) {
            const float gy = (float) (-(x - ks_mid) * (x - ks_mid));
            const float k  = (float) exp(gx / (2.0f * sigma * sigma) + gy / (2.0f * sigma * sigma)) * normal;
            tensor_write_f32(kernel, k, x, y);
        }
    }
}

// Weighted sum with the usual luma weights. They add up to 0.9999, so grey stays within the range
// of the colour channels.
void grayscale(ggml_tensor * rgb_img, ggml_tensor * grayscale) {
    for (int iy = 0; iy < rgb_img->ne[1]; iy++) {
        for (int ix = 0; ix < rgb_img->ne[0]; ix++) {
            const float r = tensor_read_f32(rgb_img, ix, iy, 0);
            const float g = tensor_read_f32(rgb_img, ix, iy, 1);
            const float b = tensor_read_f32(rgb_img, ix, iy, 2);
            tensor_write_f32(grayscale, 0.2989f * r + 0.587f * g + 0.114f * b, ix, iy);
        }
    }
}

// Gradient strength per pixel, for example 3 and 4 give 5. The loop runs over h's elements, so x
// and y must have at least as many.
void prop_hypot(ggml_tensor * x, ggml_tensor * y, ggml_tensor * h) {
    const int64_t n = ggml_nelements(h);
    for (int64_t i = 0; i < n; i++) {
        f32(h)[i] = sqrtf(f32(x)[i] * f32(x)[i] + f32(y)[i] * f32(y)[i]);
    }
}

// Gradient direction in radians from -pi to pi, y being the vertical part. A flat pixel, with both
// parts 0, gets angle 0.
void prop_arctan2(ggml_tensor * x, ggml_tensor * y, ggml_tensor * h) {
    const int64_t n = ggml_nelements(h);
    for (int64_t i = 0; i < n; i++) {
        f32(h)[i] = atan2f(f32(y)[i], f32(x)[i]);
    }
}

void normalize_tensor(ggml_tensor * g) {
    const int64_t n = ggml_nelements(g);
    // std::max keeps its first argument when the second is NaN, so a NaN never becomes the
    // maximum. An empty tensor stays at -INFINITY and returns below.
    float max = -INFINITY;
    for (int64_t i = 0; i < n; i++) {
        max = std::max(max, f32(g)[i]);
    }
    // A picture without any gradient has nothing to scale.
    if (!(max > 0.0f)) {
        return;
    }
    const float scale = 1.0f / max;
    for (int64_t i = 0; i < n; i++) {
        f32(g)[i] *= scale;
    }
}

// Thins edges by keeping a pixel only where its strength is no less than that of both neighbours
// along the gradient. It reads neighbours of G while writing result, so the two must be different
// tensors. The outermost ring lacks neighbours and is not written.
void non_max_supression(ggml_tensor * result, ggml_tensor * G, ggml_tensor * D) {
    const int W = (int) G->ne[0], H = (int) G->ne[1];
    for (int iy = 1; iy < H - 1; iy++) {
        for (int ix = 1; ix < W - 1; ix++) {
            float angle = (float) (tensor_read_f32(D, ix, iy) * 180.0f / M_PI);
            // Opposite directions lie on the same line and compare the same two neighbours, so the
            // half turn below 0 is folded up: -135 degrees becomes 45.
            angle       = angle < 0.0f ? angle + 180.0f : angle;
            // These values remain only when the angle falls in no range, as NaN does; G is scaled
            // to at most 1, so then just a pixel at the maximum is kept.
            float q = 1.0f, r = 1.0f;
            if ((0 <= angle && angle < 22.5f) || (157.5f <= angle && angle <= 180)) {
                q = tensor_read_f32(G, ix + 1, iy);
                r = tensor_read_f32(G, ix - 1, iy);
            } else if (22.5f <= angle && angle < 67.5f) {
                // Rows run top first, so up is iy - 1. At 45 degrees the picture brightens to the
                // upper right, and the neighbours compared are that one and the one opposite.
                q = tensor_read_f32(G, ix + 1, iy - 1);
                r = tensor_read_f32(G, ix - 1, iy + 1);
            } else if (67.5f <= angle && angle < 112.5f) {
                q = tensor_read_f32(G, ix, iy - 1);
                r = tensor_read_f32(G, ix, iy + 1);
            } else if (112.5f <= angle && angle < 157.5f) {
                q = tensor_read_f32(G, ix - 1, iy - 1);
                r = tensor_read_f32(G, ix + 1, iy + 1);
            }
            const float cur = tensor_read_f32(G, ix, iy);
            // Ties count as a peak, so of two equal pixels side by side across an edge both stay.
            tensor_write_f32(result, cur >= q && cur >= r ? cur : 0.0f, ix, iy);
        }
    }
}

// Marks pixels strong or weak in place, clears the border, then settles the weak ones by their
// neighbours. low_threshold is a fraction of the high one, not of the maximum: with a maximum of
// 1, high 0.2 and low 0.5, ht is 0.2 and lt 0.1, so 0.25 becomes strong and 0.15 weak.
void threshold_hystersis(ggml_tensor * img, float high_threshold, float low_threshold, float weak, float strong) {
    const int     W = (int) img->ne[0], H = (int) img->ne[1];
    const int64_t n = ggml_nelements(img);
    float max = -INFINITY;
    for (int64_t i = 0; i < n; i++) {
        max = std::max(max, f32(img)[i]);
    }
    // With nothing above 0 (a black picture) every pixel would pass the
    // thresholds at 0 and the whole map would be one edge.
    if (max > 0.0f) {
        const float ht = high_threshold * max;
        const float lt = ht * low_threshold;
        for (int64_t i = 0; i < n; i++) {
            const float v = f32(img)[i];
            if (v >= ht) {
                f32(img)[i] = strong;
            } else if (v <= ht && v >= lt) {
                f32(img)[i] = weak;
            }
        }
    }
    for (int iy = 0; iy < H; iy++) {
        for (int ix = 0; ix < W; ix++) {
            // The zero padding in convolve makes a false step at the picture's rim, so the rim is
            // cleared, and before the next pass, where it could otherwise turn weak pixels strong.
            // With W = 8 columns 3 to 5 remain; a side of 5 or less leaves nothing.
            if (ix <= 2 || ix >= W - 2 || iy <= 2 || iy >= H - 2) {
                tensor_write_f32(img, 0.0f, ix, iy);
            }
        }
    }
    for (int iy = 1; iy < H - 1; iy++) {
        for (int ix = 1; ix < W - 1; ix++) {
            // The exact comparison works because weak pixels were stored from this same float.
            if (tensor_read_f32(img, ix, iy) != weak) {
                continue;
            }
            const bool near_strong =
                tensor_read_f32(img, ix + 1, iy - 1) == strong || tensor_read_f32(img, ix + 1, iy) == strong ||
                tensor_read_f32(img, ix, iy - 1) == strong || tensor_read_f32(img, ix, iy + 1) == strong ||
                tensor_read_f32(img, ix - 1, iy - 1) == strong || tensor_read_f32(img, ix - 1, iy) == strong;
            // Written in place, so a promoted pixel counts as strong for those visited later.
            // Along a lone row, strong, weak, weak becomes all strong, while in weak, weak, strong
            // the first is dropped and the second promoted.
            tensor_write_f32(img, near_strong ? strong : 0.0f, ix, iy);
        }
    }
}

// The edge map of a width x height RGB picture, or null when the pools
// cannot be had.
static uint8_t * canny_edges(const uint8_t * img, int width, int height, float high_threshold, float low_threshold,
                             float weak, float strong, bool inverse) {
    const uint64_t pixels = (uint64_t) width * (uint64_t) height;
    uint64_t rgb = 0, plane = 0;
    size_t   mem_size = 0;
    // One entry for each of the nine tensors created below; a new tensor needs its own entry here.
    // At 1024x1024 the data alone takes 33554432 bytes, well above the minimum.
    if (__builtin_mul_overflow(pixels, (uint64_t) 3 * sizeof(float), &rgb) ||
        __builtin_mul_overflow(pixels, (uint64_t) sizeof(float), &plane) ||
        !pool_size({ 25 * sizeof(float), 9 * sizeof(float), 9 * sizeof(float), rgb, plane, plane, plane, plane,
                     plane },
                   0, CANNY_WORK_MIN, &mem_size)) {
        log_message("ggml_init() failed");
        return nullptr;
    }
    ggml_init_params params = { mem_size, nullptr, false };
    ggml_context * work_ctx = ggml_init(params);
    if (work_ctx == nullptr) {
        log_message("ggml_init() failed");
        return nullptr;
    }
    // Sobel kernels, stored row by row. kX is positive where the picture brightens to the right,
    // kY where it brightens upwards; non_max_supression picks its neighbours by these signs.
    static const float kX[9] = { -1, 0, 1, -2, 0, 2, -1, 0, 1 };
    static const float kY[9] = { 1, 2, 1, 0, 0, 0, -1, -2, -1 };
    ggml_tensor * gkernel = ggml_new_tensor_4d(work_ctx, GGML_TYPE_F32, 5, 5, 1, 1);
    ggml_tensor * sf_kx   = ggml_new_tensor_4d(work_ctx, GGML_TYPE_F32, 3, 3, 1, 1);
    ggml_tensor * sf_ky   = ggml_new_tensor_4d(work_ctx, GGML_TYPE_F32, 3, 3, 1, 1);
    memcpy(sf_kx->data, kX, sizeof(kX));
    memcpy(sf_ky->data, kY, sizeof(kY));
    gaussian_kernel(gkernel);
    ggml_tensor * image      = ggml_new_tensor_4d(work_ctx, GGML_TYPE_F32, width, height, 3, 1);
    ggml_tensor * image_gray = ggml_new_tensor_4d(work_ctx, GGML_TYPE_F32, width, height, 1, 1);
    ggml_tensor * iX         = ggml_dup_tensor(work_ctx, image_gray);
    ggml_tensor * iY         = ggml_dup_tensor(work_ctx, image_gray);
    ggml_tensor * G          = ggml_dup_tensor(work_ctx, image_gray);
    ggml_tensor * tetha      = ggml_dup_tensor(work_ctx, image_gray);
    image_u8_to_tensor(img, image);
    grayscale(image, image_gray);
    uint8_t * output = nullptr;
    // The blur overwrites image_gray and must come first, since both gradients are taken from the
    // blurred picture. A failure stops the chain and leaves output null.
    if (convolve(image_gray, image_gray, gkernel, 2) && convolve(image_gray, iX, sf_kx, 1) &&
        convolve(image_gray, iY, sf_ky, 1)) {
        prop_hypot(iX, iY, G);
        normalize_tensor(G);
        prop_arctan2(iX, iY, tetha);
        // The blurred picture is no longer needed once both gradients exist, so its tensor takes
        // the thinned edges.
        non_max_supression(image_gray, G, tetha);
        threshold_hystersis(image_gray, high_threshold, low_threshold, weak, strong);
        for (int iy = 0; iy < height; iy++) {
            for (int ix = 0; ix < width; ix++) {
                const float gray = tensor_read_f32(image_gray, ix, iy);
                float v = inverse ? 1.0f - gray : gray;
                // Caller weights may lie outside [0, 1] (or be NaN): the
                // bytes saturate instead of wrapping.
                v = v >= 0.0f ? std::min(v, 1.0f) : 0.0f;
                for (int k = 0; k < 3; k++) {
                    // The input's tensor is reused for the result, with the same value in all
                    // three channels.
                    tensor_write_f32(image, v, ix, iy, k);
                }
            }
        }
        // Converted before work_ctx is freed, because image lives in its pool.
        output = tensor_to_image_u8(image);
    }
    ggml_free(work_ctx);
    return output;
}

} // namespace SD_NS

using namespace SD_NS;

// On success img is released with free, so it must come from malloc, and the caller goes on with
// the returned picture. On null the caller still owns img.
uint8_t * preprocess_canny(uint8_t * img, int width, int height, float high_threshold, float low_threshold,
                           float weak, float strong, bool inverse) {
    if (img == nullptr || width <= 0 || height <= 0) {
        return nullptr;
    }
    uint8_t * output = nullptr;
    try {
        output = canny_edges(img, width, height, high_threshold, low_threshold, weak, strong, inverse);
    } catch (const std::exception & e) {
        log_message("%s", e.what());
    }
    // The input is the callee's only once a picture comes back.
    if (output != nullptr) {
        free(img);
    }
    return output;
}
