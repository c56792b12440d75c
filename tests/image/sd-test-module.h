#pragma once

// Filling an image-stack module from an oracle's weight file, running block
// trees, and comparing their outputs with the oracle's.

#include "ggml_extend.h"
#include "model.h"
#include "sd-test-util.h"

#include <cmath>
#include <cstring>

namespace sd_test {

// A tensor's F32 values, read through the backend when it has a buffer.
inline std::vector<float> values(ggml_tensor * t) {
    std::vector<float> v((size_t) ggml_nelements(t));
    if (t->buffer != nullptr) {
        ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
    } else {
        memcpy(v.data(), t->data, v.size() * sizeof(float));
    }
    return v;
}

inline void expect_shape(ggml_tensor * t, const fixture_tensor & ref, const std::string & what) {
    const size_t n = ref.shape.size();
    for (size_t i = 0; i < n; i++) {
        EXPECT_EQ(t->ne[i], ref.shape[n - 1 - i]) << what << " dim " << i;
    }
}

// The largest |got - want| over the largest |want|, printed.
inline void expect_close(ggml_tensor * t, const fixture_tensor & ref, const std::string & what, double tolerance) {
    expect_shape(t, ref, what);
    const std::vector<float> got = values(t);
    ASSERT_EQ(got.size(), ref.data.size()) << what;
    double worst = 0, scale = 0;
    for (size_t i = 0; i < got.size(); i++) {
        worst = std::max(worst, (double) std::fabs(got[i] - ref.data[i]));
        scale = std::max(scale, (double) std::fabs(ref.data[i]));
    }
    const double err = worst / std::max(scale, 1e-30);
    printf("%s: relative max error %.3g\n", what.c_str(), err);
    EXPECT_LT(err, tolerance) << what;
}

// Runs the oracle script, which writes OUT (the weights under the module's
// names) and OUT.ref (inputs and references), loads the weights into the
// module through the model loader and returns the references.
inline std::map<std::string, fixture_tensor> load_oracle_weights(SD_NS::GGMLModule & module,
                                                                 std::map<std::string, ggml_tensor *> & tensors,
                                                                 const std::string & script,
                                                                 const std::vector<std::string> & args,
                                                                 const scratch_dir & dir) {
    const std::string path = dir.file("weights.safetensors");
    EXPECT_TRUE(run_oracle(script, path, args));
    EXPECT_TRUE(module.alloc_params_backend_buffer());
    SD_NS::ModelLoader loader;
    EXPECT_TRUE(loader.init_from_file(path));
    EXPECT_TRUE(loader.load_tensors(tensors, module.backend));
    return read_fixture(path + ".ref");
}

// A module over one block tree of the tests, with single-precision linear
// weights.
template <typename Blocks> class BlockModule : public SD_NS::GGMLModule {
public:
    Blocks blocks;
    explicit BlockModule(ggml_backend_t backend) : GGMLModule(backend, GGML_TYPE_F32) {
        create_params_ctx();
        blocks.init(params_ctx, weight_type);
    }
    std::string get_desc() override { return "blocks"; }
    size_t      get_params_mem_size() override { return blocks.get_params_mem_size(); }
    size_t      get_params_num() override { return blocks.get_params_num(); }

    // One graph of what build makes in the compute context, its result
    // copied into *out (made in out_ctx).
    bool run(const std::function<ggml_tensor *(ggml_context *)> & build, ggml_tensor ** out, ggml_context * out_ctx) {
        return compute(
            [&] {
                ggml_cgraph * gf = ggml_new_graph(compute_ctx);
                ggml_build_forward_expand(gf, build(compute_ctx));
                return gf;
            },
            4, true, out, out_ctx);
    }
};

// The parameter names of a block tree below prefix with their sizes (padded
// to four) and, in n_params, their element total. The tensors are metadata
// of a context that lives only for the call.
inline std::map<std::string, std::vector<int64_t>> param_shapes(SD_NS::GGMLBlock & block, const std::string & prefix,
                                                                int64_t * n_params) {
    lantern_test::context_holder ctx(10240 * ggml_tensor_overhead(), true);
    block.init(ctx, GGML_TYPE_F16);
    std::map<std::string, ggml_tensor *> tensors;
    block.get_param_tensors(tensors, prefix);
    std::map<std::string, std::vector<int64_t>> shapes;
    *n_params = 0;
    for (auto & pair : tensors) {
        shapes[pair.first] = { pair.second->ne[0], pair.second->ne[1], pair.second->ne[2], pair.second->ne[3] };
        *n_params += ggml_nelements(pair.second);
    }
    return shapes;
}

} // namespace sd_test
