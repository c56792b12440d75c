// The fused attention and feed-forward and the one-dimensional convolutions
// of the first and second generations: their constructors, and their
// kernels on the shared templates (v1v2-fused.h) with the generation's two
// roundings. Compiled once per generation under its names
// (ggml/v1v2-core/CMakeLists.txt).

namespace V1V2_NS {

namespace {

// Binds the shared kernels to one generation at compile time: `fused` reaches types, arithmetic
// and tables through these static members, so no call goes through a runtime table.
struct fused_policy {
    using tensor         = v1v2_tensor;
    using compute_params = v1v2_compute_params;
    using fp16_t         = v1v2_fp16_t;

    // The two roundings that may differ between generations. As compile-time constants they let
    // one template body serve both, and changing either changes numeric results.
    static constexpr bool kScaleInDouble     = V1V2_GEN_FUSED_SCALE_IN_DOUBLE;
    static constexpr bool kNarrowEachPartial = V1V2_GEN_FUSED_NARROW_EACH_PARTIAL;
    static constexpr v1v2_task_type kTaskInit    = V1V2_TASK_INIT;
    static constexpr v1v2_task_type kTaskCompute = V1V2_TASK_COMPUTE;
    static constexpr v1v2_type      kTypeF32     = V1V2_TYPE_F32;

