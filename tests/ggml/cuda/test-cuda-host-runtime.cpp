// The runtime on a machine with two fake devices: its contexts take the
// CUDA backends beside the CPU, and the demo model still continues its
// prompt as the torch model it was trained as did, one token at a time and
// as one batch large enough to be offered to the device.

#include "cuda-host-fixture.h"

#include "llama/llama-test-holders.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>

CUDA_HOST_MACHINE();

namespace {

using namespace cuda_host;

class CudaRuntime : public CudaHost {};

llama_token argmax(const float * logits, int n) {
    return (llama_token) (std::max_element(logits, logits + n) - logits);
}

TEST_F(CudaRuntime, DemoModelWithDevicesPresent) {
    std::ifstream f(std::string(DEMO_MODEL_DIR) + "/tiny-fortunes.reference.json");
    ASSERT_TRUE(f.good());
    const nlohmann::json ref = nlohmann::json::parse(f);
    const std::vector<llama_token> prompt = ref["prompt_ids"];
    const std::vector<llama_token> want = ref["greedy_ids"];

    llama_test::Model model(std::string(DEMO_MODEL_DIR) + "/tiny-fortunes.gguf", llama_test::quiet_params());
    ASSERT_NE(model.get(), nullptr);
    const int n_vocab = llama_n_vocab(model);
    llama_context_params cp = llama_test::context_params(128);
    cp.type_k = GGML_TYPE_F32;
    cp.type_v = GGML_TYPE_F32;
    cp.offload_kqv = false; // the cache's copies have no launcher yet
    cp.n_threads = 2;
    cp.n_threads_batch = 2;
    {
        ggml_cuda_fake::clear_call_log();
        llama_test::Context ctx(model, cp);
        ASSERT_NE(ctx.c, nullptr);
        // split by layers (the default): a compute buffer on each device
        EXPECT_GE(calls("cudaMalloc", 0), 1);
        EXPECT_GE(calls("cudaMalloc", 1), 1);
        std::vector<llama_token> pending = prompt;
        std::vector<llama_token> got;
        llama_pos pos = 0;
        for (size_t step = 0; step < want.size(); ++step) {
            ASSERT_EQ(llama_decode(ctx, llama_batch_get_one(pending.data(), (int32_t) pending.size(), pos, 0)), 0);
            pos += (llama_pos) pending.size();
            got.push_back(argmax(llama_get_logits(ctx), n_vocab));
            pending = { got.back() };
        }
        EXPECT_EQ(got, want);
    }
    {
        // the prompt and 35 chosen tokens in one batch of 40: the next choice
        llama_test::Context ctx(model, cp);
        ASSERT_NE(ctx.c, nullptr);
        std::vector<llama_token> batch = prompt;
        batch.insert(batch.end(), want.begin(), want.begin() + 35);
        ASSERT_EQ(llama_decode(ctx, llama_batch_get_one(batch.data(), (int32_t) batch.size(), 0, 0)), 0);
        EXPECT_EQ(argmax(llama_get_logits(ctx), n_vocab), want[35]);
    }
    // the contexts made and freed their device backends without leaving
    // anything on the devices
    EXPECT_EQ(ggml_cuda_fake::live_allocations(0), 0);
}

} // namespace
