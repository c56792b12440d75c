// The RWKV-4 graphs on the v3 library: the custom kernels, and the serial
// and sequence graphs of a small random model against a numpy forward pass
// (rwkv_reference.py), with the state carried from call to call.

#include "rwkv-v3-graph.h"

#include "test-util.h"

#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <fstream>
#include <random>
#include <sstream>

using namespace lantern_rwkv;

namespace {

// Checks the graph builders by running the same weights and tokens through two implementations.
// test_model draws the weights once, as tensors for the graphs and as a flat list for the script;
// reference sends that list to Python and gets back the logits after each token, followed by the
// final state. evaluate builds and computes one graph in a context of its own and overwrites the
// caller's state, so calls must follow token order. expect_close then compares the two results.
constexpr uint32_t V = 12, E = 8, F = 16, L = 2;
// The flat state runs layer by layer, then part by part, with E floats for each part: part p of
// layer l starts at float (l * RWKV_STATE_PARTS + p) * E.
constexpr size_t STATE_FLOATS = (size_t) L * RWKV_STATE_PARTS * E;

// A random F32 model in one v3 context; `values` holds every weight in the
// oracle's order.
struct test_model {
    struct ggml_v3_context * ctx = nullptr;
    rwkv_model model = {};
    std::vector<rwkv_layer> layers;
    std::vector<float> values;
    std::mt19937 rng{ 56 };

    // Each call also appends its numbers to values, so the order of make calls is the order in
    // which the script receives the weights; a swapped pair of calls would feed it the wrong
    // tensors.
    struct ggml_v3_tensor * make(int64_t width, int64_t height, float lo, float hi) {
        struct ggml_v3_tensor * t = height == 1 ? ggml_v3_new_tensor_1d(ctx, GGML_V3_TYPE_F32, width)
                                                : ggml_v3_new_tensor_2d(ctx, GGML_V3_TYPE_F32, width, height);
        std::uniform_real_distribution<float> dist(lo, hi);
        float * data = (float *) t->data;
        for (int64_t i = 0; i < width * height; i++) {
            data[i] = dist(rng);
            values.push_back(data[i]);
        }
        return t;
    }
    struct ggml_v3_tensor * vec(float lo = -1, float hi = 1) { return make(E, 1, lo, hi); }
    // The first argument becomes the row length and the second the number of rows, so mat(E, F)
    // holds 16 rows of 8 values.
    struct ggml_v3_tensor * mat(int64_t in, int64_t out) { return make(in, out, -0.5f, 0.5f); }

