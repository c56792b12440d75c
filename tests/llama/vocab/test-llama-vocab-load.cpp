// Vocabulary loading: tokens with their scores and kinds, special ids and
// their defaults, the newline token, and the cache of special texts.

#include "llama-test-util.h"

using namespace llama_test;

namespace {

// The type codes that stand second in the kv triples below, with the numbers the GGUF format gives
// them. They are stored with the value, so a case can write a known key under another type, as
// space-prefix-u32.gguf does.
enum { UINT32 = 4, BOOL = 7, STRING = 8 };

json configs() {
    const json meta = {{"no_tensors", true}};
    // Works on a copy of the shared fields and writes the extras over them, so an extra with the
    // same key wins. A case without extras passes {}, which is a null value, and the loop then
    // runs zero times.
    auto cfg = [&](const char * name, json extra) {
        json c = meta;
        c["name"] = name;
        for (auto & [k, v] : extra.items()) {
            c[k] = v;
        }
        return c;
    };
    json configs = json::array({
        cfg("plain.gguf", {}),
        cfg("no-scores-types.gguf", {{"scores", "none"}, {"token_type", "none"}}),
        cfg("duplicate.gguf", {{"duplicate_token", {300, 310}}}),
        cfg("bos-outside.gguf", {{"kv", {{"tokenizer.ggml.bos_token_id", UINT32, 320},
                                         {"tokenizer.ggml.eos_token_id", UINT32, 319}}}}),
        cfg("code-llama.gguf", {{"general_name", "My CoDe Model"}, {"n_vocab", 32016}}),
        cfg("code-gemma.gguf", {{"arch", "gemma"}, {"general_name", "codegemma"}}),
        cfg("code-qwen.gguf", {{"arch", "qwen2"}, {"general_name", "code"}}),
        cfg("wpm.gguf", {{"vocab", "wpm"}, {"n_vocab", 200},
                         {"kv", {{"tokenizer.ggml.padding_token_id", UINT32, 5}}}}),
        cfg("unknown-tokenizer.gguf", {{"kv", {{"tokenizer.ggml.model", STRING, "sentencepiece"}}}}),
        cfg("no-vocab.gguf", {{"vocab", "none"}, {"kv", {{"llama.vocab_size", UINT32, 100}}}}),
        cfg("no-space-prefix.gguf", {{"kv", {{"tokenizer.ggml.add_space_prefix", BOOL, false}}}}),
        cfg("space-prefix-u32.gguf", {{"kv", {{"tokenizer.ggml.add_space_prefix", UINT32, 0}}}}),
        cfg("add-flags.gguf", {{"kv", {{"tokenizer.ggml.add_bos_token", BOOL, false},
                                       {"tokenizer.ggml.add_eos_token", BOOL, true}}}}),
        // no byte tokens and no one-character newline: the newline falls
        // back to the padding id; the default BOS of 1 lies outside
        cfg("one-token.gguf", {{"token_list", {"<unk>"}}, {"n_vocab", 1}}),
        cfg("bpe.gguf", {{"vocab", "bpe"}, {"n_vocab", 300}}),
        cfg("bpe-merges.gguf", {{"vocab", "bpe"}, {"n_vocab", 300},
                                {"merge_list", {"e t", "a b c", " ab", "e t", "nospace", "\xc4\xa0 t"}}}),
        cfg("bpe-no-newline.gguf", {{"vocab", "bpe"}, {"token_list", {"a", "b"}}, {"n_vocab", 2}}),
    });
    return configs;
}

// Registered during static initialisation, before the tests run. GoogleTest takes ownership of the
// environment, so the pointer must not be deleted here.
const auto * const g_env = ::testing::AddGlobalTestEnvironment(new FixtureFiles(configs));

// A fixture's vocabulary alone, with what its load logged.
struct Loaded {
    // Members are built in declaration order, so the capture must stand before the model: the load
    // happens in the model's initialiser, and its messages would be missed otherwise.
    LogCapture log;
    Model model;
    // With vocab_only set, the load needs no tensors, and the fixtures are made without them. A
    // refused file leaves model.m null, so the tests look at it before they use the vocabulary.
    explicit Loaded(const char * name)
        : model(fixture(name), quiet_params([](llama_model_params & p) { p.vocab_only = true; })) {}
    // Goes through the model pointer, so it may be called only once model.m is known to be
    // non-null. The reference is good as long as this object lives.
    const llama_vocab & vocab() const { return model->vocab; }
};

} // namespace

