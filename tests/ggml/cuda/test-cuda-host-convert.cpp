// The conversions to F16 and F32 against the CPU's row dequantizers, bit for
// bit, run through the CPU kernel shim: every type with a converter, the
// partial CUDA blocks of each launch geometry, the q8_0 fast path with and
// without its tail, and the types without a converter.

#include "cuda-host-fixture.h"

#include "ggml-cuda-ops.cuh"

#include "ggml.h"

#include <cstring>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

CUDA_HOST_MACHINE();

namespace {

using namespace cuda_host;

struct convert_case {
    ggml_type type;
    int64_t k;
};

std::string case_name(const convert_case & c) {
    return std::string(ggml_type_name(c.type)) + "_" + std::to_string(c.k);
}

// k values of `type` quantized from random floats (raw values for F32 and F16).
std::vector<uint8_t> source_bytes(ggml_type type, int64_t k, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-3.0f, 3.0f);
    std::vector<float> x(k);
    for (float & v : x) {
        v = dist(rng);
    }
    std::vector<uint8_t> bytes(ggml_row_size(type, k));
    if (type == GGML_TYPE_F32) {
        memcpy(bytes.data(), x.data(), bytes.size());
    } else if (type == GGML_TYPE_F16) {
        ggml_fp32_to_fp16_row(x.data(), (ggml_fp16_t *) bytes.data(), k);
    } else {
        ggml_internal_get_type_traits(type).from_float_reference(x.data(), bytes.data(), k);
    }
    return bytes;
}

std::vector<float> cpu_values(ggml_type type, const std::vector<uint8_t> & bytes, int64_t k) {
    // the CPU dequantizers widen halves through the tables ggml_init fills
    ggml_init_params params = { 1024, nullptr, false };
    ggml_free(ggml_init(params));
    std::vector<float> y(k);
    if (type == GGML_TYPE_F32) {
        memcpy(y.data(), bytes.data(), k * sizeof(float));
    } else if (type == GGML_TYPE_F16) {
        ggml_fp16_to_fp32_row((const ggml_fp16_t *) bytes.data(), y.data(), k);
    } else {
        ggml_internal_get_type_traits(type).to_float(bytes.data(), y.data(), k);
    }
    return y;
}

