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
#define GGML_MAX_SRC         10
#define GGML_MAX_NAME        128
#define GGML_MAX_OP_PARAMS   64
#define GGML_DEFAULT_N_THREADS 4
#define GGML_DEFAULT_GRAPH_SIZE 2048
#define GGML_MEM_ALIGN       16
#define GGML_N_TASKS_MAX     (-1)

#define GGML_NUMA_MAX_NODES  8
#define GGML_NUMA_MAX_CPUS   512

// Every broken invariant in the library goes through this one macro so the
// condition text is reported exactly as written at the call site. The report
// names the unit the check sits in: each unit of the library is built with
// its own GGML_SOURCE_NAME; other callers get their file name.
#ifndef GGML_SOURCE_NAME
#define GGML_SOURCE_NAME __FILE__
#endif
#define GGML_ASSERT(x)                                                          \
    do {                                                                        \
        if (!(x)) {                                                             \
            ggml_assert_fail("GGML_ASSERT", GGML_SOURCE_NAME, __LINE__, #x);    \
        }                                                                       \
    } while (0)

#define GGML_UNUSED(x) (void)(x)

typedef uint16_t ggml_fp16_t;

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
    GGML_TYPE_COUNT,
};

enum ggml_prec {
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
    GGML_FTYPE_MOSTLY_Q4_1_SOME_F16 = 4,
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
    GGML_OP_NONE = 0,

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

enum ggml_object_type {
    GGML_OBJECT_TYPE_TENSOR,
    GGML_OBJECT_TYPE_GRAPH,
    GGML_OBJECT_TYPE_WORK_BUFFER,
};

enum ggml_log_level {
    GGML_LOG_LEVEL_ERROR = 2,
    GGML_LOG_LEVEL_WARN  = 3,
    GGML_LOG_LEVEL_INFO  = 4,
    GGML_LOG_LEVEL_DEBUG = 5,
};

enum ggml_tensor_flag {
    GGML_TENSOR_FLAG_INPUT  = 1,
    GGML_TENSOR_FLAG_OUTPUT = 2,
    GGML_TENSOR_FLAG_PARAM  = 4,
};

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

    struct ggml_backend_buffer * buffer;

    int64_t ne[GGML_MAX_DIMS]; // elements per dimension
    size_t  nb[GGML_MAX_DIMS]; // byte stride per dimension

    enum ggml_op op;

    int32_t op_params[GGML_MAX_OP_PARAMS / sizeof(int32_t)];

    int32_t flags;

    struct ggml_tensor * grad;
    struct ggml_tensor * src[GGML_MAX_SRC];

    int     perf_runs;
    int64_t perf_cycles;
    int64_t perf_time_us;

    struct ggml_tensor * view_src;
    size_t               view_offs;

    void * data;

    char name[GGML_MAX_NAME];

    void * extra;

    char padding[8];
};

static const size_t GGML_TENSOR_SIZE = sizeof(struct ggml_tensor);

// Row routines of the per-type traits.
typedef void (*ggml_to_float_t)  (const void * x, float * y, int64_t k);
typedef void (*ggml_from_float_t)(const float * x, void * y, int64_t k);
typedef void (*ggml_vec_dot_t)   (int n, float * s, size_t bs, const void * x, size_t bx,
                                  const void * y, size_t by, int nrc);

