// The CPU backend: heap buffers and their buffer type, buffers over caller
// memory, and graph computation through the library's own planner and
// thread team.

#include "ggml-backend-impl.h"
#include "ggml-impl.h"

#include <stdio.h>
#include <stdlib.h>

// Host-memory implementation of the backend interface, built from function tables for buffers, a
// static buffer type and the backend itself. Buffer functions work directly on tensor data with
// plain memory copies, and the two buffer tables differ only in whether they free the memory.
// Graphs run either directly, using a scratch area held in the backend context, or through a plan
// that carries its own. Thread count and abort callback sit in the context and are picked up when
// a computation or plan is set up, so the setters do not change existing plans.
#define TENSOR_ALIGNMENT 32 // the default alignment of GGUF data sections

namespace GGML_NS {

// CPU buffers: the context is the start of the memory.

static const char * cpu_buffer_get_name(ggml_backend_buffer_t buffer) {
    return "CPU";
}

// Both kinds of CPU buffer start aligned (allocated so, or asserted for
// caller memory), so the base is the start of the memory.
static void * cpu_buffer_get_base(ggml_backend_buffer_t buffer) {
    return buffer->context;
}

static void cpu_buffer_free_buffer(ggml_backend_buffer_t buffer) {
    free(buffer->context);
}

static void cpu_buffer_set_tensor(ggml_backend_buffer_t buffer, struct ggml_tensor * tensor, const void * data,
                                  size_t offset, size_t size) {
    // The offset counts bytes from the tensor's own data, not from the start of the buffer; offset
    // plus size must stay within the tensor.
    memcpy((char *) tensor->data + offset, data, size);
}

static void cpu_buffer_get_tensor(ggml_backend_buffer_t buffer, const struct ggml_tensor * tensor, void * data,
                                  size_t offset, size_t size) {
    memcpy(data, (const char *) tensor->data + offset, size);
}

// A false result means nothing was copied, because the source is not in host memory and memcpy
// cannot read it; the caller then needs another route.
static bool cpu_buffer_cpy_tensor(ggml_backend_buffer_t buffer, const struct ggml_tensor * src,
                                  struct ggml_tensor * dst) {
    if (ggml_backend_buffer_is_host(src->buffer)) {
        // The length comes from the source, so the destination must have the same layout and at
        // least as many bytes.
        memcpy(dst->data, src->data, ggml_nbytes(src));
        return true;
    }
    return false;
}

static void cpu_buffer_clear(ggml_backend_buffer_t buffer, uint8_t value) {
    memset(buffer->context, value, buffer->size);
}

static const struct ggml_backend_buffer_i cpu_buffer_i = {
    /* .get_name    = */ cpu_buffer_get_name,
    /* .free_buffer = */ cpu_buffer_free_buffer,
    /* .get_base    = */ cpu_buffer_get_base,
    /* .init_tensor = */ NULL,
    /* .set_tensor  = */ cpu_buffer_set_tensor,
    /* .get_tensor  = */ cpu_buffer_get_tensor,
    /* .cpy_tensor  = */ cpu_buffer_cpy_tensor,
    /* .clear       = */ cpu_buffer_clear,
    /* .reset       = */ NULL,
};

// over caller memory: the memory is not the buffer's to free
static const struct ggml_backend_buffer_i cpu_buffer_from_ptr_i = {
    /* .get_name    = */ cpu_buffer_get_name,
    /* .free_buffer = */ NULL,
    /* .get_base    = */ cpu_buffer_get_base,
    /* .init_tensor = */ NULL,
    /* .set_tensor  = */ cpu_buffer_set_tensor,
    /* .get_tensor  = */ cpu_buffer_get_tensor,
    /* .cpy_tensor  = */ cpu_buffer_cpy_tensor,
    /* .clear       = */ cpu_buffer_clear,
    /* .reset       = */ NULL,
};

// CPU buffer type

static const char * cpu_buffer_type_get_name(ggml_backend_buffer_type_t buft) {
    return "CPU";
}

// The memory is allocated aligned, so the base is the allocation itself and
// the reported size never reaches past its end. Zero bytes are valid (a plan
// with nothing to place still gets a buffer).
static ggml_backend_buffer_t ggml_backend_cpu_buffer_type_alloc_buffer(ggml_backend_buffer_type_t buft, size_t size) {
    // Zero marks a size that cannot be padded without overflow, since a zero request itself
    // becomes 32. So 0 gives 32, 100 gives 128, and anything above SIZE_MAX - 32 gives 0 and fails
    // below without an allocation attempt.
    const size_t alloc_size = size == 0 ? TENSOR_ALIGNMENT
                              : size <= SIZE_MAX - TENSOR_ALIGNMENT ? GGML_PAD(size, TENSOR_ALIGNMENT)
                                                                    : 0;
    void * data = NULL;
    if (alloc_size == 0 || posix_memalign(&data, TENSOR_ALIGNMENT, alloc_size) != 0) {
        ggml_message(GGML_MSG_STDERR, "%s: failed to allocate buffer of size %zu\n", __func__,
                     alloc_size == 0 ? size : alloc_size);
        return NULL;
    }
    // The requested size is reported, not the padded one: for a request of 100 the buffer says 100
    // although 128 bytes are held.
    return ggml_backend_buffer_init(buft, cpu_buffer_i, data, size);
}

static size_t cpu_buffer_type_get_alignment(ggml_backend_buffer_type_t buft) {
    return TENSOR_ALIGNMENT;
}

static bool cpu_buffer_type_supports_backend(ggml_backend_buffer_type_t buft, ggml_backend_t backend) {
    return ggml_backend_is_cpu(backend);
}

static bool cpu_buffer_type_is_host(ggml_backend_buffer_type_t buft) {
    return true;
}

static struct ggml_backend_buffer_type cpu_buffer_type = {
    /* .iface = */ {
        /* .get_name         = */ cpu_buffer_type_get_name,
        /* .alloc_buffer     = */ ggml_backend_cpu_buffer_type_alloc_buffer,
        /* .get_alignment    = */ cpu_buffer_type_get_alignment,
        /* .get_max_size     = */ NULL,
        /* .get_alloc_size   = */ NULL,
        /* .supports_backend = */ cpu_buffer_type_supports_backend,
        /* .is_host          = */ cpu_buffer_type_is_host,
    },
    /* .context = */ NULL,
};

// CPU backend

struct cpu_backend_context {
    int    n_threads;
    void * work_data; // reused between computations, only grows
    // Capacity of work_data in bytes; must be 0 whenever work_data is NULL, or the next graph
    // could run without scratch memory.
    size_t work_size;

