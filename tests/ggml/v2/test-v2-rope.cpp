// The second generation's ROPE against a float32 numpy model of its rule
// (the first n_dims values of a row, or of a head in the NeoX layout, turn;
// the rest and the skipped rows keep src0's values), ROPE_BACK undoing it,
// and the ALiBi slopes for 8 and 12 heads.

#include "test-oracle.h"
#include "test-v2-util.h"

#include "ggml-v2-graph.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

using namespace lantern_test;

namespace {

void compute(ggml_v2_context * ctx, ggml_v2_tensor * out, int n_threads) {
    ggml_v2_cgraph gf = ggml_v2_build_forward(out);
    gf.n_threads = n_threads;
    ggml_v2_graph_compute(ctx, &gf);
}

struct rope_case_t {
    int ne0, ne1, ne2, n_past, n_dims, mode;
};

TEST(V2Rope, ModesMatchTheFloat32ModelAndRopeBackUndoesThem) {
    const char * path = LANTERN_V2_TESTS_DIR "/v2_rope_oracle.py";
    std::ifstream f(path);
    LANTERN_ASSERT_ORACLE(f.good(), path);
    const std::string script((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const rope_case_t cases[] = {
        { 8, 2, 4, 2, 4, 0 },  // normal, the second half of each row passes through
        { 8, 3, 3, 0, 8, 0 },  // normal over the whole row
        { 12, 2, 3, 5, 8, 2 }, // NeoX: pairs (k, k + 4) of the first 8, the tail of 4 kept
        { 8, 2, 5, 3, 8, 1 },  // positions from the index: rows 0..2 skipped
        { 10, 2, 4, 1, 6, 3 }, // both bits
    };
    for (const rope_case_t & c : cases) {
        SCOPED_TRACE("mode " + std::to_string(c.mode) + " n_dims " + std::to_string(c.n_dims));
        const size_t n = (size_t) c.ne0 * c.ne1 * c.ne2;
        const std::vector<float> xv = random_values(n, 70 + c.mode);
        std::vector<uint8_t> input(24);
        const int32_t head[6] = { c.ne0, c.ne1, c.ne2, c.n_past, c.n_dims, c.mode };
        memcpy(input.data(), head, sizeof(head));
        input.insert(input.end(), (const uint8_t *) xv.data(), (const uint8_t *) (xv.data() + n));
        const std::vector<float> want = run_python_as<float>(script, input.data(), input.size());
        ASSERT_EQ(want.size(), n);

        v2_context ctx(4 << 20);
        ggml_v2_tensor * x = v2_f32(ctx, { c.ne0, c.ne1, c.ne2 }, xv);
        ggml_v2_tensor * y = ggml_v2_rope(ctx, x, c.n_past, c.n_dims, c.mode); // a fresh result
        memset(y->data, 0x7f, ggml_v2_nbytes(y));
        compute(ctx, y, 3);
        const float * got = (const float *) y->data;
        for (size_t i = 0; i < n; i++) {
            ASSERT_EQ(got[i], want[i]) << "element " << i;
        }
        ggml_v2_tensor * back = ggml_v2_rope_back(ctx, y, c.n_past, c.n_dims, c.mode);
        compute(ctx, back, 2);
        for (size_t i = 0; i < n; i++) {
            ASSERT_NEAR(((float *) back->data)[i], xv[i], 2e-6f * (1.0f + (float) (c.n_past + c.ne2))) << i;
        }
        // in place, as the runtimes call it: the same values
        ggml_v2_tensor * x2 = v2_f32(ctx, { c.ne0, c.ne1, c.ne2 }, xv);
        compute(ctx, ggml_v2_rope_inplace(ctx, x2, c.n_past, c.n_dims, c.mode), 4);
        EXPECT_EQ(0, memcmp(x2->data, want.data(), n * sizeof(float)));
    }
}

TEST(V2Rope, HalfPrecisionRowsTurnAndTurnBack) {
    v2_context ctx(1 << 20);
    const std::vector<float> xv = random_values(8 * 2 * 3, 77);
    ggml_v2_tensor * x = ggml_v2_new_tensor_3d(ctx, GGML_V2_TYPE_F16, 8, 2, 3);
    ggml_v2_fp32_to_fp16_row(xv.data(), (ggml_v2_fp16_t *) x->data, xv.size());
    ggml_v2_tensor * back = ggml_v2_rope_back(ctx, ggml_v2_rope(ctx, x, 4, 8, 0), 4, 8, 0);
    compute(ctx, back, 2);
    for (size_t i = 0; i < xv.size(); i++) {
        EXPECT_NEAR(ggml_v2_fp16_to_fp32(((ggml_v2_fp16_t *) back->data)[i]),
                    ggml_v2_fp16_to_fp32(((ggml_v2_fp16_t *) x->data)[i]), 8e-3f) << i;
    }
}

TEST(V2Alibi, SlopesForEightAndTwelveHeads) {
    for (int n_head : { 8, 12 }) {
        SCOPED_TRACE(n_head);
        v2_context ctx(1 << 20);
        const int ne0 = 5, ne1 = 3;
        ggml_v2_tensor * x = ggml_v2_new_tensor_3d(ctx, GGML_V2_TYPE_F32, ne0, ne1, n_head);
        ggml_v2_set_f32(x, 1.0f);
        compute(ctx, ggml_v2_alibi(ctx, x, 0, n_head), 4);
        for (int k = 0; k < n_head; k++) {
            // 2^-(k+1) for the first eight heads, then 2^-0.5, 2^-1.5, ...
            const double slope = k < 8 ? std::ldexp(1.0, -(k + 1)) : std::pow(2.0, -0.5 - (k - 8));
            for (int j = 0; j < ne1; j++) {
                for (int i = 0; i < ne0; i++) {
                    const float got = ((float *) x->data)[(k * ne1 + j) * ne0 + i];
                    EXPECT_NEAR(got, 1.0 + i * slope, 1e-6) << k << "," << j << "," << i;
                }
            }
        }
    }
}

} // namespace
