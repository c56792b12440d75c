#pragma once

// Public interface of the first-generation tensor library (ggml_v1_*,
// GGML_V1_*), on which the oldest GPT-J and GPT-2 runtimes size, create
// and fill their contexts: element types (numbered as that generation's
// files number them), contexts over a bump pool with a scratch buffer,
// tensors with 32-bit extents, element access, half precision, clocks and
// the build's feature queries. The numbers and record layouts are those
// that files and callers of that generation rely on.
// C-compatible; everything declared here is exported from liblantern.so.

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#define GGML_V1_API __attribute__((visibility("default")))

#define GGML_V1_MAX_DIMS     4
#define GGML_V1_MAX_NODES    4096
#define GGML_V1_MAX_PARAMS   16
#define GGML_V1_MAX_CONTEXTS 64
#define GGML_V1_MAX_OPT      4
#define GGML_V1_MEM_ALIGN    16
#define GGML_V1_OBJECT_SIZE  32

typedef uint16_t ggml_v1_fp16_t;

enum ggml_v1_type {
    GGML_V1_TYPE_Q4_0  = 0,
    GGML_V1_TYPE_Q4_1  = 1,
    GGML_V1_TYPE_I8    = 2,
    GGML_V1_TYPE_I16   = 3,
    GGML_V1_TYPE_I32   = 4,
    GGML_V1_TYPE_F16   = 5,
    GGML_V1_TYPE_F32   = 6,
    GGML_V1_TYPE_COUNT = 7,
};

// The operation vocabulary; the numbers are fixed.
enum ggml_v1_op {
    GGML_V1_OP_NONE = 0,
    GGML_V1_OP_DUP,
    GGML_V1_OP_ADD,
    GGML_V1_OP_SUB,
    GGML_V1_OP_MUL,
    GGML_V1_OP_DIV,
    GGML_V1_OP_SQR,
    GGML_V1_OP_SQRT,
    GGML_V1_OP_SUM,
    GGML_V1_OP_MEAN,
    GGML_V1_OP_REPEAT,
    GGML_V1_OP_ABS,
    GGML_V1_OP_SGN,
    GGML_V1_OP_NEG,
    GGML_V1_OP_STEP,
    GGML_V1_OP_RELU,
    GGML_V1_OP_GELU,
    GGML_V1_OP_NORM,
    GGML_V1_OP_MUL_MAT,
    GGML_V1_OP_SCALE,
    GGML_V1_OP_CPY,
    GGML_V1_OP_RESHAPE,
    GGML_V1_OP_VIEW,
    GGML_V1_OP_PERMUTE,
    GGML_V1_OP_TRANSPOSE,
    GGML_V1_OP_GET_ROWS,
    GGML_V1_OP_DIAG_MASK_INF,
    GGML_V1_OP_SOFT_MAX,
    GGML_V1_OP_ROPE,
    GGML_V1_OP_CONV_1D_1S,
    GGML_V1_OP_CONV_1D_2S,
    GGML_V1_OP_FLASH_ATTN,
    GGML_V1_OP_FLASH_FF,

    GGML_V1_OP_COUNT,
};

// One header before every object of a pool (GGML_V1_OBJECT_SIZE bytes).
struct ggml_v1_object {
    size_t offs; // payload offset from the pool start
    size_t size; // payload bytes
    struct ggml_v1_object * next;
    char padding[8];
};

// The tensor record: a multiple of GGML_V1_MEM_ALIGN bytes of pool (160).
struct ggml_v1_tensor {
    enum ggml_v1_type type;

    int     n_dims;
    int32_t ne[GGML_V1_MAX_DIMS]; // elements per dimension
    size_t  nb[GGML_V1_MAX_DIMS]; // byte strides

    enum ggml_v1_op op;

    bool is_param;

    struct ggml_v1_tensor * grad;
    struct ggml_v1_tensor * src0;
    struct ggml_v1_tensor * src1;
    struct ggml_v1_tensor * opt[GGML_V1_MAX_OPT];

    int n_tasks; // set by graph compute

    int     perf_runs;
    int64_t perf_cycles;
    int64_t perf_time_us;

    void * data;
    char padding[8];
};

struct ggml_v1_context;

struct ggml_v1_scratch {
    size_t offs;
    size_t size;
    void * data; // NULL: no scratch
};

struct ggml_v1_init_params {
    size_t mem_size;   // bytes of the pool
    void * mem_buffer; // caller memory for the pool, or NULL to allocate one
};

// A fixed graph: operation results in dependency order (nodes) and the
// data tensors they read (leafs). n_threads 0 or less computes with 8.
struct ggml_v1_cgraph {
    int n_nodes;
    int n_leafs;
    int n_threads;

