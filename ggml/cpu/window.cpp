// Windowed attention helpers of vision encoders: window partition and
// reassembly, the relative-position table and the decomposed
// relative-position add. They address their operands as packed arrays, so
// packed operands are required.

#include "compute.h"

namespace GGML_NS {

// The window operations copy whole rows of ne0 floats between a picture and a batch of w x w
// windows, adding zero padding on the way in and dropping it on the way out. The position lookup
// copies half rows chosen by relative distance, and the add spreads two score tensors over square
// blocks of the destination. Types and layout are checked in whatever phase the call comes; only
// the add also acts in the init phase and splits its work between threads.
void ggml_compute_win_part(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const struct ggml_tensor * src0 = dst->src[0];
    if (src0->type != GGML_TYPE_F32) {
        GGML_ASSERT(false);
    }
    GGML_ASSERT(ggml_is_contiguous(src0) && ggml_is_contiguous(dst));
    if (params->type != GGML_TASK_TYPE_COMPUTE) {
        return;
    }

    // nep0 counts windows along ne01, nep1 along ne02, and w is the window side. dst->ne[3] runs
    // over the windows, px varying fastest.
    const int32_t nep0 = get_op_params_i32(dst, 0);
    const int32_t nep1 = get_op_params_i32(dst, 1);
    const int32_t w    = get_op_params_i32(dst, 2);

    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2];
    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2];
    GGML_ASSERT(ne0 == ne00);
    GGML_ASSERT(ne1 == w && ne2 == w && dst->ne[3] == (int64_t) nep0 * nep1);

    const float * x = (const float *) src0->data;
    float * y = (float *) dst->data;

    for (int64_t py = 0; py < nep1; py++) {
        for (int64_t px = 0; px < nep0; px++) {
            const int64_t i3 = py * nep0 + px;
            for (int64_t i2 = 0; i2 < ne2; i2++) {
                for (int64_t i1 = 0; i1 < ne1; i1++) {
                    const int64_t i02 = py * w + i2;
                    const int64_t i01 = px * w + i1;
                    float * out = y + ((i3 * ne2 + i2) * ne1 + i1) * ne0;
                    // Positions past the picture's edge are padding: with w = 14 and ne01 = 20,
                    // window px = 1 covers 14 to 27, so i1 = 6 and up get zeros.
                    if (i02 < ne02 && i01 < ne01) {
                        memcpy(out, x + (i02 * ne01 + i01) * ne00, ne0 * sizeof(float));
                    } else {
                        memset(out, 0, ne0 * sizeof(float));
                    }
                }
            }
        }
    }
}

void ggml_compute_win_unpart(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const struct ggml_tensor * src0 = dst->src[0];
    if (src0->type != GGML_TYPE_F32) {
        GGML_ASSERT(false);
    }
    GGML_ASSERT(ggml_is_contiguous(src0) && ggml_is_contiguous(dst));
    if (params->type != GGML_TASK_TYPE_COMPUTE) {
        return;
    }

    const int32_t w = get_op_params_i32(dst, 0);

    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2];
    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2];
    GGML_ASSERT(ne0 == ne00 && ne01 == w && ne02 == w);

    // Padding needed to reach a whole window: ne1 = 64 and w = 14 give 14 - 8 = 6, hence npx = 70
    // / 14 = 5. The outer modulo turns a full w into 0 when ne1 is already a multiple.
    const int64_t px  = (w - ne1 % w) % w;
    const int64_t py  = (w - ne2 % w) % w;
    const int32_t npx = (int32_t) ((px + ne1) / w);
    const int64_t npy = (py + ne2) / w;
    // every window the picture needs is present
    GGML_ASSERT(src0->ne[3] >= npx * npy);

    const float * x = (const float *) src0->data;
    float * y = (float *) dst->data;

    for (int64_t i2 = 0; i2 < ne2; i2++) {
        for (int64_t i1 = 0; i1 < ne1; i1++) {
            const int64_t ip2 = i2 / w, ip1 = i1 / w;
            const int64_t i02 = i2 % w, i01 = i1 % w;
            // Window index first, then row and column inside it: with w = 14 and npx = 5, picture
            // position i1 = 20, i2 = 15 lies in window 1 * 5 + 1 = 6 at column 6, row 1.
            const int64_t i = ((ip2 * npx + ip1) * ne02 + i02) * ne01 * ne00 + i01 * ne00;
            memcpy(y + (i2 * ne1 + i1) * ne0, x + i, ne0 * sizeof(float));
        }
    }
}

