// Copy and type-conversion kernels of DUP, CPY and CONT.
//
// Element k of src0 in flat order (dimension 0 fastest) goes to element k of
// dst in flat order, each tensor addressed through its own four strides. The
// threads divide src0's dimension-1 rows in blocks, in every plane; each
// thread writes exactly the dst elements of its own rows.

#include "compute.h"

#include <immintrin.h>

namespace GGML_NS {

namespace {

// Position in a non-contiguous dst, counted in units of dimension 0 (values,
// or blocks of a quantized type), carried into the higher dimensions.
struct dst_cursor {
    int64_t n[GGML_MAX_DIMS] = { 1, 1, 1, 1 };
    int64_t i[GGML_MAX_DIMS] = { 0, 0, 0, 0 };

    dst_cursor() = default;
    dst_cursor(const struct ggml_tensor * dst, int64_t units_per_row) {
        n[0] = units_per_row;
        for (int d = 1; d < GGML_MAX_DIMS; d++) {
            n[d] = dst->ne[d];
        }
    }

    void advance(int64_t count) {
        i[0] += count;
        for (int d = 0; d + 1 < GGML_MAX_DIMS; d++) {
            if (i[d] < n[d]) {
                return;
            }
            i[d + 1] += i[d] / n[d];
            i[d] %= n[d];
        }
        i[3] %= n[3];
    }

