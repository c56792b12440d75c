#pragma once

// Internal declarations of the first-generation tensor library (and of its
// white-box tests). Nothing here is exported: everything lives in the
// ggml_v1 namespace. The exported ggml_v1_* functions are generated from
// ggml-v1-exports.inc and call the implementations declared here.

#include "ggml-v1.h"

#include "legacy-arena.h"

#include <stdint.h>
#include <string.h>

// Every broken invariant of the v1 library stops the process here: the
// condition text as written, the unit's source name, no backtrace.
#define GGML_V1_ASSERT(x)                                \
    do {                                                 \
        if (!(x)) {                                      \
            ggml_v1::assert_fail(__LINE__, #x);          \
        }                                                \
    } while (0)

struct ggml_v1_context {
    size_t mem_size;
    void * mem_buffer;
    bool   mem_buffer_owned;

    int n_objects;

    struct ggml_v1_object * objects_begin;
    struct ggml_v1_object * objects_end;

    struct ggml_v1_scratch scratch;
    struct ggml_v1_scratch scratch_save;
};

static_assert(sizeof(ggml_v1_tensor) == 160, "the v1 tensor record is 160 bytes, a multiple of 16");
static_assert(sizeof(ggml_v1_object) == GGML_V1_OBJECT_SIZE, "the v1 object header is 32 bytes");

namespace ggml_v1 {

using tensor  = ggml_v1_tensor;
using context = ggml_v1_context;

[[noreturn]] void assert_fail(int line, const char * cond);

// Types (ggml-v1-types.cpp).
int    blck_size(ggml_v1_type type);
size_t type_size(ggml_v1_type type);
float  type_sizef(ggml_v1_type type);
legacy::elem_kind elem_kind_of(ggml_v1_type type);

int    nelements(const tensor * t);
int    nrows(const tensor * t);
size_t nbytes(const tensor * t);
size_t element_size(const tensor * t);

// Shape predicates under the names the assertion texts give them.
bool ggml_v1_is_scalar(const tensor * t);
bool ggml_v1_is_vector(const tensor * t);
bool ggml_v1_is_matrix(const tensor * t);
bool ggml_v1_are_same_shape(const tensor * a, const tensor * b);
bool ggml_v1_can_repeat(const tensor * a, const tensor * b);
bool ggml_v1_can_mul_mat(const tensor * a, const tensor * b);
bool ggml_v1_is_contiguous(const tensor * t);
bool ggml_v1_is_padded_1d(const tensor * t);

// Half precision (ggml-v1-fp16.cpp): the GELU table in double precision.
void  init_tables();
float fp16_to_fp32(ggml_v1_fp16_t x);
ggml_v1_fp16_t fp32_to_fp16(float x);
// The table's GELU entry for one half pattern.
ggml_v1_fp16_t gelu_entry(ggml_v1_fp16_t h);

// The policy of the shared legacy cores.
struct policy {
    using context     = ggml_v1_context;
    using tensor      = ggml_v1_tensor;
    using object      = ggml_v1_object;
    using scratch     = ggml_v1_scratch;
    using init_params = ggml_v1_init_params;
    using type        = ggml_v1_type;
    using ne_t        = int32_t;

    static constexpr size_t  kMaxContexts = GGML_V1_MAX_CONTEXTS;
    static constexpr size_t  kObjectSize  = GGML_V1_OBJECT_SIZE;
    static constexpr size_t  kMemAlign    = GGML_V1_MEM_ALIGN;
    static constexpr bool    kRoundPool   = false;
    // element counts are 32-bit in this generation's records and callers
    static constexpr int64_t kMaxElements = INT32_MAX;
    static constexpr const char * prefix  = "ggml_v1_";
    static constexpr type    kTypeI32     = GGML_V1_TYPE_I32;
    static constexpr type    kTypeF32     = GGML_V1_TYPE_F32;

    // no mode without data in this generation
    static bool no_alloc(const context *) { return false; }
    static void set_no_alloc(context *, bool) {}
    static bool no_alloc_of(const init_params &) { return false; }
    static void first_init() { init_tables(); }
    static void every_init() {}
    static int    blck_size(type t) { return ggml_v1::blck_size(t); }
    static size_t type_size(type t) { return ggml_v1::type_size(t); }
    static legacy::elem_kind kind(type t) { return elem_kind_of(t); }
    [[noreturn]] static void assert_fail(int line, const char * cond) { ggml_v1::assert_fail(line, cond); }
};

using arena = legacy::arena<policy>;

// Contexts and tensors (ggml-v1-context.cpp).
context * init(ggml_v1_init_params params);
void   free_context(context * ctx);
size_t used_mem(const context * ctx);
size_t set_scratch(context * ctx, ggml_v1_scratch scratch);
void   print_object(const ggml_v1_object * obj);
void   print_objects(const context * ctx);

tensor * new_tensor_impl(context * ctx, ggml_v1_type type, int n_dims, const int32_t * ne, void * data);
tensor * new_tensor(context * ctx, ggml_v1_type type, int n_dims, const int32_t * ne);
tensor * new_tensor_1d(context * ctx, ggml_v1_type type, int ne0);
tensor * new_tensor_2d(context * ctx, ggml_v1_type type, int ne0, int ne1);
tensor * new_tensor_3d(context * ctx, ggml_v1_type type, int ne0, int ne1, int ne2);
tensor * new_tensor_4d(context * ctx, ggml_v1_type type, int ne0, int ne1, int ne2, int ne3);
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

// Clocks and build features (ggml-v1-features.cpp).
void    time_init();
int64_t time_ms();
int64_t time_us();
int64_t cycles();
int64_t cycles_per_ms();
int cpu_has_avx();
int cpu_has_avx2();
int cpu_has_avx512();
int cpu_has_fma();
int cpu_has_neon();
int cpu_has_arm_fma();
int cpu_has_f16c();
int cpu_has_fp16_va();
int cpu_has_wasm_simd();
int cpu_has_blas();
int cpu_has_sse3();
int cpu_has_vsx();

} // namespace ggml_v1
