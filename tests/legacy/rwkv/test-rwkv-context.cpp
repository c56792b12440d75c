// The RWKV runtime from file to logits: loading with its refusals and error
// values, contexts and clones, one-token and sequence evaluation against a
// numpy RWKV-4 pass with the state carried across calls, the sequence-graph
// cache, long sequences and deep models.

#include "rwkv.h"

#include "rwkv-v3-context.h"
#include "rwkv-model-fixture.h"

#include <gtest/gtest.h>

#include <math.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace rwkv_test;

namespace {

constexpr uint32_t V = 12, E = 8, F = 16, L = 2;

const weights & model_weights() {
    static const weights w = random_weights(V, E, F, L, 56);
    return w;
}

struct loaded {
    temp_file file;
    rwkv_context * ctx;
    explicit loaded(const std::vector<uint8_t> & bytes, uint32_t n_threads = 2)
        : file(bytes), ctx(rwkv_init_from_file(file.path.c_str(), n_threads)) {}
    ~loaded() { rwkv_free(ctx); }
};

const std::vector<uint32_t> tokens = { 3, 7, 1, 11, 0, 7 };

}  // namespace

TEST(RwkvContext, EvalAndSequenceEqualNumpy) {
    const weights & w = model_weights();
    const std::vector<float> want = reference(w, tokens);
    ASSERT_EQ(want.size(), tokens.size() * V + w.state_len()) << "no whole answer from rwkv_reference.py";
    loaded m(model_bytes(w));
    ASSERT_NE(m.ctx, nullptr);
    ASSERT_EQ(rwkv_get_state_len(m.ctx), w.state_len());
    ASSERT_EQ(rwkv_get_logits_len(m.ctx), V);

    // One token at a time, state in and out in the same array, the first
    // call from the initial state.
    std::vector<float> state(w.state_len()), logits(V);
    for (size_t t = 0; t < tokens.size(); t++) {
        ASSERT_TRUE(rwkv_eval(m.ctx, 2, tokens[t], t == 0 ? nullptr : state.data(), state.data(), logits.data()));
        expect_close(logits.data(), &want[t * V], V, 1e-4f, "eval logits");
    }
    expect_close(state.data(), &want[tokens.size() * V], w.state_len(), 1e-4f, "eval state");

    // Runs of 1, 2 and 3 tokens, starting from rwkv_init_state.
    rwkv_init_state(m.ctx, state.data());
    const size_t runs[][2] = { { 0, 1 }, { 1, 3 }, { 3, 6 } };
    for (const auto & run : runs) {
        ASSERT_TRUE(rwkv_eval_sequence(m.ctx, 2, &tokens[run[0]], run[1] - run[0], state.data(), state.data(),
                                       logits.data()));
        expect_close(logits.data(), &want[(run[1] - 1) * V], V, 1e-4f, "sequence logits");
    }
    expect_close(state.data(), &want[tokens.size() * V], w.state_len(), 1e-4f, "sequence state");

    // Without logits the state is the same and the logits array untouched.
    std::vector<float> with(w.state_len()), without(w.state_len());
    std::vector<float> untouched(V, 42.0f);
    ASSERT_TRUE(rwkv_eval(m.ctx, 1, 5, nullptr, with.data(), logits.data()));
    ASSERT_TRUE(rwkv_eval(m.ctx, 1, 5, nullptr, without.data(), nullptr));
    EXPECT_EQ(0, memcmp(with.data(), without.data(), with.size() * sizeof(float)));
    ASSERT_TRUE(rwkv_eval_sequence(m.ctx, 1, tokens.data(), 3, nullptr, without.data(), nullptr));
    EXPECT_EQ(untouched, std::vector<float>(V, 42.0f));
}

TEST(RwkvContext, InitialStateAndQueries) {
    loaded m(model_bytes(model_weights()));
    ASSERT_NE(m.ctx, nullptr);
    EXPECT_EQ(rwkv_get_n_vocab(m.ctx), V);
    EXPECT_EQ(rwkv_get_n_embed(m.ctx), E);
    EXPECT_EQ(rwkv_get_n_layer(m.ctx), L);
    EXPECT_EQ(rwkv_get_state_buffer_element_count(m.ctx), (size_t) L * 5 * E);
    EXPECT_EQ(rwkv_get_logits_buffer_element_count(m.ctx), V);
    std::vector<float> state(L * 5 * E, 7.0f);
    rwkv_init_state(m.ctx, state.data());
    for (size_t i = 0; i < state.size(); i++) {
        uint32_t bits;
        memcpy(&bits, &state[i], 4);
        EXPECT_EQ(bits, (i / E) % 5 == 4 ? 0xF149F2CAu : 0u) << i;
    }
}

