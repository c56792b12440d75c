// The v3 records and limits, contexts with their pools and scratch buffers,
// names, the type queries, element access, half precision, NUMA discovery,
// the feature queries, the assertion and the offload seam; the pool sizes
// and the context slots in test-v3-context-cases.cpp.

#include "test-v3-util.h"

#include <cmath>
#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <vector>

using namespace lantern_test;

// The pool arithmetic of the legacy loaders relies on these.
static_assert(sizeof(struct ggml_v3_tensor) == 368, "v3 tensor record");
// The offsets pin the record's layout field by field, so inserting or widening a member stops the
// build here. For example op_params at 76 and is_param at 140 leave exactly 64 bytes for the
// operator parameters.
static_assert(offsetof(struct ggml_v3_tensor, ne) == 8, "ne");
static_assert(offsetof(struct ggml_v3_tensor, op_params) == 76, "op_params");
static_assert(offsetof(struct ggml_v3_tensor, is_param) == 140, "is_param");
static_assert(offsetof(struct ggml_v3_tensor, src) == 152, "src");
static_assert(offsetof(struct ggml_v3_tensor, view_src) == 256, "view_src");
// The name runs from 280 to 344, which is 64 bytes: 63 characters and the terminator.
// NoAllocViewsAndLookups relies on that limit.
static_assert(offsetof(struct ggml_v3_tensor, name) == 280, "name");
static_assert(offsetof(struct ggml_v3_tensor, extra) == 344, "extra");
static_assert(sizeof(ggml_v3_type_traits_t) == 72, "v3 traits record");
// GGUF files store these type numbers, so an enumerator added in the middle would make existing
// files read as other types. I32 at 20 is the last one before the count.
static_assert(GGML_V3_TYPE_COUNT == 21 && GGML_V3_TYPE_I32 == 20, "v3 type numbers");
static_assert(GGML_V3_OP_COUNT == 72 && GGML_V3_OP_ARGSORT == 52 && GGML_V3_OP_UNARY == 61, "v3 op numbers");
static_assert(GGML_V3_UNARY_OP_COUNT == 10, "v3 unary ops");

// While every v3 slot is taken (test-v3-context-cases.cpp).
bool other_generation_opens_a_context() {
    context_holder current(64);
    // The comparison is made before the local holder is destroyed, so the caller receives only the
    // answer and no context.
    return current.ctx != nullptr;
}

TEST(V3Context, OverheadAndOneElementTensor) {
    // 400 is the 32-byte object record in front of each tensor plus the 368-byte tensor record. It
    // holds no room for data.
    EXPECT_EQ(ggml_v3_tensor_overhead(), 400u);
    v3_context ctx(1024);
    ASSERT_NE(ctx.ctx, nullptr);
    EXPECT_EQ(ggml_v3_used_mem(ctx), 0u);
    ggml_v3_tensor * t = ggml_v3_new_tensor_1d(ctx, GGML_V3_TYPE_F32, 1);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(ggml_v3_used_mem(ctx), 416u); // 32 + (368 + 4 rounded up to 384)
    // The data follows the record directly. 368 is a multiple of 16, so an aligned record also
    // gives aligned data, which the last check of this test confirms.
    EXPECT_EQ((char *) t->data, (char *) t + sizeof(*t));
    EXPECT_EQ(t->backend, GGML_V3_BACKEND_CPU);
    EXPECT_FALSE(t->is_param);
    EXPECT_EQ(t->nb[0], 4u);
    EXPECT_EQ(((uintptr_t) t->data) % GGML_V3_MEM_ALIGN, 0u);
}

