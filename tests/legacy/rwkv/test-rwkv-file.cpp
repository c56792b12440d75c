// The RWKV file layer: stream round trips, the refusals of the header and
// tensor-header readers with their error codes and exact messages, the size
// rule, and tensors read into a v3 context from files the Python writer
// makes from the byte layout, including truncated and hostile ones.

#include "rwkv-v3-error.h"
#include "rwkv-v3-file.h"
#include "rwkv-walk.h"

#include "test-util.h"

#include <gtest/gtest.h>

#include <ctype.h>

#include <thread>

using namespace lantern_rwkv;

namespace {

// The bytes are produced by shifting, lowest first, so the expected data doesn't depend on the
// byte order of the machine running the tests: 24 becomes 18 00 00 00.
std::vector<uint8_t> le32(std::initializer_list<uint32_t> values) {
    std::vector<uint8_t> out;
    for (uint32_t v : values) {
        for (int i = 0; i < 4; i++) {
            out.push_back((uint8_t) (v >> (8 * i)));
        }
    }
    return out;
}

// Taking the first part by value lets calls nest and leaves a named vector passed as `a`
// unchanged, which matters where a test reuses one header or payload in several records.
std::vector<uint8_t> concat(std::vector<uint8_t> a, const std::vector<uint8_t> & b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<uint8_t> bytes_of(const std::string & s) {
    return std::vector<uint8_t>(s.begin(), s.end());
}

// A real file (so that its size can be known) holding `bytes`, at offset 0.
class temp_file {
public:
    // The rewind does two jobs: it puts the position at 0 for the reader under test, and it is the
    // repositioning that C requires between writing and reading on the same update stream. With no
    // bytes given the file is simply empty and ready to be written.
    explicit temp_file(const std::vector<uint8_t> & bytes = {}) : f_(tmpfile()) {
        EXPECT_NE(f_, nullptr);
        if (!bytes.empty()) {
            EXPECT_EQ(fwrite(bytes.data(), 1, bytes.size(), f_), bytes.size());
        }
        rewind(f_);
    }
    ~temp_file() { fclose(f_); }
    // The destructor closes the stream, so a copy would close the same FILE twice.
    temp_file(const temp_file &) = delete;
    temp_file & operator=(const temp_file &) = delete;
    FILE * get() const { return f_; }
    // Reads the whole file from its start and then puts the position back, so a test can look at
    // the bytes between two writes and the second write still lands after the first. The closing
    // fseek is also what allows writing again after the reads.
    std::vector<uint8_t> contents() const {
        fflush(f_);
        std::vector<uint8_t> out;
        const long at = ftell(f_);
        rewind(f_);
        int c;
        while ((c = fgetc(f_)) != EOF) {
            out.push_back((uint8_t) c);
        }
        fseek(f_, at, SEEK_SET);
        return out;
    }

private:
    FILE * f_;
};

// Starts with a clean thread error state and captures what failures print.
class error_capture {
public:
    // Resets both globals, so a test that wants the printing off must clear the flag after
    // constructing this object. GoogleTest allows one stderr capture at a time, so two of these
    // must not overlap.
    error_capture() {
        global_last_error = RWKV_ERROR_NONE;
        global_print_errors = true;
        testing::internal::CaptureStderr();
    }
    // Fetching the text also ends the capture, which can be done only once. The text is therefore
    // kept for later calls, and anything printed after the first call is not in it.
    std::string printed() {
        if (!done_) {
            text_ = testing::internal::GetCapturedStderr();
            done_ = true;
        }
        return text_;
    }
    // Ends the capture when a test returns early or never asks for the text; a capture left open
    // would make the next CaptureStderr abort.
    ~error_capture() { printed(); }

private:
    bool done_ = false;
    std::string text_;
};

// Whether `line` (without its newline) is a location line's text,
// "<file>.cpp:<line>: <condition>".
bool is_location(const std::string & line) {
    const size_t ext = line.find(".cpp:");
    if (ext == std::string::npos || ext == 0) {
        return false;
    }
    // Skips the five characters of ".cpp:" to reach the line number. For "a.cpp:12: x" the
    // extension is at 1, the digits run from 6 to 8, ": " sits at 8, and the size of 11 exceeds
    // 10, so a condition follows.
    size_t i = ext + 5;
    const size_t digits = i;
    while (i < line.size() && isdigit((unsigned char) line[i])) {
        i++;
    }
    return i > digits && line.compare(i, 2, ": ") == 0 && line.size() > i + 2;
}

// The printout of one failure: the message, then one location line per
// level ("\n<file>:<line>: <condition>\n"); a level's own message may
// stand between them.
void expect_printout(const std::string & printed, const std::string & message, int levels) {
    // Only the start of the printout is compared, so a message can be given as a prefix, and an
    // empty one matches anything and leaves just the count of location lines to check. A failed
    // ASSERT here returns from this helper, not from the test that called it.
    ASSERT_EQ(printed.compare(0, message.size(), message), 0) << printed;
    ASSERT_FALSE(printed.empty());
    EXPECT_EQ(printed.back(), '\n') << printed;
    int n = 0;
    // The scan starts right behind the given message, so the first piece is whatever remains of
    // that message's own line. The check for a preceding newline keeps that remainder from being
    // counted, and the test for a position above 0 guards the look back when the message is empty.
    size_t at = message.size();
    while (at < printed.size()) {
        const size_t end = printed.find('\n', at);
        if (end == std::string::npos) {
            break;
        }
        // A location line follows a newline that ends the message before it.
        if (at > 0 && printed[at - 1] == '\n' && is_location(printed.substr(at, end - at))) {
            n++;
        }
        at = end + 1;
    }
    EXPECT_EQ(n, levels) << printed;
}

// Six 32-bit words, 24 bytes in all: magic, version, vocabulary size, embedding size, layer count
// and data type. The three fixed sizes are the ones the header test expects to read back.
std::vector<uint8_t> file_header(uint32_t version, uint32_t data_type, uint32_t magic = RWKV_FILE_MAGIC) {
    return le32({ magic, version, 50277, 768, 12, data_type });
}

struct v3_context {
    // A null buffer makes the library allocate the `mem` bytes itself, and the final false means
    // tensor data is stored in that same memory. Tensors read into the context are therefore gone
    // once it is freed.
    explicit v3_context(size_t mem) { ctx = ggml_v3_init({ mem, nullptr, false }); }
    ~v3_context() { ggml_v3_free(ctx); }
    struct ggml_v3_context * ctx;
};

// The Python writer's demo file (rwkv_fixture.demo).
std::vector<uint8_t> python_demo() {
    // The script writes to the path it finds in its second argument. Both users check that the
    // returned bytes are not empty before they build a file from them.
    return lantern_test::run_python(
        "import sys\n"
        "sys.path.insert(0, '" RWKV_TESTS_DIR "')\n"
        "import rwkv_fixture\n"
        "open(sys.argv[2], 'wb').write(rwkv_fixture.demo())\n",
        "", 0);
}

}  // namespace

TEST(RwkvStream, RoundTripsLittleEndianItems) {
    error_capture errors;
    temp_file f;
    ASSERT_TRUE(rwkv_fwrite_uint32(f.get(), RWKV_FILE_MAGIC));
    ASSERT_TRUE(rwkv_fwrite_uint32(f.get(), 0xFFFFFFFFu));
    ASSERT_TRUE(rwkv_fwrite_string(f.get(), "blocks.0.ln1.weight"));
    const uint8_t payload[3] = { 1, 0, 255 };
    ASSERT_TRUE(rwkv_fwrite_data(f.get(), payload, sizeof(payload)));

    // The string is written as bare bytes with neither a length nor a terminator, so the total is
    // 4 + 4 + 19 + 3 = 30 bytes. That is why the read below has to be told the length 19.
    const std::vector<uint8_t> expected =
        concat(concat({ 0x66, 0x6D, 0x67, 0x67, 0xFF, 0xFF, 0xFF, 0xFF }, bytes_of("blocks.0.ln1.weight")),
               { 1, 0, 255 });
    EXPECT_EQ(f.contents(), expected);

    rewind(f.get());
    uint32_t a = 0, b = 0;
    // Starts with other text to show that reading replaces the string instead of appending to it.
    std::string key = "previous";
    uint8_t back[3] = {};
    ASSERT_TRUE(rwkv_fread_uint32(f.get(), a));
    ASSERT_TRUE(rwkv_fread_uint32(f.get(), b));
    ASSERT_TRUE(rwkv_fread_string(f.get(), 19, key));
    ASSERT_TRUE(rwkv_fread_data(f.get(), 3, back));
    EXPECT_EQ(a, RWKV_FILE_MAGIC);
    EXPECT_EQ(b, 0xFFFFFFFFu);
    EXPECT_EQ(key, "blocks.0.ln1.weight");
    EXPECT_EQ(std::vector<uint8_t>(back, back + 3), std::vector<uint8_t>(payload, payload + 3));

    // At the end: nothing more to read; none of this reports anything.
    EXPECT_FALSE(rwkv_fread_uint32(f.get(), a));
    EXPECT_EQ(global_last_error, RWKV_ERROR_NONE);
    EXPECT_EQ(errors.printed(), "");
}

// The file holds 8 bytes. Zero-length transfers count as failures in both directions, which the
// record functions inherit: an empty key or empty data makes a whole record fail.
TEST(RwkvStream, ZeroLengthAndOverlongTransfersFail) {
    temp_file f(le32({ 1, 2 }));
    std::string s;
    uint8_t byte = 0;
    EXPECT_FALSE(rwkv_fwrite_string(f.get(), ""));
    EXPECT_FALSE(rwkv_fwrite_data(f.get(), &byte, 0));
    EXPECT_FALSE(rwkv_fread_data(f.get(), 0, &byte));
    EXPECT_FALSE(rwkv_fread_string(f.get(), 0, s));
    // Longer than the rest of the file: refused before any memory is touched
    // or allocated (the buffer is null, the string would be 4 GiB).
    EXPECT_FALSE(rwkv_fread_data(f.get(), 9, nullptr));
    EXPECT_FALSE(rwkv_fread_string(f.get(), 0xFFFFFFFFu, s));
    EXPECT_TRUE(s.empty());
    // None of the refused calls may have moved the position, otherwise the read of all 8 bytes
    // that follows would come up short.
    EXPECT_EQ(ftello(f.get()), 0);
    ASSERT_TRUE(rwkv_fread_string(f.get(), 8, s));
    EXPECT_EQ(s.size(), 8u);
}

TEST(RwkvStream, WritesToAFullDeviceFail) {
    // Linux accepts opening this device but fails every write to it with a "no space" error.
    FILE * full = fopen("/dev/full", "wb");
    ASSERT_NE(full, nullptr);
    // Without buffering each write reaches the device at once. With a buffer these few bytes would
    // be accepted and the failure would surface only at a flush or at fclose. The call has to come
    // before any other operation on the stream.
    setvbuf(full, nullptr, _IONBF, 0);
    error_capture errors;
    EXPECT_FALSE(rwkv_fwrite_uint32(full, 1));
    rwkv_file_header header = { RWKV_FILE_MAGIC, 101, 1, 1, 1, TYPE_FP32 };
    EXPECT_FALSE(rwkv_fwrite_file_header(full, header));
    EXPECT_EQ(global_last_error, (uint32_t) RWKV_ERROR_FILE_WRITE);
    fclose(full);
}

TEST(RwkvTypes, TablesAndNames) {
    const struct {
        const char * name;
        uint32_t type;
    } cases[] = {
        { "FP32", TYPE_FP32 }, { "FP16", TYPE_FP16 },   { "Q4_0", TYPE_Q4_0 }, { "Q4_2", TYPE_Q4_2 },
        { "Q5_1", TYPE_Q5_1 }, { "Q8_0", TYPE_Q8_0 },   { "q8_0", TYPE_COUNT }, { "unknown", TYPE_COUNT },
        { "", TYPE_COUNT },    { "Q8_0 ", TYPE_COUNT },
    };
    // Names must match exactly, including case and trailing blanks; TYPE_COUNT is the answer for
    // anything not found, the word "unknown" included.
    for (const auto & c : cases) {
        EXPECT_EQ(rwkv_type_from_string(c.name), c.type) << c.name;
    }
    EXPECT_STREQ(rwkv_type_to_string[TYPE_COUNT], "unknown");

    const enum ggml_v3_type to_ggml[] = { GGML_V3_TYPE_F32,   GGML_V3_TYPE_F16,   GGML_V3_TYPE_Q4_0,
                                          GGML_V3_TYPE_Q4_1,  GGML_V3_TYPE_COUNT, GGML_V3_TYPE_COUNT,
                                          GGML_V3_TYPE_COUNT, GGML_V3_TYPE_Q5_0,  GGML_V3_TYPE_Q5_1,
                                          GGML_V3_TYPE_Q8_0,  GGML_V3_TYPE_COUNT };
    // The bound is inclusive because the tables have an entry for TYPE_COUNT itself. A new file
    // type needs another entry in `to_ggml`, or this loop runs past its end.
    for (uint32_t t = 0; t <= TYPE_COUNT; t++) {
        EXPECT_EQ(rwkv_type_to_ggml[t], to_ggml[t]) << t;
        if (to_ggml[t] != GGML_V3_TYPE_COUNT) {
            EXPECT_EQ(rwkv_type_from_ggml[to_ggml[t]], t) << t;
        }
    }
    // The two directions are not symmetric for removed formats. Library numbers 4 and 5 still map
    // to file types Q4_2 and Q4_3, while those file types map to GGML_V3_TYPE_COUNT, so only
    // supported types survive a round trip.
    EXPECT_EQ(rwkv_type_from_ggml[4], (uint32_t) TYPE_Q4_2);
    EXPECT_EQ(rwkv_type_from_ggml[5], (uint32_t) TYPE_Q4_3);
    EXPECT_EQ(rwkv_type_from_ggml[GGML_V3_TYPE_Q8_1], (uint32_t) TYPE_COUNT);
    EXPECT_EQ(rwkv_type_from_ggml[GGML_V3_TYPE_Q5_K], (uint32_t) TYPE_COUNT);

    EXPECT_FALSE(rwkv_is_file_version_in_range(99));
    EXPECT_TRUE(rwkv_is_file_version_in_range(100));
    EXPECT_TRUE(rwkv_is_file_version_in_range(101));
    EXPECT_FALSE(rwkv_is_file_version_in_range(102));
}

// Quantized sizes are elements times block bytes divided by 32, multiplied first and truncated at
// the end: 4096 x 4096 in Q4_0 is 16777216 x 18 / 32 = 9437184. A result that doesn't fit gives
// SIZE_MAX instead of wrapping to a small number, as with the largest width and height in FP16.
// The last row, 17179869180 bytes, does fit in a 64-bit size_t and must come out exact.
TEST(RwkvTypes, SizeRule) {
    const struct {
        uint32_t type, width, height;
        size_t bytes;
    } cases[] = {
        { TYPE_Q4_0, 4096, 4096, 9437184 },
        { TYPE_FP16, 2560, 1, 5120 },
        { TYPE_FP32, 3, 5, 60 },
        { TYPE_Q4_1, 64, 2, 80 },
        { TYPE_Q5_0, 32, 3, 66 },
        { TYPE_Q5_1, 32, 1, 24 },
        { TYPE_Q8_0, 96, 1, 102 },
        { TYPE_Q8_0, 40, 1, 42 },  // truncated: 40 x 34 / 32
        { TYPE_Q4_2, 32, 1, 0 },   // removed: no size
        { TYPE_Q8_0, 0xFFFFFFFFu, 0xFFFFFFFFu, SIZE_MAX },
        { TYPE_FP16, 0xFFFFFFFFu, 0xFFFFFFFFu, SIZE_MAX },
        { TYPE_FP32, 0xFFFFFFFFu, 1, (size_t) 0xFFFFFFFFu * 4 },
    };
    for (const auto & c : cases) {
        const rwkv_tensor_header h = { 2, 1, c.type, c.width, c.height };
        EXPECT_EQ(h.size(), c.bytes) << rwkv_type_to_string[c.type] << " " << c.width << "x" << c.height;
    }
    const rwkv_tensor_header vec = { 1, 1, TYPE_FP16, 2560, 7 };
    EXPECT_EQ(vec.size(), 5120u) << "a vector is one row whatever its height field holds";
}

TEST(RwkvFileHeader, RefusalTable) {
    // This text and the next stop after "See " because expect_printout compares a prefix; whatever
    // follows on that line is not checked.
    const std::string removed = "Models in Q4_2 format cannot be loaded anymore because the format was removed.\n"
                                "You need to quantize the model into another format or use an older version of this "
                                "library.\nSee ";
    const std::string old_quant = "The quantized model file in Q4_0 format was created with an old version of this "
                                  "library and can not be loaded anymore.\nYou need to requantize the model or use "
                                  "an older version of this library.\nSee ";
    const struct {
        const char * what;
        std::vector<uint8_t> bytes;
        // Governs only the checks on the quantization format. Q4_2, and Q4_0 in version 100, pass
        // when it is false, but a version outside 100 to 101 or a type above 9 is refused either
        // way.
        bool verify;
        uint32_t error;  // 0: accepted
        std::string message;
    } cases[] = {
        { "FP32 v100", file_header(100, TYPE_FP32), true, 0, "" },
        { "FP16 v101", file_header(101, TYPE_FP16), true, 0, "" },
        { "Q8_0 v101", file_header(101, TYPE_Q8_0), true, 0, "" },
        { "Q4_0 v100 unverified", file_header(100, TYPE_Q4_0), false, 0, "" },
        { "Q4_2 unverified", file_header(101, TYPE_Q4_2), false, 0, "" },
        { "23 bytes", std::vector<uint8_t>(23, 0x66), true, RWKV_ERROR_FILE_READ, "" },
        { "empty", {}, true, RWKV_ERROR_FILE_READ, "" },
        { "bad magic", file_header(101, TYPE_FP32, 0x66676d67), true, RWKV_ERROR_FILE_MAGIC, "" },
        { "version 99", file_header(99, TYPE_FP32), true, RWKV_ERROR_FILE_VERSION, "Unsupported file version 99" },
        { "version 102", file_header(102, TYPE_FP32), false, RWKV_ERROR_FILE_VERSION,
          "Unsupported file version 102" },
        { "type 10", file_header(101, 10), false, RWKV_ERROR_DATA_TYPE, "Model data type out of range (10 > 9)" },
        { "type 0xFFFFFFFF", file_header(101, 0xFFFFFFFFu), true, RWKV_ERROR_DATA_TYPE,
          "Model data type out of range (-1 > 9)" },
        { "Q4_2 verified", file_header(101, TYPE_Q4_2), true, RWKV_ERROR_DATA_TYPE, removed },
        { "Q4_0 v100 verified", file_header(100, TYPE_Q4_0), true, RWKV_ERROR_DATA_TYPE, old_quant },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.what);
        temp_file f(c.bytes);
        // Distinct non-zero values make it visible if a failed read stores anything into `magic`.
        rwkv_file_header h = { 1, 2, 3, 4, 5, 6 };
        // Constructed anew for each case, since error bits add up and would otherwise carry over
        // from the case before.
        error_capture errors;
        const bool ok = rwkv_fread_file_header(f.get(), h, c.verify);
        EXPECT_EQ(ok, c.error == 0);
        EXPECT_EQ(global_last_error, c.error);
        if (ok) {
            EXPECT_EQ(errors.printed(), "");
            EXPECT_EQ(h.magic, RWKV_FILE_MAGIC);
            EXPECT_EQ(h.n_vocab, 50277u);
            EXPECT_EQ(h.n_embed, 768u);
            EXPECT_EQ(h.n_layer, 12u);
            EXPECT_EQ(ftello(f.get()), 24);
        } else {
            expect_printout(errors.printed(), c.message, 1);
            EXPECT_EQ(h.magic, 1u) << "a refused header leaves the output alone";
        }
    }
}

