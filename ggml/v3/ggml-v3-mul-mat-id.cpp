// MUL_MAT_ID of the third generation: sources ids, b and the candidate
// matrices as[0..n_as-1], parameter words {id, n_as}. Written against the
// shared kernel interface and compiled under the v3 names, as the shared
// sources are (ggml/v3/CMakeLists.txt).

#include "matmul-tiles.h"

#include <sched.h>

namespace GGML_NS {

// Converted rows padded to 8 bytes, then n_as counts and n_as lists of ne11
// row numbers.
size_t work_mul_mat_id(const struct ggml_tensor * node, size_t) {
    const struct ggml_tensor * src1 = node->src[1];
    const enum ggml_type vdt = type_traits(node->src[2]->type).vec_dot_type;
    const size_t converted = src1->type != vdt ? ggml_row_size(vdt, ggml_nelements(src1)) : 0;
    const size_t n_as = (size_t) get_op_params_i32(node, 1);
    return GGML_PAD(converted, sizeof(int64_t)) + sizeof(int64_t) * n_as * (1 + (size_t) src1->ne[1]);
}

// Column id of ids row i11 picks the matrix for row i11 of b. Behind the
// converted rows (padded to 8 bytes) the work buffer keeps n_as int64 row
// counts and n_as lists of ne11 int64 row numbers, each list in the order
// of the rows.
void ggml_compute_mul_mat_id(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const ggml_tensor * ids  = dst->src[0];
    const ggml_tensor * src1 = dst->src[1];
    const ggml_tensor * src0 = dst->src[2];

    const int32_t id   = get_op_params_i32(dst, 0);
    const int32_t n_as = get_op_params_i32(dst, 1);
    GGML_ASSERT(n_as >= 1 && n_as <= GGML_MAX_SRC - 2 && id >= 0 && id < ids->ne[0]);
    GGML_ASSERT(ids->type == GGML_TYPE_I32 && ids->ne[1] == src1->ne[1]);

    const mm_shape s(src0, src1, dst);
    const int64_t ne00 = s.ne00, ne01 = s.ne01, ne02 = s.ne02, ne03 = s.ne03;
    const size_t  nb01 = s.nb01, nb02 = s.nb02, nb03 = s.nb03;
    const int64_t ne11 = s.ne11, ne12 = s.ne12, ne13 = s.ne13;
    const size_t  nb11 = s.nb11, nb12 = s.nb12, nb13 = s.nb13;
    const size_t  nb1 = s.nb1, nb2 = s.nb2, nb3 = s.nb3;

    const enum ggml_type type = src0->type;

    const ggml_vec_dot_t vec_dot      = type_traits(type).vec_dot;
    const enum ggml_type vec_dot_type = type_traits(type).vec_dot_type;

    mm_check_product(s, type, src1);

    // every candidate has as[0]'s shape and type (the constructor's check)
    for (int a = 1; a < n_as; ++a) {
        GGML_ASSERT(dst->src[a + 2] != NULL && dst->src[a + 2]->type == type &&
                    ggml_are_same_shape(dst->src[a + 2], src0));
    }

    const int64_t r2 = ne12 / ne02;
    const int64_t r3 = ne13 / ne03;

    const mm_id_work w(params, src1, vec_dot_type);
    const size_t conv_size = w.conv_size;
    int64_t *    counts    = w.counts;
    int64_t *    rows      = counts + n_as;

    if (params->type == GGML_TASK_TYPE_INIT) {
        if (params->ith != 0) {
            return;
        }
        GGML_ASSERT(params->wsize >= conv_size + sizeof(int64_t) * (size_t) n_as * (size_t) (1 + ne11));
        w.start(src1, vec_dot_type, n_as);
        for (int64_t i01 = 0; i01 < ids->ne[1]; ++i01) {
            const int32_t row_id = *(const int32_t *) ((const char *) ids->data + i01 * ids->nb[1] + id * ids->nb[0]);
            GGML_ASSERT(row_id >= 0 && row_id < n_as);
            rows[row_id * ne11 + counts[row_id]] = i01;
            counts[row_id] += 1;
        }
        return;
    }

    if (params->type == GGML_TASK_TYPE_FINALIZE) {
        return;
    }

    GGML_ASSERT(vec_dot != NULL);

    w.each_matrix(src1, n_as, [&](int cur_a, int64_t cne1, const char * rdata, bool dense) {
        const ggml_tensor * src0_cur = dst->src[cur_a + 2];
        imatrix_collect(params, src0_cur, src1);

        const mm_split sp(ne01, cne1 * ne12 * ne13, params->ith, params->nth);
        if (sp.empty()) {
            sched_yield();
            return;
        }

        mm_tiles(sp, vec_dot, ne00, nb01, [&](int64_t ir1) {
            const int64_t i13 = ir1 / (ne12 * cne1);
            const int64_t i12 = (ir1 - i13 * ne12 * cne1) / cne1;
            const int64_t i11 = rows[cur_a * ne11 + (ir1 - i13 * ne12 * cne1 - i12 * cne1)];
            const char * src1_col = dense
                ? rdata + (i11 + i12 * ne11 + i13 * ne12 * ne11) * w.row_size
                : rdata + i11 * nb11 + i12 * nb12 + i13 * nb13;
            return mm_column{ (const char *) src0_cur->data + i12 / r2 * nb02 + i13 / r3 * nb03, src1_col,
                              (char *) dst->data + i11 * nb1 + i12 * nb2 + i13 * nb3 };
        });
    });
}

} // namespace GGML_NS