    size_t work_size;
    struct ggml_v1_tensor * work;

    struct ggml_v1_tensor * nodes[GGML_V1_MAX_NODES];
    struct ggml_v1_tensor * grads[GGML_V1_MAX_NODES];
    struct ggml_v1_tensor * leafs[GGML_V1_MAX_NODES];

    int     perf_runs;
    int64_t perf_cycles;
    int64_t perf_time_us;
};

// The phases in which the executor runs every node.
enum ggml_v1_task_type {
    GGML_V1_TASK_INIT = 0,
    GGML_V1_TASK_COMPUTE,
    GGML_V1_TASK_FINALIZE,
};

// What a kernel receives for one phase: its task index and count and the
// graph's work buffer.
struct ggml_v1_compute_params {
    enum ggml_v1_task_type type;

    int ith, nth;

    size_t wsize;
    void * wdata;
};

#ifdef __cplusplus
extern "C" {
#endif

// Half-precision tables, filled by the first ggml_v1_init of the process.
GGML_V1_API extern float ggml_v1_table_f32_f16[1 << 16];
GGML_V1_API extern ggml_v1_fp16_t ggml_v1_table_gelu_f16[1 << 16];
GGML_V1_API extern ggml_v1_fp16_t ggml_v1_table_exp_f16[1 << 16];

GGML_V1_API float ggml_v1_fp16_to_fp32(ggml_v1_fp16_t x);
GGML_V1_API ggml_v1_fp16_t ggml_v1_fp32_to_fp16(float x);

GGML_V1_API void    ggml_v1_time_init(void);
GGML_V1_API int64_t ggml_v1_time_ms(void);
GGML_V1_API int64_t ggml_v1_time_us(void);
GGML_V1_API int64_t ggml_v1_cycles(void);
GGML_V1_API int64_t ggml_v1_cycles_per_ms(void);

GGML_V1_API void ggml_v1_print_object(const struct ggml_v1_object * obj);
GGML_V1_API void ggml_v1_print_objects(const struct ggml_v1_context * ctx);

GGML_V1_API int    ggml_v1_nelements(const struct ggml_v1_tensor * tensor);
GGML_V1_API int    ggml_v1_nrows(const struct ggml_v1_tensor * tensor);
GGML_V1_API size_t ggml_v1_nbytes(const struct ggml_v1_tensor * tensor);

GGML_V1_API int    ggml_v1_blck_size(enum ggml_v1_type type);
GGML_V1_API size_t ggml_v1_type_size(enum ggml_v1_type type);
GGML_V1_API float  ggml_v1_type_sizef(enum ggml_v1_type type);
GGML_V1_API size_t ggml_v1_element_size(const struct ggml_v1_tensor * tensor);

// NULL when all 64 slots are taken or the pool cannot be allocated.
GGML_V1_API struct ggml_v1_context * ggml_v1_init(struct ggml_v1_init_params params);
GGML_V1_API void ggml_v1_free(struct ggml_v1_context * ctx);

GGML_V1_API size_t ggml_v1_used_mem(const struct ggml_v1_context * ctx);
GGML_V1_API size_t ggml_v1_set_scratch(struct ggml_v1_context * ctx, struct ggml_v1_scratch scratch);

// NULL, after the pool or scratch message on standard output, when the
// tensor does not fit or has more elements than a 32-bit count holds.
GGML_V1_API struct ggml_v1_tensor * ggml_v1_new_tensor_impl(struct ggml_v1_context * ctx, enum ggml_v1_type type,
                                                            int n_dims, const int32_t * ne, void * data);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_new_tensor(struct ggml_v1_context * ctx, enum ggml_v1_type type,
                                                       int n_dims, const int32_t * ne);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_new_tensor_1d(struct ggml_v1_context * ctx, enum ggml_v1_type type,
                                                          int ne0);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_new_tensor_2d(struct ggml_v1_context * ctx, enum ggml_v1_type type,
                                                          int ne0, int ne1);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_new_tensor_3d(struct ggml_v1_context * ctx, enum ggml_v1_type type,
                                                          int ne0, int ne1, int ne2);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_new_tensor_4d(struct ggml_v1_context * ctx, enum ggml_v1_type type,
                                                          int ne0, int ne1, int ne2, int ne3);

GGML_V1_API struct ggml_v1_tensor * ggml_v1_new_i32(struct ggml_v1_context * ctx, int32_t value);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_new_f32(struct ggml_v1_context * ctx, float value);

GGML_V1_API struct ggml_v1_tensor * ggml_v1_dup_tensor(struct ggml_v1_context * ctx, const struct ggml_v1_tensor * src);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_view_tensor(struct ggml_v1_context * ctx, const struct ggml_v1_tensor * src);

GGML_V1_API struct ggml_v1_tensor * ggml_v1_set_zero(struct ggml_v1_tensor * tensor);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_set_i32(struct ggml_v1_tensor * tensor, int32_t value);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_set_f32(struct ggml_v1_tensor * tensor, float value);

GGML_V1_API int32_t ggml_v1_get_i32_1d(const struct ggml_v1_tensor * tensor, int i);
GGML_V1_API void    ggml_v1_set_i32_1d(const struct ggml_v1_tensor * tensor, int i, int32_t value);
GGML_V1_API float   ggml_v1_get_f32_1d(const struct ggml_v1_tensor * tensor, int i);
GGML_V1_API void    ggml_v1_set_f32_1d(const struct ggml_v1_tensor * tensor, int i, float value);

GGML_V1_API void *  ggml_v1_get_data(const struct ggml_v1_tensor * tensor);
GGML_V1_API float * ggml_v1_get_data_f32(const struct ggml_v1_tensor * tensor);

// What the library was built for: fixed at build time.
GGML_V1_API int ggml_v1_cpu_has_avx(void);
GGML_V1_API int ggml_v1_cpu_has_avx2(void);
GGML_V1_API int ggml_v1_cpu_has_avx512(void);
GGML_V1_API int ggml_v1_cpu_has_fma(void);
GGML_V1_API int ggml_v1_cpu_has_neon(void);
GGML_V1_API int ggml_v1_cpu_has_arm_fma(void);
GGML_V1_API int ggml_v1_cpu_has_f16c(void);
GGML_V1_API int ggml_v1_cpu_has_fp16_va(void);
GGML_V1_API int ggml_v1_cpu_has_wasm_simd(void);
GGML_V1_API int ggml_v1_cpu_has_blas(void);
GGML_V1_API int ggml_v1_cpu_has_sse3(void);
GGML_V1_API int ggml_v1_cpu_has_vsx(void);

// Operation constructors: they check their operands (a broken condition
// stops the process with its text), record the operation and return the
// result, computing nothing. SCALE, DIAG_MASK_INF, SOFT_MAX and ROPE always
// work in place on their operand.
GGML_V1_API struct ggml_v1_tensor * ggml_v1_dup(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_dup_inplace(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a);
#define GGML_V1_BINARY(name)                                                                                \
    GGML_V1_API struct ggml_v1_tensor * ggml_v1_##name(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, \
                                                       struct ggml_v1_tensor * b);                          \
    GGML_V1_API struct ggml_v1_tensor * ggml_v1_##name##_inplace(struct ggml_v1_context * ctx,             \
                                                                 struct ggml_v1_tensor * a, struct ggml_v1_tensor * b);
