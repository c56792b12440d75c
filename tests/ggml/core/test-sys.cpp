// Diagnostics: the assertion report, status texts, identifiers, clocks, NUMA
// discovery and the build's feature table.

#include "test-oracle.h"
#include "test-util.h"

#include "ggml-impl.h"

#include <string>

using namespace lantern_test;

// Checks the library's small diagnostic and platform queries against fixed texts and values, then
// its NUMA state and its assertion failures. Most tests stand alone. The NUMA test works on the
// process-wide g_numa and depends on the order of its calls, and the death tests at the end expect
// the process to die with the report on stderr.
TEST(Sys, StatusTexts) {
    EXPECT_STREQ(ggml_status_to_string(GGML_STATUS_SUCCESS), "GGML status: success");
    EXPECT_STREQ(ggml_status_to_string(GGML_STATUS_ABORTED), "GGML status: warning (operation aborted)");
    EXPECT_STREQ(ggml_status_to_string(GGML_STATUS_FAILED), "GGML status: error (operation failed)");
    EXPECT_STREQ(ggml_status_to_string(GGML_STATUS_ALLOC_FAILED), "GGML status: error (failed to allocate memory)");
    // 2 and -3 lie just outside the named statuses at either end, and must reach the fallback
    // text.
    EXPECT_STREQ(ggml_status_to_string((ggml_status) 2), "GGML status: unknown");
    EXPECT_STREQ(ggml_status_to_string((ggml_status) -3), "GGML status: unknown");
}

TEST(Sys, GuidMatches) {
    uint8_t a[16], b[16];
    for (int i = 0; i < 16; i++) {
        // Multiples of 17 run from 0 to 255, so the 16 bytes are distinct and still fit.
        a[i] = b[i] = (uint8_t) (i * 17);
    }
    EXPECT_TRUE(ggml_guid_matches(a, b));
    // One flipped bit in the last byte is noticed only if the comparison covers the full 16 bytes.
    b[15] ^= 1;
    EXPECT_FALSE(ggml_guid_matches(a, b));
}

TEST(Sys, ClocksNeverDecrease) {
    int64_t ms = ggml_time_ms(), us = ggml_time_us();
    for (int i = 0; i < 10000; i++) {
        const int64_t ms2 = ggml_time_ms(), us2 = ggml_time_us();
        // Equal readings are allowed, since a millisecond clock repeats its value many times in a
        // tight loop.
        ASSERT_GE(ms2, ms);
        ASSERT_GE(us2, us);
        ms = ms2;
        us = us2;
    }
    EXPECT_EQ(ggml_cycles_per_ms(), 1000);
    EXPECT_GE(ggml_cycles(), 0);
}

TEST(Sys, FeatureTable) {
    EXPECT_EQ(ggml_cpu_has_avx(), 1);
    EXPECT_EQ(ggml_cpu_has_avx2(), 1);
    EXPECT_EQ(ggml_cpu_has_fma(), 1);
    EXPECT_EQ(ggml_cpu_has_f16c(), 1);
    EXPECT_EQ(ggml_cpu_has_sse3(), 1);
    EXPECT_EQ(ggml_cpu_has_ssse3(), 1);
    // BLAS, CUDA and GPU BLAS only with the CUDA backend built in
    EXPECT_EQ(ggml_cpu_has_blas(), LANTERN_TEST_CUDA_BUILD);
    EXPECT_EQ(ggml_cpu_has_cuda(), LANTERN_TEST_CUDA_BUILD);
    EXPECT_EQ(ggml_cpu_has_gpublas(), LANTERN_TEST_CUDA_BUILD);
    // Unlike the three above, these must answer 0 whether or not the CUDA backend is built in.
    for (int (*q)(void) : { ggml_cpu_has_avx_vnni, ggml_cpu_has_avx512, ggml_cpu_has_avx512_vbmi,
                            ggml_cpu_has_avx512_vnni, ggml_cpu_has_neon, ggml_cpu_has_arm_fma,
                            ggml_cpu_has_metal, ggml_cpu_has_fp16_va, ggml_cpu_has_wasm_simd,
                            ggml_cpu_has_clblast, ggml_cpu_has_vulkan, ggml_cpu_has_kompute,
                            ggml_cpu_has_sycl, ggml_cpu_has_vsx, ggml_cpu_has_matmul_int8 }) {
        EXPECT_EQ(q(), 0);
    }
}

TEST(Sys, FopenIsAPlainOpen) {
    EXPECT_EQ(ggml_fopen("/nonexistent/dir/file", "rb"), nullptr);
    FILE * f = ggml_fopen("/proc/self/status", "rb");
    // Fatal, because fclose must not be given a null pointer.
    ASSERT_NE(f, nullptr);
    fclose(f);
}

// NUMA set up before the first context must survive that context's creation.
TEST(Sys, NumaSurvivesFirstContextAndRefusesSecondInit) {
    ggml_numa_init(GGML_NUMA_STRATEGY_DISTRIBUTE);
    // The counts are copied before ensure_initialized, so a later reset or second discovery would
    // show as a difference.
    const uint32_t nodes = GGML_NS::g_numa.n_nodes;
    const uint32_t cpus = GGML_NS::g_numa.total_cpus;
    EXPECT_GE(cpus, 1u);
    ensure_initialized();
    EXPECT_EQ(GGML_NS::g_numa.n_nodes, nodes);
    EXPECT_EQ(GGML_NS::g_numa.total_cpus, cpus);
    EXPECT_EQ(GGML_NS::g_numa.numa_strategy, GGML_NUMA_STRATEGY_DISTRIBUTE);
    EXPECT_EQ(ggml_is_numa(), nodes > 1);
    // Discovery may find no nodes. The CPU sum and the refused second call are checked only when
    // it found at least one.
    if (nodes >= 1) {
        uint32_t listed = 0;
        for (uint32_t n = 0; n < nodes; n++) {
            listed += GGML_NS::g_numa.nodes[n].n_cpus;
        }
        // Holds only if each CPU is listed under exactly one node.
        EXPECT_EQ(listed, cpus);
        testing::internal::CaptureStderr();
        ggml_numa_init(GGML_NUMA_STRATEGY_ISOLATE);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "ggml_numa_init: NUMA already initialized\n");
        // The refused call must also leave the first strategy in place.
        EXPECT_EQ(GGML_NS::g_numa.numa_strategy, GGML_NUMA_STRATEGY_DISTRIBUTE);
    }
}

TEST(SysDeathTest, AssertionReportsAndAbortsWithoutDebugger) {
    // The pattern accepts any line number, so moving the test does not break it. The plus signs of
    // the expression are escaped to match literally.
    EXPECT_ASSERT_DEATH(GGML_ASSERT(1 + 1 == 3), "GGML_ASSERT: .*test-sys.cpp:[0-9]+: 1 \\+ 1 == 3");
}

// With the debugger on the search path the report is followed by a
// backtrace and the process still aborts.
TEST(SysDeathTest, AssertionWithDebuggerStillAborts) {
    const lantern_test::process_result gdb = lantern_test::run_process({ "gdb", "--version" });
    // The test needs gdb and fails here when it cannot be run.
    ASSERT_TRUE(gdb.ok()) << gdb;
    EXPECT_DEATH(GGML_ASSERT(false && "with debugger"), "GGML_ASSERT: .*: false && \"with debugger\"");
}