// Error codes are bits that are combined with OR, so the second failure adds to the first instead
// of replacing it. Code that wants the error of one call must reset the state beforehand.
TEST(RwkvFileHeader, PrintFlagAndAccumulation) {
    temp_file bad_version(file_header(7, TYPE_FP32));
    temp_file bad_magic(file_header(101, TYPE_FP32, 0));
    rwkv_file_header h;
    error_capture errors;
    global_print_errors = false;
    EXPECT_FALSE(rwkv_fread_file_header(bad_version.get(), h, true));
    EXPECT_FALSE(rwkv_fread_file_header(bad_magic.get(), h, true));
    EXPECT_EQ(errors.printed(), "");
    EXPECT_EQ(global_last_error, (uint32_t) (RWKV_ERROR_FILE_VERSION | RWKV_ERROR_FILE_MAGIC));
    // The flag outlives the test, and tests that create no error_capture would run with printing
    // still off.
    global_print_errors = true;
}

TEST(RwkvFileHeader, ErrorStateIsPerThread) {
    error_capture errors;
    global_print_errors = false;
    // Both variables start at the opposite of what is expected, so the checks after the join can't
    // pass unless the thread has stored into them.
    uint32_t seen_in_thread = 1;
    bool print_in_thread = false;
    // The parent has already turned printing off, so seeing true inside shows that a new thread
    // gets the defaults, not a copy of its parent's state. The failure provoked inside must in
    // turn leave the parent's error at none. Joining at once means the captured variables are read
    // only after the thread has finished.
    std::thread([&] {
        seen_in_thread = global_last_error;
        print_in_thread = global_print_errors;
        temp_file bad(file_header(101, TYPE_FP32, 0));
        rwkv_file_header h;
        global_print_errors = false;
        EXPECT_FALSE(rwkv_fread_file_header(bad.get(), h, true));
        EXPECT_EQ(global_last_error, (uint32_t) RWKV_ERROR_FILE_MAGIC);
    }).join();
    EXPECT_EQ(seen_in_thread, 0u);
    EXPECT_TRUE(print_in_thread);
    EXPECT_EQ(global_last_error, (uint32_t) RWKV_ERROR_NONE);
    global_print_errors = true;
}

