// A failed check names the unit it sits in, as the library's units name
// themselves, whatever folder the source lives in: "ggml" for the tensor
// library, "ggml-quants.c" for the block formats, "llama" for the runtime,
// "common/common" for the common layer.

#include "common.h"
#include "ggml-quants.h"
#include "llama.h"
#include "test-util.h"

#include <gtest/gtest.h>

using namespace GGML_NS;
using namespace LLAMA_NS;

namespace {

TEST(SourceNamesDeathTest, EachUnitNamesItselfInItsReports) {
    float x[32] = {};
    block_iq4_nl y[1];
    EXPECT_ASSERT_DEATH(ggml_quantize_chunk(GGML_TYPE_COUNT, x, &y, 0, 1, 32, nullptr),
                        "GGML_ASSERT: ggml:[0-9]+: type >= 0 && type < GGML_TYPE_COUNT");
    EXPECT_ASSERT_DEATH(quantize_row_iq4_nl_reference(x, &y, 31),
                        "GGML_ASSERT: ggml-quants.c:[0-9]+: k%QK4_NL == 0");
    float logits[1] = {};
    EXPECT_ASSERT_DEATH(llama_sample_apply_guidance(nullptr, logits, logits, 1.0f),
                        "GGML_ASSERT: llama:[0-9]+: ctx");
    gpt_params params;
    params.kv_overrides.resize(1);
    params.kv_overrides[0].key[0] = 'k';
    EXPECT_ASSERT_DEATH(llama_model_params_from_gpt_params(params),
                        "GGML_ASSERT: common/common:[0-9]+: params.kv_overrides.back\\(\\).key\\[0\\] == 0");
}

} // namespace