TEST(V3Context, ScratchBuffers) {
    v3_context ctx(4096);
    // 25 bytes take two 10-byte tensors and leave 5, so the third request fails by size and not
    // because the buffer is used up exactly.
    alignas(16) static char scratch[25];
    // The call returns the fill level of the scratch buffer it replaces, which is 0 here because
    // none was set before.
    EXPECT_EQ(ggml_v3_set_scratch(ctx, { 0, sizeof(scratch), scratch }), 0u);
    const size_t before = ggml_v3_used_mem(ctx);
    ggml_v3_tensor * a = ggml_v3_new_tensor_1d(ctx, GGML_V3_TYPE_I8, 10);
    ggml_v3_tensor * b = ggml_v3_new_tensor_1d(ctx, GGML_V3_TYPE_I8, 10);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(a->data, scratch + 0);
    EXPECT_EQ(b->data, scratch + 10); // packed without padding
    // With a scratch buffer only the two records of 400 bytes come out of the pool; the 20 data
    // bytes do not count.
    EXPECT_EQ(ggml_v3_used_mem(ctx), before + 2 * 400);
    testing::internal::CaptureStdout();
    EXPECT_EQ(ggml_v3_new_tensor_1d(ctx, GGML_V3_TYPE_I8, 10), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "ggml_v3_new_tensor_impl: not enough space in the scratch memory pool (needed 30, available 25)\n");
    // Taking the buffer away reports 20, not 30: the refused third tensor did not advance the fill
    // level.
    EXPECT_EQ(ggml_v3_set_scratch(ctx, { 0, 0, nullptr }), 20u);
    ggml_v3_tensor * c = ggml_v3_new_tensor_1d(ctx, GGML_V3_TYPE_I8, 10);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ((char *) c->data, (char *) c + sizeof(*c)); // back in the pool
}

TEST(V3Context, NoAllocViewsAndLookups) {
    v3_context ctx(8192, true);
    const size_t before = ggml_v3_used_mem(ctx);
    ggml_v3_tensor * t = ggml_v3_new_tensor_2d(ctx, GGML_V3_TYPE_F32, 8, 4);
    // The 8 x 4 floats would need 128 bytes. Without allocation only the 400 bytes of records are
    // taken.
    EXPECT_EQ(ggml_v3_used_mem(ctx), before + 400);
    EXPECT_EQ(t->data, nullptr);
    // One dimension of t->ne gives a view of 8 floats, 32 bytes, starting at the second row. The
    // view's shape and offset must stay within the 128 bytes of t even though no data exists.
    ggml_v3_tensor * v = ggml_v3_new_tensor_impl(ctx, GGML_V3_TYPE_F32, 1, t->ne, t, 32);
    ggml_v3_tensor * vv = ggml_v3_new_tensor_impl(ctx, GGML_V3_TYPE_F32, 1, t->ne, v, 16);
    EXPECT_EQ(v->data, nullptr);
    EXPECT_EQ(vv->view_src, t); // a view of a view points at the base
    // Offsets add up along the chain: 16 within v plus 32 of v within t gives 48. The 32 bytes
    // viewed end at 80, still inside t.
    EXPECT_EQ(vv->view_offs, 48u);

    ggml_v3_set_name(t, "same");
    ggml_v3_set_name(vv, "same");
    // Two tensors now carry this name, and the lookup returns the one created first. A duplicate
    // name therefore hides the later tensor.
    EXPECT_EQ(ggml_v3_get_tensor(ctx, "same"), t);
    EXPECT_EQ(ggml_v3_get_first_tensor(ctx), t);
    // The walk follows creation order and includes views, so v comes right after t.
    EXPECT_EQ(ggml_v3_get_next_tensor(ctx, t), v);
    ggml_v3_tensor * tv = ggml_v3_view_tensor(ctx, t);
    EXPECT_STREQ(ggml_v3_get_name(tv), "same (view)");
    EXPECT_EQ(tv->nb[1], t->nb[1]);

    // 100 characters are more than the name field holds, so both ways of setting a name have to
    // cut it.
    const std::string longname(100, 'x');
    ggml_v3_set_name(t, longname.c_str());
    EXPECT_EQ(std::string(ggml_v3_get_name(t)), longname.substr(0, 63));
    // The cut falls inside the long part, so the "-7" at the end is lost. Suffixes on long names
    // do not keep them distinct.
    ggml_v3_format_name(t, "%s-%d", longname.c_str(), 7);
    EXPECT_EQ(strlen(ggml_v3_get_name(t)), 63u);

    ggml_v3_tensor * d = ggml_v3_dup_tensor(ctx, t);
    // A duplicate takes type and shape but not the name, which on t is 63 characters long at this
    // point.
    EXPECT_STREQ(ggml_v3_get_name(d), "");
    EXPECT_TRUE(ggml_v3_are_same_shape(d, t));
}

