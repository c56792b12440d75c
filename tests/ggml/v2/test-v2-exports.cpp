// Every row of the v2 export table is a function of the shared library
// under its name, and so are the layout byte and the half tables.

#include "ggml-v2-graph.h"
#include "ggml-v2-ops.h"

#include "ggml/v1v2-exports.h"

namespace {

#define GGML_V2_FN(result, name, params, impl, args) { #name, (const void *) &name },
const lantern_test::exported_name k_table[] = {
#include "ggml-v2-exports.inc"
};
#undef GGML_V2_FN

TEST(V2Exports, EveryTableRowIsExportedFromTheSharedLibrary) {
    lantern_test::expect_all_exported(k_table, { "quants_unshuffled", "ggml_v2_table_f32_f16", "ggml_v2_table_gelu_f16",
                                                 "ggml_v2_table_silu_f16", "ggml_v2_table_exp_f16" });
    EXPECT_GE(std::size(k_table), 160u);
}

} // namespace
