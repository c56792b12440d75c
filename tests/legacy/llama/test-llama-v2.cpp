// The second-generation runtime over the fixtures of make_v2_models.py:
// logits of every weight type in every container against the numpy
// forward pass over the values the block bytes stand for, the layout
// switch, agreement with the third generation, the GPT4ALL vocabulary, part
// files, mapped against read loads, refused evaluation calls, the load
// summary and its notes, refused files, the context's buffers, the progress
// printer, the tokenize entry points against sentencepiece, and the public
// getters, timings and build summary. Each test
// runs in its own process (one ctest entry per test): the runtime keeps
// process-wide state.

#include "legacy-llama-spm-cases.h"
#include "legacy-llama-test-util.h"
#include "llama-v2-model-loader.h"
#include "llama-v2-model.h"
#include "llama-v2.h"
#include "llama-v3-model.h"
#include "test-oracle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

namespace {

std::string path_of(const std::string & name) { return std::string(LLAMA_V2_MODELS_DIR) + "/" + name; }

using legacy_llama_test::read_floats;

// The default list has seven ids, which the tests split as six and one. The literal 7 in the
// agreement checks and offsets such as 5 * 64 depend on that length.
std::vector<int32_t> read_tokens(const std::string & name = "tokens") {
    return legacy_llama_test::read_ints(path_of(name));
}

// The layout switch is process-wide, so it is set to the legacy order before each test and again
// after it. Tests may turn it on and leave by a fatal assertion without restoring it, because
// TearDown still runs.
class LlamaV2 : public ::testing::Test {
  protected:
    void SetUp() override {
        LANTERN_ASSERT_ORACLE(lantern_test::oracle_file_exists(path_of("ggjt1-f32.logits")),
                              "the v2 model fixtures (make_v2_models.py, numpy and torch)");
        SetQuantsUnshuffled(0);
    }
    void TearDown() override { SetQuantsUnshuffled(0); }
};

// all_logits keeps a row for each position, which the comparisons with the reference files need.
// The context of 16 positions is small enough for the tests to reach its limit with a handful of
// tokens.
llama_v2_context_params params(bool mmap = true) {
    llama_v2_context_params p = llama_v2_context_default_params();
    p.seed       = 1;
    p.n_ctx      = 16;
    p.use_mmap   = mmap;
    p.all_logits = true;
    p.embedding  = true;
    return p;
}

// The logits of every position: all but the last as one batch, the last
// alone.
std::vector<float> run(const std::string & file, llama_v2_context_params p, const std::vector<int32_t> & toks,
                       std::vector<float> * embd = nullptr) {
    llama_v2_context * ctx = llama_v2_init_from_file(path_of(file).c_str(), p);
    EXPECT_NE(ctx, nullptr) << file;
    if (ctx == nullptr) {
        return {};
    }
    const int n = (int) toks.size();
    // Seven tokens give six rows first, 6 x 64 = 384 floats for a vocabulary of 64. They are
    // copied out because the next call replaces the context's logits. The last token then runs at
    // position 6 against the cache and adds one row, 448 floats in all. At least two tokens are
    // needed, since a batch of zero is refused.
    EXPECT_EQ(llama_v2_eval(ctx, toks.data(), n - 1, 0, 2), 0);
    std::vector<float> out = ctx->logits;
    EXPECT_EQ(llama_v2_eval(ctx, toks.data() + n - 1, 1, n - 1, 2), 0);
    out.insert(out.end(), ctx->logits.begin(), ctx->logits.end());
    EXPECT_EQ(llama_v2_get_kv_cache_token_count(ctx), n);
    // Read after the second evaluation, so this is the embedding of the last token, and it has to
    // be copied before the context is freed.
    if (embd != nullptr) {
        *embd = ctx->embedding;
    }
    llama_v2_free(ctx);
    return out;
}

using legacy_llama_test::closeness;
using legacy_llama_test::compare;

// The reference models the half tables, the half cache and the 8-bit
// blocks that activations become before a product with a quantized weight,
// so a correct build agrees to about 1e-7, with a rare flipped half-table
// entry reaching 3e-4; a misread block is off by tens of percent.
constexpr double k_max_abs = 1e-3;
constexpr double k_rel_l2  = 3e-4;

struct type_case {
    const char * container;
    const char * type;
};

// GoogleTest accepts only letters, digits and underscores in parameter names, so the parts are
// joined by an underscore here and not by the hyphen of the file names.
std::string case_name(const ::testing::TestParamInfo<type_case> & info) {
    return std::string(info.param.container) + "_" + info.param.type;
}

// Deriving from the LlamaV2 fixture brings along its check for the model files and the reset of
// the layout switch around every parameter.
class LlamaV2Logits : public LlamaV2, public ::testing::WithParamInterface<type_case> {};

TEST_P(LlamaV2Logits, EqualTheNumpyForwardPass) {
    const type_case tc = GetParam();
    // Only the ggjt2 container stores its blocks in the new nibble order. The switch has to match
    // the file before it is loaded and evaluated, or the quantized weights are read as other
    // values.
    SetQuantsUnshuffled(strcmp(tc.container, "ggjt2") == 0);
    const std::string name = std::string(tc.container) + "-" + tc.type;
    const std::vector<float> want = read_floats(path_of(name + ".logits"));
    std::vector<float>       embd;
    const std::vector<float> got = run(name + ".bin", params(), read_tokens(), &embd);
    // The 64 is the row width, one float per vocabulary entry. Seven rows are compared, so a
    // top_agree of 7 means that the best token matches at every position, which small numeric
    // bounds alone would not guarantee when two logits lie close together.
    const closeness c = compare(got, want, 64);
    EXPECT_LT(c.worst, k_max_abs) << name;
    EXPECT_LT(c.rel_l2, k_rel_l2) << name;
    EXPECT_EQ(c.top_agree, 7u) << name;
    // Here the 64 is the embedding width: the vector holds a single row, that of the last
    // position.
    const closeness e = compare(embd, read_floats(path_of(name + ".embd")), 64);
    EXPECT_LT(e.rel_l2, k_rel_l2) << name;
}

// Four containers times nine types are 36 pairs. The two that ggjt2 cannot hold are left out, so
// 34 cases are run.
std::vector<type_case> all_cases() {
    const char * types[] = { "f32", "f16", "q4_0", "q4_1", "q4_2", "q4_3", "q5_0", "q5_1", "q8_0" };
    std::vector<type_case> out;
    for (const char * container : { "ggml", "ggmf", "ggjt1", "ggjt2" }) {
        for (const char * type : types) {
            // q4_2 and q4_3 exist only in the older layout. The loader refuses q4_2 when the new
            // layout is selected, as the table of refused files checks.
            const bool legacy_only = strcmp(type, "q4_2") == 0 || strcmp(type, "q4_3") == 0;
            if (legacy_only && strcmp(container, "ggjt2") == 0) {
                continue;
            }
            out.push_back({ container, type });
        }
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(Types, LlamaV2Logits, ::testing::ValuesIn(all_cases()), case_name);

// The "ggjt" v2 bytes read with the switch at 0 are the legacy order's
// values, not a near miss of the right ones.
TEST_F(LlamaV2, TheLayoutSwitchDecidesHowBlocksAreRead) {
    for (const char * type : { "q4_0", "q5_0" }) {
        const std::string name = std::string("ggjt2-") + type;
        SetQuantsUnshuffled(0);
        const std::vector<float> got     = run(name + ".bin", params(), read_tokens());
        // Both directions are checked. Closeness to the swapped reference shows which reading took
        // place, and the large distance from the right one shows that the two readings can be told
        // apart, so the first check is not met by accident.
        const closeness          swapped = compare(got, read_floats(path_of(name + ".swapped.logits")), 64);
        const closeness          right   = compare(got, read_floats(path_of(name + ".logits")), 64);
        EXPECT_LT(swapped.rel_l2, k_rel_l2) << type;
        EXPECT_GT(right.rel_l2, 0.3) << type;
    }
}

TEST_F(LlamaV2, AgreesWithTheThirdGenerationOnF32Weights) {
    const std::vector<int32_t> toks = read_tokens();
    const std::vector<float>   v2   = run("ggjt1-f32.bin", params(), toks);

    llama_v3_context_params p3 = llama_v3_context_default_params();
    p3.seed         = 1;
    p3.n_ctx        = 16;
    // The third generation takes the normalisation epsilon as a parameter. It is given here
    // explicitly because both runtimes must normalise with the same value for their logits to be
    // comparable.
    p3.rms_norm_eps = 1e-6f;
    p3.all_logits   = true;
    llama_v3_context * ctx = llama_v3_init_from_file(path_of("f32.ggjt3.bin").c_str(), p3);
    ASSERT_NE(ctx, nullptr);
    // The same split as in run(), six tokens and then one at position 6, so that row i of both
    // vectors belongs to the same position and was computed with the same use of the cache.
    ASSERT_EQ(llama_v3_eval(ctx, toks.data(), 6, 0, 2), 0);
    std::vector<float> v3 = ctx->logits;
    ASSERT_EQ(llama_v3_eval(ctx, toks.data() + 6, 1, 6, 2), 0);
    v3.insert(v3.end(), ctx->logits.begin(), ctx->logits.end());
    llama_v3_free(ctx);

    const closeness c = compare(v2, v3, 64);
    EXPECT_LT(c.worst, 1e-3);
    EXPECT_EQ(c.top_agree, 7u);
}

TEST_F(LlamaV2, Gpt4allVocabularyKeepsItsLastIdWithoutText) {
    // The compatibility note goes to standard output, so that stream is captured around the load
    // alone and read before any assertion can leave the test.
    testing::internal::CaptureStdout();
    llama_v2_context * ctx = llama_v2_init_from_file(path_of("gpt4all.bin").c_str(), params());
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_NE(ctx, nullptr);
    EXPECT_NE(out.find("GPT4ALL v1 model, triggering compatibility fix"), std::string::npos);
    EXPECT_EQ(llama_v2_n_vocab(ctx), 32001);
    // Ids run from 0 to 32000. The extra last one has an entry with empty text, while its
    // neighbour 31999 keeps the text from the file.
    EXPECT_EQ(ctx->vocab.id_to_token.at(32000).tok, "");
    EXPECT_EQ(ctx->vocab.id_to_token.at(31999).tok, "g31999");
    llama_v2_free(ctx);

    // the last id still has its rows in the embedding and the output; with
    // Q4_0 matrices the output's size is no multiple of the pool's
    // alignment, and the weights still fit their context
    for (const char * name : { "gpt4all", "gpt4all-q4_0" }) {
        const std::vector<float> got = run(std::string(name) + ".bin", params(), read_tokens("gpt4all.tokens"));
        // Rows are 32001 floats wide here, so the logit of the id without text is compared too. A
        // row width of 32000 would shift every row after the first.
        const closeness c = compare(got, read_floats(path_of(std::string(name) + ".logits")), 32001);
        EXPECT_LT(c.worst, k_max_abs) << name;
        EXPECT_EQ(c.top_agree, 7u) << name;
    }
}

// Two part files joined by rows and columns equal the whole model; the
// mapping asked for is given up for them.
TEST_F(LlamaV2, PartFilesJoinIntoTheWholeModel) {
    testing::internal::CaptureStderr();
    const std::vector<float> got = run("parts.bin", params(true), read_tokens());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("n_parts    = 2\n"), std::string::npos);
    EXPECT_NE(err.find("can't use mmap"), std::string::npos);
    const closeness c = compare(got, read_floats(path_of("parts.logits")), 64);
    EXPECT_LT(c.worst, k_max_abs);
    // Exact equality, not a bound: the joined weights are the same numbers as in the single file,
    // so the same arithmetic must give the same bits. A row or column put in the wrong place would
    // show here.
    EXPECT_EQ(run("ggjt1-f32.bin", params(), read_tokens()), got);
}

TEST_F(LlamaV2, MappedReadAndLastRowRunsAgreeBitwise) {
    const std::vector<int32_t> toks = read_tokens();
    std::vector<float>         embd_mapped, embd_read;
    const std::vector<float>   mapped = run("ggjt1-q4_0.bin", params(true), toks, &embd_mapped);
    const std::vector<float>   read   = run("ggjt1-q4_0.bin", params(false), toks, &embd_read);
    EXPECT_EQ(mapped, read);
    EXPECT_EQ(embd_mapped, embd_read);
    ASSERT_EQ(embd_mapped.size(), 64u);

    // without all_logits only the batch's last row is kept
    llama_v2_context_params p = params();
    p.all_logits = false;
    llama_v2_context * ctx = llama_v2_init_from_file(path_of("ggjt1-q4_0.bin").c_str(), p);
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(llama_v2_eval(ctx, toks.data(), 6, 0, 2), 0);
    ASSERT_EQ(ctx->logits.size(), 64u);
    // The full run kept a row per position, and after six tokens the last row has index 5, so it
    // starts at float 5 * 64 = 320. Bitwise equality shows that dropping the other rows does not
    // alter the one kept.
    EXPECT_EQ(0, memcmp(llama_v2_get_logits(ctx), mapped.data() + 5 * 64, 64 * sizeof(float)));
    ASSERT_EQ(llama_v2_eval(ctx, toks.data() + 6, 1, 6, 2), 0);
    // After the seventh token the context stands where run() ended, so its embedding must equal
    // the one that run() returned.
    EXPECT_EQ(0, memcmp(llama_v2_get_embeddings(ctx), embd_mapped.data(), 64 * sizeof(float)));
    llama_v2_free(ctx);
}

// Folds every byte of the key tensor and then the value tensor into one number by xor and
// multiply, with unsigned wraparound. The order of the bytes counts, so moved data shows as well
// as changed data. The result is only compared with other sums from this function.
uint64_t cache_sum(const llama_v2_context * ctx) {
    uint64_t h = 1469598103934665603ull;
    for (const ggml_v2_tensor * t : { ctx->model.kv_self.k, ctx->model.kv_self.v }) {
        const uint8_t * p = (const uint8_t *) t->data;
        for (size_t i = 0; i < ggml_v2_nbytes(t); i++) {
            h = (h ^ p[i]) * 1099511628211ull;
        }
    }
    return h;
}

TEST_F(LlamaV2, BadCallsAreRefusedAndLeaveTheCacheUsable) {
    const std::vector<int32_t> toks = read_tokens();
    llama_v2_context * ctx = llama_v2_init_from_file(path_of("ggjt1-f32.bin").c_str(), params());
    ASSERT_NE(ctx, nullptr);
    // Three evaluated tokens put real data in the cache and set its count to 3, so a refused call
    // that wrote to the cache or moved the count would be noticed.
    ASSERT_EQ(llama_v2_eval(ctx, toks.data(), 3, 0, 2), 0);
    const uint64_t sum = cache_sum(ctx);
    // Valid ids are 0 to 63, so 64 is the first one too large. The bad id stands last in one pair
    // and first in the other, which shows that every token is checked and not just one end.
    const int32_t bad_ids[][2] = { { 5, 64 }, { -1, 5 } };
    // Each row breaks one rule and keeps its other arguments valid. The context limit is tested
    // just past its edge: 15 + 2 and 16 + 1 both ask for 17 positions out of 16.
    const struct {
        const int32_t * tokens;
        int             n_tokens, n_past, n_threads;
        const char *    reason;
    } cases[] = {
        { bad_ids[0], 2, 3, 2, "a token id lies outside the vocabulary" },
        { bad_ids[1], 2, 3, 2, "a token id lies outside the vocabulary" },
        { toks.data(), 0, 3, 2, "n_tokens must be at least 1" },
        { toks.data(), 2, 15, 2, "n_past + n_tokens exceeds the context size" },
        { toks.data(), 1, 16, 2, "n_past + n_tokens exceeds the context size" },
        { toks.data(), 2, -1, 2, "n_past must not be negative" },
        { toks.data(), 2, 3, 0, "n_threads must be at least 1" },
        { nullptr, 2, 3, 2, "no tokens" },
    };
    for (const auto & c : cases) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(llama_v2_eval(ctx, c.tokens, c.n_tokens, c.n_past, c.n_threads), 1) << c.reason;
        const std::string err = testing::internal::GetCapturedStderr();
        // The whole captured text is compared, so a refusal must print this one line and nothing
        // else.
        EXPECT_EQ(err, std::string("llama_v2_eval: failed to eval: ") + c.reason + "\n");
        EXPECT_EQ(cache_sum(ctx), sum) << c.reason;
        EXPECT_EQ(llama_v2_get_kv_cache_token_count(ctx), 3);
    }
    EXPECT_EQ(llama_v2_eval(nullptr, toks.data(), 1, 0, 1), 1);
    // the call the refused ones left off from gives the reference logits
    ASSERT_EQ(llama_v2_eval(ctx, toks.data() + 3, 4, 3, 2), 0);
    // The evaluation covers positions 3 to 6, so the reference is cut from float 3 * 64 = 192
    // onwards. A match shows that the first three positions in the cache survived all the refused
    // calls.
    const std::vector<float> want = read_floats(path_of("ggjt1-f32.logits"));
    const std::vector<float> got(ctx->logits.begin(), ctx->logits.end());
    const closeness c = compare(got, std::vector<float>(want.begin() + 3 * 64, want.end()), 64);
    EXPECT_LT(c.worst, k_max_abs);
    // the full context still takes its last position
    const std::vector<int32_t> nine(9, 5);
    // 7 + 9 = 16 fills the context exactly and must be accepted. It is the counterpart of the rows
    // above that ask for 17 positions.
    ASSERT_EQ(llama_v2_eval(ctx, nine.data(), 9, 7, 1), 0);
    EXPECT_EQ(llama_v2_get_kv_cache_token_count(ctx), 16);
    llama_v2_free(ctx);

    // a context loaded for its vocabulary has no cache to evaluate into
    llama_v2_context_params p = params();
    p.vocab_only = true;
    ctx = llama_v2_init_from_file(path_of("ggjt1-f32.bin").c_str(), p);
    ASSERT_NE(ctx, nullptr);
    testing::internal::CaptureStderr();
    EXPECT_EQ(llama_v2_eval(ctx, toks.data(), 1, 0, 1), 1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("the context has no key/value cache"), std::string::npos);
    llama_v2_free(ctx);
}

// The context is owned by the caller, who frees it with llama_v2_free. It is null when the load
// failed, and the two texts then tell why.
struct load_output {
    llama_v2_context * ctx;
    std::string        out;
    std::string        err;
};

// Only the load runs under capture, and both captures end before the function returns, so messages
// of later assertions reach the real streams.
load_output load(const std::string & file, llama_v2_context_params p) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    llama_v2_context * ctx = llama_v2_init_from_file(path_of(file).c_str(), p);
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    return { ctx, out, err };
}