TEST(V3Context, EmptyAndShapes) {
    v3_context ctx(8192);
    // One zero extent makes the whole tensor empty whatever the other extents are. It is still a
    // valid tensor with a record, but its data pointer is null.
    ggml_v3_tensor * e = ggml_v3_new_tensor_2d(ctx, GGML_V3_TYPE_F32, 0, 3);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->data, nullptr);
    EXPECT_EQ(ggml_v3_nbytes(e), 0u);
    EXPECT_TRUE(ggml_v3_is_empty(e));
    ggml_v3_tensor * t = ggml_v3_new_tensor_4d(ctx, GGML_V3_TYPE_F32, 5, 1, 3, 1);
    // Only trailing extents of 1 are dropped. In 5, 1, 3, 1 the inner 1 counts, so there are three
    // dimensions, and the rows are 1 * 3 * 1 = 3.
    EXPECT_EQ(ggml_v3_n_dims(t), 3);
    EXPECT_EQ(ggml_v3_nrows(t), 3);
    EXPECT_TRUE(ggml_v3_is_contiguous(t));
    EXPECT_TRUE(ggml_v3_is_3d(t));
    // A q4_0 block holds 32 values in 18 bytes. A row of 64 takes 36 bytes and two rows take 72,
    // which padding to 16 raises to 80.
    ggml_v3_tensor * q = ggml_v3_new_tensor_2d(ctx, GGML_V3_TYPE_Q4_0, 64, 2);
    EXPECT_EQ(ggml_v3_nbytes(q), 72u);
    EXPECT_EQ(ggml_v3_nbytes_pad(q), 80u);
    // The largest of the three tensors here: 0 bytes for e, 60 for t and 72 for q. The size is the
    // one before padding.
    EXPECT_EQ(ggml_v3_get_max_tensor_size(ctx), 72u);
}

// Sizes that overflow or are negative take the pool's path: its message,
// NULL, and nothing placed.
TEST(V3Context, HugeAndNegativeExtentsFailCleanly) {
    v3_context ctx(4096);
    const size_t before = ggml_v3_used_mem(ctx);
    // The element count would be 2^80, which no 64-bit size can hold. A wrapped product could look
    // small enough to fit the pool.
    const int64_t huge[2] = { int64_t(1) << 40, int64_t(1) << 40 };
    const int64_t negative[1] = { -1 };
    // Both arrays decay to pointers in this list, so comparing ne with huge inside the loop tells
    // which one it is and how many dimensions to pass.
    for (const int64_t * ne : { huge, negative }) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(ggml_v3_new_tensor(ctx, GGML_V3_TYPE_F32, ne == huge ? 2 : 1, ne), nullptr);
        const std::string out = testing::internal::GetCapturedStdout();
        // rfind with position 0 tests for a prefix. The sizes that follow in the message are left
        // out of the comparison.
        EXPECT_EQ(out.rfind("ggml_v3_new_object: not enough space in the context's memory pool", 0), 0u) << out;
        EXPECT_EQ(ggml_v3_used_mem(ctx), before);
    }
}

TEST(V3Types, QueriesAndFileTypes) {
    EXPECT_STREQ(ggml_v3_type_name(GGML_V3_TYPE_Q8_1), "q8_1");
    EXPECT_EQ(ggml_v3_type_size(GGML_V3_TYPE_Q8_1), 40u);
    EXPECT_EQ(ggml_v3_blck_size(GGML_V3_TYPE_Q4_K), 256);
    // The size per value is a fraction for block types: 18 bytes over 32 values is 0.5625.
    EXPECT_DOUBLE_EQ(ggml_v3_type_sizef(GGML_V3_TYPE_Q4_0), 18.0 / 32);
    // 512 values are two blocks of 256 at 210 bytes each.
    EXPECT_EQ(ggml_v3_row_size(GGML_V3_TYPE_Q6_K, 512), 420u);
    EXPECT_TRUE(ggml_v3_is_quantized(GGML_V3_TYPE_IQ2_XS));
    EXPECT_FALSE(ggml_v3_is_quantized(GGML_V3_TYPE_I32));
    // File type numbers are not tensor type numbers: 7 maps to Q8_0, whose own number is 8, so a
    // cast in place of this lookup would be wrong. The gaps 4 to 6 and values outside the range,
    // such as 17 and -1, give GGML_V3_TYPE_COUNT, which callers must treat as "no type".
    const struct { int ftype; ggml_v3_type type; } map[] = {
        { 0, GGML_V3_TYPE_F32 },      { 1, GGML_V3_TYPE_F16 },     { 2, GGML_V3_TYPE_Q4_0 },  { 3, GGML_V3_TYPE_Q4_1 },
        { 4, GGML_V3_TYPE_COUNT },    { 5, GGML_V3_TYPE_COUNT },   { 6, GGML_V3_TYPE_COUNT }, { 7, GGML_V3_TYPE_Q8_0 },
        { 8, GGML_V3_TYPE_Q5_0 },     { 9, GGML_V3_TYPE_Q5_1 },    { 10, GGML_V3_TYPE_Q2_K }, { 11, GGML_V3_TYPE_Q3_K },
        { 12, GGML_V3_TYPE_Q4_K },    { 13, GGML_V3_TYPE_Q5_K },   { 14, GGML_V3_TYPE_Q6_K },
        { 15, GGML_V3_TYPE_IQ2_XXS }, { 16, GGML_V3_TYPE_IQ2_XS }, { 17, GGML_V3_TYPE_COUNT }, { -1, GGML_V3_TYPE_COUNT },
    };
    for (const auto & m : map) {
        // The file type is streamed because a failure inside the loop would otherwise not say
        // which row it came from.
        EXPECT_EQ(ggml_v3_ftype_to_ggml_v3_type(m.ftype), m.type) << m.ftype;
    }
}

