// Logits of the state-space model mamba against the independent reference
// forward pass (reference_mamba.py, the convolution and scan recurrences in
// numpy): sequences continuing across decode calls, micro-batches, state
// copies between sequences, and the rules of the recurrent cache.

#include "llama-reference-util.h"

#include "llama-context.h"

using namespace llama_test;

namespace {

json mamba(const char * name, int seed) {
    // a mamba file declares no attention heads
    return {{"name", name}, {"arch", "mamba"}, {"seed", seed}, {"n_head", 0}, {"n_head_kv", 0}, {"n_ff", 0}};
}

json configs() {
    json c = json::array();
    c.push_back(mamba("mamba.gguf", 51));
    json tied = mamba("mamba-tied.gguf", 52);
    tied.update({{"output", false}, {"d_state", 8}, {"d_conv", 3}, {"dt_rank", 6}});
    c.push_back(tied);
    json wide = mamba("mamba-wide-inner.gguf", 53);
    wide["d_inner"] = 96;
    c.push_back(wide);
    json no_conv = mamba("mamba-no-conv.gguf", 54);
    // (a tensor with an empty dimension is refused by the file reader already)
    no_conv.update({{"d_conv", 0}, {"drop_tensors", {"blk.0.ssm_conv1d.weight", "blk.1.ssm_conv1d.weight"}}});
    c.push_back(no_conv);
    return c;
}

const auto * const g_env = ::testing::AddGlobalTestEnvironment(new FixtureFiles(configs));

constexpr uint32_t N_SEQ = 4;

Op cp_op(llama_seq_id src, llama_seq_id dst) {
    return {{{"op", "seq_cp"}, {"seq_id_src", src}, {"seq_id_dst", dst}, {"p0", -1}, {"p1", -1}}};
}

Rows runtime(const std::string & name, const std::vector<Op> & ops, uint32_t n_ubatch = 512) {
    return run_runtime(FixtureFiles::path(name), ops, GGML_TYPE_F32, n_ubatch, {},
                       [](llama_context_params & cp) { cp.n_seq_max = N_SEQ; });
}

void expect_matches(const std::string & name, const std::vector<Op> & ops, uint32_t n_ubatch = 512) {
    SCOPED_TRACE(name);
    json fields = {{"n_seq", N_SEQ}};
    if (n_ubatch != 512) {
        fields["n_ubatch"] = n_ubatch;
    }
    const Comparison c = compare(runtime(name, ops, n_ubatch),
                                 run_reference(FixtureFiles::path(name), ops, "f32", fields),
                                 name + " ubatch " + std::to_string(n_ubatch));
    EXPECT_LT(c.worst_row, 1e-3);
    EXPECT_EQ(c.argmax_differs, 0);
}

// Two sequences, interleaved in a first batch, then continued over two more
// calls, alone and side by side.
std::vector<Op> two_sequences() {
    return {decode_op({10, 40, 11, 41, 12, 42, 13}, {0, 0, 1, 1, 2, 2, 3}, {{0}, {1}, {0}, {1}, {0}, {1}, {0}},
                      std::vector<bool>(7, true)),
            sequence(2, 5, 4, 0),
            decode_op({60, 61}, {5, 3}, {{1}, {0}}, {true, true})};
}

} // namespace

TEST(MambaReference, TwoSequencesAcrossThreeCalls) {
    for (const char * name : {"mamba.gguf", "mamba-tied.gguf"}) {
        expect_matches(name, two_sequences());
        // micro-batches of two tokens carry the states between them
        expect_matches(name, two_sequences(), 2);
    }
}

// A copied state continues as its source would; the source goes on too; a
// token of two sequences hands its state to both; a sequence removed
// whole starts again from nothing.
TEST(MambaReference, StateCopiesAndRemovals) {
    const std::vector<Op> ops = {
        sequence(6, 1, 0, 0),
        cp_op(0, 2),
        decode_op({70, 71}, {6, 6}, {{2}, {0}}, {true, true}),
        decode_op({72}, {7}, {{0, 3}}, {true}),
        decode_op({73, 74}, {8, 8}, {{3}, {0}}, {true, true}),
        seq_op("seq_rm", 2, -1, -1),
        sequence(3, 1, 0, 2),
    };
    expect_matches("mamba.gguf", ops);
}

