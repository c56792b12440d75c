#pragma once

// What the tests of the third-generation runtimes on a fake device share:
// a model's tensors split into those the offload moved and the rest, the
// poisoning of the host copies the device now serves, and the comparison
// of logits.

#include "v3-cuda-fixture.h"

#include <cmath>
#include <cstring>
#include <set>
#include <vector>

namespace v3_cuda_test {

// Every tensor of `all` is on the GPU with a device copy when it is in
// `moved`, and on the CPU without one otherwise.
template <class Tensors>
void expect_placement(const Tensors & all, const std::set<ggml_v3_tensor *> & moved) {
    for (const auto & kv : all) {
        ggml_v3_tensor * t = kv.second;
        if (moved.count(t) != 0) {
            EXPECT_EQ(t->backend, GGML_V3_BACKEND_GPU) << kv.first;
            ASSERT_NE(t->extra, nullptr) << kv.first;
            EXPECT_NE(device_data(t, 0), nullptr) << kv.first;
        } else {
            EXPECT_EQ(t->backend, GGML_V3_BACKEND_CPU) << kv.first;
            EXPECT_EQ(t->extra, nullptr) << kv.first;
        }
    }
}

// Overwrites the host copies of `moved` with NaN bytes: a product that
// still read them on the CPU would spoil the logits.
inline void poison_host_copies(const std::set<ggml_v3_tensor *> & moved) {
    for (ggml_v3_tensor * t : moved) {
        memset(t->data, 0xff, ggml_v3_nbytes(t));
    }
}

// Largest difference between two logit vectors relative to the largest
// magnitude of `want` (at least 1); infinite when a value of `got` is not
// finite.
inline double relative_error(const std::vector<float> & got, const std::vector<float> & want) {
    if (got.size() != want.size() || want.empty()) {
        return INFINITY;
    }
    double scale = 1.0, err = 0.0;
    for (size_t i = 0; i < want.size(); ++i) {
        if (!std::isfinite(got[i])) {
            return INFINITY;
        }
        scale = std::fmax(scale, std::fabs(want[i]));
        err = std::fmax(err, std::fabs(static_cast<double>(got[i]) - want[i]));
    }
    return err / scale;
}

} // namespace v3_cuda_test
