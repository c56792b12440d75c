// The basic layers and the attention core against torch.nn, with the
// library's half-precision roundings modelled in the oracle.

#include "clip-model.h"
#include "ggml_extend.h"
#include "sd-test-util.h"
#include "unet-blocks.h"

using namespace SD_NS;

namespace {

// Compares layer blocks and the attention function with reference outputs that an oracle script
// writes into a safetensors fixture. The fixture is read once into a map shared by the suite,
// under the prefixes "toy." for weights, "in." for inputs and "ref." for outputs. For each
// comparison a fresh module takes the weight type under test, gets its parameter buffer, has the
// weights copied in and then runs its graph; the copy needs the buffer to exist. The other tests
// look at parameter names, types and shapes, at the type a quantized weight ends up with, and at
// the causal mask.
class ToyNet : public GGMLBlock {
public:
    ToyNet() {
        add_child<Linear>("fc", 16, 24);
        // The false drops the bias, so this layer adds one parameter instead of two.
        add_child<Linear>("proj", 24, 8, false);
        // Height and width differ in every pair, so a swap of the two axes in kernel, stride,
        // padding or dilation would change the output.
        add_child<Conv2d>("conv", 3, 8, std::pair<int, int>{ 3, 5 }, std::pair<int, int>{ 2, 1 },
                          std::pair<int, int>{ 1, 2 }, std::pair<int, int>{ 1, 2 });
        add_child<Conv3dnx1x1>("conv_t", 4, 6, 3, 1, 1, 1);
        add_child<LayerNorm>("norm", 8);
        // Without affine parameters this norm adds no tensors at all; it still runs on the same
        // 8-wide input as "norm".
        add_child<LayerNorm>("norm_plain", 8, 1e-5f, false);
        add_child<GroupNorm32>("gn", 64);
    }
};

class ToyModule : public GGMLModule {
public:
    ToyNet net;
    // The setup belongs in this body: net is constructed by now, and virtual calls reach the
    // overrides below, neither of which holds in the base constructor. The context comes first
    // because net.init creates its tensors in it.
    ToyModule(ggml_backend_t backend, ggml_type wtype) : GGMLModule(backend, wtype) {
        create_params_ctx();
        net.init(params_ctx, weight_type);
    }
    size_t      get_params_mem_size() override { return net.get_params_mem_size(); }
    size_t      get_params_num() override { return net.get_params_num(); }
    std::string get_desc() override { return "toy"; }
};

class SdLayers : public testing::Test {
protected:
    static std::map<std::string, sd_test::fixture_tensor> fx;
    // The scratch directory object ends with this function, so the tests work from fx and not from
    // the file. If the oracle fails, the assertion returns early and fx stays empty.
    static void SetUpTestSuite() {
        sd_test::scratch_dir dir;
        ASSERT_TRUE(sd_test::run_oracle("toy_layers.py", dir.file("toy.safetensors")));
        fx = sd_test::read_fixture(dir.file("toy.safetensors"));
    }