// The copy of a sequence gives the same logits as the sequence itself.
TEST(MambaCache, CopiedStateGivesTheSameLogits) {
    const Rows rows = runtime("mamba.gguf", {sequence(5, 2, 0, 0), cp_op(0, 1),
                                             decode_op({33, 33}, {5, 5}, {{0}, {1}}, {true, true})});
    ASSERT_EQ(rows.size(), 7u);
    EXPECT_EQ(rows[5], rows[6]);
}

// Compaction would move the states of sequences 2 and 3 into the empty
// cells 0 and 1, away from their sequences: a request for it changes
// nothing.
TEST(MambaCache, DefragmentationKeepsTheStates) {
    const Op defrag = {{{"op", "defrag"}}};
    const Rows plain = runtime("mamba.gguf", {sequence(4, 1, 0, 2), sequence(3, 2, 0, 3), sequence(2, 3, 4, 2)});
    const Rows with  = runtime("mamba.gguf", {sequence(4, 1, 0, 2), sequence(3, 2, 0, 3), defrag,
                                              sequence(2, 3, 4, 2)});
    ASSERT_EQ(plain.size(), 9u);
    EXPECT_EQ(with, plain);
}

TEST(MambaCache, RecurrentRules) {
    llama_model * model = llama_load_model_from_file(FixtureFiles::path("mamba.gguf").c_str(), quiet_params());
    ASSERT_NE(model, nullptr);
    llama_context_params cp = llama_context_default_params();
    cp.n_ctx     = 64;
    cp.n_seq_max = N_SEQ;
    llama_context * ctx = llama_new_context_with_model(model, cp);
    ASSERT_NE(ctx, nullptr);

    std::vector<llama_token> tokens = {5, 6, 7, 8};
    ASSERT_EQ(llama_decode(ctx, llama_batch_get_one(tokens.data(), 4, 0, 1)), 0);
    {
        // sequence ids are the cells: one past them is refused
        LogCapture log;
        EXPECT_EQ(llama_decode(ctx, llama_batch_get_one(tokens.data(), 1, 0, (llama_seq_id) N_SEQ)), 1);
        EXPECT_NE(log.errors.find("Try using a bigger --parallel value"), std::string::npos) << log.errors;
    }
    {
        // nor is a micro-batch of the batch computed before the one that
        // names no cell: the batch changes nothing
        llama_batch batch = llama_batch_init(2, 0, 1);
        for (int i = 0; i < 2; ++i) {
            batch.token[i]     = tokens[i];
            batch.pos[i]       = i == 0 ? 4 : 0;
            batch.n_seq_id[i]  = 1;
            batch.seq_id[i][0] = i == 0 ? 1 : (llama_seq_id) N_SEQ;
            batch.logits[i]    = 1;
        }
        batch.n_tokens = 2;
        llama_context_params one = cp;
        one.n_ubatch = 1;
        llama_context * split = llama_new_context_with_model(model, one);
        ASSERT_NE(split, nullptr);
        ASSERT_EQ(llama_decode(split, llama_batch_get_one(tokens.data(), 4, 0, 1)), 0);
        EXPECT_EQ(llama_decode(split, batch), 1);
        EXPECT_EQ(llama_kv_cache_seq_pos_max(split, 1), 3);
        EXPECT_EQ(llama_get_kv_cache_used_cells(split), 1);
        // an aborted micro-batch leaves the states' records as they were,
        // and the sequence goes on as in a context never aborted
        llama_context * twin = llama_new_context_with_model(model, one);
        ASSERT_NE(twin, nullptr);
        ASSERT_EQ(llama_decode(twin, llama_batch_get_one(tokens.data(), 4, 0, 1)), 0);
        llama_set_abort_callback(split, [](void *) { return true; }, nullptr);
        EXPECT_EQ(llama_decode(split, llama_batch_get_one(tokens.data() + 1, 2, 4, 2)), -3);
        EXPECT_EQ(llama_kv_cache_seq_pos_max(split, 2), 0);
        EXPECT_EQ(llama_get_kv_cache_used_cells(split), 1);
        llama_set_abort_callback(split, nullptr, nullptr);
        for (llama_context * c : {split, twin}) {
            ASSERT_EQ(llama_decode(c, llama_batch_get_one(tokens.data() + 1, 2, 4, 1)), 0);
        }
        const int n_vocab = llama_n_vocab(model);
        EXPECT_EQ(std::vector<float>(llama_get_logits_ith(split, -1), llama_get_logits_ith(split, -1) + n_vocab),
                  std::vector<float>(llama_get_logits_ith(twin, -1), llama_get_logits_ith(twin, -1) + n_vocab));
        // a state copy aborted before it starts stays pending
        for (llama_context * c : {split, twin}) {
            llama_kv_cache_seq_cp(c, 1, 3, -1, -1);
        }
        ASSERT_TRUE(split->kv_self.do_copy);
        llama_set_abort_callback(split, [](void *) { return true; }, nullptr);
        EXPECT_EQ(llama_decode(split, llama_batch_get_one(tokens.data(), 1, 6, 3)), -3);
        EXPECT_TRUE(split->kv_self.do_copy);
        llama_set_abort_callback(split, nullptr, nullptr);
        for (llama_context * c : {split, twin}) {
            ASSERT_EQ(llama_decode(c, llama_batch_get_one(tokens.data(), 1, 6, 3)), 0);
            EXPECT_FALSE(c->kv_self.do_copy);
        }
        EXPECT_EQ(std::vector<float>(llama_get_logits_ith(split, -1), llama_get_logits_ith(split, -1) + n_vocab),
                  std::vector<float>(llama_get_logits_ith(twin, -1), llama_get_logits_ith(twin, -1) + n_vocab));
        llama_free(twin);
        llama_free(split);
        llama_batch_free(batch);
    }
    // a state cannot lose part of its tokens, only all of them
    EXPECT_FALSE(llama_kv_cache_seq_rm(ctx, 1, 2, -1));
    EXPECT_FALSE(llama_kv_cache_seq_rm(ctx, 1, 0, 2));
    EXPECT_EQ(llama_kv_cache_seq_pos_max(ctx, 1), 3);
    {
        // a copy from or to a sequence past the cells is ignored and logged
        LogCapture log;
        llama_kv_cache_seq_cp(ctx, (llama_seq_id) N_SEQ + 3, 0, -1, -1);
        llama_kv_cache_seq_cp(ctx, 1, 100, -1, -1);
        llama_kv_cache_seq_cp(ctx, -2, 0, -1, -1);
        EXPECT_NE(log.warnings.find("state copy from sequence 7 to 0 outside the 4 cells ignored"), std::string::npos)
            << log.all;
        EXPECT_NE(log.warnings.find("from sequence 1 to 100"), std::string::npos) << log.all;
    }
    EXPECT_EQ(llama_kv_cache_seq_pos_max(ctx, 0), 0);
    EXPECT_TRUE(llama_kv_cache_seq_rm(ctx, 1, -1, -1));
    EXPECT_EQ(llama_get_kv_cache_used_cells(ctx), 0);
    EXPECT_EQ(llama_decode(ctx, llama_batch_get_one(tokens.data(), 2, 0, 1)), 0);
    llama_free(ctx);
    llama_free_model(model);
}

// A mamba file has no attention heads, which the head checks of the
// attention architectures must not hold against it; its widths are checked
// instead.
TEST(MambaWeights, HeadlessFilesLoadAndBadWidthsFail) {
    llama_model * model = llama_load_model_from_file(FixtureFiles::path("mamba.gguf").c_str(), quiet_params());
    EXPECT_NE(model, nullptr);
    llama_free_model(model);
    struct Case {
        const char * name;
        const char * message;
    };
    for (const Case & c : {Case{"mamba-wide-inner.gguf", "2 * n_embd == d_inner (n_embd 64, d_inner 96)"},
                           Case{"mamba-no-conv.gguf", "ssm_d_conv > 0"}}) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        EXPECT_EQ(llama_load_model_from_file(FixtureFiles::path(c.name).c_str(), quiet_params()), nullptr);
        EXPECT_NE(log.errors.find(c.message), std::string::npos) << log.errors;
    }
}