TEST(LlamaVocabLoad, TokensScoresKindsAndSpecialCache) {
    Loaded l("plain.gguf");
    ASSERT_NE(l.model.m, nullptr) << l.log.errors;
    const auto & v = l.vocab();
    EXPECT_EQ(v.type, LLAMA_VOCAB_TYPE_SPM);
    ASSERT_EQ(v.id_to_token.size(), 320u);
    EXPECT_EQ(v.token_to_id.size(), 320u);
    EXPECT_EQ(v.id_to_token[0].text, "<unk>");
    EXPECT_EQ(v.id_to_token[0].type, LLAMA_TOKEN_TYPE_UNKNOWN);
    // The byte tokens follow three other tokens, so byte 0x0A has id 3 + 10 = 13.
    EXPECT_EQ(v.id_to_token[13].text, "<0x0A>");
    EXPECT_EQ(v.id_to_token[13].type, LLAMA_TOKEN_TYPE_BYTE);
    EXPECT_EQ(v.id_to_token[260].score, -1.0f);
    // The literal is cut in two because a hex escape takes every hex digit that follows: "\x81e"
    // would be one escape. The "\x81t" further down needs no cut, as t is no hex digit.
    EXPECT_EQ(v.token_to_id.at("\xE2\x96\x81" "e"), 260);
    EXPECT_EQ(v.special_bos_id, 1);
    EXPECT_EQ(v.special_eos_id, 2);
    EXPECT_EQ(v.special_unk_id, 0);
    EXPECT_EQ(v.linefeed_id, 13); // the byte token of the newline
    // -1 means that the file does not say; a flag in the file gives 0 or 1, as the test with
    // add-flags.gguf shows.
    EXPECT_EQ(v.special_add_bos, -1);
    EXPECT_EQ(v.special_add_eos, -1);
    EXPECT_TRUE(v.add_space_prefix);
    // the three control tokens and the byte tokens cannot come from text;
    // "\u2581t" splits into two tokens and a single byte is left alone
    EXPECT_EQ(v.special_tokens_cache.size(), 259u);
    EXPECT_EQ(v.special_tokens_cache.count("<s>"), 1u);
    EXPECT_EQ(v.special_tokens_cache.count("<0x41>"), 1u);
    EXPECT_EQ(v.special_tokens_cache.count("\xE2\x96\x81t"), 0u);
    EXPECT_NE(l.log.all.find("llm_load_vocab: special tokens definition check successful ( 259/320 ).\n"),
              std::string::npos);
}

// Every kind is normal here, so counting by kind gives 0, while the split still finds the 259 of
// plain.gguf. The disagreement is logged as a warning and the load goes on.
TEST(LlamaVocabLoad, MissingScoresAndKindsTakeDefaults) {
    Loaded l("no-scores-types.gguf");
    ASSERT_NE(l.model.m, nullptr);
    for (const auto & t : l.vocab().id_to_token) {
        EXPECT_EQ(t.score, 0.0f);
        EXPECT_EQ(t.type, LLAMA_TOKEN_TYPE_NORMAL);
    }
    // the check finds the specials by splitting, which the kinds contradict
    EXPECT_NE(l.log.warnings.find("llm_load_vocab: mismatch in special tokens definition ( 259/320 vs 0/320 ).\n"),
              std::string::npos)
        << l.log.warnings;
}

TEST(LlamaVocabLoad, RepeatedTextKeepsTheLaterId) {
    // The assertion text is looked for on stderr and not in the log capture, so the redirection
    // has to begin before the load and end before the text is compared.
    testing::internal::CaptureStderr();
    Loaded l("duplicate.gguf");
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(l.model.m, nullptr);
    // Ids 300 and 310 share one text, so the map has 320 - 1 entries while the list still holds
    // both.
    EXPECT_EQ(l.vocab().token_to_id.size(), 319u);
    EXPECT_EQ(l.vocab().token_to_id.at(l.vocab().id_to_token[300].text), 310);
    EXPECT_NE(err.find("GGML_ASSERT_CONTINUE: llama:4341: vocab.id_to_token.size() == vocab.token_to_id.size()\n"),
              std::string::npos)
        << err;
}

// The ids run from 0 to 319, so 320 and 319 are the two sides of the limit. A bad id costs a
// warning and leaves the default; it does not fail the load.
TEST(LlamaVocabLoad, SpecialIdsFromTheFileMustLieInTheList) {
    Loaded l("bos-outside.gguf");
    ASSERT_NE(l.model.m, nullptr);
    EXPECT_EQ(l.vocab().special_bos_id, 1);   // refused, default kept
    EXPECT_EQ(l.vocab().special_eos_id, 319); // the last id is accepted
    EXPECT_NE(l.log.warnings.find(
                  "llm_load_vocab: bad special token: 'tokenizer.ggml.bos_token_id' = 320d, using default id 1\n"),
              std::string::npos)
        << l.log.warnings;
}