    // Copies the fixture weights into the module, converting to each
    // parameter's type.
    static void load(ToyModule & m) {
        std::map<std::string, ggml_tensor *> tensors;
        m.net.get_param_tensors(tensors, "toy");
        for (auto & pair : tensors) {
            ASSERT_EQ(fx.count(pair.first), 1u) << pair.first;
            const auto & src = fx[pair.first].data;
            // ggml_backend_tensor_set copies ggml_nbytes of the destination, so an equal element
            // count keeps it from reading past the source vector.
            ASSERT_EQ((int64_t) src.size(), ggml_nelements(pair.second)) << pair.first;
            // Kernels are F16 whatever the module's type, and the fc weight is F16 in the
            // "fc_half" case. Each value is rounded to half precision here, two bytes per element
            // instead of four.
            if (pair.second->type == GGML_TYPE_F16) {
                std::vector<ggml_fp16_t> h(src.size());
                ggml_fp32_to_fp16_row(src.data(), h.data(), (int64_t) src.size());
                ggml_backend_tensor_set(pair.second, h.data(), 0, ggml_nbytes(pair.second));
            } else {
                ggml_backend_tensor_set(pair.second, src.data(), 0, ggml_nbytes(pair.second));
            }
        }
    }
};

std::map<std::string, sd_test::fixture_tensor> SdLayers::fx;

TEST_F(SdLayers, NamesTypesAndCounts) {
    ggml_backend_t cpu = ggml_backend_cpu_init();
    {
        // The module was given the backend, so the inner scope ends it before the backend is
        // freed.
        ToyModule m(cpu, GGML_TYPE_F32);
        std::map<std::string, ggml_tensor *> tensors;
        m.net.get_param_tensors(tensors, "toy");
        // Two each for fc, conv, conv_t, norm and gn, one for proj and none for norm_plain: 5 * 2
        // + 1 = 11.
        EXPECT_EQ(tensors.size(), 11u);
        EXPECT_EQ(m.get_params_num(), 11u);
        EXPECT_EQ(tensors.count("toy.proj.bias"), 0u);
        EXPECT_EQ(tensors.count("toy.norm_plain.weight"), 0u);
        EXPECT_EQ(tensors["toy.conv.weight"]->type, GGML_TYPE_F16);
        EXPECT_EQ(tensors["toy.conv_t.weight"]->type, GGML_TYPE_F16);
        EXPECT_EQ(tensors["toy.gn.weight"]->type, GGML_TYPE_F32);
        // Conv2d pairs are height first: the kernel is [KW 5, KH 3, 3, 8].
        const int64_t want_conv[4] = { 5, 3, 3, 8 };
        // The kernel of 3 sits on the second axis and the first axis is 1, followed by 4 input and
        // 6 output channels.
        const int64_t want_t[4]    = { 1, 3, 4, 6 };
        for (int i = 0; i < 4; i++) {
            EXPECT_EQ(tensors["toy.conv.weight"]->ne[i], want_conv[i]);
            EXPECT_EQ(tensors["toy.conv_t.weight"]->ne[i], want_t[i]);
        }
    }
    ggml_backend_free(cpu);
}

// The weights that take the module's weight type keep rows of whole blocks:
// a k-quant falls back to F16 for the 320- and 640-wide layers of a UNet.
TEST(SdLayerTypes, QuantizedWeightsHoldWholeBlocks) {
    // The true leaves out tensor data, so 1 MiB holds the headers of all 16 layers built below.
    lantern_test::context_holder ctx(1 << 20, true);
    struct weight_case {
        const char * what;
        int64_t      row;
        std::function<ggml_tensor *(ggml_type)> make;
    };
    auto linear = [&](int64_t in_features) {
        // in_features is captured by value because the returned lambda outlives this call; ctx
        // belongs to the test and can be taken by reference.
        return [&, in_features](ggml_type t) {
            Linear l(in_features, 8);
            l.init(ctx, t);
            // The layer dies on return, but its tensor lives in ctx and stays valid for the
            // checks.
            return l.param_tensors["weight"];
        };
    };
    const weight_case cases[] = {
        { "Linear 320", 320, linear(320) },
        { "Linear 1280", 1280, linear(1280) },
        { "GEGLU 640", 640,
          [&](ggml_type t) {
              GEGLU g(640, 4);
              g.init(ctx, t);
              return g.param_tensors["proj.weight"];
          } },
        { "token table 768", 768,
          [&](ggml_type t) {
              CLIPEmbeddings e(768, 16, 4);
              e.init(ctx, t);
              return e.param_tensors["token_embedding.weight"];
          } },
    };
    for (ggml_type wtype : { GGML_TYPE_Q4_K, GGML_TYPE_Q6_K, GGML_TYPE_Q4_0, GGML_TYPE_F16 }) {
        for (const weight_case & c : cases) {
            ggml_tensor * w = c.make(wtype);
            ASSERT_NE(w, nullptr) << c.what;
            // With blocks of 256, 1280 is 5 blocks and 768 is 3, so those keep the k-quant, while
            // 320 leaves 64 over and 640 leaves 128. Blocks of 32 divide all four widths.
            const bool whole = c.row % ggml_blck_size(wtype) == 0;
            EXPECT_EQ(w->type, whole ? wtype : GGML_TYPE_F16) << c.what << " " << ggml_type_name(wtype);
            // The row stride must follow the type really chosen, not the one asked for.
            EXPECT_EQ(w->nb[1], ggml_row_size(w->type, c.row)) << c.what;
        }
    }
}

struct layer_case {
    const char * name;     // fixture output "ref.<name>"
    ggml_type    wtype;
    double       tolerance; // relative to max(1, |reference|)
    // Only adds the operation to the graph context and returns its output node; nothing is
    // computed until the module runs the graph.
    std::function<ggml_tensor *(ggml_context *, ToyNet &, std::map<std::string, ggml_tensor *> &)> build;
};

TEST_F(SdLayers, MatchTorch) {
    // at() throws for a name the fixture lacks, where operator[] would hand a null tensor to the
    // layer.
    auto in = [](std::map<std::string, ggml_tensor *> & inputs, const char * n) { return inputs.at(n); };
    const layer_case cases[] = {
        { "fc", GGML_TYPE_F32, 1e-5,
          [&](ggml_context * c, ToyNet & n, auto & x) { return n.child<Linear>("fc")->forward(c, in(x, "in.fc")); } },
        { "fc_half", GGML_TYPE_F16, 2e-5,
          [&](ggml_context * c, ToyNet & n, auto & x) { return n.child<Linear>("fc")->forward(c, in(x, "in.fc")); } },
        { "proj", GGML_TYPE_F32, 1e-5,
          [&](ggml_context * c, ToyNet & n, auto & x) { return n.child<Linear>("proj")->forward(c, in(x, "in.proj")); } },
        { "conv", GGML_TYPE_F32, 2e-5,
          [&](ggml_context * c, ToyNet & n, auto & x) { return n.child<Conv2d>("conv")->forward(c, in(x, "in.conv")); } },
        { "conv_t", GGML_TYPE_F32, 2e-5,
          [&](ggml_context * c, ToyNet & n, auto & x) {
              return n.child<Conv3dnx1x1>("conv_t")->forward(c, in(x, "in.conv_t"));
          } },
        { "norm", GGML_TYPE_F32, 1e-5,
          [&](ggml_context * c, ToyNet & n, auto & x) { return n.child<LayerNorm>("norm")->forward(c, in(x, "in.norm")); } },
        { "norm_plain", GGML_TYPE_F32, 1e-5,
          [&](ggml_context * c, ToyNet & n, auto & x) {
              return n.child<LayerNorm>("norm_plain")->forward(c, in(x, "in.norm"));
          } },
        { "gn", GGML_TYPE_F32, 1e-5,
          [&](ggml_context * c, ToyNet & n, auto & x) { return n.child<GroupNorm32>("gn")->forward(c, in(x, "in.gn")); } },
        { "attn", GGML_TYPE_F32, 1e-5,
          [&](ggml_context * c, ToyNet &, auto & x) {
              return scaled_dot_attention(c, in(x, "in.attn.q"), in(x, "in.attn.k"), in(x, "in.attn.v"), false);
          } },
        { "attn_causal", GGML_TYPE_F32, 1e-5,
          [&](ggml_context * c, ToyNet &, auto & x) {
              return scaled_dot_attention(c, in(x, "in.attn_causal.q"), in(x, "in.attn_causal.k"),
                                          in(x, "in.attn_causal.v"), true);
          } },
    };
    ggml_backend_t cpu = ggml_backend_cpu_init();
    // Outlives the modules of all cases, so the inputs are made once and the outputs can still be
    // read after a compute.
    lantern_test::context_holder host(16 << 20);
    std::map<std::string, ggml_tensor *> inputs;
    for (auto & pair : fx) {
        // rfind with position 0 can match only at the start, which makes this a prefix test.
        if (pair.first.rfind("in.", 0) == 0) {
            inputs[pair.first] = sd_test::host_tensor(host, pair.second);
        }
    }
    for (const auto & c : cases) {
        ToyModule m(cpu, c.wtype);
        ASSERT_TRUE(m.alloc_params_backend_buffer());
        load(m);
        ggml_tensor * out = nullptr;
        ASSERT_TRUE(m.compute(
            [&] {
                // The lambda reads m.compute_ctx when compute calls it, not when it is written
                // down here.
                ggml_cgraph * gf = ggml_new_graph(m.compute_ctx);
                ggml_build_forward_expand(gf, c.build(m.compute_ctx, m.net, inputs));
                return gf;
            },
            3, true, &out, host));
        const auto & ref = fx.at(std::string("ref.") + c.name);
        std::vector<float> got((float *) out->data, (float *) out->data + ggml_nelements(out));
        const size_t n = ref.shape.size();
        for (size_t i = 0; i < n; i++) {
            // Fixture shapes list the slowest axis first and ne the fastest, so a shape of {2, 24}
            // must appear as ne[0] = 24, ne[1] = 2.
            EXPECT_EQ(out->ne[i], ref.shape[n - 1 - i]) << c.name << " dim " << i;
        }
        EXPECT_LT(sd_test::max_rel_error(got, ref.data), c.tolerance) << c.name;
    }
    ggml_backend_free(cpu);
}

// Later key positions get no weight under the causal mask, whatever values
// they hold.
TEST_F(SdLayers, CausalMaskIgnoresLaterKeys) {
    lantern_test::context_holder ctx(16 << 20);
    const int d = 8, L = 5;
    std::mt19937 rng(3);
    ggml_tensor * q = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, d, L, 1);
    ggml_tensor * k = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, d, L, 1);
    // The value tensor is transposed relative to q and k: position is its fast axis. Feature i of
    // position p is at i * L + p here, but at p * d + i in the key.
    ggml_tensor * v = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, L, d, 1);
    lantern_test::fill_tensor(q, lantern_test::randn(rng, d * L));
    lantern_test::fill_tensor(k, lantern_test::randn(rng, d * L));
    lantern_test::fill_tensor(v, lantern_test::randn(rng, d * L));
    ggml_tensor * r1 = scaled_dot_attention(ctx, q, k, v, true);
    ggml_cgraph * g1 = ggml_new_graph(ctx);
    ggml_build_forward_expand(g1, r1);
    ASSERT_EQ(ggml_graph_compute_with_ctx(ctx, g1, 1), GGML_STATUS_SUCCESS);
    // Copied out so that the first result stands on its own while the inputs are edited in place.
    std::vector<float> first((float *) r1->data, (float *) r1->data + d * L);
    // Change the last key and value: only the last query row may move.
    for (int i = 0; i < d; i++) {
        // With d = 8 and L = 5 this writes key elements 32 to 39, and the next line writes value
        // elements 4, 9, up to 39. Both address position 4.
        ggml_set_f32_1d(k, (L - 1) * d + i, 50.0f);
        ggml_set_f32_1d(v, i * L + (L - 1), -50.0f);
    }
    ggml_tensor * r2 = scaled_dot_attention(ctx, q, k, v, true);
    ggml_cgraph * g2 = ggml_new_graph(ctx);
    ggml_build_forward_expand(g2, r2);
    ASSERT_EQ(ggml_graph_compute_with_ctx(ctx, g2, 1), GGML_STATUS_SUCCESS);
    // Stops before the last row, since query 4 may attend to position 4. The comparison is exact:
    // a masked weight must be zero, as even a tiny one would let the large values show.
    for (int row = 0; row < L - 1; row++) {
        for (int i = 0; i < d; i++) {
            EXPECT_EQ(((float *) r2->data)[row * d + i], first[row * d + i]) << row;
        }
    }
}

} // namespace
