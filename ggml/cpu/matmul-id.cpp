// MUL_MAT_ID of the current generation: the experts stacked in one tensor
// (src0 [ne00, ne01, n_as]), src1 the rows of each (slot, token), src2 the
// I32 expert ids [n_ids, n_tokens]. INIT gathers each expert's rows into a
// map; COMPUTE multiplies them in the tiles MUL_MAT uses.

#include "matmul-tiles.h"

namespace GGML_NS {

// Converted rows padded to 8 bytes, then n_as row counts and n_as maps of
// room for ne12 rows each.
size_t work_mul_mat_id(const struct ggml_tensor * node, size_t) {
    const struct ggml_tensor * src1 = node->src[1];
    const enum ggml_type vdt = type_traits(node->src[0]->type).vec_dot_type;
    const size_t converted = src1->type != vdt ? ggml_row_size(vdt, ggml_nelements(src1)) : 0;
    const size_t n_as = (size_t) node->src[0]->ne[2];
    return GGML_PAD(converted, sizeof(int64_t)) + sizeof(int64_t) * n_as + sizeof(int64_t) * n_as * (size_t) src1->ne[2];
}

namespace {

// One entry of MUL_MAT_ID's row map: dst column (slot, token).
struct mmid_row {
    int32_t slot;
    int32_t token;
};

} // namespace

void ggml_compute_mul_mat_id(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const ggml_tensor * src0 = dst->src[0];
    const ggml_tensor * src1 = dst->src[1];
    const ggml_tensor * ids  = dst->src[2];
    const mm_shape s(dst);

    const enum ggml_type type = src0->type;
    const ggml_vec_dot_t vec_dot      = type_traits(type).vec_dot;
    const enum ggml_type vec_dot_type = type_traits(type).vec_dot_type;

    const int64_t ne11 = s.ne11, ne12 = s.ne12;
    const size_t  nb1 = s.nb1, nb2 = s.nb2;

    mm_check_strides(s, type, src1);

    const int n_ids = (int) ids->ne[0];
    const int n_as  = (int) s.ne02;

    const mm_id_work w(params, src1, vec_dot_type);
    const size_t conv_size = w.conv_size;
    int64_t *  matrix_row_counts = w.counts;
    mmid_row * matrix_rows       = (mmid_row *) (matrix_row_counts + n_as);

    if (params->type == GGML_TASK_TYPE_INIT) {
        if (params->ith != 0) {
            return;
        }
        GGML_ASSERT(ids->type == GGML_TYPE_I32);
        GGML_ASSERT(params->wsize >= conv_size + sizeof(int64_t) * n_as + sizeof(mmid_row) * n_as * ne12);
        w.start(src1, vec_dot_type, n_as);

        // Each expert's list has room for ne12 entries, one per token: an id
        // out of range, or a token choosing one expert twice, would run past
        // it.
        for (int64_t t = 0; t < ids->ne[1]; ++t) {
            for (int si = 0; si < n_ids; ++si) {
                const int32_t e = *(const int32_t *) ((const char *) ids->data + t * ids->nb[1] + si * ids->nb[0]);
                GGML_ASSERT(e >= 0 && e < n_as);
                const int64_t c = matrix_row_counts[e];
                GGML_ASSERT(c == 0 || matrix_rows[e * ne12 + c - 1].token != t);
                GGML_ASSERT(c < ne12);
                matrix_rows[e * ne12 + c] = { (int32_t) si, (int32_t) t };
                matrix_row_counts[e] = c + 1;
            }
        }
        return;
    }

    if (params->type == GGML_TASK_TYPE_FINALIZE) {
        return;
    }

    GGML_ASSERT(vec_dot != NULL);

    w.each_matrix(src1, n_as, [&](int e, int64_t cne1, const char * rdata, bool dense) {
        const char * src0_cur = (const char *) src0->data + e * s.nb02;

        const mm_split sp(s.ne01, cne1, params->ith, params->nth);
        if (sp.empty()) {
            return;
        }

        mm_tiles(sp, vec_dot, s.ne00, s.nb01, [&](int64_t ir1) {
            const mmid_row row = matrix_rows[e * ne12 + ir1];
            const int64_t  i11 = row.slot % ne11;
            const int64_t  i12 = row.token;
            const char * src1_col = dense
                ? rdata + (i11 + i12 * ne11) * w.row_size
                : rdata + i11 * s.nb11 + i12 * s.nb12;
            return mm_column{ src0_cur, src1_col, (char *) dst->data + row.slot * nb1 + i12 * nb2 };
        });
    });
}

} // namespace GGML_NS
