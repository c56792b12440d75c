// RWKV through the service's exported interface, as a host reaches it:
// files of formats 300 and 301 with the vocabulary beside the "host
// program" load as detected and draw greedily what the numpy RWKV-4 pass
// continues; a follow-up request goes on from the kept state and a context
// the state has wholly consumed evaluates its last token again from the
// state before it; damaged files and vocabularies fail the load cleanly;
// a thousand threads asked for where few can start still generate the
// oracle's text; entries beyond the model's logits are never drawn; the
// world vocabulary serves vocabularies above 60000 entries.

#include "rwkv-service-fixture.h"
#include "test-address-limit.h"

using namespace rwkv_service_test;

TEST_P(RwkvFormat, GreedyTextFollowUpAndRepeatedContext) {
    const rwkv_test::weights & w = small_weights();
    Load load(model_file(), 256, 1);
    // without a device the layers stay on the host
    load.in.gpu_layers = 3;
    testing::internal::CaptureStdout();
    const bool loaded = load.load();
    const std::string load_out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(loaded);
    EXPECT_NE(load_out.find(GetParam().buffer_line), std::string::npos) << load_out;
    EXPECT_NE(load_out.find("\nRWKV Vocab: 53\n"), std::string::npos);
    // only the third generation reads the size from the header and offloads
    EXPECT_EQ(load_out.find("\nDetected Vocab: 53") != std::string::npos, GetParam().third_generation);
    EXPECT_EQ(load_out.find("\nOffloading 3 (or fewer) layers...") != std::string::npos,
              GetParam().third_generation);
    EXPECT_EQ(load_out.find("WORLD TOKENIZER"), std::string::npos);

    const std::vector<uint32_t> prompt = ids_of_letters("the cat");
    const std::vector<uint32_t> first  = oracle_greedy(w, prompt, V);
    Result r = run(greedy_request("the cat"));
    ASSERT_EQ(r.status, 1);
    EXPECT_EQ(streamed_pieces(), texts_of(first));
    EXPECT_EQ(r.text, text_of(first));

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
        "append extra\\x00vector 8",               // a key with a zero byte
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

// A host that passes a thousand threads, in a process whose address space
// leaves room for a few thread stacks beside the model: the load and the
// request end, with the oracle's text, on the threads that started.
TEST_P(RwkvFormat, AThousandThreadsUnderAnAddressSpaceLimit) {
    const std::vector<uint32_t> want = oracle_greedy(small_weights(), ids_of_letters("the cat"), V);
    ASSERT_EQ(want.size(), (size_t) N_NEW);
    const int rc = lantern_test::run_under_address_limit(1u << 30, [&] {
        Load load(model_file());
        load.in.threads      = 1000;
        load.in.blas_threads = 1000;
        if (!load.load()) {
            return 1;
        }
        const Result r = run(greedy_request("the cat"));
        if (r.status != 1 || streamed_pieces() != texts_of(want)) {
            return 2;
        }
        // the limit left no room for the whole team
        return lantern_test::startable_threads(511) < 511 ? 0 : 3;
    }, 128u << 20);
    EXPECT_EQ(rc, 0);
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
