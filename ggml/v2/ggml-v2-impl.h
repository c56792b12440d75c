#pragma once

// Internal declarations of the second-generation tensor library (and of its
// white-box tests). Nothing here is exported: everything lives in the
// ggml_v2 namespace. The exported ggml_v2_* functions are generated from
// ggml-v2-exports.inc and call the implementations declared here.

#include "ggml-v2.h"

#include "ggml-v2-offload.h"
#include "legacy-arena.h"

#include <stdint.h>
#include <string.h>

// Every broken invariant of the v2 library stops the process here: the
// condition text as written, the unit's source name, no backtrace.
#define GGML_V2_ASSERT(x)                                \
    do {                                                 \
        if (!(x)) {                                      \
            ggml_v2::assert_fail(__LINE__, #x);          \
        }                                                \
    } while (0)

namespace ggml_v2 {

using tensor  = ggml_v2_tensor;
using context = ggml_v2_context;

[[noreturn]] void assert_fail(int line, const char * cond);

// Types (ggml-v2-types.cpp).
int          blck_size(ggml_v2_type type);
size_t       type_size(ggml_v2_type type);
float        type_sizef(ggml_v2_type type);
const char * type_name(ggml_v2_type type);
bool         is_quantized(ggml_v2_type type);
ggml_v2_type ftype_to_type(int ftype);
legacy::elem_kind elem_kind_of(ggml_v2_type type);
// The partner type into which a matrix product converts its F32 operand
// for a block-type weight, in the layout quants_unshuffled selects
// (GGML_V2_TYPE_COUNT: the type has no routines in that layout).
ggml_v2_type vec_dot_type(ggml_v2_type type);

const char * op_name(ggml_v2_op op);
const char * op_symbol(ggml_v2_op op);

// Tensor sizes and shape predicates. The predicates that are not exported
// carry the library's names because the assertion texts name them; the
// exported three are called by those names through their exports.
int64_t nelements(const tensor * t);
int     nrows(const tensor * t);
size_t  nbytes(const tensor * t);
size_t  element_size(const tensor * t);
bool is_contiguous(const tensor * t);
bool are_same_shape(const tensor * a, const tensor * b);
bool is_scalar(const tensor * t);
bool ggml_v2_is_vector(const tensor * t);
bool ggml_v2_is_matrix(const tensor * t);
bool ggml_v2_is_padded_1d(const tensor * t);
bool ggml_v2_is_transposed(const tensor * t);
bool ggml_v2_can_repeat(const tensor * a, const tensor * b);
bool ggml_v2_can_mul_mat(const tensor * a, const tensor * b);

// Half precision (ggml-v2-fp16.cpp).
void  init_tables();
float fp16_to_fp32(ggml_v2_fp16_t x);
ggml_v2_fp16_t fp32_to_fp16(float x);
void  fp16_to_fp32_row(const ggml_v2_fp16_t * x, float * y, size_t n);
void  fp32_to_fp16_row(const float * x, ggml_v2_fp16_t * y, size_t n);

// The policy of the shared legacy cores (ggml-v2-context.cpp).
struct policy {
    using context     = ggml_v2_context;
    using tensor      = ggml_v2_tensor;
    using object      = ggml_v2_object;
    using scratch     = ggml_v2_scratch;
    using init_params = ggml_v2_init_params;
    using type        = ggml_v2_type;
    using ne_t        = int64_t;

    static constexpr size_t  kMaxContexts = GGML_V2_MAX_CONTEXTS;
    static constexpr size_t  kObjectSize  = GGML_V2_OBJECT_SIZE;
    static constexpr size_t  kMemAlign    = GGML_V2_MEM_ALIGN;
    static constexpr bool    kRoundPool   = true;
    static constexpr int64_t kMaxElements = INT64_MAX;
    static constexpr const char * prefix  = "ggml_v2_";
    static constexpr type    kTypeI32     = GGML_V2_TYPE_I32;
    static constexpr type    kTypeF32     = GGML_V2_TYPE_F32;

    static bool no_alloc(const context * ctx);
    static void set_no_alloc(context * ctx, bool no_alloc);
    static bool no_alloc_of(const init_params & params) { return params.no_alloc; }
    static void first_init();
    static void every_init();
    static int    blck_size(type t) { return ggml_v2::blck_size(t); }
    static size_t type_size(type t) { return ggml_v2::type_size(t); }
    static legacy::elem_kind kind(type t) { return elem_kind_of(t); }
    [[noreturn]] static void assert_fail(int line, const char * cond);
};

using arena = legacy::arena<policy>;

} // namespace ggml_v2

struct ggml_v2_context {
    size_t mem_size;
    void * mem_buffer;
    bool   mem_buffer_owned;
    bool   no_alloc;

    int n_objects;

    struct ggml_v2_object * objects_begin;
    struct ggml_v2_object * objects_end;

    struct ggml_v2_scratch scratch;
    struct ggml_v2_scratch scratch_save;
};

static_assert(sizeof(ggml_v2_tensor) == 224, "the v2 tensor record is 224 bytes of pool");
static_assert(sizeof(ggml_v2_object) == GGML_V2_OBJECT_SIZE, "the v2 object header is 32 bytes");

namespace ggml_v2 {

// Contexts and tensors (ggml-v2-context.cpp, ggml-v2-tensor.cpp).
context * init(ggml_v2_init_params params);
void   free_context(context * ctx);
size_t used_mem(const context * ctx);
size_t set_scratch(context * ctx, ggml_v2_scratch scratch);
void   scratch_save(context * ctx);
void   scratch_load(context * ctx);
void   print_object(const ggml_v2_object * obj);
void   print_objects(const context * ctx);

tensor * new_tensor_impl(context * ctx, ggml_v2_type type, int n_dims, const int64_t * ne, void * data);
tensor * new_tensor(context * ctx, ggml_v2_type type, int n_dims, const int64_t * ne);
tensor * new_tensor_1d(context * ctx, ggml_v2_type type, int64_t ne0);
tensor * new_tensor_2d(context * ctx, ggml_v2_type type, int64_t ne0, int64_t ne1);
tensor * new_tensor_3d(context * ctx, ggml_v2_type type, int64_t ne0, int64_t ne1, int64_t ne2);
tensor * new_tensor_4d(context * ctx, ggml_v2_type type, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3);
tensor * new_i32(context * ctx, int32_t value);
tensor * new_f32(context * ctx, float value);
tensor * dup_tensor(context * ctx, const tensor * src);
tensor * view_tensor(context * ctx, const tensor * src);
tensor * set_zero(tensor * t);
tensor * set_i32(tensor * t, int32_t value);
tensor * set_f32(tensor * t, float value);
int32_t  get_i32_1d(const tensor * t, int i);
void     set_i32_1d(const tensor * t, int i, int32_t value);
float    get_f32_1d(const tensor * t, int i);
void     set_f32_1d(const tensor * t, int i, float value);
void *   get_data(const tensor * t);
float *  get_data_f32(const tensor * t);
const char * get_name(const tensor * t);
char *   set_name(tensor * t, const char * name);

// The layout switch (ggml-v2-context.cpp).
void set_quants_unshuffled(int unshuffled);
int  get_quants_unshuffled();

// Clocks and build features (ggml-v2-features.cpp).
void    time_init();
int64_t time_ms();
int64_t time_us();
int64_t cycles();
int64_t cycles_per_ms();
int cpu_has_avx();
int cpu_has_avx2();
int cpu_has_avx512();
int cpu_has_avx512_vbmi();
int cpu_has_avx512_vnni();
int cpu_has_fma();
int cpu_has_neon();
int cpu_has_arm_fma();
int cpu_has_f16c();
int cpu_has_fp16_va();
int cpu_has_wasm_simd();
int cpu_has_blas();
int cpu_has_cublas();
int cpu_has_clblast();
int cpu_has_gpublas();
int cpu_has_sse3();
int cpu_has_vsx();

} // namespace ggml_v2