// A vector's header is 16 bytes and a matrix's 20, with the height as fifth word. In the first
// case the trailing 99 must stay unread, leaving the position at 16 and the height at 1. Types 4
// to 6 are within range but refused here without any option to let them through, unlike in the
// file header.
TEST(RwkvTensorHeader, RefusalTable) {
    const struct {
        const char * what;
        std::vector<uint8_t> bytes;
        uint32_t error;
        std::string message;
        uint32_t height;  // when accepted
        long end;         // position after the header
    } cases[] = {
        { "1-D", le32({ 1, 3, TYPE_FP32, 7, 99 }), 0, "", 1, 16 },
        { "2-D", le32({ 2, 3, TYPE_Q5_1, 64, 5 }), 0, "", 5, 20 },
        { "15 bytes", std::vector<uint8_t>(15, 1), RWKV_ERROR_FILE_READ, "", 0, 0 },
        { "2-D without height", le32({ 2, 3, TYPE_FP32, 7 }), RWKV_ERROR_FILE_READ, "", 0, 0 },
        { "0 dimensions", le32({ 0, 3, TYPE_FP32, 7 }), RWKV_ERROR_SHAPE,
          "Tensor has an invalid shape (0 dimensions)", 0, 0 },
        { "3 dimensions", le32({ 3, 3, TYPE_FP32, 7, 1 }), RWKV_ERROR_SHAPE,
          "Tensor has an invalid shape (3 dimensions)", 0, 0 },
        { "type 10", le32({ 1, 3, 10, 7 }), RWKV_ERROR_DATA_TYPE, "Tensor data type out of range (10 > 9)", 0, 0 },
        { "type 4", le32({ 1, 3, TYPE_Q4_1_O, 32 }), RWKV_ERROR_DATA_TYPE,
          "Tensor data type (Q4_1_O) is no longer supported", 0, 0 },
        { "type 5", le32({ 1, 3, TYPE_Q4_2, 32 }), RWKV_ERROR_DATA_TYPE,
          "Tensor data type (Q4_2) is no longer supported", 0, 0 },
        { "type 6", le32({ 2, 3, TYPE_Q4_3, 32, 1 }), RWKV_ERROR_DATA_TYPE,
          "Tensor data type (Q4_3) is no longer supported", 0, 0 },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.what);
        temp_file f(c.bytes);
        rwkv_tensor_header h = {};
        error_capture errors;
        const bool ok = rwkv_fread_tensor_header(f.get(), h);
        EXPECT_EQ(ok, c.error == 0);
        EXPECT_EQ(global_last_error, c.error);
        if (ok) {
            EXPECT_EQ(h.height, c.height);
            EXPECT_EQ(h.key_length, 3u);
            EXPECT_EQ(ftell(f.get()), c.end);
            EXPECT_EQ(errors.printed(), "");
        } else {
            expect_printout(errors.printed(), c.message, 1);
        }
    }
}

