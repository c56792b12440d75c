// Contexts and batch decoding: the same logits however a batch is cut, on
// any thread count and with or without the file mapping; sequences in one
// batch as if alone; cache edits (removal, shift, compaction); output rows
// and getters; context parameters and refusals; bad batches refused with
// the cache untouched; timings and control vectors.

#include "llama-test-util.h"

#include "llama-context.h"
#include "llama-vocab.h"

#include <algorithm>
#include <cmath>

using namespace llama_test;

namespace {

// The gguf code of a 32-bit unsigned value, used below to give a metadata entry its type.
enum { UINT32 = 4 };

// Describes the model files that FixtureFiles provides; the tests open them by these names through
// fixture() or FixtureFiles::path().
json configs() {
    json configs = json::array();
    configs.push_back({{"name", "f32.gguf"}});
    // The shift test needs a single layer: with more, a cached key would also carry what earlier
    // layers took from tokens removed since.
    configs.push_back({{"name", "one-layer.gguf"}, {"n_layer", 1}});
    configs.push_back({{"name", "moe.gguf"}, {"n_expert", 4}, {"n_expert_used", 2}});
    // Loading this model succeeds and making a context for it is refused, which ContextRefusals
    // checks.
    configs.push_back({{"name", "minicpm-moe.gguf"}, {"arch", "minicpm"}, {"output", false}, {"n_expert", 4},
                       {"n_expert_used", 2}, {"experts", "split"}});
    // a graph beyond the node capacity
    configs.push_back({{"name", "deep.gguf"}, {"n_layer", 300}, {"n_embd", 32}, {"n_head", 2}, {"n_head_kv", 1},
                       {"n_ff", 32}, {"wtype", "q8_0"}});
    // A trained length of 0 leaves nothing to fall back on when a context also asks for n_ctx 0.
    configs.push_back({{"name", "no-train-ctx.gguf"}, {"kv", {{"llama.context_length", UINT32, 0}}}});
    // token 300 holds "\u2581abcdefghijklmnopqrstuvwxyz", longer than a first guess of the piece's size
    configs.push_back({{"name", "long-piece.gguf"},
                       {"no_tensors", true},
                       {"token_bytes", {{"300", "e29681" "6162636465666768696a6b6c6d6e6f707172737475767778797a"}}}});
    return configs;
}

// This initializer runs before main, so the environment is registered before googletest starts the
// tests. Googletest takes ownership of the object, hence no delete.
const auto * const g_env = ::testing::AddGlobalTestEnvironment(new FixtureFiles(configs));

// Length of one logit row and the bound of the token ids; row() copies this many floats, so it has
// to match the fixture models.
constexpr int N_VOCAB = 320;

// The contexts of these tests: 128 cells and seed 1, as edit leaves them.
llama_context_params params(const std::function<void(llama_context_params &)> & edit = {}) {
    llama_context_params p = llama_context_default_params();
    p.n_ctx = 128;
    p.seed  = 1;
    // The edit comes last so that a test can override the values above. The default argument is an
    // empty std::function, and calling that would throw.
    if (edit) {
        edit(p);
    }
    return p;
}

std::vector<llama_token> test_tokens(int n, int salt = 0) {
    std::vector<llama_token> out;
    for (int i = 0; i < n; ++i) {
        // Ids stay within 1 to 319, never 0. With salt 5 the first is 1 + 55 = 56 and the tenth is
        // 1 + (333 + 55) % 319 = 70. As 37 and 319 share no factor, no id repeats within 319
        // tokens; the salt moves the starting point.
        out.push_back(1 + (i * 37 + salt * 11) % (N_VOCAB - 1));
    }
    return out;
}

// Returns a copy, so rows survive later decodes on the same context. A missing row is reported
// with EXPECT, since ASSERT cannot be used in a function that returns a value, and is replaced by
// a full-length row so that callers may still index it.
std::vector<float> row(llama_context * ctx, int i) {
    const float * p = llama_get_logits_ith(ctx, i);
    EXPECT_NE(p, nullptr);
    return p ? std::vector<float>(p, p + N_VOCAB) : std::vector<float>(N_VOCAB, NAN);
}

// Logits of every token, decoding chunk tokens per call.
std::vector<std::vector<float>> decode_all(llama_context * ctx, const std::vector<llama_token> & tokens, int chunk,
                                           llama_seq_id seq = 0, llama_pos pos0 = 0) {
    std::vector<std::vector<float>> out;
    // The last call takes what remains: 10 tokens in chunks of 4 would go as 4, 4 and 2.
    for (size_t start = 0; start < tokens.size(); start += chunk) {
        const int n = (int) std::min<size_t>(chunk, tokens.size() - start);
        Batch batch(n);
        for (int i = 0; i < n; ++i) {
            // Positions run on across the calls, so with pos0 30 and chunk 1 the third token gets
            // position 32. The output flag is set on every token, without which row() would find
            // nothing for the earlier ones.
            batch.add(tokens[start + i], pos0 + (llama_pos) (start + i), {seq}, true);
        }
        EXPECT_EQ(llama_decode(ctx, batch.b), 0);
        // The rows are read before the next llama_decode replaces the outputs; i is the index
        // within this batch, not within tokens.
        for (int i = 0; i < n; ++i) {
            out.push_back(row(ctx, i));
        }
    }
    return out;
}

// Gives 0 for no rows, which rel_diff guards against when it divides.
float max_abs(const std::vector<std::vector<float>> & rows) {
    float m = 0;
    for (const auto & r : rows) {
        for (float x : r) {
            m = std::max(m, std::fabs(x));
        }
    }
    return m;
}

// Largest difference relative to the largest logit.
double rel_diff(const std::vector<std::vector<float>> & a, const std::vector<std::vector<float>> & b) {
    // A length mismatch fails the test here, while the loop stops at the shorter list so that
    // nothing is read past its end.
    EXPECT_EQ(a.size(), b.size());
    double d = 0;
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
        for (int j = 0; j < N_VOCAB; ++j) {
            d = std::max(d, (double) std::fabs(a[i][j] - b[i][j]));
        }
    }
    // The first argument is the reference whose largest value sets the scale, so the two are not
    // interchangeable. The tiny floor avoids a division by zero when it is empty or all zero.
    return d / std::max(1e-30f, max_abs(a));
}

} // namespace

