// The v3 assertion's stack dump through the debugger (outside the sanitizer
// run, like the current library's).

#include "test-oracle.h"
#include "test-v3-util.h"

// With the debugger on the search path the report is followed by its stack
// dump, and the process still aborts.
TEST(V3DeathTest, AssertionWithDebuggerStillAborts) {
    const lantern_test::process_result gdb = lantern_test::run_process({ "gdb", "--version" });
    ASSERT_TRUE(gdb.ok()) << gdb;
    EXPECT_DEATH(GGML_V3_ASSERT(false && "with debugger"), "GGML_V3_ASSERT: .*: false && \"with debugger\"");
}