    // Copied with its data pointer into the cplan of a computation or plan; the data must stay
    // valid for as long as one of those may use it.
    ggml_abort_callback abort_callback;
    void *              abort_callback_data;
};

// A plan shares the caller's node and leaf arrays: the graph must outlive it.
struct cpu_graph_plan {
    struct ggml_cplan  cplan;
    struct ggml_cgraph cgraph;
};

static ggml_guid cpu_guid = { 0xaa, 0x67, 0xc7, 0x43, 0x96, 0xe6, 0xa3, 0x8a,
                              0xe3, 0xaf, 0xea, 0x92, 0x36, 0xbc, 0xfc, 0x89 };

static const char * cpu_backend_get_name(ggml_backend_t backend) {
    return "CPU";
}

// Graph plans are not tracked by the context, so each has to be released separately through its
// own free function.
static void cpu_backend_free(ggml_backend_t backend) {
    auto * ctx = (cpu_backend_context *) backend->context;
    free(ctx->work_data);
    free(ctx);
    free(backend);
}

static ggml_backend_buffer_type_t cpu_backend_get_default_buffer_type(ggml_backend_t backend) {
    return ggml_backend_cpu_buffer_type();
}

static ggml_backend_graph_plan_t cpu_backend_graph_plan_create(ggml_backend_t backend,
                                                               const struct ggml_cgraph * cgraph) {
    auto * ctx = (cpu_backend_context *) backend->context;

    auto * plan = (cpu_graph_plan *) malloc(sizeof(cpu_graph_plan));
    if (plan == NULL) {
        return NULL;
    }
    // Planning fixes the thread count and the scratch size; a later change of n_threads does not
    // reach this plan.
    plan->cplan  = ggml_graph_plan(cgraph, ctx->n_threads);
    plan->cgraph = *cgraph;

    // A plan has its own scratch memory, so a direct computation that replaces the context's area
    // cannot leave the plan with a stale pointer.
    if (plan->cplan.work_size > 0) {
        plan->cplan.work_data = (uint8_t *) malloc(plan->cplan.work_size);
        if (plan->cplan.work_data == NULL) {
            free(plan);
            return NULL;
        }
    }
    plan->cplan.abort_callback      = ctx->abort_callback;
    plan->cplan.abort_callback_data = ctx->abort_callback_data;
    return plan;
}

static void cpu_backend_graph_plan_free(ggml_backend_t backend, ggml_backend_graph_plan_t plan) {
    auto * cpu_plan = (cpu_graph_plan *) plan;
    free(cpu_plan->cplan.work_data);
    free(cpu_plan);
}

// Can be run repeatedly; each run reuses the same scratch memory, so runs of one plan must not
// overlap.
static enum ggml_status cpu_backend_graph_plan_compute(ggml_backend_t backend, ggml_backend_graph_plan_t plan) {
    auto * cpu_plan = (cpu_graph_plan *) plan;
    return ggml_graph_compute(&cpu_plan->cgraph, &cpu_plan->cplan);
}

static enum ggml_status cpu_backend_graph_compute(ggml_backend_t backend, struct ggml_cgraph * cgraph) {
    auto * ctx = (cpu_backend_context *) backend->context;

