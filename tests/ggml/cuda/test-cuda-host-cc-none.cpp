// A machine whose devices are all below compute capability 7.5: the library
// finds no CUDA device, and the runtime computes on the CPU without touching
// the devices.

#include "ggml-cuda-info.cuh"
#include "ggml-cuda.h"

#include "cuda-fake-control.h"
#include "llama/llama-test-holders.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>

namespace {

// Sets up a fake runtime with two devices, checks what discovery reports about them, then decodes
// a stored prompt with a small model and compares the first greedy token with a reference file.
// The fake machine has to be in place before the first library call, since that call runs
// discovery. The call log is cleared between the two halves, so the loop at the end sees just the
// calls made by loading and decoding.
std::vector<ggml_cuda_fake::device_config> two_old_devices() {
    ggml_cuda_fake::device_config a;
    a.name = "Old A";
    a.cc_major = 6;
    a.cc_minor = 1;
    ggml_cuda_fake::device_config b;
    b.name = "Old B";
    // 7.0 shares its major number with the 7.5 limit, so the minor number has to be compared as
    // well to leave this device out.
    b.cc_major = 7;
    b.cc_minor = 0;
    return { a, b };
}

TEST(CudaNoUsableDevice, TheCpuComputes) {
    ggml_cuda_fake::reset(two_old_devices());
    testing::internal::CaptureStderr();
    // Asking for the count is what prints the discovery lines, so the capture has to start before
    // it.
    EXPECT_EQ(ggml_backend_cuda_get_device_count(), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "ggml_cuda_init: leaving out CUDA device 0 (Old A): compute capability 6.1 is below 7.5, the "
                   "lowest this build runs on\n"
                   "ggml_cuda_init: leaving out CUDA device 1 (Old B): compute capability 7.0 is below 7.5, the "
                   "lowest this build runs on\n"
                   "ggml_cuda_init: found 0 CUDA devices:\n");
    // With a count of 0 even index 0 is out of range, and both calls answer with null.
    EXPECT_EQ(ggml_backend_cuda_init(0), nullptr);
    EXPECT_EQ(ggml_backend_cuda_buffer_type(0), nullptr);

    std::ifstream f(std::string(DEMO_MODEL_DIR) + "/tiny-fortunes.reference.json");
    ASSERT_TRUE(f.good());
    const nlohmann::json ref = nlohmann::json::parse(f);
    const std::vector<llama_token> prompt = ref["prompt_ids"];
    const std::vector<llama_token> want = ref["greedy_ids"];

    ggml_cuda_fake::clear_call_log();
    llama_test::Model model(std::string(DEMO_MODEL_DIR) + "/tiny-fortunes.gguf", llama_test::quiet_params());
    ASSERT_NE(model.get(), nullptr);
    llama_context_params cp = llama_test::context_params(64);
    cp.n_threads = 2;
    cp.n_threads_batch = 2;
    llama_test::Context ctx(model, cp);
    ASSERT_NE(ctx.c, nullptr);
    // llama_batch_get_one takes a pointer to mutable tokens, and prompt is const, hence the copy.
    std::vector<llama_token> batch = prompt;
    ASSERT_EQ(llama_decode(ctx, llama_batch_get_one(batch.data(), (int32_t) batch.size(), 0, 0)), 0);
    const float * logits = llama_get_logits(ctx);
    // The position of the largest logit is the token greedy decoding picks first after the prompt.
    EXPECT_EQ(std::max_element(logits, logits + llama_n_vocab(model)) - logits, want[0]);
    // nothing went to a device
    for (const ggml_cuda_fake::call & c : ggml_cuda_fake::call_log()) {
        EXPECT_NE(c.function, "cudaMalloc");
        EXPECT_NE(c.function, "cudaSetDevice");
        EXPECT_NE(c.function, "cudaStreamCreateWithFlags");
    }
}

} // namespace