// The assertion texts carry the v3 names, from the shared sources.
TEST(V3DeathTest, AssertionTextsCarryTheV3Names) {
    // The count is the first number past the valid types, so this tests the upper edge of the
    // range.
    EXPECT_ASSERT_DEATH(ggml_v3_internal_get_type_traits(GGML_V3_TYPE_COUNT),
                        "GGML_V3_ASSERT: ggml:[0-9]+: type < GGML_V3_TYPE_COUNT");
    // The buffer is aligned to 16 on purpose: only then is buf + 4 certain to be misaligned. The
    // 32 bytes from there still lie inside the 64.
    alignas(16) static char buf[64];
    EXPECT_ASSERT_DEATH(ggml_v3_free(ggml_v3_init({ 32, buf + 4, false })),
                        "GGML_V3_ASSERT: ggml:[0-9]+: \\(\\(uintptr_t\\) \\(ctx->mem_buffer\\)\\)%GGML_V3_MEM_ALIGN == 0");
    EXPECT_ASSERT_DEATH(
        {
            v3_context ctx(4096);
            ggml_v3_tensor * t = ggml_v3_new_tensor_1d(ctx, GGML_V3_TYPE_F32, 4);
            ggml_v3_new_tensor_impl(ctx, GGML_V3_TYPE_F32, 1, t->ne, t, 4);
        },
        "GGML_V3_ASSERT: ggml:[0-9]+: view_src == NULL \\|\\| data_size \\+ view_offs <= ggml_v3_nbytes\\(view_src\\)");
    // Raised from this file, the text carries this file's name instead of "ggml". The plus signs
    // are escaped because the expected text is a regular expression.
    EXPECT_ASSERT_DEATH(GGML_V3_ASSERT(1 + 1 == 3), "GGML_V3_ASSERT: .*test-v3-core.cpp:[0-9]+: 1 \\+ 1 == 3");
}

