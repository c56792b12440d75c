// The tests' runner of child programs: arguments reach the child as they
// are (spaces, quotes, a shell's special characters), standard output and
// error come back apart, and a failure says what failed: the command, its
// status or signal and its standard error, with "missing oracle" only for a
// program that is not there.

#include "test-process.h"
#include "test-temp-dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

using lantern_test::process_options;
using lantern_test::process_result;
using lantern_test::run_process;

std::string message(const process_result & r) {
    std::ostringstream s;
    s << r;
    return s.str();
}

// Python prints its arguments one a line, and a word on standard error.
const char * k_echo = "import sys\nfor a in sys.argv[1:]: print(a)\nsys.stderr.write('to stderr')\n";

TEST(TestProcess, ArgumentsReachTheChildAsTheyAre) {
    const std::vector<std::string> args = { "a b", "it's", "\"quoted\"", "$HOME", "*", "; rm -rf x", "" };
    std::vector<std::string> argv = { LANTERN_PYTHON, "-c", k_echo };
    argv.insert(argv.end(), args.begin(), args.end());
    const process_result r = run_process(argv);
    ASSERT_TRUE(r.ok()) << r;
    std::string want;
    for (const std::string & a : args) {
        want += a + "\n";
    }
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(r.err, "to stderr");
}

TEST(TestProcess, FolderFileAndEnvironment) {
    const std::string dir = lantern_test::process_temp_dir() + "/a folder";
    ASSERT_TRUE(run_process({ "mkdir", "-p", dir }).ok());
    process_options o;
    o.cwd         = dir;
    o.stdout_path = dir + "/out put.txt";
    o.env         = { "LANTERN_TEST_VALUE=x y", "HOME=/elsewhere" };
    const process_result r =
        run_process({ LANTERN_PYTHON, "-c", "import os; print(os.getcwd(), os.environ['LANTERN_TEST_VALUE'], "
                                            "os.environ['HOME'], sep='|')" },
                    o);
    ASSERT_TRUE(r.ok()) << r;
    EXPECT_EQ(r.out, "");
    std::ifstream f(o.stdout_path);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()),
              dir + "|x y|/elsewhere\n");
}

TEST(TestProcess, AFailureNamesTheCommandItsStatusAndItsStandardError) {
    const process_result r =
        run_process({ LANTERN_PYTHON, "-c", "import sys; sys.stderr.write('No module named numpy'); sys.exit(3)",
                      "one arg" });
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.status, 3);
    const std::string m = message(r);
    EXPECT_NE(m.find(std::string("`") + LANTERN_PYTHON + " -c "), std::string::npos) << m;
    EXPECT_NE(m.find(" 'one arg'` exited with status 3; its standard error:\nNo module named numpy"),
              std::string::npos)
        << m;
    EXPECT_EQ(m.find("missing oracle"), std::string::npos) << m;
}

TEST(TestProcess, ASignalIsNamed) {
    const process_result r = run_process({ "sh", "-c", "kill -KILL $$" });
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.term_signal, 9);
    EXPECT_NE(message(r).find("` was ended by signal 9 (Killed); its standard error was empty"), std::string::npos)
        << message(r);
}

TEST(TestProcess, OnlyAnAbsentProgramIsAMissingOracle) {
    const process_result absent = run_process({ "lantern-no-such-oracle", "x" });
    EXPECT_FALSE(absent.ok());
    EXPECT_EQ(message(absent),
              "missing oracle: lantern-no-such-oracle is not on the search path (scripts/install-deps.sh installs it)");
    const process_result no_file = run_process({ "/nonexistent/tool" });
    EXPECT_FALSE(no_file.ok());
    EXPECT_EQ(message(no_file), "`/nonexistent/tool` could not start: No such file or directory");
}

// A long report keeps its end, where the reason stands.
TEST(TestProcess, ALongStandardErrorKeepsItsEnd) {
    const process_result r =
        run_process({ LANTERN_PYTHON, "-c", "import sys; sys.stderr.write('x' * 100000 + 'the reason'); sys.exit(1)" });
    const std::string m = message(r);
    EXPECT_LT(m.size(), 9000u);
    EXPECT_NE(m.find("its standard error ends:\n"), std::string::npos);
    EXPECT_EQ(m.substr(m.size() - 10), "the reason");
}

} // namespace