TEST(LlamaDecode, SameLogitsHoweverTheBatchIsCut) {
    for (const char * name : {"f32.gguf", "moe.gguf"}) {
        SCOPED_TRACE(name);
        Model model(fixture(name));
        ASSERT_NE(model.m, nullptr);
        const auto tokens = test_tokens(40);

        Context whole(model, params());
        const auto all = decode_all(whole.c, tokens, 40);

        // The call still passes 40 tokens, but at most 7 go into one graph, so at least six graphs
        // are needed: five of 7 hold only 35. Later ones have to find the earlier tokens in the
        // cache.
        Context micro(model, params([](llama_context_params & p) { p.n_ubatch = 7; }));
        EXPECT_EQ(llama_n_ubatch(micro.c), 7u);
        const auto in_micro = decode_all(micro.c, tokens, 40);

        Context single(model, params());
        const auto one_by_one = decode_all(single.c, tokens, 1);

        // another cut changes the summation order of some products, which may
        // flip a value read from a half-precision table (2^-11 relative)
        EXPECT_LT(rel_diff(all, in_micro), 1e-3);
        // one token at a time takes the matrix-vector kernels, same bound
        EXPECT_LT(rel_diff(all, one_by_one), 1e-3);
        // Beyond the numeric bound, the index of the largest logit has to agree for each token, so
        // a greedy choice would be the same either way.
        for (size_t i = 0; i < all.size(); ++i) {
            EXPECT_EQ(std::max_element(all[i].begin(), all[i].end()) - all[i].begin(),
                      std::max_element(one_by_one[i].begin(), one_by_one[i].end()) - one_by_one[i].begin());
        }
    }
}

TEST(LlamaDecode, ThreadsAndMappingChangeNothing) {
    // Collects four runs, mapping on and off with 1 and 8 threads each, and compares them with the
    // first, which is the mapped run on one thread.
    const auto tokens = test_tokens(24, 3);
    std::vector<std::vector<std::vector<float>>> results;
    for (bool use_mmap : {true, false}) {
        Model model(fixture("f32.gguf"), quiet_params([&](llama_model_params & p) { p.use_mmap = use_mmap; }));
        ASSERT_NE(model.m, nullptr);
        for (uint32_t threads : {1u, 8u}) {
            Context ctx(model, params([&](llama_context_params & p) {
                // Single tokens and larger batches take their thread count from different fields,
                // so both are set.
                p.n_threads       = threads;
                p.n_threads_batch = threads;
            }));
            results.push_back(decode_all(ctx.c, tokens, 24));
        }
    }
    for (size_t i = 1; i < results.size(); ++i) {
        // Exact equality, not a tolerance: the split of work among threads must not alter a single
        // bit.
        EXPECT_EQ(results[i], results[0]) << i;
    }
}

TEST(LlamaDecode, TwoSequencesInOneBatchAsIfAlone) {
    Model model(fixture("f32.gguf"));
    ASSERT_NE(model.m, nullptr);
    const auto a = test_tokens(9, 1);
    const auto b = test_tokens(13, 2);

    Context alone_a(model, params());
    const auto ref_a = decode_all(alone_a.c, a, 9);
    Context alone_b(model, params());
    const auto ref_b = decode_all(alone_b.c, b, 13);

    Context both(model, params());
    Batch batch(22);
    // Alternates the two while both last and then adds the rest of b: a0 b0 a1 b1 and so on to a8
    // b8, then b9 to b12, 9 + 13 = 22 tokens. Both start at position 0, so attention that crossed
    // sequences would show in the logits.
    for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
        if (i < a.size()) {
            batch.add(a[i], (llama_pos) i, {0}, true);
        }
        if (i < b.size()) {
            batch.add(b[i], (llama_pos) i, {1}, true);
        }
    }
    ASSERT_EQ(llama_decode(both.c, batch.b), 0);
    std::vector<std::vector<float>> got_a, got_b;
    // Sorts the rows back by sequence. Batch order keeps the order within each sequence, so the
    // rows line up with those of the separate runs.
    for (int i = 0; i < batch.b.n_tokens; ++i) {
        (batch.b.seq_id[i][0] == 0 ? got_a : got_b).push_back(row(both.c, i));
    }
    EXPECT_LT(rel_diff(ref_a, got_a), 2e-4);
    EXPECT_LT(rel_diff(ref_b, got_b), 2e-4);
    // Sequence 1 has 13 tokens from position 0, so its last is 12. Equal positions in different
    // sequences still take separate cells, hence 22.
    EXPECT_EQ(llama_kv_cache_seq_pos_max(both.c, 1), 12);
    EXPECT_EQ(llama_get_kv_cache_used_cells(both.c), 22);
}

