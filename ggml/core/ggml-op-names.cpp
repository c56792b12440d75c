// Operation names and symbols, generated from the operation table.

#include "ggml-impl.h"

namespace GGML_NS {

// Rows in enum order: the codes are checked here once, and every array
// generated from the table checks its length.
constexpr enum ggml_op OP_CODES[] = {
#define GGML_OP(code, ...) GGML_OP_##code,
#include GGML_OP_TABLE
#undef GGML_OP
};

// The table is included again with just this macro defined, so it has to yield only the unary rows
// here and accept that GGML_OP is undefined.
constexpr enum ggml_unary_op UNARY_OP_CODES[] = {
#define GGML_UNARY_OP(code, ...) GGML_UNARY_OP_##code,
#include GGML_OP_TABLE
#undef GGML_UNARY_OP
};

// Proves at compile time that row i holds code i, which is what lets the string arrays below be
// indexed by the enum value itself. Codes 0, 2, 1 would fail at i = 1.
template <typename E, size_t N>
constexpr bool codes_in_order(const E (&codes)[N]) {
    for (size_t i = 0; i < N; i++) {
        if ((size_t) codes[i] != i) {
            return false;
        }
    }
    return true;
}

// Order alone would not notice rows missing at the end, so the count is checked as well.
static_assert(sizeof(OP_CODES) / sizeof(OP_CODES[0]) == GGML_OP_COUNT, "one table row per operation");
static_assert(codes_in_order(OP_CODES), "table rows in enum order");
static_assert(sizeof(UNARY_OP_CODES) / sizeof(UNARY_OP_CODES[0]) == GGML_UNARY_OP_COUNT,
              "one table row per unary operation");
static_assert(codes_in_order(UNARY_OP_CODES), "unary table rows in enum order");

// Takes its strings from the same rows as OP_CODES, so the order proved above holds here too and
// only the length is checked again.
static const char * const GGML_OP_NAME[] = {
#define GGML_OP(code, name, ...) name,
#include GGML_OP_TABLE
#undef GGML_OP
};
static_assert(sizeof(GGML_OP_NAME) / sizeof(GGML_OP_NAME[0]) == GGML_OP_COUNT, "one name per operation");

static const char * const GGML_OP_SYMBOL[] = {
#define GGML_OP(code, name, symbol, ...) symbol,
#include GGML_OP_TABLE
#undef GGML_OP
};
static_assert(sizeof(GGML_OP_SYMBOL) / sizeof(GGML_OP_SYMBOL[0]) == GGML_OP_COUNT, "one symbol per operation");

static const char * const GGML_UNARY_OP_NAME[] = {
#define GGML_UNARY_OP(code, name, ...) name,
#include GGML_OP_TABLE
#undef GGML_UNARY_OP
};
static_assert(sizeof(GGML_UNARY_OP_NAME) / sizeof(GGML_UNARY_OP_NAME[0]) == GGML_UNARY_OP_COUNT,
              "one name per unary operation");

} // namespace GGML_NS

using namespace GGML_NS;

extern "C" {

// op must be below GGML_OP_COUNT, as it is used directly as the index.
const char * ggml_op_name(enum ggml_op op) {
    return GGML_OP_NAME[op];
}

const char * ggml_op_symbol(enum ggml_op op) {
    return GGML_OP_SYMBOL[op];
}

const char * ggml_unary_op_name(enum ggml_unary_op op) {
    return GGML_UNARY_OP_NAME[op];
}

// The first parameter word holds a unary code only when the operation is GGML_OP_UNARY, hence the
// assertion before the cast.
enum ggml_unary_op ggml_get_unary_op(const struct ggml_tensor * tensor) {
    GGML_ASSERT(tensor->op == GGML_OP_UNARY);
    return (enum ggml_unary_op) tensor->op_params[0];
}

// All unary functions share one operation code, so the specific function's name is given in place
// of the generic one.
const char * ggml_op_desc(const struct ggml_tensor * t) {
    if (t->op == GGML_OP_UNARY) {
        return ggml_unary_op_name(ggml_get_unary_op(t));
    }
    return ggml_op_name(t->op);
}

} // extern "C"
