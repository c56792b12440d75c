// RWKV through the service's exported interface: files of formats 300 and
// 301 with the vocabulary beside the "host program" (executable_path) load
// as detected and draw greedily what the numpy RWKV-4 pass continues; a
// follow-up request goes on from the kept state and a repeated context
// evaluates its last token again from the state before it; runs of tokens
// evaluate as token by token; damaged files and vocabularies fail the load
// cleanly; the world vocabulary serves vocabularies above 60000 entries.
//
// Greedy draws: top-k 1 with the repetition penalty off; the end-of-stream
// id 0 is disallowed, so the oracle takes the best of the other ids. Each
// streamed piece is one token's text, and every text of these vocabularies
// is unique, so the pieces name the ids drawn.

#include "gpttype_legacy.h"
#include "gpttype_state.h"
#include "rwkv-model-fixture.h"
#include "service-test-util.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

using namespace service_test;

namespace {

constexpr uint32_t V = 53, E = 8, F = 16, L = 2;
constexpr int N_NEW = 8;

// The byte-level alphabet's character for a space, as the plain file spells it.
const std::string SPACE_CHAR = "\xC4\xA0";

// Token texts: 0 ends the text, 1 to 26 are the letters, 27 to 52 the
// letters after a space, and any further id a text of its own that no
// prompt here holds.
std::string token_text(size_t id) {
    if (id == 0) {
        return "<eos>";
    }
    if (id <= 26) {
        return std::string(1, (char) ('a' + id - 1));
    }
    if (id <= 52) {
        return " " + std::string(1, (char) ('a' + id - 27));
    }
    // "X" and four capitals: one word of its own for the tokenizer
    std::string extra = "X";
    for (int i = 0; i < 4; ++i, id /= 26) {
        extra += (char) ('A' + id % 26);
    }
    return extra;
}

std::string text_of(const std::vector<uint32_t> & ids) {
    std::string out;
    for (uint32_t id : ids) {
        out += token_text(id);
    }
    return out;
}

std::vector<uint32_t> ids_of_letters(const std::string & text) {
    std::vector<uint32_t> out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == ' ') {
            out.push_back(27 + (uint32_t) (text[++i] - 'a'));
        } else {
            out.push_back(1 + (uint32_t) (text[i] - 'a'));
        }
    }
    return out;
}

// The plain file: a line per id, spaces in the alphabet, no newline after
// the last (a final newline would be read as one more, empty, entry).
std::string plain_vocabulary(size_t n) {
    std::string out;
    for (size_t id = 0; id < n; ++id) {
        std::string line;
        for (char c : token_text(id)) {
            line += c == ' ' ? SPACE_CHAR : std::string(1, c);
        }
        out += (id ? "\n" : "") + line;
    }
    return out;
}

// The world file: line k holds the bytes of id k in hexadecimal, id 0 has
// no line.
std::string world_vocabulary(size_t n, const char * line_end = "\n") {
    std::string out;
    for (size_t id = 1; id < n; ++id) {
        char hex[3];
        for (unsigned char c : token_text(id)) {
            snprintf(hex, sizeof hex, "%02x", c);
            out += hex;
        }
        if (id + 1 < n) {
            out += line_end;
        }
    }
    return out;
}

// A folder of this process in the build tree, standing for the host
// program's: the models and the vocabulary files.
struct host_folder {
    std::string name, path;
    host_folder() {
        mkdir(SERVICE_MODELS, 0755);
        std::string tmpl = std::string(SERVICE_MODELS) + "/rwkv-XXXXXX";
        path = mkdtemp(&tmpl[0]);
        name = path.substr(path.rfind('/') + 1);
    }
    ~host_folder() { (void) std::system(("rm -rf '" + path + "'").c_str()); }
    void write(const std::string & file, const std::string & bytes) const {
        std::ofstream(path + "/" + file, std::ios::binary) << bytes;
    }
    void write(const std::string & file, const std::vector<uint8_t> & bytes) const {
        write(file, std::string(bytes.begin(), bytes.end()));
    }
    void remove(const std::string & file) const { std::remove((path + "/" + file).c_str()); }
};

