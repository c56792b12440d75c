// Contexts, the object pool and tensor records; the pool sizes and the
// context slots in context-cases.h, shared with v3.

// This generation's numbers: a one-element F32 tensor takes its 416-byte
// record and 4 bytes, rounded up to 64.
#define CONTEXT_SUITE(name) name
#define CONTEXT_FIRST_TENSOR 448
// The pool exhaustion message starts with this name.
#define CONTEXT_NEW_OBJECT "ggml_new_object"
#include "context-cases.h"

#include "test-util.h"

#include "ggml-impl.h"
#include "ggml-v3.h"

#include <cstring>
#include <string>
#include <vector>

using namespace lantern_test;

// Opens a context of the v3 library and frees it at once, so the answer is whether one could be
// had at that moment and no v3 context stays open. With a null buffer the library allocates the 64
// bytes itself.
bool other_generation_opens_a_context() {
    const ggml_v3_init_params params = { 64, nullptr, false };
    ggml_v3_context * c = ggml_v3_init(params);
    ggml_v3_free(c);
    return c != nullptr;
}

TEST(Context, RecordLayoutAndOverhead) {
    // Data is placed directly behind the record, so a size that is a multiple of 16 keeps the data
    // aligned as well.
    EXPECT_EQ(sizeof(ggml_tensor) % 16, 0u);
    EXPECT_EQ(GGML_OBJECT_SIZE, 32u);
    // The overhead is the 32-byte object header plus the 432-byte record. Tests below compute pool
    // sizes from it, so a new field in the record shows up here first.
    EXPECT_EQ(ggml_tensor_overhead(), 464u);
    EXPECT_EQ(offsetof(ggml_tensor, ne), 16u);
    EXPECT_EQ(offsetof(ggml_tensor, op_params), 84u);
    EXPECT_EQ(offsetof(ggml_tensor, src), 160u);
    EXPECT_EQ(offsetof(ggml_tensor, name), 288u);
}

TEST(Context, PoolExhaustionReportsAndReturnsNull) {
    // Room for exactly one record: with no_alloc a tensor needs its header and record but no data,
    // so the first tensor fills the pool to the last byte.
    context_holder ctx(ggml_tensor_overhead(), true);
    ggml_tensor * a = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 10);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->data, nullptr);
    EXPECT_EQ(ggml_used_mem(ctx), ggml_get_mem_size(ctx));

    testing::internal::CaptureStdout();
    ggml_tensor * b = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 10);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(b, nullptr);
    // The needed figure is the end of the first object plus the second record, 464 + 432 = 896. It
    // leaves out the second object's header, hence the subtraction.
    const std::string want = "ggml_new_object: not enough space in the context's memory pool (needed " +
                             std::to_string(2 * ggml_tensor_overhead() - GGML_OBJECT_SIZE) + ", available " +
                             std::to_string(ggml_tensor_overhead()) + ")\n";
    EXPECT_EQ(out, want);
}

TEST(Context, TensorDataFollowsRecord) {
    context_holder ctx(4096);
    ggml_tensor * t = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 4, 3);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ((char *) t->data, (char *) t + sizeof(ggml_tensor));
    // An object's header sits immediately before its payload, so stepping back from the tensor by
    // the header size finds it.
    const ggml_object * obj = (const ggml_object *) ((const char *) t - GGML_OBJECT_SIZE);
    // The object's size counts record and data but not the header itself. The 4 x 3 floats take 48
    // bytes, already a multiple of 16, so no padding is added.
    EXPECT_EQ(obj->size, sizeof(ggml_tensor) + 48);
    EXPECT_EQ(obj->type, GGML_OBJECT_TYPE_TENSOR);
    // Each stride is the one before times the size of that dimension: 4, 4 * 4 = 16, 16 * 3 = 48,
    // and 48 * 1 = 48.
    const size_t nb[4] = { 4, 16, 48, 48 };
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(t->nb[i], nb[i]);
    }
    EXPECT_EQ(t->op, GGML_OP_NONE);
    for (int i = 0; i < 16; i++) {
        EXPECT_EQ(t->op_params[i], 0);
    }
    // 32 + 432 + 48 = 512 bytes.
    EXPECT_EQ(ggml_used_mem(ctx), GGML_OBJECT_SIZE + sizeof(ggml_tensor) + 48);
}

