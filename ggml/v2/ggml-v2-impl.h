#pragma once

// Internal declarations of the second-generation tensor library (and of its
// white-box tests). Nothing here is exported: everything lives in the
// ggml_v2 namespace. The exported ggml_v2_* functions are generated from
// ggml-v2-exports.inc and call the implementations declared here.

#include "ggml-v2.h"

#include "ggml-v2-offload.h"
#include "v1v2-arena.h"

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

// Types (ggml-v2-types.cpp).
int          blck_size(ggml_v2_type type);
size_t       type_size(ggml_v2_type type);
float        type_sizef(ggml_v2_type type);
const char * type_name(ggml_v2_type type);
bool         is_quantized(ggml_v2_type type);
ggml_v2_type ftype_to_type(int ftype);
v1v2::elem_kind elem_kind_of(ggml_v2_type type);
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
bool ggml_v2_is_transposed(const tensor * t);

// Half precision (ggml-v2-fp16.cpp).
void  init_tables();
float fp16_to_fp32(ggml_v2_fp16_t x);
ggml_v2_fp16_t fp32_to_fp16(float x);
void  fp16_to_fp32_row(const ggml_v2_fp16_t * x, float * y, size_t n);
void  fp32_to_fp16_row(const float * x, ggml_v2_fp16_t * y, size_t n);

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

// What only this generation's contexts and tensors have (ggml-v2-context.cpp,
// ggml-v2-tensor.cpp): the saved scratch, the tensors' names, the layout
// switch.
void   scratch_save(context * ctx);
void   scratch_load(context * ctx);
const char * get_name(const tensor * t);
char *       set_name(tensor * t, const char * name);
void set_quants_unshuffled(int unshuffled);
int  get_quants_unshuffled();

// The build features only this generation asks (ggml-v2-features.cpp).
int cpu_has_avx512_vbmi();
int cpu_has_avx512_vnni();
int cpu_has_cublas();
int cpu_has_clblast();
int cpu_has_gpublas();

} // namespace ggml_v2

// The declarations both generations share: the arena's policy, contexts and
// tensors, clocks and features.
#include "ggml-v2-switches.h"
#include "v2-names.h"
#include "v1v2-gen-impl.inc"
#include "v1v2-names-end.h"
