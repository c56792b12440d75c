// The second-generation tensor core: type table and record sizes, the
// pool's edges, no_alloc and scratch costs, the one-element constants, the
// 64-slot context table, the layout switch, element access, names, the
// half-precision tables against the current library's, and the faults
// mended on the way (unknown file types, a pool that cannot be had, a
// constructor that gets no tensor).

#include "test-allocator-null.h"
#include "test-v2-util.h"
#include "../v1v2-core/v1v2-core-cases.h"

#include "ggml-half.h"

#include <gtest/gtest.h>


#include <vector>

using namespace lantern_test;

namespace {

// The size column is the bytes of one block and blck the elements in it, so a single element costs
// their quotient: q8_1b packs 32 elements into 44 bytes, or 1.375 each.
TEST(V2Core, TypeTableGivesEachTypeItsGeometry) {
    struct row { ggml_v2_type type; const char * name; int blck; size_t size; bool quantized; };
    const row rows[] = {
        { GGML_V2_TYPE_F32, "f32", 1, 4, false },     { GGML_V2_TYPE_F16, "f16", 1, 2, false },
        { GGML_V2_TYPE_Q4_0, "q4_0", 32, 20, true },  { GGML_V2_TYPE_Q4_1, "q4_1", 32, 24, true },
        { GGML_V2_TYPE_Q4_2, "q4_2", 16, 10, true },  { GGML_V2_TYPE_Q4_3, "q4_3", 16, 12, true },
        { GGML_V2_TYPE_Q5_0, "q5_0", 32, 22, true },  { GGML_V2_TYPE_Q5_1, "q5_1", 32, 24, true },
        { GGML_V2_TYPE_Q8_0, "q8_0", 32, 36, true },  { GGML_V2_TYPE_Q8_1, "q8_1", 32, 40, true },
        { GGML_V2_TYPE_I8, "i8", 1, 1, false },       { GGML_V2_TYPE_I16, "i16", 1, 2, false },
        { GGML_V2_TYPE_I32, "i32", 1, 4, false },     { GGML_V2_TYPE_Q8_1B, "q8_1b", 32, 44, true },
    };
    // Only the row count ties the table to the enum, so a type added there without a row here
    // stops the test before the loop.
    ASSERT_EQ(std::size(rows), (size_t) GGML_V2_TYPE_COUNT);
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_STREQ(ggml_v2_type_name(r.type), r.name);
        EXPECT_EQ(ggml_v2_blck_size(r.type), r.blck);
        EXPECT_EQ(ggml_v2_type_size(r.type), r.size);
        EXPECT_EQ(ggml_v2_is_quantized(r.type), r.quantized);
        EXPECT_FLOAT_EQ(ggml_v2_type_sizef(r.type), (float) r.size / (float) r.blck);
    }
    // 10 bytes over 16 elements is 0.625, which a float holds exactly, so this check needs no
    // tolerance.
    EXPECT_EQ(ggml_v2_type_sizef(GGML_V2_TYPE_Q4_2), 0.625f);
}

// The two arrays are read in step, so a new code needs its answer at the same position.
// GGML_V2_TYPE_COUNT stands for "no type": code 4 gives it although 3 and 5 are known.
TEST(V2Core, FileTypeCodesMapToTypesAndUnknownOnesToCount) {
    const int codes[] = { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, -1, 1000 };
    const ggml_v2_type want[] = { GGML_V2_TYPE_F32,  GGML_V2_TYPE_F16,  GGML_V2_TYPE_Q4_0,  GGML_V2_TYPE_Q4_1,
                                  GGML_V2_TYPE_COUNT, GGML_V2_TYPE_Q4_2, GGML_V2_TYPE_Q4_3,  GGML_V2_TYPE_Q8_0,
                                  GGML_V2_TYPE_Q5_0, GGML_V2_TYPE_Q5_1, GGML_V2_TYPE_COUNT, GGML_V2_TYPE_COUNT,
                                  GGML_V2_TYPE_COUNT };
    for (size_t i = 0; i < std::size(codes); ++i) {
        EXPECT_EQ(ggml_v2_ftype_to_ggml_v2_type(codes[i]), want[i]) << "ftype " << codes[i];
    }
}

