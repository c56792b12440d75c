#pragma once

// Kernel launches under the CPU kernel shim: the launch macro of common.cuh
// lands here. The arguments are converted to the kernel's parameter types
// and kept by value, as a device launch copies them, and the launch is
// queued on the stream of the fake runtime, which runs it through
// run_grid when the stream gets there.

#include "cuda-fake-runtime.h"
#include "shim-device.h"

#include <functional>
#include <string>
#include <tuple>
#include <utility>

namespace ggml_cuda_shim {

// Runs every block of the grid on the calling thread, in the order of
// blockIdx.z, y, x; false with `error` when a thread trapped (or the shape
// cannot run: a block of 0 or more than 1024 threads).
bool run_grid(const dim3 & grid, const dim3 & block, size_t shared_bytes, void (*fn)(void *), void * ctx,
              std::string & error);

} // namespace ggml_cuda_shim

namespace ggml_cuda_fake {

// Queues a kernel on `stream` of the current device after checking the
// launch shape against the device (the launch error is the one
// cudaGetLastError then returns; none is queued after a failed check).
void launch_kernel(const char * name, dim3 grid, dim3 block, size_t shared_bytes, cudaStream_t stream,
                   std::function<void(std::string & error, bool & ok)> run);

} // namespace ggml_cuda_fake

namespace ggml_cuda_shim {

template <typename... P, typename... A>
void launch(const char * name, void (*kernel)(P...), dim3 grid, dim3 block, size_t shared_bytes,
            cudaStream_t stream, A &&... args) {
    static_assert(sizeof...(P) == sizeof...(A), "a kernel launch passes one argument per parameter");
    using args_t = std::tuple<std::decay_t<P>...>;
    auto body = [kernel, values = args_t(std::forward<A>(args)...)]() { std::apply(kernel, values); };
    using body_t = decltype(body);
    ggml_cuda_fake::launch_kernel(name, grid, block, shared_bytes, stream,
                                  [body, grid, block, shared_bytes](std::string & error, bool & ok) mutable {
                                      ok = run_grid(grid, block, shared_bytes,
                                                    [](void * p) { (*static_cast<body_t *>(p))(); }, &body,
                                                    error);
                                  });
}

} // namespace ggml_cuda_shim
