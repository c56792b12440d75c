// Host-side element access, filling and one-element constants for the plain
// element types I8, I16, I32, F16 and F32.

#include "ggml-impl.h"

namespace GGML_NS {

// Turns an element position into a host address and reads or writes one value there, converting
// between the stored type and int32 or float. The flat-index functions go straight to the address
// when the tensor is contiguous; otherwise they unravel the index and hand over to the four-index
// functions, which follow the byte strides. The four-index functions do not check indices against
// the shape, so callers keep them in range. Filling walks whole rows, and the one-element
// constants are created through the same fill functions. Everything here dereferences tensor->data
// directly, so the data must be in host memory.
static void * element_ptr(const struct ggml_tensor * t, int i0, int i1, int i2, int i3) {
    return (char *) t->data + i0 * t->nb[0] + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3];
}

// Narrow integers keep only the low bits, so 300 stored as I8 reads back as 44. F32 is exact up to
// 2^24 in magnitude; 16777217 becomes 16777216. Types outside the five, such as quantized ones,
// stop the program.
static void store_i32(enum ggml_type type, void * p, int32_t value) {
    switch (type) {
        case GGML_TYPE_I8:  *(int8_t *) p = (int8_t) value; break;
        case GGML_TYPE_I16: *(int16_t *) p = (int16_t) value; break;
        case GGML_TYPE_I32: *(int32_t *) p = value; break;
        case GGML_TYPE_F16: *(ggml_fp16_t *) p = GGML_FP32_TO_FP16((float) value); break;
        case GGML_TYPE_F32: *(float *) p = (float) value; break;
        default: GGML_ASSERT(false);
    }
}

// Integer targets drop the fraction toward zero: 2.9 becomes 2 and -2.9 becomes -2. The value must
// fit the target type, because an out-of-range float-to-integer conversion is undefined.
static void store_f32(enum ggml_type type, void * p, float value) {
    switch (type) {
        case GGML_TYPE_I8:  *(int8_t *) p = (int8_t) value; break;
        case GGML_TYPE_I16: *(int16_t *) p = (int16_t) value; break;
        case GGML_TYPE_I32: *(int32_t *) p = (int32_t) value; break;
        case GGML_TYPE_F16: *(ggml_fp16_t *) p = GGML_FP32_TO_FP16(value); break;
        case GGML_TYPE_F32: *(float *) p = value; break;
        default: GGML_ASSERT(false);
    }
}

// Floating-point elements are truncated toward zero, not rounded, and must lie within the int32
// range.
static int32_t load_i32(enum ggml_type type, const void * p) {
    switch (type) {
        case GGML_TYPE_I8:  return *(const int8_t *) p;
        case GGML_TYPE_I16: return *(const int16_t *) p;
        case GGML_TYPE_I32: return *(const int32_t *) p;
        case GGML_TYPE_F16: return (int32_t) GGML_FP16_TO_FP32(*(const ggml_fp16_t *) p);
        case GGML_TYPE_F32: return (int32_t) *(const float *) p;
        default: GGML_ASSERT(false);
    }
}

// Conversion is exact for every type but I32, where magnitudes above 2^24 may be rounded to the
// nearest float.
static float load_f32(enum ggml_type type, const void * p) {
    switch (type) {
        case GGML_TYPE_I8:  return *(const int8_t *) p;
        case GGML_TYPE_I16: return *(const int16_t *) p;
        case GGML_TYPE_I32: return (float) *(const int32_t *) p;
        case GGML_TYPE_F16: return GGML_FP16_TO_FP32(*(const ggml_fp16_t *) p);
        case GGML_TYPE_F32: return *(const float *) p;
        default: GGML_ASSERT(false);
    }
}

// The flat-index forms address contiguous tensors directly and check that
// the innermost stride is the element size.
static void * contiguous_ptr(const struct ggml_tensor * t, int i) {
    // Quantized types pack several elements into a block and have no address for a single element,
    // so they end in the default case.
    switch (t->type) {
        case GGML_TYPE_I8:  GGML_ASSERT(t->nb[0] == sizeof(int8_t)); break;
        case GGML_TYPE_I16: GGML_ASSERT(t->nb[0] == sizeof(int16_t)); break;
        case GGML_TYPE_I32: GGML_ASSERT(t->nb[0] == sizeof(int32_t)); break;
        case GGML_TYPE_F16: GGML_ASSERT(t->nb[0] == sizeof(ggml_fp16_t)); break;
        case GGML_TYPE_F32: GGML_ASSERT(t->nb[0] == sizeof(float)); break;
        default: GGML_ASSERT(false);
    }
    return (char *) t->data + (int64_t) i * t->nb[0];
}

} // namespace GGML_NS

