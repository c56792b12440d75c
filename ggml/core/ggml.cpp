// Contexts, the object pool, tensor records, sizes and shape predicates.

#include "ggml-impl.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

namespace GGML_NS {

// Hands out contexts from a fixed array and carves tensors out of each context's single memory
// pool. ggml_init claims a slot inside the critical section and ggml_free gives it back. The pool
// holds a chain of object headers, each followed directly by its payload, and ggml_new_object
// appends at the end of that chain. The tensor constructors end up in ggml_new_tensor_impl, which
// checks the size, decides where the data lives and then places the record. Lookup walks the same
// chain, so creation and traversal depend on the same header-then-record layout.
struct ggml_context_container {
    bool used;
    struct ggml_context context;
};

// Zero at load. The first ggml_init does not clear it again: ggml_numa_init
// may already have run, and its description must survive.
static struct {
    struct ggml_context_container contexts[GGML_MAX_CONTEXTS];
} g_state;

// Guards the one-time setup in ggml_init. It is read and cleared inside the critical section, so
// two threads cannot both run the setup.
static bool g_first_call = true;

// Returns memory aligned to GGML_GEN_POOL_ALIGNMENT, or NULL after printing the reason. ggml_init
// stores the result as an owned pool and ggml_free releases it with plain free, which
// posix_memalign memory permits.
static void * aligned_malloc(size_t size) {
    if (size == 0) {
        ggml_message(GGML_MSG_STDOUT, "WARNING: Behavior may be unexpected when allocating 0 bytes for "
                                      GGML_NAME_TEXT(ggml_aligned_malloc) "!\n");
        return NULL;
    }
    void * aligned_memory = NULL;
    const int result = posix_memalign(&aligned_memory, GGML_GEN_POOL_ALIGNMENT, size);
    if (result != 0) {
        const char * error_desc = "unknown allocation error";
        switch (result) {
            case EINVAL: error_desc = "invalid alignment value"; break;
            case ENOMEM: error_desc = "insufficient memory"; break;
        }
        ggml_message(GGML_MSG_STDOUT, "%s: %s (attempted to allocate %6.2f MB)\n", GGML_NAME_TEXT(ggml_aligned_malloc), error_desc,
                     size / (1024.0 * 1024.0));
        return NULL;
    }
    return aligned_memory;
}

// Computes the byte size of a packed tensor with overflow checks. *out is written on success
// alone; false means a negative extent, a first extent that is not a whole number of blocks, or a
// product beyond size_t. ne must hold n_dims entries, at least one.
bool checked_data_size(enum ggml_type type, int n_dims, const int64_t * ne, size_t * out) {
    // Negative extents are turned away first because the casts to size_t below would make -1 a
    // huge positive count.
    for (int i = 0; i < n_dims; i++) {
        if (ne[i] < 0) {
            return false;
        }
    }
    const size_t blck = (size_t) ggml_blck_size(type);
    if (blck == 0 || (size_t) ne[0] % blck != 0) {
        return false;
    }
    size_t row;
    if (__builtin_mul_overflow(ggml_type_size(type), (size_t) ne[0], &row)) {
        return false;
    }
    // The type size is per block, so the product is divided by the block length: with 32 elements
    // in an 18-byte block, ne[0] = 64 gives 1152 / 32 = 36 bytes. The remainder test above makes
    // the division exact.
    size_t size = row / blck;
    for (int i = 1; i < n_dims; i++) {
        if (__builtin_mul_overflow(size, (size_t) ne[i], &size)) {
            return false;
        }
    }
    *out = size;
    return true;
}

} // namespace GGML_NS

using namespace GGML_NS;

