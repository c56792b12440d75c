// The backend interface: dispatch of the buffer-type, buffer, backend and
// event slots with their defaults, tensor placement and data transfer, and
// multi-buffers.

#include "ggml-backend-impl.h"
#include "ggml-impl.h"
#include "ggml-ops.h"

#include <stdlib.h>

namespace GGML_NS {

// The buffer that holds a tensor's bytes: a view's data lies in its source's.
static ggml_backend_buffer_t ggml_tensor_data_buffer(const struct ggml_tensor * tensor) {
    // Only one step is followed, not a chain, so view_src has to name the tensor that really owns
    // the bytes. The result is null while that tensor has no buffer, which the set and get
    // functions below assert against.
    return tensor->view_src ? tensor->view_src->buffer : tensor->buffer;
}

// Multi-buffer: a buffer whose parts hold the tensors.
struct ggml_backend_multi_buffer_context {
    // Heap copy of the caller's handle array. The parts themselves belong to the multi-buffer and
    // are freed with it.
    ggml_backend_buffer_t * buffers;
    size_t n_buffers;
};

// Besides answering with the first part's name, the address of this function serves as the type
// tag that ggml_backend_buffer_is_multi_buffer compares, so no other kind of buffer may put it in
// its get_name slot.
static const char * ggml_backend_multi_buffer_get_name(ggml_backend_buffer_t buffer) {
    auto * ctx = (ggml_backend_multi_buffer_context *) buffer->context;
    return ctx->buffers[0]->iface.get_name(ctx->buffers[0]);
}

// Frees each part, then the handle array, then the context that points to it. The
// ggml_backend_buffer struct is left alone because ggml_backend_buffer_free releases it after this
// hook returns.
static void ggml_backend_multi_buffer_free_buffer(ggml_backend_buffer_t buffer) {
    auto * ctx = (ggml_backend_multi_buffer_context *) buffer->context;
    for (size_t i = 0; i < ctx->n_buffers; i++) {
        ggml_backend_buffer_free(ctx->buffers[i]);
    }
    free(ctx->buffers);
    free(ctx);
}

static void ggml_backend_multi_buffer_clear(ggml_backend_buffer_t buffer, uint8_t value) {
    auto * ctx = (ggml_backend_multi_buffer_context *) buffer->context;
    for (size_t i = 0; i < ctx->n_buffers; i++) {
        ggml_backend_buffer_clear(ctx->buffers[i], value);
    }
}

// The null slots mean that tensors are placed in the parts and never in the wrapper itself. The
// dispatchers skip a null init_tensor, cpy_tensor or reset, but they call get_base, set_tensor and
// get_tensor without a test, so none of those three may be reached with a multi-buffer.
static const struct ggml_backend_buffer_i ggml_backend_multi_buffer_i = {
    /* .get_name    = */ ggml_backend_multi_buffer_get_name,
    /* .free_buffer = */ ggml_backend_multi_buffer_free_buffer,
    /* .get_base    = */ NULL,
    /* .init_tensor = */ NULL,
    /* .set_tensor  = */ NULL,
    /* .get_tensor  = */ NULL,
    /* .cpy_tensor  = */ NULL,
    /* .clear       = */ ggml_backend_multi_buffer_clear,
    /* .reset       = */ NULL,
};

} // namespace GGML_NS

using namespace GGML_NS;

