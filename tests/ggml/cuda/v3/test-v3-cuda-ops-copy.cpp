// The third-generation offload's copy and conversions against the v3 CPU,
// through the CPU kernel shim on a fake device: CPY between GPU-placed
// tensors in its six type pairs (a strided destination, four dimensions,
// the quantizing copies byte for byte), the to-F16/F32 conversions of every
// type that has one against the CPU's dequantizer, and the types without.

#include "v3-cuda-ops-fixture.h"

V3_CUDA_MACHINE();

namespace {

using namespace v3_cuda_ops;
using namespace ggml_v3_cuda;

// A tensor placed on the main device for the test's duration: the bytes of
// the tensor it views (or its own) copied into device memory, its record
// pointing at its own first byte there.
struct placed {
    ggml_v3_tensor * t;
    const ggml_v3_tensor * base;
    std::unique_ptr<device_buffer> mem;
    ggml_tensor_extra_gpu extra = {};
    explicit placed(ggml_v3_tensor * tensor) : t(tensor), base(tensor->view_src ? tensor->view_src : tensor) {
        mem = std::make_unique<device_buffer>(base->data, ggml_v3_nbytes(base));
        extra.data_device[g_main_device_v3] = (char *) mem->ptr + ((const char *) t->data - (const char *) base->data);
        t->backend = GGML_V3_BACKEND_GPU;
        t->extra = &extra;
    }
    ~placed() {
        t->backend = GGML_V3_BACKEND_CPU;
        t->extra = nullptr;
    }
    // The bytes of the tensor it views (or its own), read back.
    std::vector<uint8_t> base_bytes() const { return mem->read(ggml_v3_nbytes(base)); }
};

struct cpy_case {
    std::string name;
    // the source (filled) and the destination (a tensor or a view)
    std::function<std::pair<ggml_v3_tensor *, ggml_v3_tensor *>(ggml_v3_context *)> build;
};

void PrintTo(const cpy_case & c, std::ostream * os) { *os << c.name; }

class V3CudaCpy : public testing::TestWithParam<cpy_case> {};

// The destination's bytes after the v3 CPU's CPY and after the device's
// copy of the same values into the same prior bytes agree bit for bit.
TEST_P(V3CudaCpy, EqualsTheV3Cpu) {
    const cpy_case & c = GetParam();
    v3_ctx ctx;
    auto [src, dst] = c.build(ctx.ctx);
    std::mt19937 rng(11);
    encode(src, uniform_values(0, ggml_v3_nelements(src), rng));
    ggml_v3_tensor * base = dst->view_src ? dst->view_src : dst;
    memset(base->data, 0x5a, ggml_v3_nbytes(base));

    // the device's copy first, from the same prior destination bytes
    std::vector<uint8_t> gpu;
    {
        placed s(src);
        placed d(dst);
        ggml_cuda_fake::clear_call_log();
        ggml_v3_cuda_cpy(src, dst, nullptr);
        ASSERT_EQ(cudaGetLastError(), cudaSuccess);
        ASSERT_EQ(cudaStreamSynchronize(main_stream()), cudaSuccess);
        gpu = d.base_bytes();
    }

    ggml_v3_cgraph * gf = ggml_v3_new_graph(ctx.ctx);
    ggml_v3_build_forward_expand(gf, ggml_v3_cpy(ctx.ctx, src, dst));
    ggml_v3_graph_compute_with_ctx(ctx.ctx, gf, 2);
    const uint8_t * cpu = (const uint8_t *) base->data;
    ASSERT_EQ(gpu.size(), ggml_v3_nbytes(base));
    for (size_t i = 0; i < gpu.size(); ++i) {
        ASSERT_EQ(gpu[i], cpu[i]) << c.name << " at byte " << i;
    }
}

std::vector<cpy_case> cpy_cases() {
    std::vector<cpy_case> c;
    // a contiguous 100 x 4 tensor into the transpose of a 4 x 100 one:
    // element (i00, i01) lands at byte 16 i00 + 4 i01 (13 blocks of 32)
    c.push_back({ "f32_f32_transposed_dst", [](ggml_v3_context * ctx) {
                     ggml_v3_tensor * a = ggml_v3_new_tensor_2d(ctx, F32, 100, 4);
                     ggml_v3_tensor * b = ggml_v3_new_tensor_2d(ctx, F32, 4, 100);
                     return std::make_pair(a, ggml_v3_transpose(ctx, b));
                 } });
    c.push_back({ "f32_f16", [](ggml_v3_context * ctx) {
                     return std::make_pair(ggml_v3_new_tensor_3d(ctx, F32, 64, 5, 3),
                                           ggml_v3_new_tensor_3d(ctx, F16, 64, 5, 3));
                 } });
    // a permuted F16 source into a dense F16 destination
    c.push_back({ "f16_f16_permuted_src", [](ggml_v3_context * ctx) {
                     ggml_v3_tensor * a = ggml_v3_new_tensor_3d(ctx, F16, 8, 6, 5);
                     return std::make_pair(ggml_v3_permute(ctx, a, 0, 2, 1, 3), ggml_v3_new_tensor_3d(ctx, F16, 8, 5, 6));
                 } });
    // four dimensions, which the backend's copy kernel serves
    c.push_back({ "f32_f16_4d", [](ggml_v3_context * ctx) {
                     return std::make_pair(ggml_v3_new_tensor_4d(ctx, F32, 8, 3, 2, 3),
                                           ggml_v3_new_tensor_4d(ctx, F16, 8, 3, 2, 3));
                 } });
    // 96 values: 3 single-thread blocks; and rows of a matrix
    for (ggml_v3_type type : { GGML_V3_TYPE_Q8_0, GGML_V3_TYPE_Q4_0, GGML_V3_TYPE_Q4_1 }) {
        c.push_back({ std::string("f32_") + ggml_v3_type_name(type) + "_96", [type](ggml_v3_context * ctx) {
                         return std::make_pair(ggml_v3_new_tensor_1d(ctx, F32, 96), ggml_v3_new_tensor_1d(ctx, type, 96));
                     } });
        c.push_back({ std::string("f32_") + ggml_v3_type_name(type) + "_rows", [type](ggml_v3_context * ctx) {
                         return std::make_pair(ggml_v3_new_tensor_2d(ctx, F32, 64, 5),
                                               ggml_v3_new_tensor_2d(ctx, type, 64, 5));
                     } });
    }
    return c;
}

INSTANTIATE_TEST_SUITE_P(Pairs, V3CudaCpy, testing::ValuesIn(cpy_cases()),
                         [](const testing::TestParamInfo<cpy_case> & p) { return p.param.name; });

// --- conversions ---

// Every type with a converter: the device's F32 values equal the CPU's
// dequantizer, its F16 values those rounded to half, for 512 values.
TEST(V3CudaConvert, EqualsTheCpuDequantizer) {
    const ggml_v3_type types[] = { GGML_V3_TYPE_F32,  GGML_V3_TYPE_F16,  GGML_V3_TYPE_Q4_0, GGML_V3_TYPE_Q4_1,
                                   GGML_V3_TYPE_Q5_0, GGML_V3_TYPE_Q5_1, GGML_V3_TYPE_Q8_0, GGML_V3_TYPE_Q2_K,
                                   GGML_V3_TYPE_Q3_K, GGML_V3_TYPE_Q4_K, GGML_V3_TYPE_Q5_K, GGML_V3_TYPE_Q6_K };
    constexpr int k = 512;
    for (ggml_v3_type type : types) {
        SCOPED_TRACE(ggml_v3_type_name(type));
        v3_ctx ctx(1 << 20);
        ggml_v3_tensor * t = ggml_v3_new_tensor_1d(ctx.ctx, type, k);
        std::mt19937 rng(3);
        encode(t, uniform_values(0, k, rng));
        const std::vector<float> want = decode(t, t->data);
        device_buffer x(t->data, ggml_v3_nbytes(t));

        to_fp32_cuda_t to_f32 = ggml_v3_get_to_fp32_cuda(type);
        ASSERT_EQ(to_f32 == nullptr, type == GGML_V3_TYPE_F32);
        if (to_f32) {
            device_buffer y(k * sizeof(float));
            to_f32(x.ptr, (float *) y.ptr, k, main_stream());
            ASSERT_EQ(cudaStreamSynchronize(main_stream()), cudaSuccess);
            const std::vector<uint8_t> got = y.read(k * sizeof(float));
            expect_agree("to_fp32", std::vector<float>((const float *) got.data(), (const float *) got.data() + k), want,
                         agreement::bits, 0.0f);
        }
        to_fp16_cuda_t to_f16 = ggml_v3_get_to_fp16_cuda(type);
        ASSERT_EQ(to_f16 == nullptr, type == GGML_V3_TYPE_F16);
        if (to_f16) {
            device_buffer y(k * sizeof(ggml_v3_fp16_t));
            to_f16(x.ptr, (half *) y.ptr, k, main_stream());
            ASSERT_EQ(cudaStreamSynchronize(main_stream()), cudaSuccess);
            const std::vector<uint8_t> got = y.read(k * sizeof(ggml_v3_fp16_t));
            std::vector<float> got_f(k), want_h(k);
            ggml_v3_fp16_to_fp32_row((const ggml_v3_fp16_t *) got.data(), got_f.data(), k);
            for (int i = 0; i < k; ++i) {
                want_h[i] = ggml_v3_fp16_to_fp32(ggml_v3_fp32_to_fp16(want[i]));
            }
            expect_agree("to_fp16", got_f, want_h, agreement::bits, 0.0f);
        }
    }
}

TEST(V3CudaConvert, TypesWithoutConverter) {
    for (ggml_v3_type type : { GGML_V3_TYPE_Q8_1, GGML_V3_TYPE_Q8_K, GGML_V3_TYPE_IQ2_XXS, GGML_V3_TYPE_IQ2_XS,
                               GGML_V3_TYPE_I8, GGML_V3_TYPE_I16, GGML_V3_TYPE_I32 }) {
        EXPECT_EQ(ggml_v3_get_to_fp16_cuda(type), nullptr) << ggml_v3_type_name(type);
        EXPECT_EQ(ggml_v3_get_to_fp32_cuda(type), nullptr) << ggml_v3_type_name(type);
    }
}

} // namespace