// With one layer a key depends only on its token and position, so removing
// tokens and shifting the rest gives the logits of a fresh decode of the
// shifted sequence.
TEST(LlamaDecode, ShiftAfterRemovalMatchesAFreshDecode) {
    Model model(fixture("one-layer.gguf"));
    ASSERT_NE(model.m, nullptr);
    const auto tokens = test_tokens(12, 5);
    for (ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16}) {
        SCOPED_TRACE(ggml_type_name(type));
        // Keys and values get the same type, so one loop covers the cache in full and in half
        // precision.
        auto edit = [&](llama_context_params & p) {
            p.type_k = type;
            p.type_v = type;
        };
        Context shifted(model, params(edit));
        decode_all(shifted.c, std::vector<llama_token>(tokens.begin(), tokens.begin() + 10), 10);
        // The range is half open: positions 2, 3 and 4 go, and 5 to 9 stay.
        ASSERT_TRUE(llama_kv_cache_seq_rm(shifted.c, 0, 2, 5));
        // An end of -1 means no upper limit, so positions 5 to 9 become 2 to 6 and close the gap.
        // The stored keys are not rotated yet; that waits for the next decode.
        llama_kv_cache_seq_add(shifted.c, 0, 5, -1, -3);
        EXPECT_EQ(llama_kv_cache_seq_pos_max(shifted.c, 0), 6);
        // The two new tokens take positions 7 and 8, right after the shifted ones. This decode
        // first applies the pending shift.
        const auto after = decode_all(shifted.c, {tokens[10], tokens[11]}, 2, 0, 7);

        // The same text without the removed part: 2 + 5 + 2 = 9 tokens at positions 0 to 8.
        std::vector<llama_token> kept = {tokens[0], tokens[1]};
        kept.insert(kept.end(), tokens.begin() + 5, tokens.begin() + 10);
        kept.push_back(tokens[10]);
        kept.push_back(tokens[11]);
        Context fresh(model, params(edit));
        const auto all = decode_all(fresh.c, kept, (int) kept.size());
        // Just the last two rows have a counterpart in the shifted context, as the others come
        // from tokens decoded before the removal.
        const std::vector<std::vector<float>> expect(all.end() - 2, all.end());
        // a rotated half-precision key is rounded once more than a fresh one
        EXPECT_LT(rel_diff(expect, after), type == GGML_TYPE_F32 ? 1e-4 : 2e-3);
    }
}

TEST(LlamaDecode, DefragmentationChangesNothing) {
    Model model(fixture("f32.gguf"));
    ASSERT_NE(model.m, nullptr);
    const auto a = test_tokens(30, 7);
    const auto b = test_tokens(30, 8);

    std::vector<std::vector<float>> results[2];
    for (int defrag = 0; defrag < 2; ++defrag) {
        // A full-precision cache keeps rounding of the stored values out of the comparison, which
        // allows the tight bound at the end.
        Context ctx(model, params([](llama_context_params & p) { p.type_k = p.type_v = GGML_TYPE_F32; }));
        // interleave two sequences, then drop one: every other cell is a hole
        Batch batch(60);
        for (int i = 0; i < 30; ++i) {
            batch.add(a[i], i, {0}, false);
            batch.add(b[i], i, {1}, false);
        }
        ASSERT_EQ(llama_decode(ctx.c, batch.b), 0);
        // Negative bounds cover the whole sequence. Its 30 cells become free but stay where they
        // are, between those of sequence 0.
        ASSERT_TRUE(llama_kv_cache_seq_rm(ctx.c, 1, -1, -1));
        EXPECT_EQ(llama_get_kv_cache_used_cells(ctx.c), 30);
        if (defrag) {
            // This call just marks the cache for compaction; llama_kv_cache_update carries it out
            // at once and does not leave it to the next decode.
            llama_kv_cache_defrag(ctx.c);
            llama_kv_cache_update(ctx.c);
            // the cells of sequence 0 now fill the front of the cache
            for (int i = 0; i < 30; ++i) {
                EXPECT_TRUE(ctx.c->kv_self.cells[i].has_seq_id(0)) << i;
            }
            // One past the last cell in use: 30 once the rows are packed, while the gaps had
            // spread the same 30 cells over twice that range.
            EXPECT_EQ(LLAMA_NS::llama_kv_cache_cell_max(ctx.c->kv_self), 30u);
        }
        // Sequence 0 ends at position 29, so the new tokens go on from 30, one per call, and
        // attend to the moved rows.
        results[defrag] = decode_all(ctx.c, test_tokens(6, 9), 1, 0, 30);
    }
    EXPECT_LT(rel_diff(results[0], results[1]), 1e-5);
}