    test_model() {
        // no_alloc is false, so a tensor has its memory as soon as it is created; make writes to
        // it at once.
        ctx = ggml_v3_init({ 4 << 20, nullptr, false });
        model.header = { RWKV_FILE_MAGIC, RWKV_FILE_VERSION_1, V, E, L, TYPE_FP32 };
        model.emb = mat(E, V);
        model.ln0_weight = vec(0.5f, 1.5f);
        model.ln0_bias = vec();
        layers.resize(L);
        for (rwkv_layer & l : layers) {
            l.ln1_weight = vec(0.5f, 1.5f);
            l.ln1_bias = vec();
            l.att_time_mix_k = vec(0, 1);
            l.att_time_mix_v = vec(0, 1);
            l.att_time_mix_r = vec(0, 1);
            l.att_time_first = vec(-1, 3);
            // The range stays below zero: taken as exponents, the values give factors from about
            // exp(-3) = 0.05 to exp(-0.1) = 0.90, so a decayed sum shrinks.
            l.att_time_decay = vec(-3, -0.1f);
            l.att_key = mat(E, E);
            l.att_value = mat(E, E);
            l.att_receptance = mat(E, E);
            l.att_output = mat(E, E);
            l.ln2_weight = vec(0.5f, 1.5f);
            l.ln2_bias = vec();
            l.ffn_time_mix_k = vec(0, 1);
            l.ffn_time_mix_r = vec(0, 1);
            l.ffn_key = mat(E, F);
            l.ffn_value = mat(F, E);
            l.ffn_receptance = mat(E, E);
        }
        // The model keeps a bare pointer into the vector, so layers must not be resized after
        // this.
        model.layers = layers.data();
        model.ln_out_weight = vec(0.5f, 1.5f);
        model.ln_out_bias = vec();
        model.head = mat(E, V);
    }
    ~test_model() { ggml_v3_free(ctx); }
};

std::vector<float> initial_state() {
    std::vector<float> s(STATE_FLOATS, 0.0f);
    for (size_t l = 0; l < L; l++) {
        for (size_t i = 0; i < E; i++) {
            // Part 4 is att_max in evaluate's tables; it starts at a special value while the other
            // parts start at zero.
            s[(l * RWKV_STATE_PARTS + 4) * E + i] = RWKV_STATE_MAX_INIT;
        }
    }
    return s;
}

// One evaluation of `tokens` (serial for one token unless `sequence`):
// updates `state` and returns the logits.
std::vector<float> evaluate(const test_model & m, const std::vector<uint32_t> & tokens, bool sequence,
                            std::vector<float> & state) {
    struct ggml_v3_context * ctx = ggml_v3_init({ 32 << 20, nullptr, false });
    // Input and output states are separate tensors, so a write to the new state cannot change the
    // old one while the graph still reads it.
    struct ggml_v3_tensor * in = ggml_v3_new_tensor_1d(ctx, GGML_V3_TYPE_F32, STATE_FLOATS);
    struct ggml_v3_tensor * out = ggml_v3_new_tensor_1d(ctx, GGML_V3_TYPE_F32, STATE_FLOATS);
    struct ggml_v3_tensor * logits = ggml_v3_new_tensor_1d(ctx, GGML_V3_TYPE_F32, V);
    struct ggml_v3_tensor * tok = ggml_v3_new_tensor_1d(ctx, GGML_V3_TYPE_I32, (int64_t) tokens.size());
    memcpy(in->data, state.data(), STATE_FLOATS * sizeof(float));
    for (size_t i = 0; i < tokens.size(); i++) {
        ((int32_t *) tok->data)[i] = (int32_t) tokens[i];
    }
    std::vector<rwkv_layer_state> inputs(L), outputs(L);
    for (size_t l = 0; l < L; l++) {
        // The order in these two tables defines the flat layout; both must list the parts alike
        // because the output of one call is the input of the next.
        struct ggml_v3_tensor ** parts_in[] = { &inputs[l].ffn_shift, &inputs[l].att_shift, &inputs[l].att_num,
                                                &inputs[l].att_den, &inputs[l].att_max };
        struct ggml_v3_tensor ** parts_out[] = { &outputs[l].ffn_shift, &outputs[l].att_shift, &outputs[l].att_num,
                                                 &outputs[l].att_den, &outputs[l].att_max };
        for (size_t p = 0; p < RWKV_STATE_PARTS; p++) {
            const size_t offset = (l * RWKV_STATE_PARTS + p) * E * sizeof(float);
            *parts_in[p] = ggml_v3_view_1d(ctx, in, E, offset);
            *parts_out[p] = ggml_v3_view_1d(ctx, out, E, offset);
        }
    }
    struct ggml_v3_cgraph * graph = ggml_v3_new_graph_custom(ctx, 8192, false);
    size_t pre_nodes, pre_leafs, post_nodes, post_leafs;
    const bool built = sequence ? rwkv_build_sequence_graph(ctx, m.model, tok, inputs.data(), outputs.data(), logits,
                                                            graph, &pre_nodes, &pre_leafs, &post_nodes, &post_leafs)
                                : rwkv_build_serial_graph(ctx, m.model, tok, inputs.data(), outputs.data(), logits,
                                                          graph, &pre_nodes, &pre_leafs, &post_nodes, &post_leafs);
    EXPECT_TRUE(built);
    EXPECT_LT(pre_nodes, post_nodes);
    if (!sequence) {
        // The serial node count must match the constants exactly, so an operation added to the
        // builder or taken from it needs them changed too.
        EXPECT_EQ(post_nodes, RWKV_SERIAL_FIXED_NODES + L * RWKV_SERIAL_NODES_PER_LAYER);
    }
    EXPECT_EQ(post_nodes, (size_t) graph->n_nodes);
    ggml_v3_graph_compute_with_ctx(ctx, graph, 2);
    // The state and the logits live in the context's memory and are copied out before it is freed.
    memcpy(state.data(), out->data, STATE_FLOATS * sizeof(float));
    std::vector<float> result((const float *) logits->data, (const float *) logits->data + V);
    ggml_v3_free(ctx);
    return result;
}

// The numpy pass over all tokens: logits after each, then the final state.
std::vector<float> reference(const test_model & m, const std::vector<uint32_t> & tokens) {
    std::vector<uint8_t> input;
    auto put = [&](uint32_t v) {
        for (int i = 0; i < 4; i++) {
            input.push_back((uint8_t) (v >> (8 * i)));
        }
    };
    // The script's input is five words, the tokens and then the raw weights; put writes each
    // integer low byte first, so 12 becomes 0C 00 00 00.
    for (uint32_t v : { V, E, F, L, (uint32_t) tokens.size() }) {
        put(v);
    }
    for (uint32_t t : tokens) {
        put(t);
    }
    const uint8_t * bytes = (const uint8_t *) m.values.data();
    input.insert(input.end(), bytes, bytes + m.values.size() * sizeof(float));
    std::ifstream script(RWKV_TESTS_DIR "/rwkv_reference.py");
    std::stringstream text;
    text << script.rdbuf();
    return lantern_test::run_python_as<float>(text.str(), input.data(), input.size());
}

void expect_close(const float * got, const float * want, size_t n, const char * what) {
    for (size_t i = 0; i < n; i++) {
        // The tolerance is absolute up to magnitude 1 and relative above it: 0.2 may be off by
        // 1e-4, 50 by 5e-3.
        const float tol = 1e-4f * std::max(1.0f, fabsf(want[i]));
        ASSERT_NEAR(got[i], want[i], tol) << what << " [" << i << "]";
    }
}

const std::vector<uint32_t> tokens = { 3, 7, 1, 11, 0, 7 };

}  // namespace