#define GGML_V1_UNARY(name)                                                                                 \
    GGML_V1_API struct ggml_v1_tensor * ggml_v1_##name(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a); \
    GGML_V1_API struct ggml_v1_tensor * ggml_v1_##name##_inplace(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a);
GGML_V1_BINARY(add)
GGML_V1_BINARY(sub)
GGML_V1_BINARY(mul)
GGML_V1_BINARY(div)
GGML_V1_UNARY(sqr)
GGML_V1_UNARY(sqrt)
GGML_V1_UNARY(abs)
GGML_V1_UNARY(sgn)
GGML_V1_UNARY(neg)
GGML_V1_UNARY(step)
GGML_V1_UNARY(relu)
GGML_V1_UNARY(gelu)
GGML_V1_UNARY(norm)
GGML_V1_BINARY(scale)
GGML_V1_BINARY(cpy)
#undef GGML_V1_BINARY
#undef GGML_V1_UNARY
GGML_V1_API struct ggml_v1_tensor * ggml_v1_sum(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_mean(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_repeat(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a,
                                                   struct ggml_v1_tensor * b);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_mul_mat(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a,
                                                    struct ggml_v1_tensor * b);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_reshape(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a,
                                                    struct ggml_v1_tensor * b);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_reshape_2d(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a,
                                                       int ne0, int ne1);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_reshape_3d(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a,
                                                       int ne0, int ne1, int ne2);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_view_1d(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a,
                                                    int ne0, size_t offset);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_view_2d(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a,
                                                    int ne0, int ne1, size_t nb1, size_t offset);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_permute(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a,
                                                    int axis0, int axis1, int axis2, int axis3);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_transpose(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_get_rows(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a,
                                                     struct ggml_v1_tensor * b);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_diag_mask_inf(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a,
                                                          int n_past);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_soft_max(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a);
// n_dims even and at most a's row length: only the first n_dims values of a
// row turn.
GGML_V1_API struct ggml_v1_tensor * ggml_v1_rope(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, int n_past,
                                                 int n_dims, int mode);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_conv_1d_1s(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a,
                                                       struct ggml_v1_tensor * b);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_conv_1d_2s(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a,
                                                       struct ggml_v1_tensor * b);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_flash_attn(struct ggml_v1_context * ctx, struct ggml_v1_tensor * q,
                                                       struct ggml_v1_tensor * k, struct ggml_v1_tensor * v,
                                                       bool masked);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_flash_ff(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a,
                                                     struct ggml_v1_tensor * b0, struct ggml_v1_tensor * b1,
                                                     struct ggml_v1_tensor * c0, struct ggml_v1_tensor * c1);

// Marks t as a parameter to optimise and gives it a gradient.
GGML_V1_API void ggml_v1_set_param(struct ggml_v1_context * ctx, struct ggml_v1_tensor * tensor);

// Graphs: building, computing with n_threads threads (the caller and
// n_threads - 1 workers started for the call), resetting the gradients,
// the text listing and the Graphviz drawing.
GGML_V1_API void ggml_v1_build_forward_expand(struct ggml_v1_cgraph * cgraph, struct ggml_v1_tensor * tensor);
GGML_V1_API struct ggml_v1_cgraph ggml_v1_build_forward(struct ggml_v1_tensor * tensor);
// The graph of gf followed by the gradients of its last node with respect
// to every parameter, built in ctx (nothing computed). With keep, gf's
// gradient-carrying nodes first get fresh gradient tensors (listed in gf's
// grads) and the accumulations are in place.
GGML_V1_API struct ggml_v1_cgraph ggml_v1_build_backward(struct ggml_v1_context * ctx, struct ggml_v1_cgraph * gf,
                                                          bool keep);

// Optimizers: minimise the scalar f over the tensors marked with
// ggml_v1_set_param, with Adam or with L-BFGS and a backtracking line
// search; each evaluation computes the backward graph on n_threads
// threads. At most GGML_V1_MAX_PARAMS parameter tensors.
enum ggml_v1_opt_type {
    GGML_V1_OPT_ADAM  = 0,
    GGML_V1_OPT_LBFGS = 1,
};

enum ggml_v1_line_search {
    GGML_V1_LINE_SEARCH_ARMIJO       = 0,
    GGML_V1_LINE_SEARCH_WOLFE        = 1,
    GGML_V1_LINE_SEARCH_STRONG_WOLFE = 2, // accepted like WOLFE
};

enum ggml_v1_opt_result {
    GGML_V1_OPT_OK              = 0,
    GGML_V1_OPT_NOT_CONVERGED   = 1,
    GGML_V1_OPT_NO_CONTEXT      = 2, // no context, or no room in it for the working vectors
    GGML_V1_OPT_BAD_CURVATURE   = 3,

    GGML_V1_LINE_SEARCH_NOT_DESCENT      = -128,
    GGML_V1_LINE_SEARCH_STEP_TOO_SMALL   = -127,
    GGML_V1_LINE_SEARCH_STEP_TOO_LARGE   = -126,
    GGML_V1_LINE_SEARCH_TOO_MANY_TRIALS  = -125,
    GGML_V1_LINE_SEARCH_BAD_STEP         = -124,
};

struct ggml_v1_opt_params {
    enum ggml_v1_opt_type type;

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
        enum ggml_v1_line_search line_search;
    } lbfgs;
};

// The defaults of a method (another type: the common fields and zeros).
GGML_V1_API struct ggml_v1_opt_params ggml_v1_opt_default_params(enum ggml_v1_opt_type type);
// ctx may be NULL (a 16 MiB context of its own, freed before returning).
// The parameters hold the last point the method wrote.
GGML_V1_API enum ggml_v1_opt_result ggml_v1_opt(struct ggml_v1_context * ctx, struct ggml_v1_opt_params params,
                                               struct ggml_v1_tensor * f);
GGML_V1_API void ggml_v1_graph_compute(struct ggml_v1_context * ctx, struct ggml_v1_cgraph * cgraph);
GGML_V1_API void ggml_v1_graph_reset(struct ggml_v1_cgraph * cgraph);
GGML_V1_API void ggml_v1_graph_print(const struct ggml_v1_cgraph * cgraph);
GGML_V1_API void ggml_v1_graph_dump_dot(const struct ggml_v1_cgraph * gb, const struct ggml_v1_cgraph * gf,
                                        const char * filename);

#ifdef __cplusplus
}
#endif