    struct ggml_cplan cplan = ggml_graph_plan(cgraph, ctx->n_threads);

    // The area is replaced only when too small: needs of 1000, 400 and 3000 bytes in turn allocate
    // 1000, reuse it, then allocate 3000.
    if (ctx->work_size < cplan.work_size) {
        // Scratch contents need not survive between graphs, so freeing before allocating avoids a
        // copy and holding both areas at once.
        free(ctx->work_data);
        ctx->work_data = malloc(cplan.work_size);
        if (ctx->work_data == NULL) {
            // Keeps the size in step with the NULL pointer, so the next call tries to allocate
            // again instead of taking the old size as available.
            ctx->work_size = 0;
            return GGML_STATUS_ALLOC_FAILED;
        }
        ctx->work_size = cplan.work_size;
    }
    // The cplan borrows the context's area, so two graphs must not be computed on one backend at
    // the same time.
    cplan.work_data           = (uint8_t *) ctx->work_data;
    cplan.abort_callback      = ctx->abort_callback;
    cplan.abort_callback_data = ctx->abort_callback_data;

    return ggml_graph_compute(cgraph, &cplan);
}

static bool cpu_backend_supports_op(ggml_backend_t backend, const struct ggml_tensor * op) {
    switch (op->op) {
        case GGML_OP_CPY:
            // these types have no row converter to write them
            return op->type != GGML_TYPE_IQ2_XXS && op->type != GGML_TYPE_IQ2_XS && op->type != GGML_TYPE_IQ1_S &&
                   op->type != GGML_TYPE_IQ1_M;
        case GGML_OP_MUL_MAT:
            // The second operand must be F32, or already in the type that the first operand's dot
            // product takes. With Q4_0 weights that is Q8_0, so F32 and Q8_0 are accepted and F16
            // is refused.
            return op->src[1]->type == GGML_TYPE_F32 ||
                   op->src[1]->type == type_traits(op->src[0]->type).vec_dot_type;
        default:
            return true;
    }
}

// Order must match struct ggml_backend_i, as the initialiser is positional. The asynchronous and
// event entries are NULL: computation has finished when graph_compute returns.
static const struct ggml_backend_i cpu_backend_i = {
    /* .get_name                = */ cpu_backend_get_name,
    /* .free                    = */ cpu_backend_free,
    /* .get_default_buffer_type = */ cpu_backend_get_default_buffer_type,
    /* .set_tensor_async        = */ NULL,
    /* .get_tensor_async        = */ NULL,
    /* .cpy_tensor_async        = */ NULL,
    /* .synchronize             = */ NULL,
    /* .graph_plan_create       = */ cpu_backend_graph_plan_create,
    /* .graph_plan_free         = */ cpu_backend_graph_plan_free,
    /* .graph_plan_compute      = */ cpu_backend_graph_plan_compute,
    /* .graph_compute           = */ cpu_backend_graph_compute,
    /* .supports_op             = */ cpu_backend_supports_op,
    /* .offload_op              = */ NULL,
    /* .event_new               = */ NULL,
    /* .event_free              = */ NULL,
    /* .event_record            = */ NULL,
    /* .event_wait              = */ NULL,
    /* .event_synchronize       = */ NULL,
};

} // namespace GGML_NS

