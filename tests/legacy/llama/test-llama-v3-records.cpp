// The third generation's small records: its log (stack and heap formatting,
// the callback switch), the fixed special ids of both generations, and the
// two state sinks (memory and file, with a full device).

#include "llama-v2.h"
#include "llama-v3-log.h"
#include "llama-v3-state-writers.h"
#include "llama-v3.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

using namespace legacy_llama;

namespace {

// Passed to the log as its user pointer, so each test collects lines in an object of its own.
struct seen {
    std::vector<std::pair<int, std::string>> lines;
};

void record(llama_v3_log_level level, const char * text, void * user) {
    ((seen *) user)->lines.emplace_back((int) level, text);
}

TEST(LlamaV3Records, LogFormatsOnTheStackAndOnTheHeap) {
    seen s;
    llama_v3_log_set(record, &s);
    // With its newline the first message is 127 characters, 128 bytes with the terminator; the
    // second needs 129. The pair thus sits on either side of 128 bytes.
    const std::string t127(126, 'a'), t128(127, 'b');
    llama_v3_log_info("%s\n", t127.c_str());  // 127 characters
    llama_v3_log_warn("%s\n", t128.c_str());  // 128 characters
    llama_v3_log(LLAMA_V3_LOG_LEVEL_ERROR, "%d %s", 42, std::string(5000, 'c').c_str());
    ASSERT_EQ(s.lines.size(), 3u);
    EXPECT_EQ(s.lines[0], std::make_pair((int) LLAMA_V3_LOG_LEVEL_INFO, t127 + "\n"));
    EXPECT_EQ(s.lines[1], std::make_pair((int) LLAMA_V3_LOG_LEVEL_WARN, t128 + "\n"));
    EXPECT_EQ(s.lines[2], std::make_pair((int) LLAMA_V3_LOG_LEVEL_ERROR, "42 " + std::string(5000, 'c')));

    // a null callback goes back to standard error
    llama_v3_log_set(nullptr, &s);
    // The capture starts after the switch. The count checked at the end stays at 3, so the earlier
    // callback no longer runs, although &s was passed along with the null.
    testing::internal::CaptureStderr();
    llama_v3_log_info("to %s\n", "stderr");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "to stderr\n");
    EXPECT_EQ(s.lines.size(), 3u);
}

TEST(LlamaV3Records, SpecialIds) {
    EXPECT_EQ(llama_v3_token_bos(), 1);
    EXPECT_EQ(llama_v3_token_eos(), 2);
    EXPECT_EQ(llama_v3_token_nl(), 13);
    EXPECT_EQ(llama_v2_token_bos(), 1);
    EXPECT_EQ(llama_v2_token_eos(), 2);
    EXPECT_EQ(llama_v2_token_nl(), 13);
}

TEST(LlamaV3Records, SinksCountWhatTheyWrite) {
    const std::vector<uint8_t> src = { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15 };
    // The memory sink gets a bare pointer and no size, so the caller must provide enough room. The
    // filler shows whether it wrote past its 15 bytes.
    std::vector<uint8_t> buf(32, 0xEE);
    llama_v3_data_buffer_context mem(buf.data());
    char path[] = "/tmp/lantern-v3-state-XXXXXX";
    // mkstemp fills in the name and creates the file. Only the name is needed, so the descriptor
    // is closed and the path opened again.
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    {
        // The inner block ends the life of f before the file is read back, so no bytes are still
        // waiting in its stream buffer.
        llama_v3_file f(path, "wb", generation::v3);
        llama_v3_data_file_context file(&f);
        for (llama_v3_data_context * sink : { (llama_v3_data_context *) &mem, (llama_v3_data_context *) &file }) {
            // Writes of 10, 0 and 5 bytes: the empty one must add nothing, which leaves 15 for
            // both sinks.
            sink->write(src.data(), 10);
            sink->write(src.data(), 0);
            sink->write(src.data() + 10, 5);
            EXPECT_EQ(sink->get_size_written(), 15u);
        }
        EXPECT_EQ(mem.ptr, buf.data() + 15);
    }
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 15), src);
    EXPECT_EQ(buf[15], 0xEE);
    llama_v3_file back(path, "rb", generation::v3);
    // Sized from the file itself, so surplus bytes would fail the comparison as well as missing
    // ones.
    std::vector<uint8_t> written(back.size);
    back.read_raw(written.data(), written.size());
    EXPECT_EQ(written, src);
    unlink(path);
}

TEST(LlamaV3Records, AFullDeviceIsAWriteError) {
    // On Linux this device opens normally and fails every write for lack of space, so the error
    // comes from the write and not from the open.
    llama_v3_file f("/dev/full", "wb", generation::v3);
    llama_v3_data_file_context file(&f);
    // larger than the stream's buffer, so the block reaches the device
    const std::vector<uint8_t> block(1 << 20, 7);
    try {
        file.write(block.data(), block.size());
        FAIL() << "wrote to a full device";
    } catch (const std::runtime_error & e) {
        EXPECT_STREQ(e.what(), "write error: No space left on device");
    }
    // The count covers successful writes only; the failed block adds nothing.
    EXPECT_EQ(file.get_size_written(), 0u);
}

} // namespace