void ggml_compute_get_rel_pos(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const struct ggml_tensor * src0 = dst->src[0];
    if (src0->type != GGML_TYPE_F16) {
        GGML_ASSERT(false);
    }
    GGML_ASSERT(ggml_is_contiguous(src0) && ggml_is_contiguous(dst));
    if (params->type != GGML_TASK_TYPE_COMPUTE) {
        return;
    }

    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2];
    const int64_t w = ne1;
    // the furthest table row read is (w - 1) + (ne2 - 1)
    GGML_ASSERT(ne0 <= src0->ne[0] && w - 1 + ne2 - 1 < src0->ne[1]);

    const ggml_fp16_t * x = (const ggml_fp16_t *) src0->data;
    ggml_fp16_t * y = (ggml_fp16_t *) dst->data;

    for (int64_t i2 = 0; i2 < ne2; i2++) {
        for (int64_t i1 = 0; i1 < ne1; i1++) {
            // This is i2 - i1 shifted by w - 1 so that it starts at 0: for w = 3, i1 = 2 and i2 =
            // 0 read row 0, while i1 = 0 and i2 = 2 read row 4.
            const int64_t pos = (w - i1 - 1) + i2;
            for (int64_t i0 = 0; i0 < ne0; i0++) {
                y[(i2 * ne1 + i1) * ne0 + i0] = x[pos * src0->ne[0] + i0];
            }
        }
    }
}

void ggml_compute_add_rel_pos(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const struct ggml_tensor * src0 = dst->src[0];
    const struct ggml_tensor * src1 = dst->src[1]; // pw
    const struct ggml_tensor * src2 = dst->src[2]; // ph
    if (src0->type != GGML_TYPE_F32) {
        GGML_ASSERT(false);
    }
    GGML_ASSERT(src1->type == GGML_TYPE_F32 && src2->type == GGML_TYPE_F32);
    GGML_ASSERT(ggml_is_contiguous(src0) && ggml_is_contiguous(dst));
    GGML_ASSERT(ggml_is_contiguous(src1) && ggml_is_contiguous(src2) && ggml_are_same_shape(src1, src2));

    const int64_t ne10 = src1->ne[0], ne11 = src1->ne[1], ne12 = src1->ne[2], ne13 = src1->ne[3];
    // every block of ne10 x ne10 scores lies inside the destination
    GGML_ASSERT(ggml_nelements(dst) >= ggml_nelements(src1) * ne10);

    const bool inplace = get_op_params_i32(dst, 0) != 0;
    if (params->type == GGML_TASK_TYPE_INIT) {
        // One thread copies the scores before the compute phase adds to them; in place, dst is
        // taken to hold them already.
        if (!inplace && params->ith == 0) {
            memcpy(dst->data, src0->data, ggml_nbytes(dst));
        }
        return;
    }
    if (params->type != GGML_TASK_TYPE_COMPUTE) {
        return;
    }

    const float * pw = (const float *) src1->data;
    const float * ph = (const float *) src2->data;
    float * y = (float *) dst->data;

    int64_t ip0, ip1;
    // Threads divide the outermost dimension, and each i13 writes its own range of y, so different
    // i13 do not add to the same element.
    kernel_block_split(ne13, params->ith, params->nth, &ip0, &ip1);

    for (int64_t i13 = ip0; i13 < ip1; i13++) {
        for (int64_t i12 = 0; i12 < ne12; i12++) {
            for (int64_t i11 = 0; i11 < ne11; i11++) {
                for (int64_t i10 = 0; i10 < ne10; i10++) {
                    const int64_t jp0 = ((i13 * ne12 + i12) * ne11 + i11) * ne10 + i10;
                    const float e1 = pw[jp0];
                    const float e2 = ph[jp0];
                    const int64_t jdh = jp0 * ne10;
                    // jdh is the start of row i10 in a ne10 x ne10 block, jdw the top of column
                    // i10. With ne10 = 4 and jp0 = i10 = 2, jdh is 8 and jdw is 8 - 3 * 2 = 2, so
                    // e2 goes to 8..11 and e1 to 2, 6, 10 and 14.
                    const int64_t jdw = jdh - (ne10 - 1) * i10;
                    for (int64_t j = 0; j < ne10; j++) {
                        y[jdh + j] += e2;
                        y[jdw + j * ne10] += e1;
                    }
                }
            }
        }
    }
}

} // namespace GGML_NS
