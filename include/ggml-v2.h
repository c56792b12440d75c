#pragma once

// Public interface of the second-generation tensor library (ggml_v2_*,
// GGML_V2_*), on which the older GPT-family, RWKV and LLaMA runtimes of that
// generation build and compute their graphs: element types, contexts over a
// bump pool with scratch buffers, tensors and element access, half
// precision, the lazy operation constructors, fixed-size graphs with their
// multi-threaded compute, clocks, the build's feature queries and the layout
// switch of the 4-bit and 5-bit blocks. The numbers and record layouts are
// those that files and callers of that generation rely on.
// C-compatible; everything declared here is exported from liblantern.so.

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#define GGML_V2_API __attribute__((visibility("default")))

#define GGML_V2_MAX_DIMS     4
#define GGML_V2_MAX_NODES    4096
#define GGML_V2_MAX_PARAMS   256
#define GGML_V2_MAX_CONTEXTS 64
#define GGML_V2_MAX_OPT      4
#define GGML_V2_MAX_NAME     32
#define GGML_V2_DEFAULT_N_THREADS 4
#define GGML_V2_MEM_ALIGN    16
#define GGML_V2_OBJECT_SIZE  32

typedef uint16_t ggml_v2_fp16_t;

enum ggml_v2_type {
    GGML_V2_TYPE_F32   = 0,
    GGML_V2_TYPE_F16   = 1,
    GGML_V2_TYPE_Q4_0  = 2,
    GGML_V2_TYPE_Q4_1  = 3,
    GGML_V2_TYPE_Q4_2  = 4,
    GGML_V2_TYPE_Q4_3  = 5,
    GGML_V2_TYPE_Q5_0  = 6,
    GGML_V2_TYPE_Q5_1  = 7,
    GGML_V2_TYPE_Q8_0  = 8,
    GGML_V2_TYPE_Q8_1  = 9,
    GGML_V2_TYPE_I8    = 10,
    GGML_V2_TYPE_I16   = 11,
    GGML_V2_TYPE_I32   = 12,
    GGML_V2_TYPE_Q8_1B = 13,
    GGML_V2_TYPE_COUNT = 14,
};

enum ggml_v2_backend {
    GGML_V2_BACKEND_CPU = 0,
    GGML_V2_BACKEND_GPU = 1,
};

// The operation vocabulary; the numbers are fixed.
enum ggml_v2_op {
    GGML_V2_OP_NONE = 0,

    GGML_V2_OP_DUP,
    GGML_V2_OP_ADD,
    GGML_V2_OP_ADD1,
    GGML_V2_OP_ACC,
    GGML_V2_OP_SUB,
    GGML_V2_OP_MUL,
    GGML_V2_OP_DIV,
    GGML_V2_OP_SQR,
    GGML_V2_OP_SQRT,
    GGML_V2_OP_LOG,
    GGML_V2_OP_SUM,
    GGML_V2_OP_SUM_ROWS,
    GGML_V2_OP_MEAN,
    GGML_V2_OP_REPEAT,
    GGML_V2_OP_ABS,
    GGML_V2_OP_SGN,
    GGML_V2_OP_NEG,
    GGML_V2_OP_STEP,
    GGML_V2_OP_RELU,
    GGML_V2_OP_GELU,
    GGML_V2_OP_SILU,
    GGML_V2_OP_SILU_BACK,
    GGML_V2_OP_NORM,
    GGML_V2_OP_RMS_NORM,
    GGML_V2_OP_RMS_NORM_BACK,

    GGML_V2_OP_MUL_MAT,

    GGML_V2_OP_SCALE,
    GGML_V2_OP_SET,
    GGML_V2_OP_CPY,
    GGML_V2_OP_CONT,
    GGML_V2_OP_RESHAPE,
    GGML_V2_OP_VIEW,
    GGML_V2_OP_PERMUTE,
    GGML_V2_OP_TRANSPOSE,
    GGML_V2_OP_GET_ROWS,
    GGML_V2_OP_GET_ROWS_BACK,
    GGML_V2_OP_DIAG,
    GGML_V2_OP_DIAG_MASK_INF,
    GGML_V2_OP_DIAG_MASK_ZERO,
    GGML_V2_OP_SOFT_MAX,
    GGML_V2_OP_ROPE,
    GGML_V2_OP_ROPE_BACK,
    GGML_V2_OP_ALIBI,
    GGML_V2_OP_CONV_1D_1S,
    GGML_V2_OP_CONV_1D_2S,

