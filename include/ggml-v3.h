#pragma once

// Public interface of the third-generation tensor library (ggml_v3_*,
// gguf_v3_*, GGML_V3_*), on which the legacy runtimes of that generation
// build and compute their graphs: element types with their traits, contexts,
// tensors, element access, half precision, the quantized row routines and
// the quantize entry points with level histograms, clocks, NUMA discovery and
// the build's feature queries. The numbers and record layouts are those that
// files and callers of that generation rely on.
// C-compatible; everything declared here is exported from liblantern.so.

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#define GGML_V3_API __attribute__((visibility("default")))

#define GGML_V3_MAX_DIMS       4
#define GGML_V3_MAX_PARAMS     2048
#define GGML_V3_MAX_CONTEXTS   64
#define GGML_V3_MAX_SRC        10
#define GGML_V3_MAX_NAME       64
#define GGML_V3_MAX_OP_PARAMS  64
#define GGML_V3_DEFAULT_N_THREADS 4
#define GGML_V3_DEFAULT_GRAPH_SIZE 2048
#define GGML_V3_MEM_ALIGN      16
#define GGML_V3_N_TASKS_MAX    (-1)

#define GGML_V3_NUMA_MAX_NODES 8
#define GGML_V3_NUMA_MAX_CPUS  512