extern "C" {

// Buffer types

const char * ggml_backend_buft_name(ggml_backend_buffer_type_t buft) {
    return buft->iface.get_name(buft);
}

ggml_backend_buffer_t ggml_backend_buft_alloc_buffer(ggml_backend_buffer_type_t buft, size_t size) {
    return buft->iface.alloc_buffer(buft, size);
}

size_t ggml_backend_buft_get_alignment(ggml_backend_buffer_type_t buft) {
    return buft->iface.get_alignment(buft);
}

size_t ggml_backend_buft_get_max_size(ggml_backend_buffer_type_t buft) {
    if (buft->iface.get_max_size) {
        return buft->iface.get_max_size(buft);
    }
    // A type without this slot has no limit of its own, and SIZE_MAX lets callers compare sizes
    // without a special case.
    return SIZE_MAX;
}

size_t ggml_backend_buft_get_alloc_size(ggml_backend_buffer_type_t buft, const struct ggml_tensor * tensor) {
    // The slot exists for types that need more room for a tensor than its plain byte count;
    // ggml_backend_tensor_alloc checks placement against this figure.
    if (buft->iface.get_alloc_size) {
        return buft->iface.get_alloc_size(buft, tensor);
    }
    return ggml_nbytes(tensor);
}

bool ggml_backend_buft_supports_backend(ggml_backend_buffer_type_t buft, ggml_backend_t backend) {
    return buft->iface.supports_backend(buft, backend);
}

bool ggml_backend_buft_is_host(ggml_backend_buffer_type_t buft) {
    if (buft->iface.is_host) {
        return buft->iface.is_host(buft);
    }
    // Memory counts as not host-accessible unless the type says otherwise, so the copy functions
    // never dereference a pointer on a guess.
    return false;
}

// Buffers

ggml_backend_buffer_t ggml_backend_buffer_init(ggml_backend_buffer_type_t buft, struct ggml_backend_buffer_i iface,
                                               ggml_backend_buffer_context_t context, size_t size) {
    auto * buffer = (ggml_backend_buffer_t) malloc(sizeof(struct ggml_backend_buffer));
    GGML_ASSERT(buffer != NULL);
    // The slot table is copied by value, so the caller's table need not outlive this call and each
    // buffer carries its own function pointers.
    buffer->iface   = iface;
    buffer->buft    = buft;
    buffer->context = context;
    buffer->size    = size;
    buffer->usage   = GGML_BACKEND_BUFFER_USAGE_ANY;
    return buffer;
}

const char * ggml_backend_buffer_name(ggml_backend_buffer_t buffer) {
    return buffer->iface.get_name(buffer);
}

// Null is accepted. The hook runs first because it still needs buffer->context; the struct from
// ggml_backend_buffer_init goes last, so the handle is dead afterwards.
void ggml_backend_buffer_free(ggml_backend_buffer_t buffer) {
    if (buffer == NULL) {
        return;
    }
    if (buffer->iface.free_buffer != NULL) {
        buffer->iface.free_buffer(buffer);
    }
    free(buffer);
}

size_t ggml_backend_buffer_get_size(ggml_backend_buffer_t buffer) {
    return buffer->size;
}

void * ggml_backend_buffer_get_base(ggml_backend_buffer_t buffer) {
    // The slot is called without a null test, so the buffer must provide get_base. A null result
    // stops the program here instead of turning into bad tensor addresses later.
    void * base = buffer->iface.get_base(buffer);
    GGML_ASSERT(base != NULL && "backend buffer base cannot be NULL");
    return base;
}

void ggml_backend_buffer_init_tensor(ggml_backend_buffer_t buffer, struct ggml_tensor * tensor) {
    if (buffer->iface.init_tensor) {
        buffer->iface.init_tensor(buffer, tensor);
    }
}

size_t ggml_backend_buffer_get_alignment(ggml_backend_buffer_t buffer) {
    return ggml_backend_buft_get_alignment(ggml_backend_buffer_get_type(buffer));
}

size_t ggml_backend_buffer_get_max_size(ggml_backend_buffer_t buffer) {
    return ggml_backend_buft_get_max_size(ggml_backend_buffer_get_type(buffer));
}

size_t ggml_backend_buffer_get_alloc_size(ggml_backend_buffer_t buffer, const struct ggml_tensor * tensor) {
    return ggml_backend_buft_get_alloc_size(ggml_backend_buffer_get_type(buffer), tensor);
}

void ggml_backend_buffer_clear(ggml_backend_buffer_t buffer, uint8_t value) {
    buffer->iface.clear(buffer, value);
}

bool ggml_backend_buffer_is_host(ggml_backend_buffer_t buffer) {
    return ggml_backend_buft_is_host(ggml_backend_buffer_get_type(buffer));
}

// A multi-buffer passes the usage on to its parts, each through this same function, so a part that
// is itself a multi-buffer is handled by the recursion.
void ggml_backend_buffer_set_usage(ggml_backend_buffer_t buffer, enum ggml_backend_buffer_usage usage) {
    buffer->usage = usage;
    if (ggml_backend_buffer_is_multi_buffer(buffer)) {
        ggml_backend_multi_buffer_set_usage(buffer, usage);
    }
}

ggml_backend_buffer_type_t ggml_backend_buffer_get_type(ggml_backend_buffer_t buffer) {
    return buffer->buft;
}

void ggml_backend_buffer_reset(ggml_backend_buffer_t buffer) {
    if (buffer->iface.reset) {
        buffer->iface.reset(buffer);
    }
}

// The destination's buffer decides whether it can copy directly from src. False means that nothing
// was copied and the caller has to move the bytes another way, as ggml_backend_tensor_copy does
// through host memory.
bool ggml_backend_buffer_copy_tensor(const struct ggml_tensor * src, struct ggml_tensor * dst) {
    ggml_backend_buffer_t dst_buf = ggml_tensor_data_buffer(dst);
    if (dst_buf->iface.cpy_tensor) {
        return dst_buf->iface.cpy_tensor(dst_buf, src, dst);
    }
    return false;
}

ggml_backend_buffer_t ggml_backend_multi_buffer_alloc_buffer(ggml_backend_buffer_t * buffers, size_t n_buffers) {
    // At least one part is required because the wrapper takes its name and its buffer type from
    // part 0.
    GGML_ASSERT(n_buffers > 0);
    auto * ctx = (ggml_backend_multi_buffer_context *) malloc(sizeof(ggml_backend_multi_buffer_context));
    GGML_ASSERT(ctx != NULL);
    ctx->n_buffers = n_buffers;
    ctx->buffers   = (ggml_backend_buffer_t *) malloc(n_buffers * sizeof(ggml_backend_buffer_t));
    GGML_ASSERT(ctx->buffers != NULL);

    size_t total_size = 0;
    for (size_t i = 0; i < n_buffers; i++) {
        ctx->buffers[i] = buffers[i];
        // The size is a plain sum, so parts of 64 and 32 bytes give 96. It does not describe one
        // continuous address range.
        total_size += ggml_backend_buffer_get_size(buffers[i]);
    }
    // Queries that go through the buffer type, such as alignment, maximum size and host access,
    // therefore answer for part 0 alone.
    return ggml_backend_buffer_init(buffers[0]->buft, ggml_backend_multi_buffer_i, ctx, total_size);
}

bool ggml_backend_buffer_is_multi_buffer(ggml_backend_buffer_t buffer) {
    return buffer->iface.get_name == ggml_backend_multi_buffer_get_name;
}

void ggml_backend_multi_buffer_set_usage(ggml_backend_buffer_t buffer, enum ggml_backend_buffer_usage usage) {
    GGML_ASSERT(ggml_backend_buffer_is_multi_buffer(buffer));
    auto * ctx = (ggml_backend_multi_buffer_context *) buffer->context;
    for (size_t i = 0; i < ctx->n_buffers; i++) {
        ggml_backend_buffer_set_usage(ctx->buffers[i], usage);
    }
}

// Backends

ggml_guid_t ggml_backend_guid(ggml_backend_t backend) {
    if (backend == NULL) {
        return NULL;
    }
    return backend->guid;
}

const char * ggml_backend_name(ggml_backend_t backend) {
    // The text "NULL" is returned instead of a null pointer, so the result can be printed
    // directly.
    if (backend == NULL) {
        return "NULL";
    }
    return backend->iface.get_name(backend);
}

void ggml_backend_free(ggml_backend_t backend) {
    if (backend == NULL) {
        return;
    }
    backend->iface.free(backend);
}

ggml_backend_buffer_type_t ggml_backend_get_default_buffer_type(ggml_backend_t backend) {
    return backend->iface.get_default_buffer_type(backend);
}

// Allocates from the backend's default buffer type. The alignment and maximum size functions below
// ask the same type, so their answers fit buffers made here.
ggml_backend_buffer_t ggml_backend_alloc_buffer(ggml_backend_t backend, size_t size) {
    return ggml_backend_buft_alloc_buffer(ggml_backend_get_default_buffer_type(backend), size);
}

size_t ggml_backend_get_alignment(ggml_backend_t backend) {
    return ggml_backend_buft_get_alignment(ggml_backend_get_default_buffer_type(backend));
}

size_t ggml_backend_get_max_size(ggml_backend_t backend) {
    return ggml_backend_buft_get_max_size(ggml_backend_get_default_buffer_type(backend));
}

// The bounds tests are written so that no sum can wrap around.
void ggml_backend_tensor_set_async(ggml_backend_t backend, struct ggml_tensor * tensor, const void * data,
                                   size_t offset, size_t size) {
    GGML_ASSERT(tensor->data != NULL && "tensor not allocated");
    // For a 16-byte tensor, offset 12 with size 4 passes and size 5 fails. Offset 17 fails the
    // first test, so 16 - 17 is never evaluated. The string literal is always true and only adds
    // its text to the failure message.
    GGML_ASSERT(offset <= ggml_nbytes(tensor) && size <= ggml_nbytes(tensor) - offset && "tensor write out of bounds");

    // Without an async slot the write is done through the tensor's buffer. With one, the backend
    // may read data after this returns, so the caller keeps it alive and unchanged until
    // ggml_backend_synchronize.
    if (backend->iface.set_tensor_async == NULL) {
        ggml_backend_tensor_set(tensor, data, offset, size);
    } else {
        backend->iface.set_tensor_async(backend, tensor, data, offset, size);
    }
}

void ggml_backend_tensor_get_async(ggml_backend_t backend, const struct ggml_tensor * tensor, void * data,
                                   size_t offset, size_t size) {
    GGML_ASSERT(tensor->data != NULL && "tensor not allocated");
    GGML_ASSERT(offset <= ggml_nbytes(tensor) && size <= ggml_nbytes(tensor) - offset && "tensor read out of bounds");

    // The same fallback applies to reads. With an async slot, the contents of data can be relied
    // on only after ggml_backend_synchronize.
    if (backend->iface.get_tensor_async == NULL) {
        ggml_backend_tensor_get(tensor, data, offset, size);
    } else {
        backend->iface.get_tensor_async(backend, tensor, data, offset, size);
    }
}

void ggml_backend_tensor_set(struct ggml_tensor * tensor, const void * data, size_t offset, size_t size) {
    ggml_backend_buffer_t buf = ggml_tensor_data_buffer(tensor);

    GGML_ASSERT(buf != NULL && "tensor buffer not set");
    GGML_ASSERT(tensor->data != NULL && "tensor not allocated");
    GGML_ASSERT(offset <= ggml_nbytes(tensor) && size <= ggml_nbytes(tensor) - offset && "tensor write out of bounds");

    // The test comes after the assertions, so even an empty write needs a placed tensor and a
    // valid offset, but the buffer's slot never sees a zero size.
    if (size == 0) {
        return;
    }
    buf->iface.set_tensor(buf, tensor, data, offset, size);
}

void ggml_backend_tensor_get(const struct ggml_tensor * tensor, void * data, size_t offset, size_t size) {
    ggml_backend_buffer_t buf = ggml_tensor_data_buffer(tensor);

    GGML_ASSERT(buf != NULL && "tensor buffer not set");
    GGML_ASSERT(tensor->data != NULL && "tensor not allocated");
    GGML_ASSERT(offset <= ggml_nbytes(tensor) && size <= ggml_nbytes(tensor) - offset && "tensor read out of bounds");

    if (size == 0) {
        return;
    }
    buf->iface.get_tensor(buf, tensor, data, offset, size);
}

void ggml_backend_synchronize(ggml_backend_t backend) {
    // A missing slot means there is no queued work to wait for.
    if (backend->iface.synchronize == NULL) {
        return;
    }
    backend->iface.synchronize(backend);
}

ggml_backend_graph_plan_t ggml_backend_graph_plan_create(ggml_backend_t backend, struct ggml_cgraph * cgraph) {
    GGML_ASSERT(backend->iface.graph_plan_create != NULL);
    return backend->iface.graph_plan_create(backend, cgraph);
}

void ggml_backend_graph_plan_free(ggml_backend_t backend, ggml_backend_graph_plan_t plan) {
    GGML_ASSERT(backend->iface.graph_plan_free != NULL);
    backend->iface.graph_plan_free(backend, plan);
}

enum ggml_status ggml_backend_graph_plan_compute(ggml_backend_t backend, ggml_backend_graph_plan_t plan) {
    GGML_ASSERT(backend->iface.graph_plan_compute != NULL);
    return backend->iface.graph_plan_compute(backend, plan);
}

// Starts the graph and then waits. The wait happens even if the start reported an error, so work
// already queued is finished before the status is returned.
enum ggml_status ggml_backend_graph_compute(ggml_backend_t backend, struct ggml_cgraph * cgraph) {
    enum ggml_status err = ggml_backend_graph_compute_async(backend, cgraph);
    ggml_backend_synchronize(backend);
    return err;
}

// The graph_compute slot may return before the work is done; results are ready to read after
// ggml_backend_synchronize.
enum ggml_status ggml_backend_graph_compute_async(ggml_backend_t backend, struct ggml_cgraph * cgraph) {
    return backend->iface.graph_compute(backend, cgraph);
}

bool ggml_backend_supports_op(ggml_backend_t backend, const struct ggml_tensor * op) {
    return backend->iface.supports_op(backend, op);
}

bool ggml_backend_offload_op(ggml_backend_t backend, const struct ggml_tensor * op) {
    if (backend->iface.offload_op != NULL) {
        return backend->iface.offload_op(backend, op);
    }
    // A backend without the slot never asks to take over an operation.
    return false;
}

// Tensor copies

void ggml_backend_tensor_copy(struct ggml_tensor * src, struct ggml_tensor * dst) {
    // The bytes are moved as one raw block of ggml_nbytes(src), with no conversion or restriding,
    // which is right only if type, shape and strides agree.
    GGML_ASSERT(ggml_are_same_layout(src, dst) && "cannot copy tensors with different layouts");

    if (src == dst) {
        return;
    }

    // The cheapest route is tried first. If either side is host memory, its data pointer serves
    // directly as the other side's transfer buffer; only when neither is does the destination
    // buffer get asked for a direct copy.
    if (ggml_backend_buffer_is_host(src->buffer)) {
        ggml_backend_tensor_set(dst, src->data, 0, ggml_nbytes(src));
    } else if (ggml_backend_buffer_is_host(dst->buffer)) {
        ggml_backend_tensor_get(src, dst->data, 0, ggml_nbytes(src));
    } else if (!ggml_backend_buffer_copy_tensor(src, dst)) {
        // Last resort: the bytes go through a temporary host block, down from src and up to dst.
        // An empty tensor still requests 1 byte because malloc(0) may return null, which would
        // trip the assertion.
        const size_t nbytes = ggml_nbytes(src);
        void * data = malloc(nbytes > 0 ? nbytes : 1);
        GGML_ASSERT(data != NULL);
        ggml_backend_tensor_get(src, data, 0, nbytes);
        ggml_backend_tensor_set(dst, data, 0, nbytes);
        free(data);
    }
}

void ggml_backend_tensor_copy_async(ggml_backend_t backend_src, ggml_backend_t backend_dst, struct ggml_tensor * src,
                                    struct ggml_tensor * dst) {
    GGML_ASSERT(ggml_are_same_layout(src, dst) && "cannot copy tensors with different layouts");

    if (src == dst) {
        return;
    }

    // There are two ways to decline: a null slot, or a slot that returns false for this pair of
    // backends. Both lead to the fallback below.
    if (backend_dst->iface.cpy_tensor_async != NULL) {
        if (backend_dst->iface.cpy_tensor_async(backend_src, backend_dst, src, dst)) {
            return;
        }
    }

    // an async copy would normally happen after all the queued operations on
    // both backends are completed; a synchronous copy keeps that order
    if (ggml_backend_buffer_is_host(src->buffer)) {
        // Work still queued on the source backend may be writing src, so it must finish before
        // src->data is read.
        ggml_backend_synchronize(backend_src);
        ggml_backend_tensor_set_async(backend_dst, dst, src->data, 0, ggml_nbytes(src));
    } else {
        ggml_backend_synchronize(backend_src);
        ggml_backend_tensor_copy(src, dst);
        // ggml_backend_tensor_copy does not know about backends or their queues, so both are
        // waited for explicitly around it.
        ggml_backend_synchronize(backend_dst);
    }
}

// Events

ggml_backend_event_t ggml_backend_event_new(ggml_backend_t backend) {
    // Null tells the caller that this backend has no events, and ggml_backend_event_free accepts
    // that null. Recording, synchronizing and waiting need a real event.
    if (backend->iface.event_new == NULL) {
        return NULL;
    }
    return backend->iface.event_new(backend);
}

void ggml_backend_event_free(ggml_backend_event_t event) {
    if (event == NULL) {
        return;
    }
    event->backend->iface.event_free(event);
}

void ggml_backend_event_record(ggml_backend_event_t event) {
    GGML_ASSERT(event->backend->iface.event_record != NULL);
    event->backend->iface.event_record(event);
}

void ggml_backend_event_synchronize(ggml_backend_event_t event) {
    GGML_ASSERT(event->backend->iface.event_synchronize != NULL);
    event->backend->iface.event_synchronize(event);
}

// The slot used is that of the backend that waits, which may differ from event->backend, the one
// that the other event functions dispatch to.
void ggml_backend_event_wait(ggml_backend_t backend, ggml_backend_event_t event) {
    GGML_ASSERT(backend->iface.event_wait != NULL);
    backend->iface.event_wait(backend, event);
}

// Placement

void ggml_backend_tensor_alloc(ggml_backend_buffer_t buffer, struct ggml_tensor * tensor, void * addr) {
    // The tensor must be unplaced and must not be a view. Placing it twice would lose its first
    // address, and views get theirs from ggml_backend_view_init.
    GGML_ASSERT(tensor->buffer == NULL);
    GGML_ASSERT(tensor->data == NULL);
    GGML_ASSERT(tensor->view_src == NULL);
    GGML_ASSERT(addr >= ggml_backend_buffer_get_base(buffer));
    // The test uses the allocation size, which may exceed ggml_nbytes. With base 0x1000 and size
    // 256, a 64-byte tensor at 0x10C0 ends exactly at 0x1100 and passes; one of 65 bytes does not.
    GGML_ASSERT((char *)addr + ggml_backend_buffer_get_alloc_size(buffer, tensor) <=
                (char *)ggml_backend_buffer_get_base(buffer) + ggml_backend_buffer_get_size(buffer));

    // Buffer and address are set before the init hook runs, so the hook can read the tensor's
    // final placement.
    tensor->buffer = buffer;
    tensor->data   = addr;
    ggml_backend_buffer_init_tensor(buffer, tensor);
}

void ggml_backend_view_init(ggml_backend_buffer_t buffer, struct ggml_tensor * tensor) {
    GGML_ASSERT(tensor->buffer == NULL);
    GGML_ASSERT(tensor->view_src != NULL);
    // The source has to be placed before its views, since a view's address is computed from the
    // source's.
    GGML_ASSERT(tensor->view_src->buffer != NULL);
    GGML_ASSERT(tensor->view_src->data != NULL);

    tensor->buffer  = buffer;
    // A source at 0x2000 and a view_offs of 64 give 0x2040. No memory is reserved, and transfers
    // still go through the source's buffer, whichever buffer is passed here.
    tensor->data    = (char *)tensor->view_src->data + tensor->view_offs;
    tensor->backend = tensor->view_src->backend;
    ggml_backend_buffer_init_tensor(buffer, tensor);
}

} // extern "C"
