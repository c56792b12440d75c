// What the third-generation offload's launchers and copy refuse: each check
// stops the process with the v3 assertion naming the offload's unit and the
// condition (after its message line, where it has one); an argsort row
// longer than a block fails at launch, which the caller's launch check sees.

#include "v3-cuda-ops-fixture.h"

// Runs a table of small closures, each of which builds tensors that break one rule of a launcher
// or of the copy and then calls it directly. refusals() fills the table, the suite instantiation
// turns its entries into tests, and the parameterized test runs the closure in a child process,
// matching the child's error output against the expected text. The closures set the wrong shape,
// type, placement or parameter by hand where the tensor builders would not produce it. The last
// test stands apart: it runs in the test process itself and reads the runtime's error state
// instead of expecting a stop.
V3_CUDA_MACHINE();

namespace {

using namespace v3_cuda_ops;
using namespace ggml_v3_cuda;

// A launcher's or the copy's refusal: the v3 assertion text.
struct refusal {
    // Used as the test's name suffix, so it must be unique in the table and hold only letters,
    // digits and underscores.
    std::string name;
    // Must build its tensors from the context it is given, which exists only in the child process.
    std::function<void(ggml_v3_context *)> call;
    // Searched for anywhere in the child's error output, so parentheses and brackets meant
    // literally have to be escaped.
    std::string message; // a regular expression
};

// googletest finds this by argument-dependent lookup and prints the name instead of the raw bytes
// of the struct.
void PrintTo(const refusal & r, std::ostream * os) { *os << r.name; }

class V3CudaRefusal : public testing::TestWithParam<refusal> {};

TEST_P(V3CudaRefusal, StopsWithTheAssertion) {
    // The child starts the test binary afresh and runs up to the death statement, rather than
    // going on from a fork of a process that may already have threads. The table must therefore
    // come out the same on every run.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const refusal & r = GetParam();
    // The context is created inside the statement, so the parent never builds tensors or makes the
    // call. The test fails if the call returns or if the process stops with other text.
    EXPECT_DEATH(
        {
            v3_ctx ctx(1 << 20);
            r.call(ctx.ctx);
        },
        r.message);
}

// The line number is matched as any digits, so edits to the unit don't break the tests. The
// condition goes in as a regular expression, not as plain text.
std::string v3_assert(const std::string & cond) { return "GGML_V3_ASSERT: otherarch/ggml_v3-cuda:[0-9]+: " + cond; }

// Calls a flattened launcher on tensors only (it stops before any launch).
void call(ggml_v3_cuda_op_flatten_t op, const ggml_v3_tensor * src0, const ggml_v3_tensor * src1,
          ggml_v3_tensor * dst) {
    // The three null pointers are the data of src0, src1 and dst; a check has to fire before one
    // of them is read.
    op(src0, src1, dst, nullptr, nullptr, nullptr, main_stream());
}

// A record that places tensors on the device for the copy's checks (no
// copy is reached).
struct device_record {
    // One zeroed record serves every tensor placed through it and must outlive the call under
    // test.
    ggml_tensor_extra_gpu extra = {};
    // Returns its argument so that placing can be nested in the call. The CPU placement is not
    // restored, as the process is expected to stop.
    ggml_v3_tensor * place(ggml_v3_tensor * t) {
        t->backend = GGML_V3_BACKEND_GPU;
        t->extra = &extra;
        return t;
    }
};

std::vector<refusal> refusals() {
    std::vector<refusal> r;
    r.push_back({ "cpy_f16_to_f32", [](ggml_v3_context * ctx) {
                     device_record d;
                     ggml_v3_cuda_cpy(d.place(ggml_v3_new_tensor_1d(ctx, F16, 64)),
                                      d.place(ggml_v3_new_tensor_1d(ctx, F32, 64)), nullptr);
                 }, "ggml_v3_cuda_cpy: unsupported type combination \\(f16 to f32\\)\n.*" + v3_assert("false") });
    r.push_back({ "cpy_q4_0_partial_block", [](ggml_v3_context * ctx) {
                     device_record d;
                     // no q4_0 tensor holds 100 values: a record that claims to
                     ggml_v3_tensor * b = ggml_v3_new_tensor_1d(ctx, GGML_V3_TYPE_Q4_0, 128);
                     // Both tensors now count 100 values, so the equal-count check holds, while
                     // 100 % 32 = 4 breaks the block check.
                     b->ne[0] = 100;
                     ggml_v3_cuda_cpy(d.place(ggml_v3_new_tensor_1d(ctx, F32, 100)), d.place(b), nullptr);
                 }, v3_assert("ne % QK4_0 == 0") });
    r.push_back({ "cpy_source_on_host", [](ggml_v3_context * ctx) {
                     device_record d;
                     ggml_v3_cuda_cpy(ggml_v3_new_tensor_1d(ctx, F32, 64), d.place(ggml_v3_new_tensor_1d(ctx, F32, 64)),
                                      nullptr);
                 }, v3_assert("src0->backend == GGML_V3_BACKEND_GPU") });
    r.push_back({ "cpy_counts_differ", [](ggml_v3_context * ctx) {
                     device_record d;
                     ggml_v3_cuda_cpy(d.place(ggml_v3_new_tensor_1d(ctx, F32, 64)),
                                      d.place(ggml_v3_new_tensor_1d(ctx, F32, 65)), nullptr);
                 }, v3_assert("ne == ggml_v3_nelements\\(src1\\)") });
    r.push_back({ "rms_norm_100_columns", [](ggml_v3_context * ctx) {
                     ggml_v3_tensor * n = ggml_v3_rms_norm(ctx, ggml_v3_new_tensor_2d(ctx, F32, 100, 2), 1e-6f);
                     call(ggml_v3_cuda_op_rms_norm, n->src[0], nullptr, n);
                 }, v3_assert("ncols % WARP_SIZE == 0") });
    // 6 & 5 = 4, so six columns are not a power of two; eight would pass, as 8 & 7 = 0.
    r.push_back({ "argsort_6_columns", [](ggml_v3_context * ctx) {
                     ggml_v3_tensor * n = ggml_v3_argsort(ctx, ggml_v3_new_tensor_2d(ctx, F32, 6, 2), GGML_V3_SORT_ORDER_DESC);
                     call(ggml_v3_cuda_op_argsort, n->src[0], nullptr, n);
                 }, v3_assert("\\(ncols & \\(ncols - 1\\)\\) == 0") });
    r.push_back({ "argsort_order_2", [](ggml_v3_context * ctx) {
                     ggml_v3_tensor * n = ggml_v3_argsort(ctx, ggml_v3_new_tensor_2d(ctx, F32, 8, 2), GGML_V3_SORT_ORDER_ASC);
                     // The order is overwritten after building with a value that is neither
                     // ascending nor descending. Eight columns keep the power-of-two check from
                     // firing first.
                     n->op_params[0] = 2;
                     call(ggml_v3_cuda_op_argsort, n->src[0], nullptr, n);
                 }, v3_assert("false") });
    r.push_back({ "argsort_f32_result", [](ggml_v3_context * ctx) {
                     ggml_v3_tensor * a = ggml_v3_new_tensor_2d(ctx, F32, 8, 2);
                     call(ggml_v3_cuda_op_argsort, a, nullptr, ggml_v3_new_tensor_2d(ctx, F32, 8, 2));
                 }, v3_assert("dst->type == GGML_V3_TYPE_I32") });
    r.push_back({ "gelu_f16", [](ggml_v3_context * ctx) {
                     ggml_v3_tensor * a = ggml_v3_new_tensor_1d(ctx, F16, 64);
                     call(ggml_v3_cuda_op_gelu, a, nullptr, ggml_v3_new_tensor_1d(ctx, F16, 64));
                 }, v3_assert("src0->type == GGML_V3_TYPE_F32") });
    r.push_back({ "add_f32_into_f16", [](ggml_v3_context * ctx) {
                     ggml_v3_tensor * a = ggml_v3_new_tensor_1d(ctx, F32, 64);
                     ggml_v3_tensor * b = ggml_v3_new_tensor_1d(ctx, F32, 64);
                     call(ggml_v3_cuda_op_add, a, b, ggml_v3_new_tensor_1d(ctx, F16, 64));
                 }, "ggml_v3_cuda_op_bin_bcast: unsupported types: dst: f16, src0: f32, src1: f32\n.*" +
                        v3_assert("false") });
    r.push_back({ "add_f16_src1", [](ggml_v3_context * ctx) {
                     ggml_v3_tensor * a = ggml_v3_new_tensor_1d(ctx, F32, 64);
                     ggml_v3_tensor * b = ggml_v3_new_tensor_1d(ctx, F16, 64);
                     call(ggml_v3_cuda_op_add, a, b, ggml_v3_new_tensor_1d(ctx, F32, 64));
                 }, v3_assert("src1->type == GGML_V3_TYPE_F32") });
    // a transposed destination on the GPU has no unit dimension-0 stride
    r.push_back({ "add_transposed_dst", [](ggml_v3_context * ctx) {
                     ggml_v3_tensor * a = ggml_v3_new_tensor_2d(ctx, F32, 4, 6);
                     ggml_v3_tensor * b = ggml_v3_new_tensor_2d(ctx, F32, 4, 6);
                     // The transpose has the 4 x 6 shape of the sources, but its neighbours in
                     // dimension 0 lie 24 bytes apart, a stride of 6 floats instead of 1.
                     ggml_v3_tensor * d = ggml_v3_transpose(ctx, ggml_v3_new_tensor_2d(ctx, F32, 6, 4));
                     d->backend = GGML_V3_BACKEND_GPU;
                     call(ggml_v3_cuda_op_add, a, b, d);
                 }, v3_assert("s0 == 1") });
    // The expected text names i32 for src0 although the source is F32: the destination stands in
    // the first operand's place and the source in the second.
    r.push_back({ "repeat_into_i32", [](ggml_v3_context * ctx) {
                     ggml_v3_tensor * a = ggml_v3_new_tensor_1d(ctx, F32, 4);
                     call(ggml_v3_cuda_op_repeat, a, nullptr, ggml_v3_new_tensor_1d(ctx, I32, 8));
                 }, "ggml_v3_cuda_op_bin_bcast: unsupported types: dst: i32, src0: i32, src1: f32\n.*" +
                        v3_assert("false") });
    r.push_back({ "rope_glm", [](ggml_v3_context * ctx) {
                     ggml_v3_tensor * n = ggml_v3_rope(ctx, ggml_v3_new_tensor_3d(ctx, F32, 64, 2, 3),
                                                       ggml_v3_new_tensor_1d(ctx, I32, 3), 16, 4, 16);
                     call(ggml_v3_cuda_op_rope, n->src[0], n->src[1], n);
                 }, v3_assert("false") });
    r.push_back({ "rope_odd_row", [](ggml_v3_context * ctx) {
                     ggml_v3_tensor * n = ggml_v3_rope(ctx, ggml_v3_new_tensor_3d(ctx, F32, 63, 2, 3),
                                                       ggml_v3_new_tensor_1d(ctx, I32, 3), 32, 0, 0);
                     call(ggml_v3_cuda_op_rope, n->src[0], n->src[1], n);
                 }, v3_assert("ncols % 2 == 0") });
    r.push_back({ "get_rows_q2_K", [](ggml_v3_context * ctx) {
                     ggml_v3_tensor * n = ggml_v3_get_rows(ctx, ggml_v3_new_tensor_2d(ctx, GGML_V3_TYPE_Q2_K, 256, 4),
                                                           ggml_v3_new_tensor_1d(ctx, I32, 2));
                     call(ggml_v3_cuda_op_get_rows, n->src[0], n->src[1], n);
                 }, "ggml_v3_cuda_op_get_rows: unsupported type: q2_K\n.*" + v3_assert("false") });
    r.push_back({ "alibi_heads", [](ggml_v3_context * ctx) {
                     ggml_v3_tensor * n = ggml_v3_alibi(ctx, ggml_v3_new_tensor_3d(ctx, F32, 8, 2, 4), 0, 4, 8.0f);
                     // The node is built with 4 heads to match dimension 2, then its parameter is
                     // changed to 3 so that the two disagree.
                     n->op_params[1] = 3;
                     call(ggml_v3_cuda_op_alibi, n->src[0], nullptr, n);
                 }, v3_assert("n_head == ne02") });
    r.push_back({ "pad_4d", [](ggml_v3_context * ctx) {
                     ggml_v3_tensor * n = ggml_v3_pad(ctx, ggml_v3_new_tensor_4d(ctx, F32, 8, 2, 2, 2), 1, 0, 0, 0);
                     call(ggml_v3_cuda_op_pad, n->src[0], nullptr, n);
                 }, v3_assert("src0->ne\\[3\\] == 1 && dst->ne\\[3\\] == 1") });
    return r;
}

INSTANTIATE_TEST_SUITE_P(Checks, V3CudaRefusal, testing::ValuesIn(refusals()),
                         [](const testing::TestParamInfo<refusal> & p) { return p.param.name; });

// 2048 columns need a block of 2048 threads: the launch is refused and the
// runtime's last error says so.
TEST(V3CudaArgsort, RowBeyondABlockFailsAtLaunch) {
    v3_ctx ctx(1 << 20);
    // 2048 is a power of two, so the column check that stops 6 columns passes and the launch is
    // reached.
    ggml_v3_tensor * n = ggml_v3_argsort(ctx.ctx, ggml_v3_new_tensor_2d(ctx.ctx, F32, 2048, 2), GGML_V3_SORT_ORDER_ASC);
    device_buffer x(ggml_v3_nbytes(n->src[0]));
    device_buffer y(ggml_v3_nbytes(n));
    // The result is I32 indices; the cast only fits the launcher's common float signature.
    ggml_v3_cuda_op_argsort(n->src[0], nullptr, n, (const float *) x.ptr, nullptr, (float *) y.ptr, main_stream());
    // Reading the error also resets it, so it does not leak into a later test's check.
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration);
}

} // namespace
