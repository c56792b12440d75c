// The demo model that the host program runs out of the box
// (models/tiny-fortunes.gguf, made by scripts/train-demo-model.py): its
// vocabulary and tokenizer against the sentencepiece library on the
// SentencePiece model it came from, and its greedy continuation and logits
// against the torch model it was trained as.

#include "llama-test-util.h"

#include <algorithm>
#include <cmath>

#ifndef DEMO_MODEL_DIR
#error "DEMO_MODEL_DIR names the folder of the demo model"
#endif
#ifndef SPM_ORACLE
#error "SPM_ORACLE names the sentencepiece oracle script"
#endif

using namespace llama_test;

namespace {

const std::string g_model_path = std::string(DEMO_MODEL_DIR) + "/tiny-fortunes.gguf";
const std::string g_spm_path   = std::string(DEMO_MODEL_DIR) + "/tiny-fortunes.spm.model";
const std::string g_ref_path   = std::string(DEMO_MODEL_DIR) + "/tiny-fortunes.reference.json";

// Loaded once for the program: every test only reads it.
class DemoModel : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        model_ = llama_load_model_from_file(g_model_path.c_str(), quiet_params());
        ref_   = new json(read_json(g_ref_path));
    }
    static void TearDownTestSuite() {
        llama_free_model(model_);
        model_ = nullptr;
        delete ref_;
        ref_ = nullptr;
    }
    void SetUp() override { ASSERT_NE(model_, nullptr) << g_model_path; }

    static llama_model * model_;
    static json * ref_;
};

llama_model * DemoModel::model_ = nullptr;
json * DemoModel::ref_          = nullptr;

// The sentencepiece library's ids of the texts and its vocabulary.
json spm_oracle(const std::vector<std::string> & texts) {
    TempDir dir;
    {
        std::ofstream f(dir / "texts.json");
        f << json(texts).dump();
    }
    const lantern_test::process_result spm =
        lantern_test::run_process({LANTERN_PYTHON, SPM_ORACLE, g_spm_path, dir / "texts.json", dir / "out.json"});
    EXPECT_TRUE(spm.ok()) << spm;
    return read_json(dir / "out.json");
}

std::vector<llama_token> tokenize(const llama_model * model, const std::string & text) {
    std::vector<llama_token> ids(text.size() + 2);
    const int32_t n = llama_tokenize(model, text.data(), (int32_t) text.size(), ids.data(), (int32_t) ids.size(),
                                     true, false);
    EXPECT_GE(n, 0);
    ids.resize(std::max(n, 0));
    return ids;
}

std::string detokenize(const llama_model * model, const std::vector<llama_token> & ids) {
    std::string out;
    char buf[64];
    for (llama_token id : ids) {
        const int32_t n = llama_token_to_piece(model, id, buf, sizeof(buf));
        EXPECT_GE(n, 0) << id;
        out.append(buf, std::max(n, 0));
    }
    return out;
}

// Feeds the prompt, then greedy_steps tokens chosen by argmax; gives the
// chosen tokens and every step's logits row (row i before token i).
struct Greedy {
    std::vector<llama_token> ids;
    std::vector<std::vector<float>> rows;
};

Greedy greedy(llama_model * model, const llama_context_params & cp, std::vector<llama_token> prompt,
              int greedy_steps) {
    Greedy g;
    llama_context * ctx = llama_new_context_with_model(model, cp);
    EXPECT_NE(ctx, nullptr);
    if (!ctx) {
        return g;
    }
    const int n_vocab = llama_n_vocab(model);
    std::vector<llama_token> pending = std::move(prompt);
    llama_pos pos = 0;
    for (int step = 0; step < greedy_steps; ++step) {
        const int32_t n = (int32_t) pending.size();
        if (llama_decode(ctx, llama_batch_get_one(pending.data(), n, pos, 0)) != 0) {
            ADD_FAILURE() << "decode failed at position " << pos;
            break;
        }
        pos += n;
        // a batch without flags outputs its last token, as the first row
        const float * logits = llama_get_logits(ctx);
        g.rows.emplace_back(logits, logits + n_vocab);
        const llama_token next = (llama_token) (std::max_element(logits, logits + n_vocab) - logits);
        g.ids.push_back(next);
        pending = {next};
    }
    llama_free(ctx);
    return g;
}

// The largest difference of a reference row ({"step": [logits...]}) from the
// runtime's row of that step, relative to the reference row's largest logit.
double worst_row(const json & want, const std::vector<std::vector<float>> & got) {
    double worst = 0;
    for (const auto & [step, row] : want.items()) {
        const size_t i = std::stoul(step);
        if (i >= got.size() || row.size() != got[i].size()) {
            ADD_FAILURE() << "no runtime row for step " << step;
            return INFINITY;
        }
        float scale = 0;
        double diff = 0;
        for (size_t j = 0; j < row.size(); ++j) {
            const float w = row[j];
            scale = std::max(scale, std::fabs(w));
            diff  = std::max(diff, (double) std::fabs(got[i][j] - w));
        }
        worst = std::max(worst, diff / scale);
    }
    return worst;
}