TEST(V3Access, Conversions) {
    v3_context ctx(1 << 16);
    ggml_v3_tensor * i8 = ggml_v3_new_tensor_1d(ctx, GGML_V3_TYPE_I8, 3);
    // 300 does not fit 8 bits and wraps to 300 - 256 = 44. Reading the last element shows that the
    // setter fills the whole tensor.
    ggml_v3_set_i32(i8, 300);
    EXPECT_EQ(((int8_t *) i8->data)[2], 44);
    ggml_v3_tensor * i32 = ggml_v3_new_tensor_1d(ctx, GGML_V3_TYPE_I32, 3);
    // Conversion to integers cuts towards zero: -2.7 becomes -2, where rounding or flooring would
    // give -3. Reading -1.9 as an integer further down follows the same rule.
    ggml_v3_set_f32(i32, -2.7f);
    EXPECT_EQ(((int32_t *) i32->data)[1], -2);
    ggml_v3_tensor * f32 = ggml_v3_new_tensor_1d(ctx, GGML_V3_TYPE_F32, 2);
    ggml_v3_set_f32(f32, -1.9f);
    EXPECT_EQ(ggml_v3_get_i32_1d(f32, 1), -1);
    ggml_v3_tensor * f16 = ggml_v3_new_tensor_1d(ctx, GGML_V3_TYPE_F16, 2);
    // 0.1 has no exact half: 0x2E66 is about 0.09998. The read is therefore compared with the
    // table entry and not with 0.1f.
    ggml_v3_set_f32_1d(f16, 0, 0.1f);
    EXPECT_EQ(((ggml_v3_fp16_t *) f16->data)[0], 0x2E66);
    EXPECT_EQ(ggml_v3_get_f32_1d(f16, 0), ggml_v3_table_f32_f16[0x2E66]);
    ggml_v3_set_i32_nd(i32, 2, 0, 0, 0, 77);
    EXPECT_EQ(ggml_v3_get_i32_nd(i32, 2, 0, 0, 0), 77);

    // a transposed view reads through the unravelled indices
    ggml_v3_tensor * m = ggml_v3_new_tensor_2d(ctx, GGML_V3_TYPE_F32, 3, 2);
    // The rows of m become 0 1 2 and 3 4 5, so each value is also its position in memory.
    for (int i = 0; i < 6; i++) {
        ((float *) m->data)[i] = (float) i;
    }
    ggml_v3_tensor * tr = ggml_v3_view_tensor(ctx, m);
    tr->ne[0] = 2, tr->ne[1] = 3;
    // Swapping the strides transposes without moving data: a step along the first dimension is now
    // 12 bytes and along the second 4.
    tr->nb[0] = m->nb[1], tr->nb[1] = m->nb[0];
    // Index 1 unravels to (1, 0), byte 12, value 3. Index 2 unravels to (0, 1), byte 4, value 1.
    // Reading straight through memory would give 1 and 2.
    EXPECT_EQ(ggml_v3_get_f32_1d(tr, 1), 3.0f);
    EXPECT_EQ(ggml_v3_get_f32_1d(tr, 2), 1.0f);

    ggml_v3_tensor * cube = ggml_v3_new_tensor_3d(ctx, GGML_V3_TYPE_F32, 2, 3, 4);
    int64_t i0, i1, i2, i3;
    // The first dimension runs fastest: 6 is one full plane of 2 x 3 elements, so only the third
    // index moves, to 1.
    ggml_v3_unravel_index(cube, 6, &i0, &i1, &i2, &i3);
    EXPECT_EQ(i0, 0);
    EXPECT_EQ(i1, 0);
    EXPECT_EQ(i2, 1);
    EXPECT_EQ(i3, 0);
    // A caller may pass null for outputs it does not want; the check is that the call returns.
    ggml_v3_unravel_index(cube, 6, nullptr, nullptr, nullptr, nullptr);
}

TEST(V3Access, ConstantsLandInThePool) {
    // No allocation and a scratch buffer are both in force, and each would keep a constant's value
    // out of the pool. The constructors have to suspend both and then restore them.
    v3_context ctx(8192, true);
    alignas(16) static char scratch[64];
    ggml_v3_set_scratch(ctx, { 0, sizeof(scratch), scratch });
    ggml_v3_tensor * f = ggml_v3_new_f32(ctx, 2.5f);
    ggml_v3_tensor * i = ggml_v3_new_i32(ctx, -7);
    ASSERT_NE(f->data, nullptr);
    EXPECT_EQ((char *) f->data, (char *) f + sizeof(*f));
    EXPECT_EQ(ggml_v3_get_f32_1d(f, 0), 2.5f);
    EXPECT_EQ(ggml_v3_get_i32_1d(i, 0), -7);
    EXPECT_TRUE(ggml_v3_get_no_alloc(ctx)); // both modes are back
    ggml_v3_tensor * after = ggml_v3_new_tensor_1d(ctx, GGML_V3_TYPE_F32, 1);
    EXPECT_EQ(after->data, nullptr);
    // The fill level is still 0, so neither constant took its bytes from the scratch buffer.
    EXPECT_EQ(ggml_v3_set_scratch(ctx, { 0, 0, nullptr }), 0u);
}

TEST(V3DeathTest, QuantizedTypesHaveNoElementAccess) {
    // 32 values are exactly one q4_0 block, so creating the tensor succeeds and the assertion
    // comes from the element write.
    EXPECT_ASSERT_DEATH(
        {
            v3_context ctx(4096);
            ggml_v3_set_f32(ggml_v3_new_tensor_1d(ctx, GGML_V3_TYPE_Q4_0, 32), 1.0f);
        },
        "GGML_V3_ASSERT: ggml:[0-9]+: false");
}

