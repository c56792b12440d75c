// The RWKV evaluator of the service on runs of several tokens, which the
// generation loop's batch of one never hands over: the sequence graph (301)
// and token by token (300) give the numpy pass's logits, and a run with a
// token the model lacks is refused whole, before the state moves.

#include "gpttype_legacy.h"
#include "gpttype_state.h"
#include "rwkv-service-fixture.h"

using namespace rwkv_service_test;

TEST_P(RwkvFormat, RunsOfTokensEvaluateAsTheirTokens) {
    const rwkv_test::weights & w = small_weights();
    ASSERT_TRUE(Load(model_file()).load());
    const std::vector<uint32_t> tokens = { 5, 30, 2, 44, 17 };
    const std::vector<float> want      = rwkv_test::reference(w, tokens);
    ASSERT_EQ(want.size(), tokens.size() * V + w.state_len()) << "no whole answer from rwkv_reference.py";

    const FileFormat format = GetParam().third_generation ? FF_RWKV_V3 : FF_RWKV_V2;
    n_past                  = 0;
    std::vector<int32_t> none;
    LegacyPrepareRequest(format, none);
    ASSERT_TRUE(LegacyEval(format, { 5, 30, 2, 44 }, 0, 1, true));
    size_t n       = 0;
    float * logits = LegacyLogits(format, &n);
    ASSERT_EQ(n, (size_t) V);
    rwkv_test::expect_close(logits, &want[3 * V], V, 1e-4f, "after a run of four");

    EXPECT_FALSE(LegacyEval(format, { 17, (int32_t) V }, 4, 1, true));
    EXPECT_FALSE(LegacyEval(format, { -1 }, 4, 1, true));
    ASSERT_TRUE(LegacyEval(format, { 17 }, 4, 1, true));
    logits = LegacyLogits(format, &n);
    rwkv_test::expect_close(logits, &want[4 * V], V, 1e-4f, "the fifth token after refused runs");
}

INSTANTIATE_TEST_SUITE_P(Formats, RwkvFormat, testing::ValuesIn(formats),
                         [](const testing::TestParamInfo<format_case> & info) { return info.param.name; });