llama_context_params context_params(ggml_type cache_type) {
    llama_context_params cp = llama_context_default_params();
    cp.n_ctx     = 256;
    cp.n_threads = cp.n_threads_batch = 4;
    cp.type_k = cp.type_v = cache_type;
    return cp;
}

} // namespace

// Every piece, score and kind as the sentencepiece library gives them, and
// the special ids of a SentencePiece vocabulary.
TEST_F(DemoModel, VocabularyIsTheSentencePieceModels) {
    const json want = spm_oracle({});
    const int n = llama_n_vocab(model_);
    ASSERT_EQ(n, (int) want["tokens"].size());
    EXPECT_EQ(llama_vocab_type(model_), LLAMA_VOCAB_TYPE_SPM);
    EXPECT_EQ(llama_token_bos(model_), (int) want["bos"]);
    EXPECT_EQ(llama_token_eos(model_), (int) want["eos"]);
    EXPECT_EQ(llama_add_bos_token(model_), 1);
    EXPECT_EQ(llama_add_eos_token(model_), 0);
    int differ = 0;
    for (int i = 0; i < n; ++i) {
        differ += want["tokens"][i].get<std::string>() != llama_token_get_text(model_, i) ||
                  (float) want["scores"][i] != llama_token_get_score(model_, i) ||
                  (int) want["types"][i] != (int) llama_token_get_type(model_, i);
    }
    EXPECT_EQ(differ, 0);
    // the newline is the byte token <0x0A>
    EXPECT_STREQ(llama_token_get_text(model_, llama_token_nl(model_)), "<0x0A>");
}

// Our tokenizer's ids equal the sentencepiece library's, after the BOS the
// vocabulary asks for, and the pieces of those ids give the text back with
// the space the tokenizer puts in front.
TEST_F(DemoModel, TokenizesAsSentencePiece) {
    const std::vector<std::string> texts = {
        (*ref_)["prompt"].get<std::string>(),
        "Don't panic.",
        "A fool and his money are soon parted.\n-- Proverb",
        "In 1969, 3 men flew 384400 km to the Moon!",
        "  two leading spaces, a tab\there and  double  spaces",
        "Caf\xc3\xa9 cr\xc3\xa8me br\xc3\xbbl\xc3\xa9\x65, na\xc3\xafve \xe2\x80\x94 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x99\x82",
        "supercalifragilisticexpialidocious antidisestablishmentarianism",
        "",
    };
    const json want = spm_oracle(texts);
    const llama_token bos = llama_token_bos(model_);
    for (size_t i = 0; i < texts.size(); ++i) {
        SCOPED_TRACE(texts[i]);
        std::vector<llama_token> expect = {bos};
        for (const auto & id : want["ids"][i]) {
            expect.push_back(id);
        }
        const std::vector<llama_token> got = tokenize(model_, texts[i]);
        EXPECT_EQ(got, expect);
        if (!texts[i].empty()) {
            EXPECT_EQ(detokenize(model_, got), " " + texts[i]);
        }
    }
}

// The prompt of the reference, greedy-decoded for 40 tokens with an F32
// cache: the same tokens as the torch model chose, and its logits within
// 1e-3 of each row's largest logit (the kernels' half-precision SiLU and
// exponential tables alone account for a few 1e-4).
TEST_F(DemoModel, GreedyContinuationAndLogitsMatchTheTorchModel) {
    const json & ref = *ref_;
    const std::vector<llama_token> prompt = ref["prompt_ids"];
    const std::vector<llama_token> want   = ref["greedy_ids"];
    EXPECT_EQ(tokenize(model_, ref["prompt"]), prompt);

    const Greedy g = greedy(model_, context_params(GGML_TYPE_F32), prompt, (int) want.size());
    EXPECT_EQ(g.ids, want);
    const std::string text = detokenize(model_, prompt) + detokenize(model_, g.ids);
    printf("greedy: %s\n", text.c_str());
    EXPECT_EQ(text, " " + ref["text"].get<std::string>());

    const double worst = worst_row(ref["rows"], g.rows);
    printf("%zu logits rows, worst %.2e of the row's largest logit\n", ref["rows"].size(), worst);
    EXPECT_LT(worst, 1e-3);
}

// What the host gets: the default half-precision cache rounds every cached
// key and value (2^-11 relative), which moves the logits by a few 1e-4 of
// their largest (measured: 3e-4, 0.004 of a largest logit near 12); the
// reference's prompt was chosen so that no step's first and second choice
// lie closer than 0.02, so the tokens chosen are the same.
TEST_F(DemoModel, DefaultCacheChoosesTheSameTokens) {
    const json & ref = *ref_;
    EXPECT_GE((double) ref["smallest_gap"], 0.02);
    const std::vector<llama_token> want = ref["greedy_ids"];
    const Greedy g = greedy(model_, context_params(GGML_TYPE_F16), ref["prompt_ids"], (int) want.size());
    EXPECT_EQ(g.ids, want);
    const double worst = worst_row(ref["rows"], g.rows);
    printf("%zu logits rows, worst %.2e of the row's largest logit\n", ref["rows"].size(), worst);
    EXPECT_LT(worst, 1e-3);
}
