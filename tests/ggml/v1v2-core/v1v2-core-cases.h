#pragma once

// Checks of the context table, a block matrix's strides and the pool listing
// that the second and first generations pass alike, each called from its own
// core test with its own numbers (the shared cores, ggml/v1v2-core, hold
// both tables).

#include "v1v2-generations.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace lantern_test {

// The table refuses the sixty-fifth context and gives back the lowest free
// slot; a pool the system cannot give yields no context and leaves the
// first slot free for the next init.
template <class G> void expect_context_table(const void * first_slot) {
    std::vector<typename G::context *> held;
    while (typename G::context * c = G::init(16).release()) {
        held.push_back(c);
    }
    EXPECT_LE(held.size(), 64u);
    ASSERT_GE(held.size(), 3u);
    EXPECT_EQ(G::init(16).release(), nullptr);
    typename G::context * second = held[1];
    typename G::context * third  = held[2];
    G::free(third);
    G::free(second);
    EXPECT_EQ(G::init(16).release(), second);
    EXPECT_EQ(G::init(16).release(), third);
    for (typename G::context * c : held) {
        G::free(c);
    }
    // a handle that is in no slot changes nothing
    G::free(nullptr);

    EXPECT_EQ(G::init((size_t) 1 << 62), nullptr);
    EXPECT_EQ(G::init(SIZE_MAX), nullptr);
    typename G::owned after = G::init(1024);
    EXPECT_EQ((const void *) after.get(), first_slot);
}

// A Q4_0 matrix of 64 x 3: two 20-byte blocks a row in both generations.
template <class G> void expect_q4_0_matrix(const typename G::tensor * q) {
    EXPECT_EQ(q->nb[0], 20u);
    EXPECT_EQ(q->nb[1], 40u);
    EXPECT_EQ(q->nb[2], 120u);
    EXPECT_EQ(G::nbytes(q), 120u);
}

// The listing of a pool with one tensor of four floats: its object at 32
// bytes, its record and data `size` bytes long.
template <class G> void expect_objects_listing(const std::string & prefix, size_t size) {
    typename G::owned ctx = G::init(4096);
    G::new_tensor(ctx.get(), false, { 4 });
    testing::internal::CaptureStdout();
    G::print_objects(ctx.get());
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(prefix + "_print_objects: objects in context"), std::string::npos) << out;
    EXPECT_NE(out.find(" - " + prefix + "_object: offset = 32, size = " + std::to_string(size) + ", next = (nil)"),
              std::string::npos) << out;
    EXPECT_NE(out.find(prefix + "_print_objects: --- end ---"), std::string::npos) << out;
}

} // namespace lantern_test