TEST(RwkvGraph, CustomKernels) {
    const float src[] = { 0.0f, 1.0f, -2.5f, 80.0f, -80.0f };
    float dst[5];
    rwkv_exp_impl(5, dst, src);
    for (int i = 0; i < 5; i++) {
        EXPECT_FLOAT_EQ(dst[i], expf(src[i]));
    }
    rwkv_1_minus_x_impl(5, dst, src);
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(dst[i], 1.0f - src[i]);
    }
    rwkv_sigmoid_impl(5, dst, src);
    EXPECT_EQ(dst[0], 0.5f);
    EXPECT_FLOAT_EQ(dst[2], 1.0f / (1.0f + expf(2.5f)));
    EXPECT_EQ(dst[3], 1.0f);
    EXPECT_GE(dst[4], 0.0f);
    // A NaN on either side must lose to the number on the other: NAN and 4 give 4, 3 and NAN give
    // 3.
    const float a[] = { 1.0f, NAN, -1e30f, 3.0f };
    const float b[] = { 2.0f, 4.0f, 1000.0f, NAN };
    rwkv_max_impl(4, dst, a, b);
    EXPECT_EQ(dst[0], 2.0f);
    EXPECT_EQ(dst[1], 4.0f);
    EXPECT_EQ(dst[2], 1000.0f);
    EXPECT_EQ(dst[3], 3.0f);
}

TEST(RwkvGraph, SerialStepsEqualNumpy) {
    test_model m;
    const std::vector<float> want = reference(m, tokens);
    ASSERT_EQ(want.size(), tokens.size() * V + STATE_FLOATS) << "no whole answer from rwkv_reference.py";
    std::vector<float> state = initial_state();
    for (size_t t = 0; t < tokens.size(); t++) {
        const std::vector<float> logits = evaluate(m, { tokens[t] }, false, state);
        expect_close(logits.data(), &want[t * V], V, "serial logits");
    }
    expect_close(state.data(), &want[tokens.size() * V], STATE_FLOATS, "serial state");
}

TEST(RwkvGraph, SequenceCallsEqualNumpy) {
    test_model m;
    const std::vector<float> want = reference(m, tokens);
    ASSERT_EQ(want.size(), tokens.size() * V + STATE_FLOATS) << "no whole answer from rwkv_reference.py";
    // Runs of 1, 2 and 3 tokens, the state carried between the calls.
    std::vector<float> state = initial_state();
    const size_t runs[][2] = { { 0, 1 }, { 1, 3 }, { 3, 6 } };
    for (const auto & run : runs) {
        const std::vector<uint32_t> part(tokens.begin() + run[0], tokens.begin() + run[1]);
        const std::vector<float> logits = evaluate(m, part, true, state);
        // A sequence graph returns logits for its last token only: the run { 1, 3 } covers tokens
        // 1 and 2 and is compared with row 2, which starts at want[24].
        expect_close(logits.data(), &want[(run[1] - 1) * V], V, "sequence logits of the last token");
    }
    expect_close(state.data(), &want[tokens.size() * V], STATE_FLOATS, "sequence state");
}
