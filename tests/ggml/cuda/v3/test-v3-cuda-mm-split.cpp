// The v3 offload's row-sliced driver with weights split over two fake
// devices whose streams run in the adversarial deferred mode (only stream
// order and event waits hold), and the expert products: results equal the
// v3 CPU's products, also when the main device holds the last, partial
// slice of the rows or none of them.

#include "v3-cuda-mm-fixture.h"

V3_CUDA_MM_MACHINE();

namespace {

using namespace v3_cuda_mm;

class V3CudaMmSplit : public V3CudaMm {
  protected:
    void SetUp() override {
        V3CudaMm::SetUp();
        ggml_cuda_fake::set_stream_mode(ggml_cuda_fake::stream_mode::deferred);
    }

    // A weight of `type` split over both devices times ncols columns; the
    // result checked against the CPU, the route and every call's status.
    void split_product(ggml_v3_type type, int64_t ne00, int64_t ne01, int64_t ncols, place src1_at, place dst_at,
                       mul_mat_route route) {
        ggml_v3_tensor * a = filled(type, ne00, ne01);
        ggml_v3_tensor * b = filled(GGML_V3_TYPE_F32, ne00, ncols);
        ggml_v3_tensor * d = ggml_v3_mul_mat(ctx, a, b);
        upload(a, place::split);
        upload(b, src1_at);
        if (dst_at == place::gpu) {
            on_device(d);
        }
        ASSERT_EQ(ggml_v3_cuda_mul_mat_choice(a, b, d), route);
        ggml_cuda_fake::clear_call_log();
        ggml_v3_cuda_set_device(g_main_device_v3);
        ggml_v3_cuda_mul_mat(a, b, d);
        expect_product(result(d), cpu_product(a, b));
        for (const ggml_cuda_fake::call & c : ggml_cuda_fake::call_log()) {
            EXPECT_EQ(c.status, 0) << c.function << " " << c.arg;
        }
    }