TEST(LlamaVocabLoad, FillInTheMiddleIdsOfCodeModels) {
    {
        // The name is matched without regard to case, as "My CoDe Model" shows. The size 32016
        // leaves room for the highest id, 32010.
        Loaded l("code-llama.gguf");
        ASSERT_NE(l.model.m, nullptr);
        EXPECT_EQ(l.vocab().special_prefix_id, 32007);
        EXPECT_EQ(l.vocab().special_suffix_id, 32008);
        EXPECT_EQ(l.vocab().special_middle_id, 32009);
        EXPECT_EQ(l.vocab().special_eot_id, 32010);
    }
    {
        // 320 tokens: ids 67 to 70 are inside
        Loaded l("code-gemma.gguf");
        ASSERT_NE(l.model.m, nullptr);
        EXPECT_EQ(l.vocab().special_prefix_id, 67);
        EXPECT_EQ(l.vocab().special_suffix_id, 69);
        EXPECT_EQ(l.vocab().special_middle_id, 68);
        EXPECT_EQ(l.vocab().special_eot_id, 70);
    }
    {
        // The word "code" in the name is not enough by itself: with this architecture the ids stay
        // at -1.
        Loaded l("code-qwen.gguf");
        ASSERT_NE(l.model.m, nullptr);
        EXPECT_EQ(l.vocab().special_prefix_id, -1);
        EXPECT_EQ(l.vocab().special_eot_id, -1);
    }
}

TEST(LlamaVocabLoad, WordPieceNewlineIsThePaddingDefault) {
    Loaded l("wpm.gguf");
    ASSERT_NE(l.model.m, nullptr) << l.log.errors;
    const auto & v = l.vocab();
    EXPECT_EQ(v.type, LLAMA_VOCAB_TYPE_WPM);
    EXPECT_EQ(v.linefeed_id, 0); // chosen before the file's padding id applies
    EXPECT_EQ(v.special_pad_id, 5);
    // The ids 100 to 103 need a list of at least 104 tokens, and this fixture has 200. In the
    // one-token list below, defaults that lie outside end as -1.
    EXPECT_EQ(v.special_cls_id, 101);
    EXPECT_EQ(v.special_sep_id, 102);
    EXPECT_EQ(v.special_unk_id, 100);
    EXPECT_EQ(v.special_mask_id, 103);
    EXPECT_EQ(v.special_bos_id, -1);
    EXPECT_FALSE(v.add_space_prefix);
}

TEST(LlamaVocabLoad, UnknownTokenizerIsTreatedAsSentencePiece) {
    Loaded l("unknown-tokenizer.gguf");
    ASSERT_NE(l.model.m, nullptr);
    EXPECT_EQ(l.vocab().type, LLAMA_VOCAB_TYPE_SPM);
    // The two messages follow each other in the capture with no line break between them, so the
    // expected text joins them too.
    EXPECT_NE(l.log.warnings.find("llm_load_vocab: unknown tokenizer: 'sentencepiece'llm_load_vocab: using default "
                                  "tokenizer: 'llama'"),
              std::string::npos)
        << l.log.warnings;
}

TEST(LlamaVocabLoad, ModelWithoutVocabulary) {
    Loaded l("no-vocab.gguf");
    ASSERT_NE(l.model.m, nullptr) << l.log.errors;
    const auto & v = l.vocab();
    EXPECT_EQ(v.type, LLAMA_VOCAB_TYPE_NONE);
    EXPECT_TRUE(v.id_to_token.empty());
    EXPECT_EQ(v.special_bos_id, -1);
    EXPECT_EQ(v.special_unk_id, -1);
    EXPECT_EQ(v.linefeed_id, -1);
    // The count comes from llama.vocab_size and not from the token list, which is empty. Code that
    // took n_vocab as the bound for id_to_token would read outside it.
    EXPECT_EQ(l.model->hparams.n_vocab, 100u); // no size check without a vocabulary
    EXPECT_NE(l.log.all.find("llm_load_print_meta: vocab type       = no vocab\n"), std::string::npos);
    EXPECT_EQ(l.log.all.find(" token        = "), std::string::npos);
}

TEST(LlamaVocabLoad, SpacePrefixFlag) {
    {
        Loaded l("no-space-prefix.gguf");
        ASSERT_NE(l.model.m, nullptr);
        EXPECT_FALSE(l.vocab().add_space_prefix);
    }
    {
        // another value type is not read as a boolean
        Loaded l("space-prefix-u32.gguf");
        // Stored as 0, the value would switch the prefix off if it were taken as a number. It is
        // ignored with a warning, and the default, true, remains.
        ASSERT_NE(l.model.m, nullptr);
        EXPECT_TRUE(l.vocab().add_space_prefix);
        EXPECT_NE(l.log.warnings.find("tokenizer.ggml.add_space_prefix is not a boolean"), std::string::npos);
    }
}

