// Embeddings of the encoders bert and nomic-bert against the independent
// reference forward pass (reference_bert.py): attention among a batch's
// tokens of the same sequence, token embeddings and both poolings through
// llama_get_embeddings_seq, and the refusals of requests an encoder or a
// decoder cannot serve.

#include "llama-reference-util.h"

using namespace llama_test;

namespace {

constexpr int N_EMBD = 64;

json encoder(const char * name, const char * arch, int seed) {
    // mean pooling in the file, for contexts that leave it open
    return {{"name", name}, {"arch", arch}, {"vocab", "wpm"}, {"seed", seed}, {"n_head_kv", nullptr}, {"pooling", 1}};
}

json configs() {
    json c = json::array();
    c.push_back(encoder("bert.gguf", "bert", 41));
    c.push_back(encoder("nomic-bert.gguf", "nomic-bert", 42));
    // three token types: only the first is ever added
    json types = encoder("bert-3-types.gguf", "bert", 43);
    types["n_types"] = 3;
    c.push_back(types);
    // keys and values with half the heads of the queries
    json gqa = encoder("bert-gqa.gguf", "bert", 44);
    gqa["n_head_kv"] = 2;
    c.push_back(gqa);
    c.push_back({{"name", "llama.gguf"}, {"seed", 45}});
    return c;
}

const auto * const g_env = ::testing::AddGlobalTestEnvironment(new FixtureFiles(configs));

const char * pooling_name(llama_pooling_type p) {
    return p == LLAMA_POOLING_TYPE_MEAN ? "mean" : p == LLAMA_POOLING_TYPE_CLS ? "cls" : "none";
}

llama_context * encoder_context(llama_model * model, llama_pooling_type pooling) {
    llama_context_params cp = llama_context_default_params();
    cp.n_ctx        = 128;
    cp.embeddings   = true;
    cp.pooling_type = pooling;
    return llama_new_context_with_model(model, cp);
}

// The rows the reference writes: flagged tokens' embeddings, or each
// sequence's pooled embedding in the order of its first token.
Rows run_encoder(const std::string & path, const std::vector<Op> & ops, llama_pooling_type pooling) {
    Model model(path);
    EXPECT_NE(model.m, nullptr);
    if (model.m == nullptr) {
        return {};
    }
    Context ctx(encoder_context(model, pooling));
    EXPECT_NE(ctx.c, nullptr);
    if (ctx.c == nullptr) {
        return {};
    }
    Rows rows;
    for (const Op & op : ops) {
        const Batch batch = batch_of(op.spec);
        const int n       = batch.b.n_tokens;
        std::vector<llama_seq_id> order;
        for (int i = 0; i < n; ++i) {
            if (std::find(order.begin(), order.end(), batch.b.seq_id[i][0]) == order.end()) {
                order.push_back(batch.b.seq_id[i][0]);
            }
        }
        EXPECT_EQ(llama_decode(ctx, batch), 0);
        if (pooling == LLAMA_POOLING_TYPE_NONE) {
            for (int i = 0; i < n; ++i) {
                if (batch.b.logits[i]) {
                    const float * p = llama_get_embeddings_ith(ctx, i);
                    EXPECT_NE(p, nullptr);
                    rows.emplace_back(p, p + N_EMBD);
                }
            }
        } else {
            for (llama_seq_id seq : order) {
                const float * p = llama_get_embeddings_seq(ctx, seq);
                EXPECT_NE(p, nullptr) << seq;
                if (p != nullptr) {
                    rows.emplace_back(p, p + N_EMBD);
                }
            }
        }
    }
    return rows;
}

// Two sequences in one batch (tokens interleaved, so the mask matters), a
// token in both, then a batch of one sequence alone.
std::vector<Op> batches() {
    return {decode_op({104, 130, 110, 140, 150, 115, 160, 120, 170},
                      {0, 0, 1, 1, 2, 2, 3, 3, 4},
                      {{0}, {1}, {0}, {1}, {1}, {0}, {1}, {0, 1}, {1}},
                      {true, true, false, true, true, true, false, true, true}),
            decode_op({200, 201, 202, 203, 204}, {0, 1, 2, 3, 4}, {{0}, {0}, {0}, {0}, {0}},
                      {true, true, true, true, true})};
}

void expect_encoder_matches(const char * name, llama_pooling_type pooling) {
    SCOPED_TRACE(std::string(name) + " " + pooling_name(pooling));
    const std::string path = FixtureFiles::path(name);
    const Rows want = run_reference(path, batches(), "f32", {{"pooling", pooling_name(pooling)}}, N_EMBD);
    const Comparison c =
        compare(run_encoder(path, batches(), pooling), want, std::string(name) + " " + pooling_name(pooling));
    EXPECT_LT(c.worst_row, 1e-3);
    EXPECT_EQ(c.argmax_differs, 0);
}

} // namespace