TEST(LlamaDecode, OutputRowsAndGetters) {
    Model model(fixture("f32.gguf"));
    ASSERT_NE(model.m, nullptr);
    Context ctx(model, params());
    auto tokens = test_tokens(5);

    // without flags only the last token outputs, as row 0
    ASSERT_EQ(llama_decode(ctx.c, llama_batch_get_one(tokens.data(), 5, 0, 0)), 0);
    // The start of the output buffer. With a single row, index 0 and index -1 both have to lead
    // there.
    const float * all = llama_get_logits(ctx.c);
    EXPECT_EQ(llama_get_logits_ith(ctx.c, 0), all);
    EXPECT_EQ(llama_get_logits_ith(ctx.c, -1), all);
    LogCapture log;
    // The last token is at batch index 4, but a batch without flags offers its one row under index
    // 0, so 4 is refused.
    EXPECT_EQ(llama_get_logits_ith(ctx.c, 4), nullptr);
    EXPECT_NE(log.errors.find("llama_get_logits_ith: invalid logits id 4, reason: batch.logits[4] != true\n"),
              std::string::npos)
        << log.errors;

    // The second batch uses positions 0 to 4 again, so the cells of the first have to go.
    llama_kv_cache_clear(ctx.c);
    Batch batch(5);
    for (int i = 0; i < 5; ++i) {
        // Two of five tokens have an output, so the buffer holds two rows: row 0 for token 0 and
        // row 1 for token 2.
        batch.add(tokens[i], i, {0}, i == 0 || i == 2);
    }
    ASSERT_EQ(llama_decode(ctx.c, batch.b), 0);
    // A non-negative index is a batch index and is mapped to its row: token 2 is the second output
    // and starts N_VOCAB floats in.
    EXPECT_EQ(llama_get_logits_ith(ctx.c, 2), llama_get_logits(ctx.c) + N_VOCAB);
    EXPECT_EQ(llama_get_logits_ith(ctx.c, -1), llama_get_logits_ith(ctx.c, 2));
    // Negative indexes count output rows from the end, not tokens: -1 is token 2, -2 is token 0,
    // and -3 is outside the two rows.
    EXPECT_EQ(llama_get_logits_ith(ctx.c, -2), llama_get_logits_ith(ctx.c, 0));
    EXPECT_EQ(llama_get_logits_ith(ctx.c, 1), nullptr);
    EXPECT_EQ(llama_get_logits_ith(ctx.c, -3), nullptr);
    EXPECT_EQ(llama_get_logits_ith(ctx.c, 1000), nullptr);
    EXPECT_NE(log.errors.find("reason: negative index out of range [0, 2)\n"), std::string::npos);
    EXPECT_NE(log.errors.find("reason: out of range [0, 128)\n"), std::string::npos);
    // no embeddings were asked for
    EXPECT_EQ(llama_get_embeddings(ctx.c), nullptr);
    EXPECT_EQ(llama_get_embeddings_ith(ctx.c, 0), nullptr);
    EXPECT_EQ(llama_get_embeddings_seq(ctx.c, 0), nullptr);
}

TEST(LlamaDecode, EmbeddingsOfTheLastNorm) {
    Model model(fixture("f32.gguf"));
    ASSERT_NE(model.m, nullptr);
    // Without this flag the getters for embeddings return null, as the previous test shows.
    Context ctx(model, params([](llama_context_params & p) { p.embeddings = true; }));
    auto tokens = test_tokens(6);
    ASSERT_EQ(llama_decode(ctx.c, llama_batch_get_one(tokens.data(), 6, 0, 0)), 0);
    const float * embd = llama_get_embeddings_ith(ctx.c, 0);
    ASSERT_NE(embd, nullptr);
    // the output matrix applied to the normed state gives the logits
    const float * logits = llama_get_logits_ith(ctx.c, 0);
    ASSERT_NE(logits, nullptr);
    const ggml_tensor * out = model.m->output;
    // The tensor is read as raw floats, which holds because this fixture's output matrix is f32; a
    // quantized one would have a different byte size.
    std::vector<float> w(ggml_nelements(out));
    ggml_backend_tensor_get(out, w.data(), 0, w.size() * sizeof(float));
    // Checks a sample of nine rows, tokens 0, 37 and so on to 296. The weights of token v are the
    // 64 floats from v * 64.
    for (int v = 0; v < N_VOCAB; v += 37) {
        double dot = 0;
        for (int e = 0; e < 64; ++e) {
            dot += (double) w[v * 64 + e] * embd[e];
        }
        // The bound is relative for large values, with a floor of 1e-4 so that logits near zero
        // are not held to an impossible precision.
        EXPECT_NEAR(dot, logits[v], 1e-4 * std::max(1.0, std::fabs(dot)));
    }
}

