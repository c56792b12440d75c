// The element types of the first generation (Q4_0 is 0, F32 is 6) with
// their block geometry, and the size and shape queries of a tensor.

#include "ggml-v1-impl.h"

namespace ggml_v1 {

namespace {

using v1v2::elem_kind;

struct type_row {
    int       blck_size;
    size_t    type_size;
    elem_kind kind;
};

const type_row k_types[GGML_V1_TYPE_COUNT] = {
    /* Q4_0 */ { 32, 20, elem_kind::block },
    /* Q4_1 */ { 32, 24, elem_kind::block },
    /* I8   */ { 1, 1, elem_kind::i8 },
    /* I16  */ { 1, 2, elem_kind::i16 },
    /* I32  */ { 1, 4, elem_kind::i32 },
    /* F16  */ { 1, 2, elem_kind::f16 },
    /* F32  */ { 1, 4, elem_kind::f32 },
};

} // namespace

int blck_size(ggml_v1_type type) { return k_types[type].blck_size; }
size_t type_size(ggml_v1_type type) { return k_types[type].type_size; }
float type_sizef(ggml_v1_type type) { return (float) k_types[type].type_size / (float) k_types[type].blck_size; }

v1v2::elem_kind elem_kind_of(ggml_v1_type type) {
    if (type == GGML_V1_TYPE_COUNT) {
        return elem_kind::block;
    }
    return (unsigned) type < GGML_V1_TYPE_COUNT ? k_types[type].kind : elem_kind::none;
}

// The allocator refuses more than INT32_MAX elements, so these products fit.
int nelements(const tensor * t) { return t->ne[0] * t->ne[1] * t->ne[2] * t->ne[3]; }
int nrows(const tensor * t) { return t->ne[1] * t->ne[2] * t->ne[3]; }
size_t nbytes(const tensor * t) { return (size_t) (int64_t) nelements(t) * type_size(t->type) / blck_size(t->type); }
size_t element_size(const tensor * t) { return type_size(t->type); }

bool ggml_v1_is_scalar(const tensor * t) { return t->ne[0] == 1 && t->ne[1] == 1 && t->ne[2] == 1 && t->ne[3] == 1; }

bool ggml_v1_are_same_shape(const tensor * a, const tensor * b) {
    return a->ne[0] == b->ne[0] && a->ne[1] == b->ne[1] && a->ne[2] == b->ne[2] && a->ne[3] == b->ne[3];
}

bool ggml_v1_is_contiguous(const tensor * t) {
    return t->nb[0] == type_size(t->type) && t->nb[1] == (t->nb[0] * t->ne[0]) / blck_size(t->type) &&
           t->nb[2] == t->nb[1] * t->ne[1] && t->nb[3] == t->nb[2] * t->ne[2];
}

} // namespace ggml_v1