using namespace GGML_NS;

extern "C" {

// The constant needs host memory at once, since its value is written here. Allocation is therefore
// switched on for this one tensor, and the scratch buffer is switched off so that the value lives
// in the context's own memory and survives reuse of the scratch.
struct ggml_tensor * ggml_new_i32(struct ggml_context * ctx, int32_t value) {
    ctx->no_alloc_save = ctx->no_alloc;
    ctx->no_alloc = false;
    ctx->scratch_save = ctx->scratch;
    ctx->scratch.data = NULL;

    struct ggml_tensor * result = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1);

    // Both settings are restored before the result is checked or filled, so later tensors follow
    // the caller's choice again. The context has a single save slot for each, so these sections
    // cannot be nested.
    ctx->no_alloc = ctx->no_alloc_save;
    ctx->scratch = ctx->scratch_save;

    GGML_ASSERT(result != NULL);
    ggml_set_i32(result, value);
    return result;
}

// Uses the same save, allocate and restore sequence as ggml_new_i32, with an F32 element.
struct ggml_tensor * ggml_new_f32(struct ggml_context * ctx, float value) {
    ctx->no_alloc_save = ctx->no_alloc;
    ctx->no_alloc = false;
    ctx->scratch_save = ctx->scratch;
    ctx->scratch.data = NULL;

    struct ggml_tensor * result = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 1);

    ctx->no_alloc = ctx->no_alloc_save;
    ctx->scratch = ctx->scratch_save;

    GGML_ASSERT(result != NULL);
    ggml_set_f32(result, value);
    return result;
}

struct ggml_tensor * ggml_set_zero(struct ggml_tensor * tensor) {
    // a tensor of a no-alloc context has no host data to clear
    if (tensor->data == NULL) {
        return tensor;
    }
    // Zero bytes represent 0 in the integer and the floating-point types alike, so no switch on
    // the type is needed.
    memset(tensor->data, 0, ggml_nbytes(tensor));
    return tensor;
}

struct ggml_tensor * ggml_set_i32(struct ggml_tensor * tensor, int32_t value) {
    const int64_t nrows = ggml_nrows(tensor);
    const size_t  es    = ggml_element_size(tensor);
    for (int64_t r = 0; r < nrows; r++) {
        // Row r is found at r * nb[1] even across dimensions 2 and 3, which requires evenly spaced
        // rows. With shape 4x3x2, rows 3 to 5 belong to the second plane.
        char * row = (char *) tensor->data + r * tensor->nb[1];
        for (int64_t i = 0; i < tensor->ne[0]; i++) {
            store_i32(tensor->type, row + i * es, value);
        }
    }
    return tensor;
}

struct ggml_tensor * ggml_set_f32(struct ggml_tensor * tensor, float value) {
    const int64_t nrows = ggml_nrows(tensor);
    const size_t  es    = ggml_element_size(tensor);
    for (int64_t r = 0; r < nrows; r++) {
        char * row = (char *) tensor->data + r * tensor->nb[1];
        for (int64_t i = 0; i < tensor->ne[0]; i++) {
            // Conversion happens anew for each element, so filling an integer tensor with 2.9
            // stores 2 everywhere.
            store_f32(tensor->type, row + i * es, value);
        }
    }
    return tensor;
}