// Between name at 176 and view_info at 208 lie 32 bytes, which is why a name keeps at most 31
// characters and its terminator. Other tests here expect pool data at the record's address plus
// 224, so they move with this size.
TEST(V2Core, RecordsHaveTheSizesFilesAndCallersRelyOn) {
    EXPECT_EQ(sizeof(ggml_v2_tensor), 224u);
    EXPECT_EQ(sizeof(ggml_v2_object), 32u);
    EXPECT_EQ(offsetof(ggml_v2_tensor, ne), 16u);
    EXPECT_EQ(offsetof(ggml_v2_tensor, data), 168u);
    EXPECT_EQ(offsetof(ggml_v2_tensor, name), 176u);
    EXPECT_EQ(offsetof(ggml_v2_tensor, view_info), 208u);
    EXPECT_EQ(offsetof(ggml_v2_cgraph, nodes), 32u);
}

TEST(V2Core, PoolEdgeExactFitSucceedsOneByteLessFails) {
    // header 32 + record 224 + 40 data bytes rounded to 48
    const size_t exact = 32 + 224 + 48;
    // The sizes are 304 and 303. The second must fail although 32 + 224 + 40 = 296 bytes would fit
    // it, because the rounded 48 bytes are what counts.
    for (const size_t size : { exact, exact - 1 }) {
        std::vector<uint8_t> buffer(size + 16);
        // Adding 15 and clearing the low four bits moves the start up to a multiple of 16, by at
        // most 15 bytes, which the 16 spare bytes of the vector cover.
        void * aligned = (void *) (((uintptr_t) buffer.data() + 15) & ~(uintptr_t) 15);
        v2_context ctx(size, false, aligned);
        testing::internal::CaptureStdout();
        ggml_v2_tensor * t = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_F32, 10);
        const std::string out = testing::internal::GetCapturedStdout();
        if (size == exact) {
            ASSERT_NE(t, nullptr);
            EXPECT_EQ(out, "");
            EXPECT_EQ(ggml_v2_used_mem(ctx), exact);
            EXPECT_EQ(t->data, (char *) t + 224);
        } else {
            EXPECT_EQ(t, nullptr);
            EXPECT_EQ(out, "ggml_v2_new_tensor_impl: not enough space in the context's memory pool (needed " +
                               std::to_string(exact) + ", available " + std::to_string(exact - 1) + ")\n");
            // A refused request must leave no trace: neither the used bytes nor the object count
            // may move.
            EXPECT_EQ(ggml_v2_used_mem(ctx), 0u);
            EXPECT_EQ(ctx.ctx->n_objects, 0);
        }
    }
}

TEST(V2Core, OwnedPoolIsRoundedToSixteen) {
    v2_context ctx(1001);
    ASSERT_NE(ctx.ctx, nullptr);
    // 1001 goes up to 63 × 16 = 1008. No buffer is passed in, so the context has to allocate and
    // own one.
    EXPECT_EQ(ctx.ctx->mem_size, 1008u);
    EXPECT_TRUE(ctx.ctx->mem_buffer_owned);
    EXPECT_EQ((uintptr_t) ctx.ctx->mem_buffer % 16, 0u);
}

TEST(V2Core, NoAllocTensorsCostHeaderAndRecordOnly) {
    v2_context ctx(4096, true);
    ggml_v2_tensor * t = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 64, 64);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->data, nullptr);
    EXPECT_EQ(ggml_v2_used_mem(ctx), 256u);
    // The byte count comes from the shape alone: 16384 bytes, four times the whole pool, for a
    // tensor that has no data.
    EXPECT_EQ(ggml_v2_nbytes(t), 64u * 64 * 4);
    // constants and parameter tensors are written at once, so they get
    // their data even here
    ggml_v2_tensor * c = ggml_v2_new_i32(ctx, 9);
    ASSERT_NE(c->data, nullptr);
    EXPECT_EQ(ggml_v2_get_i32_1d(c, 0), 9);
    ggml_v2_tensor * m = ggml_v2_diag_mask_inf(ctx, t, 2);
    EXPECT_EQ(ggml_v2_get_i32_1d(m->src1, 0), 2);
    // The function may be null because the graph is never computed. The pointer is stored in the
    // data of opt[0], whose first four bytes are read back as 0.
    ggml_v2_tensor * u = ggml_v2_map_unary_f32(ctx, t, nullptr);
    ASSERT_NE(u->opt[0]->data, nullptr);
    EXPECT_EQ(((int32_t *) u->opt[0]->data)[0], 0);
    // The constants got data in spite of the flag, so it must be true again afterwards, or later
    // tensors would start to take data from the pool.
    EXPECT_TRUE(ctx.ctx->no_alloc);
}

