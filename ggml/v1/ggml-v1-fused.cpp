// The first generation's fused attention and feed-forward and its
// one-dimensional convolutions, on the shared legacy kernels: the attention
// scale 1/sqrt(D) formed in double and narrowed, the four partial sums of
// the exponentials joined in float (narrowed after each addition) and 1/sum
// in float.

#include "ggml-v1-kernels.h"

#include "legacy-fused.h"

namespace ggml_v1 {

namespace {

struct fused_policy {
    using tensor         = ggml_v1_tensor;
    using compute_params = ggml_v1_compute_params;
    using fp16_t         = ggml_v1_fp16_t;

    static constexpr bool kScaleInDouble     = true;
    static constexpr bool kNarrowEachPartial = true;
    static constexpr ggml_v1_task_type kTaskInit    = GGML_V1_TASK_INIT;
    static constexpr ggml_v1_task_type kTaskCompute = GGML_V1_TASK_COMPUTE;
    static constexpr ggml_v1_type      kTypeF32     = GGML_V1_TYPE_F32;

    static void vec_dot_f32(int n, float * s, const float * x, const float * y) { ggml_v1::vec_dot_f32(n, s, x, y); }
    static void vec_dot_f16(int n, float * s, const fp16_t * x, const fp16_t * y) { ggml_v1::vec_dot_f16(n, s, x, y); }
    static fp16_t        fp32_to_fp16(float x) { return ggml_v1::fp32_to_fp16(x); }
    static const float * table_f32_f16() { return ggml_v1_table_f32_f16; }
    static const fp16_t * table_exp_f16() { return ggml_v1_table_exp_f16; }
    static const fp16_t * table_gelu_f16() { return ggml_v1_table_gelu_f16; }
    [[noreturn]] static void assert_fail(int line, const char * cond) { ggml_v1::assert_fail(line, cond); }
};

using fused = legacy::fused<fused_policy>;

} // namespace

void compute_forward_flash_attn_f32(const params_t * params, const tensor * q, const tensor * k, const tensor * v,
                                    bool masked, tensor * dst) {
    fused::flash_attn<float>(params, q, k, v, masked, dst);
}

void compute_forward_flash_attn_f16(const params_t * params, const tensor * q, const tensor * k, const tensor * v,
                                    bool masked, tensor * dst) {
    fused::flash_attn<ggml_v1_fp16_t>(params, q, k, v, masked, dst);
}

void compute_forward_flash_ff_f16(const params_t * params, const tensor * a, const tensor * b0, const tensor * b1,
                                  const tensor * c0, const tensor * c1, tensor * dst) {
    fused::flash_ff_f16(params, a, b0, b1, c0, c1, dst);
}

// A kernel type past the enumeration computes nothing; any other but F16
// and F32 stops with "false".
static void conv_1d(const params_t * params, int stride, const tensor * src0, const tensor * src1, tensor * dst) {
    const bool f16 = src0->type == GGML_V1_TYPE_F16;
    if (!kernel_takes(src0->type, f16 || src0->type == GGML_V1_TYPE_F32)) {
        return;
    }
    if (f16) {
        fused::conv_1d<ggml_v1_fp16_t>(params, stride, src0, src1, dst);
    } else {
        fused::conv_1d<float>(params, stride, src0, src1, dst);
    }
}

void compute_forward_conv_1d_1s(const params_t * params, const tensor * src0, const tensor * src1, tensor * dst) {
    conv_1d(params, 1, src0, src1, dst);
}

void compute_forward_conv_1d_2s(const params_t * params, const tensor * src0, const tensor * src1, tensor * dst) {
    conv_1d(params, 2, src0, src1, dst);
}

} // namespace ggml_v1
