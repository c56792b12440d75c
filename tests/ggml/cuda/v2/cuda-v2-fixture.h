#pragma once

// The machine of the second-generation twins' tests: one fake device. The
// twins' streams and handles live as long as the process, so a program
// that starts them resets the fake once, before its tests.

#include "cuda-fake-control.h"

#include <gtest/gtest.h>

namespace cuda_v2 {

inline void one_fake_device() {
    ggml_cuda_fake::device_config device;
    device.name = "Fake V2";
    ggml_cuda_fake::reset({ device });
}

// An environment that resets the fake to one device, then runs `start`;
// at the end the fake takes back what the twins keep for the process (their
// pools and placed weights), so that the leak check sees none of it.
class OneDevice : public testing::Environment {
  public:
    explicit OneDevice(void (*start)() = nullptr) : start_(start) {}
    void SetUp() override {
        one_fake_device();
        if (start_ != nullptr) {
            start_();
        }
    }
    void TearDown() override {
        testing::internal::CaptureStderr(); // the fake names each buffer it frees
        ggml_cuda_fake::reset({});
        testing::internal::GetCapturedStderr();
    }

  private:
    void (*start_)();
};

} // namespace cuda_v2