TEST(LlamaDecode, ContextParameters) {
    Model model(fixture("f32.gguf"));
    ASSERT_NE(model.m, nullptr);
    // The first three fields are asked for and the last three are what the context reports. In the
    // first row 1000 goes up to 32 * 32 = 1024, and the batch of 2048 is then cut to that.
    struct Case {
        uint32_t n_ctx, n_batch, n_ubatch;
        uint32_t want_ctx, want_batch, want_ubatch;
    };
    const Case cases[] = {
        {1000, 2048, 512, 1024, 1024, 512}, // padded to 32, the batch no longer than the context
        {0, 2048, 512, 256, 256, 256},      // the trained length
        {128, 64, 0, 128, 64, 64},          // a micro-batch of 0 takes the batch
        {128, 0, 16, 128, 16, 16},          // a batch of 0 takes the micro-batch
    };
    for (const Case & c : cases) {
        Context ctx(model, params([&](llama_context_params & p) {
            p.n_ctx    = c.n_ctx;
            p.n_batch  = c.n_batch;
            p.n_ubatch = c.n_ubatch;
        }));
        ASSERT_NE(ctx.c, nullptr);
        EXPECT_EQ(llama_n_ctx(ctx.c), c.want_ctx) << c.n_ctx;
        EXPECT_EQ(llama_n_batch(ctx.c), c.want_batch) << c.n_ctx;
        EXPECT_EQ(llama_n_ubatch(ctx.c), c.want_ubatch) << c.n_ctx;
        EXPECT_EQ(llama_n_seq_max(ctx.c), 1u);
        EXPECT_EQ(llama_get_model(ctx.c), model.m);
    }
    // scaling type none keeps the trained positions
    Context none(model, params([](llama_context_params & p) {
        p.rope_scaling_type = LLAMA_ROPE_SCALING_TYPE_NONE;
        // Asks for a scale that type none has to ignore: the context ends up with 1.0.
        p.rope_freq_scale   = 0.5f;
    }));
    ASSERT_NE(none.c, nullptr);
    EXPECT_EQ(none.c->cparams.rope_freq_scale, 1.0f);
    EXPECT_EQ(none.c->cparams.yarn_ext_factor, 0.0f);
    Context yarn(model, params([](llama_context_params & p) { p.rope_scaling_type = LLAMA_ROPE_SCALING_TYPE_YARN; }));
    EXPECT_EQ(yarn.c->cparams.yarn_ext_factor, 1.0f);
    // With no original length given, yarn takes the trained length of 256.
    EXPECT_EQ(yarn.c->cparams.n_yarn_orig_ctx, 256u);
}

TEST(LlamaDecode, ContextRefusals) {
    Model model(fixture("f32.gguf"));
    ASSERT_NE(model.m, nullptr);
    struct Case {
        const char * what;
        std::function<void(llama_context_params &)> edit;
        const char * message;
    };
    // The messages are matched as parts of the log. A q4_0 block holds 32 values and a head has
    // just 16, so a row of keys could not be split by head. The out-of-range type has to be
    // refused before it is used to look anything up.
    const Case cases[] = {
        {"both batch sizes 0", [](llama_context_params & p) { p.n_batch = p.n_ubatch = 0; },
         "n_batch and n_ubatch cannot both be zero"},
        {"cache blocks wider than a head", [](llama_context_params & p) { p.type_k = GGML_TYPE_Q4_0; },
         "cache types q4_0 and f16 do not fit a head of 16 and 16 values"},
        {"cache type out of range", [](llama_context_params & p) { p.type_v = (ggml_type) 1000; },
         "do not fit a head"},
    };
    for (const Case & c : cases) {
        LogCapture log;
        Context ctx(model, params(c.edit));
        EXPECT_EQ(ctx.c, nullptr) << c.what;
        EXPECT_NE(log.errors.find(c.message), std::string::npos) << c.what << ": " << log.errors;
    }
    {
        // A LogCapture of its own for each block keeps a message logged by one case from
        // satisfying another.
        LogCapture log;
        EXPECT_EQ(llama_new_context_with_model(nullptr, llama_context_default_params()), nullptr);
        EXPECT_NE(log.errors.find("model cannot be NULL"), std::string::npos);
    }
    {
        Model no_train(fixture("no-train-ctx.gguf"));
        ASSERT_NE(no_train.m, nullptr);
        LogCapture log;
        Context ctx(no_train, params([](llama_context_params & p) { p.n_ctx = 0; }));
        EXPECT_EQ(ctx.c, nullptr);
        EXPECT_NE(log.errors.find("n_ctx and model->hparams.n_ctx_train cannot both be zero"), std::string::npos);
    }
    {
        // loads, but its graph has no expert path
        Model minicpm(fixture("minicpm-moe.gguf"));
        ASSERT_NE(minicpm.m, nullptr);
        LogCapture log;
        Context ctx(minicpm, params());
        EXPECT_EQ(ctx.c, nullptr);
        EXPECT_NE(log.errors.find("the model cannot run: the minicpm graph has no mixture-of-experts path"),
                  std::string::npos);
    }
    {
        Model deep(fixture("deep.gguf"));
        ASSERT_NE(deep.m, nullptr);
        LogCapture log;
        Context ctx(deep, params());
        EXPECT_EQ(ctx.c, nullptr);
        EXPECT_NE(log.errors.find("more than the 8192 a graph holds"), std::string::npos) << log.errors;
    }
}