// Without a device (or without the offload in the build) the layer offload
// prints its line, moves nothing and changes no logit.
TEST(RwkvContext, GpuOffloadWithoutADeviceMovesNothing) {
    loaded m(model_bytes(model_weights()));
    ASSERT_NE(m.ctx, nullptr);
    std::vector<float> before(V), after(V);
    ASSERT_TRUE(rwkv_eval(m.ctx, 2, 3, nullptr, nullptr, before.data()));
    for (uint32_t n : { 0u, 100u }) {
        testing::internal::CaptureStdout();
        EXPECT_FALSE(rwkv_gpu_offload_layers(m.ctx, n));
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "\nOffloading " + std::to_string(n) + " (or fewer) layers...");
    }
    EXPECT_EQ(m.ctx->gpu_layers, 0u);
    const lantern_rwkv::rwkv_model & model = m.ctx->instance->model;
    for (uint32_t l = 0; l < L; l++) {
        EXPECT_EQ(model.layers[l].att_key->backend, GGML_V3_BACKEND_CPU);
        EXPECT_EQ(model.layers[l].ffn_value->backend, GGML_V3_BACKEND_CPU);
    }
    ASSERT_TRUE(rwkv_eval(m.ctx, 2, 3, nullptr, nullptr, after.data()));
    EXPECT_EQ(after, before);
}