TEST_F(LlamaV2, SummarySizeClassesAndOlderLayoutNotes) {
    llama_v2_context_params p = params();
    // Only the header and the vocabulary are read, so no weights are loaded even for 80 layers. No
    // cache is made either, which is why the cache size line must be missing below.
    p.vocab_only = true;
    const struct {
        int          n_layer;
        const char * name;
    } classes[] = { { 26, "UNKNOWN" }, { 32, "7B" }, { 40, "13B" }, { 60, "30B" }, { 80, "65B" } };
    // The layer count decides the size name. 26 matches none of the known sizes, so this file
    // alone gets the unknown type and the notice about a non-standard file.
    for (const auto & c : classes) {
        load_output r = load("class-" + std::to_string(c.n_layer) + ".bin", p);
        ASSERT_NE(r.ctx, nullptr);
        EXPECT_NE(r.err.find(std::string("llama_v2_model_load_internal: model size = ") + c.name + "\n"),
                  std::string::npos);
        EXPECT_EQ(r.out.find("NON-STANDARD LLAMA FILE DETECTED") != std::string::npos, c.n_layer == 26);
        EXPECT_EQ(r.err.find("kv self size"), std::string::npos);
        EXPECT_EQ(r.ctx->model.type == legacy_llama::MODEL_UNKNOWN_2, c.n_layer == 26);
        llama_v2_free(r.ctx);
    }
    load_output loaded = load("class-32.bin", p);
    llama_v2_free(loaded.ctx);
    const std::string summary = loaded.err;
    // The lines are searched for as one block, which fixes their order and spacing. Two values are
    // derived: n_rot is 64 / 4 = 16, and n_ff is two thirds of 4 x 64, that is 170, rounded up to
    // a multiple of n_mult = 32, which gives 192.
    const char * want =
        "llama_v2_model_load_internal: format     = ggjt v1 (pre #1405)\n"
        "llama_v2_model_load_internal: n_vocab    = 64\n"
        "llama_v2_model_load_internal: n_ctx      = 16\n"
        "llama_v2_model_load_internal: n_embd     = 64\n"
        "llama_v2_model_load_internal: n_mult     = 32\n"
        "llama_v2_model_load_internal: n_head     = 4\n"
        "llama_v2_model_load_internal: n_layer    = 32\n"
        "llama_v2_model_load_internal: n_rot      = 16\n"
        "llama_v2_model_load_internal: ftype      = 0 (all F32)\n"
        "llama_v2_model_load_internal: n_ff       = 192\n"
        "llama_v2_model_load_internal: n_parts    = 1\n"
        "llama_v2_model_load_internal: model size = 7B\n";
    EXPECT_NE(summary.find(want), std::string::npos) << summary;

    const char * v1 = "\nLegacy LLAMA GGJT v1 compatability changes triggered.\n";
    const char * v2 = "\nLegacy LLAMA GGJT v2 compatability changes triggered.\n";
    // The two notes are independent of each other: a file may cause both, either one or neither,
    // depending on container and weight type together. Q4_0 in ggjt1 causes both, Q8_0 only the
    // second, F16 none.
    const struct {
        const char * container;
        int          ftype;
        const char * ftype_name;
        bool         v1_note, v2_note;
    } notes[] = {
        { "ggmf", 2, "mostly Q4_0", true, true },   { "ggjt1", 2, "mostly Q4_0", true, true },
        { "ggjt1", 7, "mostly Q8_0", false, true }, { "ggjt1", 4, "mostly Q4_1, some F16", true, false },
        { "ggjt1", 1, "mostly F16", false, false }, { "ggjt2", 2, "mostly Q4_0", false, true },
        { "ggjt2", 4, "mostly Q4_1, some F16", false, false }, { "ggjt3", 2, "mostly Q4_0", false, false },
    };
    for (const auto & n : notes) {
        const std::string file = std::string("notes-") + n.container + "-" + std::to_string(n.ftype) + ".bin";
        load_output r = load(file, p);
        ASSERT_NE(r.ctx, nullptr) << file;
        // The notes go to standard output while the summary goes to standard error, hence the two
        // different captures.
        EXPECT_EQ(r.out.find(v1) != std::string::npos, n.v1_note) << file;
        EXPECT_EQ(r.out.find(v2) != std::string::npos, n.v2_note) << file;
        EXPECT_NE(r.err.find(std::string("ftype      = ") + std::to_string(n.ftype) + " (" + n.ftype_name + ")\n"),
                  std::string::npos)
            << file;
        llama_v2_free(r.ctx);
    }
}