TEST(V2Core, ScratchTakesDataAndConstantsStayInThePool) {
    v2_context ctx(4096);
    alignas(16) static uint8_t scratch_buf[1024];
    ggml_v2_scratch s = { 0, sizeof(scratch_buf), scratch_buf };
    // The call returns the offset reached in the scratch it replaces: 0 here, where none was set,
    // and 48 when this one is taken out below.
    EXPECT_EQ(ggml_v2_set_scratch(ctx, s), 0u);

    ggml_v2_tensor * t = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_F32, 10);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->data, scratch_buf);
    EXPECT_EQ(ctx.ctx->scratch.offs, 48u);
    EXPECT_EQ(ggml_v2_used_mem(ctx), 256u);

    // the constants park the scratch: header, record and 16 data bytes
    ggml_v2_tensor * c = ggml_v2_new_i32(ctx, 7);
    ggml_v2_tensor * f = ggml_v2_new_f32(ctx, 2.5f);
    ASSERT_NE(c, nullptr);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(ctx.ctx->scratch.offs, 48u);
    EXPECT_EQ(ctx.ctx->scratch.data, scratch_buf);
    EXPECT_EQ(c->data, (char *) c + 224);
    // 256 bytes for t, then 272 for either constant, since four data bytes round up to 16: 800 in
    // all.
    EXPECT_EQ(ggml_v2_used_mem(ctx), 256u + 2 * (256u + 16));
    EXPECT_EQ(ggml_v2_get_i32_1d(c, 0), 7);
    EXPECT_EQ(ggml_v2_get_f32_1d(f, 0), 2.5f);

    ggml_v2_scratch none = { 0, 0, nullptr };
    EXPECT_EQ(ggml_v2_set_scratch(ctx, none), 48u);

    // a scratch too small gives its message and no tensor
    ggml_v2_scratch tiny = { 0, 32, scratch_buf };
    // Ten floats need 40 bytes and 32 are offered. The pool still has room for header and record,
    // so the scratch message is the one that must appear.
    ggml_v2_set_scratch(ctx, tiny);
    testing::internal::CaptureStdout();
    EXPECT_EQ(ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_F32, 10), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "ggml_v2_new_tensor_impl: not enough space in the scratch memory\n");
}

TEST(V2Core, TableRefusesTheSixtyFifthContextAndReusesTheLowestFreeSlot) {
    expect_context_table<gen_v2>(&ggml_v2::arena::slots[0].ctx);
}

// The switch is global and other tests set it too, so the old value is put back at the end. 257 is
// 0x101 and leaves 1, while 256 is 0x100 and leaves 0: a nonzero argument can still select layout
// 0.
TEST(V2Core, LayoutSwitchKeepsTheLowByte) {
    const int before = GetQuantsUnshuffled();
    SetQuantsUnshuffled(257);
    EXPECT_EQ(GetQuantsUnshuffled(), 1);
    EXPECT_EQ(quants_unshuffled, 1);
    SetQuantsUnshuffled(256);
    EXPECT_EQ(GetQuantsUnshuffled(), 0);
    SetQuantsUnshuffled(0xff);
    EXPECT_EQ(GetQuantsUnshuffled(), 255);
    SetQuantsUnshuffled(before);
}