    GGML_V2_OP_FLASH_ATTN,
    GGML_V2_OP_FLASH_FF,

    GGML_V2_OP_MAP_UNARY,
    GGML_V2_OP_MAP_BINARY,

    GGML_V2_OP_COUNT,
};

// One header before every object of a pool (GGML_V2_OBJECT_SIZE bytes).
struct ggml_v2_object {
    size_t offs; // payload offset from the pool start
    size_t size; // payload bytes
    struct ggml_v2_object * next;
    char padding[8];
};

// The tensor record: 224 bytes of pool.
struct ggml_v2_tensor {
    enum ggml_v2_type type;
    enum ggml_v2_backend backend;

    int     n_dims;
    int64_t ne[GGML_V2_MAX_DIMS]; // elements per dimension
    size_t  nb[GGML_V2_MAX_DIMS]; // byte strides

    enum ggml_v2_op op;

    bool is_param;

    struct ggml_v2_tensor * grad;
    struct ggml_v2_tensor * src0;
    struct ggml_v2_tensor * src1;
    struct ggml_v2_tensor * opt[GGML_V2_MAX_OPT];

    int n_tasks; // set by graph compute

    int     perf_runs;
    int64_t perf_cycles;
    int64_t perf_time_us;

    void * data;

    char name[GGML_V2_MAX_NAME];

    // a view with a gradient keeps its byte offset here, a permutation with
    // a gradient its four axes
    char view_info[16];
};

struct ggml_v2_context;

// A fixed-size computation graph, passed by value.
struct ggml_v2_cgraph {
    int n_nodes;
    int n_leafs;
    int n_threads;

    size_t work_size;
    struct ggml_v2_tensor * work;

    struct ggml_v2_tensor * nodes[GGML_V2_MAX_NODES];
    struct ggml_v2_tensor * grads[GGML_V2_MAX_NODES];
    struct ggml_v2_tensor * leafs[GGML_V2_MAX_NODES];

    int     perf_runs;
    int64_t perf_cycles;
    int64_t perf_time_us;
};

struct ggml_v2_scratch {
    size_t offs;
    size_t size;
    void * data; // NULL: no scratch
};

struct ggml_v2_init_params {
    size_t mem_size;   // bytes of the pool
    void * mem_buffer; // caller memory for the pool (16-byte aligned), or NULL to allocate one
    bool   no_alloc;   // new tensors get no data storage
};

enum ggml_v2_task_type {
    GGML_V2_TASK_INIT = 0,
    GGML_V2_TASK_COMPUTE,
    GGML_V2_TASK_FINALIZE,
};

// What every kernel receives for one phase of one node.
struct ggml_v2_compute_params {
    enum ggml_v2_task_type type;
    int ith, nth;
    size_t wsize; // bytes of the shared work buffer
    void * wdata;
};

typedef void (*ggml_v2_unary_op_f32_t)(const int, float *, const float *);
typedef void (*ggml_v2_binary_op_f32_t)(const int, float *, const float *, const float *);

