// A generation request through the service with the demo model's layers on
// a fake device gives the text the CPU gives.

#include "cuda-host-fixture.h"

#include "service-test-util.h"

#include <string>

CUDA_HOST_MACHINE();

namespace {

using namespace cuda_host;

// The service keeps its model and context (with their device buffers)
// until the next load, so nothing is checked for leftovers at the end.
class CudaService : public CudaHost {
  protected:
    void TearDown() override {}
};

std::string greedy_text(int gpu_layers) {
    service_test::LoadRequest lr("tiny-fortunes.gguf", 128);
    lr.in.gpu_layers = gpu_layers;
    EXPECT_TRUE(lr.load());
    service_test::Request r("The fortune of the day:", 16);
    r.greedy();
    const service_test::Result res = service_test::run(r);
    EXPECT_EQ(res.status, 1);
    return res.text;
}

TEST_F(CudaService, RequestWithGpuLayersGivesTheCpuText) {
    const std::string cpu = greedy_text(0);
    ASSERT_FALSE(cpu.empty());
    EXPECT_EQ(calls("cublasSgemm"), 0);
    ggml_cuda_fake::clear_call_log();
    const std::string gpu = greedy_text(99);
    // the layers' products ran on the device
    EXPECT_GE(calls("cublasSgemm", 0), 1);
    EXPECT_EQ(gpu, cpu);
}

} // namespace
