// The CUDA backend object on two fake devices: creation without runtime
// calls, names and buffer types, asynchronous and cross-device copies,
// events, graph execution and its launch check, peer access, and the
// support and offload tables.

#include "cuda-host-fixture.h"
#include "cuda-host-graph.h"

#include "ggml-cuda-graph.cuh"
#include "ggml-cuda.h"

#include "ggml-backend-impl.h"

#include <cstring>

// Drives the backend through the public ggml calls, and through its interface table where a
// wrapper would hide the result, then checks return values, stderr text and the calls logged by
// the fake runtime. one_tensor and graph_run supply the tensors and graphs. Tests of ordering
// switch the fake to deferred streams, where work stays queued until something waits for it, so a
// missing wait shows as wrong data or a wrong call order. Several tests clear the log after setup
// so that their counts cover one step only. Paths that abort run inside EXPECT_DEATH.
CUDA_HOST_MACHINE();

namespace {

using namespace cuda_host;

class CudaBackend : public CudaHost {};

TEST_F(CudaBackend, InvalidDevicesAreRefused) {
    // With two devices the valid indices are 0 and 1, so -1 and 2 are the nearest values outside
    // the range on either side.
    for (int device : { -1, 2 }) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(ggml_backend_cuda_init(device), nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "ggml_backend_cuda_init: error: invalid device " + std::to_string(device) + "\n");
    }
}

TEST_F(CudaBackend, CreatingAndFreeingCallsNothing) {
    ggml_backend_t b = ggml_backend_cuda_init(1);
    ASSERT_NE(b, nullptr);
    EXPECT_TRUE(ggml_backend_is_cuda(b));
    EXPECT_STREQ(ggml_backend_name(b), "CUDA1");
    EXPECT_EQ(ggml_backend_get_default_buffer_type(b), ggml_backend_cuda_buffer_type(1));
    ggml_backend_free(b);
    // The whole log is checked, not single functions: streams and other runtime objects may only
    // appear once there is work for them.
    EXPECT_EQ(ggml_cuda_fake::call_log().size(), 0u);
}

TEST_F(CudaBackend, IdentityAndBufferTypeSupport) {
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ggml_backend_t b0 = ggml_backend_cuda_init(0);
    ggml_backend_t b1 = ggml_backend_cuda_init(1);
    EXPECT_FALSE(ggml_backend_is_cuda(cpu));
    EXPECT_FALSE(ggml_backend_is_cuda(nullptr));
    // A device buffer type belongs to one device: CUDA0 memory is accepted by the backend of
    // device 0 and refused by that of device 1, although both are CUDA backends.
    EXPECT_TRUE(ggml_backend_buft_supports_backend(ggml_backend_cuda_buffer_type(0), b0));
    EXPECT_FALSE(ggml_backend_buft_supports_backend(ggml_backend_cuda_buffer_type(0), b1));
    EXPECT_FALSE(ggml_backend_buft_supports_backend(ggml_backend_cuda_buffer_type(0), cpu));
    // Null shares select the default split. The split type spans the devices, so every CUDA
    // backend here accepts it and only the CPU backend refuses.
    ggml_backend_buffer_type_t split = ggml_backend_cuda_split_buffer_type(nullptr);
    EXPECT_TRUE(ggml_backend_buft_supports_backend(split, b0));
    EXPECT_TRUE(ggml_backend_buft_supports_backend(split, b1));
    EXPECT_FALSE(ggml_backend_buft_supports_backend(split, cpu));
    ggml_backend_free(b1);
    ggml_backend_free(b0);
    ggml_backend_free(cpu);
}

TEST_F(CudaBackend, FirstSynchronizeCreatesTheMainStream) {
    ggml_backend_t b = ggml_backend_cuda_init(1);
    ggml_backend_synchronize(b);
    // The stream is created on the backend's own device, 1, and only when first needed. The second
    // synchronize below finds it already there, so the creation count stays at 1.
    EXPECT_EQ(calls("cudaStreamCreateWithFlags", 1), 1);
    EXPECT_EQ(calls("cudaStreamSynchronize"), 1);
    ggml_backend_synchronize(b);
    EXPECT_EQ(calls("cudaStreamCreateWithFlags"), 1);
    ggml_backend_free(b);
    EXPECT_EQ(calls("cudaStreamDestroy"), 1);
}