TEST(V3Half, ScalarConversions) {
    // 65504 is the largest finite half. 65520 lies midway between it and 65536, and the tie rounds
    // to even, which is infinity, 0x7C00.
    EXPECT_EQ(ggml_v3_fp32_to_fp16(65520.0f), 0x7C00);
    EXPECT_EQ(ggml_v3_fp32_to_fp16(65504.0f), 0x7BFF);
    EXPECT_EQ(ggml_v3_fp32_to_fp16(-0.0f), 0x8000);
    EXPECT_EQ(ggml_v3_fp16_to_fp32(0x3C00), 1.0f);
    std::vector<float> x(13);
    // 0xFFFF is a NaN pattern that none of the inputs, -2.0 to 2.44, converts to, so an element
    // the row function skipped would show. A length of 13 is eight plus five and also covers the
    // remainder of a loop that works in eights.
    std::vector<ggml_v3_fp16_t> h(13, 0xFFFF);
    for (int i = 0; i < 13; i++) {
        x[i] = 0.37f * (float) i - 2.0f;
    }
    ggml_v3_fp32_to_fp16_row(x.data(), h.data(), 13);
    for (int i = 0; i < 13; i++) {
        EXPECT_EQ(h[i], ggml_v3_fp32_to_fp16(x[i])) << i;
    }
    ggml_v3_fp32_to_fp16_row(x.data(), h.data(), 0);
    ggml_v3_fp16_to_fp32_row(h.data(), x.data(), -1); // n <= 0 writes nothing
}

static bool same_bits(float a, float b) {
    // Comparing bytes is needed because == fails for equal NaNs and accepts 0.0 for -0.0; the
    // 65536 half patterns contain both.
    return memcmp(&a, &b, sizeof(a)) == 0;
}

// Widening before the first ggml_v3_init already gives the table's values.
TEST(V3Half, RowsBeforeFirstInitEqualTheTable) {
    // The table is filled once per process, and another test may already have done it. Only a
    // process of its own can see the state before the first init.
    V3_IN_FRESH_PROCESS({
        std::vector<ggml_v3_fp16_t> all(1 << 16);
        for (uint32_t i = 0; i < all.size(); i++) {
            all[i] = (ggml_v3_fp16_t) i;
        }
        std::vector<float> before(all.size()), scalar(all.size());
        ggml_v3_fp16_to_fp32_row(all.data(), before.data(), (int) all.size());
        for (uint32_t i = 0; i < all.size(); i++) {
            // The scalar path is checked beside the row path, since both must work without the
            // table.
            scalar[i] = ggml_v3_fp16_to_fp32(all[i]);
        }
        V3_CHECK(ggml_v3_table_f32_f16[0x3C00] == 0.0f); // nothing filled yet
        v3_ensure_initialized();
        for (uint32_t i = 0; i < all.size(); i++) {
            V3_CHECK(same_bits(before[i], ggml_v3_table_f32_f16[i]));
            V3_CHECK(same_bits(scalar[i], ggml_v3_table_f32_f16[i]));
        }
    });
}

TEST(V3Numa, OneNodeMachine) {
    // The tree has to outlive the block below, because numa_sysfs_root keeps only a raw pointer
    // into its root string.
    numa_tree tree(1, 4, nullptr);
    V3_IN_FRESH_PROCESS({
        v3_ensure_initialized();
        ggml_v3::numa_sysfs_root = tree.root.c_str();
        testing::internal::CaptureStdout();
        ggml_v3_numa_init();
        V3_CHECK(testing::internal::GetCapturedStdout().empty());
        V3_CHECK(!ggml_v3_is_numa());
        testing::internal::CaptureStderr();
        ggml_v3_numa_init();
        V3_CHECK(testing::internal::GetCapturedStderr() == "ggml_v3_numa_init: NUMA already initialized\n");
    });
}

TEST(V3Numa, NoNodeTreeLeavesTheRecordEmpty) {
    // Zero nodes differ from one node: one node is recorded and makes a second call complain, as
    // OneNodeMachine shows, while zero leaves nothing behind.
    numa_tree tree(0, 0, nullptr);
    V3_IN_FRESH_PROCESS({
        ggml_v3::numa_sysfs_root = tree.root.c_str();
        ggml_v3_numa_init();
        V3_CHECK(!ggml_v3_is_numa());
        testing::internal::CaptureStderr();
        ggml_v3_numa_init(); // nothing was found, so discovery runs again
        V3_CHECK(testing::internal::GetCapturedStderr().empty());
    });
}