host_folder & folder() {
    static host_folder f;
    return f;
}

// A load of a model of the folder, with the folder as executable_path.
struct Load : LoadRequest {
    std::string prefix;
    explicit Load(const std::string & file, int ctx_size = 256, int debug_mode = -1)
        : LoadRequest(folder().name + "/" + file, ctx_size), prefix(folder().path + "/") {
        in.executable_path = prefix.c_str();
        in.debug_mode      = debug_mode;
    }
};

Request greedy_request(const std::string & prompt) {
    Request r(prompt, N_NEW);
    r.greedy();
    r.in.repeat_penalty = 1.0f;
    r.in.allow_eos      = false;
    return r;
}

std::vector<std::string> streamed_pieces() {
    std::vector<std::string> out;
    for (int i = 0; i < get_stream_count(); ++i) {
        out.push_back(new_token(i));
    }
    return out;
}

std::vector<std::string> texts_of(const std::vector<uint32_t> & ids) {
    std::vector<std::string> out;
    for (uint32_t id : ids) {
        out.push_back(token_text(id));
    }
    return out;
}

std::string read_file(const std::string & path) {
    std::ifstream f(path);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// The oracle's greedy continuation of `prompt` among ids 1 .. n_allowed - 1.
std::vector<uint32_t> oracle_greedy(const rwkv_test::weights & w, const std::vector<uint32_t> & prompt,
                                    uint32_t n_allowed) {
    std::vector<uint8_t> input(8);
    const uint32_t head[2] = { (uint32_t) N_NEW, n_allowed };
    memcpy(input.data(), head, sizeof head);
    const std::vector<uint8_t> rest = rwkv_test::oracle_input(w, prompt);
    input.insert(input.end(), rest.begin(), rest.end());
    const std::string script = "REF = '" RWKV_TESTS_DIR "/rwkv_reference.py'\n" +
                               read_file(RWKV_SERVICE_TESTS_DIR "/rwkv_greedy.py");
    const std::vector<uint8_t> out = lantern_test::run_python(script, input.data(), input.size());
    EXPECT_EQ(out.size(), 4u * N_NEW + 4) << "missing oracle: rwkv_greedy.py over rwkv_reference.py";
    if (out.size() != 4u * N_NEW + 4) {
        return {};
    }
    std::vector<uint32_t> ids(N_NEW);
    memcpy(ids.data(), out.data(), 4u * N_NEW);
    float gap;
    memcpy(&gap, out.data() + 4u * N_NEW, 4);
    // the runtime computes in single precision: the steps must not hinge on
    // rounding
    EXPECT_GT(gap, 1e-3f) << "the fixture's greedy steps are too close to call";
    return ids;
}

const rwkv_test::weights & small_weights() {
    static const rwkv_test::weights w = rwkv_test::random_weights(V, E, F, L, 1);
    return w;
}

struct format_case {
    FileFormat format;
    uint32_t version;
    const char * name;
    const char * buffer_line;
};

// State 2 x 5 x 8 floats and 53 logits: 4 x 80 + 512 and 4 x 53 + 512 bytes.
const format_case formats[] = {
    { FF_RWKV_V2, 100, "v300", "\nRWKV old Init: State Buffer:832, Logit Buffer:724\n" },
    { FF_RWKV_V3, 101, "v301", "\nRWKV Init: State Buffer:832, Logit Buffer:724\n" },
};

class RwkvFormat : public testing::TestWithParam<format_case> {
  protected:
    std::string model_file() const { return std::string("model-") + GetParam().name + ".bin"; }
    void SetUp() override {
        folder().write(model_file(), rwkv_test::model_bytes(small_weights(), GetParam().version));
        folder().write("rwkv_vocab.embd", plain_vocabulary(V));
    }
};

// The n_past the debug dump of a request reports.
int dumped_n_past(const std::string & out) {
    const size_t at = out.find("[Debug: n_past=");
    return at == std::string::npos ? -1 : atoi(out.c_str() + at + 15);
}

} // namespace