TEST_F(CudaBackend, RegistryNamesEveryDevice) {
    // registered with the registry's first query, after the CPU
    EXPECT_EQ(ggml_backend_reg_get_count(), 3u);
    // The CPU holds index 0, so CUDA0 is at 1, and the count of 3 above is the CPU plus the two
    // devices.
    EXPECT_EQ(ggml_backend_reg_find_by_name("CUDA0"), 1u);
    const size_t i1 = ggml_backend_reg_find_by_name("CUDA1");
    // SIZE_MAX is the registry's answer for an unknown name. The test has to stop here in that
    // case, because i1 is used as an index next.
    ASSERT_NE(i1, SIZE_MAX);
    EXPECT_EQ(ggml_backend_reg_get_default_buffer_type(i1), ggml_backend_cuda_buffer_type(1));
    ggml_backend_t b = ggml_backend_reg_init_backend_from_str("CUDA1");
    ASSERT_NE(b, nullptr);
    EXPECT_STREQ(ggml_backend_name(b), "CUDA1");
    ggml_backend_free(b);
}

// One F32 tensor of n values in the buffer type's memory.
struct one_tensor {
    ggml_context * ctx;
    ggml_tensor * t;
    ggml_backend_buffer_t buf;
    one_tensor(ggml_backend_buffer_type_t buft, int64_t n) {
        // The last field is no_alloc: the context holds tensor metadata only, and the data goes
        // into buf. Four overheads leave room to spare for the one tensor.
        ggml_init_params params = { 4 * ggml_tensor_overhead(), nullptr, true };
        ctx = ggml_init(params);
        t = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, n);
        buf = ggml_backend_alloc_ctx_tensors_from_buft(ctx, buft);
    }
    ~one_tensor() {
        // The buffer and the context are separate allocations, so both are released here. The
        // backend used with the tensor is not owned and may already be freed.
        ggml_backend_buffer_free(buf);
        ggml_free(ctx);
    }
};

TEST_F(CudaBackend, AsynchronousSetAndGetOnTheMainStream) {
    ggml_cuda_fake::set_stream_mode(ggml_cuda_fake::stream_mode::deferred);
    ggml_backend_t b = ggml_backend_cuda_init(0);
    one_tensor a(ggml_backend_cuda_buffer_type(0), 64);
    // Both vectors must outlive the synchronize below, since the queued copies may read in and
    // write out as late as that.
    std::vector<float> in(64, 3.0f), out(64, 0.0f);
    ggml_backend_tensor_set_async(b, a.t, in.data(), 0, 64 * sizeof(float));
    ggml_backend_tensor_get_async(b, a.t, out.data(), 0, 64 * sizeof(float));
    EXPECT_GT(ggml_cuda_fake::pending_work(), 0u); // nothing waited
    ggml_backend_synchronize(b);
    EXPECT_EQ(out, in);
    ggml_backend_free(b);
}

TEST_F(CudaBackend, CopyFromHostMemoryIsNotDirect) {
    ggml_backend_t b = ggml_backend_cuda_init(0);
    one_tensor h(ggml_backend_cuda_host_buffer_type(), 16);
    one_tensor d(ggml_backend_cuda_buffer_type(0), 16);
    ggml_backend_t cpu = ggml_backend_cpu_init();
    // The interface is called directly to see the refusal itself. ggml_backend_tensor_copy_async
    // would take a false result as a cue to copy by another route, and the data would arrive
    // either way.
    EXPECT_FALSE(b->iface.cpy_tensor_async(cpu, b, h.t, d.t));
    ggml_backend_free(cpu);
    ggml_backend_free(b);
}

TEST_F(CudaBackend, CopyBetweenDevicesOrdersTheStreams) {
    ggml_cuda_fake::set_stream_mode(ggml_cuda_fake::stream_mode::deferred);
    ggml_backend_t b0 = ggml_backend_cuda_init(0);
    ggml_backend_t b1 = ggml_backend_cuda_init(1);
    one_tensor s(ggml_backend_cuda_buffer_type(0), 256);
    one_tensor d(ggml_backend_cuda_buffer_type(1), 256);
    std::vector<float> in(256), out(256);
    for (int i = 0; i < 256; ++i) {
        // A ramp rather than a constant, so that a shifted or partial copy cannot pass the
        // comparison at the end.
        in[i] = (float) i;
    }
    ggml_backend_tensor_set_async(b0, s.t, in.data(), 0, ggml_nbytes(s.t));
    // The upload stays queued on b0's stream; only its log entries are dropped, so the counts
    // below belong to the two copies.
    ggml_cuda_fake::clear_call_log();
    EXPECT_TRUE(b1->iface.cpy_tensor_async(b0, b1, s.t, d.t));
    // The second, identical copy shows what is done per copy and what once: record and wait run
    // again, while the event from the first copy is reused.
    EXPECT_TRUE(b1->iface.cpy_tensor_async(b0, b1, s.t, d.t));
    EXPECT_EQ(calls("cudaMemcpyPeerAsync"), 2);
    EXPECT_EQ(calls("cudaEventCreateWithFlags"), 1); // one copy event, kept
    EXPECT_EQ(calls("cudaEventRecord"), 2);
    EXPECT_EQ(calls("cudaStreamWaitEvent"), 2);
    // the destination's work waits for the copy
    ggml_backend_tensor_get_async(b1, d.t, out.data(), 0, ggml_nbytes(d.t));
    // Only b1 is synchronized. For out to equal in, its wait on the event must pull in the upload
    // and the copy queued before it: upload, copy, record, wait, download.
    ggml_backend_synchronize(b1);
    EXPECT_EQ(out, in);
    ggml_backend_free(b1);
    ggml_backend_free(b0);
}

