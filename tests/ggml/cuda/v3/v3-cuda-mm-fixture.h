#pragma once

// What the v3 offload's matrix-product tests share: the offload started on
// the two fake devices of v3-cuda-fixture.h (cc 8.6 and cc 7.5),
// operands of a v3 context filled with random values and placed on the
// host, on the main device or split by rows, and the v3 CPU's product of
// the same operands as the oracle: each value is the v3 row kernel's
// vec_dot of the weight row with the activation column converted to the
// weight type's dot-product type, as the v3 CPU's MUL_MAT computes it. The
// GPU quantizes activations to q8_1 and the CPU to q8_0 or q8_K, each with
// steps of up to amax / 127 of the column, and cuBLAS in half precision
// rounds its inputs and result: a value agrees within eight standard
// deviations of the two roundings of its column (|weight row| x step /
// sqrt(6)) plus 0.2 % of the sum of |weight x activation|. A wrong block,
// scale or pairing is off by far more.

#include "ggml-v3-cuda-mm.cuh"
#include "v3-cuda-fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace v3_cuda_mm {

using namespace ggml_v3_cuda;

// The offload starts once per process, on the two devices.
class TwoDeviceOffload : public testing::Environment {
  public:
    void SetUp() override {
        v3_cuda_test::start(v3_cuda_test::two_devices());
        ASSERT_TRUE(ggml_v3_cublas_loaded());
        ASSERT_EQ(g_device_count_v3, 2);
    }
};

#define V3_CUDA_MM_MACHINE()                                       \
    static testing::Environment * const v3_cuda_mm_machine_ = \
        testing::AddGlobalTestEnvironment(new v3_cuda_mm::TwoDeviceOffload)

enum class place { cpu, gpu, split };

// Every test starts with main device 0, both devices at their own compute
// capability, the switch clear, an even split and immediate streams, and
// puts them back.
class V3CudaMm : public testing::Test {
  protected:
    void SetUp() override {
        ggml_v3_init_params params = { size_t(64) << 20, nullptr, false };
        ctx = ggml_v3_init(params);
        ASSERT_NE(ctx, nullptr);
        set_caps(860, 750);
        set_split(0.5f, 0.5f);
        g_mul_mat_q_v3 = false;
        g_main_device_v3 = 0;
        ggml_v3_cuda_set_device(0);
        ggml_cuda_fake::clear_call_log();
    }
    void TearDown() override {
        for (ggml_v3_tensor * t : placed) {
            ggml_v3_cuda_free_data(t);
        }
        ggml_v3_free(ctx);
        ggml_cuda_fake::set_stream_mode(ggml_cuda_fake::stream_mode::immediate);
        set_caps(860, 750);
        g_mul_mat_q_v3 = false;
        g_main_device_v3 = 0;
        ggml_v3_cuda_set_device(0);
        EXPECT_EQ(ggml_cuda_fake::canary_faults(), 0);
    }

    static void set_caps(int cc0, int cc1) {
        g_device_caps_v3[0].cc = cc0;
        g_device_caps_v3[1].cc = cc1;
    }
    static void set_split(float a, float b) {
        const float split[GGML_V3_CUDA_MAX_DEVICES] = { a, b };
        ggml_v3_cuda_set_tensor_split(split);
    }

    // A tensor of random values (normal, stored in its type) on the host.
    ggml_v3_tensor * filled(ggml_v3_type type, int64_t ne0, int64_t ne1, int64_t ne2 = 1, int64_t ne3 = 1) {
        ggml_v3_tensor * t = ggml_v3_new_tensor_4d(ctx, type, ne0, ne1, ne2, ne3);
        std::normal_distribution<float> n(0.0f, 1.0f);
        std::vector<float> row(ne0);
        const ggml_v3_type_traits_t tr = ggml_v3_internal_get_type_traits(type);
        const int64_t nrows = ggml_v3_nrows(t);
        for (int64_t r = 0; r < nrows; ++r) {
            for (float & v : row) {
                v = n(rng);
            }
            char * dst = (char *) t->data + r * t->nb[1];
            if (type == GGML_V3_TYPE_F32) {
                memcpy(dst, row.data(), ne0 * sizeof(float));
            } else {
                tr.from_float(row.data(), dst, (int) ne0);
            }
        }
        return t;
    }

    // Uploads a filled tensor (whole on the main device, or split).
    void upload(ggml_v3_tensor * t, place where) {
        if (where == place::cpu) {
            return;
        }
        t->backend = where == place::split ? GGML_V3_BACKEND_GPU_SPLIT : GGML_V3_BACKEND_GPU;
        ggml_v3_cuda_transform_tensor(t->data, t);
        placed.push_back(t);
    }

    // A view or result node on the device, sharing its source's memory or
    // with memory of its own.
    void on_device(ggml_v3_tensor * t) {
        ggml_v3_cuda_assign_buffers_no_scratch(t);
        if (t->op != GGML_V3_OP_PERMUTE && t->op != GGML_V3_OP_VIEW) {
            placed.push_back(t);
        }
    }

