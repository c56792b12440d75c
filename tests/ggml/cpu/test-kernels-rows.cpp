// GET_ROWS, GET_ROWS_BACK, DIAG, SUM_ROWS and SILU_BACK against numpy over
// gapped and transposed operands, every table type with a row decoder, bit
// for bit across thread counts; the checks of host-supplied row indices.

#include "test-kernels-common.h"

using namespace lantern_test;
using namespace GGML_NS;

namespace {

// An I32 tensor of random indices below n.
ggml_tensor * new_indices(ggml_context * ctx, const int64_t ne[4], layout l, int n, std::mt19937 & rng) {
    // n must be positive, as the draw below takes a remainder by it. The values pass through float
    // on their way to set_values, which is exact for integers up to 2^24.
    ggml_tensor * t = new_tensor(ctx, GGML_TYPE_I32, ne, l);
    std::vector<float> v((size_t) ggml_nelements(t));
    for (float & x : v) {
        x = (float) (rng() % n);
    }
    set_values(t, v);
    return t;
}

// GetRowsAgainstNumpy picks from this list the types it can both encode and decode, and
// IndexAssertions looks in it for one without a decoder. A type left out is tested by neither.
const ggml_type QUANT_TYPES[] = {
    GGML_TYPE_Q4_0, GGML_TYPE_Q4_1, GGML_TYPE_Q5_0, GGML_TYPE_Q5_1, GGML_TYPE_Q8_0, GGML_TYPE_Q2_K,
    GGML_TYPE_Q3_K, GGML_TYPE_Q4_K, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K, GGML_TYPE_IQ2_XXS, GGML_TYPE_IQ2_XS,
    GGML_TYPE_IQ3_XXS, GGML_TYPE_IQ1_S, GGML_TYPE_IQ4_NL, GGML_TYPE_IQ3_S, GGML_TYPE_IQ2_S, GGML_TYPE_IQ4_XS,
    GGML_TYPE_IQ1_M,
};

// idx[0] drops the outermost axis, which has length 1. The meshgrid arrays hold each index's own
// position, so the index at (i12, i11, i10) fetches row r of plane i11 in batch i12. Indices of
// shape (2, 3, 4) and rows of 7 give a result of shape (2, 3, 4, 7).
const char * GATHER_NP =
    "$r = $idx[0].astype(np.int64)\n"
    "$i12, $i11, $i10 = np.meshgrid(*[np.arange(n) for n in $r.shape], indexing='ij')\n"
    "$out = $a[$i12, $i11, $r]";

TEST(KernelsRows, GetRowsAgainstNumpy) {
    std::vector<kernel_case> cases;
    std::vector<ggml_type> types = { GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_I32 };
    for (ggml_type t : QUANT_TYPES) {
        // from_float is needed to fill the table and to_float to decode it, so a type lacking
        // either cannot take part.
        if (type_traits(t).to_float != nullptr && type_traits(t).from_float != nullptr) {
            types.push_back(t);
        }
    }
    for (ggml_type type : types) {
        const bool q = ggml_is_quantized(type);
        for (layout la : { layout::contiguous, layout::row_gaps, layout::plane_gaps }) {
            for (layout li : { layout::contiguous, layout::transposed }) {
                if (q && la == layout::plane_gaps) {
                    continue;
                }
                kernel_case kc;
                kc.name  = std::string("get_rows ") + ggml_type_name(type) + " " + layout_name(la) + " indices " + layout_name(li);
                kc.fn    = ggml_compute_get_rows;
                kc.split = true;
                kc.build = [=](ggml_context * ctx, numpy_batch & o, const std::string & p, std::mt19937 & rng) {
                    // A quantized row must be a whole number of blocks. Two blocks, such as 64
                    // values for Q4_0, also make the decoder step from one block to the next.
                    const int64_t na[4] = { q ? ggml_blck_size(type) * 2 : 7, 5, 3, 2 };
                    // The second and third extents, 3 and 2, match the table's planes and batches.
                    // They may not exceed them, which IndexAssertions checks.
                    const int64_t ni[4] = { 4, 3, 2, 1 };
                    ggml_tensor * a;
                    if (q) {
                        a = new_tensor(ctx, type, na, la);
                        // Encoded row by row through kernel_row, because with row gaps the rows do
                        // not follow each other in memory.
                        for (int64_t ir = 0; ir < ggml_nrows(a); ir++) {
                            const std::vector<float> v = uniform(na[0], -2.0f, 2.0f, rng);
                            type_traits(type).from_float(v.data(), kernel_row(a, ir), na[0]);
                        }
                    } else {
                        a = new_filled(ctx, type, na, la, -100.0f, 100.0f, rng);
                    }
                    // The bound 5 is the number of rows in a plane of the table. With 24 indices
                    // over 5 rows, some must repeat.
                    ggml_tensor * idx = new_indices(ctx, ni, li, 5, rng);
                    const int64_t nd[4] = { na[0], 4, 3, 2 };
                    o.input(p + "a", a); // decoded through the type's own converter
                    o.input(p + "idx", idx);
                    o.code(subst(GATHER_NP, p));
                    // I32 rows stay I32 while all other types come out as F32. The gaps between
                    // planes make the kernel use the result's own strides.
                    return new_node(ctx, GGML_OP_GET_ROWS, type == GGML_TYPE_I32 ? GGML_TYPE_I32 : GGML_TYPE_F32, nd,
                                    { a, idx }, layout::plane_gaps);
                };
                cases.push_back(kc);
            }
        }
    }

    for (ggml_type type : { GGML_TYPE_F32, GGML_TYPE_F16 }) {
        for (layout lg : { layout::contiguous, layout::row_gaps, layout::plane_gaps }) {
            kernel_case kc;
            kc.name  = std::string("get_rows_back ") + ggml_type_name(type) + " " + layout_name(lg);
            kc.fn    = ggml_compute_get_rows_back;
            // Repeated indices add into the same result row, so the source rows cannot simply be
            // dealt out to threads; the kernel insists on thread 0.
            kc.split = false;
            // numpy adds in double here, while the result is F32, so sums of several rows may
            // differ in the last bits.
            kc.rtol  = 1e-6;
            kc.build = [=](ggml_context * ctx, numpy_batch & o, const std::string & p, std::mt19937 & rng) {
                // The 12 source rows lie in 4 planes of 3 and are paired in order with 12 flat
                // indices. Spread over 4 result rows, some indices must repeat.
                const int64_t ng[4] = { 5, 3, 4, 1 }, ni[4] = { 12, 1, 1, 1 }, nd[4] = { 5, 4, 1, 1 };
                ggml_tensor * g = new_filled(ctx, type, ng, lg, -3.0f, 3.0f, rng);
                ggml_tensor * idx = new_indices(ctx, ni, layout::contiguous, 4, rng);
                o.input(p + "g", g);
                o.input(p + "idx", idx);
                // np.add.at accumulates repeated indices. Writing $out[idx] += g would keep only
                // one of the rows that share an index.
                o.code(subst("$out = np.zeros((1, 1, 4, 5))\n"
                             "np.add.at($out[0, 0], $idx.reshape(-1).astype(np.int64), $g.reshape(-1, 5).astype(np.float64))", p));
                return new_node(ctx, GGML_OP_GET_ROWS_BACK, GGML_TYPE_F32, nd, { g, idx });
            };
            cases.push_back(kc);
        }
    }
    run_cases(cases);
}

TEST(KernelsRows, DiagSumRowsSiluBackAgainstNumpy) {
    std::vector<kernel_case> cases;
    for (layout l : { layout::contiguous, layout::row_gaps, layout::plane_gaps }) {
        kernel_case diag;
        diag.name  = std::string("diag ") + layout_name(l);
        diag.fn    = ggml_compute_diag;
        diag.split = false;
        diag.build = [=](ggml_context * ctx, numpy_batch & o, const std::string & p, std::mt19937 & rng) {
            const int64_t nv[4] = { 4, 1, 3, 2 }, nd[4] = { 4, 4, 3, 2 };
            ggml_tensor * v = new_filled(ctx, GGML_TYPE_F32, nv, l, -3.0f, 3.0f, rng);
            o.input(p + "v", v);
            // The two arange lists are paired, so they address (0,0), (1,1), (2,2) and (3,3) of
            // each plane and not a 4x4 block. The zeros around them are part of the expected
            // result, so the kernel has to write those too.
            o.code(subst("$out = np.zeros((2, 3, 4, 4), dtype=np.float32)\n"
                         "$out[..., np.arange(4), np.arange(4)] = $v[:, :, 0, :]", p));
            return new_node(ctx, GGML_OP_DIAG, GGML_TYPE_F32, nd, { v }, l);
        };
        cases.push_back(diag);

        for (layout ld : { layout::contiguous, layout::plane_gaps }) {
            kernel_case sr;
            sr.name  = std::string("sum_rows ") + layout_name(l) + " into " + layout_name(ld);
            sr.fn    = ggml_compute_sum_rows;
            sr.split = false;
            // Tighter than the single-precision epsilon of 1.19e-7, so the kernel has to come very
            // close to a double sum rounded once.
            sr.rtol  = 1e-7;
            sr.build = [=](ggml_context * ctx, numpy_batch & o, const std::string & p, std::mt19937 & rng) {
                const int64_t na[4] = { 37, 4, 3, 2 }, nd[4] = { 1, 4, 3, 2 };
                // The range is centred on 3, which puts the sums of 37 values near 111. They stay
                // well away from zero, where a purely relative tolerance would be too strict.
                ggml_tensor * a = new_filled(ctx, GGML_TYPE_F32, na, l, -3.0f, 9.0f, rng);
                o.input(p + "a", a);
                o.code(subst("$out = f32($a.astype(np.float64).sum(axis=3, keepdims=True))", p));
                return new_node(ctx, GGML_OP_SUM_ROWS, GGML_TYPE_F32, nd, { a }, ld);
            };
            cases.push_back(sr);
        }
    }
    // Gaps between planes and transposed operands are left out because the kernel requires
    // elements that are contiguous except between rows.
    for (layout l : { layout::contiguous, layout::row_gaps }) {
        for (bool inplace : { false, true }) {
            kernel_case sb;
            sb.name  = std::string("silu_back ") + layout_name(l) + (inplace ? " in place" : "");
            sb.fn    = ggml_compute_silu_back;
            sb.split = true;
            sb.rtol  = 1e-6;
            sb.atol  = 1e-7;
            sb.build = [=](ggml_context * ctx, numpy_batch & o, const std::string & p, std::mt19937 & rng) {
                const int64_t ne[4] = { 29, 5, 3, 2 };
                ggml_tensor * x  = new_filled(ctx, GGML_TYPE_F32, ne, l, -8.0f, 8.0f, rng);
                // The gradient has row gaps even when x is contiguous, so the two operands need
                // separate strides.
                ggml_tensor * dy = new_filled(ctx, GGML_TYPE_F32, ne, layout::row_gaps, -2.0f, 2.0f, rng);
                o.input(p + "x", x);
                o.input(p + "dy", dy);
                // s is the sigmoid of x after rounding x to half precision, and the derivative is
                // s * (1 + x * (1 - s)). For x = 2, s is about 0.881 and the factor about 1.091.
                o.code(subst("$xh = half($x)\n"
                             "$s = np.float32(1) / (np.float32(1) + f32(np.exp(-$xh.astype(np.float64))))\n"
                             "$out = $dy * $s * (np.float32(1) + $xh * (np.float32(1) - $s))", p));
                // In place, the result takes over x, so each x must be read before its result is
                // stored.
                return inplace ? new_inplace_node(ctx, GGML_OP_SILU_BACK, x, { x, dy })
                               : new_node(ctx, GGML_OP_SILU_BACK, GGML_TYPE_F32, ne, { x, dy }, layout::row_gaps);
            };
            cases.push_back(sb);
        }
    }
    run_cases(cases);
}

struct KernelsRowsEdge : ::testing::Test {
    context_holder ctx{ 1u << 20 };
    void SetUp() override { ensure_initialized(); }

