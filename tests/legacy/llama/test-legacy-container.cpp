// The container readers of both legacy LLaMA generations against an
// independent Python parse of the same files: every container variant with
// each type its numbering holds, the compatibility read, cuts at every offset
// and single damaged fields. An accepted file must read exactly as the parser
// read it (version, hyperparameters, every vocabulary entry, every record's
// place, size and data bytes); a refused one must fail with the message of
// the fault the parser met first, as the error kind the generation raises.

#include "legacy-llama-test-util.h"
#include "llama-v2-file-loader.h"
#include "llama-v3-file-loader.h"
#include "llama-v3.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <stdexcept>

using namespace legacy_llama;
using namespace legacy_llama_test;

namespace {

// Inverse of unhex except for the empty text, which gives an empty string here and not "-".
std::string hex(const std::string & s) {
    static const char * digits = "0123456789abcdef";
    std::string out;
    // The loop variable is unsigned so that bytes from 0x80 up keep a positive index after the
    // shift: 0xe2 gives 14 and 2, hence "e2".
    for (unsigned char c : s) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// The common form of a second-generation shard and a third-generation tensor, so that one dump
// serves both. It holds only the place of the data; the bytes are read later through the loader's
// file.
struct record_view {
    std::string           name;
    uint32_t              type;
    std::vector<uint32_t> ne;
    size_t                off;
    size_t                size;
};

// The 64-bit FNV-1a hash of a record's data, which lets the dump compare every data byte without
// printing it. It moves the file's read position, so it may run only once the loader has finished
// parsing. A record of size 0 gives the start value.
uint64_t fnv1a(const legacy_file & file, size_t off, size_t size) {
    std::vector<uint8_t> buf(size);
    file.seek(off, SEEK_SET);
    file.read_raw(buf.data(), size);
    uint64_t h = 0xCBF29CE484222325ull;
    for (uint8_t b : buf) {
        // The xor comes before the multiplication, as FNV-1a has it; the other order gives
        // different hashes. The product wraps modulo 2^64.
        h = (h ^ b) * 0x100000001B3ull;
    }
    return h;
}

// The parser's canonical dump of what a reader made of a file.
template <class Vocab>
std::string dump(const legacy_file & file, int version, const std::vector<uint32_t> & hp, const Vocab & vocab,
                 std::vector<record_view> recs) {
    // The layout must match the parser's text byte for byte, since the test compares the two as
    // whole strings.
    std::ostringstream out;
    out << "version " << version << "\nhparams";
    for (uint32_t v : hp) {
        out << " " << v;
    }
    out << "\nn_vocab " << vocab.id_to_token.size() << "\n";
    char buf[64];
    for (size_t i = 0; i < vocab.id_to_token.size(); i++) {
        uint32_t bits;
        // The score is dumped as its bit pattern, so the comparison is exact and free of decimal
        // rounding: 1.0f prints as 3f800000, and -0.0f differs from 0.0f.
        memcpy(&bits, &vocab.id_to_token[i].score, 4);
        snprintf(buf, sizeof(buf), "%08x", bits);
        out << "token " << i << " " << hex(vocab.id_to_token[i].tok) << " " << buf << "\n";
    }
    // File order is the one order that depends neither on how a loader stores its tensors nor on
    // names, which can repeat. The vector was taken by value, so the caller's order stays.
    std::sort(recs.begin(), recs.end(), [](const record_view & a, const record_view & b) { return a.off < b.off; });
    for (const auto & r : recs) {
        std::string shape;
        for (size_t i = 0; i < r.ne.size(); i++) {
            // The separator goes before every extent but the first: { 64, 32 } becomes "64x32".
            shape += (i ? "x" : "") + std::to_string(r.ne[i]);
        }
        snprintf(buf, sizeof(buf), "%016llx", (unsigned long long) fnv1a(file, r.off, r.size));
        out << "tensor " << hex(r.name) << " " << r.type << " " << shape << " " << r.off << " " << r.size << " "
            << buf << "\n";
    }
    return out.str();
}

// The order of these values is the order of the dump's hparams line. n_head_kv is not among them;
// read_v3 checks it separately.
template <class HP> std::vector<uint32_t> file_hparams(const HP & hp) {
    return { hp.n_vocab, hp.n_embd, hp.n_mult, hp.n_head, hp.n_layer, hp.n_rot, hp.ftype };
}

// The loader's constructor does the whole parse and fills the map, so a refused file leaves this
// function as an exception. The loader must still be alive at the dump, which reads the data
// through its file.
std::string read_v2(const std::string & path) {
    llama_v2_load_tensors_map map;
    llama_v2_file_loader      fl(path.c_str(), 0, map);
    std::vector<record_view>  recs;
    for (const auto & t : map.tensors) {
        for (const auto & s : t.shards) {
            // With a single file loaded as index 0, no shard may name another one.
            EXPECT_EQ(s.file_idx, 0u);
            recs.push_back({ t.name, (uint32_t) s.type, s.ne, s.file_off, s.size });
        }
    }
    return dump(fl.file, fl.file_version, file_hparams(fl.hparams), fl.vocab, recs);
}

// Same path as read_v2, but a tensor here is one record with its own offset and has no shards.
std::string read_v3(const std::string & path) {
    llama_v3_load_tensors_map map;
    llama_v3_file_loader      fl(path.c_str(), map);
    EXPECT_EQ(fl.hparams.n_head_kv, fl.hparams.n_head);
    std::vector<record_view> recs;
    for (const auto & t : map.tensors) {
        recs.push_back({ t.name, (uint32_t) t.type, t.ne, t.file_off, t.size });
    }
    return dump(fl.file, fl.file_version, file_hparams(fl.hparams), fl.vocab, recs);
}

// Keyed by the fault kind in the manifest. The values are only fragments, because the full
// messages carry names and numbers: "-dimensional" matches "should not be 3-dimensional". A kind
// without an entry makes at() throw and so fails the test.
const std::map<std::string, const char *> k_messages = {
    { "eof", "unexpectedly reached end of file" },
    { "magic", "unknown (magic, version) combination: " },
    { "vocab", "does not fit in the file" },
    { "dims", "-dimensional" },
    { "type", "unrecognized tensor type " },
    { "old", "this format is no longer supported" },
    { "block", "not a multiple of its block" },
    { "rows", "not a multiple of the 32 values its products take" },
    { "overflow", "overflow multiplying " },
    { "bounds", "data is out of bounds" },
    { "repeat", "appears twice in one file" },
};

void quiet_log(llama_v3_log_level, const char *, void *) {}

// The third generation's log callback is process-wide state, so each test starts with the silent
// one and clears it at the end.
class LegacyContainer : public ::testing::Test {
  protected:
    void SetUp() override {
        // A fatal failure here makes GoogleTest skip the test body, so no test runs without its
        // fixtures.
        ASSERT_FALSE(fixture_dir().empty()) << legacy_llama_test::fixture_failure();
        llama_v3_log_set(quiet_log, nullptr);
    }
    // One test registers a pointer to a local string as user data; clearing the callback keeps
    // later tests from logging through it.
    void TearDown() override { llama_v3_log_set(nullptr, nullptr); }
};

// One case per manifest line: both readers, every file.
TEST_F(LegacyContainer, ReadersAgreeWithTheIndependentParser) {
    const auto lines = read_manifest();
    // Guards against an empty or truncated manifest, with which the loop would pass without
    // checking much.
    ASSERT_GT(lines.size(), 800u);
    size_t accepted = 0;
    for (const auto & m : lines) {
        SCOPED_TRACE(m.file + " v" + std::to_string(m.generation));
        const std::string path = fixture_dir() + "/" + m.file;
        // Declared inside the loop so that no result or error carries over from the previous file.
        std::string got, error, error_kind;
        // the stdout lines of the compatibility read and the loading line
        // of the second generation are not under test here
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        try {
            got = m.generation == 2 ? read_v2(path) : read_v3(path);
        } catch (const std::string & text) {
            error = text;
            error_kind = "text";
        } catch (const std::runtime_error & e) {
            error = e.what();
            error_kind = "runtime_error";
        }
        // Both captures end here whether or not the reader threw, since GoogleTest allows only one
        // active capture per stream and the next round starts new ones.
        testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        if (m.ok) {
            // Checked before the dump so that an unexpected refusal shows its own message instead
            // of a long text difference.
            ASSERT_EQ(error, "");
            // Each generation has its own expected text: model.bin read by the second is compared
            // with model.bin.v2.txt.
            ASSERT_EQ(got, read_text(path + ".v" + std::to_string(m.generation) + ".txt"));
            accepted++;
            continue;
        }
        ASSERT_NE(error, "") << "accepted a file the parser refuses (" << m.kind << ")";
        EXPECT_NE(error.find(k_messages.at(m.kind)), std::string::npos) << error;
        // the second generation raises its own checks as texts, the file
        // layer's as runtime errors; the third raises runtime errors only
        const bool file_layer = m.kind == "eof";
        // The condition groups as (generation 3 or file layer) ? "runtime_error" : "text". A
        // "magic" fault is thus a text in the second generation, while "eof" is a runtime error in
        // both.
        EXPECT_EQ(error_kind, m.generation == 3 || file_layer ? "runtime_error" : "text") << error;
    }
    EXPECT_GT(accepted, 20u);
}

TEST_F(LegacyContainer, MessagesNameTheFieldsOfTheFault) {
    const std::string dir = fixture_dir();
    // Whole messages are compared here, not fragments. In the overflow row 17179869180 is already
    // 4 * 4294967295; multiplying by 4294967295 again gives about 7.4e19, beyond the 1.8e19 that
    // 64 bits hold.
    struct row {
        const char * file;
        int          gen;
        const char * message;
    } rows[] = {
        { "bad-magic.bin", 3, "unknown (magic, version) combination: 12345678, 00000003; is this really a GGML file?" },
        { "bad-ggjt-v4.bin", 2, "unknown (magic, version) combination: 67676a74, 00000004; is this really a GGML file?" },
        { "bad-ggmf-v2.bin", 3, "unknown (magic, version) combination: 67676d66, 00000002; is this really a GGML file?" },
        // a third extent takes the name's first four bytes
        { "bad-n-dims-3.bin", 3, "llama: tensor 'ut.weight' should not be 3-dimensional" },
        { "bad-type-9.bin", 2, "unrecognized tensor type 9\n" },
        { "bad-type-15.bin", 3, "unrecognized tensor type 15\n" },
        { "bad-q4_2-in-ggjt2.bin", 2, "unrecognized tensor type 4\n" },
        { "bad-ne0-33.bin", 3, "llama: tensor 'output.weight' has a row of 33 values, not a multiple of its block of 32" },
        { "bad-q4_2-row-48.bin", 2, "llama: tensor 'q' has a row of 48 values, not a multiple of the 32 values its "
                                    "products take" },
        { "bad-ne-overflow.bin", 3, "overflow multiplying 17179869180 * 4294967295" },
        { "bad-data-cut.bin", 3, "llama: tensor 'output.weight' data is out of bounds" },
        { "bad-n-vocab-huge.bin", 2, "llama: vocabulary of 4294967295 entries does not fit in the file" },
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.file);
        std::string error;
        testing::internal::CaptureStderr();
        try {
            if (r.gen == 2) {
                // The dump is dropped: if the file were accepted, error would stay empty and the
                // comparison below would fail.
                read_v2(dir + "/" + r.file);
            } else {
                read_v3(dir + "/" + r.file);
            }
        } catch (const std::string & text) {
            error = text;
        } catch (const std::runtime_error & e) {
            error = e.what();
        }
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(error, r.message);
    }
}

TEST_F(LegacyContainer, CompatibilityReadOfTheUnversioned32001EntryFile) {
    const std::string path = fixture_dir() + "/good-gpt4all.bin";
    llama_v2_load_tensors_map map;
    // The captures must start before the loader is built, because its constructor prints the lines
    // checked below.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    llama_v2_file_loader fl(path.c_str(), 0, map);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "---\n!! WARNING: Model appears to be GPT4ALL v1 model, triggering compatibility fix !!\n---\n");
    EXPECT_EQ(err, "llama: loading model from " + path + "\n");
    EXPECT_EQ(fl.hparams.n_vocab, 32001u);
    ASSERT_EQ(fl.vocab.id_to_token.size(), 32001u);
    EXPECT_EQ(fl.vocab.id_to_token[32000].tok, "");
    EXPECT_EQ(fl.vocab.id_to_token[32000].score, 0.0f);
    // The last entry exists by id, with an empty text and a zero score, but must not be reachable
    // by text.
    EXPECT_EQ(fl.vocab.token_to_id.count(""), 0u);
    ASSERT_EQ(map.tensors.size(), 1u);
    EXPECT_EQ(map.tensors[0].name, "norm.weight");
}

TEST_F(LegacyContainer, RepeatedNamesAndRepeatedTexts) {
    const std::string path = fixture_dir() + "/good-dup-name.bin";
    // the second generation takes a repeated name for shards only across
    // part files: inside one file it is refused
    testing::internal::CaptureStderr();
    llama_v2_load_tensors_map m2;
    std::string               refused;
    try {
        llama_v2_file_loader f2(path.c_str(), 0, m2);
    } catch (const std::string & text) {
        refused = text;
    }
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(refused, "llama: tensor 'w' appears twice in one file");
    // the same record from a second part file is a shard
    const std::string         whole = fixture_dir() + "/good-ggjt1.bin";
    llama_v2_load_tensors_map parts;
    testing::internal::CaptureStderr();
    llama_v2_file_loader      first(whole.c_str(), 0, parts);
    // Both loaders fill the same map, and the file index alone tells the parts apart, so loading
    // one file twice can stand for two part files.
    llama_v2_file_loader      second(whole.c_str(), 1, parts);
    testing::internal::GetCapturedStderr();
    ASSERT_FALSE(parts.tensors.empty());
    for (const auto & t : parts.tensors) {
        ASSERT_EQ(t.shards.size(), 2u);
        EXPECT_EQ(t.shards[0].file_idx, 0u);
        EXPECT_EQ(t.shards[1].file_idx, 1u);
    }

    llama_v3_load_tensors_map m3;
    llama_v3_file_loader      f3(path.c_str(), m3);
    ASSERT_EQ(m3.tensors.size(), 2u);
    // Both records stay in the list, and the name leads to the later one, at index 1.
    EXPECT_EQ(m3.name_to_idx.at("w"), 1u);

    // " the" is entry 3 and entry 5: the later id wins, both entries stay
    EXPECT_EQ(f3.vocab.token_to_id.at(" the"), 5);
    EXPECT_EQ(f3.vocab.id_to_token[3].tok, " the");
    EXPECT_EQ(f3.vocab.id_to_token[0].tok, "");
}

TEST_F(LegacyContainer, LoadingLineGoesToTheThirdGenerationLog) {
    std::string seen;
    // The callback is a plain function pointer, so the lambda captures nothing and reaches the
    // string through the user pointer.
    llama_v3_log_set(
        [](llama_v3_log_level level, const char * text, void * user) {
            if (level == LLAMA_V3_LOG_LEVEL_INFO) {
                *(std::string *) user += text;
            }
        },
        &seen);
    const std::string path = fixture_dir() + "/good-ggjt3-header-only.bin";
    llama_v3_load_tensors_map map;
    llama_v3_file_loader      fl(path.c_str(), map);
    EXPECT_EQ(seen, "llama: loading model from " + path + "\n");
    EXPECT_EQ(fl.file_version, LLAMA_V2_FILE_VERSION_GGJT_V3);
    // A file that ends after its header and vocabulary is accepted and simply yields no tensors.
    EXPECT_TRUE(map.tensors.empty());
}

TEST_F(LegacyContainer, MissingFileIsARuntimeError) {
    llama_v3_load_tensors_map map;
    try {
        llama_v3_file_loader fl("/nonexistent/model.bin", map);
        // Reached only if the constructor did not throw; without it an accepted path would pass
        // silently.
        FAIL() << "opened a missing file";
    } catch (const std::runtime_error & e) {
        EXPECT_STREQ(e.what(), "failed to open /nonexistent/model.bin: No such file or directory");
    }
}

} // namespace