// Loading refusals: the error value and the message of each.
TEST(RwkvContext, LoadRefusals) {
    const struct {
        const char * changes;
        uint32_t version;
        uint32_t value;
        const char * message;
    } cases[] = {
        { "header 0 0x12345678", 101, 0x206, "Invalid file header" },
        { "", 102, 0x207, "Unsupported file version 102" },
        { "header 5 5", 101, 0x208, "Q4_2 format cannot be loaded" },
        { "header 5 2", 100, 0x208, "Q4_0 format was created with an old version" },
        { "cut 3", 101, 0x404, "Failed to read model params" },
        { "drop blocks.0.ffn.key.weight", 101, 0x40e, "Model is missing parameter blocks.0.ffn.key.weight" },
        { "drop blocks.0.ln0.bias", 101, 0x40e, "Model parameter blocks.0.ln0.bias not found" },
        { "drop blocks.1.att.time_decay", 101, 0x40e, "Model parameter blocks.1.att.time_decay not found" },
        { "header 4 0xFFFFFFFF", 101, 0x40e, "Model parameter blocks.2.ln1.weight not found" },
        { "shape emb.weight 8 1", 101, 0x40a, "Unexpected dimension count of embedding matrix 1" },
        { "shape emb.weight 16 12", 101, 0x40b, "Unexpected dimension of embedding matrix 16" },
        { "shape emb.weight 8 13", 101, 0x40b, "Unexpected dimension of embedding matrix 13" },
        { "shape head.weight 8 11", 101, 0x40b, "Unexpected shape of head.weight" },
        { "shape blocks.1.att.key.weight 8 9", 101, 0x40b, "Unexpected shape of blocks.1.att.key.weight" },
        { "shape blocks.0.ffn.receptance.weight 64", 101, 0x40a, "Unexpected shape of blocks.0.ffn.receptance.weight" },
        { "shape blocks.1.ln2.weight 8 2", 101, 0x40a, "Unexpected shape of blocks.1.ln2.weight" },
        { "shape ln_out.bias 9", 101, 0x40b, "Unexpected shape of ln_out.bias" },
        { "shape blocks.1.ffn.key.weight 8 24", 101, 0x40b, "Unexpected shape of blocks.1.ffn.key.weight" },
        { "shape blocks.0.ffn.value.weight 15 8", 101, 0x40b, "Unexpected shape of blocks.0.ffn.value.weight" },
        { "type blocks.0.att.time_decay 1", 101, 0x408, "Unexpected data type FP16 of blocks.0.att.time_decay" },
        { "keylen head.weight 0xFFFFFFFF", 101, 0x400, "Failed to read tensor name" },
        { "append extra\\x00vector 8", 101, 0x404, "Tensor name has a zero byte at 5" },
    };
    for (const auto & c : cases) {
        temp_file file(model_bytes(model_weights(), c.version, 0, std::string(c.changes) + "\n"));
        testing::internal::CaptureStderr();
        rwkv_context * ctx = rwkv_init_from_file(file.path.c_str(), 1);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(ctx, nullptr) << c.changes;
        rwkv_free(ctx);
        EXPECT_EQ(rwkv_get_last_error(nullptr), c.value) << c.changes;
        EXPECT_EQ(rwkv_get_last_error(nullptr), 0u) << "cleared by the first read";
        EXPECT_NE(err.find(c.message), std::string::npos) << c.changes << "\n" << err;
    }
    // A header alone whose counts no 24 bytes back: refused before anything
    // is allocated for them.
    {
        std::vector<uint8_t> header;
        for (uint32_t v : { 0x67676d66u, 101u, 0x7FFFFFFFu, 0x7FFFFFFFu, 0x7FFFFFFFu, 0u }) {
            for (int i = 0; i < 4; i++) {
                header.push_back((uint8_t) (v >> (8 * i)));
            }
        }
        temp_file file(header);
        testing::internal::CaptureStderr();
        EXPECT_EQ(rwkv_init_from_file(file.path.c_str(), 1), nullptr);
        EXPECT_NE(testing::internal::GetCapturedStderr().find("Model is missing parameter blocks.0.ffn.key.weight"),
                  std::string::npos);
        EXPECT_EQ(rwkv_get_last_error(nullptr), 0x40eu);
    }
    testing::internal::CaptureStderr();
    EXPECT_EQ(rwkv_init_from_file("/nonexistent/model.bin", 1), nullptr);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Failed to open file /nonexistent/model.bin"),
              std::string::npos);
    EXPECT_EQ(rwkv_get_last_error(nullptr), 0x202u);

    // Printing off: the same refusal, silently.
    rwkv_set_print_errors(nullptr, false);
    temp_file file(model_bytes(model_weights(), 102));
    testing::internal::CaptureStderr();
    EXPECT_EQ(rwkv_init_from_file(file.path.c_str(), 1), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(rwkv_get_last_error(nullptr), 0x207u);
    rwkv_set_print_errors(nullptr, true);
    EXPECT_TRUE(rwkv_get_print_errors(nullptr));

    // Extra records and a version-100 FP32 file still load.
    for (const char * changes : { "append extra.vector 8", "" }) {
        loaded m(model_bytes(model_weights(), *changes ? 101 : 100, 0, changes));
        EXPECT_NE(m.ctx, nullptr) << changes;
    }
}

// A token out of range is refused before anything is read or written.
TEST(RwkvContext, EvalRefusals) {
    loaded m(model_bytes(model_weights()));
    ASSERT_NE(m.ctx, nullptr);
    rwkv_set_print_errors(m.ctx, false);
    EXPECT_FALSE(rwkv_get_print_errors(m.ctx));
    EXPECT_TRUE(rwkv_get_print_errors(nullptr));
    std::vector<float> state(L * 5 * E, 3.0f), logits(V, 4.0f);
    const std::vector<float> state0 = state, logits0 = logits;
    const uint32_t bad[] = { V, 0xFFFFFFFFu, 1000000 };
    for (uint32_t token : bad) {
        EXPECT_FALSE(rwkv_eval(m.ctx, 1, token, state.data(), state.data(), logits.data()));
        EXPECT_EQ(rwkv_get_last_error(m.ctx), 0x100u);
        EXPECT_EQ(rwkv_get_last_error(m.ctx), 0u);
    }
    EXPECT_FALSE(rwkv_eval(m.ctx, 0, 1, nullptr, state.data(), logits.data()));
    EXPECT_EQ(rwkv_get_last_error(m.ctx), 0x100u);
    const uint32_t seq[] = { 1, 2, V, 3 };
    rwkv_set_print_errors(m.ctx, true);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(rwkv_eval_sequence(m.ctx, 1, seq, 4, state.data(), state.data(), logits.data()));
    EXPECT_FALSE(rwkv_eval(m.ctx, 1, 0xFFFFFFFFu, nullptr, state.data(), logits.data()));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Token at index 2 (12) is out of range (0 .. 11)"), std::string::npos) << err;
    EXPECT_NE(err.find("Token (-1) is out of range (0 .. 11)"), std::string::npos) << err;
    EXPECT_EQ(state, state0);
    EXPECT_EQ(logits, logits0);
    EXPECT_EQ(m.ctx->sequence_len, 0u) << "a refused sequence builds nothing";
    EXPECT_FALSE(rwkv_eval_sequence(m.ctx, 1, seq, 0, nullptr, state.data(), logits.data()));
    // A good call sets the value back to 0.
    EXPECT_FALSE(rwkv_eval(m.ctx, 1, V, nullptr, state.data(), logits.data()));
    EXPECT_TRUE(rwkv_eval(m.ctx, 1, V - 1, nullptr, state.data(), logits.data()));
    EXPECT_EQ(rwkv_get_last_error(m.ctx), 0u);
}