TEST_P(RwkvFormat, GreedyTextFollowUpAndRepeatedContext) {
    const rwkv_test::weights & w = small_weights();
    Load load(model_file(), 256, 1);
    testing::internal::CaptureStdout();
    const bool loaded = load.load();
    const std::string load_out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(loaded);
    EXPECT_NE(load_out.find(GetParam().buffer_line), std::string::npos) << load_out;
    EXPECT_NE(load_out.find("\nRWKV Vocab: 53\n"), std::string::npos);
    // only the third generation reads the size from the header
    EXPECT_EQ(load_out.find("\nDetected Vocab: 53") != std::string::npos, GetParam().format == FF_RWKV_V3);
    EXPECT_EQ(load_out.find("WORLD TOKENIZER"), std::string::npos);

    const std::vector<uint32_t> prompt = ids_of_letters("the cat");
    const std::vector<uint32_t> first  = oracle_greedy(w, prompt, V);
    Result r = run(greedy_request("the cat"));
    ASSERT_EQ(r.status, 1);
    EXPECT_EQ(streamed_pieces(), texts_of(first));
    EXPECT_EQ(r.text, text_of(first));
    // the last drawn token is not evaluated
    EXPECT_EQ(n_past, (int32_t) (prompt.size() + N_NEW - 1));

    // The follow-up holds the whole text so far: only its new part is fed.
    std::vector<uint32_t> context = prompt;
    context.insert(context.end(), first.begin(), first.end());
    const size_t reused = context.size() - 1;
    for (uint32_t id : ids_of_letters(" sat on")) {
        context.push_back(id);
    }
    const std::vector<uint32_t> second = oracle_greedy(w, context, V);
    testing::internal::CaptureStdout();
    r = run(greedy_request(text_of(context)));
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(r.status, 1);
    EXPECT_EQ(dumped_n_past(out), (int) reused);
    EXPECT_EQ(streamed_pieces(), texts_of(second));

    // A prompt the state has wholly consumed: its last token is evaluated
    // again from the state before it.
    context.insert(context.end(), second.begin(), second.end() - 1);
    const std::vector<uint32_t> third = oracle_greedy(w, context, V);
    testing::internal::CaptureStdout();
    r = run(greedy_request(text_of(context)));
    out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(r.status, 1);
    EXPECT_EQ(dumped_n_past(out), (int) context.size() - 1);
    EXPECT_EQ(streamed_pieces(), texts_of(third));

    // The same again without drawing: the state stays stepped back, and
    // the next request carries that state on.
    context.insert(context.end(), third.begin(), third.end() - 1);
    Request none = greedy_request(text_of(context));
    none.in.n_predict = 0;
    r                 = run(none);
    ASSERT_EQ(r.status, 1);
    EXPECT_EQ(r.text, "");
    for (uint32_t id : ids_of_letters(" and")) {
        context.push_back(id);
    }
    const std::vector<uint32_t> fourth = oracle_greedy(w, context, V);
    r                                  = run(greedy_request(text_of(context)));
    ASSERT_EQ(r.status, 1);
    EXPECT_EQ(streamed_pieces(), texts_of(fourth));

    // A prompt the state has gone past starts over from the initial state.
    testing::internal::CaptureStdout();
    r   = run(greedy_request("the cat"));
    out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(r.status, 1);
    EXPECT_EQ(dumped_n_past(out), 0);
    EXPECT_EQ(streamed_pieces(), texts_of(first));
}