TEST(LlamaDecode, VocabularyOnlyContext) {
    llama_model_params mp = quiet_params();
    // Loads the tokenizer and no weights, so a context can be made but there is nothing to compute
    // with.
    mp.vocab_only         = true;
    llama_model * model   = llama_load_model_from_file(FixtureFiles::path("f32.gguf").c_str(), mp);
    ASSERT_NE(model, nullptr);
    {
        // The inner scope destroys the context before the model it refers to is freed below.
        Context ctx(model, params());
        ASSERT_NE(ctx.c, nullptr);
        EXPECT_TRUE(ctx.c->backends.empty());
        llama_token t = 5;
        LogCapture log;
        EXPECT_LT(llama_decode(ctx.c, llama_batch_get_one(&t, 1, 0, 0)), 0);
        // Returns nothing to check; the call has to come back without computing on a context that
        // has no backends.
        llama_kv_cache_update(ctx.c);
        std::vector<float> dir(64);
        EXPECT_EQ(llama_control_vector_apply(ctx.c, dir.data(), dir.size(), 64, 1, 1), 1);
    }
    llama_free_model(model);
}

TEST(LlamaDecode, ContextTokenPieceGrowsItsBuffer) {
    llama_model_params mp = quiet_params();
    mp.vocab_only         = true;
    llama_model * model   = llama_load_model_from_file(FixtureFiles::path("long-piece.gguf").c_str(), mp);
    ASSERT_NE(model, nullptr);
    {
        Context ctx(model, params());
        ASSERT_NE(ctx.c, nullptr);
        // The token's three-byte U+2581 comes out as one space, so the piece is 1 + 26 = 27 bytes
        // long.
        EXPECT_EQ(LLAMA_NS::llama_context_token_piece(ctx.c, 300), " abcdefghijklmnopqrstuvwxyz");
        // Byte tokens start at id 3, so byte 0x41 is id 3 + 65 = 68.
        EXPECT_EQ(LLAMA_NS::llama_context_token_piece(ctx.c, 3 + 'A'), "A"); // byte token <0x41>
        EXPECT_EQ(LLAMA_NS::llama_context_token_piece(ctx.c, 1), "");         // control token <s>
        EXPECT_EQ(LLAMA_NS::llama_context_token_piece(ctx.c, 100000), "");    // outside the vocabulary
    }
    llama_free_model(model);
}

// Every caller mistake is refused before anything changes; the context then
// goes on as if the call had not been made.
TEST(LlamaDecode, BadBatchesLeaveTheCacheUntouched) {
    Model model(fixture("f32.gguf"));
    ASSERT_NE(model.m, nullptr);
    // A batch limit below the 128 cells separates the two limits: 65 tokens after the prefix of 8
    // need 73 cells, which are there, so that case can fail on the batch size alone.
    Context ctx(model, params([](llama_context_params & p) {
        p.n_batch  = 64;
        p.n_ubatch = 64;
    }));
    // Gets the same prefix and none of the bad batches, and so gives the logits expected at the
    // end.
    Context control(model, params([](llama_context_params & p) {
        p.n_batch  = 64;
        p.n_ubatch = 64;
    }));
    const auto prefix = test_tokens(8);
    decode_all(ctx.c, prefix, 8);
    decode_all(control.c, prefix, 8);

    // Just has to be a non-null pointer for the case that sets both inputs.
    std::vector<float> embd(64 * 4);
    struct Case {
        const char * what;
        std::function<void(Batch &)> make;
    };
    const Case cases[] = {
        {"empty", [](Batch &) {}},
        {"token id too large", [](Batch & b) { b.add(N_VOCAB, 8, {0}, true); }},
        {"negative token id", [](Batch & b) { b.add(-1, 8, {0}, true); }},
        {"later bad token", [](Batch & b) { b.add(5, 8, {0}, true); b.add(N_VOCAB + 7, 9, {0}, true); }},
        {"no sequence", [](Batch & b) { b.add(5, 8, {}, true); }},
        {"negative sequence", [](Batch & b) { b.add(5, 8, {-2}, true); }},
        {"tokens and embeddings", [&](Batch & b) { b.add(5, 8, {0}, true); b.b.embd = embd.data(); }},
        {"more than n_batch", [](Batch & b) {
             for (int i = 0; i < 65; ++i) {
                 b.add(5, 8 + i, {0}, false);
             }
         }},
    };
    for (const Case & c : cases) {
        // Room for 80 tokens, enough for the case that adds 65.
        Batch batch(80);
        c.make(batch);
        LogCapture log;
        // A full copy, since the decode works on the same cells and a reference would compare them
        // with themselves.
        const std::vector<llama_kv_cell> before = ctx.c->kv_self.cells;
        const uint32_t used = ctx.c->kv_self.used;
        EXPECT_LT(llama_decode(ctx.c, batch.b), 0) << c.what;
        EXPECT_NE(log.errors.find("llama_decode: failed to decode"), std::string::npos) << c.what;
        EXPECT_EQ(ctx.c->kv_self.used, used) << c.what;
        for (size_t i = 0; i < before.size(); ++i) {
            EXPECT_EQ(ctx.c->kv_self.cells[i].pos, before[i].pos) << c.what;
            EXPECT_EQ(ctx.c->kv_self.cells[i].seq_id, before[i].seq_id) << c.what;
        }
        // The embeddings belong to the vector above, and llama_batch_free would free a non-null
        // pointer found here.
        batch.b.embd = nullptr;
    }
    // a model without learned positions takes any position
    const auto next = test_tokens(3, 4);
    // Positions 8 to 10 follow the prefix in both contexts, and the logits have to be equal to the
    // bit.
    EXPECT_EQ(decode_all(ctx.c, next, 3, 0, 8), decode_all(control.c, next, 3, 0, 8));

    // a thread count of 0 for the micro-batch size is refused too
    llama_set_n_threads(ctx.c, 0, 4);
    llama_token t = 3;
    // One token uses the first thread count, which is 0, and is refused. The 32 tokens below use
    // the second, 4, and succeed from the same position 11, as the refused call took no cell.
    EXPECT_LT(llama_decode(ctx.c, llama_batch_get_one(&t, 1, 11, 0)), 0);
    std::vector<llama_token> many = test_tokens(32);
    EXPECT_EQ(llama_decode(ctx.c, llama_batch_get_one(many.data(), 32, 11, 0)), 0);
}