TEST(Context, SizesAndStridesOfBlockTypes) {
    context_holder ctx(4096, true);
    ggml_tensor * q = ggml_new_tensor_2d(ctx, GGML_TYPE_Q4_0, 64, 2);
    // A Q4_0 block holds 32 values in 18 bytes. A row of 64 values is two blocks or 36 bytes, and
    // two rows are 72; nb[0] is the size of a block, not of one value.
    const size_t nb[4] = { 18, 36, 72, 72 };
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(q->nb[i], nb[i]);
    }
    EXPECT_EQ(ggml_nbytes(q), 72u);
    // 72 rounded up to the next multiple of 16.
    EXPECT_EQ(ggml_nbytes_pad(q), 80u);
    EXPECT_EQ(ggml_element_size(q), 18u);
    EXPECT_TRUE(ggml_is_contiguous(q));
}

TEST(Context, ZeroDimensionMeansZeroBytes) {
    context_holder ctx(4096);
    // A zero is tried in each of the four dimensions, since the size has to come out as zero
    // wherever it stands.
    const int64_t shapes[][4] = { { 3, 0, 1, 1 }, { 0, 5, 1, 1 }, { 4, 4, 0, 2 }, { 2, 2, 2, 0 } };
    for (const auto & ne : shapes) {
        ggml_tensor * t = ggml_new_tensor(ctx, GGML_TYPE_F32, 4, ne);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(ggml_nbytes(t), 0u);
        EXPECT_EQ(ggml_nelements(t), 0);
        EXPECT_TRUE(ggml_is_empty(t));
        // Allocation is on in this context, so the null pointer comes from the empty shape alone.
        EXPECT_EQ(t->data, nullptr);
    }
    // Zero values are zero whole blocks, so an empty row of a block type is accepted.
    ggml_tensor * q = ggml_new_tensor_2d(ctx, GGML_TYPE_Q8_0, 0, 3);
    EXPECT_EQ(ggml_nbytes(q), 0u);
}

TEST(Context, OverflowingSizesAreRefused) {
    // With no_alloc only a record would be needed, so a null result must come from the size check
    // and not from a full pool.
    context_holder ctx(4096, true);
    const int64_t huge = INT64_C(1) << 62;
    testing::internal::CaptureStderr();
    // 2^62 * 8 = 2^65 elements do not fit 64 bits. The next two calls try a negative size and four
    // dimensions that each look harmless but multiply to 2^80.
    EXPECT_EQ(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, huge, 8), nullptr);
    EXPECT_EQ(ggml_new_tensor_1d(ctx, GGML_TYPE_F32, -4), nullptr);
    EXPECT_EQ(ggml_new_tensor_4d(ctx, GGML_TYPE_F64, 1 << 20, 1 << 20, 1 << 20, 1 << 20), nullptr);
    const std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("ggml_new_tensor_impl: invalid tensor size"), std::string::npos) << out;
    // the context is still usable
    EXPECT_NE(ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4), nullptr);
}

// A row of a block type is a whole number of blocks; a tensor whose rows are
// not would be sized short and read past its end.
TEST(Context, RowsOfBlockTypesAreWholeBlocks) {
    context_holder ctx(1 << 20, true);
    // The K types have blocks of 256 values, Q4_0 and Q8_0 blocks of 32, and F16 has no blocks. So
    // 320 values are ten Q4_0 blocks but one and a quarter Q4_K blocks, 640 are two and a half
    // Q6_K blocks, and 33 is fine for F16 only.
    const struct {
        ggml_type type;
        int64_t   ne0;
        bool      made;
    } cases[] = {
        { GGML_TYPE_Q4_K, 320, false }, { GGML_TYPE_Q4_K, 256, true }, { GGML_TYPE_Q4_K, 1280, true },
        { GGML_TYPE_Q6_K, 640, false }, { GGML_TYPE_Q4_0, 320, true }, { GGML_TYPE_Q4_0, 33, false },
        { GGML_TYPE_Q8_0, 1, false },   { GGML_TYPE_Q8_0, 0, true },   { GGML_TYPE_F16, 33, true },
    };
    for (const auto & c : cases) {
        // Opened and closed in every round, so that a message is matched with the case that caused
        // it.
        testing::internal::CaptureStderr();
        ggml_tensor * t = ggml_new_tensor_2d(ctx, c.type, c.ne0, 3);
        const std::string out = testing::internal::GetCapturedStderr();
        EXPECT_EQ(t != nullptr, c.made) << ggml_type_name(c.type) << " " << c.ne0;
        if (t != nullptr) {
            // Three rows, each of the exact row size, without padding between them.
            EXPECT_EQ(ggml_nbytes(t), 3 * ggml_row_size(c.type, c.ne0));
        } else {
            EXPECT_NE(out.find("ggml_new_tensor_impl: invalid tensor size"), std::string::npos) << out;
        }
    }
}

