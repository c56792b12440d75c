// Both quantizers: their refusals (target types, inputs,
// widths that are not whole blocks, an output that is the input, a full
// disk) leave no output file; its outputs read to the end with an
// independent reader, keep the embedding and the head byte for byte and
// load and evaluate in the runtime close to the numpy pass.

#include "rwkv.h"

#include "rwkv-model-fixture.h"
#include "test-temp-dir.h"

#include <gtest/gtest.h>

#include <math.h>
#include <sys/stat.h>

using namespace rwkv_test;

namespace {

// Runs each quantizer on small model files at temporary paths and judges what it leaves on disk.
// Successful runs report the input, quantize it to one target after another, compare the reports
// through expect_quantized, then load the output and measure its logits against the unquantized
// numpy result. Refusal runs feed in altered files and look at the return value, the captured
// message and whether an output exists. Output streams are captured around each quantizer call and
// must be released before the same stream is captured again. E and F are multiples of 32 so that
// matrix rows fill whole blocks.
constexpr uint32_t V = 12, E = 32, F = 64, L = 2;

const weights & model_weights() {
    static const weights w = random_weights(V, E, F, L, 5);
    return w;
}

// The name depends on the input alone, so targets written from the same input share one path; the
// loops unlink it after each target.
std::string out_path(const temp_file & in) {
    return in.path + ".out";
}

// Splits a report line into its words.
std::vector<std::string> words(const std::string & line) {
    std::vector<std::string> out;
    std::istringstream in(line);
    for (std::string w; in >> w;) {
        out.push_back(w);
    }
    return out;
}

// The fourth word of a report line is "1" for what does not count as a matrix; the embedding and
// the head are excluded by name because the quantizers copy them.
bool is_matrix(const std::string & key, const std::vector<std::string> & w) {
    return w[3] != "1" && key != "emb.weight" && key != "head.weight";
}

// The reports of an input and its quantized output: the header with the
// output's version and type, every matrix of the target type, everything
// else byte for byte the same.
void expect_quantized(const std::vector<std::string> & before, const std::vector<std::string> & after,
                      uint32_t version, uint32_t number) {
    ASSERT_EQ(after.size(), before.size()) << "the output does not read to its end";
    const std::vector<std::string> hb = words(before[0]), ha = words(after[0]);
    EXPECT_EQ(ha[2], std::to_string(version));
    EXPECT_EQ(ha[6], std::to_string(number));
    // The version is word 2 and the type word 6; everything from word 3 up to the last word has to
    // stay as it was.
    EXPECT_EQ(std::vector<std::string>(ha.begin() + 3, ha.end() - 1),
              std::vector<std::string>(hb.begin() + 3, hb.end() - 1));
    for (size_t i = 1; i < before.size(); i++) {
        const std::vector<std::string> b = words(before[i]), a = words(after[i]);
        ASSERT_EQ(a[0], b[0]);
        if (is_matrix(b[0], b)) {
            // Only the type of a matrix is checked here, since its data is expected to change; how
            // close the values are is judged from the logits later.
            EXPECT_EQ(a[1], std::to_string(number)) << a[0];
        } else {
            EXPECT_EQ(a, b) << "copied unchanged";
        }
    }
}

}  // namespace