    char * address(const struct ggml_tensor * dst) const {
        return (char *) dst->data + i[0] * dst->nb[0] + i[1] * dst->nb[1] + i[2] * dst->nb[2] + i[3] * dst->nb[3];
    }
};

// One unit of ts bytes; the common element sizes become single moves.
inline void copy_unit(void * dst, const void * src, size_t ts) {
    switch (ts) {
        case 1:  memcpy(dst, src, 1); break;
        case 2:  memcpy(dst, src, 2); break;
        case 4:  memcpy(dst, src, 4); break;
        case 8:  memcpy(dst, src, 8); break;
        default: memcpy(dst, src, ts); break;
    }
}

const char * src_row(const struct ggml_tensor * src0, int64_t i01, int64_t i02, int64_t i03) {
    return (const char *) src0->data + i01 * src0->nb[1] + i02 * src0->nb[2] + i03 * src0->nb[3];
}

// Rows of a transposed view lie closer together than the values of a row:
// read row by row, each value is a cache line (and a page) of its own, and
// a line comes back for the next row only if the cache kept it. Such rows
// go COPY_ROW_GROUP at a time, value by value across the group, so that each
// line fetched serves the group's rows at once; the lines of the value
// COPY_FETCH_AHEAD further on are asked for ahead (they are a row of src0's
// source apart, and no hardware prefetcher follows such a stride).
constexpr int64_t COPY_ROW_GROUP   = 16;
constexpr int64_t COPY_FETCH_AHEAD = 16;

// move(dst unit, src0 unit) for every unit of src0's rows ir0 .. ir1-1 in
// every plane (`units` of them per row, nb00 bytes apart), each to the dst
// unit of the same flat index, in the order that reads src0 best (above).
template <class Move>
void each_unit_of_rows(const struct ggml_tensor * src0, struct ggml_tensor * dst, int64_t units, int64_t ir0,
                       int64_t ir1, Move move) {
    const int64_t ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    const size_t  nb00  = src0->nb[0];
    const size_t  ts    = ggml_type_size(dst->type);
    const bool    dense = ggml_is_contiguous(dst);
    const int64_t group = src0->nb[1] < nb00 ? COPY_ROW_GROUP : 1;
    const char * in[COPY_ROW_GROUP];
    char *       out[COPY_ROW_GROUP];
    dst_cursor   cur[COPY_ROW_GROUP];
    for (int64_t i03 = 0; i03 < ne03; i03++) {
        for (int64_t i02 = 0; i02 < ne02; i02++) {
            for (int64_t i01 = ir0; i01 < ir1; i01 += group) {
                const int64_t g = ir1 - i01 < group ? ir1 - i01 : group;
                for (int64_t j = 0; j < g; j++) {
                    // the row's first unit in flat order
                    const int64_t at = ((i03 * ne02 + i02) * ne01 + i01 + j) * units;
                    in[j] = src_row(src0, i01 + j, i02, i03);
                    if (dense) {
                        out[j] = (char *) dst->data + at * ts;
                    } else {
                        cur[j] = dst_cursor(dst, dst->ne[0] / ggml_blck_size(dst->type));
                        cur[j].advance(at);
                    }
                }
                for (int64_t u = 0; u < units; u++) {
                    if (group > 1) {
                        // the group's values lie on one line or two
                        _mm_prefetch(in[0] + (u + COPY_FETCH_AHEAD) * nb00, _MM_HINT_T0);
                        _mm_prefetch(in[g - 1] + (u + COPY_FETCH_AHEAD) * nb00, _MM_HINT_T0);
                    }
                    for (int64_t j = 0; j < g; j++) {
                        if (dense) {
                            move(out[j] + u * ts, in[j] + u * nb00);
                        } else {
                            move(cur[j].address(dst), in[j] + u * nb00);
                            cur[j].advance(1);
                        }
                    }
                }
            }
        }
    }
}

struct widen_f16 {
    float operator()(ggml_fp16_t h) const { return GGML_FP16_TO_FP32(h); }
};

struct narrow_f32 {
    ggml_fp16_t operator()(float f) const { return GGML_FP32_TO_FP16(f); }
};

// Value-by-value conversion for arbitrary src0 strides: into the flat array
// of a contiguous dst, or along the counter walk otherwise.
template <typename Src, typename Dst, typename Convert>
void convert_values(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const struct ggml_tensor * src0 = dst->src[0];
    const Convert convert;

    int64_t ir0, ir1; // the thread's block of src0's dimension-1 rows
    kernel_block_split(src0->ne[1], params->ith, params->nth, &ir0, &ir1);
    if (ir0 >= ir1) {
        return;
    }
    each_unit_of_rows(src0, dst, src0->ne[0], ir0, ir1, [&](char * out, const char * in) {
        *(Dst *) out = convert(*(const Src *) in);
    });
}

// The row encoder of a quantizing destination; a type without one (the
// i-quants that only the chunk quantizer writes, the integer types) cannot
// be a copy target.
ggml_from_float_t row_encoder(enum ggml_type type) {
    const ggml_from_float_t from_float = type_traits(type).from_float;
    if (from_float == NULL) {
        GGML_ASSERT(false);
    }
    return from_float;
}

} // namespace

void ggml_compute_dup_contiguous(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const struct ggml_tensor * src0 = dst->src[0];

    GGML_ASSERT(ggml_nelements(dst) == ggml_nelements(src0));
    GGML_ASSERT(ggml_is_contiguous(dst) && ggml_is_contiguous(src0));
    GGML_ASSERT(src0->type == dst->type);

    if (params->type != GGML_TASK_TYPE_COMPUTE) {
        return;
    }

    const size_t  ts = ggml_type_size(dst->type);
    const int64_t nu = ggml_nelements(dst) / ggml_blck_size(dst->type);
    int64_t u0, u1;
    kernel_block_split(nu, params->ith, params->nth, &u0, &u1);

    if (u0 < u1) {
        memcpy((char *) dst->data + u0 * ts, (const char *) src0->data + u0 * ts, (size_t) (u1 - u0) * ts);
    }
}

void ggml_compute_dup_same_type(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const struct ggml_tensor * src0 = dst->src[0];

    GGML_ASSERT(ggml_nelements(dst) == ggml_nelements(src0));
    GGML_ASSERT(src0->type == dst->type);

    if (params->type != GGML_TASK_TYPE_COMPUTE) {
        return;
    }

    if (ggml_is_contiguous(src0) && ggml_is_contiguous(dst)) {
        ggml_compute_dup_contiguous(params, dst);
        return;
    }

    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    const size_t  nb00 = src0->nb[0];
    const size_t  ts   = ggml_type_size(dst->type);
    const int64_t blck = ggml_blck_size(dst->type);

    // Blocks never straddle rows.
    GGML_ASSERT(ne00 % blck == 0 && dst->ne[0] % blck == 0);

    const int64_t units = ne00 / blck; // units per src0 row
    const size_t  rs    = ggml_row_size(dst->type, ne00);

    int64_t ir0, ir1; // the thread's block of src0's dimension-1 rows
    kernel_block_split(ne01, params->ith, params->nth, &ir0, &ir1);
    if (ir0 >= ir1) {
        return;
    }

    if (ggml_are_same_shape(src0, dst) && nb00 == ts && dst->nb[0] == ts) {
        for (int64_t i03 = 0; i03 < ne03; i03++) {
            for (int64_t i02 = 0; i02 < ne02; i02++) {
                for (int64_t i01 = ir0; i01 < ir1; i01++) {
                    char * out = (char *) dst->data + i01 * dst->nb[1] + i02 * dst->nb[2] + i03 * dst->nb[3];
                    memcpy(out, src_row(src0, i01, i02, i03), rs);
                }
            }
        }
        return;
    }

    if (ggml_is_contiguous(dst) && nb00 == ts) {
        char * out = (char *) dst->data;
        size_t id  = 0;
        for (int64_t i03 = 0; i03 < ne03; i03++) {
            for (int64_t i02 = 0; i02 < ne02; i02++) {
                id += rs * ir0;
                for (int64_t i01 = ir0; i01 < ir1; i01++) {
                    memcpy(out + id, src_row(src0, i01, i02, i03), rs);
                    id += rs;
                }
                id += rs * (ne01 - ir1);
            }
        }
        return;
    }

    each_unit_of_rows(src0, dst, units, ir0, ir1, [ts](char * out, const char * in) { copy_unit(out, in, ts); });
}

void ggml_compute_dup_from_f32(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const struct ggml_tensor * src0 = dst->src[0];

    GGML_ASSERT(ggml_nelements(dst) == ggml_nelements(src0));
    GGML_ASSERT(src0->type == GGML_TYPE_F32);

    // Whole rows go through the destination's row encoder (half precision
    // included); strided rows or a strided destination only to half.
    const bool by_rows = ggml_is_contiguous(dst) && src0->nb[0] == sizeof(float);
    ggml_from_float_t from_float = NULL;
    if (by_rows) {
        from_float = row_encoder(dst->type);
        GGML_ASSERT(src0->ne[0] % ggml_blck_size(dst->type) == 0);
    } else if (dst->type != GGML_TYPE_F16) {
        GGML_ASSERT(false);
    }

    if (params->type != GGML_TASK_TYPE_COMPUTE) {
        return;
    }

    if (!by_rows) {
        convert_values<float, ggml_fp16_t, narrow_f32>(params, dst);
        return;
    }

    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    const size_t  rs   = dst->nb[0] * (ne00 / ggml_blck_size(dst->type));

    int64_t ir0, ir1; // the thread's block of src0's dimension-1 rows
    kernel_block_split(ne01, params->ith, params->nth, &ir0, &ir1);
    if (ir0 >= ir1) {
        return;
    }

    char * out = (char *) dst->data;
    size_t id  = 0;
    for (int64_t i03 = 0; i03 < ne03; i03++) {
        for (int64_t i02 = 0; i02 < ne02; i02++) {
            id += rs * ir0;
            for (int64_t i01 = ir0; i01 < ir1; i01++) {
                from_float((const float *) src_row(src0, i01, i02, i03), out + id, ne00);
                id += rs;
            }
            id += rs * (ne01 - ir1);
        }
    }
}

void ggml_compute_dup_from_f16(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const struct ggml_tensor * src0 = dst->src[0];

    GGML_ASSERT(ggml_nelements(dst) == ggml_nelements(src0));
    GGML_ASSERT(src0->type == GGML_TYPE_F16);

    // Whole rows widen into F32 directly, or through the thread's scratch row
    // into the destination's row encoder; strided rows or a strided
    // destination only to F32.
    const bool by_rows = ggml_is_contiguous(dst) && src0->nb[0] == sizeof(ggml_fp16_t);
    ggml_from_float_t from_float = NULL;
    if (by_rows && dst->type != GGML_TYPE_F32) {
        from_float = row_encoder(dst->type);
        GGML_ASSERT(src0->ne[0] % ggml_blck_size(dst->type) == 0);
    } else if (!by_rows && dst->type != GGML_TYPE_F32) {
        GGML_ASSERT(false);
    }

    if (params->type != GGML_TASK_TYPE_COMPUTE) {
        return;
    }

    if (!by_rows) {
        convert_values<ggml_fp16_t, float, widen_f16>(params, dst);
        return;
    }

    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    const size_t  rs   = from_float ? dst->nb[0] * (ne00 / ggml_blck_size(dst->type)) : ne00 * sizeof(float);

    int64_t ir0, ir1; // the thread's block of src0's dimension-1 rows
    kernel_block_split(ne01, params->ith, params->nth, &ir0, &ir1);
    if (ir0 >= ir1) {
        return;
    }

    float * scratch = from_float ? kernel_scratch_row(params, ne00) : NULL;

    char * out = (char *) dst->data;
    size_t id  = 0;
    for (int64_t i03 = 0; i03 < ne03; i03++) {
        for (int64_t i02 = 0; i02 < ne02; i02++) {
            id += rs * ir0;
            for (int64_t i01 = ir0; i01 < ir1; i01++) {
                const ggml_fp16_t * row = (const ggml_fp16_t *) src_row(src0, i01, i02, i03);
                if (from_float) {
                    ggml_fp16_to_fp32_row(row, scratch, ne00);
                    from_float(scratch, out + id, ne00);
                } else {
                    ggml_fp16_to_fp32_row(row, (float *) (out + id), ne00);
                }
                id += rs;
            }
            id += rs * (ne01 - ir1);
        }
    }
}

void ggml_dup_dispatch(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const enum ggml_type src_type = dst->src[0]->type;
    if (src_type == dst->type) {
        ggml_compute_dup_same_type(params, dst);
    } else if (src_type == GGML_TYPE_F32) {
        ggml_compute_dup_from_f32(params, dst);
    } else if (src_type == GGML_TYPE_F16) {
        ggml_compute_dup_from_f16(params, dst);
    } else {
        GGML_ASSERT(false);
    }
}

} // namespace GGML_NS