using namespace GGML_NS;

extern "C" {

ggml_backend_buffer_type_t ggml_backend_cpu_buffer_type(void) {
    return &cpu_buffer_type;
}

ggml_backend_buffer_t ggml_backend_cpu_buffer_from_ptr(void * ptr, size_t size) {
    // The buffer type reports an alignment of 32 bytes, so caller memory has to meet it too.
    GGML_ASSERT((uintptr_t)ptr % TENSOR_ALIGNMENT == 0 && "buffer pointer must be aligned");
    return ggml_backend_buffer_init(ggml_backend_cpu_buffer_type(), cpu_buffer_from_ptr_i, ptr, size);
}

ggml_backend_t ggml_backend_cpu_init(void) {
    auto * ctx = (cpu_backend_context *) malloc(sizeof(cpu_backend_context));
    if (ctx == NULL) {
        return NULL;
    }
    ctx->n_threads           = GGML_DEFAULT_N_THREADS;
    ctx->work_data           = NULL;
    ctx->work_size           = 0;
    ctx->abort_callback      = NULL;
    ctx->abort_callback_data = NULL;

    auto * cpu_backend = (ggml_backend_t) malloc(sizeof(struct ggml_backend));
    if (cpu_backend == NULL) {
        free(ctx);
        return NULL;
    }
    cpu_backend->guid    = &cpu_guid;
    cpu_backend->iface   = cpu_backend_i;
    cpu_backend->context = ctx;
    return cpu_backend;
}

bool ggml_backend_is_cpu(ggml_backend_t backend) {
    // The NULL test comes first because the guid is read through the backend. Comparison is by
    // content, not by address.
    return backend != NULL && ggml_guid_matches(*backend->guid, cpu_guid);
}

void ggml_backend_cpu_set_n_threads(ggml_backend_t backend_cpu, int n_threads) {
    GGML_ASSERT(ggml_backend_is_cpu(backend_cpu));
    auto * ctx = (cpu_backend_context *) backend_cpu->context;
    ctx->n_threads = n_threads;
}

void ggml_backend_cpu_set_abort_callback(ggml_backend_t backend_cpu, ggml_abort_callback abort_callback,
                                         void * abort_callback_data) {
    GGML_ASSERT(ggml_backend_is_cpu(backend_cpu));
    auto * ctx = (cpu_backend_context *) backend_cpu->context;
    // Passing NULL removes the callback, as this is also the initial state.
    ctx->abort_callback      = abort_callback;
    ctx->abort_callback_data = abort_callback_data;
}

} // extern "C"