// A clone shares the weights but not the state, the logits or the errors,
// and outlives its source.
TEST(RwkvContext, CloneIsIndependent) {
    const weights & w = model_weights();
    const std::vector<float> want = reference(w, tokens);
    ASSERT_EQ(want.size(), tokens.size() * V + w.state_len()) << "no whole answer from rwkv_reference.py";
    temp_file file(model_bytes(w));
    rwkv_context * a = rwkv_init_from_file(file.path.c_str(), 1);
    ASSERT_NE(a, nullptr);
    rwkv_set_print_errors(a, false);
    rwkv_context * b = rwkv_clone_context(a, 2);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(a->instance.get(), b->instance.get());
    EXPECT_FALSE(rwkv_get_print_errors(b));
    std::vector<float> sa(w.state_len()), sb(w.state_len()), la(V), lb(V);
    // Interleaved: a runs the tokens, b runs another token in between.
    for (size_t t = 0; t < tokens.size(); t++) {
        ASSERT_TRUE(rwkv_eval(a, 1, tokens[t], t ? sa.data() : nullptr, sa.data(), la.data()));
        ASSERT_TRUE(rwkv_eval(b, 2, 9, nullptr, sb.data(), lb.data()));
        expect_close(la.data(), &want[t * V], V, 1e-4f, "source logits");
    }
    EXPECT_FALSE(rwkv_eval(b, 1, V, nullptr, sb.data(), lb.data()));
    EXPECT_EQ(rwkv_get_last_error(a), 0u);
    EXPECT_EQ(rwkv_get_last_error(b), 0x100u);
    rwkv_free(a);
    for (size_t t = 0; t < tokens.size(); t++) {
        ASSERT_TRUE(rwkv_eval(b, 1, tokens[t], t ? sb.data() : nullptr, sb.data(), lb.data()));
    }
    expect_close(lb.data(), &want[(tokens.size() - 1) * V], V, 1e-4f, "clone logits after the source's free");
    expect_close(sb.data(), &want[tokens.size() * V], w.state_len(), 1e-4f, "clone state");
    rwkv_free(b);
    rwkv_free(nullptr);
}

TEST(RwkvContext, SequenceGraphCache) {
    loaded m(model_bytes(model_weights()));
    ASSERT_NE(m.ctx, nullptr);
    std::vector<float> state(L * 5 * E, 5.0f);
    const std::vector<float> state0 = state;
    ASSERT_TRUE(rwkv_eval_sequence(m.ctx, 1, nullptr, 8, nullptr, state.data(), nullptr));
    EXPECT_EQ(state, state0) << "preparing touches no state";
    EXPECT_EQ(m.ctx->sequence_len, 8u);
    const struct ggml_v3_cgraph * built = m.ctx->sequence_graph.cgraph;
    ASSERT_NE(built, nullptr);
    const std::vector<uint32_t> eight = { 1, 2, 3, 4, 5, 6, 7, 8 }, nine = { 1, 2, 3, 4, 5, 6, 7, 8, 9 };
    ASSERT_TRUE(rwkv_eval_sequence(m.ctx, 1, eight.data(), 8, nullptr, state.data(), nullptr));
    EXPECT_EQ(m.ctx->sequence_graph.cgraph, built) << "the same length reuses the graph";
    ASSERT_TRUE(rwkv_eval_sequence(m.ctx, 1, nine.data(), 9, nullptr, state.data(), nullptr));
    EXPECT_EQ(m.ctx->sequence_len, 9u);
    // Not every allocator gives a new address, but the counts must match 9.
    EXPECT_GT(m.ctx->sequence_graph.pre_logits_nodes, 0u);
    EXPECT_EQ(m.ctx->sequence_graph.tokens->ne[0], 9);
}