// Every broken invariant of the library stops the process through this one
// macro, so the condition text is reported exactly as written at the call
// site. The report names the unit the check sits in; other callers get
// their file name.
#ifndef GGML_SOURCE_NAME
#define GGML_SOURCE_NAME __FILE__
#endif
#define GGML_V3_ASSERT(x)                                                                  \
    do {                                                                                   \
        if (!(x)) {                                                                        \
            ggml_v3_assert_fail("GGML_V3_ASSERT", GGML_SOURCE_NAME, __LINE__, #x);         \
        }                                                                                  \
    } while (0)

#define GGML_V3_UNUSED(x) (void)(x)

typedef uint16_t ggml_v3_fp16_t;

enum ggml_v3_type {
    GGML_V3_TYPE_F32     = 0,
    GGML_V3_TYPE_F16     = 1,
    GGML_V3_TYPE_Q4_0    = 2,
    GGML_V3_TYPE_Q4_1    = 3,
    // 4 and 5 are retired slots
    GGML_V3_TYPE_Q5_0    = 6,
    GGML_V3_TYPE_Q5_1    = 7,
    GGML_V3_TYPE_Q8_0    = 8,
    GGML_V3_TYPE_Q8_1    = 9,
    GGML_V3_TYPE_Q2_K    = 10,
    GGML_V3_TYPE_Q3_K    = 11,
    GGML_V3_TYPE_Q4_K    = 12,
    GGML_V3_TYPE_Q5_K    = 13,
    GGML_V3_TYPE_Q6_K    = 14,
    GGML_V3_TYPE_Q8_K    = 15,
    GGML_V3_TYPE_IQ2_XXS = 16,
    GGML_V3_TYPE_IQ2_XS  = 17,
    GGML_V3_TYPE_I8      = 18,
    GGML_V3_TYPE_I16     = 19,
    GGML_V3_TYPE_I32     = 20,
    GGML_V3_TYPE_COUNT,
};

enum ggml_v3_prec {
    GGML_V3_PREC_DEFAULT,
    GGML_V3_PREC_F32,
};

enum ggml_v3_backend_type {
    GGML_V3_BACKEND_CPU       = 0,
    GGML_V3_BACKEND_GPU       = 10,
    GGML_V3_BACKEND_GPU_SPLIT = 20,
};

// The operation vocabulary; the numbers are fixed (graph files and the
// kernels rely on them).
enum ggml_v3_op {
    GGML_V3_OP_NONE = 0,

    GGML_V3_OP_DUP,
    GGML_V3_OP_ADD,
    GGML_V3_OP_ADD1,
    GGML_V3_OP_ACC,
    GGML_V3_OP_SUB,
    GGML_V3_OP_MUL,
    GGML_V3_OP_DIV,
    GGML_V3_OP_SQR,
    GGML_V3_OP_SQRT,
    GGML_V3_OP_LOG,
    GGML_V3_OP_SUM,
    GGML_V3_OP_SUM_ROWS,
    GGML_V3_OP_MEAN,
    GGML_V3_OP_ARGMAX,
    GGML_V3_OP_REPEAT,
    GGML_V3_OP_REPEAT_BACK,
    GGML_V3_OP_CONCAT,
    GGML_V3_OP_SILU_BACK,
    GGML_V3_OP_NORM,
    GGML_V3_OP_RMS_NORM,
    GGML_V3_OP_RMS_NORM_BACK,
    GGML_V3_OP_GROUP_NORM,

    GGML_V3_OP_MUL_MAT,
    GGML_V3_OP_MUL_MAT_ID,
    GGML_V3_OP_OUT_PROD,

    GGML_V3_OP_SCALE,
    GGML_V3_OP_SET,
    GGML_V3_OP_CPY,
    GGML_V3_OP_CONT,
    GGML_V3_OP_RESHAPE,
    GGML_V3_OP_VIEW,
    GGML_V3_OP_PERMUTE,
    GGML_V3_OP_TRANSPOSE,
    GGML_V3_OP_GET_ROWS,
    GGML_V3_OP_GET_ROWS_BACK,
    GGML_V3_OP_DIAG,
    GGML_V3_OP_DIAG_MASK_INF,
    GGML_V3_OP_DIAG_MASK_ZERO,
    GGML_V3_OP_SOFT_MAX,
    GGML_V3_OP_SOFT_MAX_BACK,
    GGML_V3_OP_ROPE,
    GGML_V3_OP_ROPE_BACK,
    GGML_V3_OP_ALIBI,
    GGML_V3_OP_CLAMP,
    GGML_V3_OP_CONV_TRANSPOSE_1D,
    GGML_V3_OP_IM2COL,
    GGML_V3_OP_CONV_TRANSPOSE_2D,
    GGML_V3_OP_POOL_1D,
    GGML_V3_OP_POOL_2D,
    GGML_V3_OP_UPSCALE,
    GGML_V3_OP_PAD,
    GGML_V3_OP_ARGSORT,
    GGML_V3_OP_LEAKY_RELU,

    GGML_V3_OP_FLASH_ATTN,
    GGML_V3_OP_FLASH_FF,
    GGML_V3_OP_FLASH_ATTN_BACK,
    GGML_V3_OP_WIN_PART,
    GGML_V3_OP_WIN_UNPART,
    GGML_V3_OP_GET_REL_POS,
    GGML_V3_OP_ADD_REL_POS,

    GGML_V3_OP_UNARY,

    GGML_V3_OP_MAP_UNARY,
    GGML_V3_OP_MAP_BINARY,

    GGML_V3_OP_MAP_CUSTOM1_F32,
    GGML_V3_OP_MAP_CUSTOM2_F32,
    GGML_V3_OP_MAP_CUSTOM3_F32,

    GGML_V3_OP_MAP_CUSTOM1,
    GGML_V3_OP_MAP_CUSTOM2,
    GGML_V3_OP_MAP_CUSTOM3,

    GGML_V3_OP_CROSS_ENTROPY_LOSS,
    GGML_V3_OP_CROSS_ENTROPY_LOSS_BACK,

    GGML_V3_OP_COUNT,
};

enum ggml_v3_unary_op {
    GGML_V3_UNARY_OP_ABS,
    GGML_V3_UNARY_OP_SGN,
    GGML_V3_UNARY_OP_NEG,
    GGML_V3_UNARY_OP_STEP,
    GGML_V3_UNARY_OP_TANH,
    GGML_V3_UNARY_OP_ELU,
    GGML_V3_UNARY_OP_RELU,
    GGML_V3_UNARY_OP_GELU,
    GGML_V3_UNARY_OP_GELU_QUICK,
    GGML_V3_UNARY_OP_SILU,

    GGML_V3_UNARY_OP_COUNT,
};

enum ggml_v3_object_type {
    GGML_V3_OBJECT_TENSOR,
    GGML_V3_OBJECT_GRAPH,
    GGML_V3_OBJECT_WORK_BUFFER,
};

struct ggml_v3_object;
struct ggml_v3_context;

struct ggml_v3_scratch {
    size_t offs;
    size_t size;
    void * data;
};

struct ggml_v3_init_params {
    size_t mem_size;   // bytes of the pool
    void * mem_buffer; // caller memory for the pool (16-byte aligned), or NULL to allocate one
    bool   no_alloc;   // create tensor records without data
};

// The layout is part of the contract: the legacy loaders size their contexts
// with ggml_v3_tensor_overhead(), the object header plus this record (400).
struct ggml_v3_tensor {
    enum ggml_v3_type         type;
    enum ggml_v3_backend_type backend;

    int64_t ne[GGML_V3_MAX_DIMS]; // elements per dimension
    size_t  nb[GGML_V3_MAX_DIMS]; // byte stride per dimension

    enum ggml_v3_op op;

    int32_t op_params[GGML_V3_MAX_OP_PARAMS / sizeof(int32_t)];

    bool is_param;

    struct ggml_v3_tensor * grad;
    struct ggml_v3_tensor * src[GGML_V3_MAX_SRC];

    int     perf_runs;
    int64_t perf_cycles;
    int64_t perf_time_us;

    struct ggml_v3_tensor * view_src;
    size_t                  view_offs;

    void * data;

    char name[GGML_V3_MAX_NAME];

    void * extra; // the GPU offload's record of the tensor, or NULL

    char padding[16];
};

static const size_t GGML_V3_TENSOR_SIZE = sizeof(struct ggml_v3_tensor);

// The pass a kernel is called for, and what every kernel and the GPU offload
// hook receive.
enum ggml_v3_task_type {
    GGML_V3_TASK_INIT = 0,
    GGML_V3_TASK_COMPUTE,
    GGML_V3_TASK_FINALIZE,
};

struct ggml_v3_compute_params {
    enum ggml_v3_task_type type;
    int ith, nth;          // this thread and the node's task count
    size_t wsize;          // bytes of the shared work buffer
    void * wdata;
};

// Row routines of the per-type traits: counts are values, multiples of the
// type's block size.
typedef void (*ggml_v3_to_float_t)  (const void * x, float * y, int k);
typedef void (*ggml_v3_from_float_t)(const float * x, void * y, int k);
typedef void (*ggml_v3_vec_dot_t)   (const int n, float * s, const void * x, const void * y);

typedef struct {
    const char *         type_name;
    int                  blck_size;
    size_t               type_size;
    bool                 is_quantized;
    ggml_v3_to_float_t   to_float;
    ggml_v3_from_float_t from_float;
    ggml_v3_from_float_t from_float_reference;
    ggml_v3_vec_dot_t    vec_dot;
    enum ggml_v3_type    vec_dot_type;
} ggml_v3_type_traits_t;

// Called by the matrix-product kernels with the operands of each product
// while the hook is set.
typedef void (*ggml_v3_collect_imatrix_t)(const struct ggml_v3_tensor * src0, const struct ggml_v3_tensor * src1);

#ifdef __cplusplus
extern "C" {
#endif

GGML_V3_API extern ggml_v3_collect_imatrix_t g_imatrix_collect_v3;

// Half-to-float table, filled by the first ggml_v3_init.
GGML_V3_API extern float ggml_v3_table_f32_f16[1 << 16];

// The assertion report: prints "<prefix>: file:line: cond", a backtrace, and
// aborts.
GGML_V3_API __attribute__((noreturn)) void ggml_v3_assert_fail(const char * prefix, const char * file, int line,
                                                               const char * cond);
GGML_V3_API void ggml_v3_print_backtrace(void);

// Clocks
GGML_V3_API void    ggml_v3_time_init(void);
GGML_V3_API int64_t ggml_v3_time_ms(void);
GGML_V3_API int64_t ggml_v3_time_us(void);
GGML_V3_API int64_t ggml_v3_cycles(void);
GGML_V3_API int64_t ggml_v3_cycles_per_ms(void);

// NUMA: discovery from the system's node tree, after the first ggml_v3_init.
GGML_V3_API void ggml_v3_numa_init(void);
GGML_V3_API bool ggml_v3_is_numa(void);

GGML_V3_API void ggml_v3_print_object (const struct ggml_v3_object * obj);
GGML_V3_API void ggml_v3_print_objects(const struct ggml_v3_context * ctx);

GGML_V3_API void ggml_v3_set_imatrix_collection(ggml_v3_collect_imatrix_t imatrix_collect);

// Operation names: the texts of the operation table (arguments are not
// range-checked).
GGML_V3_API const char * ggml_v3_op_name  (enum ggml_v3_op op);
GGML_V3_API const char * ggml_v3_op_symbol(enum ggml_v3_op op);
GGML_V3_API const char * ggml_v3_unary_op_name(enum ggml_v3_unary_op op);
GGML_V3_API enum ggml_v3_unary_op ggml_v3_get_unary_op(const struct ggml_v3_tensor * tensor);
// The unary sub-operation's name for a UNARY node, else the operation's.
GGML_V3_API const char * ggml_v3_op_desc(const struct ggml_v3_tensor * t);

// Half precision
GGML_V3_API float          ggml_v3_fp16_to_fp32(ggml_v3_fp16_t x);
GGML_V3_API ggml_v3_fp16_t ggml_v3_fp32_to_fp16(float x);
GGML_V3_API void           ggml_v3_fp16_to_fp32_row(const ggml_v3_fp16_t * x, float * y, int n);
GGML_V3_API void           ggml_v3_fp32_to_fp16_row(const float * x, ggml_v3_fp16_t * y, int n);

// Element types (the type is trusted to be below GGML_V3_TYPE_COUNT)
GGML_V3_API const char * ggml_v3_type_name(enum ggml_v3_type type);
GGML_V3_API int          ggml_v3_blck_size(enum ggml_v3_type type);
GGML_V3_API size_t       ggml_v3_type_size(enum ggml_v3_type type);
GGML_V3_API double       ggml_v3_type_sizef(enum ggml_v3_type type);
GGML_V3_API size_t       ggml_v3_row_size(enum ggml_v3_type type, int64_t ne);
GGML_V3_API bool         ggml_v3_is_quantized(enum ggml_v3_type type);
// GGML_V3_TYPE_COUNT for a file type without an element type.
GGML_V3_API enum ggml_v3_type ggml_v3_ftype_to_ggml_v3_type(int ftype);
GGML_V3_API ggml_v3_type_traits_t ggml_v3_internal_get_type_traits(enum ggml_v3_type type);

// Tensor sizes and shape predicates
GGML_V3_API int64_t ggml_v3_nelements(const struct ggml_v3_tensor * tensor);
GGML_V3_API int64_t ggml_v3_nrows    (const struct ggml_v3_tensor * tensor);
GGML_V3_API size_t  ggml_v3_nbytes   (const struct ggml_v3_tensor * tensor);
GGML_V3_API size_t  ggml_v3_nbytes_pad(const struct ggml_v3_tensor * tensor);
GGML_V3_API size_t  ggml_v3_element_size(const struct ggml_v3_tensor * tensor);
GGML_V3_API int     ggml_v3_n_dims   (const struct ggml_v3_tensor * tensor);

GGML_V3_API bool ggml_v3_is_scalar    (const struct ggml_v3_tensor * tensor);
GGML_V3_API bool ggml_v3_is_vector    (const struct ggml_v3_tensor * tensor);
GGML_V3_API bool ggml_v3_is_matrix    (const struct ggml_v3_tensor * tensor);
GGML_V3_API bool ggml_v3_is_3d        (const struct ggml_v3_tensor * tensor);
GGML_V3_API bool ggml_v3_is_empty     (const struct ggml_v3_tensor * tensor);
GGML_V3_API bool ggml_v3_is_transposed(const struct ggml_v3_tensor * tensor);
GGML_V3_API bool ggml_v3_is_permuted  (const struct ggml_v3_tensor * tensor);
GGML_V3_API bool ggml_v3_is_contiguous(const struct ggml_v3_tensor * tensor);
GGML_V3_API bool ggml_v3_are_same_shape(const struct ggml_v3_tensor * t0, const struct ggml_v3_tensor * t1);

GGML_V3_API size_t ggml_v3_tensor_overhead(void);

// Contexts: at most GGML_V3_MAX_CONTEXTS at once (NULL beyond).
GGML_V3_API struct ggml_v3_context * ggml_v3_init(struct ggml_v3_init_params params);
GGML_V3_API void                     ggml_v3_free(struct ggml_v3_context * ctx);

GGML_V3_API size_t ggml_v3_used_mem(const struct ggml_v3_context * ctx);
// Installs the record unchanged; returns the offset the previous scratch
// buffer had reached (0 when there was none).
GGML_V3_API size_t ggml_v3_set_scratch(struct ggml_v3_context * ctx, struct ggml_v3_scratch scratch);
GGML_V3_API bool   ggml_v3_get_no_alloc(struct ggml_v3_context * ctx);
GGML_V3_API void   ggml_v3_set_no_alloc(struct ggml_v3_context * ctx, bool no_alloc);
GGML_V3_API void * ggml_v3_get_mem_buffer(const struct ggml_v3_context * ctx);
GGML_V3_API size_t ggml_v3_get_mem_size  (const struct ggml_v3_context * ctx);
GGML_V3_API size_t ggml_v3_get_max_tensor_size(const struct ggml_v3_context * ctx);

// Tensors; NULL with a message when the pool or the scratch buffer is full.
GGML_V3_API struct ggml_v3_object * ggml_v3_new_object(struct ggml_v3_context * ctx, enum ggml_v3_object_type type,
                                                       size_t size);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_new_tensor(struct ggml_v3_context * ctx, enum ggml_v3_type type,
                                                       int n_dims, const int64_t * ne);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_new_tensor_1d(struct ggml_v3_context * ctx, enum ggml_v3_type type,
                                                          int64_t ne0);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_new_tensor_2d(struct ggml_v3_context * ctx, enum ggml_v3_type type,
                                                          int64_t ne0, int64_t ne1);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_new_tensor_3d(struct ggml_v3_context * ctx, enum ggml_v3_type type,
                                                          int64_t ne0, int64_t ne1, int64_t ne2);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_new_tensor_4d(struct ggml_v3_context * ctx, enum ggml_v3_type type,
                                                          int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_new_tensor_impl(struct ggml_v3_context * ctx, enum ggml_v3_type type,
                                                            int n_dims, const int64_t * ne,
                                                            struct ggml_v3_tensor * view_src, size_t view_offs);

GGML_V3_API struct ggml_v3_tensor * ggml_v3_dup_tensor (struct ggml_v3_context * ctx, const struct ggml_v3_tensor * src);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_view_tensor(struct ggml_v3_context * ctx, struct ggml_v3_tensor * src);

GGML_V3_API struct ggml_v3_tensor * ggml_v3_get_first_tensor(const struct ggml_v3_context * ctx);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_get_next_tensor (const struct ggml_v3_context * ctx,
                                                             struct ggml_v3_tensor * tensor);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_get_tensor(struct ggml_v3_context * ctx, const char * name);

GGML_V3_API const char *            ggml_v3_get_name   (const struct ggml_v3_tensor * tensor);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_set_name   (struct ggml_v3_tensor * tensor, const char * name);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_format_name(struct ggml_v3_tensor * tensor, const char * fmt, ...)
    __attribute__((format(printf, 2, 3)));

// Element access and scalar constants (I8, I16, I32, F16 and F32 only)
GGML_V3_API struct ggml_v3_tensor * ggml_v3_new_i32(struct ggml_v3_context * ctx, int32_t value);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_new_f32(struct ggml_v3_context * ctx, float value);

GGML_V3_API struct ggml_v3_tensor * ggml_v3_set_zero(struct ggml_v3_tensor * tensor);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_set_i32 (struct ggml_v3_tensor * tensor, int32_t value);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_set_f32 (struct ggml_v3_tensor * tensor, float value);

GGML_V3_API void    ggml_v3_unravel_index(const struct ggml_v3_tensor * tensor, int64_t i,
                                          int64_t * i0, int64_t * i1, int64_t * i2, int64_t * i3);

GGML_V3_API int32_t ggml_v3_get_i32_1d(const struct ggml_v3_tensor * tensor, int i);
GGML_V3_API void    ggml_v3_set_i32_1d(const struct ggml_v3_tensor * tensor, int i, int32_t value);
GGML_V3_API int32_t ggml_v3_get_i32_nd(const struct ggml_v3_tensor * tensor, int i0, int i1, int i2, int i3);
GGML_V3_API void    ggml_v3_set_i32_nd(const struct ggml_v3_tensor * tensor, int i0, int i1, int i2, int i3,
                                       int32_t value);

GGML_V3_API float   ggml_v3_get_f32_1d(const struct ggml_v3_tensor * tensor, int i);
GGML_V3_API void    ggml_v3_set_f32_1d(const struct ggml_v3_tensor * tensor, int i, float value);
GGML_V3_API float   ggml_v3_get_f32_nd(const struct ggml_v3_tensor * tensor, int i0, int i1, int i2, int i3);
GGML_V3_API void    ggml_v3_set_f32_nd(const struct ggml_v3_tensor * tensor, int i0, int i1, int i2, int i3,
                                       float value);

GGML_V3_API void *  ggml_v3_get_data    (const struct ggml_v3_tensor * tensor);
GGML_V3_API float * ggml_v3_get_data_f32(const struct ggml_v3_tensor * tensor);

// Operation constructors: element-wise arithmetic, reductions, repetition and
// row normalisation. Each returns a new node (nothing is computed until the
// graph runs); broken operand rules stop the process through GGML_V3_ASSERT.
GGML_V3_API struct ggml_v3_tensor * ggml_v3_dup(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_dup_inplace(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_add(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, struct ggml_v3_tensor * b);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_add_inplace(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, struct ggml_v3_tensor * b);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_add_cast(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, struct ggml_v3_tensor * b, enum ggml_v3_type type);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_add1(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, struct ggml_v3_tensor * b);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_add1_inplace(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, struct ggml_v3_tensor * b);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_acc(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, struct ggml_v3_tensor * b, size_t nb1, size_t nb2, size_t nb3, size_t offset);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_acc_inplace(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, struct ggml_v3_tensor * b, size_t nb1, size_t nb2, size_t nb3, size_t offset);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_sub(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, struct ggml_v3_tensor * b);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_sub_inplace(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, struct ggml_v3_tensor * b);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_mul(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, struct ggml_v3_tensor * b);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_mul_inplace(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, struct ggml_v3_tensor * b);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_div(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, struct ggml_v3_tensor * b);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_div_inplace(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, struct ggml_v3_tensor * b);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_sqr(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_sqr_inplace(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_sqrt(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_sqrt_inplace(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_log(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_log_inplace(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_sum(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_sum_rows(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_mean(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_argmax(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_repeat(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, struct ggml_v3_tensor * b);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_repeat_back(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, struct ggml_v3_tensor * b);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_concat(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, struct ggml_v3_tensor * b);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_silu_back(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, struct ggml_v3_tensor * b);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_scale(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, float s);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_scale_inplace(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, float s);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_leaky_relu(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, float negative_slope, bool inplace);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_norm(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, float eps);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_norm_inplace(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, float eps);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_rms_norm(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, float eps);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_rms_norm_inplace(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, float eps);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_rms_norm_back(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, struct ggml_v3_tensor * b, float eps);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_group_norm(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, int n_groups);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_group_norm_inplace(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, int n_groups);

// -- copies, set-into-window, reshapes, views, permutations
// SET strides and offset are bytes and must stay below 2^31.
GGML_V3_API struct ggml_v3_tensor * ggml_v3_set           (struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, struct ggml_v3_tensor * b,
                                                  size_t nb1, size_t nb2, size_t nb3, size_t offset);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_set_inplace   (struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, struct ggml_v3_tensor * b,
                                                  size_t nb1, size_t nb2, size_t nb3, size_t offset);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_set_1d        (struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, struct ggml_v3_tensor * b,
                                                  size_t offset);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_set_1d_inplace(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, struct ggml_v3_tensor * b,
                                                  size_t offset);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_set_2d        (struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, struct ggml_v3_tensor * b,
                                                  size_t nb1, size_t offset);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_set_2d_inplace(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, struct ggml_v3_tensor * b,
                                                  size_t nb1, size_t offset);

// Copies a into b (converting to b's type); the result is a view of b.
GGML_V3_API struct ggml_v3_tensor * ggml_v3_cpy (struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, struct ggml_v3_tensor * b);


GGML_V3_API struct ggml_v3_tensor * ggml_v3_cont   (struct ggml_v3_context * ctx, struct ggml_v3_tensor * a);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_cont_1d(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, int64_t ne0);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_cont_2d(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, int64_t ne0, int64_t ne1);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_cont_3d(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, int64_t ne0, int64_t ne1,
                                           int64_t ne2);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_cont_4d(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, int64_t ne0, int64_t ne1,
                                           int64_t ne2, int64_t ne3);

// Only b's sizes are used.
GGML_V3_API struct ggml_v3_tensor * ggml_v3_reshape   (struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, struct ggml_v3_tensor * b);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_reshape_1d(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, int64_t ne0);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_reshape_2d(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, int64_t ne0, int64_t ne1);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_reshape_3d(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, int64_t ne0, int64_t ne1,
                                              int64_t ne2);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_reshape_4d(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, int64_t ne0, int64_t ne1,
                                              int64_t ne2, int64_t ne3);

// offset and strides are bytes; the view must lie inside a's owner.
GGML_V3_API struct ggml_v3_tensor * ggml_v3_view_1d(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, int64_t ne0, size_t offset);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_view_2d(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, int64_t ne0, int64_t ne1,
                                           size_t nb1, size_t offset);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_view_3d(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, int64_t ne0, int64_t ne1,
                                           int64_t ne2, size_t nb1, size_t nb2, size_t offset);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_view_4d(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, int64_t ne0, int64_t ne1,
                                           int64_t ne2, int64_t ne3, size_t nb1, size_t nb2, size_t nb3,
                                           size_t offset);

GGML_V3_API struct ggml_v3_tensor * ggml_v3_permute  (struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, int axis0, int axis1,
                                             int axis2, int axis3);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_transpose(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a);

// -- unary activations, custom-mapped nodes, losses, parameters
GGML_V3_API struct ggml_v3_tensor * ggml_v3_unary        (struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, enum ggml_v3_unary_op op);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_unary_inplace(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, enum ggml_v3_unary_op op);

GGML_V3_API struct ggml_v3_tensor * ggml_v3_abs        (struct ggml_v3_context * ctx, struct ggml_v3_tensor * a);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_sgn        (struct ggml_v3_context * ctx, struct ggml_v3_tensor * a);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_neg        (struct ggml_v3_context * ctx, struct ggml_v3_tensor * a);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_step       (struct ggml_v3_context * ctx, struct ggml_v3_tensor * a);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_tanh       (struct ggml_v3_context * ctx, struct ggml_v3_tensor * a);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_elu        (struct ggml_v3_context * ctx, struct ggml_v3_tensor * a);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_relu       (struct ggml_v3_context * ctx, struct ggml_v3_tensor * a);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_gelu       (struct ggml_v3_context * ctx, struct ggml_v3_tensor * a);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_gelu_quick (struct ggml_v3_context * ctx, struct ggml_v3_tensor * a);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_silu       (struct ggml_v3_context * ctx, struct ggml_v3_tensor * a);



GGML_V3_API struct ggml_v3_tensor * ggml_v3_abs_inplace       (struct ggml_v3_context * ctx, struct ggml_v3_tensor * a);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_sgn_inplace       (struct ggml_v3_context * ctx, struct ggml_v3_tensor * a);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_neg_inplace       (struct ggml_v3_context * ctx, struct ggml_v3_tensor * a);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_step_inplace      (struct ggml_v3_context * ctx, struct ggml_v3_tensor * a);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_tanh_inplace      (struct ggml_v3_context * ctx, struct ggml_v3_tensor * a);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_elu_inplace       (struct ggml_v3_context * ctx, struct ggml_v3_tensor * a);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_relu_inplace      (struct ggml_v3_context * ctx, struct ggml_v3_tensor * a);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_gelu_inplace      (struct ggml_v3_context * ctx, struct ggml_v3_tensor * a);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_gelu_quick_inplace(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_silu_inplace      (struct ggml_v3_context * ctx, struct ggml_v3_tensor * a);

// Caller-supplied functions of the custom-mapped nodes. The row functions
// get the row length, the destination row and the source row(s); the
// MAP_CUSTOMn functions are called by every thread of the node.
typedef void (*ggml_v3_unary_op_f32_t) (const int n, float * dst, const float * src);
typedef void (*ggml_v3_binary_op_f32_t)(const int n, float * dst, const float * src0, const float * src1);

typedef void (*ggml_v3_custom1_op_f32_t)(struct ggml_v3_tensor * dst, const struct ggml_v3_tensor * a);
typedef void (*ggml_v3_custom2_op_f32_t)(struct ggml_v3_tensor * dst, const struct ggml_v3_tensor * a,
                                      const struct ggml_v3_tensor * b);
typedef void (*ggml_v3_custom3_op_f32_t)(struct ggml_v3_tensor * dst, const struct ggml_v3_tensor * a,
                                      const struct ggml_v3_tensor * b, const struct ggml_v3_tensor * c);

typedef void (*ggml_v3_custom1_op_t)(struct ggml_v3_tensor * dst, const struct ggml_v3_tensor * a, int ith, int nth,
                                  void * userdata);
typedef void (*ggml_v3_custom2_op_t)(struct ggml_v3_tensor * dst, const struct ggml_v3_tensor * a,
                                  const struct ggml_v3_tensor * b, int ith, int nth, void * userdata);
typedef void (*ggml_v3_custom3_op_t)(struct ggml_v3_tensor * dst, const struct ggml_v3_tensor * a,
                                  const struct ggml_v3_tensor * b, const struct ggml_v3_tensor * c, int ith, int nth,
                                  void * userdata);

GGML_V3_API struct ggml_v3_tensor * ggml_v3_map_unary_f32         (struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                                          ggml_v3_unary_op_f32_t fun);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_map_unary_inplace_f32 (struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                                          ggml_v3_unary_op_f32_t fun);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_map_binary_f32        (struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                                          struct ggml_v3_tensor * b, ggml_v3_binary_op_f32_t fun);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_map_binary_inplace_f32(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                                          struct ggml_v3_tensor * b, ggml_v3_binary_op_f32_t fun);

GGML_V3_API struct ggml_v3_tensor * ggml_v3_map_custom1_f32        (struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                                           ggml_v3_custom1_op_f32_t fun);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_map_custom1_inplace_f32(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                                           ggml_v3_custom1_op_f32_t fun);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_map_custom2_f32        (struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                                           struct ggml_v3_tensor * b, ggml_v3_custom2_op_f32_t fun);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_map_custom2_inplace_f32(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                                           struct ggml_v3_tensor * b, ggml_v3_custom2_op_f32_t fun);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_map_custom3_f32        (struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                                           struct ggml_v3_tensor * b, struct ggml_v3_tensor * c,
                                                           ggml_v3_custom3_op_f32_t fun);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_map_custom3_inplace_f32(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                                           struct ggml_v3_tensor * b, struct ggml_v3_tensor * c,
                                                           ggml_v3_custom3_op_f32_t fun);

// n_tasks: threads to split the call over, or GGML_V3_N_TASKS_MAX for all.
GGML_V3_API struct ggml_v3_tensor * ggml_v3_map_custom1        (struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                                       ggml_v3_custom1_op_t fun, int n_tasks, void * userdata);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_map_custom1_inplace(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                                       ggml_v3_custom1_op_t fun, int n_tasks, void * userdata);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_map_custom2        (struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                                       struct ggml_v3_tensor * b, ggml_v3_custom2_op_t fun, int n_tasks,
                                                       void * userdata);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_map_custom2_inplace(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                                       struct ggml_v3_tensor * b, ggml_v3_custom2_op_t fun, int n_tasks,
                                                       void * userdata);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_map_custom3        (struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                                       struct ggml_v3_tensor * b, struct ggml_v3_tensor * c,
                                                       ggml_v3_custom3_op_t fun, int n_tasks, void * userdata);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_map_custom3_inplace(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                                       struct ggml_v3_tensor * b, struct ggml_v3_tensor * c,
                                                       ggml_v3_custom3_op_t fun, int n_tasks, void * userdata);

GGML_V3_API struct ggml_v3_tensor * ggml_v3_cross_entropy_loss     (struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                                           struct ggml_v3_tensor * b);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_cross_entropy_loss_back(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                                           struct ggml_v3_tensor * b, struct ggml_v3_tensor * c);

// Marks a tensor as trainable and gives it a gradient tensor in ctx.
GGML_V3_API void ggml_v3_set_param(struct ggml_v3_context * ctx, struct ggml_v3_tensor * tensor);

// -- matrix products, row gathering, diagonal masks, soft-max, fused attention
// Result [a.ne1, b.ne1, b.ne2, b.ne3] (F32): rows of a dotted with rows of b,
// a shared across b's repeated batches.
GGML_V3_API struct ggml_v3_tensor * ggml_v3_mul_mat(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, struct ggml_v3_tensor * b);
// Stores a precision request in a MUL_MAT node; the CPU kernels ignore it.
GGML_V3_API void ggml_v3_mul_mat_set_prec(struct ggml_v3_tensor * a, enum ggml_v3_prec prec);
// Row j of the matrix b times as[k], k the I32 in column id of row j of ids;
// the n_as candidates (at most GGML_V3_MAX_SRC - 2) share one shape. Result
// [as[0].ne1, b.ne1].
GGML_V3_API struct ggml_v3_tensor * ggml_v3_mul_mat_id(struct ggml_v3_context * ctx, struct ggml_v3_tensor * const as[], int n_as,
                                              struct ggml_v3_tensor * ids, int id, struct ggml_v3_tensor * b);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_out_prod(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, struct ggml_v3_tensor * b);

// Rows of a picked by the I32 indices b; F32 results (I32 for I32 rows).
GGML_V3_API struct ggml_v3_tensor * ggml_v3_get_rows     (struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, struct ggml_v3_tensor * b);
// c only gives the result's sizes.
GGML_V3_API struct ggml_v3_tensor * ggml_v3_get_rows_back(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, struct ggml_v3_tensor * b,
                                                 struct ggml_v3_tensor * c);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_diag         (struct ggml_v3_context * ctx, struct ggml_v3_tensor * a);

GGML_V3_API struct ggml_v3_tensor * ggml_v3_diag_mask_inf         (struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, int n_past);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_diag_mask_inf_inplace (struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, int n_past);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_diag_mask_zero        (struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, int n_past);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_diag_mask_zero_inplace(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, int n_past);

GGML_V3_API struct ggml_v3_tensor * ggml_v3_soft_max        (struct ggml_v3_context * ctx, struct ggml_v3_tensor * a);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_soft_max_inplace(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a);
// soft_max(scale * a + mask) per row; the mask (may be NULL) repeats over
// a's rows.
GGML_V3_API struct ggml_v3_tensor * ggml_v3_soft_max_ext    (struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                                    struct ggml_v3_tensor * mask, float scale);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_soft_max_back        (struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                                         struct ggml_v3_tensor * b);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_soft_max_back_inplace(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                                         struct ggml_v3_tensor * b);

GGML_V3_API struct ggml_v3_tensor * ggml_v3_flash_attn     (struct ggml_v3_context * ctx, struct ggml_v3_tensor * q, struct ggml_v3_tensor * k,
                                                   struct ggml_v3_tensor * v, bool masked);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_flash_ff       (struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, struct ggml_v3_tensor * b0,
                                                   struct ggml_v3_tensor * b1, struct ggml_v3_tensor * c0, struct ggml_v3_tensor * c1);
// The gradients of q, k and v in one F32 vector, each block 16-byte aligned.
GGML_V3_API struct ggml_v3_tensor * ggml_v3_flash_attn_back(struct ggml_v3_context * ctx, struct ggml_v3_tensor * q, struct ggml_v3_tensor * k,
                                                   struct ggml_v3_tensor * v, struct ggml_v3_tensor * d, bool masked);

// -- rotary embedding, ALiBi, clamp
// b: I32 positions, one per entry of a's dimension 2. mode flags: 2 neox
// layout, 4 glm layout.
GGML_V3_API struct ggml_v3_tensor * ggml_v3_rope        (struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, struct ggml_v3_tensor * b,
                                                int n_dims, int mode, int n_ctx);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_rope_inplace(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, struct ggml_v3_tensor * b,
                                                int n_dims, int mode, int n_ctx);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_rope_custom        (struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                                       struct ggml_v3_tensor * b, int n_dims, int mode, int n_ctx,
                                                       int n_orig_ctx, float freq_base, float freq_scale,
                                                       float ext_factor, float attn_factor, float beta_fast,
                                                       float beta_slow);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_rope_custom_inplace(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                                       struct ggml_v3_tensor * b, int n_dims, int mode, int n_ctx,
                                                       int n_orig_ctx, float freq_base, float freq_scale,
                                                       float ext_factor, float attn_factor, float beta_fast,
                                                       float beta_slow);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_rope_xpos_inplace  (struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                                       struct ggml_v3_tensor * b, int n_dims, float base, bool down);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_rope_back          (struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                                       struct ggml_v3_tensor * b, int n_dims, int mode, int n_ctx,
                                                       int n_orig_ctx, float freq_base, float freq_scale,
                                                       float ext_factor, float attn_factor, float beta_fast,
                                                       float beta_slow, float xpos_base, bool xpos_down);
// First and last rotary dimension that YaRN corrects, into dims[0], dims[1].
GGML_V3_API void ggml_v3_rope_yarn_corr_dims(int n_dims, int n_orig_ctx, float freq_base, float beta_fast, float beta_slow,
                                       float dims[2]);

// Both work in place on a and refuse a gradient-carrying a.
GGML_V3_API struct ggml_v3_tensor * ggml_v3_alibi(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, int n_past, int n_head,
                                         float bias_max);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_clamp(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, float min, float max);

// -- convolution, pooling, padding, sorting, windows
enum ggml_v3_op_pool {
    GGML_V3_OP_POOL_MAX,
    GGML_V3_OP_POOL_AVG,
    GGML_V3_OP_POOL_COUNT,
};

enum ggml_v3_sort_order {
    GGML_V3_SORT_ORDER_ASC,
    GGML_V3_SORT_ORDER_DESC,
};

// a: kernel [K, OC, IC]; b: input [L, IC]; only p0 0 and d0 1 are supported.
GGML_V3_API struct ggml_v3_tensor * ggml_v3_conv_transpose_1d(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                                     struct ggml_v3_tensor * b, int s0, int p0, int d0);
// F16 patch rows of the input b under the kernel a: [KW, KH, IC, OC] over
// [W, H, IC, N] gives [IC*KH*KW, OW, OH, N]; one-dimensional [K, IC, OC] over
// [L, IC, N] gives [IC*K, OL, N].
GGML_V3_API struct ggml_v3_tensor * ggml_v3_im2col(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, struct ggml_v3_tensor * b,
                                          int s0, int s1, int p0, int p1, int d0, int d1, bool is_2D);

// Convolutions as im2col and a product: a [K, IC, OC] over b [L, IC, N]
// gives [OL, OC, N]; a [KW, KH, IC, OC] over b [W, H, IC, N] gives
// [OW, OH, OC, N].
GGML_V3_API struct ggml_v3_tensor * ggml_v3_conv_1d(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, struct ggml_v3_tensor * b,
                                           int s0, int p0, int d0);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_conv_2d(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, struct ggml_v3_tensor * b,
                                           int s0, int s1, int p0, int p1, int d0, int d1);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_conv_1d_ph(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, struct ggml_v3_tensor * b,
                                              int s, int d);

GGML_V3_API struct ggml_v3_tensor * ggml_v3_conv_2d_sk_p0(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, struct ggml_v3_tensor * b);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_conv_2d_s1_ph(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, struct ggml_v3_tensor * b);

// a: kernel [KW, KH, OC, IC]; b: input [W, H, IC, N]; no padding.
GGML_V3_API struct ggml_v3_tensor * ggml_v3_conv_transpose_2d_p0(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                                        struct ggml_v3_tensor * b, int stride);

GGML_V3_API struct ggml_v3_tensor * ggml_v3_pool_1d(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, enum ggml_v3_op_pool op,
                                           int k0, int s0, int p0);
// The output size uses the fractional paddings; the kernel pads by whole
// elements (p0, p1 truncated).
GGML_V3_API struct ggml_v3_tensor * ggml_v3_pool_2d(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, enum ggml_v3_op_pool op,
                                           int k0, int k1, int s0, int s1, float p0, float p1);
// Nearest-neighbour upscaling of dimensions 0 and 1.
GGML_V3_API struct ggml_v3_tensor * ggml_v3_upscale(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, int scale_factor);
// Zeros appended in each dimension.
GGML_V3_API struct ggml_v3_tensor * ggml_v3_pad    (struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, int p0, int p1, int p2,
                                           int p3);



// Per row, the I32 indices that sort it.
GGML_V3_API struct ggml_v3_tensor * ggml_v3_argsort(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, enum ggml_v3_sort_order order);
// Per row, the indices of the k largest elements, largest first.
GGML_V3_API struct ggml_v3_tensor * ggml_v3_top_k  (struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, int k);

// a [C, W, H] cut into zero-padded w x w windows, and joined back.
GGML_V3_API struct ggml_v3_tensor * ggml_v3_win_part  (struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, int w);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_win_unpart(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, int w0, int h0, int w);

GGML_V3_API struct ggml_v3_tensor * ggml_v3_get_rel_pos        (struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, int qh, int kh);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_add_rel_pos        (struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                                       struct ggml_v3_tensor * pw, struct ggml_v3_tensor * ph);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_add_rel_pos_inplace(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                                       struct ggml_v3_tensor * pw, struct ggml_v3_tensor * ph);




// Computation graphs
enum ggml_v3_cgraph_eval_order {
    GGML_V3_CGRAPH_EVAL_ORDER_LEFT_TO_RIGHT = 0,
    GGML_V3_CGRAPH_EVAL_ORDER_RIGHT_TO_LEFT,
    GGML_V3_CGRAPH_EVAL_ORDER_COUNT
};

// A set of tensor pointers with open addressing; keys[i] NULL is a free slot.
struct ggml_v3_hash_set {
    size_t size;
    struct ggml_v3_tensor ** keys;
};

// Probe results that are not slot indices.
#define GGML_V3_HASHTABLE_FULL           ((size_t) -1)
#define GGML_V3_HASHTABLE_ALREADY_EXISTS ((size_t) -2)

// The slot of key, or the first free slot on its probe path, or
// GGML_V3_HASHTABLE_FULL.
GGML_V3_API size_t ggml_v3_hash_find(const struct ggml_v3_hash_set hash_set, struct ggml_v3_tensor * key);
GGML_V3_API bool   ggml_v3_hash_contains(const struct ggml_v3_hash_set hash_set, struct ggml_v3_tensor * key);
// The slot where key was stored, or GGML_V3_HASHTABLE_ALREADY_EXISTS.
GGML_V3_API size_t ggml_v3_hash_insert(struct ggml_v3_hash_set hash_set, struct ggml_v3_tensor * key);
// The slot of key, storing it there whether or not it was present.
GGML_V3_API size_t ggml_v3_hash_find_or_insert(struct ggml_v3_hash_set hash_set, struct ggml_v3_tensor * key);

// The tensors to compute for one or more results, in evaluation order, and
// the inputs they read. nodes, leafs and grads each hold size entries.
struct ggml_v3_cgraph {
    int size;
    int n_nodes;
    int n_leafs;

    struct ggml_v3_tensor ** nodes;
    struct ggml_v3_tensor ** grads; // gradient of each node, or NULL without gradients
    struct ggml_v3_tensor ** leafs;

    struct ggml_v3_hash_set visited_hash_table;

    enum ggml_v3_cgraph_eval_order order;

    int     perf_runs;
    int64_t perf_cycles;
    int64_t perf_time_us;
};

// Pool bytes one graph takes in a context, object header included.
GGML_V3_API size_t ggml_v3_graph_overhead(void);
GGML_V3_API size_t ggml_v3_graph_overhead_custom(size_t size, bool grads);

GGML_V3_API struct ggml_v3_cgraph * ggml_v3_new_graph       (struct ggml_v3_context * ctx);
GGML_V3_API struct ggml_v3_cgraph * ggml_v3_new_graph_custom(struct ggml_v3_context * ctx, size_t size, bool grads);
GGML_V3_API struct ggml_v3_cgraph * ggml_v3_graph_dup       (struct ggml_v3_context * ctx, struct ggml_v3_cgraph * cgraph);
// Nodes i0 .. i1-1 of cgraph, sharing its arrays; no leafs, no visited set.
GGML_V3_API struct ggml_v3_cgraph   ggml_v3_graph_view      (struct ggml_v3_cgraph * cgraph, int i0, int i1);
GGML_V3_API void                 ggml_v3_graph_cpy       (struct ggml_v3_cgraph * src, struct ggml_v3_cgraph * dst);
GGML_V3_API void                 ggml_v3_graph_reset     (struct ggml_v3_cgraph * cgraph);
GGML_V3_API void                 ggml_v3_graph_clear     (struct ggml_v3_cgraph * cgraph);

// Adds tensor and every ancestor not yet in the graph, sources first.
GGML_V3_API void ggml_v3_build_forward_expand(struct ggml_v3_cgraph * cgraph, struct ggml_v3_tensor * tensor);

GGML_V3_API struct ggml_v3_tensor * ggml_v3_graph_get_tensor(struct ggml_v3_cgraph * cgraph, const char * name);

// A compute plan: the work buffer the graph needs (the caller supplies
// work_data, at least work_size bytes) and the threads to use. The abort
// callback is polled between nodes; once it answers true the compute ends
// with status 1.
typedef bool (*ggml_v3_abort_callback)(void * data);

struct ggml_v3_cplan {
    size_t    work_size;
    uint8_t * work_data;
    int n_threads;
    ggml_v3_abort_callback abort_callback;
    void * abort_callback_data;
};

// n_threads <= 0 plans for GGML_V3_DEFAULT_N_THREADS; the plan keeps the
// requested count.
GGML_V3_API struct ggml_v3_cplan ggml_v3_graph_plan(const struct ggml_v3_cgraph * cgraph, int n_threads);
// 0 when every node was computed, 1 when the abort callback ended the compute.
GGML_V3_API int  ggml_v3_graph_compute(struct ggml_v3_cgraph * cgraph, struct ggml_v3_cplan * cplan);
// Plans, takes the work buffer from ctx's pool and computes.
GGML_V3_API void ggml_v3_graph_compute_with_ctx(struct ggml_v3_context * ctx, struct ggml_v3_cgraph * cgraph, int n_threads);

// One pass of one node on the CPU, for the thread params names (the graph
// workers call it for every pass the GPU offload declines).
GGML_V3_API void ggml_v3_compute_forward(struct ggml_v3_compute_params * params, struct ggml_v3_tensor * tensor);

// Row routines of the block types. Quantizers and dequantizers take k values
// (a multiple of the block size: 32, or 256 for the K types); dot products
// take n values of the weight row x and of its partner row y (q8_0 for
// q4_0, q5_0, q8_0; the 40-byte q8_1 for q4_1, q5_1; q8_K for the K types).
// The iq2 quantizers write nothing: that generation has no encoder for them.
GGML_V3_API void ggml_v3_quantize_row_q4_0_reference(const float * x, void * y, int k);
GGML_V3_API void ggml_v3_quantize_row_q4_0(const float * x, void * y, int k);
GGML_V3_API void ggml_v3_dequantize_row_q4_0(const void * x, float * y, int k);
GGML_V3_API void ggml_v3_quantize_row_q4_1_reference(const float * x, void * y, int k);
GGML_V3_API void ggml_v3_quantize_row_q4_1(const float * x, void * y, int k);
GGML_V3_API void ggml_v3_dequantize_row_q4_1(const void * x, float * y, int k);
GGML_V3_API void ggml_v3_quantize_row_q5_0_reference(const float * x, void * y, int k);
GGML_V3_API void ggml_v3_quantize_row_q5_0(const float * x, void * y, int k);
GGML_V3_API void ggml_v3_dequantize_row_q5_0(const void * x, float * y, int k);
GGML_V3_API void ggml_v3_quantize_row_q5_1_reference(const float * x, void * y, int k);
GGML_V3_API void ggml_v3_quantize_row_q5_1(const float * x, void * y, int k);
GGML_V3_API void ggml_v3_dequantize_row_q5_1(const void * x, float * y, int k);
GGML_V3_API void ggml_v3_quantize_row_q8_0_reference(const float * x, void * y, int k);
GGML_V3_API void ggml_v3_quantize_row_q8_0(const float * x, void * y, int k);
GGML_V3_API void ggml_v3_dequantize_row_q8_0(const void * x, float * y, int k);
GGML_V3_API void ggml_v3_quantize_row_q2_K_reference(const float * x, void * y, int k);
GGML_V3_API void ggml_v3_quantize_row_q2_K(const float * x, void * y, int k);
GGML_V3_API void ggml_v3_dequantize_row_q2_K(const void * x, float * y, int k);
GGML_V3_API void ggml_v3_quantize_row_q3_K_reference(const float * x, void * y, int k);
GGML_V3_API void ggml_v3_quantize_row_q3_K(const float * x, void * y, int k);
GGML_V3_API void ggml_v3_dequantize_row_q3_K(const void * x, float * y, int k);
GGML_V3_API void ggml_v3_quantize_row_q4_K_reference(const float * x, void * y, int k);
GGML_V3_API void ggml_v3_quantize_row_q4_K(const float * x, void * y, int k);
GGML_V3_API void ggml_v3_dequantize_row_q4_K(const void * x, float * y, int k);
GGML_V3_API void ggml_v3_quantize_row_q5_K_reference(const float * x, void * y, int k);
GGML_V3_API void ggml_v3_quantize_row_q5_K(const float * x, void * y, int k);
GGML_V3_API void ggml_v3_dequantize_row_q5_K(const void * x, float * y, int k);
GGML_V3_API void ggml_v3_quantize_row_q6_K_reference(const float * x, void * y, int k);
GGML_V3_API void ggml_v3_quantize_row_q6_K(const float * x, void * y, int k);
GGML_V3_API void ggml_v3_dequantize_row_q6_K(const void * x, float * y, int k);

GGML_V3_API void ggml_v3_quantize_row_q8_1_reference(const float * x, void * y, int k);
GGML_V3_API void ggml_v3_quantize_row_q8_1(const float * x, void * y, int k);
GGML_V3_API void ggml_v3_quantize_row_q8_K(const float * x, void * y, int k);
GGML_V3_API void ggml_v3_quantize_row_iq2_xxs_reference(const float * x, void * y, int k);
GGML_V3_API void ggml_v3_quantize_row_iq2_xxs(const float * x, void * y, int k);
GGML_V3_API void ggml_v3_quantize_row_iq2_xs_reference(const float * x, void * y, int k);
GGML_V3_API void ggml_v3_quantize_row_iq2_xs(const float * x, void * y, int k);

GGML_V3_API void ggml_v3_vec_dot_f32(const int n, float * s, const float * x, const float * y);
GGML_V3_API void ggml_v3_vec_dot_f16(const int n, float * s, const ggml_v3_fp16_t * x, const ggml_v3_fp16_t * y);
GGML_V3_API void ggml_v3_vec_dot_q4_0_q8_0(const int n, float * s, const void * x, const void * y);
GGML_V3_API void ggml_v3_vec_dot_q4_1_q8_1(const int n, float * s, const void * x, const void * y);
GGML_V3_API void ggml_v3_vec_dot_q5_0_q8_0(const int n, float * s, const void * x, const void * y);
GGML_V3_API void ggml_v3_vec_dot_q5_1_q8_1(const int n, float * s, const void * x, const void * y);
GGML_V3_API void ggml_v3_vec_dot_q8_0_q8_0(const int n, float * s, const void * x, const void * y);
GGML_V3_API void ggml_v3_vec_dot_q2_K_q8_K(const int n, float * s, const void * x, const void * y);
GGML_V3_API void ggml_v3_vec_dot_q3_K_q8_K(const int n, float * s, const void * x, const void * y);
GGML_V3_API void ggml_v3_vec_dot_q4_K_q8_K(const int n, float * s, const void * x, const void * y);
GGML_V3_API void ggml_v3_vec_dot_q5_K_q8_K(const int n, float * s, const void * x, const void * y);
GGML_V3_API void ggml_v3_vec_dot_q6_K_q8_K(const int n, float * s, const void * x, const void * y);

// Quantize n values, k at a time (both multiples of the block size), with the
// reference quantizers; the 32-value types add their level counts to the 16
// counters of hist (null: no histogram). Results are bytes written.
GGML_V3_API size_t ggml_v3_quantize_q4_0(const float * src, void * dst, int n, int k, int64_t * hist);
GGML_V3_API size_t ggml_v3_quantize_q4_1(const float * src, void * dst, int n, int k, int64_t * hist);
GGML_V3_API size_t ggml_v3_quantize_q5_0(const float * src, void * dst, int n, int k, int64_t * hist);
GGML_V3_API size_t ggml_v3_quantize_q5_1(const float * src, void * dst, int n, int k, int64_t * hist);
GGML_V3_API size_t ggml_v3_quantize_q8_0(const float * src, void * dst, int n, int k, int64_t * hist);
GGML_V3_API size_t ggml_v3_quantize_q2_K(const float * src, void * dst, int n, int k, int64_t * hist);
GGML_V3_API size_t ggml_v3_quantize_q3_K(const float * src, void * dst, int n, int k, int64_t * hist);
GGML_V3_API size_t ggml_v3_quantize_q4_K(const float * src, void * dst, int n, int k, int64_t * hist);
GGML_V3_API size_t ggml_v3_quantize_q5_K(const float * src, void * dst, int n, int k, int64_t * hist);
GGML_V3_API size_t ggml_v3_quantize_q6_K(const float * src, void * dst, int n, int k, int64_t * hist);
GGML_V3_API size_t ggml_v3_quantize_iq2_xxs(const float * src, void * dst, int n, int k, int64_t * hist);
GGML_V3_API size_t ggml_v3_quantize_iq2_xs(const float * src, void * dst, int n, int k, int64_t * hist);
// The n values from element start of src into the matching place of dst; 0
// for types without a quantizer.
GGML_V3_API size_t ggml_v3_quantize_chunk(enum ggml_v3_type type, const float * src, void * dst, int start, int n,
                                          int64_t * hist);

// What the library was built for (fixed at build time, not probed).
GGML_V3_API int ggml_v3_cpu_has_avx(void);
GGML_V3_API int ggml_v3_cpu_has_avx_vnni(void);
GGML_V3_API int ggml_v3_cpu_has_avx2(void);
GGML_V3_API int ggml_v3_cpu_has_avx512(void);
GGML_V3_API int ggml_v3_cpu_has_avx512_vbmi(void);
GGML_V3_API int ggml_v3_cpu_has_avx512_vnni(void);
GGML_V3_API int ggml_v3_cpu_has_fma(void);
GGML_V3_API int ggml_v3_cpu_has_neon(void);
GGML_V3_API int ggml_v3_cpu_has_arm_fma(void);
GGML_V3_API int ggml_v3_cpu_has_metal(void);
GGML_V3_API int ggml_v3_cpu_has_f16c(void);
GGML_V3_API int ggml_v3_cpu_has_fp16_va(void);
GGML_V3_API int ggml_v3_cpu_has_wasm_simd(void);
GGML_V3_API int ggml_v3_cpu_has_blas(void);
GGML_V3_API int ggml_v3_cpu_has_cublas(void);
GGML_V3_API int ggml_v3_cpu_has_clblast(void);
GGML_V3_API int ggml_v3_cpu_has_gpublas(void);
GGML_V3_API int ggml_v3_cpu_has_sse3(void);
GGML_V3_API int ggml_v3_cpu_has_ssse3(void);
GGML_V3_API int ggml_v3_cpu_has_vsx(void);

// Graph files and printouts.
// A table of the graph's nodes (with timing counters) and leafs on standard
// output.
GGML_V3_API void ggml_v3_graph_print(const struct ggml_v3_cgraph * cgraph);
// Writes gb as a Graphviz drawing; gf (may be NULL) tells forward nodes from
// the others. A file that cannot be opened is reported and skipped.
GGML_V3_API void ggml_v3_graph_dump_dot(const struct ggml_v3_cgraph * gb, const struct ggml_v3_cgraph * gf,
                                        const char * filename);
// Writes the graph's leafs with their data and its nodes (without data) to
// fname, after printing a table of them. A leaf without host data is
// reported and no file is written.
GGML_V3_API void ggml_v3_graph_export(const struct ggml_v3_cgraph * cgraph, const char * fname);
// Reads a graph file into two new contexts, which the caller frees (also
// after a failure, when they were created): *ctx_data holds the file image
// the leafs point into, *ctx_eval the nodes. NULL for a file it does not
// accept, with a message on standard error.
GGML_V3_API struct ggml_v3_cgraph * ggml_v3_graph_import(const char * fname, struct ggml_v3_context ** ctx_data,
                                                         struct ggml_v3_context ** ctx_eval);

// GGUF container (versions 1 to 3 read, version 3 written).
#define GGUF_V3_VERSION 3
#define GGUF_V3_DEFAULT_ALIGNMENT 32

enum gguf_v3_type {
    GGUF_V3_TYPE_UINT8   = 0,
    GGUF_V3_TYPE_INT8    = 1,
    GGUF_V3_TYPE_UINT16  = 2,
    GGUF_V3_TYPE_INT16   = 3,
    GGUF_V3_TYPE_UINT32  = 4,
    GGUF_V3_TYPE_INT32   = 5,
    GGUF_V3_TYPE_FLOAT32 = 6,
    GGUF_V3_TYPE_BOOL    = 7,
    GGUF_V3_TYPE_STRING  = 8,
    GGUF_V3_TYPE_ARRAY   = 9,
    GGUF_V3_TYPE_UINT64  = 10,
    GGUF_V3_TYPE_INT64   = 11,
    GGUF_V3_TYPE_FLOAT64 = 12,
    GGUF_V3_TYPE_COUNT,
};

struct gguf_v3_context;

struct gguf_v3_init_params {
    bool no_alloc;                 // tensors without data (metadata only)
    struct ggml_v3_context ** ctx; // receives a tensor context, or NULL for none
};

// Reading. gguf_v3_init_from_file returns NULL (with a message on standard
// error) for any file it does not accept; nothing of a failed read survives.
GGML_V3_API struct gguf_v3_context * gguf_v3_init_empty(void);
GGML_V3_API struct gguf_v3_context * gguf_v3_init_from_file(const char * fname, struct gguf_v3_init_params params);
GGML_V3_API void                     gguf_v3_free(struct gguf_v3_context * ctx);

GGML_V3_API const char * gguf_v3_type_name(enum gguf_v3_type type);

GGML_V3_API int    gguf_v3_get_version    (const struct gguf_v3_context * ctx);
GGML_V3_API size_t gguf_v3_get_alignment  (const struct gguf_v3_context * ctx);
GGML_V3_API size_t gguf_v3_get_data_offset(const struct gguf_v3_context * ctx);
GGML_V3_API void * gguf_v3_get_data       (const struct gguf_v3_context * ctx);

GGML_V3_API int               gguf_v3_get_n_kv    (const struct gguf_v3_context * ctx);
GGML_V3_API int               gguf_v3_find_key    (const struct gguf_v3_context * ctx, const char * key);
GGML_V3_API const char *      gguf_v3_get_key     (const struct gguf_v3_context * ctx, int key_id);
GGML_V3_API enum gguf_v3_type gguf_v3_get_kv_type (const struct gguf_v3_context * ctx, int key_id);
GGML_V3_API enum gguf_v3_type gguf_v3_get_arr_type(const struct gguf_v3_context * ctx, int key_id);

// The value getters assert the key index and the stored type; the array
// getters also the element type and index.
GGML_V3_API uint8_t      gguf_v3_get_val_u8  (const struct gguf_v3_context * ctx, int key_id);
GGML_V3_API int8_t       gguf_v3_get_val_i8  (const struct gguf_v3_context * ctx, int key_id);
GGML_V3_API uint16_t     gguf_v3_get_val_u16 (const struct gguf_v3_context * ctx, int key_id);
GGML_V3_API int16_t      gguf_v3_get_val_i16 (const struct gguf_v3_context * ctx, int key_id);
GGML_V3_API uint32_t     gguf_v3_get_val_u32 (const struct gguf_v3_context * ctx, int key_id);
GGML_V3_API int32_t      gguf_v3_get_val_i32 (const struct gguf_v3_context * ctx, int key_id);
GGML_V3_API float        gguf_v3_get_val_f32 (const struct gguf_v3_context * ctx, int key_id);
GGML_V3_API uint64_t     gguf_v3_get_val_u64 (const struct gguf_v3_context * ctx, int key_id);
GGML_V3_API int64_t      gguf_v3_get_val_i64 (const struct gguf_v3_context * ctx, int key_id);
GGML_V3_API double       gguf_v3_get_val_f64 (const struct gguf_v3_context * ctx, int key_id);
GGML_V3_API bool         gguf_v3_get_val_bool(const struct gguf_v3_context * ctx, int key_id);
GGML_V3_API const char * gguf_v3_get_val_str (const struct gguf_v3_context * ctx, int key_id);
GGML_V3_API const void * gguf_v3_get_val_data(const struct gguf_v3_context * ctx, int key_id);
GGML_V3_API int          gguf_v3_get_arr_n   (const struct gguf_v3_context * ctx, int key_id);
GGML_V3_API const void * gguf_v3_get_arr_data(const struct gguf_v3_context * ctx, int key_id);
GGML_V3_API const char * gguf_v3_get_arr_str (const struct gguf_v3_context * ctx, int key_id, int i);

GGML_V3_API int               gguf_v3_get_n_tensors    (const struct gguf_v3_context * ctx);
GGML_V3_API int               gguf_v3_find_tensor      (const struct gguf_v3_context * ctx, const char * name);
GGML_V3_API size_t            gguf_v3_get_tensor_offset(const struct gguf_v3_context * ctx, int i);
GGML_V3_API const char *      gguf_v3_get_tensor_name  (const struct gguf_v3_context * ctx, int i);
GGML_V3_API enum ggml_v3_type gguf_v3_get_tensor_type  (const struct gguf_v3_context * ctx, int i);

// Editing. Setters overwrite the value of an existing key in place and
// append new keys; texts and arrays are copied.
GGML_V3_API void gguf_v3_set_val_u8  (struct gguf_v3_context * ctx, const char * key, uint8_t  val);
GGML_V3_API void gguf_v3_set_val_i8  (struct gguf_v3_context * ctx, const char * key, int8_t   val);
GGML_V3_API void gguf_v3_set_val_u16 (struct gguf_v3_context * ctx, const char * key, uint16_t val);
GGML_V3_API void gguf_v3_set_val_i16 (struct gguf_v3_context * ctx, const char * key, int16_t  val);
GGML_V3_API void gguf_v3_set_val_u32 (struct gguf_v3_context * ctx, const char * key, uint32_t val);
GGML_V3_API void gguf_v3_set_val_i32 (struct gguf_v3_context * ctx, const char * key, int32_t  val);
GGML_V3_API void gguf_v3_set_val_f32 (struct gguf_v3_context * ctx, const char * key, float    val);
GGML_V3_API void gguf_v3_set_val_u64 (struct gguf_v3_context * ctx, const char * key, uint64_t val);
GGML_V3_API void gguf_v3_set_val_i64 (struct gguf_v3_context * ctx, const char * key, int64_t  val);
GGML_V3_API void gguf_v3_set_val_f64 (struct gguf_v3_context * ctx, const char * key, double   val);
GGML_V3_API void gguf_v3_set_val_bool(struct gguf_v3_context * ctx, const char * key, bool     val);
GGML_V3_API void gguf_v3_set_val_str (struct gguf_v3_context * ctx, const char * key, const char * val);
GGML_V3_API void gguf_v3_set_arr_data(struct gguf_v3_context * ctx, const char * key, enum gguf_v3_type type,
                                      const void * data, int n);
GGML_V3_API void gguf_v3_set_arr_str (struct gguf_v3_context * ctx, const char * key, const char ** data, int n);
GGML_V3_API void gguf_v3_set_kv      (struct gguf_v3_context * ctx, const struct gguf_v3_context * src);

GGML_V3_API void gguf_v3_add_tensor     (struct gguf_v3_context * ctx, const struct ggml_v3_tensor * tensor);
GGML_V3_API void gguf_v3_set_tensor_type(struct gguf_v3_context * ctx, const char * name, enum ggml_v3_type type);
GGML_V3_API void gguf_v3_set_tensor_data(struct gguf_v3_context * ctx, const char * name, const void * data,
                                         size_t size);

// Writing, always in the version 3 layout. gguf_v3_write_to_file reports a
// context that cannot be written or a file that cannot be opened or written
// with a message and false, and never ends the process.
GGML_V3_API bool   gguf_v3_write_to_file(const struct gguf_v3_context * ctx, const char * fname, bool only_meta);
GGML_V3_API size_t gguf_v3_get_meta_size(const struct gguf_v3_context * ctx);
GGML_V3_API void   gguf_v3_get_meta_data(const struct gguf_v3_context * ctx, void * data);

// Graph allocator over one caller buffer. Tensors of a graph (typically made
// in a no-alloc context) get their data in the buffer in execution order; a
// result that no node consumes keeps its block. A measure allocator places
// into a reserved range without access rights and tells the buffer size a
// graph needs (ggml_v3_allocr_max_size); its data pointers must never be
// read or written.
struct ggml_v3_allocr;

// alignment: a power of two; every block starts at a multiple of it.
GGML_V3_API struct ggml_v3_allocr * ggml_v3_allocr_new(void * data, size_t size, size_t alignment);
GGML_V3_API struct ggml_v3_allocr * ggml_v3_allocr_new_measure(size_t alignment);
GGML_V3_API void   ggml_v3_allocr_free(struct ggml_v3_allocr * alloc);
GGML_V3_API bool   ggml_v3_allocr_is_measure(struct ggml_v3_allocr * alloc);
// Makes the whole buffer free again; the highest end reached so far stays.
GGML_V3_API void   ggml_v3_allocr_reset(struct ggml_v3_allocr * alloc);
GGML_V3_API size_t ggml_v3_allocr_max_size(struct ggml_v3_allocr * alloc);
// An execution order of node indices, -1 marking a barrier: operands of the
// nodes since the previous barrier are released only at the next one. At
// most 16384 entries; 0 removes the order.
GGML_V3_API void   ggml_v3_allocr_set_parse_seq(struct ggml_v3_allocr * alloc, const int * list, int n);
GGML_V3_API void   ggml_v3_allocr_alloc(struct ggml_v3_allocr * alloc, struct ggml_v3_tensor * tensor);
// Places every node and operand of graph that has no data yet; returns the
// highest end reached, measured from the buffer start.
GGML_V3_API size_t ggml_v3_allocr_alloc_graph(struct ggml_v3_allocr * alloc, struct ggml_v3_cgraph * graph);

// Automatic differentiation and optimizers.
// Extends gb (normally a copy of gf) with the nodes that compute the
// gradient of every parameter of gf. With keep, the gradients accumulate
// into fresh tensors and gf's own gradient tensors are left untouched.
GGML_V3_API void ggml_v3_build_backward_expand(struct ggml_v3_context * ctx, struct ggml_v3_cgraph * gf,
                                               struct ggml_v3_cgraph * gb, bool keep);
// The same gradients, but the backward nodes recompute every forward
// intermediate other than the checkpoints; gb_tmp is scratch of at least
// the backward graph's capacity.
GGML_V3_API void ggml_v3_build_backward_gradient_checkpointing(struct ggml_v3_context * ctx, struct ggml_v3_cgraph * gf,
                                                               struct ggml_v3_cgraph * gb, struct ggml_v3_cgraph * gb_tmp,
                                                               struct ggml_v3_tensor ** checkpoints, int n_checkpoints);

// Minimising a one-element tensor over the tensors marked with
// ggml_v3_set_param, with Adam or L-BFGS.
enum ggml_v3_opt_type {
    GGML_V3_OPT_ADAM  = 0,
    GGML_V3_OPT_LBFGS = 1,
};

enum ggml_v3_linesearch {
    GGML_V3_LINESEARCH_BACKTRACKING_ARMIJO       = 0,
    GGML_V3_LINESEARCH_BACKTRACKING_WOLFE        = 1,
    GGML_V3_LINESEARCH_BACKTRACKING_STRONG_WOLFE = 2,
};

enum ggml_v3_opt_result {
    GGML_V3_OPT_OK               = 0,
    GGML_V3_OPT_DID_NOT_CONVERGE = 1,
    GGML_V3_OPT_NO_CONTEXT       = 2, // no context, or no room in one for the run's objects
    GGML_V3_OPT_INVALID_WOLFE    = 3,
    GGML_V3_OPT_CANCEL           = 5,

    GGML_V3_LINESEARCH_FAIL               = -128, // not a descent direction
    GGML_V3_LINESEARCH_MINIMUM_STEP       = -127,
    GGML_V3_LINESEARCH_MAXIMUM_STEP       = -126,
    GGML_V3_LINESEARCH_MAXIMUM_ITERATIONS = -125,
    GGML_V3_LINESEARCH_INVALID_PARAMETERS = -124,
};

// Called before every evaluation of the graph; may change the schedule
// value (Adam's learning-rate multiplier) and may set *cancel.
typedef void (*ggml_v3_opt_callback)(void * data, int accum_step, float * schedule, bool * cancel);

struct ggml_v3_opt_params {
    enum ggml_v3_opt_type type;

    size_t graph_size; // node capacity of the graphs ggml_v3_opt_resume builds

    int n_threads;

    // delta-based convergence: stop when the loss changed by less than
    // past_delta (relative) over the last past_window iterations; 0 disables
    int   past_window;
    float past_delta;

    // stop after this many iterations without a new best loss; 0 disables
    int max_no_improvement;

    bool print_forward_graph;  // print and write "opt-forward.dot" after a run
    bool print_backward_graph; // print and write "opt-backward.dot" after a run

    int n_accum_steps; // evaluations averaged per step (below 1: 1)

    struct {
        int   n_iter;
        float schedule;       // learning-rate and decay multiplier
        float weight_decay;   // 0 disables
        int   decay_min_dims; // decay only parameters of at least this many dimensions
        float alpha;          // learning rate
        float beta1;
        float beta2;
        float eps;       // denominator epsilon
        float loss_eps;  // relative loss-change convergence threshold
        float grad_eps;  // stored, not used
        float grad_clip; // gradient-norm clipping; 0 disables
    } adam;

    struct {
        int   m;               // stored correction pairs
        int   n_iter;          // iterations per call; 0 unlimited
        int   max_line_search; // trials per line search
        float eps;             // gradient-norm convergence threshold
        float ftol;            // sufficient-decrease coefficient
        float wolfe;           // curvature coefficient
        float min_step;
        float max_step;
        enum ggml_v3_linesearch line_search;
    } lbfgs;
};

// Optimizer state, owned by the caller; a later call resumes where the last
// one stopped.
struct ggml_v3_opt_context {
    struct ggml_v3_context * ctx;
    struct ggml_v3_opt_params params;

    int     iter;
    int64_t nx; // parameter elements

    bool just_initialized;

    float loss_before;
    float loss_after;

    struct {
        struct ggml_v3_tensor * g;           // accumulated gradient
        struct ggml_v3_tensor * m;           // first moment
        struct ggml_v3_tensor * v;           // second moment
        struct ggml_v3_tensor * past_losses; // past loss values
        float best_loss;
        float prev_loss;
        int   n_no_improvement;
    } adam;

    struct {
        struct ggml_v3_tensor * x;           // position
        struct ggml_v3_tensor * xp;          // previous position
        struct ggml_v3_tensor * g;           // gradient
        struct ggml_v3_tensor * gp;          // previous gradient
        struct ggml_v3_tensor * d;           // search direction
        struct ggml_v3_tensor * past_losses; // past loss values
        struct ggml_v3_tensor * mem_alpha;   // alpha of each stored pair
        struct ggml_v3_tensor * mem_ys;      // y.s of each stored pair
        struct ggml_v3_tensor * mem_s;       // stored s vectors, one row per pair
        struct ggml_v3_tensor * mem_y;       // stored y vectors, one row per pair
        float best_loss;
        float step;
        int   j;
        int   k;
        int   end;
        int   n_no_improvement;
    } lbfgs;
};

GGML_V3_API struct ggml_v3_opt_params ggml_v3_opt_default_params(enum ggml_v3_opt_type type);

// ctx NULL: the optimizer creates a context of its own for its tensors.
GGML_V3_API void ggml_v3_opt_init(struct ggml_v3_context * ctx, struct ggml_v3_opt_context * opt,
                                  struct ggml_v3_opt_params params, int64_t nx);

// One run with a temporary optimizer state; ctx NULL: a 16 MiB context of
// its own.
GGML_V3_API enum ggml_v3_opt_result ggml_v3_opt(struct ggml_v3_context * ctx, struct ggml_v3_opt_params params,
                                                struct ggml_v3_tensor * f);

// Builds the forward and backward graphs of f in ctx and runs once.
GGML_V3_API enum ggml_v3_opt_result ggml_v3_opt_resume(struct ggml_v3_context * ctx, struct ggml_v3_opt_context * opt,
                                                       struct ggml_v3_tensor * f);

// Runs once on graphs the caller built (gb from ggml_v3_build_backward_expand).
GGML_V3_API enum ggml_v3_opt_result ggml_v3_opt_resume_g(struct ggml_v3_context * ctx, struct ggml_v3_opt_context * opt,
                                                         struct ggml_v3_tensor * f, struct ggml_v3_cgraph * gf,
                                                         struct ggml_v3_cgraph * gb, ggml_v3_opt_callback callback,
                                                         void * callback_data);

#ifdef __cplusplus
}
#endif
