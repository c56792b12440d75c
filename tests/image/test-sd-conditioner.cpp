// Prompt weights, the text conditioner's tokens, textual-inversion rows and
// the XL joining.

#include "clip-conditioner.h"
#include "sd-test-util.h"
#include "util.h"

#include <sys/stat.h>

using namespace SD_NS;

namespace {

// Checks how prompt text becomes weighted pieces, then token ids, then text-encoder output. The
// parser is tested alone first; the tokenizing cases need the BPE merges, which the suite loads
// once and which must be given to a tokenizer before it is used. tiny_text supplies a shallow
// model with random weights, so that rows read from files in embeddings_dir can be judged by the
// hidden states they produce. The last case runs the two text models of XL together.
typedef std::vector<std::pair<std::string, float>> pieces;

TEST(SdPromptAttention, ParseTable) {
    // A round bracket multiplies the weight by 1.1 and a square one divides by it. The expected
    // values are spelled as float products because the pieces are compared for exact equality.
    const float w11 = 1.1f, w121 = 1.1f * 1.1f, w09 = 1.0f * (1.0f / 1.1f);
    // In "(a (b) c)" the outer bracket gives "a " and " c" 1.1, and the inner one gives "b" 1.1 *
    // 1.1 = 1.21. Neighbours of equal weight are merged, so "(x)(y)" is the single piece "xy". A
    // bracket left open still counts up to the end, as in "[x". An empty prompt gives one empty
    // piece of weight 1, not an empty list.
    const struct {
        std::string text;
        pieces      want;
    } cases[] = {
        { "a (cat:1.5) [dog]", { { "a ", 1.0f }, { "cat", 1.5f }, { " ", 1.0f }, { "dog", w09 } } },
        { "((masterpiece)), best", { { "masterpiece", w121 }, { ", best", 1.0f } } },
        { "(a (b) c)", { { "a ", w11 }, { "b", w121 }, { " c", w11 } } },
        { "[x", { { "x", w09 } } },
        { "a) b] c", { { "a) b] c", 1.0f } } },
        { "(x)(y)", { { "xy", w11 } } },
        { ":1.2) x", { { " x", 1.0f } } },
        { "\\(x\\)", { { "(x\\)", 1.0f } } },
        { "a BREAK b", { { "a BREAK b", 1.0f } } },
        { "", { { "", 1.0f } } },
        { "(x:1.2.3)", { { "x", 1.2f } } },
        { "(x:.5)", { { "x", 0.5f } } },
        { "(x:-1)", { { "x", -1.0f } } },
        // Weights that do not convert count as 1 instead of stopping.
        { "(x:.) y", { { "x y", 1.0f } } },
        // A sign alone is no weight group: the colon and sign stay text.
        { "(x:+)", { { "x:+", w11 } } },
        { "(x:" + std::string(60, '9') + ")", { { "x", 1.0f } } },
        { "a:b", { { "a:b", 1.0f } } },
        { "\\\\\\[\\]\\", { { "\\\\\\[\\]\\", 1.0f } } },
    };
    for (const auto & c : cases) {
        EXPECT_EQ(parse_prompt_attention(c.text), c.want) << c.text;
    }
}

TEST(SdPromptAttention, LongPromptsNeedNoDeepStack) {
    std::string text;
    // Each round adds 26 characters, so 3847 rounds pass the limit. A round holds four pieces of
    // alternating weight, which puts the real count far above the 1000 asked for below.
    while (text.size() < 100000) {
        text += "(a photo:1.2) [of] a cat, ";
    }
    const pieces got = parse_prompt_attention(text);
    EXPECT_GT(got.size(), 1000u);
    EXPECT_EQ(parse_prompt_attention(std::string(100000, 'x')).size(), 1u);
    // Open brackets alone leave no text, and the result is still one piece, as for the empty
    // prompt.
    EXPECT_EQ(parse_prompt_attention(std::string(100000, '(')).size(), 1u);
}

class SdConditioner : public testing::Test {
protected:
    static std::string merges;
    static void SetUpTestSuite() { merges = load_merges(); }
    // A fatal failure in SetUp makes gtest skip the test body, so no case runs with a tokenizer
    // that has no merges.
    void SetUp() override { ASSERT_FALSE(merges.empty()); }
};

std::string SdConditioner::merges;

TEST_F(SdConditioner, TokenizeStartCutAndPad) {
    ggml_backend_t cpu = ggml_backend_cpu_init();
    {
        FrozenCLIPEmbedderWithCustomWords v1(cpu, GGML_TYPE_F16, VERSION_1_x);
        FrozenCLIPEmbedderWithCustomWords v2(cpu, GGML_TYPE_F16, VERSION_2_x);
        v1.tokenizer.load_from_merges(merges);
        v2.tokenizer.load_from_merges(merges);
        auto r = v1.tokenize("a (cat:1.5) [dog]", 77, true);
        // 49406 opens the sequence and 49407 closes it; between them stand "a", "cat" and "dog".
        // The lone space between the brackets is a piece of its own but yields no token. Version 1
        // also pads with 49407, so the resize below fills the other 72 places with it.
        std::vector<int32_t> want = { 49406, 320, 2368, 1929, 49407 };
        want.resize(77, 49407);
        EXPECT_EQ(r.first, want);
        // Each token takes the weight of its piece. The start, the end and the padding count as 1.
        std::vector<float> weights = { 1.0f, 1.0f, 1.5f, 1.0f / 1.1f, 1.0f };
        weights.resize(77, 1.0f);
        EXPECT_EQ(r.second, weights);
        auto r2 = v2.tokenize("a (cat:1.5) [dog]", 77, true);
        // Version 2 gives the same first five ids, the end token at index 4 included, but pads
        // with 0 from index 5 on.
        std::fill(want.begin() + 5, want.end(), 0);
        EXPECT_EQ(r2.first, want);

        auto empty = v1.tokenize("", 77, true);
        EXPECT_EQ(empty.first[0], 49406);
        EXPECT_EQ(empty.first[1], 49407);
        EXPECT_EQ(empty.first[76], 49407);

        std::string many;
        for (int i = 0; i < 100; i++) {
            many += "a ";
        }
        // Of the 100 words, 75 fit between start and end. They fill indexes 1 to 75, so the end
        // token survives the cut at index 76.
        auto cut = v1.tokenize(many, 77, true);
        ASSERT_EQ(cut.first.size(), 77u);
        EXPECT_EQ(cut.first[75], 320);
        EXPECT_EQ(cut.first[76], 49407);
        EXPECT_EQ(cut.second.size(), 77u);

        // With length 0 and no padding nothing is cut or filled up, and no end token is added.
        auto raw = v1.tokenize("a cat", 0, false);
        EXPECT_EQ(raw.first, (std::vector<int32_t>{ 49406, 320, 2368 }));
        // A long prompt goes through both scanners without a deep stack.
        EXPECT_EQ(v1.tokenize(std::string(100000, 'a') + " (cat:1.3)", 77, true).first.size(), 77u);
    }
    ggml_backend_free(cpu);
}

// A small text model (one layer, the real vocabulary and width) with set
// weights, for the textual-inversion path.
struct tiny_text {
    ggml_backend_t                     cpu;
    FrozenCLIPEmbedderWithCustomWords * cond;
    explicit tiny_text(ggml_type wtype, SDVersion version = VERSION_1_x) {
        cpu = ggml_backend_cpu_init();
        CLIPTextParams p = CLIPTextParams::of(CLIP_VIT_L_14);
        // Only depth and feed-forward width shrink. The embedding width must stay, because the
        // embedding files in these tests are judged against 768.
        p.n_layer = 1;
        p.intermediate_size = 64;
        CLIPTextParams p2 = CLIPTextParams::of(CLIP_VIT_BIGG_14);
        p2.n_layer = 1;
        p2.intermediate_size = 64;
        cond = new FrozenCLIPEmbedderWithCustomWords(cpu, wtype, version, p, p2, -1);
        // EXPECT, because gtest's ASSERT macros return from the enclosing function and cannot be
        // used in a constructor.
        EXPECT_TRUE(cond->alloc_params_backend_buffer());
        std::map<std::string, ggml_tensor *> tensors;
        cond->get_param_tensors(tensors, "cond_stage_model.");
        // The fixed seed and the name order of std::map give every tensor the same values on each
        // run.
        std::mt19937 rng(21);
        for (auto & pair : tensors) {
            ggml_tensor * t = pair.second;
            std::vector<float> v = lantern_test::randn(rng, ggml_nelements(t), 0.05f);
            // Norm weights are scales. Left at random values around 0 with a spread of 0.05 they
            // would squash the signal, so they are set to 1.
            if (pair.first.find("layer_norm") != std::string::npos && pair.first.find("weight") != std::string::npos) {
                std::fill(v.begin(), v.end(), 1.0f);
            }
            std::vector<uint8_t> bytes(ggml_nbytes(t));
            // The conversion works row by row, since quantized types pack blocks within a row.
            // ne[0] is the row length, so the token table goes in as 49408 rows of 768.
            convert_tensor(v.data(), GGML_TYPE_F32, bytes.data(), t->type, (int) (ggml_nelements(t) / t->ne[0]),
                           (int) t->ne[0]);
            ggml_backend_tensor_set(t, bytes.data(), 0, bytes.size());
        }
    }
    ~tiny_text() {
        // The model goes first, because its weights live in a buffer that belongs to the backend.
        delete cond;
        ggml_backend_free(cpu);
    }
    // Returns the hidden states as a copy, since the context that holds the output ends with this
    // call. A refused input gives an empty vector, and the flag tells it apart if the caller
    // passes one.
    std::vector<float> hidden(const std::vector<int32_t> & ids, bool * ok = nullptr) {
        lantern_test::context_holder ctx(1 << 24);
        ggml_tensor * t = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, (int64_t) ids.size());
        memcpy(t->data, ids.data(), ids.size() * 4);
        ggml_tensor * out = nullptr;
        const bool r = cond->compute(2, t, nullptr, 0, false, &out, ctx);
        if (ok) {
            *ok = r;
        }
        if (!r) {
            return {};
        }
        return std::vector<float>((float *) out->data, (float *) out->data + ggml_nelements(out));
    }
};