TEST(LlamaDecode, FullCacheReturnsOne) {
    Model model(fixture("f32.gguf"));
    ASSERT_NE(model.m, nullptr);
    Context ctx(model, params([](llama_context_params & p) { p.n_ctx = 32; }));
    auto tokens = test_tokens(32);
    // Fills each of the 32 cells, so the next token has no place to go.
    ASSERT_EQ(llama_decode(ctx.c, llama_batch_get_one(tokens.data(), 32, 0, 0)), 0);
    LogCapture log;
    llama_token t = 4;
    // A full cache is reported by the positive status 1 and no error in the log, which lets a
    // caller tell it from the negative failures: it can free cells and try again.
    EXPECT_EQ(llama_decode(ctx.c, llama_batch_get_one(&t, 1, 32, 0)), 1);
    EXPECT_EQ(log.errors, "");
}

TEST(LlamaDecode, Timings) {
    Model model(fixture("f32.gguf"));
    ASSERT_NE(model.m, nullptr);
    Context ctx(model, params());
    llama_timings t = llama_get_timings(ctx.c);
    // The getter raises a count of 0 to 1, so that averages per token do not divide by zero; the
    // time itself is still 0.
    EXPECT_EQ(t.n_eval, 1);
    EXPECT_EQ(t.t_eval_ms, 0.0);
    // The model keeps its load time in microseconds, and the timings are in milliseconds.
    EXPECT_EQ(t.t_load_ms, model.m->t_load_us * 1e-3);

    auto tokens = test_tokens(25);
    ASSERT_EQ(llama_decode(ctx.c, llama_batch_get_one(tokens.data(), 20, 0, 0)), 0);
    llama_synchronize(ctx.c);
    for (int i = 20; i < 25; ++i) {
        // One-token calls count as generation and the call with 20 tokens as prompt, which gives 5
        // and 20 below. Synchronizing after each call books its tokens before the next is queued.
        ASSERT_EQ(llama_decode(ctx.c, llama_batch_get_one(&tokens[i], 1, i, 0)), 0);
        llama_synchronize(ctx.c);
    }
    t = llama_get_timings(ctx.c);
    EXPECT_EQ(t.n_p_eval, 20);
    EXPECT_EQ(t.n_eval, 5);
    EXPECT_GT(t.t_p_eval_ms, 0.0);

    LogCapture log;
    llama_print_timings(ctx.c);
    EXPECT_NE(log.all.find("llama_print_timings: prompt eval time = "), std::string::npos);
    EXPECT_NE(log.all.find(" /    20 tokens ("), std::string::npos) << log.all;
    EXPECT_NE(log.all.find(" /     5 runs   ("), std::string::npos);

    const double load = llama_get_timings(ctx.c).t_load_ms;
    // A reset clears the counts, seen as 1 through the getter, but keeps the load time, which
    // belongs to the model.
    llama_reset_timings(ctx.c);
    t = llama_get_timings(ctx.c);
    EXPECT_EQ(t.n_p_eval, 1);
    EXPECT_EQ(t.t_load_ms, load);

    char * text = nullptr;
    size_t size = 0;
    // The stream allocates the text itself and sets text and size on flush or close, so text is
    // read after fclose and released with free.
    FILE * f = open_memstream(&text, &size);
    llama_dump_timing_info_yaml(f, ctx.c);
    fclose(f);
    // The dump writes the raw count, 0 after the reset, where the getter would say 1.
    EXPECT_NE(std::string(text).find("n_eval: 0  # number of tokens generated (excluding the first one)\n"),
              std::string::npos);
    EXPECT_NE(std::string(text).find("mst_eval: "), std::string::npos);
    free(text);
}