// The 42 in the vector's height must not appear in the file, while the matrix's must. The second
// record starts at byte 16, which relies on contents() restoring the write position.
TEST(RwkvTensorHeader, WritesSixteenBytesForVectors) {
    temp_file f;
    const rwkv_tensor_header vec = { 1, 3, TYPE_FP32, 7, 42 };
    ASSERT_TRUE(rwkv_fwrite_tensor_header(f.get(), vec));
    EXPECT_EQ(f.contents(), le32({ 1, 3, TYPE_FP32, 7 }));
    const rwkv_tensor_header mat = { 2, 3, TYPE_FP16, 7, 42 };
    ASSERT_TRUE(rwkv_fwrite_tensor_header(f.get(), mat));
    EXPECT_EQ(f.contents(), le32({ 1, 3, TYPE_FP32, 7, 2, 3, TYPE_FP16, 7, 42 }));
}

TEST(RwkvTensor, RecordRoundTripAndSkip) {
    // Twelve bytes, the exact size of a 3 x 2 FP16 matrix. The pattern gives each byte a different
    // value, from 1 to 78, so shifted or swapped data would be noticed.
    std::vector<uint8_t> data(2 * 3 * 2);
    for (size_t i = 0; i < data.size(); i++) {
        data[i] = (uint8_t) (i * 7 + 1);
    }
    rwkv_tensor written = { { 2, 5, TYPE_FP16, 3, 2 }, "wkv.a", data.data() };
    // A stale height on a vector neither reaches the file nor sizes its data.
    rwkv_tensor vec = { { 1, 1, TYPE_FP32, 1, 9 }, "v", data.data() };
    temp_file f;
    ASSERT_TRUE(rwkv_fwrite_tensor(f.get(), written));
    ASSERT_TRUE(rwkv_fwrite_tensor(f.get(), vec));
    const std::vector<uint8_t> got = f.contents();
    // The matrix takes 20 + 5 + 12 = 37 bytes and the vector 16 + 1 + 4 = 21. Had the stale height
    // of 9 been used, the vector's data alone would be 36 bytes.
    EXPECT_EQ(got.size(), 58u);
    EXPECT_EQ(got, concat(concat(concat(concat(le32({ 2, 5, TYPE_FP16, 3, 2 }), bytes_of("wkv.a")), data),
                                          concat(le32({ 1, 1, TYPE_FP32, 1 }), bytes_of("v"))),
                                   std::vector<uint8_t>(data.begin(), data.begin() + 4)));

    rewind(f.get());
    rwkv_tensor back = {};
    std::vector<uint8_t> buffer(12);
    // The caller supplies the memory, which must hold the size that follows from the record's
    // header; here that is 12 bytes.
    ASSERT_TRUE(rwkv_fread_tensor(f.get(), back, buffer.data()));
    EXPECT_EQ(back.name, "wkv.a");
    EXPECT_EQ(buffer, data);
    // Set to a real pointer first, so that the null check below proves the call cleared it.
    // Reading with a null buffer still fills in header and name, and moves past the data to the
    // next record.
    back.data = buffer.data();
    ASSERT_TRUE(rwkv_fread_tensor(f.get(), back, nullptr));
    EXPECT_EQ(back.name, "v");
    EXPECT_EQ(back.header.height, 1u);
    EXPECT_EQ(back.data, nullptr);
    EXPECT_EQ(ftell(f.get()), 20 + 5 + 12 + 16 + 1 + 4);

    rewind(f.get());
    rwkv_tensor_header h;
    // Skipping passes over the key as well as the data, so the position lands on the next record's
    // header: first 37, then 58.
    ASSERT_TRUE(rwkv_fread_tensor_header_and_skip(f.get(), h));
    EXPECT_EQ(ftell(f.get()), 37);
    ASSERT_TRUE(rwkv_fread_tensor_header_and_skip(f.get(), h));
    EXPECT_EQ(ftell(f.get()), 58);

    // An empty key or no data cannot be written.
    error_capture errors;
    global_print_errors = false;
    rwkv_tensor nameless = { { 1, 0, TYPE_FP32, 1, 1 }, "", data.data() };
    rwkv_tensor empty = { { 1, 1, TYPE_FP32, 0, 1 }, "e", data.data() };
    EXPECT_FALSE(rwkv_fwrite_tensor(f.get(), nameless));
    EXPECT_FALSE(rwkv_fwrite_tensor(f.get(), empty));
    EXPECT_EQ(global_last_error, (uint32_t) RWKV_ERROR_FILE_WRITE);
    global_print_errors = true;
}