extern "C" {

// Pool bytes that a tensor costs besides its data, for callers that work out a pool size in
// advance.
size_t ggml_tensor_overhead(void) {
    return GGML_OBJECT_SIZE + GGML_TENSOR_SIZE;
}

int64_t ggml_nelements(const struct ggml_tensor * tensor) {
    return tensor->ne[0] * tensor->ne[1] * tensor->ne[2] * tensor->ne[3];
}

int64_t ggml_nrows(const struct ggml_tensor * tensor) {
    return tensor->ne[1] * tensor->ne[2] * tensor->ne[3];
}

// Byte span from the first element to the end of the last one, following the strides, so gaps
// between the rows of a view are counted.
size_t ggml_nbytes(const struct ggml_tensor * tensor) {
    // a tensor with no elements spans no bytes (the span formula below would
    // wrap around on ne - 1 = -1)
    for (int i = 0; i < GGML_MAX_DIMS; ++i) {
        if (tensor->ne[i] <= 0) {
            return 0;
        }
    }
    size_t nbytes;
    const size_t blck_size = ggml_blck_size(tensor->type);
    if (blck_size == 1) {
        nbytes = ggml_type_size(tensor->type);
        for (int i = 0; i < GGML_MAX_DIMS; ++i) {
            // Each dimension adds the distance to its last index. For F32 with ne = {3, 2, 1, 1}
            // and nb = {4, 16, 32, 32} this is 4 + 2*4 + 1*16 = 28, without the 4 unused bytes at
            // the end of the last row.
            nbytes += (tensor->ne[i] - 1) * tensor->nb[i];
        }
    } else {
        // Elements inside a block have no byte stride of their own, so the first row is counted in
        // whole blocks and just the outer dimensions use the last-index rule.
        nbytes = tensor->ne[0] * tensor->nb[0] / blck_size;
        for (int i = 1; i < GGML_MAX_DIMS; ++i) {
            nbytes += (tensor->ne[i] - 1) * tensor->nb[i];
        }
    }
    return nbytes;
}

size_t ggml_nbytes_pad(const struct ggml_tensor * tensor) {
    return GGML_PAD(ggml_nbytes(tensor), GGML_MEM_ALIGN);
}

size_t ggml_element_size(const struct ggml_tensor * tensor) {
    return ggml_type_size(tensor->type);
}

// Finds the outermost extent above 1, so {5, 1, 3, 1} gives 3 although its middle extent is 1. A
// scalar gives 1, not 0.
int ggml_n_dims(const struct ggml_tensor * tensor) {
    for (int i = GGML_MAX_DIMS - 1; i >= 1; --i) {
        if (tensor->ne[i] > 1) {
            return i + 1;
        }
    }
    return 1;
}

bool ggml_is_scalar(const struct ggml_tensor * tensor) {
    return tensor->ne[0] == 1 && tensor->ne[1] == 1 && tensor->ne[2] == 1 && tensor->ne[3] == 1;
}

// The shape predicates test trailing extents alone and therefore nest: a scalar also passes as a
// vector, a matrix and 3d.
bool ggml_is_vector(const struct ggml_tensor * tensor) {
    return tensor->ne[1] == 1 && tensor->ne[2] == 1 && tensor->ne[3] == 1;
}

bool ggml_is_matrix(const struct ggml_tensor * tensor) {
    return tensor->ne[2] == 1 && tensor->ne[3] == 1;
}

bool ggml_is_3d(const struct ggml_tensor * tensor) {
    return tensor->ne[3] == 1;
}

bool ggml_is_empty(const struct ggml_tensor * tensor) {
    for (int i = 0; i < GGML_MAX_DIMS; ++i) {
        if (tensor->ne[i] == 0) {
            return true;
        }
    }
    return false;
}

// Looks at strides, not at the shape: swapping the first two dimensions of a packed F32 {3, 2}
// tensor leaves nb[0] = 12 and nb[1] = 4.
bool ggml_is_transposed(const struct ggml_tensor * tensor) {
    return tensor->nb[0] > tensor->nb[1];
}

// With non-zero extents, packed strides do not shrink from inner to outer, so a drop between
// neighbours shows a reordering. Equal strides, which extents of 1 produce, do not count.
bool ggml_is_permuted(const struct ggml_tensor * tensor) {
    return tensor->nb[0] > tensor->nb[1] || tensor->nb[1] > tensor->nb[2] || tensor->nb[2] > tensor->nb[3];
}

// True when the strides equal the ones ggml_new_tensor_impl computes, with no gaps and no
// reordering. ne[3] plays no part because no stride depends on it.
bool ggml_is_contiguous(const struct ggml_tensor * tensor) {
    return tensor->nb[0] == ggml_type_size(tensor->type) &&
           tensor->nb[1] == (tensor->nb[0] * tensor->ne[0]) / ggml_blck_size(tensor->type) &&
           tensor->nb[2] == tensor->nb[1] * tensor->ne[1] &&
           tensor->nb[3] == tensor->nb[2] * tensor->ne[2];
}

bool ggml_are_same_shape(const struct ggml_tensor * t0, const struct ggml_tensor * t1) {
    return t0->ne[0] == t1->ne[0] && t0->ne[1] == t1->ne[1] && t0->ne[2] == t1->ne[2] &&
           t0->ne[3] == t1->ne[3];
}

// Sets up a context over the caller's buffer or over a newly allocated one. It returns NULL when
// no slot is free or the allocation fails, and each early return has to leave the critical section
// first.
struct ggml_context * ggml_init(struct ggml_init_params params) {
    critical_section_start();

    if (g_first_call) {
        check_cpu_features();
        ggml_time_init();
        init_fp16_tables();
#if GGML_GEN_OFFLOAD_SEAM
        publish_fp16_table();
        offload_init();
#endif
#if GGML_GEN_OP_PASS_TABLES
        init_op_pass_tables();
#endif
        g_first_call = false;
    }

    struct ggml_context * ctx = NULL;
    struct ggml_context_container * slot = NULL;
    for (int i = 0; i < GGML_MAX_CONTEXTS; i++) {
        if (!g_state.contexts[i].used) {
            slot = &g_state.contexts[i];
            break;
        }
    }
    if (slot == NULL) {
        critical_section_end();
        return NULL;
    }
    slot->used = true;
    ctx = &slot->context;

    // Without this, a zero size would reach aligned_malloc, which answers 0 bytes with NULL, and
    // the context could not be created.
    if (params.mem_size == 0) {
        params.mem_size = GGML_MEM_ALIGN;
    }
    // An owned pool can be rounded up, but a caller's buffer keeps its stated size, since rounding
    // would let objects run past its end.
    const size_t mem_size = params.mem_buffer ? params.mem_size : GGML_PAD(params.mem_size, GGML_MEM_ALIGN);

    void * buffer = params.mem_buffer ? params.mem_buffer : aligned_malloc(mem_size);
    // The slot was claimed before the allocation, so it is handed back here; otherwise it would
    // stay occupied with no context to free.
    if (buffer == NULL) {
        slot->used = false;
        critical_section_end();
        return NULL;
    }

    *ctx = (struct ggml_context) {
        /*.mem_size         =*/ mem_size,
        /*.mem_buffer       =*/ buffer,
        /*.mem_buffer_owned =*/ params.mem_buffer ? false : true,
        /*.no_alloc         =*/ params.no_alloc,
        /*.no_alloc_save    =*/ params.no_alloc,
        /*.n_objects        =*/ 0,
        /*.objects_begin    =*/ NULL,
        /*.objects_end      =*/ NULL,
        /*.scratch          =*/ { 0, 0, NULL, },
        /*.scratch_save     =*/ { 0, 0, NULL, },
    };

    GGML_ASSERT(ctx->mem_buffer != NULL);
    // Payload offsets are aligned relative to the start of the pool, so a caller's buffer has to
    // be aligned itself.
    GGML_ASSERT(((uintptr_t) (ctx->mem_buffer))%GGML_MEM_ALIGN == 0);

    critical_section_end();

    return ctx;
}

// Accepts NULL and ignores a pointer that matches no slot. Tensor records live in the pool, so
// with an owned pool every tensor pointer of the context is dead afterwards.
void ggml_free(struct ggml_context * ctx) {
    if (ctx == NULL) {
        return;
    }

    critical_section_start();

    for (int i = 0; i < GGML_MAX_CONTEXTS; i++) {
        if (&g_state.contexts[i].context == ctx) {
            g_state.contexts[i].used = false;
            if (ctx->mem_buffer_owned) {
                free(ctx->mem_buffer);
            }
            break;
        }
    }

    critical_section_end();
}

// Objects follow each other without gaps, so the end of the last payload is the total in use,
// headers and padding included.
size_t ggml_used_mem(const struct ggml_context * ctx) {
    return ctx->objects_end == NULL ? 0 : ctx->objects_end->offs + ctx->objects_end->size;
}

// Installs a scratch buffer and returns how far the previous one was filled, or 0 if there was
// none. While its data is non-NULL, new tensors place their data there and just their records in
// the pool.
size_t ggml_set_scratch(struct ggml_context * ctx, struct ggml_scratch scratch) {
    const size_t result = ctx->scratch.data ? ctx->scratch.offs : 0;
    ctx->scratch = scratch;
    return result;
}

bool ggml_get_no_alloc(struct ggml_context * ctx) {
    return ctx->no_alloc;
}

void ggml_set_no_alloc(struct ggml_context * ctx, bool no_alloc) {
    ctx->no_alloc = no_alloc;
}

void * ggml_get_mem_buffer(const struct ggml_context * ctx) {
    return ctx->mem_buffer;
}

size_t ggml_get_mem_size(const struct ggml_context * ctx) {
    return ctx->mem_size;
}

size_t ggml_get_max_tensor_size(const struct ggml_context * ctx) {
    size_t max_size = 0;
    for (struct ggml_tensor * t = ggml_get_first_tensor(ctx); t != NULL; t = ggml_get_next_tensor(ctx, t)) {
        const size_t bytes = ggml_nbytes(t);
        max_size = max_size > bytes ? max_size : bytes;
    }
    return max_size;
}

// Appends a header and a padded payload to the pool. On lack of space it prints a message and
// returns NULL with the chain unchanged.
struct ggml_object * ggml_new_object(struct ggml_context * ctx, enum ggml_object_type type, size_t size) {
    struct ggml_object * obj_cur = ctx->objects_end;

    const size_t cur_offs = obj_cur == NULL ? 0 : obj_cur->offs;
    const size_t cur_size = obj_cur == NULL ? 0 : obj_cur->size;
    const size_t cur_end  = cur_offs + cur_size;

    // checked so that a payload size near SIZE_MAX cannot wrap around
    const size_t avail = ctx->mem_size > cur_end ? ctx->mem_size - cur_end : 0;
    // A size too close to SIZE_MAX to be padded is replaced by SIZE_MAX, which the space test
    // below turns down.
    const size_t size_needed = size <= SIZE_MAX - GGML_MEM_ALIGN ? GGML_PAD(size, GGML_MEM_ALIGN) : SIZE_MAX;
    // Written with subtractions so that nothing can wrap. With 100 bytes free, a payload of 80 and
    // a header of 32, the second test compares 32 with 20 and the request fails.
    if (size_needed > avail || GGML_OBJECT_SIZE > avail - size_needed) {
        const size_t needed = size_needed > SIZE_MAX - cur_end ? SIZE_MAX : cur_end + size_needed;
        ggml_message(GGML_MSG_STDOUT, "%s: not enough space in the context's memory pool (needed %zu, available %zu)\n",
                     __func__, needed, ctx->mem_size);
        return NULL;
    }

    char * const mem_buffer = (char *) ctx->mem_buffer;
    struct ggml_object * const obj_new = (struct ggml_object *) (mem_buffer + cur_end);

    *obj_new = (struct ggml_object) {
        /*.offs =*/ cur_end + GGML_OBJECT_SIZE,
        /*.size =*/ size_needed,
        /*.next =*/ NULL,
        /*.type =*/ type,
        /*.padding =*/ {0},
    };

    GGML_ASSERT(((uintptr_t) (mem_buffer + obj_new->offs))%GGML_MEM_ALIGN == 0);

    if (obj_cur != NULL) {
        obj_cur->next = obj_new;
    } else {
        ctx->objects_begin = obj_new;
    }
    ctx->objects_end = obj_new;

    return obj_new;
}

// Creates the record of a tensor or a view, or returns NULL on a bad size or lack of space. Data
// sits directly behind the record, in the scratch buffer or inside the view's source, or stays
// NULL under no_alloc.
struct ggml_tensor * ggml_new_tensor_impl(struct ggml_context * ctx, enum ggml_type type, int n_dims,
                                          const int64_t * ne, struct ggml_tensor * view_src,
                                          size_t view_offs) {
    GGML_ASSERT(type < GGML_TYPE_COUNT);
    GGML_ASSERT(n_dims >= 1 && n_dims <= GGML_MAX_DIMS);

    // a view always points at the tensor that owns the data
    if (view_src != NULL && view_src->view_src != NULL) {
        // Offsets add up: a view at 64 into a view at 128 becomes a view at 192 into the owner.
        // One step is enough because a stored view_src has already been resolved this way.
        view_offs += view_src->view_offs;
        view_src   = view_src->view_src;
    }

    size_t data_size = 0;
    if (!checked_data_size(type, n_dims, ne, &data_size)) {
#if GGML_GEN_INVALID_SIZE_MESSAGE
        ggml_message(GGML_MSG_STDERR, "%s: invalid tensor size (type %s, %d dims)\n", __func__, ggml_type_name(type),
                     n_dims);
        return NULL;
#else
        // a size no pool holds: the pool's own report, and nothing placed
        ggml_new_object(ctx, GGML_OBJECT_TYPE_TENSOR, SIZE_MAX);
        return NULL;
#endif
    }

#if GGML_GEN_EMPTY_VIEW_ANYWHERE
    GGML_ASSERT(view_src == NULL || data_size == 0 || data_size + view_offs <= ggml_nbytes(view_src));
#else
    GGML_ASSERT(view_src == NULL || data_size + view_offs <= ggml_nbytes(view_src));
#endif

    // A source may have no data yet; the view then keeps NULL, and view_src with view_offs still
    // records where it belongs.
    void * data = view_src != NULL && view_src->data != NULL ? (char *) view_src->data + view_offs : NULL;

    size_t obj_alloc_size = 0;

    // Views borrow their storage and no_alloc postpones it, so neither takes data space from the
    // scratch buffer or the pool.
    if (view_src == NULL && !ctx->no_alloc) {
        if (ctx->scratch.data != NULL) {
            // The first comparison must come first, as it keeps the subtraction in the second from
            // wrapping.
            if (data_size > ctx->scratch.size || ctx->scratch.offs > ctx->scratch.size - data_size) {
                ggml_message(GGML_MSG_STDOUT,
                             "%s: not enough space in the scratch memory pool (needed %zu, available %zu)\n", __func__,
                             ctx->scratch.offs + data_size, ctx->scratch.size);
                return NULL;
            }
            data = (char *) ctx->scratch.data + ctx->scratch.offs;
            ctx->scratch.offs += data_size;
        } else {
            obj_alloc_size = data_size;
        }
    }

    if (obj_alloc_size > SIZE_MAX - GGML_TENSOR_SIZE) {
        ggml_message(GGML_MSG_STDERR, "%s: invalid tensor size (type %s, %d dims)\n", __func__, ggml_type_name(type),
                     n_dims);
        return NULL;
    }

    struct ggml_object * const obj_new = ggml_new_object(ctx, GGML_OBJECT_TYPE_TENSOR, GGML_TENSOR_SIZE + obj_alloc_size);
    if (obj_new == NULL) {
        return NULL;
    }

    struct ggml_tensor * const result = (struct ggml_tensor *) ((char *) ctx->mem_buffer + obj_new->offs);

    // Pool memory arrives uninitialised, so the fields not set below, such as the name, depend on
    // this clearing.
    memset(result, 0, sizeof(*result));
    result->type      = type;
    result->view_src  = view_src;
    result->view_offs = view_offs;
    // result + 1 is the address just behind the record. Views, scratch data, no_alloc and empty
    // tensors have obj_alloc_size 0 and keep the pointer worked out above.
    result->data      = obj_alloc_size > 0 ? (void *) (result + 1) : data;

    for (int i = 0; i < GGML_MAX_DIMS; i++) {
        result->ne[i] = i < n_dims ? ne[i] : 1;
    }

    result->nb[0] = ggml_type_size(type);
    // nb[0] is bytes per block, so a row stride counts whole blocks; the outer strides then
    // multiply up without gaps.
    result->nb[1] = result->nb[0] * (result->ne[0] / ggml_blck_size(type));
    for (int i = 2; i < GGML_MAX_DIMS; i++) {
        result->nb[i] = result->nb[i - 1] * result->ne[i - 1];
    }

    ctx->n_objects++;

    return result;
}

struct ggml_tensor * ggml_new_tensor(struct ggml_context * ctx, enum ggml_type type, int n_dims,
                                     const int64_t * ne) {
    return ggml_new_tensor_impl(ctx, type, n_dims, ne, NULL, 0);
}

struct ggml_tensor * ggml_new_tensor_1d(struct ggml_context * ctx, enum ggml_type type, int64_t ne0) {
    return ggml_new_tensor(ctx, type, 1, &ne0);
}

struct ggml_tensor * ggml_new_tensor_2d(struct ggml_context * ctx, enum ggml_type type, int64_t ne0,
                                        int64_t ne1) {
    const int64_t ne[2] = { ne0, ne1 };
    return ggml_new_tensor(ctx, type, 2, ne);
}

struct ggml_tensor * ggml_new_tensor_3d(struct ggml_context * ctx, enum ggml_type type, int64_t ne0,
                                        int64_t ne1, int64_t ne2) {
    const int64_t ne[3] = { ne0, ne1, ne2 };
    return ggml_new_tensor(ctx, type, 3, ne);
}

struct ggml_tensor * ggml_new_tensor_4d(struct ggml_context * ctx, enum ggml_type type, int64_t ne0,
                                        int64_t ne1, int64_t ne2, int64_t ne3) {
    const int64_t ne[4] = { ne0, ne1, ne2, ne3 };
    return ggml_new_tensor(ctx, type, 4, ne);
}

// Takes over type and shape alone. The result has packed strides even if src does not, and no data
// is copied.
struct ggml_tensor * ggml_dup_tensor(struct ggml_context * ctx, const struct ggml_tensor * src) {
    return ggml_new_tensor(ctx, src->type, GGML_MAX_DIMS, src->ne);
}

struct ggml_tensor * ggml_view_tensor(struct ggml_context * ctx, struct ggml_tensor * src) {
    struct ggml_tensor * result = ggml_new_tensor_impl(ctx, src->type, GGML_MAX_DIMS, src->ne, src, 0);
    if (result == NULL) {
        return NULL;
    }
    tensor_name_join(result, src->name, " (view)");
    // ggml_new_tensor_impl filled in packed strides; the source's own are needed to address the
    // shared data when it is permuted or has gaps.
    for (int i = 0; i < GGML_MAX_DIMS; i++) {
        result->nb[i] = src->nb[i];
    }
    return result;
}

struct ggml_tensor * ggml_get_first_tensor(const struct ggml_context * ctx) {
    for (struct ggml_object * obj = ctx->objects_begin; obj != NULL; obj = obj->next) {
        if (obj->type == GGML_OBJECT_TYPE_TENSOR) {
            return (struct ggml_tensor *) ((char *) ctx->mem_buffer + obj->offs);
        }
    }
    return NULL;
}

struct ggml_tensor * ggml_get_next_tensor(const struct ggml_context * ctx, struct ggml_tensor * tensor) {
    // Steps back from the record to its header, which works because ggml_new_object puts the
    // payload directly behind it. The tensor must therefore come from this context's pool.
    struct ggml_object * obj = (struct ggml_object *) ((char *) tensor - GGML_OBJECT_SIZE);
    for (obj = obj->next; obj != NULL; obj = obj->next) {
        if (obj->type == GGML_OBJECT_TYPE_TENSOR) {
            return (struct ggml_tensor *) ((char *) ctx->mem_buffer + obj->offs);
        }
    }
    return NULL;
}

// Searches in creation order, so the earliest tensor wins when names repeat.
struct ggml_tensor * ggml_get_tensor(struct ggml_context * ctx, const char * name) {
    for (struct ggml_object * obj = ctx->objects_begin; obj != NULL; obj = obj->next) {
        if (obj->type == GGML_OBJECT_TYPE_TENSOR) {
            struct ggml_tensor * cur = (struct ggml_tensor *) ((char *) ctx->mem_buffer + obj->offs);
            if (strcmp(cur->name, name) == 0) {
                return cur;
            }
        }
    }
    return NULL;
}

const char * ggml_get_name(const struct ggml_tensor * tensor) {
    return tensor->name;
}

struct ggml_tensor * ggml_set_name(struct ggml_tensor * tensor, const char * name) {
    strncpy(tensor->name, name, sizeof(tensor->name) - 1);
    // strncpy leaves out the terminator when the name fills the space, so longer names are cut and
    // closed here.
    tensor->name[sizeof(tensor->name) - 1] = '\0';
    return tensor;
}

struct ggml_tensor * ggml_format_name(struct ggml_tensor * tensor, const char * fmt, ...) {
    va_list args;
    va_start(args, fmt);
    vsnprintf(tensor->name, sizeof(tensor->name), fmt, args);
    va_end(args);
    return tensor;
}

#if GGML_GEN_TENSOR_FLAGS
void ggml_set_input(struct ggml_tensor * tensor) {
    tensor->flags |= GGML_TENSOR_FLAG_INPUT;
}

void ggml_set_output(struct ggml_tensor * tensor) {
    tensor->flags |= GGML_TENSOR_FLAG_OUTPUT;
}
#endif

} // extern "C"
