#pragma once

// The one policy for what the tests compare against. A missing oracle (an
// npm package of tests/js, sentencepiece, graphviz, gdb, a data file a
// fixture test makes) fails the test and names what is missing, in CI and
// everywhere else: scripts/install-deps.sh installs them all. Only a limit
// of the machine (a single processor, a lock limit below what a test locks)
// or of the build (a sanitizer that intercepts what a test provokes) may
// skip a test, with GTEST_SKIP and the reason; ctest reports such a test as
// skipped (SKIP_REGULAR_EXPRESSION, tests/CMakeLists.txt), never as passed.
// An oracle that is there but fails is no missing oracle: the failure names
// its command, its status and its standard error (test-process.h).

#include "test-process.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>

// Fails the test, and returns from the function, unless the oracle `what`
// (streamed into the message) is present.
#define LANTERN_ASSERT_ORACLE(present, what) \
    ASSERT_TRUE(present) << "missing oracle: " << what << " (scripts/install-deps.sh installs it)"

namespace lantern_test {

inline bool oracle_file_exists(const std::string & path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

} // namespace lantern_test