TEST_F(LlamaV2, RefusedFilesAndContextsReturnNull) {
    // Each row gives the file, the context size, the layout switch and a part of the expected
    // message. Some rows sit right at a limit: 105 layers against the 104 allowed, and head widths
    // of 6 / 2 and 12 / 4, both the odd number 3.
    const struct {
        const char * file;
        int          n_ctx;
        bool         unshuffled;
        const char * message;
    } cases[] = {
        { "absent.bin", 16, false, "error loading model: failed to open" },
        { "extra.bin", 16, false, "error loading model: llama: file contained more tensors than expected\n" },
        { "missing.bin", 16, false,
          "error loading model: llama: tensor 'layers.1.feed_forward.w3.weight' is missing from model\n" },
        { "zero-n_embd.bin", 16, false, "error loading model: llama: invalid model: n_embd is 0" },
        { "zero-n_mult.bin", 16, false, "error loading model: llama: invalid model: n_mult is 0" },
        { "zero-n_head.bin", 16, false, "error loading model: llama: invalid model: n_head is 0" },
        { "zero-n_layer.bin", 16, false, "error loading model: llama: invalid model: n_layer is 0" },
        { "ggjt1-f32.bin", 0, false, "error loading model: invalid n_ctx = 0" },
        { "ggjt1-q4_2.bin", 16, true,
          "error loading model: llama: tensor 'output.weight' is of type q4_2, which the new nibble layout lacks" },
        // a cache of far more than the machine holds
        { "ggjt1-f32.bin", 2147483647, false,
          "llama_v2_init_from_file: failed to allocate " },
        // files whose first evaluation would stop the process, or whose
        // header asks for more than the file holds
        { "odd-head-6-2.bin", 16, false,
          "error loading model: llama: invalid model: the head width n_embd / n_head = 3 is odd\n" },
        { "odd-head-12-4.bin", 16, false,
          "error loading model: llama: invalid model: the head width n_embd / n_head = 3 is odd\n" },
        { "deep-105.bin", 16, false,
          "error loading model: llama: invalid model: n_layer = 105 is more than the 104 layers an evaluation "
          "graph holds\n" },
        { "layers-huge.bin", 16, false,
          "error loading model: llama: invalid model: n_layer = 4294967280 is more than the 104 layers an "
          "evaluation graph holds\n" },
        { "n_mult-max.bin", 16, false,
          "error loading model: llama: tensor 'layers.0.feed_forward.w1.weight' has wrong shape; expected    64 x "
          "4294967295, got    64 x     0\n" },
    };
    for (const auto & c : cases) {
        // The switch is set anew for every row, so the one row that needs the new layout does not
        // affect the rows after it.
        SetQuantsUnshuffled(c.unshuffled);
        llama_v2_context_params p = params();
        p.n_ctx = c.n_ctx;
        load_output r = load(c.file, p);
        EXPECT_EQ(r.ctx, nullptr) << c.file;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // The pointer is null when the row passes, and llama_v2_free accepts that. If a file was
        // loaded against expectation, the call releases it.
        llama_v2_free(r.ctx);
    }
}