// Runs of several tokens, which the loop's batch of one never hands over:
// the sequence graph (301) and token by token (300) give the pass's logits,
// and a run with a token the model lacks is refused before the state moves.
TEST_P(RwkvFormat, RunsOfTokensEvaluateAsTheirTokens) {
    const rwkv_test::weights & w = small_weights();
    ASSERT_TRUE(Load(model_file()).load());
    const std::vector<uint32_t> tokens = { 5, 30, 2, 44, 17 };
    const std::vector<float> want      = rwkv_test::reference(w, tokens);
    ASSERT_EQ(want.size(), tokens.size() * V + w.state_len()) << "missing oracle: rwkv_reference.py";

    const FileFormat format = GetParam().format;
    n_past                  = 0;
    std::vector<int32_t> none;
    LegacyPrepareRequest(format, none);
    ASSERT_TRUE(LegacyEval(format, { 5, 30, 2, 44 }, 0, 2, true));
    size_t n       = 0;
    float * logits = LegacyLogits(format, &n);
    ASSERT_EQ(n, (size_t) V);
    rwkv_test::expect_close(logits, &want[3 * V], V, 1e-4f, "after a run of four");

    EXPECT_FALSE(LegacyEval(format, { 17, (int32_t) V }, 4, 2, true));
    EXPECT_FALSE(LegacyEval(format, { -1 }, 4, 2, true));
    ASSERT_TRUE(LegacyEval(format, { 17 }, 4, 2, true));
    logits = LegacyLogits(format, &n);
    rwkv_test::expect_close(logits, &want[4 * V], V, 1e-4f, "the fifth token after refused runs");
}

// Damaged files of the format fail the load with the runtime's message and
// the service's, and leave the service able to load the sound file.
TEST_P(RwkvFormat, DamagedFilesFailTheLoadCleanly) {
    const rwkv_test::weights & w = small_weights();
    const uint32_t version       = GetParam().version;
    const std::vector<std::string> changes = {
        "cut 40",                                  // inside the last tensor's data
        "shape blocks.1.att.key.weight 8 7",       // a matrix of the wrong shape
        "keylen emb.weight 0xFFFFFFF0",            // a key longer than the file
        "header 2 0",                              // no vocabulary
        "header 4 0",                              // no layers
        "drop ln_out.bias",                        // a tensor missing
    };
    for (const std::string & change : changes) {
        SCOPED_TRACE(change);
        folder().write("damaged.bin", rwkv_test::model_bytes(w, version, 0, change));
        testing::internal::CaptureStderr();
        const bool loaded = Load("damaged.bin").load();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(loaded);
        EXPECT_NE(err.find("failed to load model"), std::string::npos) << err;
    }
    // the detector's 8 bytes and nothing else
    std::vector<uint8_t> header = rwkv_test::model_bytes(w, version);
    header.resize(8);
    folder().write("damaged.bin", header);
    EXPECT_FALSE(Load("damaged.bin").load());

    ASSERT_TRUE(Load(model_file()).load());
    const std::vector<uint32_t> want = oracle_greedy(w, ids_of_letters("a dog"), V);
    const Result r = run(greedy_request("a dog"));
    ASSERT_EQ(r.status, 1);
    EXPECT_EQ(streamed_pieces(), texts_of(want));
}

INSTANTIATE_TEST_SUITE_P(Formats, RwkvFormat, testing::ValuesIn(formats),
                         [](const testing::TestParamInfo<format_case> & info) { return info.param.name; });

// A vocabulary file longer than the model's logits: the extra entries are
// never drawn, however the samplers are set, and a prompt that names one
// fails its request without harm.
TEST(RwkvVocabulary, EntriesBeyondTheModelAreNeverDrawn) {
    const rwkv_test::weights & w = small_weights();
    folder().write("model.bin", rwkv_test::model_bytes(w, 101));
    folder().write("rwkv_vocab.embd", plain_vocabulary(V + 200));
    ASSERT_TRUE(Load("model.bin").load());

    const std::vector<uint32_t> want = oracle_greedy(w, ids_of_letters("the cat"), V);
    Result r = run(greedy_request("the cat"));
    ASSERT_EQ(r.status, 1);
    EXPECT_EQ(streamed_pieces(), texts_of(want));

    Request wide("the cat", 64);
    wide.in.temperature    = 3.0f;
    wide.in.top_k          = 0;
    wide.in.top_p          = 1.0f;
    wide.in.repeat_penalty = 1.0f;
    wide.in.allow_eos      = false;
    r                      = run(wide);
    ASSERT_EQ(r.status, 1);
    const std::vector<std::string> pieces = streamed_pieces();
    EXPECT_EQ(pieces.size(), 64u);
    for (const std::string & piece : pieces) {
        EXPECT_EQ(piece.find('X'), std::string::npos) << "drew an entry the model has no logit for: " << piece;
    }

    testing::internal::CaptureStderr();
    r = run(greedy_request("the" + token_text(V + 5)));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.status, 0);
    r = run(greedy_request("the cat"));
    ASSERT_EQ(r.status, 1);
    EXPECT_EQ(streamed_pieces(), texts_of(want));
}