    // The number of values must be a multiple of ne1: six values with ne1 = 3 make three index
    // rows of two.
    ggml_tensor * indices(std::vector<float> v, int64_t ne1 = 1) {
        const int64_t ne[4] = { (int64_t) v.size() / ne1, ne1, 1, 1 };
        ggml_tensor * t = new_tensor(ctx, GGML_TYPE_I32, ne);
        set_values(t, v);
        return t;
    }
    // Each element holds its own position, so row r of plane p starts at (p * ne1 + r) * ne0 and a
    // wrong row is visible from its values. Types other than F32, F16 and I32 are not filled here:
    // the caller writes the bytes or expects an abort.
    ggml_tensor * table(ggml_type type, int64_t ne0, int64_t ne1, int64_t ne2 = 1) {
        const int64_t ne[4] = { ne0, ne1, ne2, 1 };
        ggml_tensor * t = new_tensor(ctx, type, ne);
        if (type == GGML_TYPE_F32 || type == GGML_TYPE_F16 || type == GGML_TYPE_I32) {
            std::vector<float> v((size_t) ggml_nelements(t));
            for (size_t i = 0; i < v.size(); i++) {
                v[i] = (float) i;
            }
            set_values(t, v);
        }
        return t;
    }
    // The result has one table row per index and keeps the index extents as its outer dimensions.
    // The fourth index extent has no place in it and must be 1.
    ggml_tensor * gather(ggml_tensor * a, ggml_tensor * idx, ggml_type type = GGML_TYPE_F32) {
        const int64_t nd[4] = { a->ne[0], idx->ne[0], idx->ne[1], idx->ne[2] };
        return new_node(ctx, GGML_OP_GET_ROWS, type, nd, { a, idx });
    }
};

TEST_F(KernelsRowsEdge, GatherSelectsRowsAndPlanes) {
    ggml_tensor * a = table(GGML_TYPE_F32, 2, 3);
    // The table rows are 0 1, 2 3 and 4 5, so indices 2 0 2 give 4 5, 0 1, 4 5.
    ggml_tensor * node = gather(a, indices({ 2, 0, 2 }));
    run_kernel(ggml_compute_get_rows, node, 2);
    EXPECT_EQ(values(node), (std::vector<float>{ 4, 5, 0, 1, 4, 5 }));

    // index row i11 gathers from plane i11
    ggml_tensor * a3 = table(GGML_TYPE_F32, 1, 4, 3);
    // Row r of plane p holds 4 * p + r. The index rows 1 3, 0 0 and 2 1 therefore give 1 3, then 4
    // 4, then 8 + 2 = 10 and 8 + 1 = 9.
    ggml_tensor * n3 = gather(a3, indices({ 1, 3, 0, 0, 2, 1 }, 3));
    run_kernel(ggml_compute_get_rows, n3, 3);
    EXPECT_EQ(values(n3), (std::vector<float>{ 1, 3, 4, 4, 10, 9 }));

    // I32 rows are copied bit for bit
    ggml_tensor * ai = table(GGML_TYPE_I32, 2, 2);
    ((int32_t *) ai->data)[2] = 0x7fa00001;
    // Read as a float, these bits would be a signaling NaN, which float handling may turn into a
    // quiet one with other bits. Moving the row as integers keeps them.
    ggml_tensor * ni = gather(ai, indices({ 1 }), GGML_TYPE_I32);
    run_kernel(ggml_compute_get_rows, ni, 1);
    EXPECT_EQ(((int32_t *) ni->data)[0], 0x7fa00001);
}

TEST_F(KernelsRowsEdge, GatherRowsOfQ4_0AreTheDecodersRows) {
    // Stops the test at once, since the decoder is called directly below.
    ASSERT_NE(type_traits(GGML_TYPE_Q4_0).to_float, nullptr);
    ggml_tensor * a = table(GGML_TYPE_Q4_0, 64, 3);
    // Arbitrary but repeatable bytes. 37 is odd, so 256 consecutive bytes would all differ, and no
    // two blocks look alike.
    for (size_t i = 0; i < ggml_nbytes(a); i++) {
        ((uint8_t *) a->data)[i] = (uint8_t) (i * 37 + 11);
    }
    // Each row of 64 is two 18-byte blocks, a half-precision scale followed by 16 bytes of 4-bit
    // values. The byte pattern could form an infinite or NaN scale, so both scales are
    // overwritten. The first is 0.25, 0.5 or 0.75 depending on the row, which tells the rows
    // apart.
    for (int64_t r = 0; r < 3; r++) {
        ((ggml_fp16_t *) kernel_row(a, r))[0] = ggml_fp32_to_fp16(0.25f * (r + 1)); // finite scales
        ((ggml_fp16_t *) (kernel_row(a, r) + 18))[0] = ggml_fp32_to_fp16(-0.5f);
    }
    ggml_tensor * node = gather(a, indices({ 2, 1 }));
    run_kernel(ggml_compute_get_rows, node, 2);
    std::vector<float> want(128);
    type_traits(GGML_TYPE_Q4_0).to_float(kernel_row(a, 2), want.data(), 64);
    type_traits(GGML_TYPE_Q4_0).to_float(kernel_row(a, 1), want.data() + 64, 64);
    EXPECT_TRUE(same_bits(values(node), want));
}

// Both source rows go to row 1: 1 + 10 = 11 and 2 + 20 = 22. Rows 0 and 2 get no index and must
// still come out as zeros.
TEST_F(KernelsRowsEdge, ScatterAddsRepeatedIndices) {
    const int64_t ng[4] = { 2, 2, 1, 1 }, nd[4] = { 2, 3, 1, 1 };
    ggml_tensor * g = new_tensor(ctx, GGML_TYPE_F32, ng);
    set_values(g, { 1, 2, 10, 20 });
    ggml_tensor * node = new_node(ctx, GGML_OP_GET_ROWS_BACK, GGML_TYPE_F32, nd, { g, indices({ 1, 1 }) });
    run_kernel(ggml_compute_get_rows_back, node, 1);
    EXPECT_EQ(values(node), (std::vector<float>{ 0, 0, 11, 22, 0, 0 }));
}

TEST_F(KernelsRowsEdge, DiagSumRowsSiluBack) {
    ggml_tensor * v = table(GGML_TYPE_F32, 3, 1);
    set_values(v, { 1, 2, 3 });
    const int64_t nd[4] = { 3, 3, 1, 1 };
    ggml_tensor * diag = new_node(ctx, GGML_OP_DIAG, GGML_TYPE_F32, nd, { v });
    run_kernel(ggml_compute_diag, diag, 1);
    EXPECT_EQ(values(diag), (std::vector<float>{ 1, 0, 0, 0, 2, 0, 0, 0, 3 }));

    ggml_tensor * r = table(GGML_TYPE_F32, 3, 1);
    // 16777216 is 2^24, where single precision can no longer add 1: a single sum would stay there.
    // A double sum reaches 16777218, which a float can hold.
    set_values(r, { 16777216.0f, 1, 1 });
    const int64_t n1[4] = { 1, 1, 1, 1 };
    ggml_tensor * sum = new_node(ctx, GGML_OP_SUM_ROWS, GGML_TYPE_F32, n1, { r });
    run_kernel(ggml_compute_sum_rows, sum, 1);
    EXPECT_EQ(values(sum)[0], 16777218.0f);

    ggml_tensor * x = table(GGML_TYPE_F32, 1, 1);
    ggml_tensor * dy = table(GGML_TYPE_F32, 1, 1);
    // The sigmoid of 0 is 0.5 and the x term vanishes, so a gradient of 3 gives 3 * 0.5 = 1.5.
    set_values(x, { 0 });
    set_values(dy, { 3 });
    ggml_tensor * sb = new_node(ctx, GGML_OP_SILU_BACK, GGML_TYPE_F32, n1, { x, dy });
    run_kernel(ggml_compute_silu_back, sb, 1);
    EXPECT_EQ(values(sb)[0], 1.5f);
}

TEST_F(KernelsRowsEdge, IndexAssertions) {
    ggml_tensor * a = table(GGML_TYPE_F32, 2, 3);
    // indices from the host never read outside the table
    EXPECT_ASSERT_DEATH(run_kernel(ggml_compute_get_rows, gather(a, indices({ 0, 3 })), 1), "i01 >= 0 && i01 < ne01");
    EXPECT_ASSERT_DEATH(run_kernel(ggml_compute_get_rows, gather(a, indices({ -1 })), 2), "i01 >= 0 && i01 < ne01");
    ggml_tensor * fidx = table(GGML_TYPE_F32, 2, 1);
    EXPECT_ASSERT_DEATH(run_kernel(ggml_compute_get_rows, gather(a, fidx), 1), "src1->type == GGML_TYPE_I32");
    // more index rows than table planes
    EXPECT_ASSERT_DEATH(run_kernel(ggml_compute_get_rows, gather(a, indices({ 0, 0 }, 2)), 1), "ne11 <= ne02");
    // index planes name batches of the table, which has one
    const int64_t ni3[4] = { 1, 1, 2, 1 };
    // Built by hand because the indices helper makes at most two dimensions.
    ggml_tensor * idx3 = new_tensor(ctx, GGML_TYPE_I32, ni3);
    set_values(idx3, { 0, 0 });
    EXPECT_ASSERT_DEATH(run_kernel(ggml_compute_get_rows, gather(a, idx3), 1), "ne12 <= ne03");
    // A table type the kernel has no branch for is refused before its rows, which are unfilled
    // here, are read.
    EXPECT_ASSERT_DEATH(run_kernel(ggml_compute_get_rows, gather(table(GGML_TYPE_Q8_K, 256, 2), indices({ 0 })), 1),
                        "false");
    EXPECT_ASSERT_DEATH(run_kernel(ggml_compute_get_rows, gather(table(GGML_TYPE_I16, 4, 2), indices({ 0 })), 1), "false");
    EXPECT_ASSERT_DEATH(run_kernel(ggml_compute_get_rows, gather(a, indices({ 0 }), GGML_TYPE_F16), 1),
                        "dst->type == ");
    // Stops at the first listed type without a decoder, and checks nothing if every type has one.
    // 256 values make whole blocks for all of them.
    for (ggml_type t : QUANT_TYPES) {
        if (type_traits(t).to_float == nullptr) {
            EXPECT_ASSERT_DEATH(run_kernel(ggml_compute_get_rows, gather(table(t, 256, 2), indices({ 0 })), 1),
                                "to_float != NULL");
            break;
        }
    }

    const int64_t nd[4] = { 2, 3, 1, 1 };
    ggml_tensor * g = table(GGML_TYPE_F32, 2, 2);
    // The result has three rows and g has two, so valid indices are 0 to 2 and at most two of them
    // may be given.
    auto scatter = [&](ggml_tensor * idx) { return new_node(ctx, GGML_OP_GET_ROWS_BACK, GGML_TYPE_F32, nd, { g, idx }); };
    EXPECT_ASSERT_DEATH(run_kernel(ggml_compute_get_rows_back, scatter(indices({ 1, 3 })), 1), "r >= 0 && r < ne1");
    EXPECT_ASSERT_DEATH(run_kernel(ggml_compute_get_rows_back, scatter(indices({ -2, 0 })), 1), "r >= 0 && r < ne1");
    EXPECT_ASSERT_DEATH(run_kernel(ggml_compute_get_rows_back, scatter(indices({ 0, 1, 2 })), 1),
                        "nr <= ggml_nrows\\(src0\\)");
    const int64_t ni[4] = { 2, 1, 1, 1 };
    // The kernel takes the indices as one flat run, so gaps are refused. The values stay unset
    // because the check has to come before any is read.
    EXPECT_ASSERT_DEATH(run_kernel(ggml_compute_get_rows_back, scatter(new_tensor(ctx, GGML_TYPE_I32, ni, layout::row_gaps)), 1),
                        "ggml_is_contiguous\\(src1\\)");
    // Thread 1 of 2. Even the INIT call is refused for any thread but the first.
    ggml_compute_params init1 = { GGML_TASK_TYPE_INIT, 1, 2, 0, nullptr };
    EXPECT_ASSERT_DEATH(ggml_compute_get_rows_back(&init1, scatter(indices({ 0, 1 }))), "params->ith == 0");
    EXPECT_ASSERT_DEATH(run_kernel(ggml_compute_get_rows_back,
                                   new_node(ctx, GGML_OP_GET_ROWS_BACK, GGML_TYPE_F32, nd, { table(GGML_TYPE_I32, 2, 2), indices({ 0, 1 }) }), 1),
                        "false");
}

TEST_F(KernelsRowsEdge, ShapeAssertions) {
    ggml_tensor * v = table(GGML_TYPE_F32, 3, 2);
    const int64_t nd[4] = { 3, 3, 1, 1 }, n1[4] = { 1, 2, 1, 1 }, n2[4] = { 2, 2, 1, 1 };
    // The result is 3x3 as it should be, so only the second row of v breaks a rule; the other
    // calls also isolate one mistake each.
    EXPECT_ASSERT_DEATH(run_kernel(ggml_compute_diag, new_node(ctx, GGML_OP_DIAG, GGML_TYPE_F32, nd, { v }), 1), "ne01 == 1");
    EXPECT_ASSERT_DEATH(run_kernel(ggml_compute_diag, new_node(ctx, GGML_OP_DIAG, GGML_TYPE_F16, nd, { table(GGML_TYPE_F32, 3, 1) }), 1),
                        "dst->type == GGML_TYPE_F32");
    EXPECT_ASSERT_DEATH(run_kernel(ggml_compute_sum_rows, new_node(ctx, GGML_OP_SUM_ROWS, GGML_TYPE_F32, n2, { v }), 1), "ne0 == 1");
    EXPECT_ASSERT_DEATH(run_kernel(ggml_compute_sum_rows, new_node(ctx, GGML_OP_SUM_ROWS, GGML_TYPE_F32, n1, { table(GGML_TYPE_F16, 3, 2) }), 1),
                        "false");
    const int64_t ne[4] = { 4, 3, 1, 1 };
    ggml_tensor * x  = new_tensor(ctx, GGML_TYPE_F32, ne);
    ggml_tensor * xt = new_tensor(ctx, GGML_TYPE_F32, ne, layout::transposed);
    // The transposed gradient has the right shape and type, so only its strides can trigger the
    // abort.
    EXPECT_ASSERT_DEATH(run_kernel(ggml_compute_silu_back, new_node(ctx, GGML_OP_SILU_BACK, GGML_TYPE_F32, ne, { x, xt }), 1),
                        "ggml_is_contiguous_except_dim_1\\(grad\\)");
    EXPECT_ASSERT_DEATH(run_kernel(ggml_compute_silu_back, new_node(ctx, GGML_OP_SILU_BACK, GGML_TYPE_F32, ne, { x, new_tensor(ctx, GGML_TYPE_F16, ne) }), 1),
                        "grad->type == GGML_TYPE_F32");
}

} // namespace