// Runs `launch` on device memory holding `bytes` into k values of T; the
// destination is one value longer, and that value must stay untouched.
template <typename T, typename L> std::vector<T> run_launcher(L launch, const std::vector<uint8_t> & bytes, int64_t k) {
    void * x = nullptr;
    T * y = nullptr;
    EXPECT_EQ(cudaMalloc(&x, bytes.size()), cudaSuccess);
    EXPECT_EQ(cudaMalloc((void **) &y, (k + 1) * sizeof(T)), cudaSuccess);
    EXPECT_EQ(cudaMemcpy(x, bytes.data(), bytes.size(), cudaMemcpyHostToDevice), cudaSuccess);
    std::vector<T> out(k + 1);
    memset(out.data(), 0x5a, out.size() * sizeof(T));
    EXPECT_EQ(cudaMemcpy(y, out.data(), out.size() * sizeof(T), cudaMemcpyHostToDevice), cudaSuccess);
    cudaStream_t stream;
    EXPECT_EQ(cudaStreamCreateWithFlags(&stream, cudaStreamNonBlocking), cudaSuccess);
    launch(x, y, k, stream);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
    EXPECT_EQ(cudaMemcpy(out.data(), y, out.size() * sizeof(T), cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(cudaStreamDestroy(stream), cudaSuccess);
    EXPECT_EQ(cudaFree(x), cudaSuccess);
    EXPECT_EQ(cudaFree(y), cudaSuccess);
    std::vector<uint8_t> fill(sizeof(T), 0x5a);
    EXPECT_EQ(memcmp(&out[k], fill.data(), sizeof(T)), 0) << "a value past k was written";
    out.resize(k);
    return out;
}

void PrintTo(const convert_case & c, std::ostream * os) { *os << case_name(c); }

class CudaConvert : public CudaHost, public testing::WithParamInterface<convert_case> {};

// The launcher's values against the CPU dequantizer's: F32 bit for bit,
// F16 as the CPU's float rounded to half.
template <typename T, typename L> void expect_cpu_values(const convert_case & c, L launch, uint32_t seed) {
    ASSERT_NE(launch, nullptr);
    const auto bytes = source_bytes(c.type, c.k, seed);
    const std::vector<float> want = cpu_values(c.type, bytes, c.k);
    const std::vector<T> got = run_launcher<T>(launch, bytes, c.k);
    for (int64_t i = 0; i < c.k; ++i) {
        uint32_t bits;
        memcpy(&bits, &want[i], 4);
        const uint32_t want_bits = std::is_same<T, half>::value ? ggml_fp32_to_fp16(want[i]) : bits;
        uint32_t got_bits = 0;
        memcpy(&got_bits, &got[i], sizeof(T));
        ASSERT_EQ(got_bits, want_bits) << case_name(c) << " value " << i << ": CPU " << want[i];
    }
}

TEST_P(CudaConvert, F32EqualsTheCpuDequantizer) {
    const convert_case & c = GetParam();
    const auto launch = ggml_cuda::ggml_get_to_fp32_cuda(c.type);
    if (c.type == GGML_TYPE_F32) {
        EXPECT_EQ(launch, nullptr); // used as it is
        return;
    }
    expect_cpu_values<float>(c, launch, 11);
}

TEST_P(CudaConvert, F16EqualsTheCpuDequantizerRounded) {
    const convert_case & c = GetParam();
    const auto launch = ggml_cuda::ggml_get_to_fp16_cuda(c.type);
    if (c.type == GGML_TYPE_F16) {
        EXPECT_EQ(launch, nullptr);
        return;
    }
    expect_cpu_values<half>(c, launch, 12);
}

// Each type at a size that leaves its last CUDA block partly idle: 96 and
// 288 values for the 32-value types (the q4_0/q4_1/iq4_nl blocks of 256,
// the pair kernel's blocks of 512), two super-blocks for the 256-value
// types, and the q8_0 fast path at whole 2048-value blocks (4096) and with
// a tail of one 32-value block (4128).
std::vector<convert_case> convert_cases() {
    std::vector<convert_case> c;
    for (ggml_type t : { GGML_TYPE_F32, GGML_TYPE_F16 }) {
        c.push_back({ t, 300 });
    }
    for (ggml_type t : { GGML_TYPE_Q4_0, GGML_TYPE_Q4_1, GGML_TYPE_Q5_0, GGML_TYPE_Q5_1, GGML_TYPE_Q8_0,
                         GGML_TYPE_IQ4_NL }) {
        c.push_back({ t, 96 });
        c.push_back({ t, 288 });
    }
    c.push_back({ GGML_TYPE_Q5_0, 1056 });
    c.push_back({ GGML_TYPE_Q8_0, 4096 });
    c.push_back({ GGML_TYPE_Q8_0, 4128 });
    c.push_back({ GGML_TYPE_Q8_0, 2048 + 96 });
    for (ggml_type t : { GGML_TYPE_Q2_K, GGML_TYPE_Q3_K, GGML_TYPE_Q4_K, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K,
                         GGML_TYPE_IQ4_XS }) {
        c.push_back({ t, 512 });
    }
    return c;
}

INSTANTIATE_TEST_SUITE_P(Types, CudaConvert, testing::ValuesIn(convert_cases()),
                         [](const testing::TestParamInfo<convert_case> & p) { return case_name(p.param); });

// q8_0 to F16 takes the staged fast path, bound-checked only when k is not
// a multiple of 2048.
TEST_F(CudaHost, Q8_0ToF16TakesTheFastPath) {
    for (const auto & [k, kernel] : { std::pair<int64_t, const char *>{ 4096, "dequantize_block_q8_0_f16<false>" },
                                      { 4128, "dequantize_block_q8_0_f16<true>" } }) {
        ggml_cuda_fake::clear_call_log();
        run_launcher<half>(ggml_cuda::ggml_get_to_fp16_cuda(GGML_TYPE_Q8_0), source_bytes(GGML_TYPE_Q8_0, k, 3), k);
        EXPECT_EQ(calls("cudaLaunchKernel"), 1);
        bool found = false;
        for (const auto & call : ggml_cuda_fake::call_log()) {
            found |= call.function == "cudaLaunchKernel" && call.arg.find(kernel) != std::string::npos;
        }
        EXPECT_TRUE(found) << kernel;
    }
}

TEST_F(CudaHost, TypesWithoutAConverterGiveNull) {
    for (ggml_type t : { GGML_TYPE_Q8_1, GGML_TYPE_Q8_K, GGML_TYPE_I8, GGML_TYPE_I16, GGML_TYPE_I32, GGML_TYPE_I64,
                         GGML_TYPE_F64, GGML_TYPE_IQ2_XXS, GGML_TYPE_IQ2_XS, GGML_TYPE_IQ2_S, GGML_TYPE_IQ3_XXS,
                         GGML_TYPE_IQ3_S, GGML_TYPE_IQ1_S, GGML_TYPE_IQ1_M }) {
        EXPECT_EQ(ggml_cuda::ggml_get_to_fp16_cuda(t), nullptr) << ggml_type_name(t);
        EXPECT_EQ(ggml_cuda::ggml_get_to_fp32_cuda(t), nullptr) << ggml_type_name(t);
    }
}

} // namespace
