// The GPT-family warm-up checks and the NeoX probe, one load at a time
// through the library's own load function: which files they send on to
// the next format of a chain and which they keep; and a GPT-J chain that
// runs to its end. Every case runs in its own process (ctest entry).

#include "gpttype_adapter.h"
#include "legacy-gpt-cases.h"

#include <string>

using namespace legacy_gpt_test;

namespace {

// -- the warm-up checks and the probe ------------------------------------------------

struct WarmupCase {
    const char * file;
    FileFormat format;
    ModelLoadStatus status;
    const char * line; // printed, or with status 1 and a "!" first: never printed
};

class Warmups : public ::testing::TestWithParam<WarmupCase> {};

TEST_P(Warmups, AnswerAsTheirLogitsShow) {
    const WarmupCase & w = GetParam();
    REQUIRE_FIXTURE(w.file);
    LoadRequest lr(std::string(w.file) + ".bin", 256);
    testing::internal::CaptureStdout();
    const ModelLoadStatus status = gpttype_load_model(lr.in, w.format, FileFormatExtraMeta());
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, w.status) << log;
    const std::string line = w.line[0] == '!' ? w.line + 1 : w.line;
    EXPECT_EQ(log.find(line) != std::string::npos, w.line[0] != '!') << log;
}

const char * const bad_logits = "\nBad Logits detected! Retrying GPT-J model loading...";
const char * const no_bad_logits = "!\nBad Logits detected! Retrying GPT-J model loading...";
const char * const redpajama =
    "\n---\nOld RedPajama NeoX Detected! Switching to new format! (use_parallel_residual=False)\n";
const char * const no_redpajama = "!\n---\nOld RedPajama NeoX Detected!";

const WarmupCase warmup_cases[] = {
    // logits that do not depend on the input, and a model whose do
    {"gptj-v2-flat", FF_GPTJ_V2_UNSHUFFLED, MODEL_LOAD_RETRY, bad_logits},
    {"gptj-103", FF_GPTJ_V2_UNSHUFFLED, MODEL_LOAD_SUCCESS, no_bad_logits},
    {"gptj-v3-vocab4", FF_GPTJ_V3, MODEL_LOAD_SUCCESS, "\nError: Logit array sizes are bad!\n"},
    {"gptj-v1-nan", FF_GPTJ_V1_TRANSPOSED, MODEL_LOAD_RETRY, bad_logits},
    {"gptj-v1-inf", FF_GPTJ_V1_TRANSPOSED, MODEL_LOAD_SUCCESS, no_bad_logits},
    // the probe's best token is "8", " 8" or " 9"
    {"neox-probe-8", FF_NEOX_V2, MODEL_LOAD_RETRY, redpajama},
    {"neox-402", FF_NEOX_V2, MODEL_LOAD_RETRY, redpajama},
    {"neox-401", FF_NEOX_V2, MODEL_LOAD_SUCCESS, no_redpajama},
    // nothing of the probe's prompt in the vocabulary: no answer to judge
    {"neox-probe-no-digits", FF_NEOX_V2, MODEL_LOAD_SUCCESS, no_redpajama},
};

INSTANTIATE_TEST_SUITE_P(Legacy, Warmups, ::testing::ValuesIn(warmup_cases), file_name<WarmupCase>);

// A GPT-J file detected as 100 whose every reading answers retry is tried
// as 100, 103, 102 and 101, and does not load.
TEST(Chains, GptjTriesEveryReadingThenFails) {
    REQUIRE_FIXTURE("gptj-v1-nan");
    LoadRequest lr("gptj-v1-nan.bin", 256);
    testing::internal::CaptureStdout();
    const bool loaded = lr.load();
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(loaded);
    size_t at = log.find("Identified as GPT-J model: (ver 100)");
    ASSERT_NE(at, std::string::npos) << log;
    for (int next : {103, 102, 101}) {
        at = log.find("Retrying as GPT-J model: (ver " + std::to_string(next) + ")", at);
        ASSERT_NE(at, std::string::npos) << next << "\n" << log;
    }
    EXPECT_EQ(adapter_params, nullptr);
}

} // namespace