TEST(RwkvQuantize, OutputsReadLoadAndEvaluate) {
    const weights & w = model_weights();
    const std::vector<uint32_t> tokens = { 1, 4, 9 };
    const std::vector<float> want = reference(w, tokens);
    ASSERT_EQ(want.size(), tokens.size() * V + w.state_len()) << "no whole answer from rwkv_reference.py";
    // max_rel_l2 bounds the relative distance of the logits from the unquantized ones; more bits
    // per weight get a tighter bound, from 0.3 for Q4_0 to 0.05 for Q8_0.
    const struct {
        const char * type;
        uint32_t number;
        float max_rel_l2;
    } targets[] = { { "Q4_0", 2, 0.3f }, { "Q4_1", 3, 0.2f }, { "Q5_0", 7, 0.2f }, { "Q5_1", 8, 0.1f },
                    { "Q8_0", 9, 0.05f } };
    for (uint32_t in_type : { 0u, 1u }) {
        // The input is version 100 with FP32 or FP16 matrices, and the output is expected as
        // version 101.
        temp_file in(model_bytes(w, 100, in_type));
        const std::vector<std::string> before = file_report(in.path);
        // One header line, 3 tensors before the layers, 18 for each layer and 3 after them: 43
        // lines for two layers.
        ASSERT_EQ(before.size(), 3 + 18 * L + 3 + 1u) << "no whole report from rwkv_read.py";
        for (const auto & t : targets) {
            const std::string out = out_path(in);
            testing::internal::CaptureStderr();
            const bool ok = rwkv_quantize_model_file(in.path.c_str(), out.c_str(), t.type);
            const std::string log = testing::internal::GetCapturedStderr();
            ASSERT_TRUE(ok) << t.type << "\n" << log;
            EXPECT_NE(log.find("quantizing... "), std::string::npos);
            {
                SCOPED_TRACE(t.type);
                expect_quantized(before, file_report(out), 101, t.number);
            }
            rwkv_context * ctx = rwkv_init_from_file(out.c_str(), 1);
            ASSERT_NE(ctx, nullptr) << t.type;
            std::vector<float> state(w.state_len()), logits(V);
            ASSERT_TRUE(rwkv_eval_sequence(ctx, 1, tokens.data(), tokens.size(), nullptr, state.data(), logits.data()));
            rwkv_free(ctx);
            // The sequence call leaves the logits of the last of three tokens, which are row 2 of
            // the reference and start at want[24].
            EXPECT_LT(rel_l2(logits.data(), &want[2 * V], V), t.max_rel_l2) << t.type << " from type " << in_type;
            unlink(out.c_str());
        }
    }
}

TEST(RwkvQuantize, Refusals) {
    temp_file good(model_bytes(model_weights(), 101, 0));
    temp_file narrow(model_bytes(random_weights(V, 8, 16, 1, 2), 101, 1));
    // The edit sets header field 5, the data type, to 2, so the file claims to be Q4_0 already.
    temp_file quantized(model_bytes(model_weights(), 101, 0, "header 5 2"));
    // The value field is the expected error code and message a part of the log. Names are matched
    // by case, so "q4_0" is refused as unknown even though "Q4_0" is a target.
    const struct {
        const temp_file * in;
        const char * type;
        uint32_t value;
        const char * message;
    } cases[] = {
        { &good, "Q4_2", 0x108, "Unsupported output data type (Q4_2)" },
        { &good, "FP16", 0x108, "Unsupported output data type (FP16)" },
        { &good, "q4_0", 0x108, "Unsupported output data type (unknown)" },
        { &good, "Q4_1_O", 0x108, "Unsupported output data type (Q4_1_O)" },
        { &quantized, "Q8_0", 0x200, "Unsupported input data type (Q4_0); needs to be FP32 or FP16" },
        { &narrow, "Q5_1", 0x10b, "Tensor blocks.0.att.key.weight width 8 is not a multiple of 32" },
    };
    for (const auto & c : cases) {
        const std::string out = out_path(*c.in);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(rwkv_quantize_model_file(c.in->path.c_str(), out.c_str(), c.type));
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(rwkv_get_last_error(nullptr), c.value) << c.type;
        EXPECT_NE(log.find(c.message), std::string::npos) << log;
        EXPECT_FALSE(file_exists(out)) << "no output file";
    }
    // An input that cannot be opened has to be noticed before the output is created, so this path
    // must stay absent.
    const std::string never = lantern_test::process_temp_dir() + "/never-written.bin";
    testing::internal::CaptureStderr();
    EXPECT_FALSE(rwkv_quantize_model_file("/nonexistent/in.bin", never.c_str(), "Q8_0"));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Failed to open /nonexistent/in.bin for reading"),
              std::string::npos);
    EXPECT_EQ(rwkv_get_last_error(nullptr), 0x202u);
    EXPECT_FALSE(file_exists(never));
}

