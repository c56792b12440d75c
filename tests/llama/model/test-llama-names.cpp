// The name tables and builders, the message formatter and the log.

#include "llama-test-util.h"

#include "llama-arch.h"

using namespace LLAMA_NS;

// The first call picks the architecture, the second the tensor kind with an optional suffix and up
// to two indices. A kind the architecture does not have gives "__missing__" instead of throwing.
TEST(LlamaNames, TensorNames) {
    EXPECT_EQ(LLM_TN(LLM_ARCH_GEMMA)(LLM_TENSOR_OUTPUT, "weight"), "__missing__");
    EXPECT_EQ(LLM_TN(LLM_ARCH_LLAMA)(LLM_TENSOR_OUTPUT, "weight"), "output.weight");
    EXPECT_EQ(LLM_TN(LLM_ARCH_BERT)(LLM_TENSOR_ATTN_NORM, "weight", 0), "__missing__");
    EXPECT_EQ(LLM_TN(LLM_ARCH_OLMO)(LLM_TENSOR_OUTPUT_NORM, "weight"), "__missing__");
    // The first index fills the layer and the second the expert, so 0 and 5 land on either side of
    // ffn_up.
    EXPECT_EQ(LLM_TN(LLM_ARCH_GROK)(LLM_TENSOR_FFN_UP_EXP, "weight", 0, 5), "blk.0.ffn_up.5.weight");
    EXPECT_EQ(LLM_TN(LLM_ARCH_LLAMA)(LLM_TENSOR_ATTN_Q, "weight", 3), "blk.3.attn_q.weight");
    EXPECT_EQ(LLM_TN(LLM_ARCH_LLAMA)(LLM_TENSOR_FFN_GATE_EXP, "weight", 3, 7), "blk.3.ffn_gate.7.weight");
    // Without a suffix no trailing dot is added.
    EXPECT_EQ(LLM_TN(LLM_ARCH_MAMBA)(LLM_TENSOR_SSM_A, 2), "blk.2.ssm_a");
    EXPECT_EQ(LLM_TN(LLM_ARCH_MPT)(LLM_TENSOR_FFN_ACT, "scales", 1), "blk.1.ffn.act.scales");
    // a per-layer kind without indices keeps its template
    EXPECT_EQ(LLM_TN(LLM_ARCH_LLAMA)(LLM_TENSOR_ATTN_Q, "weight"), "blk.%d.attn_q.weight");
    // This template has no slot for a layer, so the index 4 leaves no trace in the name.
    EXPECT_EQ(LLM_TN(LLM_ARCH_LLAMA)(LLM_TENSOR_TOKEN_EMBD, "weight", 4), "token_embd.weight");
    EXPECT_EQ(LLM_TN(LLM_ARCH_GPTJ)(LLM_TENSOR_OUTPUT, "weight"), "__missing__");
    EXPECT_EQ(LLM_TN(LLM_ARCH_UNKNOWN)(LLM_TENSOR_TOKEN_EMBD, "weight"), "token_embd.weight");
    // The static_assert in the next test puts LLM_ARCH_UNKNOWN at 31, so 32 is the first value
    // past the architectures, and the lookup throws rather than report a missing kind.
    EXPECT_THROW(LLM_TN((llm_arch) 32)(LLM_TENSOR_OUTPUT, "weight"), std::out_of_range);
}

TEST(LlamaNames, KindCountsOfEveryArchitecture) {
    // the number of kinds each architecture names, in value order
    const int counts[] = {21, 9, 14, 20, 10, 1, 9, 13, 10, 12, 12, 12, 10, 10, 15, 11,
                          12, 17, 11, 13, 15, 14, 12, 18, 11, 13, 11, 14, 12, 11, 9, 1};
    static_assert(sizeof(counts) / sizeof(counts[0]) == LLM_ARCH_UNKNOWN + 1, "one count per architecture");
    for (int a = 0; a <= LLM_ARCH_UNKNOWN; ++a) {
        int n = 0;
        for (int t = 0; t < LLM_TENSOR_COUNT; ++t) {
            n += LLM_TN((llm_arch) a)((llm_tensor) t, "weight", 0, 0) != "__missing__";
        }
        EXPECT_EQ(n, counts[a]) << llm_arch_name((llm_arch) a);
    }
}