TEST(LlamaVocabLoad, AddBosAndEosFlags) {
    Loaded l("add-flags.gguf");
    ASSERT_NE(l.model.m, nullptr);
    EXPECT_EQ(l.vocab().special_add_bos, 0);
    EXPECT_EQ(l.vocab().special_add_eos, 1);
}

TEST(LlamaVocabLoad, DefaultIdsOutsideATinyList) {
    Loaded l("one-token.gguf");
    ASSERT_NE(l.model.m, nullptr) << l.log.errors;
    const auto & v = l.vocab();
    EXPECT_NE(l.log.warnings.find("SPM vocabulary, but newline token not found: "), std::string::npos)
        << l.log.warnings;
    EXPECT_EQ(v.linefeed_id, -1); // the padding id
    EXPECT_EQ(v.special_unk_id, 0);
    // the built-in BOS 1 and EOS 2 do not exist here
    EXPECT_EQ(v.special_bos_id, -1);
    EXPECT_EQ(v.special_eos_id, -1);
    EXPECT_NE(l.log.warnings.find("BOS token id 1 is outside the vocabulary of 1 tokens"), std::string::npos);
    EXPECT_NE(l.log.all.find("llm_load_print_meta: UNK token        = 0 '<unk>'\n"), std::string::npos);
    EXPECT_EQ(l.log.all.find("BOS token        ="), std::string::npos);
}

TEST(LlamaVocabLoad, BytePairVocabulary) {
    Loaded l("bpe.gguf");
    ASSERT_NE(l.model.m, nullptr) << l.log.errors;
    const auto & v = l.vocab();
    EXPECT_EQ(v.type, LLAMA_VOCAB_TYPE_BPE);
    EXPECT_EQ(v.special_bos_id, 11);
    EXPECT_EQ(v.special_eos_id, 11);
    EXPECT_EQ(v.special_unk_id, -1);
    EXPECT_EQ(v.bpe_ranks.size(), 43u);
    // A rank is the position of the rule in the merge list, counted from 0, and a lower rank is
    // applied first.
    EXPECT_EQ(v.bpe_ranks.at({"e", "e"}), 0);
    EXPECT_EQ(v.bpe_ranks.at({"e", "t"}), 1);
    // the newline token is the symbol of byte 10, U+010A, not the tokens of
    // that symbol's two UTF-8 bytes
    EXPECT_EQ(v.linefeed_id, 10);
    EXPECT_NE(l.log.all.find("llm_load_print_meta: n_merges         = 43\n"), std::string::npos);
    // BOS and EOS are both 11 by default: the symbol of byte 11, U+010B
    EXPECT_NE(l.log.all.find("llm_load_print_meta: BOS token        = 11 '\xc4\x8b'\n"), std::string::npos);
    EXPECT_NE(l.log.all.find("llm_load_print_meta: EOS token        = 11 '\xc4\x8b'\n"), std::string::npos);
}

TEST(LlamaVocabLoad, MergeLinesSplitAtTheirFirstInnerSpace) {
    Loaded l("bpe-merges.gguf");
    ASSERT_NE(l.model.m, nullptr) << l.log.errors;
    const auto & ranks = l.vocab().bpe_ranks;
    // The lines by position are 0 "e t", 1 "a b c", 2 " ab", 3 "e t" again, 4 "nospace" and 5 the
    // space symbol with t.
    EXPECT_EQ(ranks.at({"e", "t"}), 0); // the repeated rule keeps its first rank
    EXPECT_EQ(ranks.at({"a", "b c"}), 1);
    EXPECT_EQ(ranks.at({"", ""}), 2); // no space after the first byte: no split
    // The rank is the line's position, so repeats leave gaps: 3 and 4 belong to no rule.
    EXPECT_EQ(ranks.at({"\xc4\xa0", "t"}), 5);
    // Six lines less two repeats: the second "e t", and "nospace", which gives the same empty pair
    // as " ab".
    EXPECT_EQ(ranks.size(), 4u);
}

TEST(LlamaVocabLoad, BytePairVocabularyWithoutANewlineIsRefused) {
    Loaded l("bpe-no-newline.gguf");
    EXPECT_EQ(l.model.m, nullptr);
    // the tokenizer finds no token for the newline's bytes
    EXPECT_NE(l.log.errors.find("error loading model vocabulary: ERROR: byte not found in vocab"), std::string::npos)
        << l.log.errors;
}