TEST(LlamaDecode, ControlVectorsSteerChosenLayers) {
    Model model(fixture("f32.gguf"));
    ASSERT_NE(model.m, nullptr);
    const auto tokens = test_tokens(6);
    Context plain(model, params());
    const auto base = decode_all(plain.c, tokens, 6);

    Context ctx(model, params());
    // One layer's direction, 64 values for the model's embedding width. The data starts at layer
    // 1, so this is the direction of layer 1.
    std::vector<float> dir(64);
    for (int i = 0; i < 64; ++i) {
        dir[i] = 0.5f * std::sin((float) i);
    }
    LogCapture log;
    // A width of 63 does not match the model and returns 1 before anything is applied, so the
    // valid call below starts from a context without a vector.
    EXPECT_EQ(llama_control_vector_apply(ctx.c, dir.data(), dir.size(), 63, 1, 1), 1);
    EXPECT_NE(log.errors.find("control vector n_embd does not match model"), std::string::npos);

    // the model has layers 0 and 1: only layer 1 has a direction
    ASSERT_EQ(llama_control_vector_apply(ctx.c, dir.data(), dir.size(), 64, 0, 1), 0);
    const auto steered = decode_all(ctx.c, tokens, 6);
    // A lower bound: it shows that the vector reaches the graph, without which the comparisons
    // with base below would prove nothing.
    EXPECT_GT(rel_diff(base, steered), 1e-3);

    // a range without layer 1 adds nothing
    llama_kv_cache_clear(ctx.c);
    ASSERT_EQ(llama_control_vector_apply(ctx.c, dir.data(), dir.size(), 64, 0, 0), 0);
    // Exact equality shows that a layer outside the range gets no addition at all, not just a
    // small one.
    EXPECT_EQ(decode_all(ctx.c, tokens, 6), base);

    // switched off and on again: the same tensors
    llama_kv_cache_clear(ctx.c);
    // Remembered to show that switching off with null data keeps the tensors, and that applying
    // again fills them and does not allocate new ones.
    struct ggml_tensor * t1 = ctx.c->cvec.tensors[1];
    ASSERT_EQ(llama_control_vector_apply(ctx.c, nullptr, 0, 64, 0, 0), 0);
    EXPECT_EQ(decode_all(ctx.c, tokens, 6), base);
    llama_kv_cache_clear(ctx.c);
    ASSERT_EQ(llama_control_vector_apply(ctx.c, dir.data(), dir.size(), 64, 1, 1), 0);
    EXPECT_EQ(ctx.c->cvec.tensors[1], t1);
    // Range 1 to 1 equals the earlier 0 to 1 to the bit, because layer 0 has no direction in
    // either.
    EXPECT_EQ(decode_all(ctx.c, tokens, 6), steered);
}

// The rows of the token embedding given as embeddings decode like the
// tokens themselves.
TEST(LlamaDecode, EmbeddingInputEqualsTokens) {
    Model model(fixture("f32.gguf"));
    ASSERT_NE(model.m, nullptr);
    const auto tokens = test_tokens(7, 2);
    Context by_token(model, params());
    const auto want = decode_all(by_token.c, tokens, 7);

    std::vector<float> table(ggml_nelements(model.m->tok_embd));
    ggml_backend_tensor_get(model.m->tok_embd, table.data(), 0, table.size() * sizeof(float));
    // A non-zero embedding size makes llama_batch_init allocate embd and leave token null, which
    // selects the embedding input.
    llama_batch batch = llama_batch_init(7, 64, 1);
    for (int i = 0; i < 7; ++i) {
        // Row tokens[i] of the table starts at tokens[i] * 64 and is what the model would look up
        // for that token itself.
        memcpy(batch.embd + i * 64, table.data() + tokens[i] * 64, 64 * sizeof(float));
        batch.pos[i]       = i;
        batch.n_seq_id[i]  = 1;
        batch.seq_id[i][0] = 0;
        batch.logits[i]    = 1;
    }
    // llama_batch_init sets up capacity and not a count, so the number of filled entries is set by
    // hand.
    batch.n_tokens = 7;

    // the evaluation callback sees the graph's named tensors
    std::vector<std::string> names;
    Context by_embd(model, params([&](llama_context_params & p) {
        // The callback is a plain function pointer, so the lambda captures nothing and reaches
        // names through the user data. names is declared before the context and so outlives it.
        p.cb_eval = [](struct ggml_tensor * t, bool ask, void * ud) {
            if (ask) {
                ((std::vector<std::string> *) ud)->push_back(t->name);
            }
            // When asked, false means that the tensor's data is not wanted, so the names are
            // collected without interrupting the computation.
            return false;
        };
        p.cb_eval_user_data = &names;
    }));
    ASSERT_EQ(llama_decode(by_embd.c, batch), 0);
    // Shows which input the graph was built with: the token input is absent and the embedding
    // input is present.
    EXPECT_EQ(by_embd.c->inp_tokens, nullptr);
    ASSERT_NE(by_embd.c->inp_embd, nullptr);
    std::vector<std::vector<float>> got;
    for (int i = 0; i < 7; ++i) {
        got.push_back(row(by_embd.c, i));
    }
    llama_batch_free(batch);
    EXPECT_EQ(got, want);
    // The number after the dash is the layer; the two result names come after the last layer and
    // have none.
    for (const char * name : {"attn_norm-0", "Qcur-1", "kqv_out-1", "ffn_out-0", "l_out-1", "result_norm",
                              "result_output"}) {
        EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
    }
}
