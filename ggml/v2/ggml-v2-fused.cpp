// The second generation's fused attention and feed-forward and its
// one-dimensional convolutions, on the shared legacy kernels: the attention
// scale 1/sqrt(D) in single precision, the four partial sums of the
// exponentials joined in double and 1/sum formed in double.

#include "ggml-v2-kernels.h"

#include "legacy-fused.h"

namespace ggml_v2 {

namespace {

// Compile-time binding of the shared fused kernels to this generation. The aliases fix the record
// types, the constants fix rounding and phases, and the functions forward to this library's dot
// products, half conversion, tables and failure stop. Everything is static, so no policy object is
// ever created.
struct fused_policy {
    using tensor         = ggml_v2_tensor;
    using compute_params = ggml_v2_compute_params;
    using fp16_t         = ggml_v2_fp16_t;

    // Both flags affect rounding, so changing either can alter the low-order bits of attention
    // results.
    static constexpr bool kScaleInDouble     = false;
    static constexpr bool kNarrowEachPartial = false;
    static constexpr ggml_v2_task_type kTaskInit    = GGML_V2_TASK_INIT;
    static constexpr ggml_v2_task_type kTaskCompute = GGML_V2_TASK_COMPUTE;
    static constexpr ggml_v2_type      kTypeF32     = GGML_V2_TYPE_F32;

    // The ggml_v2:: qualifier is required in these forwarders: inside the struct the bare name
    // finds the member itself, and the call would recurse without end.
    static void vec_dot_f32(int n, float * s, const float * x, const float * y) { ggml_v2::vec_dot_f32(n, s, x, y); }
    static void vec_dot_f16(int n, float * s, const fp16_t * x, const fp16_t * y) { ggml_v2::vec_dot_f16(n, s, x, y); }
    static fp16_t        fp32_to_fp16(float x) { return ggml_v2::fp32_to_fp16(x); }
    // The three table accessors return the address of a global table without copying it or
    // checking that it has been filled.
    static const float * table_f32_f16() { return ggml_v2_table_f32_f16; }
    static const fp16_t * table_exp_f16() { return ggml_v2_table_exp_f16; }
    static const fp16_t * table_gelu_f16() { return ggml_v2_table_gelu_f16; }
    [[noreturn]] static void assert_fail(int line, const char * cond) { ggml_v2::assert_fail(line, cond); }
};

using fused = legacy::fused<fused_policy>;

} // namespace

// The template argument sets the element type. This wrapper does not look at the tensors' types,
// so the caller has to pick the F32 or F16 entry to match them.
void compute_forward_flash_attn_f32(const params_t * params, const tensor * q, const tensor * k, const tensor * v,
                                    bool masked, tensor * dst) {
    fused::flash_attn<float>(params, q, k, v, masked, dst);
}

void compute_forward_flash_attn_f16(const params_t * params, const tensor * q, const tensor * k, const tensor * v,
                                    bool masked, tensor * dst) {
    fused::flash_attn<ggml_v2_fp16_t>(params, q, k, v, masked, dst);
}

void compute_forward_flash_ff_f16(const params_t * params, const tensor * a, const tensor * b0, const tensor * b1,
                                  const tensor * c0, const tensor * c1, tensor * dst) {
    fused::flash_ff_f16(params, a, b0, b1, c0, c1, dst);
}

// The type of src0 alone selects the instantiation; src1's type is not examined here. The switch
// runs in whatever phase the call is made, so an unsupported src0 type stops the process before
// any phase work starts.
static void conv_1d(const params_t * params, int stride, const tensor * src0, const tensor * src1, tensor * dst) {
    switch (src0->type) {
        case GGML_V2_TYPE_F16: fused::conv_1d<ggml_v2_fp16_t>(params, stride, src0, src1, dst); break;
        case GGML_V2_TYPE_F32: fused::conv_1d<float>(params, stride, src0, src1, dst); break;
        default: GGML_V2_ASSERT(false);
    }
}

void compute_forward_conv_1d_1s(const params_t * params, const tensor * src0, const tensor * src1, tensor * dst) {
    conv_1d(params, 1, src0, src1, dst);
}

void compute_forward_conv_1d_2s(const params_t * params, const tensor * src0, const tensor * src1, tensor * dst) {
    conv_1d(params, 2, src0, src1, dst);
}

} // namespace ggml_v2