#ifdef __cplusplus
extern "C" {
#endif

// The layout switch of the block types: 1 the new nibble order, 0 the legacy
// one. Written only through SetQuantsUnshuffled (its low byte).
GGML_V2_API extern char quants_unshuffled;
GGML_V2_API void SetQuantsUnshuffled(int unshuffled);
GGML_V2_API int  GetQuantsUnshuffled(void);

// Half-precision tables, filled by the first ggml_v2_init of the process.
GGML_V2_API extern float ggml_v2_table_f32_f16[1 << 16];
GGML_V2_API extern ggml_v2_fp16_t ggml_v2_table_gelu_f16[1 << 16];
GGML_V2_API extern ggml_v2_fp16_t ggml_v2_table_silu_f16[1 << 16];
GGML_V2_API extern ggml_v2_fp16_t ggml_v2_table_exp_f16[1 << 16];

GGML_V2_API float ggml_v2_fp16_to_fp32(ggml_v2_fp16_t x);
GGML_V2_API ggml_v2_fp16_t ggml_v2_fp32_to_fp16(float x);
GGML_V2_API void ggml_v2_fp16_to_fp32_row(const ggml_v2_fp16_t * x, float * y, size_t n);
GGML_V2_API void ggml_v2_fp32_to_fp16_row(const float * x, ggml_v2_fp16_t * y, size_t n);

GGML_V2_API void    ggml_v2_time_init(void);
GGML_V2_API int64_t ggml_v2_time_ms(void);
GGML_V2_API int64_t ggml_v2_time_us(void);
GGML_V2_API int64_t ggml_v2_cycles(void);
GGML_V2_API int64_t ggml_v2_cycles_per_ms(void);

GGML_V2_API void ggml_v2_print_object(const struct ggml_v2_object * obj);
GGML_V2_API void ggml_v2_print_objects(const struct ggml_v2_context * ctx);

GGML_V2_API int64_t ggml_v2_nelements(const struct ggml_v2_tensor * tensor);
GGML_V2_API int     ggml_v2_nrows(const struct ggml_v2_tensor * tensor);
GGML_V2_API size_t  ggml_v2_nbytes(const struct ggml_v2_tensor * tensor);

GGML_V2_API int    ggml_v2_blck_size(enum ggml_v2_type type);
GGML_V2_API size_t ggml_v2_type_size(enum ggml_v2_type type);
GGML_V2_API float  ggml_v2_type_sizef(enum ggml_v2_type type);

GGML_V2_API const char * ggml_v2_type_name(enum ggml_v2_type type);
GGML_V2_API size_t ggml_v2_element_size(const struct ggml_v2_tensor * tensor);
GGML_V2_API bool   ggml_v2_is_quantized(enum ggml_v2_type type);
// GGML_V2_TYPE_COUNT for a file-type code without a type
GGML_V2_API enum ggml_v2_type ggml_v2_ftype_to_ggml_v2_type(int ftype);

GGML_V2_API bool ggml_v2_is_contiguous(const struct ggml_v2_tensor * tensor);
GGML_V2_API bool ggml_v2_are_same_shape(const struct ggml_v2_tensor * t0, const struct ggml_v2_tensor * t1);
GGML_V2_API bool ggml_v2_is_scalar(const struct ggml_v2_tensor * tensor);

// NULL when all 64 slots are taken or the pool cannot be allocated.
GGML_V2_API struct ggml_v2_context * ggml_v2_init(struct ggml_v2_init_params params);
GGML_V2_API void ggml_v2_free(struct ggml_v2_context * ctx);

GGML_V2_API size_t ggml_v2_used_mem(const struct ggml_v2_context * ctx);
GGML_V2_API size_t ggml_v2_set_scratch(struct ggml_v2_context * ctx, struct ggml_v2_scratch scratch);
GGML_V2_API void ggml_v2_scratch_save(struct ggml_v2_context * ctx);
GGML_V2_API void ggml_v2_scratch_load(struct ggml_v2_context * ctx);

// NULL, after the pool or scratch message on standard output, when the
// tensor does not fit.
GGML_V2_API struct ggml_v2_tensor * ggml_v2_new_tensor_impl(struct ggml_v2_context * ctx, enum ggml_v2_type type,
                                                            int n_dims, const int64_t * ne, void * data);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_new_tensor(struct ggml_v2_context * ctx, enum ggml_v2_type type,
                                                       int n_dims, const int64_t * ne);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_new_tensor_1d(struct ggml_v2_context * ctx, enum ggml_v2_type type,
                                                          int64_t ne0);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_new_tensor_2d(struct ggml_v2_context * ctx, enum ggml_v2_type type,
                                                          int64_t ne0, int64_t ne1);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_new_tensor_3d(struct ggml_v2_context * ctx, enum ggml_v2_type type,
                                                          int64_t ne0, int64_t ne1, int64_t ne2);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_new_tensor_4d(struct ggml_v2_context * ctx, enum ggml_v2_type type,
                                                          int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3);

GGML_V2_API struct ggml_v2_tensor * ggml_v2_new_i32(struct ggml_v2_context * ctx, int32_t value);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_new_f32(struct ggml_v2_context * ctx, float value);

GGML_V2_API struct ggml_v2_tensor * ggml_v2_dup_tensor(struct ggml_v2_context * ctx, const struct ggml_v2_tensor * src);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_view_tensor(struct ggml_v2_context * ctx, const struct ggml_v2_tensor * src);

GGML_V2_API struct ggml_v2_tensor * ggml_v2_set_zero(struct ggml_v2_tensor * tensor);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_set_i32(struct ggml_v2_tensor * tensor, int32_t value);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_set_f32(struct ggml_v2_tensor * tensor, float value);

GGML_V2_API int32_t ggml_v2_get_i32_1d(const struct ggml_v2_tensor * tensor, int i);
GGML_V2_API void    ggml_v2_set_i32_1d(const struct ggml_v2_tensor * tensor, int i, int32_t value);
GGML_V2_API float   ggml_v2_get_f32_1d(const struct ggml_v2_tensor * tensor, int i);
GGML_V2_API void    ggml_v2_set_f32_1d(const struct ggml_v2_tensor * tensor, int i, float value);

GGML_V2_API void *  ggml_v2_get_data(const struct ggml_v2_tensor * tensor);
GGML_V2_API float * ggml_v2_get_data_f32(const struct ggml_v2_tensor * tensor);

GGML_V2_API const char * ggml_v2_get_name(const struct ggml_v2_tensor * tensor);
GGML_V2_API char * ggml_v2_set_name(struct ggml_v2_tensor * tensor, const char * name);

// Operations: each records its operation and operands in a new tensor and
// computes nothing (graph compute does).
GGML_V2_API struct ggml_v2_tensor * ggml_v2_dup(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_dup_inplace(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_add(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                struct ggml_v2_tensor * b);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_add_inplace(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                        struct ggml_v2_tensor * b);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_add1(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                 struct ggml_v2_tensor * b);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_add1_inplace(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                         struct ggml_v2_tensor * b);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_acc(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                struct ggml_v2_tensor * b, size_t nb1, size_t nb2, size_t nb3,
                                                size_t offset);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_acc_inplace(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                        struct ggml_v2_tensor * b, size_t nb1, size_t nb2,
                                                        size_t nb3, size_t offset);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_sub(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                struct ggml_v2_tensor * b);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_sub_inplace(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                        struct ggml_v2_tensor * b);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_mul(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                struct ggml_v2_tensor * b);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_mul_inplace(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                        struct ggml_v2_tensor * b);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_div(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                struct ggml_v2_tensor * b);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_div_inplace(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                        struct ggml_v2_tensor * b);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_sqr(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_sqr_inplace(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_sqrt(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_sqrt_inplace(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_log(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_log_inplace(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_sum(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_sum_rows(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_mean(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_repeat(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                   struct ggml_v2_tensor * b);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_abs(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_abs_inplace(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_sgn(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_sgn_inplace(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_neg(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_neg_inplace(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_step(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_step_inplace(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_relu(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_relu_inplace(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_gelu(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_gelu_inplace(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_silu(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_silu_inplace(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_silu_back(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                      struct ggml_v2_tensor * b);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_norm(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_norm_inplace(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_rms_norm(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_rms_norm_inplace(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_rms_norm_back(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                          struct ggml_v2_tensor * b);
// A {ne0, ne1} weight a and an input b of rows b->ne[0] = a->ne[0] give the
// F32 {a->ne[1], b->ne[1]} product.
GGML_V2_API struct ggml_v2_tensor * ggml_v2_mul_mat(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                    struct ggml_v2_tensor * b);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_scale(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                  struct ggml_v2_tensor * b);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_scale_inplace(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                          struct ggml_v2_tensor * b);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_set(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                struct ggml_v2_tensor * b, size_t nb1, size_t nb2, size_t nb3,
                                                size_t offset);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_set_inplace(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                        struct ggml_v2_tensor * b, size_t nb1, size_t nb2,
                                                        size_t nb3, size_t offset);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_set_1d(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                   struct ggml_v2_tensor * b, size_t offset);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_set_1d_inplace(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                           struct ggml_v2_tensor * b, size_t offset);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_set_2d(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                   struct ggml_v2_tensor * b, size_t nb1, size_t offset);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_set_2d_inplace(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                           struct ggml_v2_tensor * b, size_t nb1, size_t offset);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_cpy(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                struct ggml_v2_tensor * b);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_cpy_inplace(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                        struct ggml_v2_tensor * b);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_cont(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_cont_inplace(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_reshape(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                    struct ggml_v2_tensor * b);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_reshape_1d(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                       int64_t ne0);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_reshape_2d(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                       int64_t ne0, int64_t ne1);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_reshape_3d(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                       int64_t ne0, int64_t ne1, int64_t ne2);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_reshape_4d(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                       int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_view_1d(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                    int64_t ne0, size_t offset);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_view_2d(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                    int64_t ne0, int64_t ne1, size_t nb1, size_t offset);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_view_3d(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                    int64_t ne0, int64_t ne1, int64_t ne2, size_t nb1, size_t nb2,
                                                    size_t offset);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_view_4d(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                    int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3, size_t nb1,
                                                    size_t nb2, size_t nb3, size_t offset);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_permute(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                    int axis0, int axis1, int axis2, int axis3);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_transpose(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_get_rows(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                     struct ggml_v2_tensor * b);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_get_rows_back(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                          struct ggml_v2_tensor * b, struct ggml_v2_tensor * c);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_diag(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_diag_mask_inf(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                          int n_past);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_diag_mask_inf_inplace(struct ggml_v2_context * ctx,
                                                                  struct ggml_v2_tensor * a, int n_past);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_diag_mask_zero(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                           int n_past);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_diag_mask_zero_inplace(struct ggml_v2_context * ctx,
                                                                   struct ggml_v2_tensor * a, int n_past);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_soft_max(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_soft_max_inplace(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a);
// mode bit 0: skip the positions below n_past; bit 1: NeoX pairing. The
// first n_dims values of each row (or head) are rotated.
GGML_V2_API struct ggml_v2_tensor * ggml_v2_rope(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, int n_past,
                                                 int n_dims, int mode);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_rope_inplace(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                         int n_past, int n_dims, int mode);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_rope_back(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                      int n_past, int n_dims, int mode);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_alibi(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, int n_past,
                                                  int n_head);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_conv_1d_1s(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                       struct ggml_v2_tensor * b);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_conv_1d_2s(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                       struct ggml_v2_tensor * b);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_flash_attn(struct ggml_v2_context * ctx, struct ggml_v2_tensor * q,
                                                       struct ggml_v2_tensor * k, struct ggml_v2_tensor * v,
                                                       bool masked);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_flash_ff(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                     struct ggml_v2_tensor * b0, struct ggml_v2_tensor * b1,
                                                     struct ggml_v2_tensor * c0, struct ggml_v2_tensor * c1);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_map_unary_f32(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                          ggml_v2_unary_op_f32_t fun);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_map_unary_inplace_f32(struct ggml_v2_context * ctx,
                                                                  struct ggml_v2_tensor * a,
                                                                  ggml_v2_unary_op_f32_t fun);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_map_binary_f32(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                           struct ggml_v2_tensor * b, ggml_v2_binary_op_f32_t fun);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_map_binary_inplace_f32(struct ggml_v2_context * ctx,
                                                                   struct ggml_v2_tensor * a,
                                                                   struct ggml_v2_tensor * b,
                                                                   ggml_v2_binary_op_f32_t fun);

GGML_V2_API void ggml_v2_set_param(struct ggml_v2_context * ctx, struct ggml_v2_tensor * tensor);

// Graphs.
GGML_V2_API void ggml_v2_build_forward_expand(struct ggml_v2_cgraph * cgraph, struct ggml_v2_tensor * tensor);
GGML_V2_API struct ggml_v2_cgraph ggml_v2_build_forward(struct ggml_v2_tensor * tensor);
// The graph of gf followed by the gradients of its last node with respect
// to every parameter, built in ctx (nothing computed). With keep, gf's
// gradient-carrying nodes first get fresh gradient tensors (listed in gf's
// grads) and the accumulations are in place.
GGML_V2_API struct ggml_v2_cgraph ggml_v2_build_backward(struct ggml_v2_context * ctx, struct ggml_v2_cgraph * gf,
                                                          bool keep);

// Optimizers: minimise the scalar f over the tensors marked with
// ggml_v2_set_param, with Adam or with L-BFGS and a backtracking line
// search; each evaluation computes the backward graph on n_threads
// threads. At most GGML_V2_MAX_PARAMS parameter tensors.
enum ggml_v2_opt_type {
    GGML_V2_OPT_ADAM  = 0,
    GGML_V2_OPT_LBFGS = 1,
};

enum ggml_v2_line_search {
    GGML_V2_LINE_SEARCH_ARMIJO       = 0,
    GGML_V2_LINE_SEARCH_WOLFE        = 1,
    GGML_V2_LINE_SEARCH_STRONG_WOLFE = 2, // accepted like WOLFE
};

enum ggml_v2_opt_result {
    GGML_V2_OPT_OK              = 0,
    GGML_V2_OPT_NOT_CONVERGED   = 1,
    GGML_V2_OPT_NO_CONTEXT      = 2, // no context, or no room in it for the working vectors
    GGML_V2_OPT_BAD_CURVATURE   = 3,

    GGML_V2_LINE_SEARCH_NOT_DESCENT      = -128,
    GGML_V2_LINE_SEARCH_STEP_TOO_SMALL   = -127,
    GGML_V2_LINE_SEARCH_STEP_TOO_LARGE   = -126,
    GGML_V2_LINE_SEARCH_TOO_MANY_TRIALS  = -125,
    GGML_V2_LINE_SEARCH_BAD_STEP         = -124,
};

struct ggml_v2_opt_params {
    enum ggml_v2_opt_type type;

    int n_threads;

    // the relative decrease over the last delta_window costs (0: off)
    int   delta_window;
    float delta;

    // consecutive iterations without a new best cost (0: off)
    int no_improvement_limit;

    // list and draw the graphs after the run ("opt-forward.dot",
    // "opt-backward.dot" in the working directory)
    bool dump_forward_graph;
    bool dump_backward_graph;

    struct {
        int   iterations;
        float alpha;
        float beta1;
        float beta2;
        float epsilon;
        float cost_tolerance;
        float gradient_tolerance; // kept, not read
    } adam;

    struct {
        int   memory; // correction pairs, at least 1
        int   iterations; // 0: no limit
        int   max_line_search;
        float epsilon;
        float sufficient_decrease;
        float curvature;
        float min_step;
        float max_step;
        enum ggml_v2_line_search line_search;
    } lbfgs;
};

// The defaults of a method (another type: the common fields and zeros).
GGML_V2_API struct ggml_v2_opt_params ggml_v2_opt_default_params(enum ggml_v2_opt_type type);
// ctx may be NULL (a 16 MiB context of its own, freed before returning).
// The parameters hold the last point the method wrote.
GGML_V2_API enum ggml_v2_opt_result ggml_v2_opt(struct ggml_v2_context * ctx, struct ggml_v2_opt_params params,
                                               struct ggml_v2_tensor * f);
GGML_V2_API void ggml_v2_graph_compute(struct ggml_v2_context * ctx, struct ggml_v2_cgraph * cgraph);
GGML_V2_API void ggml_v2_graph_reset(struct ggml_v2_cgraph * cgraph);
GGML_V2_API void ggml_v2_graph_print(const struct ggml_v2_cgraph * cgraph);
// The graph gb in Graphviz form; gf (may be NULL) colours its gradient nodes.
// A file that cannot be opened gives a message and no file.
GGML_V2_API void ggml_v2_graph_dump_dot(const struct ggml_v2_cgraph * gb, const struct ggml_v2_cgraph * gf,
                                        const char * filename);

// The row routines of one block type in one nibble layout: dequantize k
// values, quantize k values (inside graphs; the file quantizers' reference
// form), quantize k values into the partner type vec_dot_type, and the dot
// product of n values of a row of this type with a partner row. k and n are
// multiples of the block size. Absent routines are NULL.
typedef void (*ggml_v2_dequantize_row_t)(const void * x, float * y, int k);
typedef void (*ggml_v2_quantize_row_t)(const float * x, void * y, int k);
typedef void (*ggml_v2_vec_dot_t)(const int n, float * s, const void * x, const void * y);

typedef struct {
    ggml_v2_dequantize_row_t dequantize_row;
    ggml_v2_quantize_row_t   quantize_row;
    ggml_v2_quantize_row_t   quantize_row_reference;
    ggml_v2_quantize_row_t   quantize_row_dot;
    ggml_v2_vec_dot_t        vec_dot;
    enum ggml_v2_type        vec_dot_type;
} ggml_v2_quantize_fns_t;

// The new-layout record of type i, whatever the layout switch says; i
// beyond the last type stops the process.
GGML_V2_API ggml_v2_quantize_fns_t ggml_v2_internal_get_quantize_fn(size_t i);

// File quantizers: n floats in rows of k values (k a multiple of the block
// size, n of k: otherwise the process stops) to blocks back to back, every
// quant counted into hist[16] (added to, never cleared; null: no
// histogram). They return the bytes written. The plain names write the new
// nibble layout, the _v2 names the legacy one; q8_0 is the same in both.
GGML_V2_API size_t ggml_v2_quantize_q4_0(const float * src, void * dst, int n, int k, int64_t * hist);
GGML_V2_API size_t ggml_v2_quantize_q4_1(const float * src, void * dst, int n, int k, int64_t * hist);
GGML_V2_API size_t ggml_v2_quantize_q5_0(const float * src, void * dst, int n, int k, int64_t * hist);
GGML_V2_API size_t ggml_v2_quantize_q5_1(const float * src, void * dst, int n, int k, int64_t * hist);
GGML_V2_API size_t ggml_v2_quantize_q8_0(const float * src, void * dst, int n, int k, int64_t * hist);
GGML_V2_API size_t ggml_v2_quantize_q4_0_v2(const float * src, void * dst, int n, int k, int64_t * hist);
GGML_V2_API size_t ggml_v2_quantize_q4_1_v2(const float * src, void * dst, int n, int k, int64_t * hist);
GGML_V2_API size_t ggml_v2_quantize_q4_2_v2(const float * src, void * dst, int n, int k, int64_t * hist);
GGML_V2_API size_t ggml_v2_quantize_q4_3_v2(const float * src, void * dst, int n, int k, int64_t * hist);
GGML_V2_API size_t ggml_v2_quantize_q5_0_v2(const float * src, void * dst, int n, int k, int64_t * hist);
GGML_V2_API size_t ggml_v2_quantize_q5_1_v2(const float * src, void * dst, int n, int k, int64_t * hist);
GGML_V2_API size_t ggml_v2_quantize_q8_0_v2(const float * src, void * dst, int n, int k, int64_t * hist);
// The n floats from element start of src as one row, written from block
// start / (block size) of dst: the new layout (q4_0, q4_1, q5_0, q5_1, q8_0)
// or, for _v2, the legacy one (those and q4_2, q4_3). start must be a
// multiple of the block size; another type writes nothing and returns 0.
GGML_V2_API size_t ggml_v2_quantize_chunk(enum ggml_v2_type type, const float * src, void * dst, int start, int n,
                                          int64_t * hist);
GGML_V2_API size_t ggml_v2_quantize_chunk_v2(enum ggml_v2_type type, const float * src, void * dst, int start,
                                             int n, int64_t * hist);

// What the library was built for: fixed at build time.
GGML_V2_API int ggml_v2_cpu_has_avx(void);
GGML_V2_API int ggml_v2_cpu_has_avx2(void);
GGML_V2_API int ggml_v2_cpu_has_avx512(void);
GGML_V2_API int ggml_v2_cpu_has_avx512_vbmi(void);
GGML_V2_API int ggml_v2_cpu_has_avx512_vnni(void);
GGML_V2_API int ggml_v2_cpu_has_fma(void);
GGML_V2_API int ggml_v2_cpu_has_neon(void);
GGML_V2_API int ggml_v2_cpu_has_arm_fma(void);
GGML_V2_API int ggml_v2_cpu_has_f16c(void);
GGML_V2_API int ggml_v2_cpu_has_fp16_va(void);
GGML_V2_API int ggml_v2_cpu_has_wasm_simd(void);
GGML_V2_API int ggml_v2_cpu_has_blas(void);
GGML_V2_API int ggml_v2_cpu_has_cublas(void);
GGML_V2_API int ggml_v2_cpu_has_clblast(void);
GGML_V2_API int ggml_v2_cpu_has_gpublas(void);
GGML_V2_API int ggml_v2_cpu_has_sse3(void);
GGML_V2_API int ggml_v2_cpu_has_vsx(void);

#ifdef __cplusplus
}
#endif