    // The V1V2_NS:: qualifier matters here and in the wrappers below that share a name with their
    // target: unqualified, the name would find this member first and the call would recurse
    // without end.
    static void vec_dot_f32(int n, float * s, const float * x, const float * y) { V1V2_NS::vec_dot_f32(n, s, x, y); }
    static void vec_dot_f16(int n, float * s, const fp16_t * x, const fp16_t * y) { V1V2_NS::vec_dot_f16(n, s, x, y); }
    static fp16_t         fp32_to_fp16(float x) { return V1V2_NS::fp32_to_fp16(x); }
    static const float *  table_f32_f16() { return v1v2_table_f32_f16; }
    static const fp16_t * table_exp_f16() { return v1v2_table_exp_f16; }
    static const fp16_t * table_gelu_f16() { return v1v2_table_gelu_f16; }
    [[noreturn]] static void assert_fail(int line, const char * cond) { V1V2_NS::assert_fail(line, cond); }
};

using fused = v1v2::fused<fused_policy>;

// The constructors' conditions report through the policy, as the
// templates' do.
using G = fused_policy;

// Shared constructor of both strides: a is the kernel, b the input, and the caller supplies the
// output length ne0. Only the node is recorded here; the convolution runs later in conv_1d_kernel.
// With a of {3, 80, 512} and b of {3000, 80}, the channel counts agree (80) and the result is
// {ne0, 512}.
tensor * conv_1d(context * ctx, v1v2_op op, tensor * a, tensor * b, ne_t ne0) {
    V1V2_ASSERT(v1v2_is_matrix(b));
    V1V2_ASSERT(a->ne[1] == b->ne[1]);
    V1V2_ASSERT(a->ne[3] == 1);
    // A gradient on either operand stops here, while the graph is being built, rather than when a
    // backward pass reaches the node.
    if (a->grad != nullptr || b->grad != nullptr) {
        V1V2_ASSERT(false); // no backward pass for it
    }
    tensor * result = checked(new_tensor_2d(ctx, V1V2_TYPE_F32, ne0, a->ne[2]));
    result->op   = op;
    result->src0 = a;
    result->src1 = b;
    return result;
}

// A kernel type past the generation's rule computes nothing; any other but
// F16 and F32 stops with "false".
void conv_1d_kernel(const v1v2_compute_params * params, int stride, const tensor * src0, const tensor * src1,
                    tensor * dst) {
    const bool f16 = src0->type == V1V2_TYPE_F16;
    if (!kernel_takes(src0->type, f16 || src0->type == V1V2_TYPE_F32)) {
        return;
    }
    // The template argument is the kernel's element type, so it has to follow src0->type; the
    // wrong branch would read the weights at the wrong width.
    if (f16) {
        fused::conv_1d<v1v2_fp16_t>(params, stride, src0, src1, dst);
    } else {
        fused::conv_1d<float>(params, stride, src0, src1, dst);
    }
}

} // namespace

// Stride 1 keeps the input length. The op must stay paired with the kernel that passes stride 1,
// since the stride itself is not stored in the node.
tensor * conv_1d_1s(context * ctx, tensor * a, tensor * b) {
    return conv_1d(ctx, V1V2_OP_CONV_1D_1S, a, b, b->ne[0]);
}

// Stride 2 halves the length by integer division: 3000 input positions give 1500. The op value is
// the node's only record of the stride.
tensor * conv_1d_2s(context * ctx, tensor * a, tensor * b) {
    return conv_1d(ctx, V1V2_OP_CONV_1D_2S, a, b, b->ne[0] / 2);
}

// The result takes q's shape. k and q must agree in ne[0], ne[2] and ne[3], while ne[1], their
// number of rows, may differ.
tensor * flash_attn(context * ctx, tensor * q, tensor * k, tensor * v, bool masked) {
    V1V2_ASSERT(v1v2_can_mul_mat(k, q));
    if (q->grad != nullptr || k->grad != nullptr || v->grad != nullptr) {
        V1V2_ASSERT(false); // no backward pass for it
    }
    tensor * result = checked(new_tensor(ctx, V1V2_TYPE_F32, 4, q->ne));
    result->op     = V1V2_OP_FLASH_ATTN;
    result->src0   = q;
    result->src1   = k;
    // A node has only two src fields, so v and the mask flag go into opt slots. Graph building
    // visits those slots too, which puts both ahead of this node in evaluation order.
    result->opt[0] = v;
    // The flag is stored as a one-value I32 tensor because opt slots hold tensors; the kernels
    // take it as a plain bool, so it has to be read back before they are called.
    result->opt[1] = checked(new_i32(ctx, masked ? 1 : 0));
    return result;
}

// The result has a's shape, and only b0 is checked against a here. The slot order b1, c0, c1 is a
// contract with whatever unpacks the node for compute_forward_flash_ff_f16, which takes the
// operands in the same sequence.
tensor * flash_ff(context * ctx, tensor * a, tensor * b0, tensor * b1, tensor * c0, tensor * c1) {
    V1V2_ASSERT(v1v2_can_mul_mat(b0, a));
    if (a->grad != nullptr || b0->grad != nullptr || b1->grad != nullptr || c0->grad != nullptr ||
        c1->grad != nullptr) {
        V1V2_ASSERT(false); // no backward pass for it
    }
    tensor * result = checked(new_tensor(ctx, V1V2_TYPE_F32, 4, a->ne));
    result->op     = V1V2_OP_FLASH_FF;
    result->src0   = a;
    result->src1   = b0;
    result->opt[0] = b1;
    result->opt[1] = c0;
    result->opt[2] = c1;
    return result;
}

// This wrapper and the F16 one below differ only in the element type they instantiate. Neither
// looks at a tensor's type itself, so the caller chooses between them.
void compute_forward_flash_attn_f32(const v1v2_compute_params * params, const tensor * q, const tensor * k,
                                    const tensor * v, bool masked, tensor * dst) {
    fused::flash_attn<float>(params, q, k, v, masked, dst);
}

void compute_forward_flash_attn_f16(const v1v2_compute_params * params, const tensor * q, const tensor * k,
                                    const tensor * v, bool masked, tensor * dst) {
    fused::flash_attn<v1v2_fp16_t>(params, q, k, v, masked, dst);
}

void compute_forward_flash_ff_f16(const v1v2_compute_params * params, const tensor * a, const tensor * b0,
                                  const tensor * b1, const tensor * c0, const tensor * c1, tensor * dst) {
    fused::flash_ff_f16(params, a, b0, b1, c0, c1, dst);
}

void compute_forward_conv_1d_1s(const v1v2_compute_params * params, const tensor * src0, const tensor * src1,
                                tensor * dst) {
    // The literal stride must match the length chosen by conv_1d_1s: dst was sized for one output
    // per input position.
    conv_1d_kernel(params, 1, src0, src1, dst);
}

void compute_forward_conv_1d_2s(const v1v2_compute_params * params, const tensor * src0, const tensor * src1,
                                tensor * dst) {
    // Stride 2 goes with the halved ne[0] that conv_1d_2s gave dst.
    conv_1d_kernel(params, 2, src0, src1, dst);
}

} // namespace V1V2_NS
