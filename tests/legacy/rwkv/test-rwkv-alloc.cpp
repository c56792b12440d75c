// The loader's allocation of the instance record failing: the call gives a
// null context with the context category's allocation value and its own
// message, not a generic report of what was thrown. The process's operator
// new is replaced here so that one chosen allocation fails.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "rwkv.h"

namespace {

// Allocations still to succeed before one fails; negative: none fails.
std::atomic<long> allocations_before_failure{-1};

void * allocate(size_t size) {
    if (allocations_before_failure.load() >= 0 && allocations_before_failure.fetch_sub(1) == 0) {
        throw std::bad_alloc();
    }
    void * p = malloc(size > 0 ? size : 1);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    return p;
}

}  // namespace

void * operator new(size_t size) {
    return allocate(size);
}
void * operator new[](size_t size) {
    return allocate(size);
}
void operator delete(void * p) noexcept {
    free(p);
}
void operator delete[](void * p) noexcept {
    free(p);
}
void operator delete(void * p, size_t) noexcept {
    free(p);
}
void operator delete[](void * p, size_t) noexcept {
    free(p);
}

TEST(RwkvAlloc, InstanceRecordFailureIsTheContextAllocationValue) {
    rwkv_set_print_errors(nullptr, true);
    testing::internal::CaptureStderr();
    allocations_before_failure = 0;  // the record is the loader's first allocation
    rwkv_context * ctx = rwkv_init_from_file("/nonexistent/model.bin", 1);
    allocations_before_failure = -1;
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ctx, nullptr);
    EXPECT_EQ(rwkv_get_last_error(nullptr), 0x601u);
    EXPECT_NE(printed.find("Failed to allocate instance"), std::string::npos) << printed;
    rwkv_free(ctx);
}

TEST(RwkvAlloc, WithoutTheFailureTheFileIsWhatFails) {
    rwkv_set_print_errors(nullptr, false);
    EXPECT_EQ(rwkv_init_from_file("/nonexistent/model.bin", 1), nullptr);
    EXPECT_EQ(rwkv_get_last_error(nullptr), 0x202u);
}
