// The backend interface with its slot defaults, tensor placement and
// transfer, multi-buffers, the CPU backend and buffers, the registry, and
// graph copy and comparison across backends.

#include "test-util.h"
#include "test-device-backend.h"

#include "ggml-alloc.h"
#include "ggml-backend-impl.h"

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

using namespace lantern_test;

namespace {

// A buffer type that fills only the required slots.
const char * bare_name(ggml_backend_buffer_type_t) { return "BARE"; }
// Returning NULL stands for a failed allocation, and the test below expects
// ggml_backend_buft_alloc_buffer to hand that NULL straight back to its caller.
ggml_backend_buffer_t bare_alloc(ggml_backend_buffer_type_t, size_t) { return NULL; }
size_t bare_alignment(ggml_backend_buffer_type_t) { return 8; }
bool bare_supports(ggml_backend_buffer_type_t, ggml_backend_t) { return false; }

TEST(BufferType, EmptyOptionalSlotsHaveTheirDefaults) {
    // The initializer is positional. The three NULLs inside the inner braces leave the maximum
    // size, allocation size and host slots empty, and the last NULL is the context. Moving an
    // entry would test a different slot.
    ggml_backend_buffer_type bare = {
        { bare_name, bare_alloc, bare_alignment, NULL, NULL, bare_supports, NULL }, NULL };
    // The second argument makes the context hold tensor descriptions without data, so a tensor has
    // neither a data pointer nor a buffer until something places it.
    context_holder c(4 << 20, true);
    ggml_tensor * t = ggml_new_tensor_2d(c.ctx, GGML_TYPE_F32, 7, 3);

    EXPECT_STREQ(ggml_backend_buft_name(&bare), "BARE");
    EXPECT_EQ(ggml_backend_buft_get_alignment(&bare), 8u);
    EXPECT_EQ(ggml_backend_buft_get_max_size(&bare), SIZE_MAX);
    // With no allocation-size slot the answer falls back to the plain byte size, here 7 * 3 * 4 =
    // 84.
    EXPECT_EQ(ggml_backend_buft_get_alloc_size(&bare, t), ggml_nbytes(t));
    EXPECT_FALSE(ggml_backend_buft_is_host(&bare));
    EXPECT_EQ(ggml_backend_buft_alloc_buffer(&bare, 16), nullptr);
}

// Cleanup code may call these free functions on handles that were never created. The free calls
// have no result to check, so returning without a crash is what passes.
TEST(Backend, NullArgumentsAreAccepted) {
    EXPECT_STREQ(ggml_backend_name(NULL), "NULL");
    EXPECT_EQ(ggml_backend_guid(NULL), nullptr);
    EXPECT_FALSE(ggml_backend_is_cpu(NULL));
    ggml_backend_free(NULL);
    ggml_backend_buffer_free(NULL);
    ggml_backend_event_free(NULL);
    ggml_gallocr_free(NULL);
    ggml_backend_sched_free(NULL);
}

// CPU buffers

TEST(CpuBuffer, BaseIsAlignedAndSizeStaysInsideTheAllocation) {
    // The sizes include zero and values that are not multiples of 32, so the reported size must be
    // the requested one and not a rounded-up one. A request for zero bytes must still give a real
    // buffer with an aligned base.
    for (size_t size : { (size_t) 0, (size_t) 1, (size_t) 31, (size_t) 100, (size_t) 4096 }) {
        ggml_backend_buffer_t buf = ggml_backend_buft_alloc_buffer(ggml_backend_cpu_buffer_type(), size);
        ASSERT_NE(buf, nullptr);
        char * base = (char *) ggml_backend_buffer_get_base(buf);
        EXPECT_EQ((uintptr_t) base % 32, 0u) << size;
        // the base is the allocation itself, so base + size lies inside it
        EXPECT_EQ((void *) base, buf->context) << size;
        EXPECT_EQ(ggml_backend_buffer_get_size(buf), size);
        EXPECT_TRUE(ggml_backend_buffer_is_host(buf));
        EXPECT_STREQ(ggml_backend_buffer_name(buf), "CPU");
        // Writing the whole range checks that every byte up to size is usable. The loop asserts
        // instead of expecting, so one bad byte ends the test rather than printing thousands of
        // failures.
        ggml_backend_buffer_clear(buf, 0xA5);
        for (size_t i = 0; i < size; i++) {
            ASSERT_EQ((uint8_t) base[i], 0xA5);
        }
        ggml_backend_buffer_free(buf);
    }
}

TEST(CpuBuffer, TensorAtTheVeryEndCanBeWritten) {
    ggml_backend_buffer_t buf = ggml_backend_buft_alloc_buffer(ggml_backend_cpu_buffer_type(), 128);
    context_holder c(4 << 20, true);
    ggml_tensor * a = ggml_new_tensor_1d(c.ctx, GGML_TYPE_F32, 8);  // 32 bytes
    ggml_tensor * b = ggml_new_tensor_1d(c.ctx, GGML_TYPE_F32, 24); // 96 bytes, ends at the buffer's end
    // The linear allocator places tensors one after another from the buffer's base. Tensor a takes
    // bytes 0 to 31 and b starts at 32, which is already aligned, so no padding is added and b
    // ends at 32 + 96 = 128. A bounds check that was one byte too strict would refuse b.
    ggml_tallocr talloc = ggml_tallocr_new(buf);
    ggml_tallocr_alloc(&talloc, a);
    ggml_tallocr_alloc(&talloc, b);
    EXPECT_EQ((char *) b->data + ggml_nbytes(b), (char *) ggml_backend_buffer_get_base(buf) + 128);
    std::vector<float> v = random_floats(24, 1);
    ggml_backend_tensor_set(b, v.data(), 0, ggml_nbytes(b));
    EXPECT_EQ(backend_floats(b), v);
    ggml_backend_buffer_free(buf);
}

TEST(CpuBuffer, FromPtrUsesCallerMemoryWithoutFreeingIt) {
    // The memory must meet the buffer alignment because from_ptr asserts on it. The buffer covers
    // 200 of the 256 bytes, which leaves a tail that shows whether a clear runs too far.
    alignas(64) static uint8_t mem[256];
    memset(mem, 7, sizeof(mem));
    ggml_backend_buffer_t buf = ggml_backend_cpu_buffer_from_ptr(mem, 200);
    EXPECT_EQ(ggml_backend_buffer_get_base(buf), (void *) mem);
    EXPECT_EQ(ggml_backend_buffer_get_size(buf), 200u);
    EXPECT_EQ(ggml_backend_buffer_get_type(buf), ggml_backend_cpu_buffer_type());
    ggml_backend_buffer_clear(buf, 1);
    EXPECT_EQ(mem[199], 1);
    EXPECT_EQ(mem[200], 7); // only size bytes are cleared
    ggml_backend_buffer_free(buf);
    EXPECT_EQ(mem[0], 1); // still ours

    // mem is aligned to 64, so mem + 16 leaves a remainder of 16 against the required 32 and is
    // refused.
    EXPECT_ASSERT_DEATH(ggml_backend_cpu_buffer_from_ptr(mem + 16, 64), "buffer pointer must be aligned");
}

// Tensor transfer

struct placed {
    // Members are destroyed after the destructor body has run, so the buffer is released while the
    // context and its tensor still exist.
    context_holder c{4 << 20, true};
    ggml_backend_buffer_t buf = NULL;
    ggml_tensor * t = NULL;
    placed() {
        t = ggml_new_tensor_1d(c.ctx, GGML_TYPE_F32, 16);
        // This allocates one buffer for the tensors already in the context and sets their data and
        // buffer pointers, so t has to be created first.
        buf = ggml_backend_alloc_ctx_tensors_from_buft(c.ctx, ggml_backend_cpu_buffer_type());
    }
    // If the allocation failed, buf is NULL, which ggml_backend_buffer_free accepts.
    ~placed() { ggml_backend_buffer_free(buf); }
};

TEST(TensorTransfer, EmptyTransferAtTheEndTouchesNothing) {
    placed p;
    ASSERT_NE(p.buf, nullptr);
    ggml_backend_buffer_clear(p.buf, 0);
    // The offset equals the tensor's 64 bytes and the size is zero, so the range ends exactly at
    // the limit and is allowed. The NULL pointer is acceptable because no byte is moved. An offset
    // one larger is refused even for zero bytes, as the death test below shows.
    ggml_backend_tensor_set(p.t, NULL, ggml_nbytes(p.t), 0);
    ggml_backend_tensor_get(p.t, NULL, ggml_nbytes(p.t), 0);
    for (float x : backend_floats(p.t)) {
        EXPECT_EQ(x, 0.0f);
    }
}

TEST(TensorTransferDeathTest, BoundsAndPreconditions) {
    placed p;
    // The host vector has 16 spare bytes, so the 64-byte transfers that are refused below fail on
    // the tensor's bounds and not for lack of host memory.
    std::vector<uint8_t> bytes(ggml_nbytes(p.t) + 16);
    const size_t n = ggml_nbytes(p.t);
    // Offset 1 plus 64 bytes ends at 65, one byte past the tensor.
    EXPECT_ASSERT_DEATH(ggml_backend_tensor_set(p.t, bytes.data(), 1, n), "tensor write out of bounds");
    EXPECT_ASSERT_DEATH(ggml_backend_tensor_get(p.t, bytes.data(), 1, n), "tensor read out of bounds");
    // offset + size wraps around to a small number: must still be refused
    EXPECT_ASSERT_DEATH(ggml_backend_tensor_set(p.t, bytes.data(), SIZE_MAX, 2), "tensor write out of bounds");
    // In size_t arithmetic SIZE_MAX - 3 + 8 wraps around to 4, which a plain comparison with 64
    // would accept.
    EXPECT_ASSERT_DEATH(ggml_backend_tensor_get(p.t, bytes.data(), SIZE_MAX - 3, 8), "tensor read out of bounds");
    EXPECT_ASSERT_DEATH(ggml_backend_tensor_set(p.t, bytes.data(), n + 1, 0), "tensor write out of bounds");

    // The asynchronous entry points must apply the same checks themselves, so they are tried with
    // both a wrapping sum and a range that ends at 4 + 64 = 68.
    ggml_backend_t cpu = ggml_backend_cpu_init();
    EXPECT_ASSERT_DEATH(ggml_backend_tensor_set_async(cpu, p.t, bytes.data(), SIZE_MAX, 2), "tensor write out of bounds");
    EXPECT_ASSERT_DEATH(ggml_backend_tensor_get_async(cpu, p.t, bytes.data(), 4, n), "tensor read out of bounds");

    context_holder c(4 << 20, true);
    // This tensor belongs to a context without data and is not placed, so both its buffer and its
    // data are NULL. The missing buffer is reported first.
    ggml_tensor * loose = ggml_new_tensor_1d(c.ctx, GGML_TYPE_F32, 4);
    EXPECT_ASSERT_DEATH(ggml_backend_tensor_set(loose, bytes.data(), 0, 4), "tensor buffer not set");
    // Setting just the buffer gets past the first check and reaches the one for a missing data
    // pointer. The context does not own the buffer, so p still frees it once.
    loose->buffer = p.buf;
    EXPECT_ASSERT_DEATH(ggml_backend_tensor_get(loose, bytes.data(), 0, 4), "tensor not allocated");
    EXPECT_ASSERT_DEATH(ggml_backend_tensor_set_async(cpu, loose, bytes.data(), 0, 4), "tensor not allocated");
    ggml_backend_free(cpu);
}

TEST(TensorTransfer, WritingThroughAViewGoesToTheSourceAtTheViewsAddress) {
    context_holder c(4 << 20, true);
    ggml_tensor * src = ggml_new_tensor_1d(c.ctx, GGML_TYPE_F32, 16);
    // The view covers elements 5 to 8 of src, starting 20 bytes in. It gets an address inside the
    // source's memory and no storage of its own.
    ggml_tensor * view = ggml_view_1d(c.ctx, src, 4, 5 * sizeof(float));
    ggml_backend_t dev = test_device::init();
    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(c.ctx, dev);
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(view->buffer, buf);
    EXPECT_EQ(view->data, (char *) src->data + 5 * sizeof(float));

    std::vector<float> zeros(16, 0.0f), four = { 1, 2, 3, 4 };
    ggml_backend_tensor_set(src, zeros.data(), 0, 64);
    // With this pointer cleared, the write can succeed only by taking the buffer from
    // view->view_src, while the address still comes from the view's own data pointer.
    view->buffer = NULL; // only the view source's buffer may be used
    ggml_backend_tensor_set(view, four.data(), 0, 16);
    std::vector<float> got = backend_floats(src);
    for (int i = 0; i < 16; i++) {
        // Elements 5 to 8 must hold 1 to 4 and the others must stay zero, so a write that landed
        // at the start of src or ran past the view would show up.
        EXPECT_EQ(got[i], i >= 5 && i < 9 ? four[i - 5] : 0.0f) << i;
    }
    // The buffer came from this device, so it is released before the device is.
    ggml_backend_buffer_free(buf);
    ggml_backend_free(dev);
}

TEST(TensorPlacementDeathTest, PlacingTwiceOrOutsideTheBuffer) {
    context_holder c(4 << 20, true);
    ggml_tensor * a = ggml_new_tensor_1d(c.ctx, GGML_TYPE_F32, 8);
    ggml_tensor * b = ggml_new_tensor_1d(c.ctx, GGML_TYPE_F32, 8);
    ggml_tensor * v = ggml_view_1d(c.ctx, b, 2, 0);
    // 48 bytes hold one 32-byte tensor but not two, which makes the upper bound easy to cross: b
    // at base + 32 would end at 64.
    ggml_backend_buffer_t buf = ggml_backend_buft_alloc_buffer(ggml_backend_cpu_buffer_type(), 48);
    char * base = (char *) ggml_backend_buffer_get_base(buf);
    ggml_backend_tensor_alloc(buf, a, base);
    EXPECT_ASSERT_DEATH(ggml_backend_tensor_alloc(buf, a, base), "tensor->buffer == NULL");
    EXPECT_ASSERT_DEATH(ggml_backend_tensor_alloc(buf, b, base + 32), "ggml_backend_buffer_get_size\\(buffer\\)");
    EXPECT_ASSERT_DEATH(ggml_backend_tensor_alloc(buf, b, base - 32), "addr >= ggml_backend_buffer_get_base");
    EXPECT_ASSERT_DEATH(ggml_backend_tensor_alloc(buf, v, base), "tensor->view_src == NULL");
    // v is a view of b, and b has not been placed, so there is no source address from which the
    // view's own could be worked out.
    EXPECT_ASSERT_DEATH(ggml_backend_view_init(buf, v), "tensor->view_src->buffer != NULL");
    // The two placement functions exclude each other: ggml_backend_tensor_alloc refuses views, and
    // ggml_backend_view_init refuses tensors that are not views.
    EXPECT_ASSERT_DEATH(ggml_backend_view_init(buf, b), "tensor->view_src != NULL");
    ggml_backend_buffer_free(buf);
}

// Copies: every combination of host and device memory, with and without a
// direct buffer copy.
TEST(TensorCopy, AllPathsCopyTheBytes) {
    test_device::config direct, indirect;
    direct.name = "DEV-A";
    indirect.name = "DEV-B";
    // Without a direct copy, data leaving or entering this device has to pass through host memory.
    indirect.direct_copy = false;
    ggml_backend_t devs[2] = { test_device::init(direct), test_device::init(indirect) };
    ggml_backend_t cpu = ggml_backend_cpu_init();

    struct slot {
        ggml_backend_t backend;
        context_holder * c;
        ggml_tensor * t;
        ggml_backend_buffer_t buf;
    };
    std::vector<slot> slots;
    // Slot 0 is on the CPU, slots 1 and 2 are on the first device and slot 3 is on the second. Two
    // slots on one device are needed to exercise a copy within it. The indices in the case table
    // refer to this order.
    for (ggml_backend_t b : { cpu, devs[0], devs[0], devs[1] }) {
        slot s;
        s.backend = b;
        // Slots are copied into the vector, so the context is held by plain pointer and deleted by
        // hand at the end of the test.
        s.c = new context_holder(4 << 20, true);
        s.t = ggml_new_tensor_2d(s.c->ctx, GGML_TYPE_F32, 5, 3);
        s.buf = ggml_backend_alloc_ctx_tensors(s.c->ctx, b);
        slots.push_back(s);
    }
    const std::vector<float> data = random_floats(15, 2);
    // src slot, dst slot, path: host src / host dst / direct / through the host
    const struct { int src, dst; int direct_copies; } cases[] = {
        { 0, 1, 0 }, { 1, 0, 0 }, { 1, 2, 1 }, { 1, 3, 0 }, { 3, 1, 0 },
    };
    for (const auto & cs : cases) {
        // Clearing the destination keeps data left by an earlier case from passing as a successful
        // copy.
        ggml_backend_buffer_clear(slots[cs.dst].buf, 0);
        ggml_backend_tensor_set(slots[cs.src].t, data.data(), 0, ggml_nbytes(slots[cs.src].t));
        // The counters are reset after the upload, so they cover just the copy under test. Case 1
        // -> 2 stays within the first device and must count one direct copy. The other four cross
        // a device boundary and must count none there.
        test_device::reset_stats(devs[0]);
        ggml_backend_tensor_copy(slots[cs.src].t, slots[cs.dst].t);
        EXPECT_EQ(backend_floats(slots[cs.dst].t), data) << cs.src << " -> " << cs.dst;
        EXPECT_EQ(test_device::get_stats(devs[0]).buffer_copies, cs.direct_copies) << cs.src << " -> " << cs.dst;
    }

    // asynchronous copies between the device's own buffers are queued on it
    for (const auto & cs : cases) {
        ggml_backend_buffer_clear(slots[cs.dst].buf, 0);
        ggml_backend_tensor_set(slots[cs.src].t, data.data(), 0, ggml_nbytes(slots[cs.src].t));
        test_device::reset_stats(devs[0]);
        ggml_backend_tensor_copy_async(slots[cs.src].backend, slots[cs.dst].backend, slots[cs.src].t, slots[cs.dst].t);
        // An asynchronous copy may still be pending on either backend, so both are synchronized
        // before the destination is read.
        ggml_backend_synchronize(slots[cs.src].backend);
        ggml_backend_synchronize(slots[cs.dst].backend);
        EXPECT_EQ(backend_floats(slots[cs.dst].t), data) << cs.src << " -> " << cs.dst;
        EXPECT_EQ(test_device::get_stats(devs[0]).async_copies, cs.direct_copies) << cs.src << " -> " << cs.dst;
    }

    context_holder c(4 << 20, true);
    // A 3 by 5 tensor has the same 15 elements and 60 bytes as the 5 by 3 slots, so the copy must
    // compare shapes and not just sizes.
    ggml_tensor * other = ggml_new_tensor_2d(c.ctx, GGML_TYPE_F32, 3, 5);
    EXPECT_ASSERT_DEATH(ggml_backend_tensor_copy(slots[0].t, other), "cannot copy tensors with different layouts");

    for (auto & s : slots) {
        ggml_backend_buffer_free(s.buf);
        delete s.c;
    }
    ggml_backend_free(cpu);
    ggml_backend_free(devs[0]);
    ggml_backend_free(devs[1]);
}

// Multi-buffers

TEST(MultiBuffer, SizeUsageClearAndName) {
    // Three different part sizes, 40, 48 and 56 bytes, make sure the reported total of 144 is a
    // sum and not a multiple of one part.
    ggml_backend_buffer_t parts[3];
    for (int i = 0; i < 3; i++) {
        parts[i] = ggml_backend_buft_alloc_buffer(ggml_backend_cpu_buffer_type(), 40 + 8 * i);
    }
    // The multi-buffer takes ownership of the parts. The local array may still be used to look at
    // them, but they must not be freed one by one afterwards.
    ggml_backend_buffer_t multi = ggml_backend_multi_buffer_alloc_buffer(parts, 3);
    EXPECT_TRUE(ggml_backend_buffer_is_multi_buffer(multi));
    EXPECT_FALSE(ggml_backend_buffer_is_multi_buffer(parts[0]));
    EXPECT_EQ(ggml_backend_buffer_get_size(multi), 40u + 48u + 56u);
    EXPECT_STREQ(ggml_backend_buffer_name(multi), "CPU");
    EXPECT_EQ(ggml_backend_buffer_get_type(multi), ggml_backend_cpu_buffer_type());

    ggml_backend_buffer_set_usage(multi, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    EXPECT_EQ(multi->usage, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    // Usage must reach the parts as well as the wrapper, because a tensor placed in a part refers
    // to that part as its buffer.
    for (auto * p : parts) {
        EXPECT_EQ(p->usage, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    }

    // The clear is forwarded to the parts, so each one is read back over its own full size.
    ggml_backend_buffer_clear(multi, 0x3C);
    for (auto * p : parts) {
        const uint8_t * b = (const uint8_t *) ggml_backend_buffer_get_base(p);
        for (size_t i = 0; i < ggml_backend_buffer_get_size(p); i++) {
            ASSERT_EQ(b[i], 0x3C);
        }
    }
    EXPECT_ASSERT_DEATH(ggml_backend_multi_buffer_set_usage(parts[1], GGML_BACKEND_BUFFER_USAGE_ANY),
                        "ggml_backend_buffer_is_multi_buffer\\(buffer\\)");
    ggml_backend_buffer_free(multi); // frees the parts too
}

// Backends: empty slots

TEST(BackendDeathTest, EmptyPlanAndEventSlotsAreErrors) {
    ggml_backend_t dev = test_device::init();
    context_holder c(4 << 20);
    ggml_cgraph * g = ggml_new_graph(c.ctx);
    EXPECT_ASSERT_DEATH(ggml_backend_graph_plan_create(dev, g), "backend->iface.graph_plan_create != NULL");
    EXPECT_ASSERT_DEATH(ggml_backend_graph_plan_free(dev, NULL), "backend->iface.graph_plan_free != NULL");
    EXPECT_ASSERT_DEATH(ggml_backend_graph_plan_compute(dev, NULL), "backend->iface.graph_plan_compute != NULL");

    ggml_backend_t cpu = ggml_backend_cpu_init();
    // Creating an event on a backend without that slot gives NULL, whereas using one there is an
    // assertion failure.
    EXPECT_EQ(ggml_backend_event_new(cpu), nullptr);
    // As the CPU backend makes no events, one is built by hand. Its backend pointer is what routes
    // record and synchronize to the CPU's empty slots. It lives on the stack and must not be
    // passed to ggml_backend_event_free.
    ggml_backend_event fake = { cpu, NULL };
    EXPECT_ASSERT_DEATH(ggml_backend_event_record(&fake), "event->backend->iface.event_record != NULL");
    EXPECT_ASSERT_DEATH(ggml_backend_event_synchronize(&fake), "event->backend->iface.event_synchronize != NULL");
    EXPECT_ASSERT_DEATH(ggml_backend_event_wait(cpu, &fake), "backend->iface.event_wait != NULL");
    EXPECT_FALSE(ggml_backend_offload_op(cpu, ggml_new_tensor_1d(c.ctx, GGML_TYPE_F32, 1)));

    // The test device does fill the event slots, so the same calls must go through here. The event
    // keeps a pointer to its backend and is therefore freed before dev.
    ggml_backend_event_t ev = ggml_backend_event_new(dev);
    ASSERT_NE(ev, nullptr);
    ggml_backend_event_record(ev);
    ggml_backend_event_synchronize(ev);
    ggml_backend_event_wait(dev, ev);
    ggml_backend_event_free(ev);
    ggml_backend_free(cpu);
    ggml_backend_free(dev);
}

// CPU backend

TEST(CpuBackend, IdentityAndSetters) {
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ASSERT_NE(cpu, nullptr);
    static const uint8_t guid[16] = { 0xaa, 0x67, 0xc7, 0x43, 0x96, 0xe6, 0xa3, 0x8a,
                                      0xe3, 0xaf, 0xea, 0x92, 0x36, 0xbc, 0xfc, 0x89 };
    // The identifier is compared by its 16 bytes and not by pointer, so the test does not depend
    // on where it is stored.
    EXPECT_EQ(memcmp(*ggml_backend_guid(cpu), guid, 16), 0);
    EXPECT_TRUE(ggml_backend_is_cpu(cpu));
    EXPECT_STREQ(ggml_backend_name(cpu), "CPU");
    EXPECT_EQ(ggml_backend_get_default_buffer_type(cpu), ggml_backend_cpu_buffer_type());
    EXPECT_EQ(ggml_backend_get_alignment(cpu), 32u);
    EXPECT_EQ(ggml_backend_get_max_size(cpu), SIZE_MAX);
    EXPECT_TRUE(ggml_backend_buft_supports_backend(ggml_backend_cpu_buffer_type(), cpu));

    ggml_backend_t dev = test_device::init();
    EXPECT_FALSE(ggml_backend_is_cpu(dev));
    // The CPU buffer type is not usable by the test device, which is why tensors have to be copied
    // between the two.
    EXPECT_FALSE(ggml_backend_buft_supports_backend(ggml_backend_cpu_buffer_type(), dev));
    // The CPU setters must check which backend they are given, so one that belongs to another
    // backend stops at the assertion.
    EXPECT_ASSERT_DEATH(ggml_backend_cpu_set_n_threads(dev, 2), "ggml_backend_is_cpu\\(backend_cpu\\)");
    EXPECT_ASSERT_DEATH(ggml_backend_cpu_set_abort_callback(dev, NULL, NULL), "ggml_backend_is_cpu\\(backend_cpu\\)");
    ggml_backend_free(dev);
    ggml_backend_free(cpu);
}

TEST(CpuBackend, SupportsOp) {
    context_holder c(4 << 20, true);
    ggml_backend_t cpu = ggml_backend_cpu_init();
    // The nodes below are assembled by hand, setting the operation and sources directly, so
    // combinations that the CPU refuses can be described without computing anything. Rows of 64
    // elements fill whole Q4_0 and Q8_0 blocks of 32.
    ggml_tensor * w = ggml_new_tensor_2d(c.ctx, GGML_TYPE_Q4_0, 64, 4);
    // For Q4_0 weights the second operand may be F32, which is converted first, or Q8_0, the type
    // that the Q4_0 dot product takes directly. F16 is neither.
    const struct { ggml_type src1; bool supported; } mm[] = {
        { GGML_TYPE_F32, true }, { GGML_TYPE_Q8_0, true }, { GGML_TYPE_F16, false },
    };
    for (const auto & m : mm) {
        ggml_tensor * x = ggml_new_tensor_2d(c.ctx, m.src1, 64, 2);
        ggml_tensor * node = ggml_new_tensor_2d(c.ctx, GGML_TYPE_F32, 4, 2);
        node->op = GGML_OP_MUL_MAT;
        node->src[0] = w;
        node->src[1] = x;
        EXPECT_EQ(ggml_backend_supports_op(cpu, node), m.supported) << ggml_type_name(m.src1);
    }
    const struct { ggml_type dst; bool supported; } cpy[] = {
        { GGML_TYPE_F16, true }, { GGML_TYPE_Q4_0, true }, { GGML_TYPE_IQ2_XXS, false },
        { GGML_TYPE_IQ2_XS, false }, { GGML_TYPE_IQ1_S, false }, { GGML_TYPE_IQ1_M, false },
    };
    for (const auto & k : cpy) {
        // 256 elements are a whole number of blocks for each type in the table. No source is set,
        // so the answer for a copy must come from the destination type alone.
        ggml_tensor * node = ggml_new_tensor_1d(c.ctx, k.dst, 256);
        node->op = GGML_OP_CPY;
        EXPECT_EQ(ggml_backend_supports_op(cpu, node), k.supported) << ggml_type_name(k.dst);
    }
    ggml_backend_free(cpu);
}

// Returning true asks the computation to stop.
bool abort_always(void *) { return true; }

TEST(CpuBackend, ComputeThroughGraphAndPlanAgreeAndAbortIsReported) {
    context_holder c(4 << 20, true);
    ggml_tensor * a = ggml_new_tensor_2d(c.ctx, GGML_TYPE_F32, 32, 8);
    ggml_tensor * b = ggml_new_tensor_2d(c.ctx, GGML_TYPE_F32, 32, 4);
    ggml_tensor * out = ggml_soft_max(c.ctx, ggml_mul_mat(c.ctx, a, b));
    ggml_cgraph * g = ggml_new_graph(c.ctx);
    ggml_build_forward_expand(g, out);
    // The graph holds pointers to these tensors, so allocating after it is built still gives its
    // nodes their memory. This covers the intermediate product too. The inputs can be written only
    // after this step.
    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors_from_buft(c.ctx, ggml_backend_cpu_buffer_type());
    ASSERT_NE(buf, nullptr);
    const auto va = random_floats(256, 3), vb = random_floats(128, 4);
    ggml_backend_tensor_set(a, va.data(), 0, ggml_nbytes(a));
    ggml_backend_tensor_set(b, vb.data(), 0, ggml_nbytes(b));

    ggml_backend_t cpu = ggml_backend_cpu_init();
    ggml_backend_cpu_set_n_threads(cpu, 3);
    ASSERT_EQ(ggml_backend_graph_compute(cpu, g), GGML_STATUS_SUCCESS);
    const std::vector<float> first = backend_floats(out);

    // Clearing wipes the first result, so the planned run cannot pass on leftover output. It wipes
    // the inputs as well, which is why both are uploaded again.
    ggml_backend_buffer_clear(buf, 0);
    ggml_backend_tensor_set(a, va.data(), 0, ggml_nbytes(a));
    ggml_backend_tensor_set(b, vb.data(), 0, ggml_nbytes(b));
    // A plan is created once for the graph, computed, and then freed through the same backend.
    ggml_backend_graph_plan_t plan = ggml_backend_graph_plan_create(cpu, g);
    ASSERT_NE(plan, nullptr);
    ASSERT_EQ(ggml_backend_graph_plan_compute(cpu, plan), GGML_STATUS_SUCCESS);
    ggml_backend_graph_plan_free(cpu, plan);
    // The comparison is exact, since both routes run the same graph on the same inputs with the
    // same thread count.
    EXPECT_EQ(backend_floats(out), first);

    // numpy oracle for the product and the softmax
    std::vector<float> in(va);
    // Both inputs travel in one array: the script takes the first 256 values as a and the
    // remaining 128 as b.
    in.insert(in.end(), vb.begin(), vb.end());
    // ggml lists the row length first, so a is 8 rows of 32 for numpy and b is 4 rows of 32. The
    // product b @ a.T has 4 rows of 8, the memory order of ggml_mul_mat(a, b), and the softmax
    // runs along each row. That gives 32 values.
    const std::vector<float> want = lantern_test::run_python_as<float>(
        "import numpy as np, sys\n"
        "v = np.fromfile(sys.argv[1], dtype=np.float32)\n"
        "a = v[:256].reshape(8, 32).astype(np.float64); b = v[256:].reshape(4, 32).astype(np.float64)\n"
        "p = b @ a.T\n"
        "e = np.exp(p - p.max(axis=1, keepdims=True)); s = e / e.sum(axis=1, keepdims=True)\n"
        "s.astype(np.float32).tofile(sys.argv[2])\n",
        in.data(), in.size() * sizeof(float));
    // A size mismatch has to stop the test here, because the loop indexes both vectors.
    ASSERT_EQ(want.size(), first.size());
    for (size_t i = 0; i < want.size(); i++) {
        EXPECT_NEAR(first[i], want[i], 1e-3f) << i; // the softmax exponent goes through half precision
    }

    // The callback is installed last because it stays set on the backend and would stop the
    // earlier runs too. The abort must come back as a status and not end the process.
    ggml_backend_cpu_set_abort_callback(cpu, abort_always, NULL);
    EXPECT_EQ(ggml_backend_graph_compute(cpu, g), GGML_STATUS_ABORTED);
    ggml_backend_free(cpu);
    ggml_backend_buffer_free(buf);
}

// Registry: the whole story in one test, since the registry is process-wide.

ggml_backend_t make_device(const char *, void *) { return test_device::init(); }

// The first count holds only if nothing else in this process has registered a backend earlier. The
// long name added below stays registered after the test, so later code would see two entries.
TEST(Registry, BuiltInEntryLookupsAndRegistration) {
    EXPECT_EQ(ggml_backend_reg_get_count(), 1u);
    EXPECT_EQ(ggml_backend_reg_find_by_name("CPU"), 0u);
    // Lookup is case sensitive, and SIZE_MAX is the answer for a name that is not found, so it
    // must not be used as an index.
    EXPECT_EQ(ggml_backend_reg_find_by_name("cpu"), SIZE_MAX);
    EXPECT_STREQ(ggml_backend_reg_get_name(0), "CPU");
    EXPECT_EQ(ggml_backend_reg_get_default_buffer_type(0), ggml_backend_cpu_buffer_type());

    ggml_backend_buffer_t buf = ggml_backend_reg_alloc_buffer(0, 64);
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(ggml_backend_buffer_get_size(buf), 64u);
    ggml_backend_buffer_free(buf);

    // The part before the colon selects the backend and the rest is passed on as its parameters.
    ggml_backend_t b = ggml_backend_reg_init_backend_from_str("CPU:8");
    ASSERT_NE(b, nullptr);
    EXPECT_TRUE(ggml_backend_is_cpu(b));
    ggml_backend_free(b);

    // The capture must start before the call, and reading the captured text ends it.
    testing::internal::CaptureStderr();
    EXPECT_EQ(ggml_backend_reg_init_backend_from_str("NOPE:params"), nullptr);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("ggml_backend_reg_init_backend_from_str: backend NOPE not found"),
              std::string::npos);

    const std::string long_name(200, 'x');
    ggml_backend_register(long_name.c_str(), make_device, NULL, NULL);
    EXPECT_EQ(ggml_backend_reg_get_count(), 2u);
    EXPECT_EQ(strlen(ggml_backend_reg_get_name(1)), 127u);
    // Names are cut to their first 127 characters, so the entry has to be looked up by the
    // shortened form.
    EXPECT_EQ(ggml_backend_reg_find_by_name(long_name.substr(0, 127).c_str()), 1u);
    b = ggml_backend_reg_init_backend_from_str((long_name.substr(0, 127) + ":p").c_str());
    EXPECT_TRUE(test_device::is_device(b));
    ggml_backend_free(b);

    EXPECT_ASSERT_DEATH(ggml_backend_reg_get_name(2), "i < ggml_backend_registry_count");
    EXPECT_ASSERT_DEATH(
        {
            for (int i = 0; i < 15; i++) {
                // Two entries plus fifteen would make seventeen, so the assertion is reached for
                // any limit up to sixteen. The repeated name matters too: duplicates have to take
                // up new entries, or the table would not fill.
                ggml_backend_register("more", make_device, NULL, NULL);
            }
        },
        "ggml_backend_registry_count < GGML_REG_MAX_BACKENDS");
}

// Graph copy and comparison

struct copy_fixture {
    context_holder c{4 << 20, true};
    // a feeds both sum and a view, and sum is itself the source of a view. The graph therefore has
    // a shared input, views at nodes 1 and 2, and ordinary nodes on both sides of them. Tests rely
    // on this numbering, so a change to the expressions below shifts their expected indices.
    ggml_tensor *a, *b, *sum, *view, *prod, *out;
    ggml_cgraph * g;
    ggml_backend_buffer_t buf;

    copy_fixture() {
        a = ggml_new_tensor_1d(c.ctx, GGML_TYPE_F32, 16);
        b = ggml_new_tensor_1d(c.ctx, GGML_TYPE_F32, 16);
        ggml_set_name(a, "a");
        ggml_set_name(b, "b");
        sum  = ggml_add(c.ctx, a, b);                               // node 0
        view = ggml_view_1d(c.ctx, sum, 8, 4 * sizeof(float));      // node 1 (view)
        prod = ggml_mul(c.ctx, view, ggml_view_1d(c.ctx, a, 8, 0)); // nodes 2 (view), 3
        out  = ggml_scale(c.ctx, ggml_sqr(c.ctx, prod), 0.5f);      // nodes 4, 5
        g = ggml_new_graph(c.ctx);
        ggml_build_forward_expand(g, out);
        // One CPU buffer backs the tensors that own memory, and the views point into it. The
        // uploads of 64 bytes, 16 floats each, have to follow this line.
        buf = ggml_backend_alloc_ctx_tensors_from_buft(c.ctx, ggml_backend_cpu_buffer_type());
        const auto va = random_floats(16, 5), vb = random_floats(16, 6);
        ggml_backend_tensor_set(a, va.data(), 0, 64);
        ggml_backend_tensor_set(b, vb.data(), 0, 64);
    }
    ~copy_fixture() { ggml_backend_buffer_free(buf); }
};

TEST(GraphCopy, ClonesViewsIntoTheirSourcesCloneAndCopiesDataOnce) {
    copy_fixture f;
    ggml_backend_t dev = test_device::init();
    ggml_backend_t cpu = ggml_backend_cpu_init();
    // The graph is computed before it is copied, so its nodes hold real results and the copied
    // data can be compared.
    ASSERT_EQ(ggml_backend_graph_compute(cpu, f.g), GGML_STATUS_SUCCESS);

    ggml_backend_graph_copy_result copy = ggml_backend_graph_copy(dev, f.g);
    ASSERT_NE(copy.buffer, nullptr);
    ASSERT_EQ(copy.graph->n_nodes, f.g->n_nodes);
    // The inputs a and b are cloned as sources of the nodes but are not entered in the new graph's
    // leaf list.
    EXPECT_EQ(copy.graph->n_leafs, 0);

    ggml_tensor * view_clone = copy.graph->nodes[1];
    // Clones are matched by position, so this confirms that node 1 really is the view before its
    // clone is examined.
    ASSERT_EQ(f.g->nodes[1], f.view);
    EXPECT_EQ(view_clone->view_src, copy.graph->nodes[0]);
    EXPECT_EQ(view_clone->view_offs, f.view->view_offs);
    // The clone must point 16 bytes into the clone of sum on the device, not into the original
    // memory.
    EXPECT_EQ(view_clone->data, (char *) copy.graph->nodes[0]->data + 4 * sizeof(float));
    EXPECT_EQ(view_clone->buffer, copy.graph->nodes[0]->buffer);
    EXPECT_STREQ(view_clone->name, f.view->name);

    // a, b and the four computed non-views own memory; the two views do not
    int n_alloc = 0, n_unalloc = 0;
    for (ggml_tensor * t = ggml_get_first_tensor(copy.ctx_allocated); t; t = ggml_get_next_tensor(copy.ctx_allocated, t)) {
        n_alloc++;
        EXPECT_EQ(t->view_src, nullptr);
    }
    for (ggml_tensor * t = ggml_get_first_tensor(copy.ctx_unallocated); t; t = ggml_get_next_tensor(copy.ctx_unallocated, t)) {
        n_unalloc++;
        EXPECT_NE(t->view_src, nullptr);
    }
    // a is reached twice, from sum and as the source of a view. A copy that did not remember
    // finished clones would give seven here.
    EXPECT_EQ(n_alloc, 6);
    EXPECT_EQ(n_unalloc, 2);

    // the clone carries the computed data
    for (int i = 0; i < f.g->n_nodes; i++) {
        EXPECT_EQ(backend_floats(copy.graph->nodes[i]), backend_floats(f.g->nodes[i])) << i;
    }
    // The copy's buffer was allocated on dev, so the copy is released before the device.
    ggml_backend_graph_copy_free(copy);
    ggml_backend_free(cpu);
    ggml_backend_free(dev);
}

struct compare_log {
    std::vector<int> seen;
    // There is no default, so stop_at must be set before the log is used. A value of -1 matches no
    // node index and lets the comparison run to the end.
    int stop_at;
    bool equal = true;
};

bool compare_cb(int i, ggml_tensor * t1, ggml_tensor * t2, void * ud) {
    auto * log = (compare_log *) ud;
    log->seen.push_back(i);
    // Once two results differ, equal stays false, even if later nodes match again.
    log->equal = log->equal && backend_floats(t1) == backend_floats(t2);
    // The index is recorded before this decision, so the node that stops the run still appears in
    // seen.
    return i != log->stop_at;
}

TEST(GraphCompare, RunsBothSidesNodeByNodeSkippingViewsAndStopsOnFalse) {
    // Nodes are computed one at a time, each counting as one graph computation. The views, nodes 1
    // and 2, are computed but not passed to the callback. A full run therefore counts 6
    // computations with callbacks for 0, 3, 4 and 5, while stopping at 3 counts nodes 0 to 3,
    // which is 4.
    const struct { int stop_at; std::vector<int> seen; int nodes_on_dev; } cases[] = {
        { -1, { 0, 3, 4, 5 }, 6 },
        { 3, { 0, 3 }, 4 },
    };
    for (const auto & cs : cases) {
        copy_fixture f;
        // A new device for each case starts its counters afresh, so the count belongs to this
        // comparison alone.
        ggml_backend_t dev = test_device::init();
        ggml_backend_t cpu = ggml_backend_cpu_init();
        compare_log log;
        log.stop_at = cs.stop_at;
        // Stopping early from the callback is not a failure, so the result is true in both cases.
        EXPECT_TRUE(ggml_backend_compare_graph_backend(cpu, dev, f.g, compare_cb, &log));
        EXPECT_EQ(log.seen, cs.seen);
        EXPECT_TRUE(log.equal);
        EXPECT_EQ(test_device::get_stats(dev).graph_computes, cs.nodes_on_dev);
        ggml_backend_free(cpu);
        ggml_backend_free(dev);
    }
}

TEST(GraphCompare, FailedCopyReturnsFalse) {
    copy_fixture f;
    test_device::config tiny;
    // Even the smallest tensors that need memory hold 8 floats, or 32 bytes, so the device cannot
    // supply a buffer for the copy.
    tiny.max_buffer_size = 16; // every tensor of the graph is larger
    ggml_backend_t dev = test_device::init(tiny);
    ggml_backend_t cpu = ggml_backend_cpu_init();
    compare_log log;
    log.stop_at = -1;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(ggml_backend_compare_graph_backend(cpu, dev, f.g, compare_cb, &log));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("failed to allocate buffer for graph copy"), std::string::npos);
    // The copy comes before any computation, so a failed one must return without calling the
    // callback.
    EXPECT_TRUE(log.seen.empty());
    ggml_backend_free(cpu);
    ggml_backend_free(dev);
}

} // namespace