// Writes a safetensors file of one F32 tensor [rows, width] holding the
// token rows given.
void write_embedding(const std::string & path, const std::vector<std::vector<float>> & rows) {
    // Needs at least one row, and rows of equal length: the shape takes its width from the first
    // row alone.
    std::vector<float> data;
    for (auto & r : rows) {
        data.insert(data.end(), r.begin(), r.end());
    }
    // Two rows of 768 give the shape [2,768] and the offsets [0,6144], which are bytes counted
    // from the end of the header.
    const std::string header = "{\"emb_params\":{\"dtype\":\"F32\",\"shape\":[" + std::to_string(rows.size()) + "," +
                               std::to_string(rows[0].size()) + "],\"data_offsets\":[0," +
                               std::to_string(data.size() * 4) + "]}}";
    std::ofstream f(path, std::ios::binary);
    // A safetensors file starts with the header's length as a 64-bit integer, then the JSON, then
    // the raw data.
    const uint64_t n = header.size();
    f.write((const char *) &n, 8);
    f << header;
    f.write((const char *) data.data(), (std::streamsize) (data.size() * 4));
}

TEST_F(SdConditioner, TextualInversionRowsStandInForTheirName) {
    // The rows in the file are F32 whatever the table's type, so F16 and Q8_0 also cover their
    // conversion into the table's type.
    for (ggml_type wtype : { GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_Q8_0 }) {
        tiny_text m(wtype);
        m.cond->tokenizer.load_from_merges(merges);
        sd_test::scratch_dir dir;
        m.cond->embeddings_dir = dir.path;
        // The embedding's rows are the token rows of "cat" and "dog".
        std::map<std::string, ggml_tensor *> tensors;
        m.cond->get_param_tensors(tensors, "cond_stage_model.");
        ggml_tensor * table = tensors["cond_stage_model.transformer.text_model.embeddings.token_embedding.weight"];
        std::vector<uint8_t> bytes(ggml_nbytes(table));
        ggml_backend_tensor_get(table, bytes.data(), 0, bytes.size());
        std::vector<float> all(ggml_nelements(table));
        // The rows come from the table as stored, not from the random numbers it was made of. The
        // rounding of F16 or Q8_0 is thus already in them, which the exact comparison of hidden
        // states further down relies on.
        convert_tensor(bytes.data(), table->type, all.data(), GGML_TYPE_F32, (int) table->ne[1], (int) table->ne[0]);
        auto row = [&](int id) { return std::vector<float>(all.begin() + id * 768, all.begin() + (id + 1) * 768); };
        // The file is called MyStyle and the prompts say mystyle, so the lookup has to ignore
        // case.
        write_embedding(dir.file("MyStyle.safetensors"), { row(2368), row(1929) });

        auto r = m.cond->tokenize("a photo, mystyle, red", 77, true);
        // The vocabulary ends at 49407, so the two custom rows get 49408 and 49409. Both stand
        // where the single name stood, between the two commas (267).
        const std::vector<int32_t> want = { 49406, 320, 1125, 267, 49408, 49409, 267, 736, 49407 };
        EXPECT_EQ(std::vector<int32_t>(r.first.begin(), r.first.begin() + 9), want) << ggml_type_name(wtype);
        // The count is of rows, not of files.
        EXPECT_EQ(m.cond->custom_embedding_count, 2);
        // A name used again reuses its rows.
        r = m.cond->tokenize("mystyle", 77, true);
        EXPECT_EQ(r.first[1], 49408);
        EXPECT_EQ(r.first[2], 49409);
        EXPECT_EQ(m.cond->custom_embedding_count, 2);

        // The rows give the hidden states of the tokens they copy.
        std::vector<int32_t> with_custom = { 49406, 320, 49408, 49409, 49407 };
        std::vector<int32_t> plain       = { 49406, 320, 2368, 1929, 49407 };
        bool ok = false;
        const std::vector<float> a = m.hidden(with_custom, &ok);
        ASSERT_TRUE(ok) << ggml_type_name(wtype);
        const std::vector<float> b = m.hidden(plain);
        EXPECT_EQ(a, b) << ggml_type_name(wtype);
        // Ids beyond the custom rows are refused.
        m.hidden({ 49406, 49410 }, &ok);
        // With two rows loaded the last valid id is 49409, so 49410 is just past the end.
        EXPECT_FALSE(ok);
        m.hidden({ -1 }, &ok);
        EXPECT_FALSE(ok);
    }
}