TEST_F(LlamaV2, ContextParametersAndBuffers) {
    // Pins the default of each parameter, since callers that set only a few fields depend on the
    // rest.
    const llama_v2_context_params d = llama_v2_context_default_params();
    EXPECT_EQ(d.n_ctx, 512);
    EXPECT_EQ(d.n_gpu_layers, 0);
    EXPECT_EQ(d.seed, -1);
    EXPECT_TRUE(d.kv_f16);
    EXPECT_FALSE(d.all_logits || d.vocab_only || d.use_mlock || d.embedding);
    EXPECT_TRUE(d.use_mmap);
    EXPECT_EQ(d.progress_callback, nullptr);
    EXPECT_EQ(d.progress_user_data, nullptr);

    const size_t MiB = 1 << 20;
    // F16 cache: 2 x n_ctx x n_layer x n_embd halves; F32 twice that
    for (bool f16 : { true, false }) {
        llama_v2_context_params p = params();
        p.kv_f16 = f16;
        p.seed   = 0;
        load_output r = load("ggjt1-f32.bin", p);
        ASSERT_NE(r.ctx, nullptr);
        // Two tensors of 16 positions x 2 layers x 64 values make 4096 numbers: 8192 bytes in F16
        // and 16384 in F32. The log shows these as 0.01 and 0.02 MB.
        const size_t cache = 2 * 16 * 2 * 64 * (f16 ? 2 : 4);
        char line[128];
        snprintf(line, sizeof(line), "llama_v2_init_from_file: kv self size  = %7.2f MB\n", cache / 1024.0 / 1024.0);
        EXPECT_NE(r.err.find(line), std::string::npos) << r.err;
        // The size per state comes from a fixed estimate and not from this model, whose cache
        // takes only kilobytes. It doubles from F16 to F32 in the same way as the cache.
        snprintf(line, sizeof(line), "(+ %7.2f MB per state)\n", (f16 ? 1026.0 : 2052.0));
        EXPECT_NE(r.err.find(line), std::string::npos) << r.err;
        EXPECT_EQ(ggml_v2_nbytes(r.ctx->model.kv_self.k), cache / 2);
        // The buffer is 2 MiB larger than the cache data, while the key tensor, like the value
        // tensor, takes exactly half of the data.
        EXPECT_EQ(r.ctx->model.kv_self.buf.size, cache + 2 * MiB);
        EXPECT_EQ(r.ctx->buf_compute.size, 800 * MiB);
        EXPECT_EQ(r.ctx->buf_scratch[0].size, 512 * MiB);
        EXPECT_EQ(r.ctx->buf_scratch[1].size, 512 * MiB);
        EXPECT_EQ(r.ctx->buf_scratch[2].size, 0u);
        // A seed of 0 is used as given: the first number must equal that of a standard engine
        // seeded with 0. The call advances the context's engine, which does not matter as nothing
        // is sampled afterwards.
        EXPECT_EQ(r.ctx->rng(), std::mt19937(0)());
        // With all_logits on, room for all 16 rows of 64 floats is reserved at load time.
        EXPECT_GE(r.ctx->logits.capacity(), 16u * 64u);
        llama_v2_free(r.ctx);
    }
    // The sizes for larger models are asked for directly, so that they can be checked without a
    // model of that size.
    EXPECT_EQ(legacy_llama::llama_v2_eval_size(legacy_llama::MODEL_65B_2), 1536 * MiB);
    EXPECT_EQ(legacy_llama::llama_v2_scratch0_size(legacy_llama::MODEL_30B_2), 640 * MiB);
    EXPECT_EQ(legacy_llama::llama_v2_scratch1_size(legacy_llama::MODEL_65B_2), 1024 * MiB);
    EXPECT_EQ(legacy_llama::llama_v2_eval_size(legacy_llama::MODEL_13B_2), 1024 * MiB);

    // a device-less build keeps every layer on the CPU, and says so for
    // the older layout
    for (bool unshuffled : { false, true }) {
        SetQuantsUnshuffled(unshuffled);
        llama_v2_context_params p = params();
        p.n_gpu_layers = 10;
        load_output r = load("ggjt1-f32.bin", p);
        ASSERT_NE(r.ctx, nullptr);
        // Ten layers are requested for a device in both rounds, and both loads succeed. Only the
        // legacy layout prints the note.
        EXPECT_EQ(r.out.find("Old format does not support GPU offloading") != std::string::npos, !unshuffled);
        llama_v2_free(r.ctx);
    }
}

