/*
 * Gives the library and its callers one set of types, limits and entry points for building tensors
 * in a context and describing the operations between them. A context comes from ggml_init and
 * supplies the tensors; a ggml_tensor names its operation, parameters and sources, so linked
 * tensors already describe a computation. Data memory is a separate matter: with no_alloc set,
 * records are created without data and a backend allocator places them later. The array limits
 * shape the tensor record, so changing one affects each program compiled against this header.
 */
#pragma once

// Public interface of the tensor library: element types, contexts, tensors,
// operation codes, diagnostics, clocks and CPU feature queries.
// C-compatible; everything declared here is exported from liblantern.so.

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#define GGML_API __attribute__((visibility("default")))

#define GGML_MAX_DIMS        4
#define GGML_MAX_PARAMS      2048
#define GGML_MAX_CONTEXTS    64
// Length of the src array in a tensor. The graph allocator visits all ten slots and skips the NULL
// ones, so gaps between sources are allowed. A new value changes the size of the tensor record.
#define GGML_MAX_SRC         10
// Size in bytes of the name array inside the tensor, so a name has to fit together with its
// terminating zero.
#define GGML_MAX_NAME        128
// Counted in bytes, not words: divided by sizeof(int32_t) it gives the sixteen entries of
// op_params.
#define GGML_MAX_OP_PARAMS   64
#define GGML_DEFAULT_N_THREADS 4
#define GGML_DEFAULT_GRAPH_SIZE 2048
#define GGML_MEM_ALIGN       16
// Negative, so it cannot collide with a real task count.
#define GGML_N_TASKS_MAX     (-1)

#define GGML_NUMA_MAX_NODES  8
#define GGML_NUMA_MAX_CPUS   512