void ggml_unravel_index(const struct ggml_tensor * tensor, int64_t i, int64_t * i0, int64_t * i1,
                        int64_t * i2, int64_t * i3) {
    const int64_t ne2 = tensor->ne[2];
    const int64_t ne1 = tensor->ne[1];
    const int64_t ne0 = tensor->ne[0];

    // Dimension 0 varies fastest, so the largest stride is divided out first. For shape 4x3x2x1
    // and i = 17: i3 = 17 / 24 = 0, i2 = 17 / 12 = 1, i1 = 5 / 4 = 1 and i0 = 1; back again, 1 +
    // 1*4 + 1*12 = 17. No dimension may be 0, as each one is part of a divisor.
    const int64_t i3_ = (i / (ne2 * ne1 * ne0));
    const int64_t i2_ = (i - i3_ * ne2 * ne1 * ne0) / (ne1 * ne0);
    const int64_t i1_ = (i - i3_ * ne2 * ne1 * ne0 - i2_ * ne1 * ne0) / ne0;
    const int64_t i0_ = (i - i3_ * ne2 * ne1 * ne0 - i2_ * ne1 * ne0 - i1_ * ne0);

    // Callers may pass null for the coordinates they do not need.
    if (i0) { *i0 = i0_; }
    if (i1) { *i1 = i1_; }
    if (i2) { *i2 = i2_; }
    if (i3) { *i3 = i3_; }
}

int32_t ggml_get_i32_1d(const struct ggml_tensor * tensor, int i) {
    // The flat index counts elements in logical order, not in memory order. In an F32 tensor with
    // ne = {2, 3} and nb = {12, 4}, index 3 is position (1, 1) at byte 16, whereas plain flat
    // addressing would give byte 12.
    if (!ggml_is_contiguous(tensor)) {
        int64_t id[4] = { 0, 0, 0, 0 };
        ggml_unravel_index(tensor, i, &id[0], &id[1], &id[2], &id[3]);
        return ggml_get_i32_nd(tensor, id[0], id[1], id[2], id[3]);
    }
    return load_i32(tensor->type, contiguous_ptr(tensor, i));
}

// The tensor is const because only the bytes behind its data pointer change, not the struct.
void ggml_set_i32_1d(const struct ggml_tensor * tensor, int i, int32_t value) {
    if (!ggml_is_contiguous(tensor)) {
        int64_t id[4] = { 0, 0, 0, 0 };
        ggml_unravel_index(tensor, i, &id[0], &id[1], &id[2], &id[3]);
        ggml_set_i32_nd(tensor, id[0], id[1], id[2], id[3], value);
        return;
    }
    store_i32(tensor->type, contiguous_ptr(tensor, i), value);
}

int32_t ggml_get_i32_nd(const struct ggml_tensor * tensor, int i0, int i1, int i2, int i3) {
    return load_i32(tensor->type, element_ptr(tensor, i0, i1, i2, i3));
}

void ggml_set_i32_nd(const struct ggml_tensor * tensor, int i0, int i1, int i2, int i3, int32_t value) {
    store_i32(tensor->type, element_ptr(tensor, i0, i1, i2, i3), value);
}

float ggml_get_f32_1d(const struct ggml_tensor * tensor, int i) {
    if (!ggml_is_contiguous(tensor)) {
        int64_t id[4] = { 0, 0, 0, 0 };
        ggml_unravel_index(tensor, i, &id[0], &id[1], &id[2], &id[3]);
        return ggml_get_f32_nd(tensor, id[0], id[1], id[2], id[3]);
    }
    return load_f32(tensor->type, contiguous_ptr(tensor, i));
}

void ggml_set_f32_1d(const struct ggml_tensor * tensor, int i, float value) {
    if (!ggml_is_contiguous(tensor)) {
        int64_t id[4] = { 0, 0, 0, 0 };
        ggml_unravel_index(tensor, i, &id[0], &id[1], &id[2], &id[3]);
        ggml_set_f32_nd(tensor, id[0], id[1], id[2], id[3], value);
        return;
    }
    store_f32(tensor->type, contiguous_ptr(tensor, i), value);
}

float ggml_get_f32_nd(const struct ggml_tensor * tensor, int i0, int i1, int i2, int i3) {
    return load_f32(tensor->type, element_ptr(tensor, i0, i1, i2, i3));
}

void ggml_set_f32_nd(const struct ggml_tensor * tensor, int i0, int i1, int i2, int i3, float value) {
    store_f32(tensor->type, element_ptr(tensor, i0, i1, i2, i3), value);
}

void * ggml_get_data(const struct ggml_tensor * tensor) {
    return tensor->data;
}

// A plain cast without a type check; the result is meaningful only for F32 tensors.
float * ggml_get_data_f32(const struct ggml_tensor * tensor) {
    return (float *) (tensor->data);
}

} // extern "C"