// user is the caller's vector passed through the loader as an untyped pointer. The values are kept
// in the order of the calls, and the vector must live until the load returns.
void count_progress(float progress, void * user) { ((std::vector<float> *) user)->push_back(progress); }

TEST_F(LlamaV2, ProgressReportsAndTheDefaultPrinter) {
    // read loads report before every tensor and 1.0 at the end; mapped
    // loads without a lock report nothing
    for (bool mmap : { false, true }) {
        std::vector<float> seen;
        llama_v2_context_params p = params(mmap);
        p.progress_callback  = count_progress;
        p.progress_user_data = &seen;
        load_output r = load("ggjt1-f32.bin", p);
        ASSERT_NE(r.ctx, nullptr);
        if (mmap) {
            EXPECT_TRUE(seen.empty());
        } else {
            // Three tensors outside the layers and nine in each of two layers give 21 reports, and
            // the closing 1.0 makes 22. The first value is 0 because a report comes before its
            // tensor is read.
            ASSERT_EQ(seen.size(), 3u + 9u * 2u + 1u);
            EXPECT_EQ(seen.front(), 0.0f);
            EXPECT_EQ(seen.back(), 1.0f);
        }
        llama_v2_free(r.ctx);
    }
    // without a callback the dots go to standard error
    load_output r = load("ggjt1-f32.bin", params(false));
    ASSERT_NE(r.ctx, nullptr);
    // The dots are what lies between these two log lines. The first marker, with its line break,
    // is 11 characters long, and that is the offset added below.
    const size_t from = r.err.find("per state)\n");
    const size_t to   = r.err.find("llama_v2_init_from_file: kv self size");
    ASSERT_TRUE(from != std::string::npos && to != std::string::npos && from < to) << r.err;
    const std::string dots = r.err.substr(from + 11, to - from - 11);
    EXPECT_EQ(std::count(dots.begin(), dots.end(), '.'), 100) << dots;
    EXPECT_EQ(dots.find_first_not_of(".\n"), std::string::npos) << dots;
    EXPECT_EQ(dots.substr(dots.size() - 2), ".\n");
    llama_v2_free(r.ctx);

    unsigned counter = 0;
    testing::internal::CaptureStderr();
    // The counter carries the number of dots between calls. 0.985 prints 98 of them, 0.5 lies
    // behind the counter and prints nothing, and 1.0 prints the remaining two. A line break
    // follows each dot printed by the call that reaches 100, hence two of them at the end.
    legacy_llama::llama_v2_default_progress(0.985f, &counter);
    legacy_llama::llama_v2_default_progress(0.5f, &counter);
    legacy_llama::llama_v2_default_progress(1.0f, &counter);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string(98, '.') + ".\n.\n");
    EXPECT_EQ(counter, 100u);
}