TEST(LlamaNames, KeysAndArchitectures) {
    EXPECT_EQ(LLM_KEY(LLM_ARCH_LLAMA)(LLM_KV_ATTENTION_HEAD_COUNT), "llama.attention.head_count");
    EXPECT_EQ(LLM_KEY(LLM_ARCH_COMMAND_R)(LLM_KV_SPLIT_COUNT), "split.count");
    EXPECT_EQ(LLM_KEY(LLM_ARCH_UNKNOWN)(LLM_KV_VOCAB_SIZE), "(unknown).vocab_size");
    EXPECT_EQ(LLM_KEY(LLM_ARCH_GPT2)(LLM_KV_TOKENIZER_SEP_ID), "tokenizer.ggml.seperator_token_id");
    EXPECT_EQ(LLM_KEY(LLM_ARCH_MAMBA)(LLM_KV_SSM_TIME_STEP_RANK), "mamba.ssm.time_step_rank");
    // The object needs a name: as a statement, LLM_KEY(LLM_ARCH_LLAMA)(LLM_KV_COUNT) would be read
    // as the declaration of a variable and not as a lookup.
    const LLM_KEY llama_key(LLM_ARCH_LLAMA);
    EXPECT_THROW(llama_key(LLM_KV_COUNT), std::out_of_range);

    EXPECT_EQ(llm_arch_from_name("command-r"), LLM_ARCH_COMMAND_R);
    // Matching is exact, case included, and an unmatched name gives LLM_ARCH_UNKNOWN rather than
    // an error.
    EXPECT_EQ(llm_arch_from_name("Llama"), LLM_ARCH_UNKNOWN);
    EXPECT_EQ(llm_arch_from_name(""), LLM_ARCH_UNKNOWN);
    // Each name must read back to its own value, so this also fails if two architectures share a
    // name.
    for (int a = 0; a < LLM_ARCH_UNKNOWN; ++a) {
        EXPECT_EQ(llm_arch_from_name(llm_arch_name((llm_arch) a)), (llm_arch) a);
    }

    EXPECT_EQ(llama_rope_scaling_type_from_string("yarn"), LLAMA_ROPE_SCALING_TYPE_YARN);
    EXPECT_EQ(llama_rope_scaling_type_from_string("Yarn"), LLAMA_ROPE_SCALING_TYPE_UNSPECIFIED);
    EXPECT_EQ(llama_rope_scaling_type_from_string("none"), LLAMA_ROPE_SCALING_TYPE_NONE);
    EXPECT_STREQ(llama_rope_scaling_type_name(LLAMA_ROPE_SCALING_TYPE_LINEAR), "linear");

    EXPECT_EQ(llm_arch_rope_type(LLM_ARCH_MAMBA), LLAMA_ROPE_TYPE_NONE);
    EXPECT_EQ(llm_arch_rope_type(LLM_ARCH_OLMO), LLAMA_ROPE_TYPE_NORM);
    EXPECT_EQ(llm_arch_rope_type(LLM_ARCH_DBRX), LLAMA_ROPE_TYPE_NEOX);
}

TEST(LlamaNames, FormatAndLog) {
    EXPECT_EQ(llama_format_string("%s", ""), "");
    EXPECT_EQ(llama_format_string("%d-%s", 7, "x"), "7-x");
    const std::string long_text(5000, 'y');
    EXPECT_EQ(llama_format_string("%s", long_text.c_str()), long_text);

    llama_test::LogCapture log;
    // 127 characters fit the stack buffer, 128 take the heap: both whole
    const std::string a(127, 'a');
    const std::string b(128, 'b');
    llama_log_info("%s", a.c_str());
    llama_log_warn("%s", b.c_str());
    llama_log_error("%s", long_text.c_str());
    // The three messages sit in call order with nothing between them, so the log adds no newline
    // of its own.
    EXPECT_EQ(log.all, a + b + long_text);
    EXPECT_EQ(log.warnings, b);
    EXPECT_EQ(log.errors, long_text);
}

TEST(LlamaNames, LogCallbackNullRestoresTheDefaultAndKeepsUserData) {
    int marker = 0;
    llama_log_set(nullptr, &marker);
    testing::internal::CaptureStderr();
    llama_log_info("to stderr %d\n", 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "to stderr 1\n");
    void * seen = nullptr;
    // The callback stores its user data pointer in the place it points to, so seen holds its own
    // address only if the logger passes the pointer on unchanged.
    llama_log_set([](enum ggml_log_level, const char *, void * ud) { *(void **) ud = ud; }, &seen);
    llama_log_info("x");
    EXPECT_EQ(seen, &seen);
    // seen lives on this test's stack, so the callback must be taken out before returning; a later
    // message would otherwise write through a dead pointer.
    llama_log_set(nullptr, nullptr);
}