TEST(BertReference, EveryPoolingOfEveryEncoder) {
    for (const char * name : {"bert.gguf", "nomic-bert.gguf", "bert-3-types.gguf", "bert-gqa.gguf"}) {
        for (llama_pooling_type pooling :
             {LLAMA_POOLING_TYPE_NONE, LLAMA_POOLING_TYPE_MEAN, LLAMA_POOLING_TYPE_CLS}) {
            expect_encoder_matches(name, pooling);
        }
    }
}

// The file's pooling type (mean) serves a context that leaves it open.
TEST(BertReference, UnspecifiedPoolingTakesTheFiles) {
    llama_model * model = llama_load_model_from_file(FixtureFiles::path("bert.gguf").c_str(), quiet_params());
    ASSERT_NE(model, nullptr);
    llama_context * ctx = encoder_context(model, LLAMA_POOLING_TYPE_UNSPECIFIED);
    ASSERT_NE(ctx, nullptr);
    std::vector<llama_token> tokens = {104, 105, 106};
    ASSERT_EQ(llama_decode(ctx, llama_batch_get_one(tokens.data(), 3, 0, 2)), 0);
    EXPECT_NE(llama_get_embeddings_seq(ctx, 2), nullptr);
    EXPECT_EQ(llama_get_embeddings_seq(ctx, 0), nullptr);
    llama_free(ctx);
    llama_free_model(model);
}

// What cannot be served is refused with a status, and nothing aborts.
TEST(BertDecode, RefusedRequests) {
    llama_model * bert = llama_load_model_from_file(FixtureFiles::path("bert.gguf").c_str(), quiet_params());
    ASSERT_NE(bert, nullptr);
    std::vector<llama_token> tokens = {104, 105, 106};
    {
        // pooled sequence ids index the batch's rows
        llama_context * ctx = encoder_context(bert, LLAMA_POOLING_TYPE_MEAN);
        ASSERT_NE(ctx, nullptr);
        EXPECT_LT(llama_decode(ctx, llama_batch_get_one(tokens.data(), 3, 0, 3)), 0);
        EXPECT_EQ(llama_decode(ctx, llama_batch_get_one(tokens.data(), 3, 0, 2)), 0);
        // past the 256 learned positions
        EXPECT_LT(llama_decode(ctx, llama_batch_get_one(tokens.data(), 3, 254, 0)), 0);
        llama_free(ctx);
    }
    {
        // an encoder's result is its embeddings: a context without them has none
        llama_context_params cp = llama_context_default_params();
        cp.n_ctx = 128;
        llama_context * ctx = llama_new_context_with_model(bert, cp);
        ASSERT_NE(ctx, nullptr);
        LogCapture log;
        EXPECT_LT(llama_decode(ctx, llama_batch_get_one(tokens.data(), 3, 0, 0)), 0);
        EXPECT_NE(log.errors.find("decodes only with embeddings enabled"), std::string::npos) << log.errors;
        llama_free(ctx);
    }
    {
        // an encoder cannot attend causally
        llama_context * ctx = encoder_context(bert, LLAMA_POOLING_TYPE_NONE);
        ASSERT_NE(ctx, nullptr);
        llama_set_causal_attn(ctx, true);
        EXPECT_LT(llama_decode(ctx, llama_batch_get_one(tokens.data(), 3, 0, 0)), 0);
        llama_free(ctx);
    }
    llama_free_model(bert);

    // a decoder has token rows, never pooled sequence embeddings
    llama_model * llama = llama_load_model_from_file(FixtureFiles::path("llama.gguf").c_str(), quiet_params());
    ASSERT_NE(llama, nullptr);
    for (llama_pooling_type pooling : {LLAMA_POOLING_TYPE_MEAN, LLAMA_POOLING_TYPE_CLS}) {
        llama_context * ctx = encoder_context(llama, pooling);
        ASSERT_NE(ctx, nullptr);
        LogCapture log;
        EXPECT_LT(llama_decode(ctx, llama_batch_get_one(tokens.data(), 3, 0, 0)), 0);
        EXPECT_NE(log.errors.find("pooled embeddings need an encoder model"), std::string::npos) << log.errors;
        EXPECT_EQ(llama_get_embeddings_seq(ctx, 0), nullptr);
        llama_free(ctx);
    }
    llama_free_model(llama);
}
