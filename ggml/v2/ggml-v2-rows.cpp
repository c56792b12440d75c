// Row and window kernels of the second generation: GET_ROWS gathers rows by
// index (dequantizing block rows with the active layout's routine),
// GET_ROWS_BACK scatters gradient rows back onto starting values, SET
// writes a tensor into a strided window of a copy of another and ACC adds
// it there. Indices are checked against the rows they name.

#include "ggml-v2-kernels.h"
#include "ggml-v2-quants.h"

#include <algorithm>

namespace ggml_v2 {

namespace {

// Moves whole rows between tensors, either by an index list or through a strided window. The index
// kernels read src1 as a flat list of 32-bit row numbers: gathering writes dst row i from the
// source row named by entry i, and scattering adds source row i to the dst row named by it. SET
// and ACC both run through window, which prepares dst in the INIT task and then divides src1's
// rows among the threads in COMPUTE. INIT therefore has to finish before any COMPUTE task starts.
const int32_t * indices(const tensor * src1) { return (const int32_t *) src1->data; }

// Only nb[1] is applied, so r can run past the first matrix only where the rows of the higher
// dimensions follow on without gaps.
float * row_f32(const tensor * t, int64_t r) { return (float *) ((char *) t->data + r * (int64_t) t->nb[1]); }

} // namespace

// The output rows are floats whatever src0's type. An index may repeat: the list 2, 0, 2 yields
// source rows 2, 0 and 2 in that order.
void compute_forward_get_rows(const params_t * params, const tensor * src0, const tensor * src1, tensor * dst) {
    if (src0->type != GGML_V2_TYPE_F32 && src0->type != GGML_V2_TYPE_F16 && !is_quantized(src0->type)) {
        GGML_V2_ASSERT(false);
    }
    if (params->type != GGML_V2_TASK_COMPUTE) {
        return;
    }
    const int64_t nc = src0->ne[0], nr = nelements(src1), rows = nrows(src0);
    const fns record = active_quantize_fns(src0->type);
    // Checked once before the loop, because the routine is called through this pointer for every
    // block row.
    if (is_quantized(src0->type) && record.dequantize_row == nullptr) { // none in this layout
        GGML_V2_ASSERT(false);
    }
    for (int64_t i = 0; i < nr; i++) {
        const int64_t r = indices(src1)[i];
        GGML_V2_ASSERT(r >= 0 && r < rows);
        const char * src = (const char *) src0->data + r * (int64_t) src0->nb[1];
        float * out = row_f32(dst, i);
        if (src0->type == GGML_V2_TYPE_F32) {
            memcpy(out, src, (size_t) nc * sizeof(float));
        } else if (src0->type == GGML_V2_TYPE_F16) {
            fp16_to_fp32_row((const ggml_v2_fp16_t *) src, out, (size_t) nc);
        } else {
            record.dequantize_row(src, out, (int) nc);
        }
    }
}

void compute_forward_get_rows_back(const params_t * params, const tensor * src0, const tensor * src1,
                                   const tensor * opt0, tensor * dst) {
    if (src0->type != GGML_V2_TYPE_F32 && src0->type != GGML_V2_TYPE_F16) {
        GGML_V2_ASSERT(false);
    }
    // Rows are accumulated at positions taken from the index list, so two tasks could update the
    // same dst row without synchronisation; a single task avoids that.
    GGML_V2_ASSERT(params->ith == 0);
    GGML_V2_ASSERT(ggml_v2_are_same_shape(opt0, dst));
    GGML_V2_ASSERT(ggml_v2_is_contiguous(opt0));
    GGML_V2_ASSERT(ggml_v2_is_contiguous(dst));
    // Called ahead of the task check, so the copy routine sees each task type, not just COMPUTE.
    // opt0's values have to be in dst before the loop below adds to them.
    compute_forward_dup_same_cont(params, opt0, dst);
    if (params->type != GGML_V2_TASK_COMPUTE) {
        return;
    }
    const int64_t nc = src0->ne[0], nr = nelements(src1), rows = nrows(dst);
    GGML_V2_ASSERT(dst->ne[0] == nc);
    if (src0->type == GGML_V2_TYPE_F16) {
        GGML_V2_ASSERT(src0->nb[0] == sizeof(ggml_v2_fp16_t));
    } else {
        GGML_V2_ASSERT(src0->nb[0] == sizeof(float));
    }
    for (int64_t i = 0; i < nr; i++) {
        const int64_t r = indices(src1)[i];
        GGML_V2_ASSERT(r >= 0 && r < rows);
        float * out = row_f32(dst, r);
        const char * g = (const char *) src0->data + i * (int64_t) src0->nb[1];
        for (int64_t j = 0; j < nc; j++) {
            // Adding rather than storing makes repeated indices accumulate: with a starting value
            // of 10 and the list 1, 1, gradients 2 and 3 leave 15 in row 1.
            out[j] += src0->type == GGML_V2_TYPE_F16 ? fp16_to_fp32(((const ggml_v2_fp16_t *) g)[j])
                                                     : ((const float *) g)[j];
        }
    }
}

namespace {

// SET (accumulate false) and ACC: the window of src1's shape at offset with
// strides nb1..nb3 of opt0, written or added into a copy of src0.
void window(const params_t * params, const tensor * src0, const tensor * src1, const tensor * opt0, tensor * dst,
            bool accumulate) {
    GGML_V2_ASSERT(ggml_v2_are_same_shape(src0, dst));
    GGML_V2_ASSERT(ggml_v2_is_contiguous(dst) && ggml_v2_is_contiguous(src0));
    GGML_V2_ASSERT(opt0->type == GGML_V2_TYPE_I32);
    GGML_V2_ASSERT(ggml_v2_nelements(opt0) == 5);
    const int32_t * o = (const int32_t *) opt0->data;
    // opt0 carries byte strides and a byte offset, not element counts; the fifth integer is the
    // in-place flag.
    const size_t nb1 = (size_t) o[0], nb2 = (size_t) o[1], nb3 = (size_t) o[2], offset = (size_t) o[3];
    const bool inplace = o[4] != 0;
    if (params->type == GGML_V2_TASK_INIT) {
        // One thread copies all of src0, so values outside the window survive. With the in-place
        // flag the copy is skipped, and dst must already hold src0's values.
        if (!inplace && params->ith == 0) {
            memcpy(dst->data, src0->data, ggml_v2_nbytes(dst));
        }
        return;
    }
    if (params->type != GGML_V2_TASK_COMPUTE) {
        return;
    }
    const int64_t ne10 = src1->ne[0], ne11 = src1->ne[1], ne12 = src1->ne[2], ne13 = src1->ne[3];
    const size_t nb0 = ggml_v2_element_size(src0);
    const size_t nb10 = src1->nb[0];
    // Highest index in each dimension, with 0 for an empty one so that the subtraction can't wrap
    // around in size_t.
    const size_t im0 = (size_t) (ne10 == 0 ? 0 : ne10 - 1), im1 = (size_t) (ne11 == 0 ? 0 : ne11 - 1);
    const size_t im2 = (size_t) (ne12 == 0 ? 0 : ne12 - 1), im3 = (size_t) (ne13 == 0 ? 0 : ne13 - 1);
    if (accumulate) {
        const size_t nb00 = nb0, nb01 = nb1, nb02 = nb2, nb03 = nb3;
        GGML_V2_ASSERT(offset + (ne10 == 0 ? 0 : ne10-1)*nb0 + (ne11 == 0 ? 0 : ne11-1)*nb1 + (ne12 == 0 ? 0 : ne12-1)*nb2 + (ne13 == 0 ? 0 : ne13-1)*nb3 < ggml_v2_nbytes(dst));
        // ACC also reads src0 at the window's offsets, so the bound is checked against src0 as
        // well as dst.
        GGML_V2_ASSERT(offset + (ne10 == 0 ? 0 : ne10-1)*nb00 + (ne11 == 0 ? 0 : ne11-1)*nb01 + (ne12 == 0 ? 0 : ne12-1)*nb02 + (ne13 == 0 ? 0 : ne13-1)*nb03 < ggml_v2_nbytes(src0));
    } else {
        // The byte offset of the window's last element must fall inside dst. For a 4 x 2 float dst
        // (32 bytes), a 2 x 2 window with nb1 = 16 and offset 8 reaches 8 + 4 + 16 = 28 and
        // passes; offset 12 reaches 32 and fails.
        GGML_V2_ASSERT(offset + im0*nb0 + im1*nb1 + im2*nb2 + im3*nb3 < ggml_v2_nbytes(dst));
    }
    GGML_V2_ASSERT(nb10 == sizeof(float));
    const int64_t nr = nrows(src1), dr = (nr + params->nth - 1) / params->nth;
    // Rows are shared out by rounding up, and both ends are clamped: 5 rows on 4 threads give dr =
    // 2 and the ranges 0-2, 2-4, 4-5 and an empty 5-5.
    const int64_t ir0 = std::min(dr * params->ith, nr), ir1 = std::min(ir0 + dr, nr);
    for (int64_t ir = ir0; ir < ir1; ir++) {
        // Splits the flat row number back into three indices: with ne11 = 3 and ne12 = 2, row 10
        // is i3 = 1, i2 = 1, i1 = 1. An empty src1 has no rows, so these divisions are never
        // reached with a zero divisor.
        const int64_t i3 = ir / (ne12 * ne11), i2 = (ir - i3 * ne12 * ne11) / ne11;
        const int64_t i1 = ir - i3 * ne12 * ne11 - i2 * ne11;
        const size_t off = offset + (size_t) i3 * nb3 + (size_t) i2 * nb2 + (size_t) i1 * nb1;
        float * out = (float *) ((char *) dst->data + off);
        const float * in = (const float *) ((const char *) src1->data + i3 * (int64_t) src1->nb[3] +
                                            i2 * (int64_t) src1->nb[2] + i1 * (int64_t) src1->nb[1]);
        if (accumulate) {
            // The base comes from src0 at the same offset as the output. When both share storage
            // this still works, since each element is read before it is overwritten.
            const float * base = (const float *) ((const char *) src0->data + off);
            for (int64_t j = 0; j < ne10; j++) {
                out[j] = base[j] + in[j];
            }
        } else {
            memcpy(out, in, (size_t) ne10 * sizeof(float));
        }
    }
}

} // namespace

void compute_forward_set(const params_t * params, const tensor * src0, const tensor * src1, const tensor * opt0,
                         tensor * dst) {
    if (src0->type != GGML_V2_TYPE_F32) {
        GGML_V2_ASSERT(false);
    }
    // The rows are copied as raw float bytes without conversion, hence the F32 requirement on src0
    // above and the element size check in window.
    window(params, src0, src1, opt0, dst, false);
}

void compute_forward_acc(const params_t * params, const tensor * src0, const tensor * src1, const tensor * opt0,
                         tensor * dst) {
    window(params, src0, src1, opt0, dst, true);
}

} // namespace ggml_v2