// No vocabulary to read fails the load with a message naming the file; a
// later load with the file in place works.
TEST(RwkvVocabulary, MissingOrEmptyVocabularyFailsTheLoad) {
    folder().write("model.bin", rwkv_test::model_bytes(small_weights(), 101));
    folder().write("model-v2.bin", rwkv_test::model_bytes(small_weights(), 100));
    const struct {
        const char * model;
        const char * contents; // null: no file
    } cases[] = {
        { "model.bin", nullptr },
        { "model-v2.bin", nullptr },
        { "model.bin", "" },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(std::string(c.model) + (c.contents ? " with an empty file" : " without a file"));
        folder().remove("rwkv_vocab.embd");
        if (c.contents != nullptr) {
            folder().write("rwkv_vocab.embd", std::string(c.contents));
        }
        testing::internal::CaptureStderr();
        const bool loaded = Load(c.model).load();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(loaded);
        EXPECT_NE(err.find(folder().path + "/rwkv_vocab.embd is missing or holds no tokens"), std::string::npos)
            << err;
    }
    folder().write("rwkv_vocab.embd", plain_vocabulary(V));
    ASSERT_TRUE(Load("model.bin").load());
    EXPECT_EQ(run(greedy_request("the cat")).status, 1);
}

// The vocabulary size chooses the file: up to 60000 the plain one, above
// it the world one (a line of hexadecimal pairs per id), whose lines must
// all be hexadecimal (a CRLF file is refused whole).
TEST(RwkvVocabulary, WorldVocabularyAboveSixtyThousand) {
    const struct {
        uint32_t n_vocab;
        bool world;
    } cases[] = { { 60000, false }, { 60001, true } };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.n_vocab);
        const rwkv_test::weights w = rwkv_test::random_weights(c.n_vocab, 4, 8, 1, 7 + c.n_vocab);
        folder().write("big.bin", rwkv_test::model_bytes(w, 101));
        folder().remove("rwkv_vocab.embd");
        folder().remove("rwkv_world_vocab.embd");
        const std::string file = c.world ? "rwkv_world_vocab.embd" : "rwkv_vocab.embd";
        if (c.world) {
            folder().write(file, world_vocabulary(c.n_vocab, "\r\n"));
            testing::internal::CaptureStderr();
            EXPECT_FALSE(Load("big.bin").load()) << "a CRLF world file";
            testing::internal::GetCapturedStderr();
        }
        folder().write(file, c.world ? world_vocabulary(c.n_vocab) : plain_vocabulary(c.n_vocab));

        Load load("big.bin", 256, 0);
        testing::internal::CaptureStdout();
        const bool loaded = load.load();
        const std::string out = testing::internal::GetCapturedStdout();
        ASSERT_TRUE(loaded);
        EXPECT_EQ(out.find("\nUsing WORLD TOKENIZER") != std::string::npos, c.world);
        EXPECT_NE(out.find("\nRWKV Vocab: " + std::to_string(c.n_vocab) + "\n"), std::string::npos);

        const std::vector<uint32_t> want = oracle_greedy(w, ids_of_letters("a cat"), c.n_vocab);
        const Result r = run(greedy_request("a cat"));
        ASSERT_EQ(r.status, 1);
        EXPECT_EQ(streamed_pieces(), texts_of(want));
    }
}