TEST(Context, ViewsPointAtTheRoot) {
    context_holder ctx(8192);
    ggml_tensor * a = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 64);
    ggml_set_name(a, "a");
    const int64_t ne16 = 16, ne4 = 4;
    // The last argument is an offset in bytes into the source.
    ggml_tensor * v1 = ggml_new_tensor_impl(ctx, GGML_TYPE_F32, 1, &ne16, a, 32);
    ggml_tensor * v2 = ggml_new_tensor_impl(ctx, GGML_TYPE_F32, 1, &ne4, v1, 8);
    // A view of a view is attached to the tensor that owns the data, with the offsets added up: 32
    // + 8 = 40. A chain of views thus needs a single step to reach its memory.
    EXPECT_EQ(v2->view_src, a);
    EXPECT_EQ(v2->view_offs, 40u);
    EXPECT_EQ((char *) v2->data, (char *) a->data + 40);

    ggml_tensor * whole = ggml_view_tensor(ctx, a);
    EXPECT_STREQ(whole->name, "a (view)");
    EXPECT_EQ(whole->data, a->data);
    EXPECT_EQ(whole->view_src, a);

    // A duplicate copies type and shape only; it gets memory of its own and no name.
    ggml_tensor * d = ggml_dup_tensor(ctx, a);
    EXPECT_STREQ(d->name, "");
    EXPECT_NE(d->data, a->data);
    EXPECT_TRUE(ggml_are_same_shape(a, d));
}

TEST(ContextDeathTest, ViewPastItsSourceIsRefused) {
    context_holder ctx(8192);
    ggml_tensor * a = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 16);
    const int64_t ne = 8;
    // Eight floats are 32 bytes, and 40 + 32 = 72 passes the 64 bytes of the source. An offset of
    // 32 would be the last one to fit.
    EXPECT_ASSERT_DEATH(ggml_new_tensor_impl(ctx, GGML_TYPE_F32, 1, &ne, a, 40),
                        "GGML_ASSERT: .*: view_src == NULL \\|\\| data_size == 0 \\|\\| data_size \\+ view_offs <= ggml_nbytes\\(view_src\\)");
}

TEST(ContextDeathTest, MisalignedCallerBufferIsRefused) {
    // The alignment is forced, so that adding 4 below is certain to give a misaligned address. The
    // 128 bytes passed still lie within the buffer.
    alignas(16) static char buf[256];
    ggml_init_params params = { 128, buf + 4, false };
    EXPECT_ASSERT_DEATH(ggml_init(params), "GGML_ASSERT: .*: \\(\\(uintptr_t\\) \\(ctx->mem_buffer\\)\\)%GGML_MEM_ALIGN == 0");
}

TEST(Context, Names) {
    context_holder ctx(4096, true);
    ggml_tensor * t = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 1);
    const std::string longname(200, 'x');
    ggml_set_name(t, longname.c_str());
    // The name field holds 128 bytes, and the last one is kept for the terminator.
    EXPECT_EQ(std::string(ggml_get_name(t)), std::string(127, 'x'));
    ggml_set_name(t, "short");
    // The long name set before would still show behind the short one if only the new characters
    // were copied.
    for (size_t i = strlen("short"); i < GGML_MAX_NAME; i++) {
        ASSERT_EQ(t->name[i], 0) << i; // the rest of the field is zeroed
    }
    // The text would be 202 characters, so the cut takes the number at its end too.
    ggml_format_name(t, "%s-%d", longname.c_str(), 5);
    EXPECT_EQ(strlen(t->name), 127u);
    ggml_format_name(t, "blk.%d.%s", 3, "attn");
    EXPECT_STREQ(t->name, "blk.3.attn");
}

TEST(Context, IterationAndLookup) {
    context_holder ctx(16384);
    ggml_tensor * t[3];
    const char * names[3] = { "w", "dup", "w" };
    for (int i = 0; i < 3; i++) {
        // The data sizes are 16, 32 and 48 bytes.
        t[i] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4 * (i + 1));
        ggml_set_name(t[i], names[i]);
    }
    // Placed between tensors, so the walk has to step over it and go on rather than stop.
    ggml_new_object(ctx, GGML_OBJECT_TYPE_WORK_BUFFER, 100); // not a tensor: skipped
    ggml_tensor * last = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 2);

    std::vector<ggml_tensor *> seen;
    for (ggml_tensor * c = ggml_get_first_tensor(ctx); c; c = ggml_get_next_tensor(ctx, c)) {
        seen.push_back(c);
    }
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0], t[0]);
    EXPECT_EQ(seen[2], t[2]);
    EXPECT_EQ(seen[3], last);
    EXPECT_EQ(ggml_get_tensor(ctx, "w"), t[0]); // first match in creation order
    EXPECT_EQ(ggml_get_tensor(ctx, "nope"), nullptr);
    // The third tensor's data; the larger work buffer does not count, as it is no tensor.
    EXPECT_EQ(ggml_get_max_tensor_size(ctx), 48u);
}