TEST(V2Core, ElementAccessConvertsAsEachTypeStores) {
    v2_context ctx(1 << 16);
    ggml_v2_tensor * f32 = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_F32, 4);
    ggml_v2_tensor * f16 = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_F16, 4);
    ggml_v2_tensor * i8  = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_I8, 4);
    ggml_v2_tensor * i16 = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_I16, 4);
    ggml_v2_tensor * i32 = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_I32, 4);

    // Reading a float as an integer cuts toward zero, so -2.7 gives -2 and not -3.
    ggml_v2_set_f32_1d(f32, 1, -2.7f);
    EXPECT_EQ(ggml_v2_get_i32_1d(f32, 1), -2);
    ggml_v2_set_f32_1d(f16, 2, 2.5f);
    EXPECT_EQ(ggml_v2_get_i32_1d(f16, 2), 2);
    // 0x4100 is 2.5 as a half: the exponent field 16 gives a factor of 2 and the mantissa 0x100
    // out of 0x400 gives 1.25.
    EXPECT_EQ(((uint16_t *) f16->data)[2], 0x4100);
    ((int8_t *) i8->data)[3] = (int8_t) 0xff;
    EXPECT_EQ(ggml_v2_get_i32_1d(i8, 3), -1);
    ggml_v2_set_i32_1d(i16, 0, 70000);
    // An integer store keeps the low 16 bits, 70000 - 65536 = 4464, unlike the float stores below,
    // which saturate.
    EXPECT_EQ(ggml_v2_get_i32_1d(i16, 0), (int16_t) 70000);
    ggml_v2_set_f32_1d(i32, 0, -2.7f);
    EXPECT_EQ(ggml_v2_get_i32_1d(i32, 0), -2);
    EXPECT_EQ(ggml_v2_get_f32_1d(i32, 0), -2.0f);

    ggml_v2_set_f32(f16, 1.5f);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(((uint16_t *) f16->data)[i], 0x3e00);
    }
    ggml_v2_set_i32(f32, 3);
    EXPECT_EQ(ggml_v2_get_f32_1d(f32, 3), 3.0f);
    ggml_v2_set_f32(i8, -3.9f);
    EXPECT_EQ(ggml_v2_get_i32_1d(i8, 2), -3);
    // out-of-range and NaN floats saturate instead of wrapping
    ggml_v2_set_f32_1d(i32, 1, 1e20f);
    EXPECT_EQ(ggml_v2_get_i32_1d(i32, 1), INT32_MAX);
    ggml_v2_set_f32_1d(i32, 2, NAN);
    EXPECT_EQ(ggml_v2_get_i32_1d(i32, 2), 0);
}

TEST(V2Core, SizesNamesAndViews) {
    v2_context ctx(1 << 20);
    ggml_v2_tensor * t = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_Q4_0, 64, 3);
    expect_q4_0_matrix<gen_v2>(t);
    EXPECT_EQ(ggml_v2_nrows(t), 3);

    // 64 MiB of floats cannot fit a pool of 1 MiB. The refusal must not disturb the context,
    // because m is made from it right after.
    ggml_v2_tensor * big = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 4096, 4096);
    EXPECT_EQ(big, nullptr);
    ggml_v2_tensor * m = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 8, 4);
    ggml_v2_tensor * tr = ggml_v2_transpose(ctx, m);
    EXPECT_EQ(ggml_v2_nbytes(tr), ggml_v2_nbytes(m));
    ggml_v2_tensor * v = ggml_v2_view_tensor(ctx, tr);
    EXPECT_EQ(v->data, m->data);
    // The view takes over the strides of tr, 32 and 4 for the transposed 8 by 4 floats, instead of
    // computing packed ones.
    EXPECT_EQ(v->nb[0], tr->nb[0]);
    EXPECT_EQ(v->nb[1], tr->nb[1]);
    EXPECT_EQ(v->op, GGML_V2_OP_NONE);

    const char * forty = "0123456789012345678901234567890123456789";
    EXPECT_STREQ(ggml_v2_set_name(m, forty), "0123456789012345678901234567890");
    EXPECT_EQ(strlen(ggml_v2_get_name(m)), 31u);
    EXPECT_EQ(ggml_v2_get_data(m), m->data);
    EXPECT_EQ((void *) ggml_v2_get_data_f32(m), m->data);
}

TEST(V2Core, OversizedCountsAreRefusedWithThePoolMessage) {
    v2_context ctx(1 << 16);
    testing::internal::CaptureStdout();
    // Plain 64-bit arithmetic would make this request look small: (2^62 - 1) × 4 × 4 wraps to 2^64
    // - 16, and 256 bytes of header and record wrap that to 240, which would fit the pool. The
    // refusal therefore has to notice the overflow itself.
    EXPECT_EQ(ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, INT64_MAX / 2, 4), nullptr);
    EXPECT_EQ(ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_F32, -5), nullptr);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("not enough space in the context's memory pool"), std::string::npos);
    EXPECT_EQ(ggml_v2_used_mem(ctx), 0u);
}