TEST(RwkvTensor, TruncatedLastRecordSkipsButDoesNotRead) {
    // The header promises 4 x 4 = 16 bytes of data but only 3 are there, so the file ends at byte
    // 20.
    const std::vector<uint8_t> bytes = concat(concat(le32({ 1, 1, TYPE_FP32, 4 }), bytes_of("t")), { 0, 0, 0 });
    temp_file f(bytes);
    rwkv_tensor_header h;
    ASSERT_TRUE(rwkv_fread_tensor_header_and_skip(f.get(), h));
    // Position 33 lies beyond the end of the file. Seeking there is allowed, so a successful skip
    // is no proof that the data exists.
    EXPECT_EQ(ftell(f.get()), 16 + 1 + 16);

    rewind(f.get());
    rwkv_tensor t = {};
    std::vector<uint8_t> buffer(16);
    error_capture errors;
    EXPECT_FALSE(rwkv_fread_tensor(f.get(), t, buffer.data()));
    EXPECT_EQ(global_last_error, (uint32_t) RWKV_ERROR_FILE_READ);
    // Two location lines are expected, as the failure is reported at two nested levels.
    expect_printout(errors.printed(), "", 2);
}

TEST(RwkvTensor, ReadsThePythonWritersFile) {
    const std::vector<uint8_t> bytes = python_demo();
    ASSERT_FALSE(bytes.empty()) << "no file from the Python fixture writer";
    temp_file f(bytes);
    // Has to outlive `tensors`, whose entries point into this memory.
    v3_context mem(1 << 20);
    rwkv_file_header header;
    std::vector<rwkv_test::walked_tensor> tensors;
    error_capture errors;
    ASSERT_TRUE(rwkv_test::walk_rwkv_file(f.get(), mem.ctx, header, tensors)) << errors.printed();
    EXPECT_EQ(header.version, 100u);
    EXPECT_EQ(header.n_vocab, 3u);
    EXPECT_EQ(header.n_embed, 4u);
    EXPECT_EQ(header.n_layer, 1u);
    EXPECT_EQ(header.data_type, (uint32_t) TYPE_FP16);
    // Fatal on a mismatch because the loops below index the first three entries directly.
    ASSERT_EQ(tensors.size(), 3u);

    const struct {
        const char * name;
        enum ggml_v3_type type;
        int64_t ne0, ne1;
        int dims;
    } expected[] = {
        { "vec", GGML_V3_TYPE_F32, 5, 1, 1 },
        { "blocks.0.mat16", GGML_V3_TYPE_F16, 4, 3, 2 },
        { "mat32", GGML_V3_TYPE_F32, 3, 2, 2 },
    };
    for (size_t i = 0; i < 3; i++) {
        const ggml_v3_tensor * t = tensors[i].tensor;
        EXPECT_EQ(tensors[i].name, expected[i].name);
        // The name must arrive twice: in the walker's own entry and inside the library's tensor.
        EXPECT_STREQ(t->name, expected[i].name);
        EXPECT_EQ(t->type, expected[i].type);
        EXPECT_EQ(t->ne[0], expected[i].ne0);
        EXPECT_EQ(t->ne[1], expected[i].ne1);
        EXPECT_EQ(ggml_v3_n_dims(t), expected[i].dims);
        // The size rule of the file format and the library's own size must agree, since one
        // describes the bytes in the file and the other the memory they fill.
        EXPECT_EQ(rwkv_nbytes_old(t), ggml_v3_nbytes(t));
    }
    const float * vec = (const float *) tensors[0].tensor->data;
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(vec[i], i * 0.5f - 1.0f);
    }
    // Eighths from 0 to 1.375 are exact in half precision, so the converted values can be compared
    // for equality without a tolerance.
    const ggml_v3_fp16_t * mat16 = (const ggml_v3_fp16_t *) tensors[1].tensor->data;
    for (int i = 0; i < 12; i++) {
        EXPECT_EQ(ggml_v3_fp16_to_fp32(mat16[i]), i / 8.0f);
    }
    const float * mat32 = (const float *) tensors[2].tensor->data;
    for (int i = 0; i < 6; i++) {
        EXPECT_EQ(mat32[i], i * 3.0f + 0.25f);
    }
}

