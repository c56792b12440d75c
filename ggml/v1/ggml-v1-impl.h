#pragma once

// Internal declarations of the first-generation tensor library (and of its
// white-box tests). Nothing here is exported: everything lives in the
// ggml_v1 namespace. The exported ggml_v1_* functions are generated from
// ggml-v1-exports.inc and call the implementations declared here.

#include "ggml-v1.h"

#include "v1v2-arena.h"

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

// Types (ggml-v1-types.cpp).
int    blck_size(ggml_v1_type type);
size_t type_size(ggml_v1_type type);
float  type_sizef(ggml_v1_type type);
v1v2::elem_kind elem_kind_of(ggml_v1_type type);

int    nelements(const tensor * t);
int    nrows(const tensor * t);
size_t nbytes(const tensor * t);
size_t element_size(const tensor * t);

// Shape predicates under the names the assertion texts give them.
bool ggml_v1_is_scalar(const tensor * t);
bool ggml_v1_are_same_shape(const tensor * a, const tensor * b);
bool ggml_v1_is_contiguous(const tensor * t);

// Half precision (ggml-v1-fp16.cpp): the GELU table in double precision.
void  init_tables();
float fp16_to_fp32(ggml_v1_fp16_t x);
ggml_v1_fp16_t fp32_to_fp16(float x);
// The table's GELU entry for one half pattern.
ggml_v1_fp16_t gelu_entry(ggml_v1_fp16_t h);

} // namespace ggml_v1

// The declarations both generations share: the arena's policy, contexts and
// tensors, clocks and features.
#include "ggml-v1-switches.h"
#include "v1-names.h"
#include "v1v2-gen-impl.inc"
#include "v1v2-names-end.h"