TEST_F(LlamaV2, TensorSizesAndTheirOverflowText) {
    // Sizes are counted in whole blocks. 64 values of Q4_0 are two blocks of 20 bytes, times three
    // rows is 120. Q4_2 packs 16 values into 10 bytes, so 64 values take 40.
    EXPECT_EQ(legacy_llama::llama_v2_calc_tensor_size({ 64, 3 }, GGML_V2_TYPE_Q4_0), 2u * 3u * 20u);
    EXPECT_EQ(legacy_llama::llama_v2_calc_tensor_size({ 32, 2 }, GGML_V2_TYPE_Q4_2), 4u * 10u);
    EXPECT_EQ(legacy_llama::llama_v2_calc_tensor_size({ 7 }, GGML_V2_TYPE_F16), 14u);
    try {
        // The text shows the order of the multiplication: the four bytes of an F32 times the first
        // dimension gives 17179869180, which still fits in 64 bits, and the second dimension
        // overflows. The error is thrown as a plain std::string, so the handler has to catch that
        // type.
        legacy_llama::llama_v2_calc_tensor_size({ 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu }, GGML_V2_TYPE_F32);
        ADD_FAILURE() << "no overflow reported";
    } catch (const std::string & text) {
        EXPECT_EQ(text, "overflow multiplying 17179869180 * 4294967295");
    }
}

