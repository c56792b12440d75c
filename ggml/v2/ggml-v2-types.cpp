// The element types of the second generation with their block geometry,
// the file-type codes, the operation names and symbols, and the size and
// shape queries of a tensor.

#include "ggml-v2-quants.h"

namespace ggml_v2 {

namespace {

// Answers questions about element types, operations and tensor layout from two constant tables
// indexed directly by enum value. Sizes are kept per block, not per element, and the byte size,
// row stride and contiguity checks all combine type_size with blck_size. Most lookups trust the
// enum to be in range, whereas elem_kind_of also accepts values outside the table. Tensor queries
// only read the extents, strides and type of the tensor they are given.
struct type_row {
    const char *    name;
    // Number of elements in a block; type_size is the bytes of that whole block. Plain types have
    // a block of 1, while q4_0 packs 32 values into 20 bytes.
    int             blck_size;
    size_t          type_size;
    bool            is_quantized;
    v1v2::elem_kind kind;
};

using v1v2::elem_kind;

// Rows are matched to the enum by position alone, so a new type must be inserted at its enum
// place. A row too few still compiles and leaves the last entry zeroed, with a null name and a
// block size of 0 that nbytes would divide by.
const type_row k_types[GGML_V2_TYPE_COUNT] = {
    /* F32   */ { "f32", 1, 4, false, elem_kind::f32 },
    /* F16   */ { "f16", 1, 2, false, elem_kind::f16 },
    /* Q4_0  */ { "q4_0", 32, 20, true, elem_kind::block },
    /* Q4_1  */ { "q4_1", 32, 24, true, elem_kind::block },
    /* Q4_2  */ { "q4_2", 16, 10, true, elem_kind::block },
    /* Q4_3  */ { "q4_3", 16, 12, true, elem_kind::block },
    /* Q5_0  */ { "q5_0", 32, 22, true, elem_kind::block },
    /* Q5_1  */ { "q5_1", 32, 24, true, elem_kind::block },
    /* Q8_0  */ { "q8_0", 32, 36, true, elem_kind::block },
    /* Q8_1  */ { "q8_1", 32, 40, true, elem_kind::block },
    /* I8    */ { "i8", 1, 1, false, elem_kind::i8 },
    /* I16   */ { "i16", 1, 2, false, elem_kind::i16 },
    /* I32   */ { "i32", 1, 4, false, elem_kind::i32 },
    /* Q8_1B */ { "q8_1b", 32, 44, true, elem_kind::block },
};

struct op_row {
    const char * name;
    const char * symbol;
};

// Positional like k_types: inserting or reordering an operation in the enum needs the same change
// here, or later operations report the wrong name and symbol.
const op_row k_ops[GGML_V2_OP_COUNT] = {
    { "NONE", "none" },
    { "DUP", "x" },
    { "ADD", "x+y" },
    { "ADD1", "x+y" },
    { "ACC", "view(x,nb,offset)+=y->x" },
    { "SUB", "x-y" },
    { "MUL", "x*y" },
    { "DIV", "x/y" },
    { "SQR", "x^2" },
    { "SQRT", "√x" },
    { "LOG", "log(x)" },
    { "SUM", "Σx" },
    { "SUM_ROWS", "Σx_k" },
    { "MEAN", "Σx/n" },
    { "REPEAT", "repeat(x)" },
    { "ABS", "abs(x)" },
    { "SGN", "sgn(x)" },
    { "NEG", "-x" },
    { "STEP", "step(x)" },
    { "RELU", "relu(x)" },
    { "GELU", "gelu(x)" },
    { "SILU", "silu(x)" },
    { "SILU_BACK", "silu_back(x)" },
    { "NORM", "norm(x)" },
    { "RMS_NORM", "rms_norm(x)" },
    { "RMS_NORM_BACK", "rms_norm_back(x)" },
    { "MUL_MAT", "X*Y" },
    { "SCALE", "x*v" },
    { "SET", "y-\\>view(x)" },
    { "CPY", "x-\\>y" },
    { "CONT", "cont(x)" },
    { "RESHAPE", "reshape(x)" },
    { "VIEW", "view(x)" },
    { "PERMUTE", "permute(x)" },
    { "TRANSPOSE", "transpose(x)" },
    { "GET_ROWS", "get_rows(x)" },
    { "GET_ROWS_BACK", "get_rows_back(x)" },
    { "DIAG", "diag(x)" },
    { "DIAG_MASK_INF", "diag_mask_inf(x)" },
    { "DIAG_MASK_ZERO", "diag_mask_zero(x)" },
    { "SOFT_MAX", "soft_max(x)" },
    { "ROPE", "rope(x)" },
    { "ROPE_BACK", "rope_back(x)" },
    { "ALIBI", "alibi(x)" },
    { "CONV_1D_1S", "conv_1d_1s(x)" },
    { "CONV_1D_2S", "conv_1d_2s(x)" },
    { "FLASH_ATTN", "flash_attn(x)" },
    { "FLASH_FF", "flash_ff(x)" },
    { "MAP_UNARY", "f(x)" },
    { "MAP_BINARY", "f(x,y)" },
};

} // namespace

int blck_size(ggml_v2_type type) { return k_types[type].blck_size; }
size_t type_size(ggml_v2_type type) { return k_types[type].type_size; }
// Average bytes per element. Both operands are converted first because the integer division would
// give 0 for q4_0 instead of 20 / 32 = 0.625.
float type_sizef(ggml_v2_type type) { return (float) k_types[type].type_size / (float) k_types[type].blck_size; }
const char * type_name(ggml_v2_type type) { return k_types[type].name; }
bool is_quantized(ggml_v2_type type) { return k_types[type].is_quantized; }

v1v2::elem_kind elem_kind_of(ggml_v2_type type) {
    // COUNT counts as a block type, so it has to be caught before the range test below, which
    // would answer none.
    if (type == GGML_V2_TYPE_COUNT) {
        return elem_kind::block;
    }
    // The unsigned cast turns a negative value into a large one, so a single comparison rejects
    // both ends of the range.
    return (unsigned) type < GGML_V2_TYPE_COUNT ? k_types[type].kind : elem_kind::none;
}

ggml_v2_type vec_dot_type(ggml_v2_type type) {
    const fns f = active_quantize_fns(type);
    // COUNT serves as the answer for a type that has no dot product routine in the active table.
    return f.vec_dot ? f.vec_dot_type : GGML_V2_TYPE_COUNT;
}

// Codes from model files: an unknown one gives COUNT, which the loaders
// refuse with their own message.
ggml_v2_type ftype_to_type(int ftype) {
    // File codes differ from the enum, so a cast won't do: code 7 is Q8_0, which sits at index 8
    // of k_types, and code 8 is Q5_0, at index 6. Code 4 has no case and ends in the default.
    switch (ftype) {
        case 0: return GGML_V2_TYPE_F32;
        case 1: return GGML_V2_TYPE_F16;
        case 2: return GGML_V2_TYPE_Q4_0;
        case 3: return GGML_V2_TYPE_Q4_1;
        case 5: return GGML_V2_TYPE_Q4_2;
        case 6: return GGML_V2_TYPE_Q4_3;
        case 7: return GGML_V2_TYPE_Q8_0;
        case 8: return GGML_V2_TYPE_Q5_0;
        case 9: return GGML_V2_TYPE_Q5_1;
        default: return GGML_V2_TYPE_COUNT;
    }
}

const char * op_name(ggml_v2_op op) { return k_ops[op].name; }
const char * op_symbol(ggml_v2_op op) { return k_ops[op].symbol; }

int64_t nelements(const tensor * t) { return t->ne[0] * t->ne[1] * t->ne[2] * t->ne[3]; }
// The product is formed in 64 bits and then narrowed, so the row count has to fit an int.
int nrows(const tensor * t) { return (int) (t->ne[1] * t->ne[2] * t->ne[3]); }
size_t nbytes(const tensor * t) {
    // Multiplying before dividing matters: 64 x 2 values of q4_0 give 128 * 20 / 32 = 80 bytes,
    // while 20 / 32 alone would be 0. Strides are ignored, so a view with gaps reports its packed
    // size.
    return (size_t) nelements(t) * type_size(t->type) / blck_size(t->type);
}
// For block types this is the size of a whole block, 20 for q4_0, not of one value.
size_t element_size(const tensor * t) { return type_size(t->type); }

bool is_contiguous(const tensor * t) {
    // nb[0] steps over a block, so the row stride is scaled down by the block size: 64 values of
    // q4_0 need nb[1] = 20 * 64 / 32 = 40. The higher strides must then follow without padding.
    return t->nb[0] == type_size(t->type) &&
           t->nb[1] == (t->nb[0] * (uint64_t) t->ne[0]) / (uint64_t) blck_size(t->type) &&
           t->nb[2] == t->nb[1] * t->ne[1] && t->nb[3] == t->nb[2] * t->ne[2];
}

bool are_same_shape(const tensor * a, const tensor * b) {
    // Extents only; tensors of different types or strides can still have the same shape.
    return a->ne[0] == b->ne[0] && a->ne[1] == b->ne[1] && a->ne[2] == b->ne[2] && a->ne[3] == b->ne[3];
}

bool is_scalar(const tensor * t) { return t->ne[0] == 1 && t->ne[1] == 1 && t->ne[2] == 1 && t->ne[3] == 1; }

// Judged by strides alone: a 4 x 3 F32 tensor has nb 4, 16, and swapping its first two dimensions
// gives 16, 4.
bool ggml_v2_is_transposed(const tensor * t) { return t->nb[0] > t->nb[1]; }

} // namespace ggml_v2