TEST(V3Numa, TwoNodesWarnUnlessBalancingIsOff) {
    for (const char * balancing : { "1\n", "0\n" }) {
        numa_tree tree(2, 2, balancing);
        const bool warns = strcmp(balancing, "1\n") == 0;
        // Discovery happens once per process, so each setting needs a process of its own;
        // otherwise the second round would only report that NUMA is already initialized.
        V3_IN_FRESH_PROCESS({
            ggml_v3::numa_sysfs_root = tree.root.c_str();
            testing::internal::CaptureStdout();
            ggml_v3_numa_init();
            const std::string out = testing::internal::GetCapturedStdout();
            V3_CHECK(ggml_v3_is_numa());
            V3_CHECK(out == (warns ? "WARNING: /proc/sys/kernel/numa_balancing is enabled, this has been observed to "
                                     "impair performance\n"
                                   : ""));
            // a discovery made before the first context survives it
            v3_ensure_initialized();
            V3_CHECK(ggml_v3_is_numa());
        });
    }
}

TEST(V3Features, BuildTable) {
    // The expected values are constants and are not probed from the machine that runs the test.
    // Only the three rows using LANTERN_TEST_CUDA_BUILD vary.
    const struct { int (*query)(void); int value; } table[] = {
        { ggml_v3_cpu_has_avx, 1 },        { ggml_v3_cpu_has_avx_vnni, 0 },    { ggml_v3_cpu_has_avx2, 1 },
        { ggml_v3_cpu_has_avx512, 0 },     { ggml_v3_cpu_has_avx512_vbmi, 0 }, { ggml_v3_cpu_has_avx512_vnni, 0 },
        { ggml_v3_cpu_has_fma, 1 },        { ggml_v3_cpu_has_neon, 0 },        { ggml_v3_cpu_has_arm_fma, 0 },
        { ggml_v3_cpu_has_metal, 0 },      { ggml_v3_cpu_has_f16c, 1 },        { ggml_v3_cpu_has_fp16_va, 0 },
        // blas, cublas and gpublas: 1 in a build with the GPU offload
        { ggml_v3_cpu_has_wasm_simd, 0 },  { ggml_v3_cpu_has_blas, LANTERN_TEST_CUDA_BUILD },
        { ggml_v3_cpu_has_cublas, LANTERN_TEST_CUDA_BUILD },
        { ggml_v3_cpu_has_clblast, 0 },    { ggml_v3_cpu_has_gpublas, LANTERN_TEST_CUDA_BUILD },
        { ggml_v3_cpu_has_sse3, 1 },
        { ggml_v3_cpu_has_ssse3, 1 },      { ggml_v3_cpu_has_vsx, 0 },
    };
    for (size_t i = 0; i < sizeof(table) / sizeof(table[0]); i++) {
        // The streamed index identifies the row in order of the table, so 2 stands for the avx2
        // query.
        EXPECT_EQ(table[i].query(), table[i].value) << i;
    }
}

TEST(V3Clocks, MonotonicAndFixedRate) {
    ggml_v3_time_init();
    const int64_t a = ggml_v3_time_us();
    const int64_t b = ggml_v3_time_us();
    // Equality is allowed because two reads can fall into the same microsecond.
    EXPECT_LE(a, b);
    // The two clocks are read one after the other in no fixed order. The extra 1 allows for a
    // millisecond boundary between the reads.
    EXPECT_LE(ggml_v3_time_ms(), ggml_v3_time_us() / 1000 + 1);
    EXPECT_EQ(ggml_v3_cycles_per_ms(), 1000);
    EXPECT_GE(ggml_v3_cycles(), 0);
}

TEST(V3Diagnostics, PoolDump) {
    v3_context ctx(1024);
    ggml_v3_new_tensor_1d(ctx, GGML_V3_TYPE_F32, 1);
    testing::internal::CaptureStdout();
    ggml_v3_print_objects(ctx);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.rfind("ggml_v3_print_objects: objects in context ", 0), 0u) << out;
    // The offset 32 is where the object's contents start, just after its own record, and 384 is
    // 368 + 4 rounded up to 16. The text stops before the next pointer.
    EXPECT_NE(out.find(" - ggml_v3_object: type = 0, offset = 32, size = 384, next = "), std::string::npos) << out;
    EXPECT_NE(out.find("ggml_v3_print_objects: --- end ---\n"), std::string::npos) << out;
}

TEST(V3Imatrix, HookIsStoredAndCleared) {
    auto hook = [](const ggml_v3_tensor *, const ggml_v3_tensor *) {};
    ggml_v3_set_imatrix_collection(hook);
    EXPECT_EQ(g_imatrix_collect_v3, (ggml_v3_collect_imatrix_t) hook);
    // The hook is a global, so it has to be cleared again or it would remain set for later tests
    // in the process.
    ggml_v3_set_imatrix_collection(nullptr);
    EXPECT_EQ(g_imatrix_collect_v3, nullptr);
}

