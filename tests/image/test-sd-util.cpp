// The image stack's logger, progress bar, string and path helpers, UTF
// conversion and information functions.

#include "sd-test-util.h"
#include "util.h"

#include "cpu-count.h"

#include <fstream>
#include <stdexcept>
#include <sys/stat.h>

using namespace SD_NS;
using sd_test::capture_stdout;

namespace {

// Pins down the exact text and return values of the utility functions, with console output
// captured from stdout and compared as strings. Log level, quiet flag and log callback are shared
// by the whole process, so tests that change the level or the quiet flag first create a
// log_level_guard, whose destructor sets level 0 and quiet off on every way out of the test. The
// callback test unregisters its own callback instead. File tests work in a scratch directory.
struct log_level_guard {
    ~log_level_guard() {
        set_sd_log_level(0);
        set_sd_quiet(false);
    }
};

TEST(SdLog, MessageOnlyAboveLevelZeroProgressFromZero) {
    log_level_guard guard;
    const struct {
        int  level;
        bool message;
        bool progress;
    } cases[] = { { -1, false, false }, { 0, false, true }, { 1, true, true } };
    for (const auto & c : cases) {
        set_sd_log_level(c.level);
        // The newline comes before the message and not after it, so a message starts on a fresh
        // line even when a progress bar was drawn last.
        EXPECT_EQ(capture_stdout([] { log_message("hello %d", 7); }), c.message ? "\nhello 7" : "") << c.level;
        EXPECT_EQ(!capture_stdout([] { pretty_progress(1, 2, 0.5f); }).empty(), c.progress) << c.level;
    }
    set_sd_log_level(1);
    // Quiet mutes the bar at a level that would show it, and leaves the level itself as it was.
    set_sd_quiet(true);
    EXPECT_EQ(capture_stdout([] { pretty_progress(1, 2, 0.5f); }), "");
    EXPECT_TRUE(get_sd_log_level());
    set_sd_log_level(-3);
    // The getter tells zero from nonzero, not whether messages appear: -3 reads as true although
    // negative levels print nothing.
    EXPECT_TRUE(get_sd_log_level());
    set_sd_log_level(0);
    EXPECT_FALSE(get_sd_log_level());
}

TEST(SdLog, ProgressBarStrings) {
    log_level_guard guard;
    // The bar has 50 cells. Step 1 of 20 gives 2.5, cut to 2 filled cells, then the head and 47
    // blanks: 2 + 1 + 47 = 50.
    const std::string bar_1_20 = "  |==>" + std::string(47, ' ') + "|";
    const std::string full     = "  |" + std::string(50, '=') + "|";
    const struct {
        int         step, steps;
        float       seconds;
        std::string want;
    } cases[] = {
        { 1, 20, 0.5f, "\r" + bar_1_20 + " 1/20 - 2.00it/s" },
        { 20, 20, 3.0f, "\r" + full + " 20/20 - 3.00s/it\n" },
        { 0, 5, 1.0f, "" },
        { 1, 4, 0.0f, "\r  |" + std::string(12, '=') + ">" + std::string(37, ' ') + "| 1/4 - 0.00it/s" },
        // Position 49 is never drawn as the head.
        { 99, 100, 1.0f, "\r" + full + " 99/100 - 1.00it/s" },
    };
    for (const auto & c : cases) {
        // Up to and including one second per step the rate is it/s (0.5 s gives 2.00), above it
        // s/it. Zero seconds prints 0.00, step 0 prints nothing, and only the last step ends the
        // line.
        EXPECT_EQ(capture_stdout([&] { pretty_progress(c.step, c.steps, c.seconds); }), c.want)
            << c.step << "/" << c.steps;
    }
}

struct captured_line {
    // No case uses level -1, so a callback that never ran cannot pass for one that did.
    int         level = -1;
    std::string text;
    void *      data  = nullptr;
};

void record_line(sd_log_level_t level, const char * text, void * data) {
    auto * c  = (captured_line *) data;
    c->level = level;
    // Assigning to a std::string copies the text, so the record does not depend on the logger's
    // buffer after the callback returns.
    c->text  = text;
}

TEST(SdLog, CallbackLineFormat) {
    captured_line line;
    // The logger keeps a pointer to this local, which is why the callback is cleared at the end of
    // the test.
    sd_set_log_callback(record_line, &line);
    EXPECT_EQ(sd_log_cb_data, &line);
    const struct {
        int         level;
        const char *file;
        std::string want;
    } cases[] = {
        { 0, "a/b/model.cpp", "[DEBUG] model.cpp:12   - x=3\n" },
        { 1, "dir\\win.cpp", "[INFO ] win.cpp:12   - x=3\n" },
        { 2, "plain.cpp", "[WARN ] plain.cpp:12   - x=3\n" },
        { 3, "/abs/x/y.cpp", "[ERROR] y.cpp:12   - x=3\n" },
        { 7, "f.cpp", "[DEBUG] f.cpp:12   - x=3\n" },
    };
    for (const auto & c : cases) {
        log_printf((sd_log_level_t) c.level, c.file, 12, "x=%d", 3);
        EXPECT_EQ(line.text, c.want);
        // The callback receives the level as passed: 7 arrives as 7 although its line carries the
        // DEBUG tag.
        EXPECT_EQ(line.level, c.level);
    }
    // A message longer than the buffer is cut, the line stays terminated.
    log_printf(SD_LOG_INFO, "f.cpp", 1, "%s", std::string(5000, 'x').c_str());
    // The 1023 characters include the tag and file prefix, and with the terminator they make 1024
    // bytes.
    EXPECT_EQ(line.text.size(), 1023u);
    sd_set_log_callback(nullptr, nullptr);
}

TEST(SdStrings, PrefixSuffixJoinTrimFormat) {
    EXPECT_TRUE(starts_with("abc", ""));
    EXPECT_TRUE(starts_with("abc", "ab"));
    EXPECT_FALSE(starts_with("xabc", "ab"));
    EXPECT_TRUE(ends_with("abc", ""));
    EXPECT_TRUE(ends_with("abc", "bc"));
    // The suffix is longer than the text, so the lengths must be compared before any offset is
    // computed.
    EXPECT_FALSE(ends_with("bc", "abc"));
    EXPECT_EQ(path_join("dir/", "f"), "dir/f");
    EXPECT_EQ(path_join("dir\\", "f"), "dir\\f");
    EXPECT_EQ(path_join("dir", "f"), "dir/f");
    // An empty part on either side adds no separator; otherwise "f" would turn into the absolute
    // path "/f".
    EXPECT_EQ(path_join("", "f"), "f");
    EXPECT_EQ(path_join("dir", ""), "dir");
    EXPECT_EQ(trim(" \t\n\v\f\rx y \r\n"), "x y");
    EXPECT_EQ(ltrim("  a "), "a ");
    EXPECT_EQ(rtrim("  a "), "  a");
    // Bytes from 0x80 up are never white space.
    EXPECT_EQ(trim("\xa0x\xa0"), "\xa0x\xa0");
    std::string s = "a.b.c";
    replace_all_chars(s, '.', '/');
    EXPECT_EQ(s, "a/b/c");
    EXPECT_EQ(format("%s-%03d", "n", 7), "n-007");
    // Unlike a log line, the result of format grows with its content.
    EXPECT_EQ(format("%s", std::string(3000, 'q').c_str()).size(), 3000u);
}

TEST(SdStrings, Utf8RoundTripAndErrors) {
    // One character each of one, two, three and four bytes: ten bytes become four code points.
    const std::string text = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";
    const std::u32string cps = utf8_to_utf32(text);
    EXPECT_EQ(cps, (std::u32string{ U'a', 0xe9, 0x20ac, 0x1f600 }));
    EXPECT_EQ(utf32_to_utf8(cps), text);
    EXPECT_EQ(unicode_value_to_utf32(0x263a), std::u32string(1, (char32_t) 0x263a));
    // 0xff can never begin a UTF-8 sequence; 0x110000 on the next line is one past the last
    // Unicode code point.
    EXPECT_THROW(utf8_to_utf32("\xff\xfe"), std::range_error);
    EXPECT_THROW(utf32_to_utf8(std::u32string(1, (char32_t) 0x110000)), std::range_error);
}

TEST(SdFiles, ExistsDirectoryAndCaseInsensitiveLookup) {
    sd_test::scratch_dir dir;
    { std::ofstream(dir.file("MiXed.Pt")) << "x"; }
    mkdir(dir.file("sub").c_str(), 0755);
    EXPECT_TRUE(file_exists(dir.file("MiXed.Pt")));
    EXPECT_FALSE(file_exists(dir.file("sub")));
    EXPECT_TRUE(is_directory(dir.file("sub")));
    EXPECT_FALSE(is_directory(dir.file("MiXed.Pt")));
    EXPECT_FALSE(file_exists(dir.file("none")));
    // The lookup ignores case but returns the name as spelled on disk, which a case-sensitive file
    // system needs for opening it.
    EXPECT_EQ(get_full_path(dir.path, "mixed.pt"), dir.path + "/MiXed.Pt");
    EXPECT_EQ(get_full_path(dir.path, "other.pt"), "");
    EXPECT_EQ(get_full_path(dir.file("missing"), "mixed.pt"), "");
}

// The image stack reports the runtime's count, whose rules are tested with
// the common parameters.
TEST(SdInfo, PhysicalCoresAreTheRuntimesCount) {
    EXPECT_EQ(sd_get_num_physical_cores(), LLAMA_NS::get_num_physical_cores());
    EXPECT_GT(sd_get_num_physical_cores(), 0);
}

TEST(SdInfo, SystemInfoFlagsAndTypeNames) {
    const std::string info = sd_get_system_info();
    const char * names[] = { "BLAS", "SSE3", "AVX", "AVX2", "AVX512", "AVX512_VBMI", "AVX512_VNNI",
                             "FMA", "NEON", "ARM_FMA", "F16C", "FP16_VA", "WASM_SIMD", "VSX" };
    std::string want = "System Info: \n";
    want += "    BLAS = " + std::to_string(ggml_cpu_has_blas()) + "\n";
    EXPECT_EQ(info.rfind(want, 0), 0u) << info;
    // One header line and one for each of the 14 names.
    EXPECT_EQ(sd_test::count_occurrences(info, "\n"), 15);
    size_t pos = 0;
    for (const char * n : names) {
        // The blanks before and the " = " after the name keep "AVX" from matching "AVX2" and "FMA"
        // from matching "ARM_FMA". Searching on from the last hit also checks the order.
        const size_t at = info.find(std::string("    ") + n + " = ", pos);
        ASSERT_NE(at, std::string::npos) << n;
        pos = at + 1;
    }
    // Holds only where the build and the processor provide AVX2.
    EXPECT_NE(info.find("    AVX2 = 1\n"), std::string::npos);
    EXPECT_STREQ(sd_type_name(GGML_TYPE_F16), "f16");
    EXPECT_STREQ(sd_type_name(GGML_TYPE_Q4_0), "q4_0");
    // -1 and GGML_TYPE_COUNT are the nearest values outside the valid range on either side.
    EXPECT_STREQ(sd_type_name(-1), "unknown");
    EXPECT_STREQ(sd_type_name(GGML_TYPE_COUNT), "unknown");
}

} // namespace