// An output that is the input, under its own name or through a link, is
// refused before anything is written; a full disk fails the run.
TEST(RwkvQuantize, OutputIsNotTheInput) {
    temp_file in(model_bytes(model_weights(), 101, 0));
    const std::vector<uint8_t> original = file_bytes(in.path);
    // A hard link is a second name for the same file and a symbolic link leads to it, so a
    // comparison of path strings would miss both.
    const std::string hard = in.path + ".hard", soft = in.path + ".soft";
    ASSERT_EQ(link(in.path.c_str(), hard.c_str()), 0);
    ASSERT_EQ(symlink(in.path.c_str(), soft.c_str()), 0);
    for (const std::string & out : { in.path, hard, soft }) {
        testing::internal::CaptureStderr();
        EXPECT_FALSE(rwkv_quantize_model_file(in.path.c_str(), out.c_str(), "Q4_0")) << out;
        EXPECT_NE(testing::internal::GetCapturedStderr().find("is the input file"), std::string::npos);
        EXPECT_EQ(rwkv_get_last_error(nullptr), 0x202u);
        // Opening the output for writing could truncate the input, so the bytes are compared after
        // each refusal.
        EXPECT_EQ(file_bytes(in.path), original) << "the input is intact";
    }
    unlink(hard.c_str());
    unlink(soft.c_str());

    testing::internal::CaptureStderr();
    // /dev/full can be opened, but writes to it fail for lack of space, which puts the error after
    // a successful open.
    EXPECT_FALSE(rwkv_quantize_model_file(in.path.c_str(), "/dev/full", "Q4_0"));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Failed to write"), std::string::npos);
    // Only the low byte of the code is compared; the higher bits are left open.
    EXPECT_EQ(rwkv_get_last_error(nullptr) & 0xFF, 0x5u);
    struct stat st;
    // Cleaning up after the failed run must not delete or replace a path that is not a regular
    // file.
    ASSERT_EQ(stat("/dev/full", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode)) << "the device stays a device";

    // A last record that declares far more data than the file holds is
    // refused by its size before any buffer is sized by it (the 130 GB
    // buffer this asked for could be granted under overcommit).
    {
        std::vector<uint8_t> bytes = model_bytes(model_weights(), 101, 0);
        const std::string key = "blocks.0.att.huge.weight";
        // The words are dimension count, key length, type, width and height. As FP32 that declares
        // 32 * 894500928 * 4 bytes, about 114 billion, of which 64 are present.
        for (uint32_t v : { 2u, (uint32_t) key.size(), 0u, 32u, 894500928u }) {
            for (int b = 0; b < 4; b++) {
                bytes.push_back((uint8_t) (v >> (8 * b)));
            }
        }
        bytes.insert(bytes.end(), key.begin(), key.end());
        bytes.resize(bytes.size() + 64);
        temp_file huge(bytes);
        const std::string huge_out = out_path(huge);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(rwkv_quantize_model_file(huge.path.c_str(), huge_out.c_str(), "Q4_0"));
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find("Tensor data of blocks.0.att.huge.weight runs past the end of the file"), std::string::npos)
            << log;
        EXPECT_EQ(rwkv_get_last_error(nullptr), 0x20du);
        EXPECT_FALSE(file_exists(huge_out));
    }

    // A failure half-way through (a record cut short) leaves no file.
    temp_file cut(model_bytes(model_weights(), 101, 0, "cut 10"));
    const std::string out = out_path(cut);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(rwkv_quantize_model_file(cut.path.c_str(), out.c_str(), "Q4_0"));
    testing::internal::GetCapturedStderr();
    // Ten bytes are missing from the end, so the failure comes after earlier records were handled,
    // and a partial output must not remain.
    EXPECT_FALSE(file_exists(out));
}

