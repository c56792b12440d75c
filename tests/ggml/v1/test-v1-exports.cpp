// Every row of the v1 export table is a function of the shared library
// under its name, and so are the half tables.

#include "ggml-v1-impl.h"

#include "ggml/v1v2-exports.h"

namespace {

#define GGML_V1_FN(result, name, params, impl, args) { #name, (const void *) &name },
const lantern_test::exported_name k_table[] = {
#include "ggml-v1-exports.inc"
};
#undef GGML_V1_FN

TEST(V1Exports, EveryTableRowIsExportedFromTheSharedLibrary) {
    lantern_test::expect_all_exported(k_table,
                                      { "ggml_v1_table_f32_f16", "ggml_v1_table_gelu_f16", "ggml_v1_table_exp_f16" });
    EXPECT_EQ(std::size(k_table), 112u);
}

} // namespace