TEST(RwkvTensor, EveryTruncationIsRefused) {
    const std::vector<uint8_t> bytes = python_demo();
    ASSERT_FALSE(bytes.empty()) << "no file from the Python fixture writer";
    // Cutting at a record boundary leaves a shorter valid file.
    const size_t boundaries[] = { 24, 24 + 16 + 3 + 20, 24 + 16 + 3 + 20 + 20 + 14 + 24 };
    error_capture errors;
    // Nearly every length fails, and the printouts are of no interest here.
    global_print_errors = false;
    // Stops one short of the full length, so the end of the last record needs no entry among the
    // boundaries. The listed ones are 24, 24 + 39 = 63 and 63 + 58 = 121; a cut at 24 leaves a
    // header with no tensors, which is accepted. Each length gets a new file and context so that
    // no case depends on the one before.
    for (size_t n = 0; n < bytes.size(); n++) {
        temp_file f(std::vector<uint8_t>(bytes.begin(), bytes.begin() + n));
        v3_context mem(1 << 20);
        rwkv_file_header header;
        std::vector<rwkv_test::walked_tensor> tensors;
        const bool at_boundary = std::find(std::begin(boundaries), std::end(boundaries), n) != std::end(boundaries);
        EXPECT_EQ(rwkv_test::walk_rwkv_file(f.get(), mem.ctx, header, tensors), at_boundary) << n;
    }
    global_print_errors = true;
}