TEST_F(LlamaV2, GettersTimingsAndSystemInfo) {
    EXPECT_TRUE(llama_v2_mmap_supported());
    EXPECT_TRUE(llama_v2_mlock_supported());
    llama_v2_context * ctx = llama_v2_init_from_file(path_of("ggjt1-f32.bin").c_str(), params());
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(llama_v2_n_vocab(ctx), 64);
    EXPECT_EQ(llama_v2_n_ctx(ctx), 16);
    EXPECT_EQ(llama_v2_n_embd(ctx), 64);
    EXPECT_EQ(llama_v2_get_kv_cache_token_count(ctx), 0);

    // The map keeps the order in which tensors were added, and callers may index it: three tensors
    // outside the layers come first, so index 3 is the first tensor of layer 0. The pointers are
    // the model's own tensors, not copies.
    auto & map = llama_v2_internal_get_tensor_map(ctx);
    ASSERT_EQ(map.size(), 3u + 9u * 2u);
    EXPECT_EQ(map[0].first, "tok_embeddings.weight");
    EXPECT_EQ(map[0].second, ctx->model.tok_embeddings);
    EXPECT_EQ(map[3].first, "layers.0.attention_norm.weight");
    EXPECT_EQ(map.back().first, "layers.1.feed_forward.w3.weight");
    EXPECT_EQ(map.back().second, ctx->model.layers[1].w3);

    // a fresh context: every count shows as 1, every time as 0
    testing::internal::CaptureStderr();
    llama_v2_print_timings(ctx);
    std::string err = testing::internal::GetCapturedStderr();
    // Nothing was sampled or evaluated, yet the counts print as 1, which keeps the division per
    // token defined. Only the load and total times may have any value.
    const std::regex fresh(
        "\nllama_v2_print_timings:        load time = +[0-9]+\\.[0-9]{2} ms\n"
        "llama_v2_print_timings:      sample time = +0\\.00 ms /     1 runs   \\(    0\\.00 ms per token\\)\n"
        "llama_v2_print_timings: prompt eval time = +0\\.00 ms /     1 tokens \\(    0\\.00 ms per token\\)\n"
        "llama_v2_print_timings:        eval time = +0\\.00 ms /     1 runs   \\(    0\\.00 ms per token\\)\n"
        "llama_v2_print_timings:       total time = +[0-9]+\\.[0-9]{2} ms\n");
    EXPECT_TRUE(std::regex_match(err, fresh)) << err;

    const std::vector<int32_t> toks = read_tokens();
    // A batch of several tokens counts as prompt work by its tokens, and a single token counts as
    // one evaluation run. These three calls therefore give 6 prompt tokens and 2 runs, with 8
    // positions in the cache.
    ASSERT_EQ(llama_v2_eval(ctx, toks.data(), 6, 0, 1), 0);
    ASSERT_EQ(llama_v2_eval(ctx, toks.data() + 6, 1, 6, 1), 0);
    ASSERT_EQ(llama_v2_eval(ctx, toks.data(), 1, 7, 1), 0);
    EXPECT_EQ(ctx->n_prompt_eval, 6);
    EXPECT_EQ(ctx->n_eval, 2);
    EXPECT_TRUE(ctx->evaluated_once);
    EXPECT_EQ(llama_v2_get_kv_cache_token_count(ctx), 8);
    // The getters hand out pointers into the context's own vectors, so the data is valid only
    // while the context lives and can change with the next evaluation.
    EXPECT_EQ(llama_v2_get_logits(ctx), ctx->logits.data());
    EXPECT_EQ(llama_v2_get_embeddings(ctx), ctx->embedding.data());
    testing::internal::CaptureStderr();
    llama_v2_print_timings(ctx);
    err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(" /     6 tokens ("), std::string::npos) << err;
    EXPECT_NE(err.find(" /     2 runs   ("), std::string::npos) << err;

    const int64_t load_time = ctx->load_time_us;
    const int64_t before    = ggml_v2_time_us();
    // A reset starts the total time afresh and clears the counts and times of sampling and
    // evaluation, but keeps the measured load time. The sums below are zero only if every term is,
    // as none of them can be negative.
    llama_v2_reset_timings(ctx);
    EXPECT_GE(ctx->load_start_us, before);
    EXPECT_EQ(ctx->load_time_us, load_time);
    EXPECT_EQ(ctx->n_eval + ctx->n_prompt_eval + ctx->n_sample, 0);
    EXPECT_EQ(ctx->eval_time_us + ctx->prompt_eval_time_us + ctx->sample_time_us, 0);
    llama_v2_free(ctx);
    llama_v2_free(nullptr);

    const std::string info = llama_v2_print_system_info();
    const std::regex  summary("AVX = [01] \\| AVX2 = [01] \\| AVX512 = [01] \\| AVX512_VBMI = [01] \\| "
                              "AVX512_VNNI = [01] \\| FMA = [01] \\| NEON = [01] \\| ARM_FMA = [01] \\| "
                              "F16C = [01] \\| FP16_VA = [01] \\| WASM_SIMD = [01] \\| BLAS = [01] \\| "
                              "SSE3 = [01] \\| VSX = [01] \\| ");
    EXPECT_TRUE(std::regex_match(info, summary)) << info;
    // Both searches give the same position only if the digit right behind the name is the one the
    // processor query returns. With the other digit the first search finds nothing.
    EXPECT_EQ(info.find("AVX2 = " + std::to_string(ggml_v2_cpu_has_avx2())), info.find("AVX2 = "));
    // info is a copy of the first result, so a second call that appended to its text instead of
    // rebuilding it would be caught.
    EXPECT_EQ(info, llama_v2_print_system_info());
}

