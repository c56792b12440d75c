// The names the listing prints and the symbols the Graphviz drawing
// prints, one row per operation code.

#include "ggml-v1-graph.h"

namespace ggml_v1 {

namespace {

// Maps an operation code to two fixed strings by indexing a constant table. The lookups do no
// range check, so a code must be at least 0 and below GGML_V1_OP_COUNT.
struct op_row {
    const char * name;
    const char * symbol;
};

// Rows must follow the order of the enumeration. A surplus row fails to compile, but a missing one
// leaves null pointers at the end and shifts the names after the gap.
const op_row k_ops[GGML_V1_OP_COUNT] = {
    { "NONE", "none" },
    { "DUP", "x" },
    { "ADD", "x+y" },
    { "SUB", "x-y" },
    { "MUL", "x*y" },
    { "DIV", "x/y" },
    { "SQR", "x^2" },
    { "SQRT", "\u221Ax" },
    { "SUM", "\u03A3x" },
    { "MEAN", "\u03A3x/n" },
    { "REPEAT", "repeat(x)" },
    { "ABS", "abs(x)" },
    { "SGN", "sgn(x)" },
    { "NEG", "-x" },
    { "STEP", "step(x)" },
    { "RELU", "relu(x)" },
    { "GELU", "gelu(x)" },
    { "NORM", "norm(x)" },
    { "MUL_MAT", "X*Y" },
    { "SCALE", "x*v" },
    { "CPY", "x-\\>y" },
    { "RESHAPE", "reshape(x)" },
    { "VIEW", "view(x)" },
    { "PERMUTE", "permute(x)" },
    { "TRANSPOSE", "transpose(x)" },
    { "GET_ROWS", "get_rows(x)" },
    { "DIAG_MASK_INF", "diag_mask_inf(x)" },
    { "SOFT_MAX", "soft_max(x)" },
    { "ROPE", "rope(x)" },
    { "CONV_1D_1S", "conv_1d_1s(x)" },
    { "CONV_1D_2S", "conv_1d_2s(x)" },
    { "FLASH_ATTN", "flash_attn(x)" },
    { "FLASH_FF", "flash_ff(x)" },
};

} // namespace

const char * op_name(ggml_v1_op op) { return k_ops[op].name; }
const char * op_symbol(ggml_v1_op op) { return k_ops[op].symbol; }

} // namespace ggml_v1
