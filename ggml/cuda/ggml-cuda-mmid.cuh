#pragma once

// The expert product (MUL_MAT_ID) that the CUDA backend and the v3 offload
// share: the host reads the expert ids once; when each token's activations
// are one column it runs one product per (token, slot), otherwise it
// gathers the rows of each chosen expert into one batch, runs one product
// for it and scatters the results back.
//
// The template works through a per-call adapter A of its generation (each
// generation's expert-product file defines one):
//   generation                  the generation adapter (assertions)
//   tensor                      its tensor record
//   src1, ids                   the operands
//   host_ids                    the ids as the host read them
//   n_as, first_slot, n_slots   the experts, and the id slots each token
//                               routes by
//   check_every_id              every id read while counting is asserted
//                               to name an expert
//   per_column()                the one-product-per-(token, slot) form
//   multiply_column(t, s, e)    token t's slot s through expert e
//   begin_gathered()            the gather and result blocks, with the
//                               stand-in records src1_row and dst_row
//                               pointing at them
//   batch(a, e, n)              a scope that gathers expert e's n rows on
//                               construction; scatter() puts the results
//                               back
//   multiply(e)                 expert e times the stand-in records
//   finish()                    what follows the last product

#include "ggml-cuda-generation.cuh"

#include <cstdint>
#include <cstring>
#include <vector>

namespace ggml_cuda_gen {

// The expert ids as the host holds them: the int32 of token t in slot s at
// t nb1 + s nb0 bytes.
struct expert_ids {
    std::vector<char> bytes;
    size_t nb0 = 0;
    size_t nb1 = 0;

    int32_t at(int64_t token, int64_t slot) const {
        int32_t id;
        memcpy(&id, bytes.data() + token * nb1 + slot * nb0, sizeof(id));
        return id;
    }
};

// Shapes the stand-in records of a batch of n gathered rows: src1's of nb11
// bytes and the result's of nb1 bytes, dense.
template <typename T> void shape_gathered(T & src1_row, T & dst_row, int64_t n, size_t nb11, size_t nb1) {
    src1_row.ne[1] = n;
    src1_row.nb[1] = nb11;
    src1_row.nb[2] = n * nb11;
    src1_row.nb[3] = n * nb11;
    dst_row.ne[1] = n;
    dst_row.nb[1] = nb1;
    dst_row.nb[2] = n * nb1;
    dst_row.nb[3] = n * nb1;
}

template <typename A> void mul_mat_id(A & a) {
    using G = typename A::generation;
    const int64_t n_tokens = a.ids->ne[1];
    const int64_t n_as = a.n_as;
    auto expert_at = [&](int64_t token, int64_t s) { return a.host_ids.at(token, a.first_slot + s); };

    if (a.per_column()) {
        for (int64_t token = 0; token < n_tokens; ++token) {
            for (int64_t s = 0; s < a.n_slots; ++s) {
                const int32_t expert = expert_at(token, s);
                GGML_CUDA_GEN_ASSERT(G, expert >= 0 && expert < n_as);
                a.multiply_column(token, a.first_slot + s, expert);
            }
        }
        a.finish();
        return;
    }

    a.begin_gathered();
    // the gathered rows of one expert must fit the block of src1's rows
    const int64_t gathered_capacity = G::nelements(a.src1) / a.src1->ne[0];
    for (int32_t expert = 0; expert < n_as; ++expert) {
        int64_t num_src1_rows = 0;
        for (int64_t token = 0; token < n_tokens; ++token) {
            for (int64_t s = 0; s < a.n_slots; ++s) {
                const int32_t row_id = expert_at(token, s);
                if (A::check_every_id) {
                    GGML_CUDA_GEN_ASSERT(G, row_id >= 0 && row_id < n_as);
                }
                num_src1_rows += row_id == expert ? 1 : 0;
            }
        }
        if (num_src1_rows == 0) {
            continue;
        }
        GGML_CUDA_GEN_ASSERT(G, num_src1_rows <= gathered_capacity);

        typename A::batch batch(a, expert, num_src1_rows);
        shape_gathered(a.src1_row, a.dst_row, num_src1_rows, a.src1->nb[1], a.dst->nb[1]);
        a.multiply(expert);
        batch.scatter();
    }
    a.finish();
}

} // namespace ggml_cuda_gen