// A file of a header alone gives a header alone, and the summary's
// histogram prints zeros for no quantized value.
TEST(RwkvQuantize, HeaderOnlyInput) {
    std::vector<uint8_t> bytes = model_bytes(model_weights(), 100, 1);
    // The header is six 4-byte words, so 24 bytes keep it and drop all records.
    bytes.resize(24);
    temp_file in(bytes);
    const std::string out = out_path(in);
    testing::internal::CaptureStderr();
    ASSERT_TRUE(rwkv_quantize_model_file(in.path.c_str(), out.c_str(), "Q5_0"));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("hist: 0.000 0.000 0.000 0.000 0.000 0.000 0.000 0.000 0.000 0.000 0.000 0.000 0.000 0.000 "
                       "0.000 0.000 \n"),
              std::string::npos)
        << log;
    // With no values counted, a histogram share would be 0 / 0 unless that case is handled.
    EXPECT_EQ(log.find("nan"), std::string::npos) << log;
    const std::vector<uint8_t> written = file_bytes(out);
    ASSERT_EQ(written.size(), 24u);
    std::vector<uint8_t> want = bytes;
    // Version and type are little-endian words at bytes 4 and 20, and both values fit in the low
    // byte: 100 becomes 101 and 1 becomes 7.
    want[4] = 101;
    want[20] = 7;
    EXPECT_EQ(written, want) << "only the version and the type change";
    unlink(out.c_str());
    EXPECT_NE(std::string(rwkv_get_system_info_string()).find("AVX2=1 "), std::string::npos);
}

// The second-generation quantizer: its outputs keep version 100, read to
// the end with the older block sizes, keep the embedding and the head and
// load in the second-generation runtime close to the numpy pass.
TEST(RwkvV2Quantize, OutputsReadLoadAndEvaluate) {
    const weights & w = model_weights();
    const std::vector<uint32_t> tokens = { 1, 4, 9 };
    const std::vector<float> want = reference(w, tokens);
    ASSERT_EQ(want.size(), tokens.size() * V + w.state_len()) << "no whole answer from rwkv_reference.py";
    // Q4_2, number 5, is a target here although the third-generation quantizer refuses it.
    const struct {
        const char * format;
        uint32_t number;
        float max_rel_l2;
    } targets[] = { { "Q4_0", 2, 0.3f }, { "Q4_1", 3, 0.2f }, { "Q4_2", 5, 0.3f },
                    { "Q5_0", 7, 0.2f }, { "Q5_1", 8, 0.1f }, { "Q8_0", 9, 0.05f } };
    for (uint32_t in_type : { 0u, 1u }) {
        temp_file in(model_bytes(w, 100, in_type));
        // The second argument makes the reader use the older block sizes; input and output are
        // read the same way so that their lines can be compared.
        const std::vector<std::string> before = file_report(in.path, true);
        ASSERT_EQ(before.size(), 3 + 18 * L + 3 + 1u) << "no whole report from rwkv_read.py";
        for (const auto & t : targets) {
            const std::string out = out_path(in);
            // This quantizer reports its progress on standard output, where the third-generation
            // one uses standard error.
            testing::internal::CaptureStdout();
            const bool ok = rwkv_v2_quantize_model_file(in.path.c_str(), out.c_str(), t.format);
            const std::string log = testing::internal::GetCapturedStdout();
            ASSERT_TRUE(ok) << t.format << "\n" << log;
            {
                SCOPED_TRACE(t.format);
                expect_quantized(before, file_report(out, true), 100, t.number);
            }
            rwkv_v2_context * ctx = rwkv_v2_init_from_file(out.c_str(), 1);
            ASSERT_NE(ctx, nullptr) << t.format;
            std::vector<float> state(w.state_len()), logits(V);
            for (size_t i = 0; i < tokens.size(); i++) {
                // The tokens go in one at a time; the first starts from a null state and later
                // ones read and write the same buffer. The logits are overwritten each time, so
                // the last token's remain.
                ASSERT_TRUE(rwkv_v2_eval(ctx, (int32_t) tokens[i], i ? state.data() : nullptr, state.data(),
                                         logits.data()));
            }
            rwkv_v2_free(ctx);
            EXPECT_LT(rel_l2(logits.data(), &want[2 * V], V), t.max_rel_l2) << t.format << " from type " << in_type;
            // The third generation refuses the older blocks of a version-100 file.
            testing::internal::CaptureStderr();
            EXPECT_EQ(rwkv_init_from_file(out.c_str(), 1), nullptr);
            testing::internal::GetCapturedStderr();
            EXPECT_EQ(rwkv_get_last_error(nullptr), 0x208u);
            unlink(out.c_str());
        }
    }
}