TEST(Context, ScratchAndNoAlloc) {
    context_holder ctx(8192);
    std::vector<char> scratch_mem(100);
    ggml_scratch scratch = { 0, scratch_mem.size(), scratch_mem.data() };
    // The call returns the offset reached in the scratch being replaced, and there was none
    // before.
    EXPECT_EQ(ggml_set_scratch(ctx, scratch), 0u);
    ggml_tensor * a = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 10);
    EXPECT_EQ(a->data, scratch_mem.data());
    ggml_tensor * b = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 10);
    // The first tensor's 40 bytes are followed directly by the next, so the scratch is filled
    // without padding.
    EXPECT_EQ(b->data, scratch_mem.data() + 40);

    testing::internal::CaptureStdout();
    // A third tensor would end at byte 120 of 100.
    EXPECT_EQ(ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 10), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "ggml_new_tensor_impl: not enough space in the scratch memory pool (needed 120, available 100)\n");

    ggml_scratch none = { 0, 0, nullptr };
    // Two tensors of 40 bytes; the refused one did not move the offset. A scratch with null data
    // sends later tensors back to the pool.
    EXPECT_EQ(ggml_set_scratch(ctx, none), 80u);
    ggml_tensor * c = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 10);
    EXPECT_EQ((char *) c->data, (char *) c + sizeof(ggml_tensor));

    ggml_set_no_alloc(ctx, true);
    EXPECT_TRUE(ggml_get_no_alloc(ctx));
    EXPECT_EQ(ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 10)->data, nullptr);
}

TEST(Context, ShapePredicates) {
    context_holder ctx(8192, true);
    ggml_tensor * s = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 1);
    ggml_tensor * v = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 5);
    ggml_tensor * m = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 5, 2);
    ggml_tensor * c = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 5, 2, 3);
    ggml_tensor * h = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 5, 2, 3, 4);
    struct { ggml_tensor * t; bool scalar, vector, matrix, is3d; int dims; } cases[] = {
        { s, true, true, true, true, 1 },   { v, false, true, true, true, 1 },
        { m, false, false, true, true, 2 }, { c, false, false, false, true, 3 },
        { h, false, false, false, false, 4 },
    };
    for (const auto & k : cases) {
        EXPECT_EQ(ggml_is_scalar(k.t), k.scalar);
        EXPECT_EQ(ggml_is_vector(k.t), k.vector);
        EXPECT_EQ(ggml_is_matrix(k.t), k.matrix);
        EXPECT_EQ(ggml_is_3d(k.t), k.is3d);
        EXPECT_EQ(ggml_n_dims(k.t), k.dims);
        EXPECT_TRUE(ggml_is_contiguous(k.t));
        EXPECT_FALSE(ggml_is_permuted(k.t));
    }
    EXPECT_EQ(ggml_nelements(h), 120);
    // Rows are counted over all dimensions but the first: 2 * 3 * 4 = 24.
    EXPECT_EQ(ggml_nrows(h), 24);

    // a transposed view of m
    ggml_tensor * t = ggml_view_tensor(ctx, m);
    // The strides become 20 and 4 bytes, so the first is larger than the second; that marks the
    // view as transposed.
    std::swap(t->ne[0], t->ne[1]);
    std::swap(t->nb[0], t->nb[1]);
    EXPECT_TRUE(ggml_is_transposed(t));
    EXPECT_TRUE(ggml_is_permuted(t));
    EXPECT_FALSE(ggml_is_contiguous(t));
    // The size follows from the furthest byte the strides reach: 4 + 1 * 20 + 4 * 4 = 40, the same
    // as for m.
    EXPECT_EQ(ggml_nbytes(t), ggml_nbytes(m));
}

TEST(Context, FlagsAndObjectsListing) {
    context_holder ctx(4096, true);
    ggml_tensor * t = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
    ggml_set_input(t);
    ggml_set_output(t);
    // The flags are combined, so setting the second must keep the first.
    EXPECT_EQ(t->flags, GGML_TENSOR_FLAG_INPUT | GGML_TENSOR_FLAG_OUTPUT);

    testing::internal::CaptureStdout();
    ggml_print_objects(ctx);
    const std::string out = testing::internal::GetCapturedStdout();
    // The line goes on with an address that changes from run to run, so only its start is
    // compared.
    EXPECT_EQ(out.rfind("ggml_print_objects: objects in context ", 0), 0u) << out;
    // The offset of 32 is where the payload begins, behind its header; 432 is the bare record, as
    // no_alloc adds no data.
    EXPECT_NE(out.find(" - ggml_object: type = 0, offset = 32, size = 432, next = "), std::string::npos) << out;
    EXPECT_NE(out.find("ggml_print_objects: --- end ---\n"), std::string::npos);
}