TEST(RwkvTensor, HostileRecordsIntoAContext) {
    // A valid header in front of each record, so that a failure can only come from the record.
    const std::vector<uint8_t> head = file_header(101, TYPE_FP32);
    const struct {
        const char * what;
        std::vector<uint8_t> record;
        // 64 KiB is enough for a small tensor but not for the 0x10000 x 0x10000 FP32 one, which
        // needs 16 GiB. The 1024 x 4 one needs 16 KiB and does fit, so that case gets as far as
        // reading data and fails because only 4 bytes are left.
        size_t mem;
        uint32_t error;
        std::string message;
        // Number of location lines. The bad header alone has two, because the nested header reader
        // reports first and its caller adds its own.
        int levels;
    } cases[] = {
        { "key longer than the file", concat(le32({ 1, 0xFFFFFFFFu, TYPE_FP32, 1 }), bytes_of("abcd")), 1 << 16,
          RWKV_ERROR_FILE_READ, "Failed to read tensor name", 1 },
        { "empty key", concat(le32({ 1, 0, TYPE_FP32, 1 }), { 0, 0, 0, 0 }), 1 << 16, RWKV_ERROR_FILE_READ,
          "Failed to read tensor name", 1 },
        { "bad header", le32({ 3, 1, TYPE_FP32, 1, 1 }), 1 << 16, RWKV_ERROR_SHAPE,
          "Tensor has an invalid shape (3 dimensions)", 2 },
        { "Q4_0 row of 33", concat(concat(le32({ 1, 1, TYPE_Q4_0, 33 }), bytes_of("x")), std::vector<uint8_t>(18, 0)), 1 << 16,
          RWKV_ERROR_DIMENSION, "Tensor x width 33 is not a multiple of 32", 1 },
        { "larger than the context", concat(le32({ 2, 1, TYPE_FP32, 0x10000, 0x10000 }), bytes_of("x")), 1 << 16,
          RWKV_ERROR_ALLOC, "Failed to allocate tensor", 1 },
        { "data beyond the file", concat(le32({ 2, 1, TYPE_FP32, 1024, 4 }), bytes_of("xdata")), 1 << 16,
          RWKV_ERROR_FILE_READ, "Failed to read tensor data from x", 1 },
        { "zero width", concat(le32({ 1, 1, TYPE_FP32, 0 }), bytes_of("x")), 1 << 16, RWKV_ERROR_FILE_READ,
          "Failed to read tensor data from x", 1 },
        { "zero byte in the key", concat(le32({ 1, 6, TYPE_FP32, 1 }), concat(bytes_of("ln0"), { 0, 'b', 'c', 0, 0, 0, 0 })),
          1 << 16, RWKV_ERROR_FILE_READ, "Tensor name has a zero byte at 3", 1 },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.what);
        temp_file f(concat(head, c.record));
        v3_context mem(c.mem);
        // The function under test reads a single record from the current position, so the 24 bytes
        // of the file header are stepped over by hand.
        ASSERT_EQ(fseek(f.get(), 24, SEEK_SET), 0);
        std::string name;
        ggml_v3_tensor * t = nullptr;
        error_capture errors;
        EXPECT_FALSE(rwkv_fread_ggml_v3_tensor(f.get(), mem.ctx, name, t));
        EXPECT_EQ(global_last_error, c.error);
        // The tensor may already have been created in the context when its data turns out to be
        // missing, yet the caller's pointer must stay null after any of these failures.
        EXPECT_EQ(t, nullptr);
        expect_printout(errors.printed(), c.message, c.levels);
        if (c.levels == 2) {
            // The outer level's message must stand on a line of its own between the two location
            // lines. Asking for the text again works because error_capture keeps it.
            EXPECT_NE(errors.printed().find("\nInvalid tensor header\n"), std::string::npos) << errors.printed();
        }
    }
}