TEST(V2Core, HalfTablesEqualTheCurrentLibrarysBitForBit) {
    v2_ensure_initialized();
    EXPECT_EQ(memcmp(ggml_v2_table_f32_f16, ggml_table_f32_f16, sizeof(ggml_v2_table_f32_f16)), 0);
    EXPECT_EQ(memcmp(ggml_v2_table_gelu_f16, ggml_cur::table_gelu_f16, sizeof(ggml_v2_table_gelu_f16)), 0);
    EXPECT_EQ(memcmp(ggml_v2_table_silu_f16, ggml_cur::table_silu_f16, sizeof(ggml_v2_table_silu_f16)), 0);
    EXPECT_EQ(memcmp(ggml_v2_table_exp_f16, ggml_cur::table_exp_f16, sizeof(ggml_v2_table_exp_f16)), 0);
    // two entries the kernels' edge cases name
    EXPECT_EQ(ggml_v2_fp16_to_fp32(ggml_v2_table_gelu_f16[ggml_v2_fp32_to_fp16(1.0f)]), 0.84130859375f);
    // The tables are indexed by the bits of a half and hold halves, so results lie on that grid:
    // 1723/2048 for gelu above and 1497/2048 here.
    EXPECT_EQ(ggml_v2_fp16_to_fp32(ggml_v2_table_silu_f16[ggml_v2_fp32_to_fp16(1.0f)]), 0.73095703125f);

    // 65504 is the largest finite half, 1e-8 is too small for a half and becomes 0, and the sign
    // of -0 shows in h. Nine values leave one over after a block of eight.
    const float x[9] = { 0.1f, -2.0f, 65504.0f, 1e-8f, 3.0f, -0.0f, 7.0f, 0.5f, 1.0f };
    ggml_v2_fp16_t h[9];
    float back[9];
    ggml_v2_fp32_to_fp16_row(x, h, 9);
    ggml_v2_fp16_to_fp32_row(h, back, 9);
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(h[i], ggml_v2_fp32_to_fp16(x[i]));
        EXPECT_EQ(back[i], ggml_v2_table_f32_f16[h[i]]);
    }
}

TEST(V2Core, FeatureQueriesAndClocks) {
    EXPECT_EQ(ggml_v2_cpu_has_avx2(), 1);
    EXPECT_EQ(ggml_v2_cpu_has_fma(), 1);
    EXPECT_EQ(ggml_v2_cpu_has_avx512(), 0);
    // 1 only where the GPU offload is built in
    EXPECT_EQ(ggml_v2_cpu_has_blas(), LANTERN_TEST_CUDA_BUILD);
    EXPECT_EQ(ggml_v2_cpu_has_cublas(), LANTERN_TEST_CUDA_BUILD);
    EXPECT_EQ(ggml_v2_cpu_has_gpublas(), LANTERN_TEST_CUDA_BUILD);
    // At 1000 cycles per millisecond, one cycle counts as one microsecond.
    EXPECT_EQ(ggml_v2_cycles_per_ms(), 1000);
    const int64_t a = ggml_v2_time_us();
    EXPECT_GE(ggml_v2_time_us(), a);
    EXPECT_GE(ggml_v2_time_ms(), 0);
}

// A record of 224 bytes and 16 data bytes.
TEST(V2Core, PrintObjectsListsThePool) {
    expect_objects_listing<gen_v2>("ggml_v2", 240);
}

using V2CoreDeathTest = testing::Test;

TEST_F(V2CoreDeathTest, AConstructorThatGetsNoTensorStopsWithTheAssertion) {
    // These 272 bytes hold exactly one tensor of four floats, so a succeeds and the result of
    // ggml_v2_neg finds the pool full.
    v2_context ctx(32 + 224 + 16);
    ggml_v2_tensor * a = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_F32, 4);
    ASSERT_NE(a, nullptr);
    // the pool message goes to standard output, the assertion follows it
    EXPECT_ASSERT_DEATH(ggml_v2_neg(ctx, a), "GGML_V2_ASSERT: otherarch/ggml_v2:[0-9]+: tensor != NULL");
}

TEST_F(V2CoreDeathTest, BlockTypesHaveNoElementAccess) {
    v2_context ctx(4096);
    ggml_v2_tensor * q = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_Q4_0, 32);
    EXPECT_ASSERT_DEATH(ggml_v2_get_f32_1d(q, 0), "GGML_V2_ASSERT: otherarch/ggml_v2:[0-9]+: false");
    ggml_v2_tensor * t = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_I32, 2, 2);
    // Transposing makes nb[0] 8 where the element access demands sizeof(int32_t), so the stride
    // check stops it and not the type.
    ggml_v2_tensor * tr = ggml_v2_transpose(ctx, t);
    EXPECT_ASSERT_DEATH(ggml_v2_get_i32_1d(tr, 0),
                        "GGML_V2_ASSERT: otherarch/ggml_v2:[0-9]+: tensor->nb\\[0\\] == sizeof\\(int32_t\\)");
}

} // namespace