TEST(RwkvV2Quantize, Refusals) {
    temp_file good(model_bytes(model_weights(), 100, 0));
    temp_file v101(model_bytes(model_weights(), 101, 0));
    temp_file narrow(model_bytes(random_weights(V, 8, 16, 1, 2), 100, 1));
    temp_file quantized(model_bytes(model_weights(), 100, 0, "header 5 2"));
    temp_file cut(model_bytes(model_weights(), 100, 0, "cut 10"));
    temp_file cut_header(model_bytes(model_weights(), 100, 0, "cut 5"));
    // Only messages are compared here, not error codes. Row width 8 fails both block sizes: 32 for
    // Q8_0 and 16 for Q4_2.
    const struct {
        const temp_file * in;
        const char * format;
        const char * message;
    } cases[] = {
        { &good, "q4_0", "Unsupported format \"q4_0\"" },
        { &good, "FP16", "Unsupported format \"FP16\"" },
        { &v101, "Q4_0", "Unsupported file version 101" },
        { &quantized, "Q4_0", "Unsupported data type 2, only FP32 and FP16 can be quantized" },
        { &narrow, "Q8_0", "Tensor blocks.0.att.key.weight width 8 is not a multiple of 32" },
        { &narrow, "Q4_2", "Tensor blocks.0.att.key.weight width 8 is not a multiple of 16" },
        { &cut, "Q5_0", "Failed to read parameter data of head.weight" },
    };
    for (const auto & c : cases) {
        const std::string out = out_path(*c.in);
        // Progress and errors go to different streams, so both are captured; the message is
        // searched for in standard error.
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        EXPECT_FALSE(rwkv_v2_quantize_model_file(c.in->path.c_str(), out.c_str(), c.format)) << c.message;
        testing::internal::GetCapturedStdout();
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find(c.message), std::string::npos) << log;
        EXPECT_FALSE(file_exists(out)) << "no output file: " << c.message;
    }
    // The last record cut inside its data, or a truncated input in
    // general, never reports success.
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    // The edit takes five bytes off the end of the file, so the header itself is whole. Success is
    // what must not be reported; the wording of the message is left open.
    EXPECT_FALSE(rwkv_v2_quantize_model_file(cut_header.path.c_str(), out_path(cut_header).c_str(), "Q4_0"));
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(file_exists(out_path(cut_header)));

    const std::vector<uint8_t> original = file_bytes(good.path);
    const std::string hard = good.path + ".hard";
    ASSERT_EQ(link(good.path.c_str(), hard.c_str()), 0);
    for (const std::string & out : { good.path, hard }) {
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        EXPECT_FALSE(rwkv_v2_quantize_model_file(good.path.c_str(), out.c_str(), "Q4_0"));
        testing::internal::GetCapturedStdout();
        EXPECT_NE(testing::internal::GetCapturedStderr().find("is the input file"), std::string::npos);
        EXPECT_EQ(file_bytes(good.path), original);
    }
    unlink(hard.c_str());
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    EXPECT_FALSE(rwkv_v2_quantize_model_file(good.path.c_str(), "/dev/full", "Q4_0"));
    testing::internal::GetCapturedStdout();
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Failed to write /dev/full"), std::string::npos);

    // A header alone gives a header alone, with a histogram of zeros.
    std::vector<uint8_t> bytes = file_bytes(good.path);
    // The refused runs above left this file intact, so its first 24 bytes are a valid version-100
    // FP32 header.
    bytes.resize(24);
    temp_file header_only(bytes);
    const std::string out = out_path(header_only);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(rwkv_v2_quantize_model_file(header_only.path.c_str(), out.c_str(), "Q5_1"));
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("hist: 0.000 0.000 "), std::string::npos) << log;
    EXPECT_EQ(log.find("nan"), std::string::npos) << log;
    std::vector<uint8_t> want = bytes;
    // Only the type byte changes, from 0 to 8; the version stays 100.
    want[20] = 8;
    EXPECT_EQ(file_bytes(out), want);
    unlink(out.c_str());
}