TEST_F(SdConditioner, EmbeddingFilesThatDoNotFit) {
    tiny_text m(GGML_TYPE_F32);
    m.cond->tokenizer.load_from_merges(merges);
    sd_test::scratch_dir dir;
    m.cond->embeddings_dir = dir.path;
    // Wrong width, then a 3-D embedding (rows from every outer dimension)
    // larger than any fixed scratch memory.
    write_embedding(dir.file("narrow.safetensors"), { std::vector<float>(100, 0.5f) });
    std::vector<std::vector<float>> many(40, std::vector<float>(768, 0.25f));
    write_embedding(dir.file("wide.safetensors"), many);
    auto r = m.cond->tokenize("narrow", 0, false);
    // A refused file takes up no ids, so the next embedding still starts at 49408.
    EXPECT_EQ(m.cond->custom_embedding_count, 0);
    ASSERT_EQ(r.first.size(), 2u); // encoded as the word
    EXPECT_LT(r.first[1], 49408);
    r = m.cond->tokenize("wide", 0, false);
    EXPECT_EQ(m.cond->custom_embedding_count, 40);
    // The start token plus 40 rows. Without padding there is no end token.
    EXPECT_EQ(r.first.size(), 41u);
    // The XL conditioner declines embeddings: the name is encoded as text.
    tiny_text xl(GGML_TYPE_F16, VERSION_XL);
    xl.cond->tokenizer.load_from_merges(merges);
    xl.cond->embeddings_dir = dir.path;
    r = xl.cond->tokenize("wide", 0, false);
    // The same folder and file worked for version 1 just above, so it is the model version that
    // decides here, not the file.
    EXPECT_EQ(xl.cond->custom_embedding_count, 0);
    for (int32_t id : r.first) {
        EXPECT_LT(id, 49408);
    }
}

