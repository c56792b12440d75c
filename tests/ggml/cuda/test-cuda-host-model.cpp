// The demo model, as stored (F32) and quantized to q4_0, with its layers on
// the fake devices: all on one device, split by layers over two, and every
// weight matrix split by rows over two (also with adversarial stream
// order) gives the CPU's logits for a prompt decoded at once and token by
// token.

#include "cuda-host-fixture.h"

#include "llama/llama-test-holders.h"
#include "test-temp-dir.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

CUDA_HOST_MACHINE();

namespace {

using namespace cuda_host;

const std::string model_path = std::string(DEMO_MODEL_DIR) + "/tiny-fortunes.gguf";

// The demo model with every weight matrix in q4_0, written once.
const std::string & q4_0_model_path() {
    static const std::string path = [] {
        const std::string out = lantern_test::process_temp_dir() + "/tiny-fortunes-q4_0.gguf";
        llama_model_quantize_params p = llama_model_quantize_default_params();
        p.ftype = LLAMA_FTYPE_MOSTLY_Q4_0;
        p.nthread = 2;
        p.pure = true;
        EXPECT_EQ(llama_model_quantize(model_path.c_str(), out.c_str(), &p), 0u);
        return out;
    }();
    return path;
}

// The logits of a prompt of 12 tokens (below the batch that the CPU's
// context would offer the devices) in one batch, then of 2 single tokens.
std::vector<float> run(llama_model * model) {
    llama_context_params cp = llama_test::context_params(64);
    cp.type_k = GGML_TYPE_F32;
    cp.type_v = GGML_TYPE_F32;
    cp.n_threads = 2;
    cp.n_threads_batch = 2;
    llama_test::Context ctx(model, cp);
    EXPECT_NE(ctx.c, nullptr);
    if (ctx.c == nullptr) {
        return {};
    }
    const int n_vocab = llama_n_vocab(model);
    std::vector<llama_token> prompt;
    for (int i = 0; i < 12; ++i) {
        prompt.push_back((llama_token) (1 + (i * 37) % (n_vocab - 1)));
    }
    std::vector<float> out;
    EXPECT_EQ(llama_decode(ctx, llama_batch_get_one(prompt.data(), (int32_t) prompt.size(), 0, 0)), 0);
    const float * l = llama_get_logits(ctx);
    out.insert(out.end(), l, l + n_vocab);
    for (int step = 0; step < 2; ++step) {
        llama_token t = (llama_token) (std::max_element(l, l + n_vocab) - l);
        EXPECT_EQ(llama_decode(ctx, llama_batch_get_one(&t, 1, (llama_pos) (prompt.size() + step), 0)), 0);
        l = llama_get_logits(ctx);
        out.insert(out.end(), l, l + n_vocab);
    }
    return out;
}

int mmvq_launches(int device) {
    const auto log = ggml_cuda_fake::call_log();
    return (int) std::count_if(log.begin(), log.end(), [&](const ggml_cuda_fake::call & c) {
        return c.device == device && c.function == "cudaLaunchKernel" && c.arg.find("mul_mat_vec_q<") != std::string::npos;
    });
}

struct placement {
    std::string name;
    bool quantized;
    llama_split_mode mode;
    float shares[2];
    bool deferred;
};

class CudaModel : public CudaHost, public testing::WithParamInterface<placement> {};

TEST_P(CudaModel, GivesTheCpuLogits) {
    const placement & p = GetParam();
    const std::string & path = p.quantized ? q4_0_model_path() : model_path;
    std::vector<float> cpu;
    {
        llama_test::Model model(path, llama_test::quiet_params([](llama_model_params & m) { m.n_gpu_layers = 0; }));
        ASSERT_NE(model.get(), nullptr);
        cpu = run(model);
    }
    if (p.deferred) {
        ggml_cuda_fake::set_stream_mode(ggml_cuda_fake::stream_mode::deferred);
    }
    std::vector<float> gpu;
    {
        llama_test::Model model(path, llama_test::quiet_params([&](llama_model_params & m) {
                                    m.n_gpu_layers = 99;
                                    m.split_mode = p.mode;
                                    m.main_gpu = 0;
                                    m.tensor_split = p.shares;
                                }));
        ASSERT_NE(model.get(), nullptr);
        ggml_cuda_fake::clear_call_log();
        gpu = run(model);
        if (getenv("SHOW_LOG")) {
            std::map<std::string, int> n;
            for (const auto & e : ggml_cuda_fake::call_log()) {
                n[std::to_string(e.device) + " " + e.function + " " + e.arg.substr(0, 40)]++;
            }
            for (const auto & [k, v] : n) {
                printf("%5d %s\n", v, k.c_str());
            }
        }
        // the weights' products ran on the devices: F32 weights through
        // cuBLAS, q4_0 weights of single tokens through the matrix-vector
        // kernels
        const int last = p.mode == LLAMA_SPLIT_MODE_NONE ? 0 : 1;
        for (int device = 0; device <= last; ++device) {
            if (p.quantized) {
                EXPECT_GE(mmvq_launches(device), 1) << device;
            } else {
                EXPECT_GE(calls("cublasSgemm", device), 1) << device;
            }
        }
    }
    ASSERT_EQ(gpu.size(), cpu.size());
    float scale = 0.0f;
    for (float v : cpu) {
        scale = std::max(scale, std::fabs(v));
    }
    // the devices quantize the activations to q8_1 (or round them to half),
    // the CPU to its own activation formats
    for (size_t i = 0; i < cpu.size(); ++i) {
        ASSERT_NEAR(gpu[i], cpu[i], 2e-2f * scale) << "logit " << i;
    }
}

std::vector<placement> placements() {
    std::vector<placement> c;
    for (const bool quantized : { false, true }) {
        const std::string w = quantized ? "q4_0_" : "f32_";
        c.push_back({ w + "one_device", quantized, LLAMA_SPLIT_MODE_NONE, { 0, 0 }, false });
        c.push_back({ w + "layers_over_two", quantized, LLAMA_SPLIT_MODE_LAYER, { 1, 1 }, false });
        c.push_back({ w + "rows_over_two", quantized, LLAMA_SPLIT_MODE_ROW, { 1, 1 }, false });
        c.push_back({ w + "rows_over_two_deferred", quantized, LLAMA_SPLIT_MODE_ROW, { 1, 1 }, true });
    }
    return c;
}

void PrintTo(const placement & p, std::ostream * os) { *os << p.name; }

INSTANTIATE_TEST_SUITE_P(Placements, CudaModel, testing::ValuesIn(placements()),
                         [](const testing::TestParamInfo<placement> & i) { return i.param.name; });

} // namespace
