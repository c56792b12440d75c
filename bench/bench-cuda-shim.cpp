// The CPU kernel shim's speed: GPU threads per second through a kernel that
// waits at two block barriers per round, for several block sizes.
//
//   bench-cuda-shim [ROUNDS]

#include "cuda-fake-control.h"
#include "shim-core-kernels.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char ** argv) {
    const int rounds = argc > 1 ? atoi(argv[1]) : 16;
    ggml_cuda_fake::reset({ ggml_cuda_fake::device_config{} });
    printf("%8s %8s %8s %14s %16s\n", "threads", "blocks", "rounds", "threads/s", "barriers/s");
    for (const int threads : { 32, 128, 256, 1024 }) {
        const int blocks = 65536 / threads;
        std::vector<float> host((size_t) threads * blocks, 1.0f);
        float * d = nullptr;
        cudaMalloc(&d, host.size() * sizeof(float));
        cudaMemcpy(d, host.data(), host.size() * sizeof(float), cudaMemcpyHostToDevice);
        const auto t0 = std::chrono::steady_clock::now();
        shim_core_barrier_rounds(d, threads, blocks, rounds, nullptr);
        cudaDeviceSynchronize();
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const double n = (double) threads * blocks;
        printf("%8d %8d %8d %14.3g %16.3g\n", threads, blocks, rounds, n / s, n * 2 * rounds / s);
        cudaFree(d);
    }
    return 0;
}