typedef struct {
    const char      * type_name;
    int               blck_size;
    size_t            type_size;
    bool              is_quantized;
    ggml_to_float_t   to_float;
    ggml_from_float_t from_float;
    ggml_from_float_t from_float_reference;
    ggml_vec_dot_t    vec_dot;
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
GGML_API ggml_fp16_t ggml_fp32_to_fp16(float x);
GGML_API void        ggml_fp16_to_fp32_row(const ggml_fp16_t * x, float * y, int64_t n);
GGML_API void        ggml_fp32_to_fp16_row(const float * x, ggml_fp16_t * y, int64_t n);

// Half-to-float lookup table, filled by the first ggml_init.
GGML_API extern float ggml_table_f32_f16[1 << 16];

// Element types
GGML_API const char * ggml_type_name(enum ggml_type type);
GGML_API int          ggml_blck_size(enum ggml_type type);
GGML_API size_t       ggml_type_size(enum ggml_type type);
GGML_API double       ggml_type_sizef(enum ggml_type type);
GGML_API size_t       ggml_row_size(enum ggml_type type, int64_t ne);
GGML_API bool         ggml_is_quantized(enum ggml_type type);
GGML_API enum ggml_type ggml_ftype_to_ggml_type(enum ggml_ftype ftype);
GGML_API ggml_type_traits_t ggml_internal_get_type_traits(enum ggml_type type);

// Tensor sizes and shape predicates
GGML_API int64_t ggml_nelements(const struct ggml_tensor * tensor);
GGML_API int64_t ggml_nrows    (const struct ggml_tensor * tensor);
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
GGML_API struct ggml_tensor * ggml_new_tensor_impl(struct ggml_context * ctx, enum ggml_type type,
                                                   int n_dims, const int64_t * ne,
                                                   struct ggml_tensor * view_src, size_t view_offs);

GGML_API struct ggml_tensor * ggml_dup_tensor (struct ggml_context * ctx, const struct ggml_tensor * src);
GGML_API struct ggml_tensor * ggml_view_tensor(struct ggml_context * ctx, struct ggml_tensor * src);

GGML_API struct ggml_tensor * ggml_get_first_tensor(const struct ggml_context * ctx);
GGML_API struct ggml_tensor * ggml_get_next_tensor (const struct ggml_context * ctx,
                                                    struct ggml_tensor * tensor);
GGML_API struct ggml_tensor * ggml_get_tensor(struct ggml_context * ctx, const char * name);

GGML_API const char *         ggml_get_name   (const struct ggml_tensor * tensor);
GGML_API struct ggml_tensor * ggml_set_name   (struct ggml_tensor * tensor, const char * name);
GGML_API struct ggml_tensor * ggml_format_name(struct ggml_tensor * tensor, const char * fmt, ...)
    __attribute__((format(printf, 2, 3)));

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

GGML_API void    ggml_unravel_index(const struct ggml_tensor * tensor, int64_t i,
                                    int64_t * i0, int64_t * i1, int64_t * i2, int64_t * i3);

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
// -- element-wise arithmetic, reductions, repetition, normalisation
GGML_API struct ggml_tensor * ggml_dup        (struct ggml_context * ctx, struct ggml_tensor * a);
GGML_API struct ggml_tensor * ggml_dup_inplace(struct ggml_context * ctx, struct ggml_tensor * a);

GGML_API struct ggml_tensor * ggml_add        (struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b);
GGML_API struct ggml_tensor * ggml_add_inplace(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b);
GGML_API struct ggml_tensor * ggml_add_cast   (struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                                               enum ggml_type type);
GGML_API struct ggml_tensor * ggml_add1        (struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b);
GGML_API struct ggml_tensor * ggml_add1_inplace(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b);

// Adds b into the window of a given by byte strides nb1..nb3 and a byte
// offset; strides and offset must stay below 2^31.
GGML_API struct ggml_tensor * ggml_acc        (struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                                               size_t nb1, size_t nb2, size_t nb3, size_t offset);
GGML_API struct ggml_tensor * ggml_acc_inplace(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                                               size_t nb1, size_t nb2, size_t nb3, size_t offset);

GGML_API struct ggml_tensor * ggml_sub        (struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b);
GGML_API struct ggml_tensor * ggml_sub_inplace(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b);
GGML_API struct ggml_tensor * ggml_mul        (struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b);
GGML_API struct ggml_tensor * ggml_mul_inplace(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b);
GGML_API struct ggml_tensor * ggml_div        (struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b);
GGML_API struct ggml_tensor * ggml_div_inplace(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b);

GGML_API struct ggml_tensor * ggml_sqr         (struct ggml_context * ctx, struct ggml_tensor * a);
GGML_API struct ggml_tensor * ggml_sqr_inplace (struct ggml_context * ctx, struct ggml_tensor * a);
GGML_API struct ggml_tensor * ggml_sqrt        (struct ggml_context * ctx, struct ggml_tensor * a);
GGML_API struct ggml_tensor * ggml_sqrt_inplace(struct ggml_context * ctx, struct ggml_tensor * a);
GGML_API struct ggml_tensor * ggml_log         (struct ggml_context * ctx, struct ggml_tensor * a);
GGML_API struct ggml_tensor * ggml_log_inplace (struct ggml_context * ctx, struct ggml_tensor * a);

GGML_API struct ggml_tensor * ggml_sum        (struct ggml_context * ctx, struct ggml_tensor * a);
GGML_API struct ggml_tensor * ggml_sum_rows   (struct ggml_context * ctx, struct ggml_tensor * a);
GGML_API struct ggml_tensor * ggml_mean       (struct ggml_context * ctx, struct ggml_tensor * a);
GGML_API struct ggml_tensor * ggml_argmax     (struct ggml_context * ctx, struct ggml_tensor * a);
GGML_API struct ggml_tensor * ggml_repeat     (struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b);
GGML_API struct ggml_tensor * ggml_repeat_back(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b);
GGML_API struct ggml_tensor * ggml_concat     (struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b);
GGML_API struct ggml_tensor * ggml_silu_back  (struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b);

GGML_API struct ggml_tensor * ggml_scale        (struct ggml_context * ctx, struct ggml_tensor * a, float s);
GGML_API struct ggml_tensor * ggml_scale_inplace(struct ggml_context * ctx, struct ggml_tensor * a, float s);
GGML_API struct ggml_tensor * ggml_leaky_relu   (struct ggml_context * ctx, struct ggml_tensor * a,
                                                 float negative_slope, bool inplace);

GGML_API struct ggml_tensor * ggml_norm             (struct ggml_context * ctx, struct ggml_tensor * a, float eps);
GGML_API struct ggml_tensor * ggml_norm_inplace     (struct ggml_context * ctx, struct ggml_tensor * a, float eps);
GGML_API struct ggml_tensor * ggml_rms_norm         (struct ggml_context * ctx, struct ggml_tensor * a, float eps);
GGML_API struct ggml_tensor * ggml_rms_norm_inplace (struct ggml_context * ctx, struct ggml_tensor * a, float eps);
GGML_API struct ggml_tensor * ggml_rms_norm_back    (struct ggml_context * ctx, struct ggml_tensor * a,
                                                     struct ggml_tensor * b, float eps);
GGML_API struct ggml_tensor * ggml_group_norm        (struct ggml_context * ctx, struct ggml_tensor * a, int n_groups);
GGML_API struct ggml_tensor * ggml_group_norm_inplace(struct ggml_context * ctx, struct ggml_tensor * a, int n_groups);

// -- copies, set-into-window, reshapes, views, permutations
// SET strides and offset are bytes and must stay below 2^31.
GGML_API struct ggml_tensor * ggml_set           (struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                                                  size_t nb1, size_t nb2, size_t nb3, size_t offset);
GGML_API struct ggml_tensor * ggml_set_inplace   (struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                                                  size_t nb1, size_t nb2, size_t nb3, size_t offset);
GGML_API struct ggml_tensor * ggml_set_1d        (struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                                                  size_t offset);
GGML_API struct ggml_tensor * ggml_set_1d_inplace(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                                                  size_t offset);
GGML_API struct ggml_tensor * ggml_set_2d        (struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                                                  size_t nb1, size_t offset);
GGML_API struct ggml_tensor * ggml_set_2d_inplace(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                                                  size_t nb1, size_t offset);

// Copies a into b (converting to b's type); the result is a view of b.
GGML_API struct ggml_tensor * ggml_cpy (struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b);
GGML_API struct ggml_tensor * ggml_cast(struct ggml_context * ctx, struct ggml_tensor * a, enum ggml_type type);

GGML_API struct ggml_tensor * ggml_cont   (struct ggml_context * ctx, struct ggml_tensor * a);
GGML_API struct ggml_tensor * ggml_cont_1d(struct ggml_context * ctx, struct ggml_tensor * a, int64_t ne0);
GGML_API struct ggml_tensor * ggml_cont_2d(struct ggml_context * ctx, struct ggml_tensor * a, int64_t ne0, int64_t ne1);
GGML_API struct ggml_tensor * ggml_cont_3d(struct ggml_context * ctx, struct ggml_tensor * a, int64_t ne0, int64_t ne1,
                                           int64_t ne2);
GGML_API struct ggml_tensor * ggml_cont_4d(struct ggml_context * ctx, struct ggml_tensor * a, int64_t ne0, int64_t ne1,
                                           int64_t ne2, int64_t ne3);

// Only b's sizes are used.
GGML_API struct ggml_tensor * ggml_reshape   (struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b);
GGML_API struct ggml_tensor * ggml_reshape_1d(struct ggml_context * ctx, struct ggml_tensor * a, int64_t ne0);
GGML_API struct ggml_tensor * ggml_reshape_2d(struct ggml_context * ctx, struct ggml_tensor * a, int64_t ne0, int64_t ne1);
GGML_API struct ggml_tensor * ggml_reshape_3d(struct ggml_context * ctx, struct ggml_tensor * a, int64_t ne0, int64_t ne1,
                                              int64_t ne2);
GGML_API struct ggml_tensor * ggml_reshape_4d(struct ggml_context * ctx, struct ggml_tensor * a, int64_t ne0, int64_t ne1,
                                              int64_t ne2, int64_t ne3);

// offset and strides are bytes; the view must lie inside a's owner.
GGML_API struct ggml_tensor * ggml_view_1d(struct ggml_context * ctx, struct ggml_tensor * a, int64_t ne0, size_t offset);
GGML_API struct ggml_tensor * ggml_view_2d(struct ggml_context * ctx, struct ggml_tensor * a, int64_t ne0, int64_t ne1,
                                           size_t nb1, size_t offset);
GGML_API struct ggml_tensor * ggml_view_3d(struct ggml_context * ctx, struct ggml_tensor * a, int64_t ne0, int64_t ne1,
                                           int64_t ne2, size_t nb1, size_t nb2, size_t offset);
GGML_API struct ggml_tensor * ggml_view_4d(struct ggml_context * ctx, struct ggml_tensor * a, int64_t ne0, int64_t ne1,
                                           int64_t ne2, int64_t ne3, size_t nb1, size_t nb2, size_t nb3,
                                           size_t offset);

GGML_API struct ggml_tensor * ggml_permute  (struct ggml_context * ctx, struct ggml_tensor * a, int axis0, int axis1,
                                             int axis2, int axis3);
GGML_API struct ggml_tensor * ggml_transpose(struct ggml_context * ctx, struct ggml_tensor * a);

// -- unary activations, custom-mapped nodes, losses, parameters
GGML_API struct ggml_tensor * ggml_unary        (struct ggml_context * ctx, struct ggml_tensor * a, enum ggml_unary_op op);
GGML_API struct ggml_tensor * ggml_unary_inplace(struct ggml_context * ctx, struct ggml_tensor * a, enum ggml_unary_op op);

GGML_API struct ggml_tensor * ggml_abs        (struct ggml_context * ctx, struct ggml_tensor * a);
GGML_API struct ggml_tensor * ggml_sgn        (struct ggml_context * ctx, struct ggml_tensor * a);
GGML_API struct ggml_tensor * ggml_neg        (struct ggml_context * ctx, struct ggml_tensor * a);
GGML_API struct ggml_tensor * ggml_step       (struct ggml_context * ctx, struct ggml_tensor * a);
GGML_API struct ggml_tensor * ggml_tanh       (struct ggml_context * ctx, struct ggml_tensor * a);
GGML_API struct ggml_tensor * ggml_elu        (struct ggml_context * ctx, struct ggml_tensor * a);
GGML_API struct ggml_tensor * ggml_relu       (struct ggml_context * ctx, struct ggml_tensor * a);
GGML_API struct ggml_tensor * ggml_gelu       (struct ggml_context * ctx, struct ggml_tensor * a);
GGML_API struct ggml_tensor * ggml_gelu_quick (struct ggml_context * ctx, struct ggml_tensor * a);
GGML_API struct ggml_tensor * ggml_silu       (struct ggml_context * ctx, struct ggml_tensor * a);
GGML_API struct ggml_tensor * ggml_hardswish  (struct ggml_context * ctx, struct ggml_tensor * a);
GGML_API struct ggml_tensor * ggml_hardsigmoid(struct ggml_context * ctx, struct ggml_tensor * a);

GGML_API struct ggml_tensor * ggml_abs_inplace       (struct ggml_context * ctx, struct ggml_tensor * a);
GGML_API struct ggml_tensor * ggml_sgn_inplace       (struct ggml_context * ctx, struct ggml_tensor * a);
GGML_API struct ggml_tensor * ggml_neg_inplace       (struct ggml_context * ctx, struct ggml_tensor * a);
GGML_API struct ggml_tensor * ggml_step_inplace      (struct ggml_context * ctx, struct ggml_tensor * a);
GGML_API struct ggml_tensor * ggml_tanh_inplace      (struct ggml_context * ctx, struct ggml_tensor * a);
GGML_API struct ggml_tensor * ggml_elu_inplace       (struct ggml_context * ctx, struct ggml_tensor * a);
GGML_API struct ggml_tensor * ggml_relu_inplace      (struct ggml_context * ctx, struct ggml_tensor * a);
GGML_API struct ggml_tensor * ggml_gelu_inplace      (struct ggml_context * ctx, struct ggml_tensor * a);
GGML_API struct ggml_tensor * ggml_gelu_quick_inplace(struct ggml_context * ctx, struct ggml_tensor * a);
GGML_API struct ggml_tensor * ggml_silu_inplace      (struct ggml_context * ctx, struct ggml_tensor * a);

// Caller-supplied functions of the custom-mapped nodes. The row functions
// get the row length, the destination row and the source row(s); the
// MAP_CUSTOMn functions are called by every thread of the node.
typedef void (*ggml_unary_op_f32_t) (const int n, float * dst, const float * src);
typedef void (*ggml_binary_op_f32_t)(const int n, float * dst, const float * src0, const float * src1);

typedef void (*ggml_custom1_op_f32_t)(struct ggml_tensor * dst, const struct ggml_tensor * a);
typedef void (*ggml_custom2_op_f32_t)(struct ggml_tensor * dst, const struct ggml_tensor * a,
                                      const struct ggml_tensor * b);
typedef void (*ggml_custom3_op_f32_t)(struct ggml_tensor * dst, const struct ggml_tensor * a,
                                      const struct ggml_tensor * b, const struct ggml_tensor * c);

typedef void (*ggml_custom1_op_t)(struct ggml_tensor * dst, const struct ggml_tensor * a, int ith, int nth,
                                  void * userdata);
typedef void (*ggml_custom2_op_t)(struct ggml_tensor * dst, const struct ggml_tensor * a,
                                  const struct ggml_tensor * b, int ith, int nth, void * userdata);
typedef void (*ggml_custom3_op_t)(struct ggml_tensor * dst, const struct ggml_tensor * a,
                                  const struct ggml_tensor * b, const struct ggml_tensor * c, int ith, int nth,
                                  void * userdata);

GGML_API struct ggml_tensor * ggml_map_unary_f32         (struct ggml_context * ctx, struct ggml_tensor * a,
                                                          ggml_unary_op_f32_t fun);
GGML_API struct ggml_tensor * ggml_map_unary_inplace_f32 (struct ggml_context * ctx, struct ggml_tensor * a,
                                                          ggml_unary_op_f32_t fun);
GGML_API struct ggml_tensor * ggml_map_binary_f32        (struct ggml_context * ctx, struct ggml_tensor * a,
                                                          struct ggml_tensor * b, ggml_binary_op_f32_t fun);
GGML_API struct ggml_tensor * ggml_map_binary_inplace_f32(struct ggml_context * ctx, struct ggml_tensor * a,
                                                          struct ggml_tensor * b, ggml_binary_op_f32_t fun);

GGML_API struct ggml_tensor * ggml_map_custom1_f32        (struct ggml_context * ctx, struct ggml_tensor * a,
                                                           ggml_custom1_op_f32_t fun);
GGML_API struct ggml_tensor * ggml_map_custom1_inplace_f32(struct ggml_context * ctx, struct ggml_tensor * a,
                                                           ggml_custom1_op_f32_t fun);
GGML_API struct ggml_tensor * ggml_map_custom2_f32        (struct ggml_context * ctx, struct ggml_tensor * a,
                                                           struct ggml_tensor * b, ggml_custom2_op_f32_t fun);
GGML_API struct ggml_tensor * ggml_map_custom2_inplace_f32(struct ggml_context * ctx, struct ggml_tensor * a,
                                                           struct ggml_tensor * b, ggml_custom2_op_f32_t fun);
GGML_API struct ggml_tensor * ggml_map_custom3_f32        (struct ggml_context * ctx, struct ggml_tensor * a,
                                                           struct ggml_tensor * b, struct ggml_tensor * c,
                                                           ggml_custom3_op_f32_t fun);
GGML_API struct ggml_tensor * ggml_map_custom3_inplace_f32(struct ggml_context * ctx, struct ggml_tensor * a,
                                                           struct ggml_tensor * b, struct ggml_tensor * c,
                                                           ggml_custom3_op_f32_t fun);

// n_tasks: threads to split the call over, or GGML_N_TASKS_MAX for all.
GGML_API struct ggml_tensor * ggml_map_custom1        (struct ggml_context * ctx, struct ggml_tensor * a,
                                                       ggml_custom1_op_t fun, int n_tasks, void * userdata);
GGML_API struct ggml_tensor * ggml_map_custom1_inplace(struct ggml_context * ctx, struct ggml_tensor * a,
                                                       ggml_custom1_op_t fun, int n_tasks, void * userdata);
GGML_API struct ggml_tensor * ggml_map_custom2        (struct ggml_context * ctx, struct ggml_tensor * a,
                                                       struct ggml_tensor * b, ggml_custom2_op_t fun, int n_tasks,
                                                       void * userdata);
GGML_API struct ggml_tensor * ggml_map_custom2_inplace(struct ggml_context * ctx, struct ggml_tensor * a,
                                                       struct ggml_tensor * b, ggml_custom2_op_t fun, int n_tasks,
                                                       void * userdata);
GGML_API struct ggml_tensor * ggml_map_custom3        (struct ggml_context * ctx, struct ggml_tensor * a,
                                                       struct ggml_tensor * b, struct ggml_tensor * c,
                                                       ggml_custom3_op_t fun, int n_tasks, void * userdata);
GGML_API struct ggml_tensor * ggml_map_custom3_inplace(struct ggml_context * ctx, struct ggml_tensor * a,
                                                       struct ggml_tensor * b, struct ggml_tensor * c,
                                                       ggml_custom3_op_t fun, int n_tasks, void * userdata);

GGML_API struct ggml_tensor * ggml_cross_entropy_loss     (struct ggml_context * ctx, struct ggml_tensor * a,
                                                           struct ggml_tensor * b);
GGML_API struct ggml_tensor * ggml_cross_entropy_loss_back(struct ggml_context * ctx, struct ggml_tensor * a,
                                                           struct ggml_tensor * b, struct ggml_tensor * c);

// Marks a tensor as trainable and gives it a gradient tensor in ctx.
GGML_API void ggml_set_param(struct ggml_context * ctx, struct ggml_tensor * tensor);

// -- matrix products, row gathering, diagonal masks, soft-max, fused attention
// Result [a.ne1, b.ne1, b.ne2, b.ne3] (F32): rows of a dotted with rows of b,
// a shared across b's repeated batches.
GGML_API struct ggml_tensor * ggml_mul_mat(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b);
// Stores a precision request in a MUL_MAT node; the CPU kernels ignore it.
GGML_API void ggml_mul_mat_set_prec(struct ggml_tensor * a, enum ggml_prec prec);
// as: stack of experts [K, M, n_expert]; b: [K, n_b, n_tokens]; ids: I32
// expert choices [n_used, n_tokens]. Result [M, n_used, n_tokens].
GGML_API struct ggml_tensor * ggml_mul_mat_id(struct ggml_context * ctx, struct ggml_tensor * as,
                                              struct ggml_tensor * b, struct ggml_tensor * ids);
GGML_API struct ggml_tensor * ggml_out_prod(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b);

// Rows of a picked by the I32 indices b; F32 results (I32 for I32 rows).
GGML_API struct ggml_tensor * ggml_get_rows     (struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b);
// c only gives the result's sizes.
GGML_API struct ggml_tensor * ggml_get_rows_back(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                                                 struct ggml_tensor * c);
GGML_API struct ggml_tensor * ggml_diag         (struct ggml_context * ctx, struct ggml_tensor * a);

GGML_API struct ggml_tensor * ggml_diag_mask_inf         (struct ggml_context * ctx, struct ggml_tensor * a, int n_past);
GGML_API struct ggml_tensor * ggml_diag_mask_inf_inplace (struct ggml_context * ctx, struct ggml_tensor * a, int n_past);
GGML_API struct ggml_tensor * ggml_diag_mask_zero        (struct ggml_context * ctx, struct ggml_tensor * a, int n_past);
GGML_API struct ggml_tensor * ggml_diag_mask_zero_inplace(struct ggml_context * ctx, struct ggml_tensor * a, int n_past);

GGML_API struct ggml_tensor * ggml_soft_max        (struct ggml_context * ctx, struct ggml_tensor * a);
GGML_API struct ggml_tensor * ggml_soft_max_inplace(struct ggml_context * ctx, struct ggml_tensor * a);
// soft_max(scale * a + mask + ALiBi slope * pos) per row; mask and pos may be
// NULL, but max_bias > 0 needs pos.
GGML_API struct ggml_tensor * ggml_soft_max_ext    (struct ggml_context * ctx, struct ggml_tensor * a,
                                                    struct ggml_tensor * mask, struct ggml_tensor * pos, float scale,
                                                    float max_bias);
GGML_API struct ggml_tensor * ggml_soft_max_back        (struct ggml_context * ctx, struct ggml_tensor * a,
                                                         struct ggml_tensor * b);
GGML_API struct ggml_tensor * ggml_soft_max_back_inplace(struct ggml_context * ctx, struct ggml_tensor * a,
                                                         struct ggml_tensor * b);

GGML_API struct ggml_tensor * ggml_flash_attn     (struct ggml_context * ctx, struct ggml_tensor * q, struct ggml_tensor * k,
                                                   struct ggml_tensor * v, bool masked);
GGML_API struct ggml_tensor * ggml_flash_ff       (struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b0,
                                                   struct ggml_tensor * b1, struct ggml_tensor * c0, struct ggml_tensor * c1);
// The gradients of q, k and v in one F32 vector, each block 16-byte aligned.
GGML_API struct ggml_tensor * ggml_flash_attn_back(struct ggml_context * ctx, struct ggml_tensor * q, struct ggml_tensor * k,
                                                   struct ggml_tensor * v, struct ggml_tensor * d, bool masked);

// -- rotary embedding, ALiBi, clamp
// b: I32 positions, one per entry of a's dimension 2. mode flags: 2 neox
// layout, 4 glm layout.
GGML_API struct ggml_tensor * ggml_rope        (struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                                                int n_dims, int mode, int n_ctx);
GGML_API struct ggml_tensor * ggml_rope_inplace(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                                                int n_dims, int mode, int n_ctx);
GGML_API struct ggml_tensor * ggml_rope_custom        (struct ggml_context * ctx, struct ggml_tensor * a,
                                                       struct ggml_tensor * b, int n_dims, int mode, int n_ctx,
                                                       int n_orig_ctx, float freq_base, float freq_scale,
                                                       float ext_factor, float attn_factor, float beta_fast,
                                                       float beta_slow);
GGML_API struct ggml_tensor * ggml_rope_custom_inplace(struct ggml_context * ctx, struct ggml_tensor * a,
                                                       struct ggml_tensor * b, int n_dims, int mode, int n_ctx,
                                                       int n_orig_ctx, float freq_base, float freq_scale,
                                                       float ext_factor, float attn_factor, float beta_fast,
                                                       float beta_slow);
GGML_API struct ggml_tensor * ggml_rope_xpos_inplace  (struct ggml_context * ctx, struct ggml_tensor * a,
                                                       struct ggml_tensor * b, int n_dims, float base, bool down);
GGML_API struct ggml_tensor * ggml_rope_back          (struct ggml_context * ctx, struct ggml_tensor * a,
                                                       struct ggml_tensor * b, int n_dims, int mode, int n_ctx,
                                                       int n_orig_ctx, float freq_base, float freq_scale,
                                                       float ext_factor, float attn_factor, float beta_fast,
                                                       float beta_slow, float xpos_base, bool xpos_down);
// First and last rotary dimension that YaRN corrects, into dims[0], dims[1].
GGML_API void ggml_rope_yarn_corr_dims(int n_dims, int n_orig_ctx, float freq_base, float beta_fast, float beta_slow,
                                       float dims[2]);

// Both work in place on a and refuse a gradient-carrying a.
GGML_API struct ggml_tensor * ggml_alibi(struct ggml_context * ctx, struct ggml_tensor * a, int n_past, int n_head,
                                         float bias_max);
GGML_API struct ggml_tensor * ggml_clamp(struct ggml_context * ctx, struct ggml_tensor * a, float min, float max);

// -- convolution, pooling, padding, generators, sorting, windows, state space
enum ggml_op_pool {
    GGML_OP_POOL_MAX,
    GGML_OP_POOL_AVG,
    GGML_OP_POOL_COUNT,
};

enum ggml_sort_order {
    GGML_SORT_ORDER_ASC,
    GGML_SORT_ORDER_DESC,
};

// a: kernel [K, OC, IC]; b: input [L, IC]; only p0 0 and d0 1 are supported.
GGML_API struct ggml_tensor * ggml_conv_transpose_1d(struct ggml_context * ctx, struct ggml_tensor * a,
                                                     struct ggml_tensor * b, int s0, int p0, int d0);
// Patch rows of the input b under the kernel a: [KW, KH, IC, OC] over
// [W, H, IC, N] gives [IC*KH*KW, OW, OH, N]; one-dimensional [K, IC, OC] over
// [L, IC, N] gives [IC*K, OL, N].
GGML_API struct ggml_tensor * ggml_im2col(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                                          int s0, int s1, int p0, int p1, int d0, int d1, bool is_2D,
                                          enum ggml_type dst_type);
// Convolutions as IM2COL (F16 patches) and a product; the kernel a must be
// contiguous. conv_1d gives [OL, OC, N], the convolution for N = 1.
GGML_API struct ggml_tensor * ggml_conv_1d   (struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                                              int s0, int p0, int d0);
GGML_API struct ggml_tensor * ggml_conv_1d_ph(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                                              int s, int d);
// [OW, OH, OC, N]
GGML_API struct ggml_tensor * ggml_conv_2d      (struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                                                 int s0, int s1, int p0, int p1, int d0, int d1);
GGML_API struct ggml_tensor * ggml_conv_2d_sk_p0(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b);
GGML_API struct ggml_tensor * ggml_conv_2d_s1_ph(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b);
// One filter per channel: a [KW, KH, 1, C], b [W, H, C, N] (contiguous).
GGML_API struct ggml_tensor * ggml_conv_depthwise_2d(struct ggml_context * ctx, struct ggml_tensor * a,
                                                     struct ggml_tensor * b, int s0, int s1, int p0, int p1, int d0,
                                                     int d1);
// a: kernel [KW, KH, OC, IC]; b: input [W, H, IC, N]; no padding.
GGML_API struct ggml_tensor * ggml_conv_transpose_2d_p0(struct ggml_context * ctx, struct ggml_tensor * a,
                                                        struct ggml_tensor * b, int stride);

GGML_API struct ggml_tensor * ggml_pool_1d(struct ggml_context * ctx, struct ggml_tensor * a, enum ggml_op_pool op,
                                           int k0, int s0, int p0);
// The output size uses the fractional paddings; the kernel pads by whole
// elements (p0, p1 truncated).
GGML_API struct ggml_tensor * ggml_pool_2d(struct ggml_context * ctx, struct ggml_tensor * a, enum ggml_op_pool op,
                                           int k0, int k1, int s0, int s1, float p0, float p1);
// Nearest-neighbour upscaling of dimensions 0 and 1.
GGML_API struct ggml_tensor * ggml_upscale(struct ggml_context * ctx, struct ggml_tensor * a, int scale_factor);
// Zeros appended in each dimension.
GGML_API struct ggml_tensor * ggml_pad    (struct ggml_context * ctx, struct ggml_tensor * a, int p0, int p1, int p2,
                                           int p3);

GGML_API struct ggml_tensor * ggml_arange(struct ggml_context * ctx, float start, float stop, float step);
// Sinusoidal embeddings [dim rounded up to even, timesteps.ne0].
GGML_API struct ggml_tensor * ggml_timestep_embedding(struct ggml_context * ctx, struct ggml_tensor * timesteps,
                                                      int dim, int max_period);

// Per row, the I32 indices that sort it.
GGML_API struct ggml_tensor * ggml_argsort(struct ggml_context * ctx, struct ggml_tensor * a, enum ggml_sort_order order);
// Per row, the indices of the k largest elements, largest first.
GGML_API struct ggml_tensor * ggml_top_k  (struct ggml_context * ctx, struct ggml_tensor * a, int k);

// a [C, W, H] cut into zero-padded w x w windows, and joined back.
GGML_API struct ggml_tensor * ggml_win_part  (struct ggml_context * ctx, struct ggml_tensor * a, int w);
GGML_API struct ggml_tensor * ggml_win_unpart(struct ggml_context * ctx, struct ggml_tensor * a, int w0, int h0, int w);

GGML_API struct ggml_tensor * ggml_get_rel_pos        (struct ggml_context * ctx, struct ggml_tensor * a, int qh, int kh);
GGML_API struct ggml_tensor * ggml_add_rel_pos        (struct ggml_context * ctx, struct ggml_tensor * a,
                                                       struct ggml_tensor * pw, struct ggml_tensor * ph);
GGML_API struct ggml_tensor * ggml_add_rel_pos_inplace(struct ggml_context * ctx, struct ggml_tensor * a,
                                                       struct ggml_tensor * pw, struct ggml_tensor * ph);

// State-space layer: outputs followed by the updated states, one F32 vector.
GGML_API struct ggml_tensor * ggml_ssm_conv(struct ggml_context * ctx, struct ggml_tensor * s, struct ggml_tensor * x,
                                            struct ggml_tensor * c, struct ggml_tensor * sq);
GGML_API struct ggml_tensor * ggml_ssm_scan(struct ggml_context * ctx, struct ggml_tensor * s, struct ggml_tensor * x,
                                            struct ggml_tensor * dt, struct ggml_tensor * A, struct ggml_tensor * B,
                                            struct ggml_tensor * C, struct ggml_tensor * sq);


// Computation graphs
enum ggml_cgraph_eval_order {
    GGML_CGRAPH_EVAL_ORDER_LEFT_TO_RIGHT = 0,
    GGML_CGRAPH_EVAL_ORDER_RIGHT_TO_LEFT,
    GGML_CGRAPH_EVAL_ORDER_COUNT
};

// A set of tensor pointers with open addressing; keys[i] NULL is a free slot.
struct ggml_hash_set {
    size_t size;
    struct ggml_tensor ** keys;
};

// The tensors to compute for one or more results, in evaluation order, and
// the inputs they read. nodes, leafs and grads each hold size entries.
struct ggml_cgraph {
    int size;
    int n_nodes;
    int n_leafs;

    struct ggml_tensor ** nodes;
    struct ggml_tensor ** grads; // gradient of each node, or NULL without gradients
    struct ggml_tensor ** leafs;

    struct ggml_hash_set visited_hash_table;

    enum ggml_cgraph_eval_order order;

    int     perf_runs;
    int64_t perf_cycles;
    int64_t perf_time_us;
};

// Pool bytes one graph takes in a context, object header included.
GGML_API size_t ggml_graph_overhead(void);
GGML_API size_t ggml_graph_overhead_custom(size_t size, bool grads);

GGML_API struct ggml_cgraph * ggml_new_graph       (struct ggml_context * ctx);
GGML_API struct ggml_cgraph * ggml_new_graph_custom(struct ggml_context * ctx, size_t size, bool grads);
GGML_API struct ggml_cgraph * ggml_graph_dup       (struct ggml_context * ctx, struct ggml_cgraph * cgraph);
// Nodes i0 .. i1-1 of cgraph, sharing its arrays; no leafs, no visited set.
GGML_API struct ggml_cgraph   ggml_graph_view      (struct ggml_cgraph * cgraph, int i0, int i1);
GGML_API void                 ggml_graph_cpy       (struct ggml_cgraph * src, struct ggml_cgraph * dst);
GGML_API void                 ggml_graph_reset     (struct ggml_cgraph * cgraph);
GGML_API void                 ggml_graph_clear     (struct ggml_cgraph * cgraph);

// Adds tensor and every ancestor not yet in the graph, sources first.
GGML_API void ggml_build_forward_expand(struct ggml_cgraph * cgraph, struct ggml_tensor * tensor);

GGML_API struct ggml_tensor * ggml_graph_get_tensor(struct ggml_cgraph * cgraph, const char * name);

// Automatic differentiation, optimizers, graph files
// Extends gb (normally a copy of gf) with the nodes that compute the
// gradient of every parameter of gf. With keep, the gradients accumulate
// into fresh tensors and gf's own gradient tensors are left untouched.
GGML_API void ggml_build_backward_expand(struct ggml_context * ctx, struct ggml_cgraph * gf, struct ggml_cgraph * gb,
                                         bool keep);
// The same gradients, but the backward nodes recompute every forward
// intermediate other than the checkpoints; gb_tmp is scratch of at least
// the backward graph's capacity.
GGML_API void ggml_build_backward_gradient_checkpointing(struct ggml_context * ctx, struct ggml_cgraph * gf,
                                                         struct ggml_cgraph * gb, struct ggml_cgraph * gb_tmp,
                                                         struct ggml_tensor ** checkpoints, int n_checkpoints);

// Minimising a one-element tensor over the tensors marked with
// ggml_set_param, with Adam or L-BFGS.
enum ggml_opt_type {
    GGML_OPT_TYPE_ADAM  = 0,
    GGML_OPT_TYPE_LBFGS = 1,
};

enum ggml_linesearch {
    GGML_LINESEARCH_BACKTRACKING_ARMIJO       = 0,
    GGML_LINESEARCH_BACKTRACKING_WOLFE        = 1,
    GGML_LINESEARCH_BACKTRACKING_STRONG_WOLFE = 2,
};

enum ggml_opt_result {
    GGML_OPT_RESULT_OK               = 0,
    GGML_OPT_RESULT_DID_NOT_CONVERGE = 1,
    GGML_OPT_RESULT_NO_CONTEXT       = 2, // no context, or no room in one for the run's objects
    GGML_OPT_RESULT_INVALID_WOLFE    = 3,
    GGML_OPT_RESULT_CANCEL           = 5,

    GGML_LINESEARCH_FAIL               = -128, // not a descent direction
    GGML_LINESEARCH_MINIMUM_STEP       = -127,
    GGML_LINESEARCH_MAXIMUM_STEP       = -126,
    GGML_LINESEARCH_MAXIMUM_ITERATIONS = -125,
    GGML_LINESEARCH_INVALID_PARAMETERS = -124,
};

// Called before every evaluation of the graph; may change the schedule
// value (Adam's learning-rate multiplier) and may set *cancel.
typedef void (*ggml_opt_callback)(void * data, int accum_step, float * sched, bool * cancel);

struct ggml_opt_params {
    enum ggml_opt_type type;

    size_t graph_size; // node capacity of the graphs ggml_opt_resume builds

    int n_threads;

    // delta-based convergence: stop when the loss changed by less than delta
    // (relative) over the last past iterations; past 0 disables it
    int   past;
    float delta;

    // stop after this many iterations without a new best loss; 0 disables
    int max_no_improvement;

    bool print_forward_graph;  // print and write "opt-forward.dot" after a run
    bool print_backward_graph; // print and write "opt-backward.dot" after a run

    int n_gradient_accumulation; // evaluations averaged per step (below 1: 1)

    struct {
        int   n_iter;
        float sched;          // learning-rate and decay multiplier
        float decay;          // weight decay; 0 disables
        int   decay_min_ndim; // decay only parameters of at least this many dimensions
        float alpha;          // learning rate
        float beta1;
        float beta2;
        float eps;   // denominator epsilon
        float eps_f; // relative loss-change convergence threshold
        float eps_g; // stored, not used
        float gclip; // gradient-norm clipping; 0 disables
    } adam;

    struct {
        int   m;              // stored correction pairs
        int   n_iter;         // iterations per call; 0 unlimited
        int   max_linesearch; // trials per line search
        float eps;            // gradient-norm convergence threshold
        float ftol;           // sufficient-decrease coefficient
        float wolfe;          // curvature coefficient
        float min_step;
        float max_step;
        enum ggml_linesearch linesearch;
    } lbfgs;
};

// Optimizer state, owned by the caller; a later call resumes where the last
// one stopped.
struct ggml_opt_context {
    struct ggml_context * ctx;
    struct ggml_opt_params params;

    int     iter;
    int64_t nx; // parameter elements

    bool just_initialized;

    float loss_before;
    float loss_after;

    struct {
        struct ggml_tensor * g;  // accumulated gradient
        struct ggml_tensor * m;  // first moment
        struct ggml_tensor * v;  // second moment
        struct ggml_tensor * pf; // past loss values
        float fx_best;
        float fx_prev;
        int   n_no_improvement;
    } adam;

    struct {
        struct ggml_tensor * x;    // position
        struct ggml_tensor * xp;   // previous position
        struct ggml_tensor * g;    // gradient
        struct ggml_tensor * gp;   // previous gradient
        struct ggml_tensor * d;    // search direction
        struct ggml_tensor * pf;   // past loss values
        struct ggml_tensor * lmal; // alpha of each stored pair
        struct ggml_tensor * lmys; // y.s of each stored pair
        struct ggml_tensor * lms;  // stored s vectors, one row per pair
        struct ggml_tensor * lmy;  // stored y vectors, one row per pair
        float fx_best;
        float step;
        int   j;
        int   k;
        int   end;
        int   n_no_improvement;
    } lbfgs;
};

GGML_API struct ggml_opt_params ggml_opt_default_params(enum ggml_opt_type type);

// ctx NULL: the optimizer creates a context of its own for its tensors.
GGML_API void ggml_opt_init(struct ggml_context * ctx, struct ggml_opt_context * opt, struct ggml_opt_params params,
                            int64_t nx);

// One run with a temporary optimizer state; ctx NULL: a 16 MiB context of
// its own.
GGML_API enum ggml_opt_result ggml_opt(struct ggml_context * ctx, struct ggml_opt_params params, struct ggml_tensor * f);

// Builds the forward and backward graphs of f in ctx and runs once.
GGML_API enum ggml_opt_result ggml_opt_resume(struct ggml_context * ctx, struct ggml_opt_context * opt,
                                              struct ggml_tensor * f);

// Runs once on graphs the caller built (gb from ggml_build_backward_expand).
GGML_API enum ggml_opt_result ggml_opt_resume_g(struct ggml_context * ctx, struct ggml_opt_context * opt,
                                                struct ggml_tensor * f, struct ggml_cgraph * gf,
                                                struct ggml_cgraph * gb, ggml_opt_callback callback,
                                                void * callback_data);

// A table of the graph's nodes (with timing counters) and leafs on standard
// output.
GGML_API void ggml_graph_print(const struct ggml_cgraph * cgraph);
// Writes gb as a Graphviz drawing; gf (may be NULL) tells forward nodes
// from the others. A file that cannot be opened is reported and skipped.
GGML_API void ggml_graph_dump_dot(const struct ggml_cgraph * gb, const struct ggml_cgraph * gf, const char * filename);

// Writes the graph's leafs with their data and its nodes (without data) to
// fname, after printing a table of them.
GGML_API void ggml_graph_export(const struct ggml_cgraph * cgraph, const char * fname);
// Reads a graph file into two new contexts, which the caller frees (also
// after a failure, when they were created): *ctx_data holds the file image
// the leafs point into, *ctx_eval the nodes. NULL for a file it does not
// accept, with a message on standard error.
GGML_API struct ggml_cgraph * ggml_graph_import(const char * fname, struct ggml_context ** ctx_data,
                                                struct ggml_context ** ctx_eval);


// Graph planning and computation
// The plan of one CPU computation. The caller provides work_data with at
// least work_size bytes; abort_callback, when set, is polled between nodes
// and stops the computation when it returns true.
typedef bool (*ggml_abort_callback)(void * data);

struct ggml_cplan {
    size_t    work_size;
    uint8_t * work_data;

    int n_threads;

    ggml_abort_callback abort_callback;
    void *              abort_callback_data;
};

// n_threads below 1 plans the default count (never more than the cores).
GGML_API struct ggml_cplan ggml_graph_plan   (const struct ggml_cgraph * cgraph, int n_threads);
GGML_API enum ggml_status  ggml_graph_compute(struct ggml_cgraph * cgraph, struct ggml_cplan * cplan);
// Takes the work buffer from ctx; GGML_STATUS_ALLOC_FAILED when it has no room.
GGML_API enum ggml_status  ggml_graph_compute_with_ctx(struct ggml_context * ctx, struct ggml_cgraph * cgraph,
                                                       int n_threads);

// Quantization front door
// True for the types that cannot be quantized without importance weights.
GGML_API bool   ggml_quantize_requires_imatrix(enum ggml_type type);
// Builds the run-time tables a type's quantizer needs (once); releases all.
GGML_API void   ggml_quantize_init(enum ggml_type type);
GGML_API void   ggml_quantize_free(void);
// Quantizes nrows rows of n_per_row floats of src, from element start (a
// multiple of n_per_row), into dst at row start / n_per_row; imatrix holds
// n_per_row importance weights or is NULL. Returns the bytes written; the
// lattice i-quants (IQ2_XXS, IQ2_XS, IQ2_S, IQ3_XXS, IQ3_S, IQ1_S, IQ1_M) are
// refused with a message naming the type, writing nothing and returning 0.
GGML_API size_t ggml_quantize_chunk(enum ggml_type type, const float * src, void * dst, int64_t start,
                                    int64_t nrows, int64_t n_per_row, const float * imatrix);

// GGUF container
enum gguf_type {
    GGUF_TYPE_UINT8   = 0,
    GGUF_TYPE_INT8    = 1,
    GGUF_TYPE_UINT16  = 2,
    GGUF_TYPE_INT16   = 3,
    GGUF_TYPE_UINT32  = 4,
    GGUF_TYPE_INT32   = 5,
    GGUF_TYPE_FLOAT32 = 6,
    GGUF_TYPE_BOOL    = 7,
    GGUF_TYPE_STRING  = 8,
    GGUF_TYPE_ARRAY   = 9,
    GGUF_TYPE_UINT64  = 10,
    GGUF_TYPE_INT64   = 11,
    GGUF_TYPE_FLOAT64 = 12,
    GGUF_TYPE_COUNT,
};

struct gguf_context;

struct gguf_init_params {
    bool no_alloc;              // tensors without data (metadata only)
    struct ggml_context ** ctx; // receives a tensor context, or NULL for none
};

// Reading. gguf_init_from_file returns NULL (with a message on standard
// error) for any file it does not accept; nothing of a failed read survives.
GGML_API struct gguf_context * gguf_init_empty(void);
GGML_API struct gguf_context * gguf_init_from_file(const char * fname, struct gguf_init_params params);
GGML_API void                  gguf_free(struct gguf_context * ctx);

GGML_API const char * gguf_type_name(enum gguf_type type);

GGML_API int    gguf_get_version    (const struct gguf_context * ctx);
GGML_API size_t gguf_get_alignment  (const struct gguf_context * ctx);
GGML_API size_t gguf_get_data_offset(const struct gguf_context * ctx);
GGML_API void * gguf_get_data       (const struct gguf_context * ctx);

GGML_API int            gguf_get_n_kv    (const struct gguf_context * ctx);
GGML_API int            gguf_find_key    (const struct gguf_context * ctx, const char * key);
GGML_API const char *   gguf_get_key     (const struct gguf_context * ctx, int key_id);
GGML_API enum gguf_type gguf_get_kv_type (const struct gguf_context * ctx, int key_id);
GGML_API enum gguf_type gguf_get_arr_type(const struct gguf_context * ctx, int key_id);

// The value getters assert the key index and the stored type.
GGML_API uint8_t      gguf_get_val_u8  (const struct gguf_context * ctx, int key_id);
GGML_API int8_t       gguf_get_val_i8  (const struct gguf_context * ctx, int key_id);
GGML_API uint16_t     gguf_get_val_u16 (const struct gguf_context * ctx, int key_id);
GGML_API int16_t      gguf_get_val_i16 (const struct gguf_context * ctx, int key_id);
GGML_API uint32_t     gguf_get_val_u32 (const struct gguf_context * ctx, int key_id);
GGML_API int32_t      gguf_get_val_i32 (const struct gguf_context * ctx, int key_id);
GGML_API float        gguf_get_val_f32 (const struct gguf_context * ctx, int key_id);
GGML_API uint64_t     gguf_get_val_u64 (const struct gguf_context * ctx, int key_id);
GGML_API int64_t      gguf_get_val_i64 (const struct gguf_context * ctx, int key_id);
GGML_API double       gguf_get_val_f64 (const struct gguf_context * ctx, int key_id);
GGML_API bool         gguf_get_val_bool(const struct gguf_context * ctx, int key_id);
GGML_API const char * gguf_get_val_str (const struct gguf_context * ctx, int key_id);
GGML_API const void * gguf_get_val_data(const struct gguf_context * ctx, int key_id);
GGML_API int          gguf_get_arr_n   (const struct gguf_context * ctx, int key_id);
GGML_API const void * gguf_get_arr_data(const struct gguf_context * ctx, int key_id);
GGML_API const char * gguf_get_arr_str (const struct gguf_context * ctx, int key_id, int i);

GGML_API int            gguf_get_n_tensors    (const struct gguf_context * ctx);
GGML_API int            gguf_find_tensor      (const struct gguf_context * ctx, const char * name);
GGML_API size_t         gguf_get_tensor_offset(const struct gguf_context * ctx, int i);
GGML_API const char *   gguf_get_tensor_name  (const struct gguf_context * ctx, int i);
GGML_API enum ggml_type gguf_get_tensor_type  (const struct gguf_context * ctx, int i);

// Editing. Setters overwrite the value of an existing key in place and
// append new keys; texts and arrays are copied.
GGML_API void gguf_remove_key  (struct gguf_context * ctx, const char * key);
GGML_API void gguf_set_val_u8  (struct gguf_context * ctx, const char * key, uint8_t  val);
GGML_API void gguf_set_val_i8  (struct gguf_context * ctx, const char * key, int8_t   val);
GGML_API void gguf_set_val_u16 (struct gguf_context * ctx, const char * key, uint16_t val);
GGML_API void gguf_set_val_i16 (struct gguf_context * ctx, const char * key, int16_t  val);
GGML_API void gguf_set_val_u32 (struct gguf_context * ctx, const char * key, uint32_t val);
GGML_API void gguf_set_val_i32 (struct gguf_context * ctx, const char * key, int32_t  val);
GGML_API void gguf_set_val_f32 (struct gguf_context * ctx, const char * key, float    val);
GGML_API void gguf_set_val_u64 (struct gguf_context * ctx, const char * key, uint64_t val);
GGML_API void gguf_set_val_i64 (struct gguf_context * ctx, const char * key, int64_t  val);
GGML_API void gguf_set_val_f64 (struct gguf_context * ctx, const char * key, double   val);
GGML_API void gguf_set_val_bool(struct gguf_context * ctx, const char * key, bool     val);
GGML_API void gguf_set_val_str (struct gguf_context * ctx, const char * key, const char * val);
GGML_API void gguf_set_arr_data(struct gguf_context * ctx, const char * key, enum gguf_type type,
                                const void * data, int n);
GGML_API void gguf_set_arr_str (struct gguf_context * ctx, const char * key, const char ** data, int n);
GGML_API void gguf_set_kv      (struct gguf_context * ctx, const struct gguf_context * src);

GGML_API void gguf_add_tensor     (struct gguf_context * ctx, const struct ggml_tensor * tensor);
GGML_API void gguf_set_tensor_type(struct gguf_context * ctx, const char * name, enum ggml_type type);
GGML_API void gguf_set_tensor_data(struct gguf_context * ctx, const char * name, const void * data,
                                   size_t size);

// Writing, always in the version 3 layout. gguf_write_to_file returns false
// (with a message) when the context cannot be written or the file cannot be
// opened or written.
GGML_API bool   gguf_write_to_file(const struct gguf_context * ctx, const char * fname, bool only_meta);
GGML_API size_t gguf_get_meta_size(const struct gguf_context * ctx);
GGML_API void   gguf_get_meta_data(const struct gguf_context * ctx, void * data);

// CPU features this build was made for
GGML_API int ggml_cpu_has_avx        (void);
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