// A global because the start callback captures nothing and has no other place to count.
static int g_offload_starts = 0;

// Without a registration the offload starts as nothing and declines every
// node; a registered one is started once, by the first ggml_v3_init.
TEST(V3Offload, SeamDeclinesUntilRegistered) {
    // Registration lasts for the process, so the unregistered and the registered case run in
    // separate ones.
    V3_IN_FRESH_PROCESS({
        v3_ensure_initialized();
        ggml_v3_compute_params params = { GGML_V3_TASK_COMPUTE, 0, 1, 0, nullptr };
        ggml_v3_tensor node = {};
        V3_CHECK(!ggml_v3::offload_compute_forward(&params, &node));
    });
    // The registration must come before the first init, which is what starts it. The second init
    // call shows that the start is not repeated, and the MUL node shows that the registered
    // function may still decline.
    V3_IN_FRESH_PROCESS({
        ggml_v3::offload_register({ [] { g_offload_starts++; },
                                    [](ggml_v3_compute_params * p, ggml_v3_tensor * t) { return p->ith == 0 && t->op == GGML_V3_OP_ADD; } });
        v3_ensure_initialized();
        v3_ensure_initialized();
        V3_CHECK(g_offload_starts == 1);
        ggml_v3_compute_params params = { GGML_V3_TASK_COMPUTE, 0, 1, 0, nullptr };
        ggml_v3_tensor node = {};
        node.op = GGML_V3_OP_ADD;
        V3_CHECK(ggml_v3::offload_compute_forward(&params, &node));
        node.op = GGML_V3_OP_MUL;
        V3_CHECK(!ggml_v3::offload_compute_forward(&params, &node));
    });
}

// The element-wise constructors are the shared ones, under the v3 numbering;
// their assertion texts come out with the v3 names.
TEST(V3Ops, SharedConstructorsUseTheV3Numbers) {
    v3_context ctx(1 << 16);
    ggml_v3_tensor * a = ggml_v3_new_tensor_2d(ctx, GGML_V3_TYPE_F32, 4, 3);
    ggml_v3_tensor * b = ggml_v3_new_tensor_1d(ctx, GGML_V3_TYPE_F32, 4);
    // The 4 values of b are repeated over the 3 rows of a, and the sources keep the order of the
    // arguments.
    ggml_v3_tensor * s = ggml_v3_add(ctx, a, b);
    EXPECT_EQ(s->op, GGML_V3_OP_ADD);
    EXPECT_EQ(s->src[0], a);
    EXPECT_EQ(s->src[1], b);
    EXPECT_EQ(s->type, GGML_V3_TYPE_F32);
    // Only the recorded operator is checked here and below. The constructors build nodes, and
    // nothing is computed.
    EXPECT_EQ(ggml_v3_rms_norm(ctx, a, 1e-5f)->op, GGML_V3_OP_RMS_NORM);
    EXPECT_EQ(ggml_v3_scale(ctx, a, 0.5f)->op, GGML_V3_OP_SCALE);
    EXPECT_EQ(ggml_v3_leaky_relu(ctx, a, 0.1f, false)->op, GGML_V3_OP_LEAKY_RELU);
}

TEST(V3DeathTest, SharedConstructorAssertionsNameV3Functions) {
    EXPECT_ASSERT_DEATH(
        {
            v3_context ctx(1 << 16);
            ggml_v3_add(ctx, ggml_v3_new_tensor_1d(ctx, GGML_V3_TYPE_F32, 4), ggml_v3_new_tensor_1d(ctx, GGML_V3_TYPE_F32, 3));
        },
        "GGML_V3_ASSERT: ggml:[0-9]+: ggml_v3_can_repeat\\(b, a\\)");
    // 1 << 31 is one more than INT32_MAX. The offset is also far outside the tensor, so the
    // expected text fixes that the range check on the offset is the one that fires.
    EXPECT_ASSERT_DEATH(
        {
            v3_context ctx(1 << 16);
            ggml_v3_tensor * a = ggml_v3_new_tensor_1d(ctx, GGML_V3_TYPE_F32, 4);
            ggml_v3_acc(ctx, a, a, 16, 16, 16, (size_t) 1 << 31);
        },
        "GGML_V3_ASSERT: ggml:[0-9]+: offset <= INT32_MAX");
}