TEST_F(CudaBackend, EventsOrderTwoBackends) {
    ggml_cuda_fake::set_stream_mode(ggml_cuda_fake::stream_mode::deferred);
    ggml_backend_t b0 = ggml_backend_cuda_init(0);
    ggml_backend_t b1 = ggml_backend_cuda_init(1);
    // The event is created on device 0, the device of the backend it comes from, yet b1 may wait
    // on it: an event can order streams of different devices.
    ggml_backend_event_t e = ggml_backend_event_new(b0);
    ASSERT_NE(e, nullptr);
    ggml_backend_event_record(e);
    ggml_backend_event_wait(b1, e);
    // Record comes before wait and synchronize, since both refer to the most recent record. The
    // host wait here also means that nothing is pending on the event when it is freed.
    ggml_backend_event_synchronize(e);
    ggml_backend_event_free(e);
    EXPECT_EQ(calls("cudaEventCreateWithFlags", 0), 1);
    EXPECT_EQ(calls("cudaStreamWaitEvent", 1), 1);
    EXPECT_EQ(calls("cudaEventDestroy"), 1);
    ggml_backend_free(b1);
    ggml_backend_free(b0);
}

// Freeing a backend waits for its queued work before anything is released.
TEST_F(CudaBackend, FreeWaitsForQueuedWork) {
    ggml_cuda_fake::set_stream_mode(ggml_cuda_fake::stream_mode::deferred);
    ggml_backend_t b = ggml_backend_cuda_init(0);
    {
        // g is declared in an inner block and outlives the ggml_backend_free below, so the tensors
        // the queued kernel uses still exist while that call drains the stream.
        graph_run g(b, [](ggml_context * ctx, std::vector<ggml_tensor *> & in) {
            in.push_back(ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 1000));
            return ggml_scale(ctx, in[0], 2.0f);
        });
        // Called through the interface because ggml_backend_graph_compute synchronizes after
        // computing, which would leave nothing queued for the free to wait for.
        ASSERT_EQ(b->iface.graph_compute(b, g.gf), GGML_STATUS_SUCCESS); // queued, not waited for
        EXPECT_GT(ggml_cuda_fake::pending_work(), 0u);
        ggml_cuda_fake::clear_call_log();
        ggml_backend_free(b);
        EXPECT_EQ(ggml_cuda_fake::pending_work(), 0u);
    }
    const auto log = ggml_cuda_fake::call_log();
    // Gives the index of the first logged call of a function, or log.size() when there is none.
    auto first = [&](const char * fn) {
        return std::find_if(log.begin(), log.end(), [&](const ggml_cuda_fake::call & c) { return c.function == fn; }) -
               log.begin();
    };
    EXPECT_LT(first("cudaStreamSynchronize"), first("cudaStreamDestroy"));
    // Guards the check above: had no stream been destroyed, its index would be log.size() and any
    // synchronize would count as earlier.
    EXPECT_LT(first("cudaStreamDestroy"), (long) log.size());
}