    // The devices holding rows of a split weight of `type` and ne01 rows.
    static std::vector<int> holders(ggml_v3_tensor * a) {
        std::vector<int> ids;
        for (int id = 0; id < g_device_count_v3; ++id) {
            int64_t lo = 0;
            int64_t hi = 0;
            ggml_v3_get_row_split(&lo, &hi, a, id);
            if (lo < hi) {
                ids.push_back(id);
            }
        }
        return ids;
    }
};

TEST_F(V3CudaMmSplit, EveryFamilyOverTwoDevicesEqualsTheCpu) {
    struct row {
        const char * what;
        ggml_v3_type type;
        int64_t ne00, ne01, ncols;
        place src1_at, dst_at;
        mul_mat_route route;
    };
    const row rows[] = {
        { "mmvq, activations on the device", GGML_V3_TYPE_Q4_0, 256, 300, 1, place::gpu, place::gpu,
          mul_mat_route::mmvq },
        { "mmvq, activations and result on the host", GGML_V3_TYPE_Q6_K, 512, 300, 1, place::cpu, place::cpu,
          mul_mat_route::mmvq },
        { "mmq, 300 columns in batches of 128", GGML_V3_TYPE_Q4_K, 256, 300, 300, place::gpu, place::gpu,
          mul_mat_route::mmq },
        { "cuBLAS, F32 weight", GGML_V3_TYPE_F32, 64, 300, 40, place::gpu, place::cpu, mul_mat_route::cublas },
        { "cuBLAS, a quantized slice in single precision", GGML_V3_TYPE_Q8_0, 64, 300, 40, place::gpu, place::gpu,
          mul_mat_route::cublas },
        { "dmmv", GGML_V3_TYPE_F16, 64, 300, 1, place::gpu, place::gpu, mul_mat_route::dmmv },
    };
    g_mul_mat_q_v3 = true; // mmq for the 300 columns
    for (const row & r : rows) {
        SCOPED_TRACE(r.what);
        g_mul_mat_q_v3 = r.route == mul_mat_route::mmq;
        split_product(r.type, r.ne00, r.ne01, r.ncols, r.src1_at, r.dst_at, r.route);
    }
}

TEST_F(V3CudaMmSplit, ColumnBatchesRotateOverTheStreams) {
    g_mul_mat_q_v3 = true;
    ggml_v3_tensor * a = filled(GGML_V3_TYPE_Q4_0, 64, 300);
    ggml_v3_tensor * b = filled(GGML_V3_TYPE_F32, 64, 300);
    ggml_v3_tensor * d = ggml_v3_mul_mat(ctx, a, b);
    upload(a, place::split);
    upload(b, place::gpu);
    on_device(d);
    ASSERT_EQ(holders(a).size(), 2u);
    ggml_cuda_fake::clear_call_log();
    ggml_v3_cuda_mul_mat(a, b, d);
    expect_product(result(d), cpu_product(a, b));
    // three batches (128, 128, 44) on each device
    EXPECT_EQ(calls("cudaLaunchKernel", "mul_mat_q<"), 6);
    // the main stream waits for three events of each device, the others
    // for the main device's ready event
    EXPECT_EQ(calls("cudaStreamWaitEvent"), 6 + 5);
}

TEST_F(V3CudaMmSplit, MainDeviceWithTheLastPartialSlice) {
    // device 1 is the main device and holds rows 128 .. 299: its last row
    // tile is partial, and the rows the tile repeats must not reach the next
    // column of the result, which holds device 0's rows
    ggml_v3_cuda_set_main_device(1);
    ASSERT_EQ(g_main_device_v3, 1);
    split_product(GGML_V3_TYPE_Q4_0, 256, 300, 32, place::gpu, place::gpu, mul_mat_route::mmq);
}

TEST_F(V3CudaMmSplit, MainDeviceWithoutRowsStillPreparesTheActivations) {
    // every row on device 1; device 0, the main one, holds src1 and
    // quantizes it for device 1, which waits for it
    set_split(0.0f, 1.0f);
    for (const mul_mat_route route : { mul_mat_route::mmvq, mul_mat_route::mmq }) {
        SCOPED_TRACE(route == mul_mat_route::mmvq ? "mmvq" : "mmq");
        g_mul_mat_q_v3 = route == mul_mat_route::mmq;
        split_product(GGML_V3_TYPE_Q5_1, 128, 96, route == mul_mat_route::mmvq ? 1 : 48, place::gpu, place::gpu,
                      route);
    }
}

TEST_F(V3CudaMmSplit, AllRowsOnTheMainDeviceRecordNoReadyEvent) {
    set_split(1.0f, 0.0f);
    ggml_v3_tensor * a = filled(GGML_V3_TYPE_Q4_1, 64, 40);
    ggml_v3_tensor * b = filled(GGML_V3_TYPE_F32, 64, 1);
    ggml_v3_tensor * d = ggml_v3_mul_mat(ctx, a, b);
    upload(a, place::split);
    upload(b, place::gpu);
    on_device(d);
    ASSERT_EQ(holders(a), std::vector<int>{ 0 });
    ggml_cuda_fake::clear_call_log();
    ggml_v3_cuda_mul_mat(a, b, d);
    expect_product(result(d), cpu_product(a, b));
    EXPECT_EQ(calls("cudaEventRecord"), 0);
}

class V3CudaMmExperts : public V3CudaMm {
  protected:
    // n_as experts of ne01 rows times the columns of b, column j routed to
    // expert ids[j]; the CPU's product of each column with its expert.
    void experts(ggml_v3_type type, const std::vector<int32_t> & ids_values, int n_as, place experts_at,
                 place ids_at, place src1_at, place dst_at) {
        const int64_t ne00 = 256;
        const int64_t ne01 = 24;
        const int64_t ncols = (int64_t) ids_values.size();
        std::vector<ggml_v3_tensor *> as;
        for (int e = 0; e < n_as; ++e) {
            as.push_back(filled(type, ne00, ne01));
        }
        ggml_v3_tensor * ids = ggml_v3_new_tensor_2d(ctx, GGML_V3_TYPE_I32, 1, ncols);
        memcpy(ids->data, ids_values.data(), ncols * sizeof(int32_t));
        ggml_v3_tensor * b = filled(GGML_V3_TYPE_F32, ne00, ncols);
        ggml_v3_tensor * d = ggml_v3_mul_mat_id(ctx, as.data(), n_as, ids, 0, b);
        for (ggml_v3_tensor * a : as) {
            upload(a, experts_at);
        }
        upload(ids, ids_at);
        upload(b, src1_at);
        if (dst_at == place::gpu) {
            on_device(d);
        }

        ggml_v3_cuda_mul_mat_id(ids, b, d);
        const std::vector<float> got = result(d);

        product want;
        for (int64_t j = 0; j < ncols; ++j) {
            ggml_v3_tensor * column = ggml_v3_view_2d(ctx, b, ne00, 1, b->nb[1], j * b->nb[1]);
            const product p = cpu_product(as[ids_values[j]], column);
            want.value.insert(want.value.end(), p.value.begin(), p.value.end());
            want.tolerance.insert(want.tolerance.end(), p.tolerance.begin(), p.tolerance.end());
        }
        expect_product(got, want);
    }
};

TEST_F(V3CudaMmExperts, EachColumnMeetsItsExpert) {
    struct row {
        const char * what;
        ggml_v3_type type;
        std::vector<int32_t> ids;
        place experts_at, ids_at, src1_at, dst_at;
    };
    const row rows[] = {
        // expert 0 one column, expert 1 columns 0 and 2, expert 2 none,
        // expert 3 one
        { "four columns, all on the device", GGML_V3_TYPE_Q4_0, { 1, 0, 1, 3 }, place::gpu, place::cpu, place::gpu,
          place::gpu },
        { "ids on the device, activations and result on the host", GGML_V3_TYPE_Q8_0, { 3, 3, 0, 2, 1 }, place::gpu,
          place::gpu, place::cpu, place::cpu },
        { "one column on the device", GGML_V3_TYPE_Q4_K, { 2 }, place::gpu, place::cpu, place::gpu, place::gpu },
        // the column and the result on the host take the gathered path
        { "one column on the host", GGML_V3_TYPE_Q4_K, { 1 }, place::gpu, place::cpu, place::cpu, place::cpu },
        { "33 columns, eight or nine per expert", GGML_V3_TYPE_Q5_0,
          { 0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3, 0 },
          place::gpu, place::cpu, place::gpu, place::gpu },
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.what);
        experts(r.type, r.ids, 4, r.experts_at, r.ids_at, r.src1_at, r.dst_at);
    }
}

} // namespace