    // dst's values once the main device is done with it.
    static std::vector<float> result(const ggml_v3_tensor * dst) {
        ggml_v3_cuda_set_device(g_main_device_v3);
        EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        std::vector<float> out(ggml_v3_nelements(dst));
        if (dst->backend == GGML_V3_BACKEND_GPU) {
            EXPECT_EQ(cudaMemcpy(out.data(), ggml_v3_cuda_device_data(dst, g_main_device_v3),
                                 out.size() * sizeof(float), cudaMemcpyDeviceToHost),
                      cudaSuccess);
        } else {
            memcpy(out.data(), dst->data, out.size() * sizeof(float));
        }
        return out;
    }

    // The v3 CPU's product of a (weights, rows contiguous) and b (F32,
    // any strides) into a dense F32 result, with each value's tolerance.
    struct product {
        std::vector<float> value;
        std::vector<double> tolerance;
    };
    static product cpu_product(const ggml_v3_tensor * a, const ggml_v3_tensor * b) {
        const ggml_v3_type_traits_t ta = ggml_v3_internal_get_type_traits(a->type);
        const ggml_v3_type_traits_t tv = ggml_v3_internal_get_type_traits(ta.vec_dot_type);
        const int64_t ne00 = a->ne[0], ne01 = a->ne[1];
        const int64_t ne11 = b->ne[1], ne12 = b->ne[2], ne13 = b->ne[3];
        const int64_t r2 = ne12 / a->ne[2], r3 = ne13 / a->ne[3];
        product p;
        p.value.resize(ne01 * ne11 * ne12 * ne13);
        p.tolerance.resize(p.value.size());
        std::vector<float> col(ne00), arow(ne00);
        std::vector<char> colq(ggml_v3_row_size(ta.vec_dot_type, ne00));
        for (int64_t i13 = 0; i13 < ne13; ++i13) {
            for (int64_t i12 = 0; i12 < ne12; ++i12) {
                for (int64_t i11 = 0; i11 < ne11; ++i11) {
                    for (int64_t k = 0; k < ne00; ++k) {
                        col[k] = *(const float *) ((const char *) b->data + k * b->nb[0] + i11 * b->nb[1] +
                                                   i12 * b->nb[2] + i13 * b->nb[3]);
                    }
                    float amax = 0.0f;
                    for (const float v : col) {
                        amax = std::max(amax, std::fabs(v));
                    }
                    if (ta.vec_dot_type == GGML_V3_TYPE_F32) {
                        memcpy(colq.data(), col.data(), ne00 * sizeof(float));
                    } else {
                        tv.from_float(col.data(), colq.data(), (int) ne00);
                    }
                    for (int64_t i01 = 0; i01 < ne01; ++i01) {
                        const char * row = (const char *) a->data + i01 * a->nb[1] + (i12 / r2) * a->nb[2] +
                                           (i13 / r3) * a->nb[3];
                        float s = 0.0f;
                        ta.vec_dot((int) ne00, &s, row, colq.data());
                        if (a->type == GGML_V3_TYPE_F32) {
                            memcpy(arow.data(), row, ne00 * sizeof(float));
                        } else {
                            ta.to_float(row, arow.data(), (int) ne00);
                        }
                        double m = 0.0;
                        double w2 = 0.0;
                        for (int64_t k = 0; k < ne00; ++k) {
                            m += std::fabs((double) arow[k] * col[k]);
                            w2 += (double) arow[k] * arow[k];
                        }
                        const double step = amax / 127.0;
                        const int64_t i = ((i13 * ne12 + i12) * ne11 + i11) * ne01 + i01;
                        p.value[i] = s;
                        p.tolerance[i] = 8.0 * std::sqrt(w2) * step / std::sqrt(6.0) + 2e-3 * m + 1e-4;
                    }
                }
            }
        }
        return p;
    }

    // dst (a MUL_MAT node of a and b, or a result of that shape) equals the
    // v3 CPU's product.
    static void expect_product(const std::vector<float> & got, const product & want) {
        ASSERT_EQ(got.size(), want.value.size());
        int bad = 0;
        for (size_t i = 0; i < got.size() && bad < 8; ++i) {
            const double tol = want.tolerance[i];
            if (!(std::fabs((double) got[i] - want.value[i]) <= tol)) {
                ADD_FAILURE() << "value " << i << ": " << got[i] << " vs the CPU's " << want.value[i] << " (within "
                              << tol << ")";
                ++bad;
            }
        }
    }

    // How many logged calls of `function` have `arg` containing `part`.
    static int calls(const std::string & function, const std::string & part = "") {
        const auto log = ggml_cuda_fake::call_log();
        return (int) std::count_if(log.begin(), log.end(), [&](const ggml_cuda_fake::call & c) {
            return c.function == function && c.arg.find(part) != std::string::npos;
        });
    }

    ggml_v3_context * ctx = nullptr;
    std::vector<ggml_v3_tensor *> placed;
    std::mt19937 rng{ 1234 };
};

} // namespace v3_cuda_mm