TEST_F(CudaBackend, GraphComputeSkipsViewsAndEmptyNodes) {
    ggml_backend_t b = ggml_backend_cuda_init(0);
    {
        graph_run g(b, [](ggml_context * ctx, std::vector<ggml_tensor *> & in) {
            in.push_back(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 8, 4));
            // A second dimension of 0 gives a tensor without elements, and the relu made from it
            // below is a real operation with nothing to compute.
            in.push_back(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 8, 0));
            // Stored among the inputs so that the test can reach it as g.inputs[2]; the returned
            // view does not depend on it.
            in.push_back(ggml_relu(ctx, in[1])); // empty
            // 8x4 is reshaped to 4x8, permuted to 8x4, transposed back to 4x8 and then viewed as 4
            // values. Each step only describes in[0]'s memory differently, so none needs a kernel.
            ggml_tensor * r = ggml_reshape_2d(ctx, in[0], 4, 8);
            ggml_tensor * p = ggml_permute(ctx, r, 1, 0, 2, 3);
            ggml_tensor * t = ggml_transpose(ctx, p);
            return ggml_view_1d(ctx, t, 4, 0);
        });
        // the views and the empty node, in graph order
        ggml_cgraph * only = ggml_new_graph(g.ctx);
        // Expanding from g.out alone would never reach the relu, so it is added first. Together
        // with the four view operations this makes five nodes.
        ggml_build_forward_expand(only, g.inputs[2]);
        ggml_build_forward_expand(only, g.out);
        ASSERT_GE(only->n_nodes, 4);
        ggml_cuda_fake::clear_call_log();
        EXPECT_EQ(ggml_backend_graph_compute(b, only), GGML_STATUS_SUCCESS);
        // Success alone would not show the skipping; a launch for a view or for zero elements
        // would be counted here.
        EXPECT_EQ(calls("cudaLaunchKernel"), 0);
    }
    ggml_backend_free(b);
}

TEST_F(CudaBackend, PeerAccessFollowsTheBatch) {
    // enable for up to 128 rows, once; disable above
    ggml_cuda::ggml_cuda_set_peer_access(200, 0);
    EXPECT_EQ(ggml_cuda_fake::call_log().size(), 0u);
    ggml_cuda::ggml_cuda_set_peer_access(128, 0);
    // Both devices are drained before the change. Peer access is granted in one direction at a
    // time, so the pair needs one enable call from each device.
    EXPECT_EQ(calls("cudaDeviceSynchronize"), 2);
    EXPECT_EQ(calls("cudaDeviceEnablePeerAccess", 0), 1);
    EXPECT_EQ(calls("cudaDeviceEnablePeerAccess", 1), 1);
    // Enabling has to visit each device in turn; afterwards the current device must again be the
    // main one, 0.
    EXPECT_EQ(ggml_cuda::ggml_cuda_get_device(), 0);
    ggml_cuda_fake::clear_call_log();
    ggml_cuda::ggml_cuda_set_peer_access(1, 0);
    EXPECT_EQ(ggml_cuda_fake::call_log().size(), 0u);
    // 129 is the first batch above the limit, so access is withdrawn in both directions. The test
    // ends with access off, the state it began with.
    ggml_cuda::ggml_cuda_set_peer_access(129, 0);
    EXPECT_EQ(calls("cudaDeviceDisablePeerAccess"), 2);
    ggml_cuda_fake::clear_call_log();
    ggml_cuda::ggml_cuda_set_peer_access(200, 0);
    EXPECT_EQ(ggml_cuda_fake::call_log().size(), 0u);
}

using CudaBackendDeathTest = CudaBackend;

// A graph given to the backend directly (the image stack computes whole
// graphs on one backend) may hold a node it cannot run: the compute fails
// with a line naming the node, and the process goes on.
TEST_F(CudaBackend, UnhandledNodeFailsTheCompute) {
    ggml_backend_t b = ggml_backend_cuda_init(0);
    {
        graph_run g(b, [](ggml_context * ctx, std::vector<ggml_tensor *> & in) {
            in.push_back(ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 8));
            // SUB can be built as a ggml node but has no CUDA implementation here, which makes it
            // a stand-alone example of an operation the dispatch turns down.
            ggml_tensor * r = ggml_sub(ctx, in[0], in[0]);
            ggml_set_name(r, "difference");
            return r;
        });
        testing::internal::CaptureStderr();
        const ggml_status status = ggml_backend_graph_compute(b, g.gf);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(status, GGML_STATUS_FAILED);
        // The line is searched for rather than compared with the whole output, so further text on
        // stderr does not matter.
        EXPECT_NE(err.find("ggml_backend_cuda_graph_compute: error: op not supported difference (SUB)\n"),
                  std::string::npos)
            << err;
    }
    ggml_backend_free(b);
}

