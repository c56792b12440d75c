// im2col and the transposed convolutions. Convolutions themselves are
// built by the constructors as im2col followed by a matrix product.

#include "compute.h"
#include "vec.h"

namespace GGML_NS {

namespace {

// Unfolds images into rows of patches for a later matrix product, and computes transposed
// convolutions by summing overlapping kernel footprints into the result. The im2col path works in
// the COMPUTE phase alone, from the input straight into dst. The transposed kernels need two
// phases: in INIT thread 0 gathers kernel and input in the shared work buffer and zeroes dst, then
// in COMPUTE the threads add dot products over the input channels into separate blocks of output
// channels. COMPUTE relies on a finished INIT, since it only accumulates. The store_value
// specializations let one template body write either floats or halves.
template <typename T> void store_value(T * p, float v);
template <> void store_value<float>(float * p, float v) { *p = v; }
template <> void store_value<ggml_fp16_t>(ggml_fp16_t * p, float v) { *p = GGML_FP32_TO_FP16(v); }

// Writes one patch of IC * KH * KW values per output position, copied from src1 or zero where the
// window leaves the image. Of src0 only the shape is used here; the kernel's weights are not read.
template <typename T>
void im2col_rows(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const struct ggml_tensor * src0 = dst->src[0];
    const struct ggml_tensor * src1 = dst->src[1];

    const int32_t s0 = get_op_params_i32(dst, 0);
    const int32_t s1 = get_op_params_i32(dst, 1);
    const int32_t p0 = get_op_params_i32(dst, 2);
    const int32_t p1 = get_op_params_i32(dst, 3);
    const int32_t d0 = get_op_params_i32(dst, 4);
    const int32_t d1 = get_op_params_i32(dst, 5);
    const bool is_2D = get_op_params_i32(dst, 6) == 1;

    // A 1-d input holds channels in dimension 1 and images in dimension 2. Its image, kernel and
    // output heights become 1, so the same loops serve both forms.
    const int64_t N  = is_2D ? src1->ne[3] : src1->ne[2];
    const int64_t IC = is_2D ? src1->ne[2] : src1->ne[1];
    const int64_t IH = is_2D ? src1->ne[1] : 1;
    const int64_t IW = src1->ne[0];

    const int64_t KH = is_2D ? src0->ne[1] : 1;
    const int64_t KW = src0->ne[0];

    const int64_t OH = is_2D ? dst->ne[2] : 1;
    const int64_t OW = dst->ne[1];

    // byte distances between images and channels; 64-bit, since image
    // activations exceed 2^31 bytes
    const size_t ofs0 = is_2D ? src1->nb[3] : src1->nb[2];
    const size_t ofs1 = is_2D ? src1->nb[2] : src1->nb[1];

    // each plane is read as IH packed rows of IW floats
    GGML_ASSERT(src1->nb[1] == (size_t) IW * sizeof(float) || IH == 1);
    // The output is addressed below by one flat element index rather than by strides, which is
    // valid only without gaps.
    GGML_ASSERT(ggml_is_contiguous(dst));

    T * const wdata = (T *) dst->data;
    const int64_t block = IC * KH * KW;

    for (int64_t in = 0; in < N; in++) {
        for (int64_t ioh = 0; ioh < OH; ioh++) {
            for (int64_t iow = 0; iow < OW; iow++) {
                // Threads take channels in turn: with nth = 4, thread 1 handles channels 1, 5, 9
                // and so on. Each channel has its own slot in every patch, so no two threads write
                // the same element.
                for (int64_t iic = params->ith; iic < IC; iic += params->nth) {
                    // Patches follow each other in the order image, output row, output column.
                    // With IC = 3 and a 2 x 2 kernel a block is 12 values, so channel 1 of patch 5
                    // starts at 5 * 12 + 1 * 4 = 64.
                    T * const out = wdata + (in * OH * OW + ioh * OW + iow) * block + iic * KH * KW;
                    const float * const plane = (const float *) ((const char *) src1->data + in * ofs0 + iic * ofs1);

                    for (int64_t ikh = 0; ikh < KH; ikh++) {
                        for (int64_t ikw = 0; ikw < KW; ikw++) {
                            // Source column under kernel column ikw, negative inside the left
                            // padding. With s0 = 2, d0 = 1 and p0 = 1, output column 0 reads
                            // columns -1, 0, 1 and output column 1 reads 1, 2, 3.
                            const int64_t iiw = iow * s0 + ikw * d0 - p0;
                            const int64_t iih = ioh * s1 + ikh * d1 - p1;
                            float v = 0.0f;
                            // Padding is never stored: a position outside the image keeps v at
                            // zero. The test must come before the read, because an index such as
                            // iiw = -1 would otherwise land in the preceding row.
                            if (iih >= 0 && iih < IH && iiw >= 0 && iiw < IW) {
                                v = plane[iih * IW + iiw];
                            }
                            store_value(out + ikh * KW + ikw, v);
                        }
                    }
                }
            }
        }
    }
}

} // namespace

void ggml_compute_im2col(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const struct ggml_tensor * src0 = dst->src[0];
    const struct ggml_tensor * src1 = dst->src[1];

    if (dst->type != GGML_TYPE_F32 && dst->type != GGML_TYPE_F16) {
        GGML_ASSERT(false);
    }
    GGML_ASSERT(src0->type == GGML_TYPE_F16);
    GGML_ASSERT(src1->type == GGML_TYPE_F32);
    GGML_ASSERT(src0->nb[0] == sizeof(ggml_fp16_t));
    GGML_ASSERT(src1->nb[0] == sizeof(float));

    // The type and stride checks above run in every phase, but there is nothing to prepare or
    // finish.
    if (params->type != GGML_TASK_TYPE_COMPUTE) {
        return;
    }

    if (dst->type == GGML_TYPE_F16) {
        im2col_rows<ggml_fp16_t>(params, dst);
    } else {
        im2col_rows<float>(params, dst);
    }
}

namespace {

// T is the element type of the kernel and of both permuted copies in the work buffer; the result
// is float in either case.
template <typename T>
void conv_transpose_1d(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const struct ggml_tensor * src0 = dst->src[0];
    const struct ggml_tensor * src1 = dst->src[1];

    const bool half = sizeof(T) == sizeof(ggml_fp16_t);
    if (half) {
        GGML_ASSERT(src0->type == GGML_TYPE_F16);
    } else {
        GGML_ASSERT(src0->type == GGML_TYPE_F32);
    }
    GGML_ASSERT(src1->type == GGML_TYPE_F32);
    GGML_ASSERT(dst->type == GGML_TYPE_F32);
    GGML_ASSERT(src0->nb[0] == sizeof(T));
    GGML_ASSERT(src1->nb[0] == sizeof(float));

    const int64_t K    = src0->ne[0];
    const int64_t Cout = src0->ne[1];
    const int64_t Cin  = src0->ne[2];
    const int64_t L    = src1->ne[0];
    const int64_t nk   = K * Cout * Cin;

    GGML_ASSERT(src1->ne[1] == Cin);
    GGML_ASSERT(dst->ne[1] == Cout && dst->nb[0] == sizeof(float));
    // The buffer holds nk kernel values and then L * Cin input values, all of type T.
    GGML_ASSERT((size_t) (nk + L * Cin) * sizeof(T) <= params->wsize);

    const int32_t s0 = get_op_params_i32(dst, 0);
    // The last value written to a row is at (L - 1) * s0 + K - 1. For L = 4, s0 = 2 and K = 3 that
    // is index 8, so dst needs at least 9 columns.
    GGML_ASSERT(dst->ne[0] >= (L - 1) * s0 + K);

    T * const work = (T *) params->wdata;

    if (params->type == GGML_TASK_TYPE_INIT) {
        if (params->ith != 0) {
            return;
        }
        memset(params->wdata, 0, params->wsize);

        for (int64_t i02 = 0; i02 < Cin; i02++) {
            for (int64_t i01 = 0; i01 < Cout; i01++) {
                const T * src = (const T *) ((const char *) src0->data + i02 * src0->nb[2] + i01 * src0->nb[1]);
                T * dst_data = work + i01 * K * Cin;
                for (int64_t i00 = 0; i00 < K; i00++) {
                    // Makes the input channel the innermost index, so that the Cin weights of one
                    // kernel position are adjacent and a single dot product can read them.
                    dst_data[i00 * Cin + i02] = src[i00];
                }
            }
        }
        T * const input = work + nk;
        for (int64_t i11 = 0; i11 < Cin; i11++) {
            const float * src = (const float *) ((const char *) src1->data + i11 * src1->nb[1]);
            for (int64_t i10 = 0; i10 < L; i10++) {
                store_value(input + i10 * Cin + i11, src[i10]);
            }
        }
        // COMPUTE adds into dst, so it has to start from zero.
        memset(dst->data, 0, ggml_nbytes(dst));
        return;
    }
    if (params->type != GGML_TASK_TYPE_COMPUTE) {
        return;
    }

    int64_t ir0, ir1;
    // Splitting by output channel gives each thread whole rows of dst, so the additions need no
    // locking. With 10 channels and 4 threads the shares are 3, 3, 3 and 1.
    kernel_block_split(dst->ne[1], params->ith, params->nth, &ir0, &ir1);

    const T * const input = work + nk;
    for (int64_t co = ir0; co < ir1; co++) {
        float * row = (float *) ((char *) dst->data + co * dst->nb[1]);
        const T * kernel = work + co * Cin * K;
        for (int64_t l = 0; l < L; l++) {
            for (int64_t k = 0; k < K; k++) {
                float v = 0.0f;
                // Both branches are compiled for either T, hence the pointer casts; only the one
                // matching T runs.
                if (half) {
                    ggml_vec_dot_f16_f16((int) Cin, &v, 0, (const ggml_fp16_t *) (input + l * Cin), 0,
                                         (const ggml_fp16_t *) (kernel + k * Cin), 0, 1);
                } else {
                    ggml_vec_dot_f32_f32((int) Cin, &v, 0, (const float *) (input + l * Cin), 0,
                                         (const float *) (kernel + k * Cin), 0, 1);
                }
                // Neighbouring input positions overlap when s0 < K. With s0 = 2 and K = 3,
                // position 0 adds to columns 0 to 2 and position 1 to columns 2 to 4, so column 2
                // receives both.
                row[l * s0 + k] += v;
            }
        }
    }
}

} // namespace

// The kernel's type picks T in every phase, so COMPUTE reads the work buffer in the format INIT
// wrote.
void ggml_compute_conv_transpose_1d(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    switch (dst->src[0]->type) {
        case GGML_TYPE_F16: conv_transpose_1d<ggml_fp16_t>(params, dst); break;
        case GGML_TYPE_F32: conv_transpose_1d<float>(params, dst); break;
        default: GGML_ASSERT(false);
    }
}

// The two-dimensional form takes a half-precision kernel and one stride for both axes. Input is
// narrowed to half in INIT, while the sums are kept in float.
void ggml_compute_conv_transpose_2d(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const struct ggml_tensor * src0 = dst->src[0];
    const struct ggml_tensor * src1 = dst->src[1];

    GGML_ASSERT(src0->type == GGML_TYPE_F16);
    GGML_ASSERT(src1->type == GGML_TYPE_F32);
    GGML_ASSERT(dst->type == GGML_TYPE_F32);
    GGML_ASSERT(src0->nb[0] == sizeof(ggml_fp16_t));
    GGML_ASSERT(src1->nb[0] == sizeof(float));

    const int64_t Kw = src0->ne[0], Kh = src0->ne[1], Cout = src0->ne[2], Cin = src0->ne[3];
    const int64_t W = src1->ne[0], H = src1->ne[1], N = src1->ne[3];
    const int64_t nk = Kw * Kh * Cout * Cin;
    const int64_t n_image = W * H * Cin;

    // each kernel slice is read as packed rows; result planes are packed rows
    GGML_ASSERT(src0->nb[1] == (size_t) Kw * sizeof(ggml_fp16_t));
    GGML_ASSERT(src1->ne[2] == Cin);
    GGML_ASSERT(dst->ne[2] == Cout && dst->ne[3] == N && dst->nb[0] == sizeof(float));
    GGML_ASSERT(dst->nb[1] == (size_t) dst->ne[0] * sizeof(float));
    // every image of the batch is permuted, not only the first
    GGML_ASSERT((size_t) (nk + n_image * N) * sizeof(ggml_fp16_t) <= params->wsize);

    const int32_t stride = get_op_params_i32(dst, 0);
    // Room for the footprint of the last input pixel on both axes: W = 3, stride = 2 and Kw = 3
    // need 2 * 2 + 3 = 7 columns.
    GGML_ASSERT(dst->ne[0] >= (W - 1) * stride + Kw && dst->ne[1] >= (H - 1) * stride + Kh);

    ggml_fp16_t * const work = (ggml_fp16_t *) params->wdata;

    if (params->type == GGML_TASK_TYPE_INIT) {
        if (params->ith != 0) {
            return;
        }
        memset(params->wdata, 0, params->wsize);

        for (int64_t ci = 0; ci < Cin; ci++) {
            for (int64_t co = 0; co < Cout; co++) {
                const ggml_fp16_t * slice = (const ggml_fp16_t *) ((const char *) src0->data + ci * src0->nb[3] + co * src0->nb[2]);
                ggml_fp16_t * dst_data = work + co * Kh * Kw * Cin;
                for (int64_t kh = 0; kh < Kh; kh++) {
                    for (int64_t kw = 0; kw < Kw; kw++) {
                        // Same channel-innermost order as the images below, so kernel and pixel
                        // vectors line up element by element in the dot product.
                        dst_data[kh * Kw * Cin + kw * Cin + ci] = slice[kh * Kw + kw];
                    }
                }
            }
        }
        for (int64_t n = 0; n < N; n++) {
            ggml_fp16_t * image = work + nk + n * n_image;
            for (int64_t ci = 0; ci < Cin; ci++) {
                for (int64_t y = 0; y < H; y++) {
                    const float * row = (const float *) ((const char *) src1->data + n * src1->nb[3] + ci * src1->nb[2] + y * src1->nb[1]);
                    for (int64_t x = 0; x < W; x++) {
                        image[y * W * Cin + x * Cin + ci] = GGML_FP32_TO_FP16(row[x]);
                    }
                }
            }
        }
        memset(dst->data, 0, ggml_nbytes(dst));
        return;
    }
    if (params->type != GGML_TASK_TYPE_COMPUTE) {
        return;
    }

    int64_t ir0, ir1;
    // Each thread computes its output channels for every image of the batch, so its planes are
    // never shared with another thread.
    kernel_block_split(Cout, params->ith, params->nth, &ir0, &ir1);

    const int64_t ne0 = dst->ne[0];
    for (int64_t n = 0; n < N; n++) {
        const ggml_fp16_t * image = work + nk + n * n_image;
        for (int64_t co = ir0; co < ir1; co++) {
            float * plane = (float *) ((char *) dst->data + co * dst->nb[2] + n * dst->nb[3]);
            const ggml_fp16_t * kernel = work + co * Kh * Kw * Cin;
            for (int64_t y = 0; y < H; y++) {
                for (int64_t x = 0; x < W; x++) {
                    for (int64_t ky = 0; ky < Kh; ky++) {
                        for (int64_t kx = 0; kx < Kw; kx++) {
                            float v = 0.0f;
                            ggml_vec_dot_f16_f16((int) Cin, &v, 0, image + y * W * Cin + x * Cin, 0,
                                                 kernel + ky * Kw * Cin + kx * Cin, 0, 1);
                            // Indexing the plane by ne0 relies on the packed result rows asserted
                            // above. With stride 2, pixel (x = 1, y = 1) and kernel position (0,
                            // 0) add at row 2, column 2.
                            plane[(y * stride + ky) * ne0 + (x * stride + kx)] += v;
                        }
                    }
                }
            }
        }
    }
}

} // namespace GGML_NS
