// The matrix-product dispatch as a decision table: (weight type, layout,
// columns, devices' compute capabilities, split, mmq switch) to the family
// that computes the product; and the setting a split weight gives.

#include "cuda-host-fixture.h"

#include "ggml-backend-impl.h"
#include "ggml-cuda-matmul.cuh"
#include "ggml-cuda.h"

#include <string>
#include <vector>

CUDA_HOST_MACHINE();

namespace {

using namespace cuda_host;
using way = ggml_cuda::ggml_cuda_mul_mat_way;

enum class layout { plain, permuted, strided, batched4 };

struct choice_case {
    std::string name;
    ggml_type type;
    int64_t ne00;
    int64_t ncols;
    layout lay;
    int min_cc;
    bool any_cc610;
    bool split;
    bool mmq_flag;
    way want;
};

// The operands of a product of a weight of `c.type` with `c.ncols` F32
// columns in the case's layout.
struct operands {
    ggml_context * ctx;
    ggml_tensor * src0;
    ggml_tensor * src1;
    ggml_tensor * dst;
};

operands make_operands(const choice_case & c) {
    ggml_init_params params = { 16 * ggml_tensor_overhead(), nullptr, true };
    operands o;
    o.ctx = ggml_init(params);
    switch (c.lay) {
    case layout::plain:
        o.src0 = ggml_new_tensor_2d(o.ctx, c.type, c.ne00, 64);
        o.src1 = ggml_new_tensor_2d(o.ctx, GGML_TYPE_F32, c.ne00, c.ncols);
        break;
    case layout::permuted:
        // as attention's K x Q: both with dims 1 and 2 swapped
        o.src0 = ggml_permute(o.ctx, ggml_new_tensor_3d(o.ctx, c.type, c.ne00, 4, 64), 0, 2, 1, 3);
        o.src1 = ggml_permute(o.ctx, ggml_new_tensor_3d(o.ctx, GGML_TYPE_F32, c.ne00, 4, c.ncols), 0, 2, 1, 3);
        break;
    case layout::strided:
        // a view of every other row
        o.src0 = ggml_view_2d(o.ctx, ggml_new_tensor_2d(o.ctx, c.type, c.ne00, 128), c.ne00, 64,
                              2 * ggml_row_size(c.type, c.ne00), 0);
        o.src1 = ggml_new_tensor_2d(o.ctx, GGML_TYPE_F32, c.ne00, c.ncols);
        break;
    case layout::batched4:
        o.src0 = ggml_new_tensor_3d(o.ctx, c.type, c.ne00, 64, 4);
        o.src1 = ggml_new_tensor_3d(o.ctx, GGML_TYPE_F32, c.ne00, c.ncols, 4);
        break;
    }
    o.dst = ggml_mul_mat(o.ctx, o.src0, o.src1);
    return o;
}

void PrintTo(const choice_case & c, std::ostream * os) { *os << c.name; }

class CudaDispatch : public CudaHost, public testing::WithParamInterface<choice_case> {};

TEST_P(CudaDispatch, ChoosesTheFamily) {
    const choice_case & c = GetParam();
    operands o = make_operands(c);
    const ggml_cuda::ggml_cuda_mul_mat_setting s = { c.split, c.min_cc, c.any_cc610, c.mmq_flag };
    EXPECT_EQ((int) ggml_cuda::ggml_cuda_mul_mat_choice(o.src0, o.src1, o.dst, s), (int) c.want);
    ggml_free(o.ctx);
}

const int cc_none = 1 << 30; // the setting of a split with no device

std::vector<choice_case> choice_cases() {
    const ggml_type q4_0 = GGML_TYPE_Q4_0;
    const ggml_type f16 = GGML_TYPE_F16;
    return {
        // one device of cc 8.6, switch clear
        { "q4_0_1col_860", q4_0, 256, 1, layout::plain, 860, false, false, false, way::mmvq },
        { "q4_0_8col_860", q4_0, 256, 8, layout::plain, 860, false, false, false, way::mmvq },
        { "q4_0_9col_860", q4_0, 256, 9, layout::plain, 860, false, false, false, way::mmq },
        { "q4_0_32col_860", q4_0, 256, 32, layout::plain, 860, false, false, false, way::mmq },
        { "q4_0_33col_860", q4_0, 256, 33, layout::plain, 860, false, false, false, way::cublas },
        { "iq2_xs_1col_860", GGML_TYPE_IQ2_XS, 256, 1, layout::plain, 860, false, false, false, way::mmvq },
        { "iq2_xs_9col_860", GGML_TYPE_IQ2_XS, 256, 9, layout::plain, 860, false, false, false, way::cublas },
        { "iq2_xs_64col_860", GGML_TYPE_IQ2_XS, 256, 64, layout::plain, 860, false, false, false, way::cublas },
        { "f32_1col_860", GGML_TYPE_F32, 256, 1, layout::plain, 860, false, false, false, way::cublas },
        { "f16_1col_860", f16, 256, 1, layout::plain, 860, false, false, false, way::dmmv },
        // the switch set: mmq for every batch above 8
        { "q4_0_9col_flag", q4_0, 256, 9, layout::plain, 860, false, false, true, way::mmq },
        { "q4_0_33col_flag", q4_0, 256, 33, layout::plain, 860, false, false, true, way::mmq },
        { "q4_0_512col_flag", q4_0, 256, 512, layout::plain, 860, false, false, true, way::mmq },
        { "q4_0_8col_flag", q4_0, 256, 8, layout::plain, 860, false, false, true, way::mmvq },
        // cc 6.1, slow fp16: mmq for every batch above 8 of its ten types,
        // and the two vector kernels for one column of F16
        { "q4_K_100col_610", GGML_TYPE_Q4_K, 256, 100, layout::plain, 610, true, false, false, way::mmq },
        { "q6_K_4096col_610", GGML_TYPE_Q6_K, 256, 4096, layout::plain, 610, true, false, false, way::mmq },
        { "iq4_nl_100col_610", GGML_TYPE_IQ4_NL, 256, 100, layout::plain, 610, true, false, false, way::cublas },
        { "f16_permuted_1col_610", f16, 256, 1, layout::permuted, 610, true, false, false, way::vec_p021 },
        { "f16_strided_1col_610", f16, 256, 1, layout::strided, 610, true, false, false, way::vec_nc },
        // on cc 8.6 fp16 is fast: no vector kernels, the permuted pair is
        // batched (src1 holds 4 matrices), the strided one goes to dmmv
        { "f16_permuted_1col_860", f16, 256, 1, layout::permuted, 860, false, false, false, way::batched_cublas },
        { "f16_strided_1col_860", f16, 256, 1, layout::strided, 860, false, false, false, way::dmmv },
        // a split weight never takes the vector kernels or batched cuBLAS
        { "f16_permuted_1col_610_split", f16, 256, 1, layout::permuted, 610, true, true, false, way::dmmv },
        { "f16_batched_7col_860_split", f16, 256, 7, layout::batched4, 860, false, true, false, way::cublas },
        // split over 6.1 and 8.6: fp16 slow for the whole product
        { "q4_K_9col_610_860_split", GGML_TYPE_Q4_K, 256, 9, layout::plain, 610, true, true, false, way::mmq },
        { "q4_K_300col_610_860_split", GGML_TYPE_Q4_K, 256, 300, layout::plain, 610, true, true, false, way::mmq },
        // cc 5.2: no integer dot products
        { "q8_0_1col_520", GGML_TYPE_Q8_0, 256, 1, layout::plain, 520, false, false, false, way::dmmv },
        { "f16_ne00_48_1col_520", f16, 48, 1, layout::plain, 520, false, false, false, way::cublas },
        { "q8_0_2col_520", GGML_TYPE_Q8_0, 256, 2, layout::plain, 520, false, false, false, way::cublas },
        // F16 weight, 4 matrices of 7 columns
        { "f16_batched_7col_860", f16, 256, 7, layout::batched4, 860, false, false, false, way::batched_cublas },
        { "f16_batched_7col_610", f16, 256, 7, layout::batched4, 610, true, false, false, way::cublas },
        // a split without devices holding rows (min_cc stays the largest int)
        { "q4_0_1col_no_device", q4_0, 256, 1, layout::plain, cc_none, false, true, false, way::mmvq },
    };
}

INSTANTIATE_TEST_SUITE_P(Table, CudaDispatch, testing::ValuesIn(choice_cases()),
                         [](const testing::TestParamInfo<choice_case> & i) { return i.param.name; });

// The devices that take part in a split weight's product: only those that
// hold rows lower min_cc (the fake devices are 8.6 and 7.5).
TEST_F(CudaHost, SplitSettingCountsOnlyDevicesWithRows) {
    const struct {
        float shares[2];
        int min_cc;
    } cases[] = { { { 1, 0 }, 860 }, { { 0, 1 }, 750 }, { { 1, 1 }, 750 } };
    ggml_backend_t cuda = ggml_backend_cuda_init(0);
    ggml_cuda::ggml_backend_cuda_context & ctx = *static_cast<ggml_cuda::ggml_backend_cuda_context *>(cuda->context);
    for (const auto & c : cases) {
        float shares[16] = { c.shares[0], c.shares[1] };
        ggml_init_params params = { 4 * ggml_tensor_overhead(), nullptr, true };
        ggml_context * g = ggml_init(params);
        ggml_tensor * w = ggml_new_tensor_2d(g, GGML_TYPE_F32, 32, 64);
        ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors_from_buft(g, ggml_backend_cuda_split_buffer_type(shares));
        const ggml_cuda::ggml_cuda_mul_mat_setting s = ggml_cuda::ggml_cuda_mul_mat_setting_of(ctx, w);
        EXPECT_TRUE(s.split);
        EXPECT_EQ(s.min_cc, c.min_cc) << c.shares[0] << ":" << c.shares[1];
        EXPECT_FALSE(s.any_cc610);
        ggml_backend_buffer_free(buf);
        ggml_free(g);
    }
    // not split: the context's device
    ggml_init_params params = { 4 * ggml_tensor_overhead(), nullptr, true };
    ggml_context * g = ggml_init(params);
    ggml_tensor * w = ggml_new_tensor_2d(g, GGML_TYPE_F32, 32, 64);
    const ggml_cuda::ggml_cuda_mul_mat_setting s = ggml_cuda::ggml_cuda_mul_mat_setting_of(ctx, w);
    EXPECT_FALSE(s.split);
    EXPECT_EQ(s.min_cc, 860);
    ggml_free(g);
    ggml_backend_free(cuda);
}

// What the support query takes: the families for the types they serve; the
// rest goes to the CPU.
TEST_F(CudaHost, SupportFollowsTheFamiliesBuilt) {
    const struct {
        ggml_type type;
        int64_t ncols;
        bool supported;
    } cases[] = {
        { GGML_TYPE_Q4_0, 1, true },     // mmvq
        { GGML_TYPE_Q4_0, 16, true },    // mmq
        { GGML_TYPE_Q4_0, 64, true },    // cuBLAS
        { GGML_TYPE_IQ4_XS, 8, true },   // mmvq
        { GGML_TYPE_IQ2_XS, 1, false },  // a lattice type: no kernel
        { GGML_TYPE_IQ2_XS, 64, false }, // nor a converter
        { GGML_TYPE_F32, 1, true },      // cuBLAS
        { GGML_TYPE_F16, 1, true },      // dmmv
        { GGML_TYPE_F16, 64, true },     // cuBLAS
    };
    ggml_backend_t cuda = ggml_backend_cuda_init(0);
    for (const auto & c : cases) {
        ggml_init_params params = { 4 * ggml_tensor_overhead(), nullptr, true };
        ggml_context * g = ggml_init(params);
        ggml_tensor * out = ggml_mul_mat(g, ggml_new_tensor_2d(g, c.type, 256, 64),
                                         ggml_new_tensor_2d(g, GGML_TYPE_F32, 256, c.ncols));
        EXPECT_EQ(ggml_backend_supports_op(cuda, out), c.supported) << ggml_type_name(c.type) << " " << c.ncols;
        ggml_free(g);
    }
    ggml_backend_free(cuda);
}

} // namespace