// The entry points over a context holding the sentencepiece vocabulary of
// make_spm_fixtures.py, as the loaders fill it: the SentencePiece-style
// forms against sentencepiece, the oldest files' forms against the maker's
// rendering of that algorithm.
TEST(LlamaV2Tokenize, EntryPointsEqualTheirOraclesAndKeepTheBufferProtocol) {
    const std::string dir = legacy_llama_test::fixture_dir("make_spm_fixtures.py");
    ASSERT_FALSE(dir.empty()) << legacy_llama_test::fixture_failure("make_spm_fixtures.py");
    const std::vector<legacy_llama_test::spm_case> cases = legacy_llama_test::read_cases(dir + "/spm.cases");
    ASSERT_GE(cases.size(), 15u);
    // Tokenizing needs nothing but the vocabulary, so the context is made by hand and no model
    // file is loaded. It was not created by the loader and is released by the unique_ptr.
    std::unique_ptr<llama_v2_context> ctx(new llama_v2_context);
    ctx->vocab = legacy_llama_test::read_vocab<2>(dir + "/spm-v2.vocab");
    const int n_vocab = (int) ctx->vocab.id_to_token.size();

    // Counts the empty texts so that the check after the loop fails if the fixtures stop
    // containing one, since the special case would then go untested.
    size_t empty_cases = 0;
    for (const auto & c : cases) {
        EXPECT_EQ(llama_v2_tokenize(ctx.get(), c.text, false), c.ids) << c.name;
        std::vector<int32_t> with_bos = { 1 };
        with_bos.insert(with_bos.end(), c.ids.begin(), c.ids.end());
        // an empty text gives no ids at all, not even the first one
        empty_cases += c.text.empty();
        EXPECT_EQ(llama_v2_tokenize(ctx.get(), c.text, true), c.text.empty() ? c.ids : with_bos) << c.name;
        if (c.text.empty()) {
            continue;
        }
        // exact fit, then one id short: minus the count, the buffer untouched
        const int n = (int) with_bos.size();
        // One slot more than the capacity passed to the call: the marker in it shows that an exact
        // fit writes nothing past its end.
        std::vector<int32_t> buf(n + 1, -7);
        EXPECT_EQ(llama_v2_tokenize(ctx.get(), c.text.c_str(), buf.data(), n, true), n) << c.name;
        EXPECT_EQ(std::vector<int32_t>(buf.begin(), buf.begin() + n), with_bos) << c.name;
        EXPECT_EQ(buf[n], -7);
        std::vector<int32_t> small(n, -7);
        testing::internal::CaptureStderr();
        // The negative count tells the caller how large the buffer must be for a second try. small
        // really has n slots, so a write past the stated capacity would be seen in the comparison
        // and not corrupt memory.
        EXPECT_EQ(llama_v2_tokenize(ctx.get(), c.text.c_str(), small.data(), n - 1, true), -n) << c.name;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "llama_v2_tokenize: too many tokens\n");
        EXPECT_EQ(small, std::vector<int32_t>(n, -7)) << c.name;
    }
    EXPECT_GE(empty_cases, 1u);

    // the oldest files' tokenizer against its Python rendering (ids with
    // the beginning-of-sequence one), including a text that needs more ids
    // than the vector form's first buffer
    const std::vector<legacy_llama_test::spm_case> dp = legacy_llama_test::read_cases(dir + "/dp.cases");
    ASSERT_GE(dp.size(), 2u);
    size_t long_cases = 0;
    // What the older tokenizer prints during the loop is not under test; it is captured and then
    // dropped.
    testing::internal::CaptureStdout();
    for (const auto & c : dp) {
        // The expected ids without the first one are cut off by position below, which is only
        // right if that first id is 1.
        ASSERT_EQ(c.ids.at(0), 1) << c.name;
        EXPECT_EQ(legacy_llama_v2_tokenize(ctx.get(), c.text, true), c.ids) << c.name;
        EXPECT_EQ(legacy_llama_v2_tokenize(ctx.get(), c.text, false),
                  std::vector<int32_t>(c.ids.begin() + 1, c.ids.end()))
            << c.name;
        // Counts texts with more than 8096 ids. The check after the loop requires exactly one, so
        // the path for a result too large for the first buffer is known to have run.
        long_cases += c.ids.size() > 8096;
        std::vector<int32_t> buf(c.ids.size(), -7);
        EXPECT_EQ(legacy_llama_v2_tokenize(ctx.get(), c.text.c_str(), buf.data(), (int) buf.size(), true),
                  (int) c.ids.size())
            << c.name;
        EXPECT_EQ(buf, c.ids) << c.name;
    }
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(long_cases, 1u);
    // The older form returns the beginning-of-sequence id even for an empty text, where the newer
    // form returns nothing.
    EXPECT_EQ(legacy_llama_v2_tokenize(ctx.get(), "", true), std::vector<int32_t>{ 1 });
    testing::internal::CaptureStderr();
    // INT32_MIN marks bad arguments and cannot be mistaken for a negated count of needed ids.
    EXPECT_EQ(llama_v2_tokenize(nullptr, "a", nullptr, 0, false), INT32_MIN);
    EXPECT_EQ(llama_v2_tokenize(ctx.get(), nullptr, nullptr, 0, false), INT32_MIN);
    EXPECT_TRUE(legacy_llama_v2_tokenize(nullptr, std::string("a"), false).empty());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("llama_v2_tokenize: no context\n"), std::string::npos) << err;
    EXPECT_NE(err.find("llama_v2_tokenize: no text\n"), std::string::npos) << err;

    EXPECT_STREQ(llama_v2_token_to_str(ctx.get(), 1), ctx->vocab.id_to_token[1].tok.c_str());
    // The last valid id is n_vocab - 1. The ids on either side of the valid range, n_vocab and -1,
    // give a null pointer, so callers must check the result before using it as text.
    EXPECT_STREQ(llama_v2_token_to_str(ctx.get(), n_vocab - 1), ctx->vocab.id_to_token.back().tok.c_str());
    EXPECT_EQ(llama_v2_token_to_str(ctx.get(), n_vocab), nullptr);
    EXPECT_EQ(llama_v2_token_to_str(ctx.get(), -1), nullptr);
    EXPECT_EQ(llama_v2_token_bos(), 1);
    EXPECT_EQ(llama_v2_token_eos(), 2);
    EXPECT_EQ(llama_v2_token_nl(), 13);
}

} // namespace