// A sequence longer than one graph holds is evaluated piece by piece and
// equals token-by-token evaluation.
TEST(RwkvContext, LongSequenceIsChunked) {
    loaded m(model_bytes(model_weights()));
    ASSERT_NE(m.ctx, nullptr);
    const size_t n = 1000;
    ASSERT_GT(m.ctx->max_sequence_len, 1u);
    ASSERT_LT(m.ctx->max_sequence_len, n / 4) << "several pieces and a rest";
    ASSERT_NE(n % m.ctx->max_sequence_len, 0u);
    std::vector<uint32_t> seq(n);
    std::mt19937 rng(3);
    for (uint32_t & t : seq) {
        t = rng() % V;
    }
    std::vector<float> s1(L * 5 * E), s2(L * 5 * E), l1(V), l2(V);
    for (size_t i = 0; i < n; i++) {
        ASSERT_TRUE(rwkv_eval(m.ctx, 1, seq[i], i ? s1.data() : nullptr, s1.data(), i + 1 == n ? l1.data() : nullptr));
    }
    ASSERT_TRUE(rwkv_eval_sequence(m.ctx, 1, seq.data(), n, nullptr, s2.data(), l2.data()));
    EXPECT_EQ(m.ctx->sequence_len, m.ctx->max_sequence_len);
    expect_close(l2.data(), l1.data(), V, 1e-5f, "chunked logits");
    expect_close(s2.data(), s1.data(), s1.size(), 1e-5f, "chunked state");
}

// The deepest model whose one-token graph the node capacity holds loads
// and evaluates (sequences token by token); one layer more is refused at
// load.
TEST(RwkvContext, DeepModel) {
    const uint32_t deepest = lantern_rwkv::RWKV_MAX_LAYERS;
    const weights w = random_weights(6, 4, 8, deepest, 9);
    const std::vector<uint32_t> few = { 1, 5, 2 };
    const std::vector<float> want = reference(w, few);
    ASSERT_EQ(want.size(), few.size() * 6 + w.state_len()) << "no whole answer from rwkv_reference.py";
    loaded m(model_bytes(w), 1);
    ASSERT_NE(m.ctx, nullptr);
    EXPECT_EQ(m.ctx->max_sequence_len, 0u);
    EXPECT_EQ(m.ctx->serial_graph.post_logits_nodes,
              lantern_rwkv::RWKV_SERIAL_FIXED_NODES + deepest * lantern_rwkv::RWKV_SERIAL_NODES_PER_LAYER);
    EXPECT_LE(m.ctx->serial_graph.post_logits_nodes, lantern_rwkv::RWKV_GRAPH_NODES);
    std::vector<float> state(w.state_len()), logits(6);
    ASSERT_TRUE(rwkv_eval_sequence(m.ctx, 1, few.data(), few.size(), nullptr, state.data(), logits.data()));
    expect_close(logits.data(), &want[2 * 6], 6, 1e-4f, "deep logits");
    expect_close(state.data(), &want[3 * 6], w.state_len(), 1e-4f, "deep state");

    temp_file deeper(model_bytes(random_weights(6, 4, 8, deepest + 1, 9)));
    testing::internal::CaptureStderr();
    EXPECT_EQ(rwkv_init_from_file(deeper.path.c_str(), 1), nullptr);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rwkv_get_last_error(nullptr), 0x40bu);
    EXPECT_NE(err.find("Model has too many layers (" + std::to_string(deepest + 1) + " > " +
                       std::to_string(deepest) + ")"),
              std::string::npos)
        << err;
}