TEST_F(SdConditioner, XlConcatenatesHiddenStatesAndPoolsTheSecondModel) {
    tiny_text m(GGML_TYPE_F16, VERSION_XL);
    EXPECT_EQ(m.cond->text_model_2.param_tensors.count("text_projection"), 1u);
    EXPECT_EQ(m.cond->text_model.param_tensors.count("text_projection"), 0u);
    lantern_test::context_holder ctx(1 << 24);
    ggml_tensor * ids = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 77);
    ggml_tensor * ids2 = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 77);
    // Both models get five words, 320 to 324, and then 49407 from index 5 on.
    for (int i = 0; i < 77; i++) {
        ((int32_t *) ids->data)[i] = ((int32_t *) ids2->data)[i] = i < 5 ? 320 + i : 49407;
    }
    ggml_tensor * hidden = nullptr;
    ASSERT_TRUE(m.cond->compute(2, ids, ids2, 0, false, &hidden, ctx));
    // The widths of the two models side by side: 768 + 1280.
    EXPECT_EQ(hidden->ne[0], 2048);
    EXPECT_EQ(hidden->ne[1], 77);
    ggml_tensor * pooled = nullptr;
    // The 5 is the index of the first end token in the ids above, and true asks for the pooled
    // vector. That comes from the second model alone, through its projection, hence 1280 values
    // without a token axis.
    ASSERT_TRUE(m.cond->compute(2, ids, ids2, 5, true, &pooled, ctx));
    EXPECT_EQ(ggml_nelements(pooled), 1280);
}

} // namespace
