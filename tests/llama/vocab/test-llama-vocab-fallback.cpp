// A token text without a single code point switches the whole process to the
// older byte-pair tokenizer for good, so this runs in a process of its own.

#include "llama-test-util.h"

using namespace llama_test;

TEST(LlamaVocabFallback, EmptyTokenSwitchesTheProcessForGood) {
    TempDir dir;
    write_fixtures(dir, json::array({
                            {{"name", "bad-utf8.gguf"}, {"no_tensors", true}, {"token_bytes", {{"300", "c3"}}}},
                            {{"name", "empty.gguf"}, {"no_tensors", true}, {"empty_token", 300}},
                        }));
    llama_model_params p = quiet_params();
    p.vocab_only = true;

    // while the flag is clear, malformed text fails the load
    {
        LogCapture log;
        EXPECT_EQ(llama_load_model_from_file((dir / "bad-utf8.gguf").c_str(), p), nullptr);
        EXPECT_NE(log.errors.find("error loading model vocabulary: invalid character"), std::string::npos)
            << log.errors;
    }
    EXPECT_FALSE(use_older_tokenizer);

    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    llama_model * model = llama_load_model_from_file((dir / "empty.gguf").c_str(), p);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->vocab.id_to_token[300].text, "");
    EXPECT_TRUE(use_older_tokenizer);
    EXPECT_NE(err.find("GGML_ASSERT_CONTINUE: llama:4326: validcodepoints\n"), std::string::npos) << err;
    EXPECT_NE(out.find("\nFalling Back to older tokenizer..."), std::string::npos) << out;
    llama_free_model(model);

    // from now on no text is decoded, so the same malformed file loads
    model = llama_load_model_from_file((dir / "bad-utf8.gguf").c_str(), p);
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->vocab.id_to_token[300].text, "\xC3");
    llama_free_model(model);
}

TEST(LlamaVocabFallback, EmptyMergeSwitchesBeforeTheTokensAreRead) {
    TempDir dir;
    write_fixtures(dir, json::array({
                            {{"name", "bpe.gguf"}, {"no_tensors", true}, {"vocab", "bpe"}, {"n_vocab", 300},
                             {"merge_list", {"e t", ""}}, {"token_bytes", {{"290", "ff"}}}},
                        }));
    llama_model_params p = quiet_params();
    p.vocab_only = true;
    ASSERT_FALSE(use_older_tokenizer) << "this test needs a process of its own";

    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    llama_model * model = llama_load_model_from_file((dir / "bpe.gguf").c_str(), p);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    // the malformed token text is no longer decoded, so the file loads
    ASSERT_NE(model, nullptr) << err;
    EXPECT_TRUE(use_older_tokenizer);
    EXPECT_NE(err.find("GGML_ASSERT_CONTINUE: llama:4251: validcodepoints\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("llama:4326"), std::string::npos);
    EXPECT_NE(out.find("\nFalling Back to older tokenizer..."), std::string::npos);
    EXPECT_EQ(model->vocab.bpe_ranks.size(), 2u);
    llama_free_model(model);
}