// Every broken invariant in the library goes through this one macro so the
// condition text is reported exactly as written at the call site.
#define GGML_ASSERT(x)                                                  \
    do {                                                                \
        if (!(x)) {                                                     \
            ggml_assert_fail("GGML_ASSERT", __FILE__, __LINE__, #x);    \
        }                                                               \
    } while (0)

// The cast to void still evaluates x, so an argument with side effects keeps them.
#define GGML_UNUSED(x) (void)(x)

// Storage only. Arithmetic on this type would work on the integer bit pattern, so values go
// through ggml_fp16_to_fp32 first and back through ggml_fp32_to_fp16.
typedef uint16_t ggml_fp16_t;

// The explicit numbers keep 4 and 5 empty. A loop over all values below GGML_TYPE_COUNT meets
// those two and has to cope with them.
enum ggml_type {
    GGML_TYPE_F32     = 0,
    GGML_TYPE_F16     = 1,
    GGML_TYPE_Q4_0    = 2,
    GGML_TYPE_Q4_1    = 3,
    // 4 and 5 are retired slots
    GGML_TYPE_Q5_0    = 6,
    GGML_TYPE_Q5_1    = 7,
    GGML_TYPE_Q8_0    = 8,
    GGML_TYPE_Q8_1    = 9,
    GGML_TYPE_Q2_K    = 10,
    GGML_TYPE_Q3_K    = 11,
    GGML_TYPE_Q4_K    = 12,
    GGML_TYPE_Q5_K    = 13,
    GGML_TYPE_Q6_K    = 14,
    GGML_TYPE_Q8_K    = 15,
    GGML_TYPE_IQ2_XXS = 16,
    GGML_TYPE_IQ2_XS  = 17,
    GGML_TYPE_IQ3_XXS = 18,
    GGML_TYPE_IQ1_S   = 19,
    GGML_TYPE_IQ4_NL  = 20,
    GGML_TYPE_IQ3_S   = 21,
    GGML_TYPE_IQ2_S   = 22,
    GGML_TYPE_IQ4_XS  = 23,
    GGML_TYPE_I8      = 24,
    GGML_TYPE_I16     = 25,
    GGML_TYPE_I32     = 26,
    GGML_TYPE_I64     = 27,
    GGML_TYPE_F64     = 28,
    GGML_TYPE_IQ1_M   = 29,
    // Follows 29 and is therefore 30, although 28 types are named: it is a bound for indexes and
    // table sizes, not a tally of types.
    GGML_TYPE_COUNT,
};

enum ggml_prec {
    // Zero, hence the value a cleared parameter word reads as.
    GGML_PREC_DEFAULT,
    GGML_PREC_F32,
};

enum ggml_backend_type {
    GGML_BACKEND_TYPE_CPU = 0,
    GGML_BACKEND_TYPE_GPU = 10,
    GGML_BACKEND_TYPE_GPU_SPLIT = 20,
};

// Predominant element type of a whole model file.
enum ggml_ftype {
    GGML_FTYPE_UNKNOWN              = -1,
    GGML_FTYPE_ALL_F32              = 0,
    GGML_FTYPE_MOSTLY_F16           = 1,
    GGML_FTYPE_MOSTLY_Q4_0          = 2,
    GGML_FTYPE_MOSTLY_Q4_1          = 3,
    // Has no counterpart in ggml_type, where 4 is a retired slot.
    GGML_FTYPE_MOSTLY_Q4_1_SOME_F16 = 4,
    // From here on the numbers part from those of ggml_type: 7 means Q8_0 in this enum but Q5_1 in
    // the other. Convert with ggml_ftype_to_ggml_type, not with a cast.
    GGML_FTYPE_MOSTLY_Q8_0          = 7,
    GGML_FTYPE_MOSTLY_Q5_0          = 8,
    GGML_FTYPE_MOSTLY_Q5_1          = 9,
    GGML_FTYPE_MOSTLY_Q2_K          = 10,
    GGML_FTYPE_MOSTLY_Q3_K          = 11,
    GGML_FTYPE_MOSTLY_Q4_K          = 12,
    GGML_FTYPE_MOSTLY_Q5_K          = 13,
    GGML_FTYPE_MOSTLY_Q6_K          = 14,
    GGML_FTYPE_MOSTLY_IQ2_XXS       = 15,
    GGML_FTYPE_MOSTLY_IQ2_XS        = 16,
    GGML_FTYPE_MOSTLY_IQ3_XXS       = 17,
    GGML_FTYPE_MOSTLY_IQ1_S         = 18,
    GGML_FTYPE_MOSTLY_IQ4_NL        = 19,
    GGML_FTYPE_MOSTLY_IQ3_S         = 20,
    GGML_FTYPE_MOSTLY_IQ2_S         = 21,
    GGML_FTYPE_MOSTLY_IQ4_XS        = 22,
    GGML_FTYPE_MOSTLY_IQ1_M         = 23,
};

// The operation vocabulary; the order is fixed (names and graph files rely
// on the numbers).
enum ggml_op {
    // Zero, so a cleared record reads as having no operation. The graph allocator also tests for
    // this value and leaves views that carry it out of its view counts.
    GGML_OP_NONE = 0,

    // The values from here on are implicit, so inserting or removing an entry renumbers all those
    // after it and breaks whatever relies on the numbers.
    GGML_OP_DUP,
    GGML_OP_ADD,
    GGML_OP_ADD1,
    GGML_OP_ACC,
    GGML_OP_SUB,
    GGML_OP_MUL,
    GGML_OP_DIV,
    GGML_OP_SQR,
    GGML_OP_SQRT,
    GGML_OP_LOG,
    GGML_OP_SUM,
    GGML_OP_SUM_ROWS,
    GGML_OP_MEAN,
    GGML_OP_ARGMAX,
    GGML_OP_REPEAT,
    GGML_OP_REPEAT_BACK,
    GGML_OP_CONCAT,
    GGML_OP_SILU_BACK,
    GGML_OP_NORM,
    GGML_OP_RMS_NORM,
    GGML_OP_RMS_NORM_BACK,
    GGML_OP_GROUP_NORM,

    GGML_OP_MUL_MAT,
    GGML_OP_MUL_MAT_ID,
    GGML_OP_OUT_PROD,

    GGML_OP_SCALE,
    GGML_OP_SET,
    GGML_OP_CPY,
    GGML_OP_CONT,
    GGML_OP_RESHAPE,
    GGML_OP_VIEW,
    GGML_OP_PERMUTE,
    GGML_OP_TRANSPOSE,
    GGML_OP_GET_ROWS,
    GGML_OP_GET_ROWS_BACK,
    GGML_OP_DIAG,
    GGML_OP_DIAG_MASK_INF,
    GGML_OP_DIAG_MASK_ZERO,
    GGML_OP_SOFT_MAX,
    GGML_OP_SOFT_MAX_BACK,
    GGML_OP_ROPE,
    GGML_OP_ROPE_BACK,
    GGML_OP_ALIBI,
    GGML_OP_CLAMP,
    GGML_OP_CONV_TRANSPOSE_1D,
    GGML_OP_IM2COL,
    GGML_OP_CONV_TRANSPOSE_2D,
    GGML_OP_POOL_1D,
    GGML_OP_POOL_2D,
    GGML_OP_UPSCALE,
    GGML_OP_PAD,
    GGML_OP_ARANGE,
    GGML_OP_TIMESTEP_EMBEDDING,
    GGML_OP_ARGSORT,
    GGML_OP_LEAKY_RELU,

    GGML_OP_FLASH_ATTN,
    GGML_OP_FLASH_FF,
    GGML_OP_FLASH_ATTN_BACK,
    GGML_OP_SSM_CONV,
    GGML_OP_SSM_SCAN,
    GGML_OP_WIN_PART,
    GGML_OP_WIN_UNPART,
    GGML_OP_GET_REL_POS,
    GGML_OP_ADD_REL_POS,

    // One operation code stands for the whole ggml_unary_op family; ggml_get_unary_op tells which
    // function a given tensor applies.
    GGML_OP_UNARY,

    GGML_OP_MAP_UNARY,
    GGML_OP_MAP_BINARY,

    GGML_OP_MAP_CUSTOM1_F32,
    GGML_OP_MAP_CUSTOM2_F32,
    GGML_OP_MAP_CUSTOM3_F32,

    GGML_OP_MAP_CUSTOM1,
    GGML_OP_MAP_CUSTOM2,
    GGML_OP_MAP_CUSTOM3,

    GGML_OP_CROSS_ENTROPY_LOSS,
    GGML_OP_CROSS_ENTROPY_LOSS_BACK,

    GGML_OP_COUNT,
};

// ABS is 0, so no value here means "none". Check that a tensor's op is GGML_OP_UNARY before giving
// its unary code any meaning.
enum ggml_unary_op {
    GGML_UNARY_OP_ABS,
    GGML_UNARY_OP_SGN,
    GGML_UNARY_OP_NEG,
    GGML_UNARY_OP_STEP,
    GGML_UNARY_OP_TANH,
    GGML_UNARY_OP_ELU,
    GGML_UNARY_OP_RELU,
    GGML_UNARY_OP_GELU,
    GGML_UNARY_OP_GELU_QUICK,
    GGML_UNARY_OP_SILU,
    GGML_UNARY_OP_HARDSWISH,
    GGML_UNARY_OP_HARDSIGMOID,

    GGML_UNARY_OP_COUNT,
};

// Graphs and work buffers can be objects of a context just as tensors are, so a pool sized for
// tensors alone may be too small.
enum ggml_object_type {
    GGML_OBJECT_TYPE_TENSOR,
    GGML_OBJECT_TYPE_GRAPH,
    GGML_OBJECT_TYPE_WORK_BUFFER,
};

// Severity falls as the number rises, and the scale starts at 2 rather than 0.
enum ggml_log_level {
    GGML_LOG_LEVEL_ERROR = 2,
    GGML_LOG_LEVEL_WARN  = 3,
    GGML_LOG_LEVEL_INFO  = 4,
    GGML_LOG_LEVEL_DEBUG = 5,
};

// Single bits, to be combined with OR and tested with AND: a tensor that is both input and output
// has flags 3. An equality test would miss such combinations.
enum ggml_tensor_flag {
    GGML_TENSOR_FLAG_INPUT  = 1,
    GGML_TENSOR_FLAG_OUTPUT = 2,
    GGML_TENSOR_FLAG_PARAM  = 4,
};

// Failures are negative but an aborted run is positive, so a test for values below zero misses it.
// Compare with GGML_STATUS_SUCCESS instead.
enum ggml_status {
    GGML_STATUS_ALLOC_FAILED = -2,
    GGML_STATUS_FAILED       = -1,
    GGML_STATUS_SUCCESS      = 0,
    GGML_STATUS_ABORTED      = 1,
};

enum ggml_numa_strategy {
    GGML_NUMA_STRATEGY_DISABLED   = 0,
    GGML_NUMA_STRATEGY_DISTRIBUTE = 1,
    GGML_NUMA_STRATEGY_ISOLATE    = 2,
    GGML_NUMA_STRATEGY_NUMACTL    = 3,
    GGML_NUMA_STRATEGY_MIRROR     = 4,
    GGML_NUMA_STRATEGY_COUNT
};

struct ggml_object;
struct ggml_context;
struct ggml_backend_buffer;

struct ggml_scratch {
    size_t offs;
    size_t size;
    void * data;
};

// A context meant for ggml_backend_alloc_ctx_tensors needs no_alloc set: that function asserts it
// and gives memory only to tensors whose data is NULL.
struct ggml_init_params {
    size_t mem_size;   // bytes of the pool
    void * mem_buffer; // caller memory for the pool, or NULL to allocate one
    bool   no_alloc;   // create tensor records without data
};

// The layout is part of the contract: callers size contexts with
// ggml_tensor_overhead(), which is the object header plus this record.
struct ggml_tensor {
    enum ggml_type         type;
    enum ggml_backend_type backend;

    // The backend buffer that holds the data, or NULL. The allocators take NULL on a view as the
    // sign that it still has to be initialised.
    struct ggml_backend_buffer * buffer;

    // The shape predicates take remainders by these entries, so an unused dimension holds 1, not
    // 0.
    int64_t ne[GGML_MAX_DIMS]; // elements per dimension
    // Strides are stored rather than derived, which lets a view or a permutation describe the same
    // bytes differently. A dense float tensor with ne {3,2,1,1} has nb {4,12,24,24}.
    size_t  nb[GGML_MAX_DIMS]; // byte stride per dimension

    enum ggml_op op;

    int32_t op_params[GGML_MAX_OP_PARAMS / sizeof(int32_t)];

    int32_t flags;

    struct ggml_tensor * grad;
    // Operands of op. Slots may be NULL, and the same tensor may stand in more than one of them.
    struct ggml_tensor * src[GGML_MAX_SRC];

    int     perf_runs;
    int64_t perf_cycles;
    int64_t perf_time_us;

    // Non-NULL makes this tensor a view: the allocators never give it memory of its own, and its
    // source must have memory before the view can be used.
    struct ggml_tensor * view_src;
    size_t               view_offs;

    // NULL means not placed yet. The allocators leave a tensor with a non-NULL pointer where it
    // is, so data set in advance stays outside their plans.
    void * data;

    char name[GGML_MAX_NAME];

    void * extra;

    // With 8-byte pointers the fields above end at byte 424. These 8 bytes bring the record to
    // 432, which is 27 times GGML_MEM_ALIGN.
    char padding[8];
};

// The record alone. To size a context use ggml_tensor_overhead, which adds the object header;
// tensor data comes on top unless no_alloc is set.
static const size_t GGML_TENSOR_SIZE = sizeof(struct ggml_tensor);

// Row routines of the per-type traits.
typedef void (*ggml_to_float_t)  (const void * x, float * y, int64_t k);
typedef void (*ggml_from_float_t)(const float * x, void * y, int64_t k);
// n counts elements, while bs, bx and by are byte distances between rows and matter when nrc asks
// for more than one row at a time.
typedef void (*ggml_vec_dot_t)   (int n, float * s, size_t bs, const void * x, size_t bx,
                                  const void * y, size_t by, int nrc);

// Elements are stored in blocks: blck_size elements share type_size bytes. With blocks of 32
// elements in 18 bytes, a row of 64 elements takes 64 / 32 * 18 = 36 bytes.
typedef struct {
    const char      * type_name;
    int               blck_size;
    size_t            type_size;
    bool              is_quantized;
    ggml_to_float_t   to_float;
    ggml_from_float_t from_float;
    ggml_from_float_t from_float_reference;
    ggml_vec_dot_t    vec_dot;
    // The type that the second operand of vec_dot must have. It can differ from the type these
    // traits describe, in which case that operand is converted first.
    enum ggml_type    vec_dot_type;
    int64_t           nrows;
} ggml_type_traits_t;

#ifdef __cplusplus
extern "C" {
#endif

// The assertion report: prints "<prefix>: file:line: cond", a backtrace, and
// aborts.
GGML_API __attribute__((noreturn)) void ggml_assert_fail(const char * prefix, const char * file,
                                                         int line, const char * cond);

// Diagnostics, clocks, NUMA
GGML_API void         ggml_print_backtrace(void);
GGML_API const char * ggml_status_to_string(enum ggml_status status);
GGML_API bool         ggml_guid_matches(const uint8_t * guid_a, const uint8_t * guid_b);

GGML_API void    ggml_time_init(void);
GGML_API int64_t ggml_time_ms(void);
GGML_API int64_t ggml_time_us(void);
GGML_API int64_t ggml_cycles(void);
GGML_API int64_t ggml_cycles_per_ms(void);

GGML_API FILE * ggml_fopen(const char * fname, const char * mode);

GGML_API void ggml_numa_init(enum ggml_numa_strategy numa);
GGML_API bool ggml_is_numa(void);

GGML_API void ggml_print_object (const struct ggml_object * obj);
GGML_API void ggml_print_objects(const struct ggml_context * ctx);

// Half precision
GGML_API float       ggml_fp16_to_fp32(ggml_fp16_t x);
// Loses precision, since 24 significant bits become 11, and the largest finite half is 65504.
GGML_API ggml_fp16_t ggml_fp32_to_fp16(float x);
GGML_API void        ggml_fp16_to_fp32_row(const ggml_fp16_t * x, float * y, int64_t n);
GGML_API void        ggml_fp32_to_fp16_row(const float * x, ggml_fp16_t * y, int64_t n);

// Half-to-float lookup table, filled by the first ggml_init.
GGML_API extern float ggml_table_f32_f16[1 << 16];

// Element types
GGML_API const char * ggml_type_name(enum ggml_type type);
GGML_API int          ggml_blck_size(enum ggml_type type);
// Bytes of one block, not of one element; the two agree only where the block size is 1.
GGML_API size_t       ggml_type_size(enum ggml_type type);
// Bytes per element as a fraction: 18 bytes for 32 elements give 0.5625. Use ggml_row_size for
// exact sizes.
GGML_API double       ggml_type_sizef(enum ggml_type type);
// ne has to be a whole number of blocks, because a block cannot be split between rows.
GGML_API size_t       ggml_row_size(enum ggml_type type, int64_t ne);
GGML_API bool         ggml_is_quantized(enum ggml_type type);
GGML_API enum ggml_type ggml_ftype_to_ggml_type(enum ggml_ftype ftype);
GGML_API ggml_type_traits_t ggml_internal_get_type_traits(enum ggml_type type);

// Tensor sizes and shape predicates
GGML_API int64_t ggml_nelements(const struct ggml_tensor * tensor);
GGML_API int64_t ggml_nrows    (const struct ggml_tensor * tensor);
// The size of the data as the tensor describes it. Backend placement asks the buffer type instead,
// since that may need more room for the same tensor.
GGML_API size_t  ggml_nbytes   (const struct ggml_tensor * tensor);
GGML_API size_t  ggml_nbytes_pad(const struct ggml_tensor * tensor);
GGML_API size_t  ggml_element_size(const struct ggml_tensor * tensor);
GGML_API int     ggml_n_dims   (const struct ggml_tensor * tensor);

GGML_API bool ggml_is_scalar    (const struct ggml_tensor * tensor);
GGML_API bool ggml_is_vector    (const struct ggml_tensor * tensor);
GGML_API bool ggml_is_matrix    (const struct ggml_tensor * tensor);
GGML_API bool ggml_is_3d        (const struct ggml_tensor * tensor);
GGML_API bool ggml_is_empty     (const struct ggml_tensor * tensor);
GGML_API bool ggml_is_transposed(const struct ggml_tensor * tensor);
GGML_API bool ggml_is_permuted  (const struct ggml_tensor * tensor);
GGML_API bool ggml_is_contiguous(const struct ggml_tensor * tensor);
GGML_API bool ggml_are_same_shape(const struct ggml_tensor * t0, const struct ggml_tensor * t1);

GGML_API size_t ggml_tensor_overhead(void);

// Contexts
GGML_API struct ggml_context * ggml_init(struct ggml_init_params params);
GGML_API void                  ggml_free(struct ggml_context * ctx);

GGML_API size_t ggml_used_mem(const struct ggml_context * ctx);
GGML_API size_t ggml_set_scratch(struct ggml_context * ctx, struct ggml_scratch scratch);
GGML_API bool   ggml_get_no_alloc(struct ggml_context * ctx);
GGML_API void   ggml_set_no_alloc(struct ggml_context * ctx, bool no_alloc);
GGML_API void * ggml_get_mem_buffer(const struct ggml_context * ctx);
GGML_API size_t ggml_get_mem_size  (const struct ggml_context * ctx);
GGML_API size_t ggml_get_max_tensor_size(const struct ggml_context * ctx);

// Objects and tensors
GGML_API struct ggml_object * ggml_new_object(struct ggml_context * ctx, enum ggml_object_type type,
                                              size_t size);

GGML_API struct ggml_tensor * ggml_new_tensor(struct ggml_context * ctx, enum ggml_type type,
                                              int n_dims, const int64_t * ne);
GGML_API struct ggml_tensor * ggml_new_tensor_1d(struct ggml_context * ctx, enum ggml_type type,
                                                 int64_t ne0);
GGML_API struct ggml_tensor * ggml_new_tensor_2d(struct ggml_context * ctx, enum ggml_type type,
                                                 int64_t ne0, int64_t ne1);
GGML_API struct ggml_tensor * ggml_new_tensor_3d(struct ggml_context * ctx, enum ggml_type type,
                                                 int64_t ne0, int64_t ne1, int64_t ne2);
GGML_API struct ggml_tensor * ggml_new_tensor_4d(struct ggml_context * ctx, enum ggml_type type,
                                                 int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3);
// Takes a source and a byte offset for views; a NULL view_src makes an ordinary tensor.
GGML_API struct ggml_tensor * ggml_new_tensor_impl(struct ggml_context * ctx, enum ggml_type type,
                                                   int n_dims, const int64_t * ne,
                                                   struct ggml_tensor * view_src, size_t view_offs);

GGML_API struct ggml_tensor * ggml_dup_tensor (struct ggml_context * ctx, const struct ggml_tensor * src);
GGML_API struct ggml_tensor * ggml_view_tensor(struct ggml_context * ctx, struct ggml_tensor * src);

GGML_API struct ggml_tensor * ggml_get_first_tensor(const struct ggml_context * ctx);
// Returns NULL after the last tensor, which is how the loops of context placement end.
GGML_API struct ggml_tensor * ggml_get_next_tensor (const struct ggml_context * ctx,
                                                    struct ggml_tensor * tensor);
GGML_API struct ggml_tensor * ggml_get_tensor(struct ggml_context * ctx, const char * name);

GGML_API const char *         ggml_get_name   (const struct ggml_tensor * tensor);
GGML_API struct ggml_tensor * ggml_set_name   (struct ggml_tensor * tensor, const char * name);
GGML_API struct ggml_tensor * ggml_format_name(struct ggml_tensor * tensor, const char * fmt, ...)
    __attribute__((format(printf, 2, 3)));

// Mark inputs and outputs before the graph is reserved or allocated: the flags are read while the
// plan is made, and setting one later does not move memory already planned.
GGML_API void ggml_set_input (struct ggml_tensor * tensor);
GGML_API void ggml_set_output(struct ggml_tensor * tensor);

GGML_API enum ggml_unary_op ggml_get_unary_op(const struct ggml_tensor * tensor);
GGML_API const char *       ggml_op_desc(const struct ggml_tensor * t);

// Operation names
GGML_API const char * ggml_op_name  (enum ggml_op op);
GGML_API const char * ggml_op_symbol(enum ggml_op op);
GGML_API const char * ggml_unary_op_name(enum ggml_unary_op op);

// Element access and scalar constants
GGML_API struct ggml_tensor * ggml_new_i32(struct ggml_context * ctx, int32_t value);
GGML_API struct ggml_tensor * ggml_new_f32(struct ggml_context * ctx, float value);

GGML_API struct ggml_tensor * ggml_set_zero(struct ggml_tensor * tensor);
GGML_API struct ggml_tensor * ggml_set_i32 (struct ggml_tensor * tensor, int32_t value);
GGML_API struct ggml_tensor * ggml_set_f32 (struct ggml_tensor * tensor, float value);

// Splits a flat element index with dimension 0 running fastest. For ne {4,3,2,1}, i = 17 gives
// (1,1,1,0), because 1 + 4 * (1 + 3 * 1) = 17.
GGML_API void    ggml_unravel_index(const struct ggml_tensor * tensor, int64_t i,
                                    int64_t * i0, int64_t * i1, int64_t * i2, int64_t * i3);

// The 1d accessors take a flat element index, the nd ones a position per dimension.
GGML_API int32_t ggml_get_i32_1d(const struct ggml_tensor * tensor, int i);
GGML_API void    ggml_set_i32_1d(const struct ggml_tensor * tensor, int i, int32_t value);
GGML_API int32_t ggml_get_i32_nd(const struct ggml_tensor * tensor, int i0, int i1, int i2, int i3);
GGML_API void    ggml_set_i32_nd(const struct ggml_tensor * tensor, int i0, int i1, int i2, int i3,
                                 int32_t value);

GGML_API float   ggml_get_f32_1d(const struct ggml_tensor * tensor, int i);
GGML_API void    ggml_set_f32_1d(const struct ggml_tensor * tensor, int i, float value);
GGML_API float   ggml_get_f32_nd(const struct ggml_tensor * tensor, int i0, int i1, int i2, int i3);
GGML_API void    ggml_set_f32_nd(const struct ggml_tensor * tensor, int i0, int i1, int i2, int i3,
                                 float value);

GGML_API void *  ggml_get_data    (const struct ggml_tensor * tensor);
GGML_API float * ggml_get_data_f32(const struct ggml_tensor * tensor);

// Operation constructors (element-wise, reductions, normalisation, copies,
// views, matrix products, attention, rotary, convolution, unary, custom maps,
// losses)

// Computation graphs

// Graph planning and computation

// Quantization front door

// GGUF container

// CPU features this build was made for
GGML_API int ggml_cpu_has_avx        (void);
// Describes the build rather than the running machine, so 1 is no proof that the processor has the
// instructions.
GGML_API int ggml_cpu_has_avx_vnni   (void);
GGML_API int ggml_cpu_has_avx2       (void);
GGML_API int ggml_cpu_has_avx512     (void);
GGML_API int ggml_cpu_has_avx512_vbmi(void);
GGML_API int ggml_cpu_has_avx512_vnni(void);
GGML_API int ggml_cpu_has_fma        (void);
GGML_API int ggml_cpu_has_neon       (void);
GGML_API int ggml_cpu_has_arm_fma    (void);
GGML_API int ggml_cpu_has_metal      (void);
GGML_API int ggml_cpu_has_f16c       (void);
GGML_API int ggml_cpu_has_fp16_va    (void);
GGML_API int ggml_cpu_has_wasm_simd  (void);
GGML_API int ggml_cpu_has_blas       (void);
GGML_API int ggml_cpu_has_cuda       (void);
GGML_API int ggml_cpu_has_clblast    (void);
GGML_API int ggml_cpu_has_vulkan     (void);
GGML_API int ggml_cpu_has_kompute    (void);
GGML_API int ggml_cpu_has_gpublas    (void);
GGML_API int ggml_cpu_has_sse3       (void);
GGML_API int ggml_cpu_has_ssse3      (void);
GGML_API int ggml_cpu_has_sycl       (void);
GGML_API int ggml_cpu_has_vsx        (void);
GGML_API int ggml_cpu_has_matmul_int8(void);

#ifdef __cplusplus
}
#endif