// A product whose operands differ in their outermost dimension (which the
// support query refuses) given directly: the node is named with both sizes,
// the compute fails, and nothing is launched.
TEST_F(CudaBackend, ProductOfUnequalOutermostDimensionsFailsTheCompute) {
    ggml_backend_t b = ggml_backend_cuda_init(0);
    {
        graph_run g(b, [](ggml_context * ctx, std::vector<ggml_tensor *> & in) {
            in.push_back(ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 32, 4, 1, 1));
            // ggml_mul_mat itself accepts these shapes, since the outermost size 2 is a multiple
            // of 1 and the rows are both 32 long. The refusal therefore has to come from the
            // backend.
            in.push_back(ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 32, 3, 1, 2));
            ggml_tensor * r = ggml_mul_mat(ctx, in[0], in[1]);
            ggml_set_name(r, "scores");
            return r;
        });
        EXPECT_FALSE(ggml_backend_supports_op(b, g.out));
        ggml_cuda_fake::clear_call_log();
        testing::internal::CaptureStderr();
        const ggml_status status = ggml_backend_graph_compute(b, g.gf);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(status, GGML_STATUS_FAILED);
        // Two lines in order: the dispatch reports the sizes it cannot combine, then the graph
        // loop names the node and stops. The exact comparison also rules out any other output.
        EXPECT_EQ(err, "ggml_cuda_compute_forward: cannot compute scores: src0->ne[3] = 1, src1->ne[3] = 2 - "
                       "fallback to CPU\n"
                       "ggml_backend_cuda_graph_compute: error: op not supported scores (MUL_MAT)\n");
        EXPECT_EQ(calls("cudaLaunchKernel"), 0);
    }
    ggml_backend_free(b);
}

TEST_F(CudaBackendDeathTest, LaunchFailureNamesTheNode) {
    // The statement runs in a child process, so the injected failure and the unfreed backend do
    // not reach later tests. The text is a regular expression, which lets the source line number
    // vary.
    EXPECT_DEATH(
        {
            ggml_backend_t b = ggml_backend_cuda_init(0);
            graph_run g(b, [](ggml_context * ctx, std::vector<ggml_tensor *> & in) {
                in.push_back(ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 8));
                return ggml_silu(ctx, in[0]);
            });
            ggml_cuda_fake::fail_call("cudaLaunchKernel", 1, cudaErrorLaunchFailure);
            ggml_backend_graph_compute(b, g.gf);
        },
        "ggml_cuda_compute_forward: SILU failed\nCUDA error: unspecified launch failure\n  current device: 0, in "
        "function ggml_cuda_compute_forward at ggml-cuda.cu:[0-9]+\n  err\n");
}

// Buffer type 1 is CUDA memory too, but not that of backend 0. The asynchronous set checks for its
// own device's type and aborts instead of queueing a copy on the wrong stream.
TEST_F(CudaBackendDeathTest, AsyncSetOfAnotherBufferType) {
    EXPECT_DEATH(
        {
            ggml_backend_t b = ggml_backend_cuda_init(0);
            one_tensor d(ggml_backend_cuda_buffer_type(1), 4);
            float x[4] = {};
            ggml_backend_tensor_set_async(b, d.t, x, 0, sizeof(x));
        },
        "unsupported buffer type");
}

TEST_F(CudaBackendDeathTest, WaitOnAnEventOfAnotherBackend) {
    EXPECT_DEATH(
        {
            ggml_backend_t b = ggml_backend_cuda_init(0);
            ggml_backend_t cpu = ggml_backend_cpu_init();
            ggml_backend_event ev;
            ev.backend = cpu;
            ev.context = nullptr;
            b->iface.event_wait(b, &ev);
        },
        "GGML_ASSERT: ggml-cuda:[0-9]+: false");
}

TEST_F(CudaBackend, OffloadTable) {
    ggml_init_params params = { 16 * ggml_tensor_overhead(), nullptr, true };
    ggml_context * ctx = ggml_init(params);
    ggml_backend_t b = ggml_backend_cuda_init(0);
    ggml_tensor * w = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 64, 64);
    // The result has one row per row of the second operand. 32 rows are enough to offload and 31
    // are not, so the limit lies exactly there.
    EXPECT_TRUE(ggml_backend_offload_op(b, ggml_mul_mat(ctx, w, ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 64, 32))));
    EXPECT_FALSE(ggml_backend_offload_op(b, ggml_mul_mat(ctx, w, ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 64, 31))));
    ggml_tensor * ids = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 64);
    // 64 rows would pass the limit, so it is the operation that is refused here and not the size.
    EXPECT_FALSE(ggml_backend_offload_op(b, ggml_get_rows(ctx, w, ids)));
    // For MUL_MAT_ID the batch is counted in the third dimension: ne[1] is only 2, below the
    // limit, while ne[2] is 64. The op is set by hand because the table needs no sources for this
    // answer.
    ggml_tensor * node = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 64, 2, 64);
    node->op = GGML_OP_MUL_MAT_ID;
    EXPECT_TRUE(ggml_backend_offload_op(b, node));
    ggml_backend_free(b);
    ggml_free(ctx);
}

} // namespace