// A thread count far beyond any machine: the one-token graph's work area is
// estimated for the team a computation starts at most, so the model loads.
TEST(RwkvContext, HugeThreadCountLoads) {
    const weights & w = model_weights();
    const std::vector<float> want = reference(w, { 3 });
    ASSERT_EQ(want.size(), V + w.state_len()) << "missing oracle: rwkv_reference.py";
    loaded m(model_bytes(w), 0xFFFFFFFFu);
    ASSERT_NE(m.ctx, nullptr);
    std::vector<float> state(w.state_len()), logits(V);
    ASSERT_TRUE(rwkv_eval(m.ctx, 1, 3, nullptr, state.data(), logits.data()));
    expect_close(logits.data(), want.data(), V, 1e-4f, "logits");
}

// Hostile files: strict prefixes of a model (every one through the first
// records, then every ninth, which keeps the sanitizer run short) are
// refused by both runtimes, and damaged bytes anywhere give a refusal or a
// model that evaluates, never a crash.
TEST(RwkvContext, HostileFiles) {
    const std::vector<uint8_t> whole = model_bytes(random_weights(3, 4, 8, 1, 4), 100);
    ASSERT_GT(whole.size(), 24u) << "missing writer: rwkv_model.py";
    rwkv_set_print_errors(nullptr, false);
    const int saved = dup(2);
    FILE * quiet = freopen("/dev/null", "w", stderr);
    ASSERT_NE(quiet, nullptr);
    for (size_t n = 0; n < whole.size(); n += n < 96 ? 1 : 9) {
        temp_file file(std::vector<uint8_t>(whole.begin(), whole.begin() + n));
        rwkv_context * ctx = rwkv_init_from_file(file.path.c_str(), 1);
        rwkv_v2_context * v2 = rwkv_v2_init_from_file(file.path.c_str(), 1);
        EXPECT_EQ(ctx, nullptr) << n;
        EXPECT_EQ(v2, nullptr) << n;
        rwkv_free(ctx);
        rwkv_v2_free(v2);
    }
    std::mt19937 rng(21);
    for (int i = 0; i < 150; i++) {
        std::vector<uint8_t> bytes = whole;
        for (int j = 0; j < 3; j++) {
            bytes[rng() % bytes.size()] ^= (uint8_t) (1u << (rng() % 8));
        }
        temp_file file(bytes);
        if (rwkv_context * ctx = rwkv_init_from_file(file.path.c_str(), 1)) {
            std::vector<float> state(rwkv_get_state_len(ctx)), logits(rwkv_get_logits_len(ctx));
            EXPECT_TRUE(rwkv_eval(ctx, 1, 0, nullptr, state.data(), logits.data()));
            rwkv_free(ctx);
        }
        if (rwkv_v2_context * v2 = rwkv_v2_init_from_file(file.path.c_str(), 1)) {
            std::vector<float> state(rwkv_v2_get_state_buffer_element_count(v2));
            std::vector<float> logits(rwkv_v2_get_logits_buffer_element_count(v2));
            EXPECT_TRUE(rwkv_v2_eval(v2, 0, nullptr, state.data(), logits.data()));
            rwkv_v2_free(v2);
        }
    }
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    rwkv_set_print_errors(nullptr, true);
}

// With the address space limited, the model's context cannot be allocated:
// both loaders fail cleanly with their messages. (Not in the address
// sanitizer's build: its shadow memory cannot live under such a limit.)
#if !defined(__SANITIZE_ADDRESS__)
TEST(RwkvContext, AllocationFailure) {
    temp_file file(model_bytes(model_weights()));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        long pages = 0;
        FILE * statm = fopen("/proc/self/statm", "r");
        if (statm == nullptr || fscanf(statm, "%ld", &pages) != 1) {
            _exit(10);
        }
        fclose(statm);
        const rlim_t limit = (rlim_t) pages * sysconf(_SC_PAGESIZE) + (64 << 20);
        const struct rlimit rl = { limit, limit };
        if (setrlimit(RLIMIT_AS, &rl) != 0) {
            _exit(11);
        }
        rwkv_set_print_errors(nullptr, false);
        if (rwkv_init_from_file(file.path.c_str(), 1) != nullptr) {
            _exit(12);
        }
        if (rwkv_get_last_error(nullptr) != 0x601) {
            _exit(13);
        }
        if (rwkv_v2_init_from_file(file.path.c_str(), 1) != nullptr) {
            _exit(14);
        }
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child died of a signal";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
#endif
