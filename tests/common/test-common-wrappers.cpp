// The wrappers over the runtime: tokenizing and pieces against the C calls
// with room to spare, detokenizing, batches, the BOS decision, the runtime's
// parameter records from gpt_params, and loading a model with its context
// (control vectors, LoRA, ignore_eos, warm-up, failures).

#include "common.h"

#include "cvec-files.h"
#include "llama-context.h"
#include "llama-test-util.h"

#include <cmath>

using namespace LLAMA_NS;
using namespace llama_test;

namespace {

// An unscoped enum converts to an integer in the JSON lists, so the kv entries carry the number 7
// between the key and its value.
enum { BOOL = 7 };

// These have to agree with the shape of the fixture models. Directions of N_EMBD values load, half
// that width is refused, and the LoRA weight is read as N_EMBD * N_EMBD = 4096 floats.
const int N_EMBD  = 64;
const int N_LAYER = 2;

// Hex keeps arbitrary token bytes intact on their way through JSON, whose strings have to be valid
// UTF-8.
std::string hex_of(const std::string & s) {
    return cvec_test::hex(s.data(), s.size());
}

// Each entry describes one model file, which the tests later open by its name. spm.gguf and
// lora-base.gguf keep their tensors. The others hold a vocabulary alone, and the tests load them
// with vocab_only set.
json configs() {
    json c = json::array();
    // two entries rewritten: a piece longer than the first buffer, and one
    // that fills it exactly
    c.push_back({ { "name", "spm.gguf" },
                  { "token_bytes", { { "300", hex_of("\xe2\x96\x81" "abcdefghij") }, { "301", hex_of("abcdefgh") } } } });
    c.push_back({ { "name", "bpe.gguf" }, { "vocab", "bpe" }, { "no_tensors", true } });
    c.push_back({ { "name", "wpm.gguf" }, { "vocab", "wpm" }, { "no_tensors", true } });
    c.push_back({ { "name", "spm-no-bos.gguf" }, { "no_tensors", true },
                  { "kv", { { "tokenizer.ggml.add_bos_token", BOOL, false } } } });
    c.push_back({ { "name", "bpe-bos.gguf" }, { "vocab", "bpe" }, { "no_tensors", true },
                  { "kv", { { "tokenizer.ggml.add_bos_token", BOOL, true } } } });
    // the weights LoRA merges start from under the first adapter
    c.push_back({ { "name", "lora-base.gguf" }, { "seed", 2 } });
    return c;
}

// The last argument of direction() selects the values. ControlVectors calls it again with the same
// name, width and number to get the values it expects, so a change here has to be made there too.
// The narrow file has 32 values per direction where the model needs 64.
void write_control_vectors(const TempDir & dir) {
    cvec_test::write_files(dir.path, {
        { dir / "cvec.gguf", { cvec_test::direction("direction.1", N_EMBD, 1), cvec_test::direction("direction.2", N_EMBD, 2) } },
        { dir / "cvec-narrow.gguf", { cvec_test::direction("direction.1", N_EMBD / 2, 3) } },
    });
}

// Two adapters on the same weight: the first merged from the base model, the
// second onto the result.
void write_adapters(const TempDir & dir) {
    // The scale of 0.5 is also the factor LoraAdapters passes for second.ggla, whose expected
    // values are written with it, so the two have to change together. The first entry names no
    // scale and is applied at 1.
    const json adapters = json::array({
        { { "name", "first.ggla" }, { "model", dir / "spm.gguf" }, { "base", dir / "lora-base.gguf" }, { "seed", 1 },
          { "pairs", { { { "weight", "blk.0.attn_q.weight" } } } } },
        { { "name", "second.ggla" }, { "model", dir / "spm.gguf" }, { "scale", 0.5 }, { "seed", 2 },
          { "pairs", { { { "weight", "blk.0.attn_q.weight" } } } } },
    });
    run_writer(LORA_FIXTURE, dir, "adapters.json", adapters);
}

void write_files(const TempDir & dir) {
    write_control_vectors(dir);
    write_adapters(dir);
}

// The initialiser runs before main, which registers the environment in time for its set-up to run
// ahead of the first test. GoogleTest takes ownership of the pointer, so it must not be deleted
// here.
const auto * const g_env = ::testing::AddGlobalTestEnvironment(new FixtureFiles(configs, write_files));

// A fixture model, its vocabulary alone when vocab_only.
Model load(const std::string & name, bool vocab_only = false) {
    Model model(fixture(name), quiet_params([&](llama_model_params & p) { p.vocab_only = vocab_only; }));
    // An ASSERT cannot be used in a function that returns a value, so a failed load is recorded
    // and the caller still receives a null model.
    EXPECT_NE(model.m, nullptr) << name;
    return model;
}

// Gives the reference ids for the wrapper tests: one C call into a buffer far larger than any text
// used here needs, so no resizing is involved.
std::vector<llama_token> tokenize_roomy(const llama_model * model, const std::string & text, bool add_special,
                                        bool parse_special) {
    std::vector<llama_token> out(4096);
    // The pointer and length arguments select the C call rather than the std::string wrapper that
    // is being tested.
    const int n = ::llama_tokenize(model, text.data(), (int32_t) text.size(), out.data(), (int32_t) out.size(),
                                   add_special, parse_special);
    EXPECT_GE(n, 0);
    // A negative result is already recorded as a failure. Clamping it to 0 avoids a huge size
    // after the cast to size_t.
    out.resize((size_t) std::max(n, 0));
    return out;
}

std::string piece_roomy(const llama_model * model, llama_token t) {
    char buf[256];
    const int n = ::llama_token_to_piece(model, t, buf, sizeof(buf));
    EXPECT_GE(n, 0);
    // The string is built from the returned length, not up to a terminator, so a piece that
    // contains a zero byte is not cut and the unwritten rest of buf is not read.
    return std::string(buf, (size_t) std::max(n, 0));
}

// Searches the stored vocabulary text, in which a space is the three-byte marker, not the
// printable piece. The first match wins. When there is none, the failure is recorded and -1 comes
// back.
llama_token id_of(const llama_model * model, const std::string & text) {
    for (llama_token t = 0; t < llama_n_vocab(model); ++t) {
        if (text == llama_token_get_text(model, t)) {
            return t;
        }
    }
    ADD_FAILURE() << "no token " << text;
    return -1;
}

TEST(CommonWrappers, TokenizeAsTheRuntime) {
    Model model = load("spm.gguf", true);
    // The texts cover the empty input, plain words, characters without a token of their own,
    // control tokens spelled out (where parse_special matters) and leading spaces.
    const std::string texts[] = { "", "the cat", "\xc3\xa9", "\xc3\xa9\xc3\xa9 x", "<s>at</s>", "  lead" };
    bool grew = false;
    for (const std::string & text : texts) {
        for (bool add_special : { false, true }) {
            for (bool parse_special : { false, true }) {
                const auto want = tokenize_roomy(model.m, text, add_special, parse_special);
                EXPECT_EQ(llama_tokenize(model.m, text, add_special, parse_special), want) << text;
                // The text size, plus 2 with special tokens, is taken as the size of the wrapper's
                // first buffer. The single two-byte character without special tokens has room for
                // 2 ids but needs 3. The flag proves that the texts reach this path, as equal
                // results alone would not.
                grew |= want.size() > text.size() + (add_special ? 2 : 0);
            }
        }
    }
    // one of them needs more ids than the first buffer holds: a character
    // without a token of its own becomes the space prefix and two bytes
    EXPECT_TRUE(grew);
    EXPECT_EQ(llama_tokenize(model.m, "\xc3\xa9", false).size(), 3u);
    EXPECT_TRUE(llama_tokenize(model.m, "", false).empty());
}

TEST(CommonWrappers, TokenizeThroughTheContext) {
    // The model is loaded with its tensors here, because a context is created from it.
    Model model = load("spm.gguf");
    Context ctx(model, context_params(64));
    ASSERT_NE(ctx.c, nullptr);
    // The call leaves out parse_special and the reference passes false, so this also fixes the
    // default of that argument.
    EXPECT_EQ(llama_tokenize(ctx.c, "the cat", true), tokenize_roomy(model.m, "the cat", true, false));
    EXPECT_EQ(llama_tokenize(ctx.c, "<s>x", false, true), tokenize_roomy(model.m, "<s>x", false, true));
}

TEST(CommonWrappers, PiecesAsTheRuntime) {
    Model model = load("spm.gguf");
    Context ctx(model, context_params(64));
    ASSERT_NE(ctx.c, nullptr);
    // These two values show that the vocabulary really holds pieces longer than 8 bytes and one of
    // exactly 8. Without them the loop could pass on short pieces alone and leave the buffer's
    // edge untested.
    size_t longest = 0;
    bool   exactly_eight = false;
    for (llama_token t = 0; t < llama_n_vocab(model.m); ++t) {
        const std::string want = piece_roomy(model.m, t);
        EXPECT_EQ(llama_token_to_piece(ctx.c, t), want) << t;
        longest = std::max(longest, want.size());
        exactly_eight |= want.size() == 8;
    }
    // The token is stored as 13 bytes, a three-byte marker and ten letters. The marker turns into
    // one space, so the piece has 11 bytes and still exceeds 8.
    EXPECT_EQ(llama_token_to_piece(ctx.c, 300), " abcdefghij");
    EXPECT_EQ(llama_token_to_piece(ctx.c, 301), "abcdefgh");
    EXPECT_GT(longest, 8u);
    EXPECT_TRUE(exactly_eight);
    // control tokens and ids outside the vocabulary have no text
    EXPECT_EQ(llama_token_to_piece(ctx.c, 1), "");
    EXPECT_EQ(llama_token_to_piece(ctx.c, -5), "");
    EXPECT_EQ(llama_token_to_piece(ctx.c, 100000), "");
}

TEST(CommonWrappers, Detokenize) {
    Model model = load("spm.gguf");
    Context ctx(model, context_params(64));
    ASSERT_NE(ctx.c, nullptr);
    const llama_token bos = llama_token_bos(model.m);
    // The literal is split because e is a hexadecimal digit: written together, the \x81 escape
    // would take in the letters that follow. Both strings join into the marker followed by "ee".
    const llama_token sp_th = id_of(model.m, "\xe2\x96\x81" "ee");
    const llama_token sp_e  = id_of(model.m, "\xe2\x96\x81" "e");
    const llama_token th    = id_of(model.m, "ee");
    struct Case {
        std::vector<llama_token> tokens;
        // The SPM form drops one leading space from the first token, or from the token right after
        // a leading BOS; the BPE form joins the pieces unchanged. For bos, sp_th, sp_e the pieces
        // are "", " ee" and " e", giving "ee e" and " ee e". With two BOS tokens the second one,
        // which has no text, takes the place after the first, so the space of sp_e stays.
        std::string              spm;
        std::string              bpe;
    };
    const Case cases[] = {
        { { bos, sp_th, sp_e }, "ee e", " ee e" },
        { { sp_th, sp_e }, "ee e", " ee e" },
        { { th, sp_e }, "ee e", "ee e" },
        { { bos, th, sp_e }, "ee e", "ee e" },
        { { bos }, "", "" },
        { { sp_e }, "e", " e" },
        { {}, "", "" },
        { { bos, bos, sp_e }, " e", " e" }, // only the token after the first BOS loses its space
    };
    for (const Case & c : cases) {
        EXPECT_EQ(llama_detokenize_spm(ctx.c, c.tokens), c.spm) << c.tokens.size();
        EXPECT_EQ(llama_detokenize_bpe(ctx.c, c.tokens), c.bpe) << c.tokens.size();
    }
    // round trip of a text through the SPM form
    EXPECT_EQ(llama_detokenize_spm(ctx.c, llama_tokenize(ctx.c, "the cat sat", true)), "the cat sat");
}

TEST(CommonWrappers, Batches) {
    // Room for three tokens given as ids (an embedding size of 0), with up to two sequence ids
    // each. The second row below uses both.
    llama_batch batch = llama_batch_init(3, 0, 2);
    llama_batch_add(batch, 11, 0, { 0 }, false);
    llama_batch_add(batch, 12, 5, { 0, 1 }, true);
    ASSERT_EQ(batch.n_tokens, 2);
    EXPECT_EQ(batch.token[0], 11);
    EXPECT_EQ(batch.token[1], 12);
    EXPECT_EQ(batch.pos[0], 0);
    EXPECT_EQ(batch.pos[1], 5);
    EXPECT_EQ(batch.n_seq_id[0], 1);
    EXPECT_EQ(batch.n_seq_id[1], 2);
    EXPECT_EQ(batch.seq_id[0][0], 0);
    EXPECT_EQ(batch.seq_id[1][0], 0);
    EXPECT_EQ(batch.seq_id[1][1], 1);
    EXPECT_EQ(batch.logits[0], 0);
    EXPECT_EQ(batch.logits[1], 1);
    // Clearing resets the count and leaves the arrays alone, so the next add writes to row 0
    // again.
    llama_batch_clear(batch);
    EXPECT_EQ(batch.n_tokens, 0);
    EXPECT_EQ(batch.token[1], 12); // rows stay until overwritten
    llama_batch_add(batch, 13, 1, {}, true);
    EXPECT_EQ(batch.token[0], 13);
    // An empty sequence list is accepted and stored as a count of 0, replacing the 1 that row 0
    // held before.
    EXPECT_EQ(batch.n_seq_id[0], 0);
    llama_batch_free(batch);
}

// The first three models leave the flag unset, so the vocabulary type decides. The last two set it
// against their type's own answer, so a function that ignored the flag would fail on both.
TEST(CommonWrappers, ShouldAddBos) {
    const std::pair<const char *, bool> cases[] = {
        { "spm.gguf", true },         // flag unset, SPM
        { "bpe.gguf", false },        // flag unset, BPE
        { "wpm.gguf", false },        // flag unset, WPM
        { "spm-no-bos.gguf", false }, // the flag decides
        { "bpe-bos.gguf", true },
    };
    for (const auto & c : cases) {
        // The answer depends on the vocabulary alone, so the models without tensors are enough.
        Model model = load(c.first, true);
        EXPECT_EQ(llama_should_add_bos_token(model.m), c.second) << c.first;
    }
}

TEST(CommonWrappers, ModelParams) {
    gpt_params p;
    llama_model_params m = llama_model_params_from_gpt_params(p);
    const llama_model_params d = llama_model_default_params();
    EXPECT_EQ(m.n_gpu_layers, d.n_gpu_layers); // -1 keeps the default
    EXPECT_EQ(m.split_mode, LLAMA_SPLIT_MODE_LAYER);
    // The array decays to a pointer here, so this compares addresses: the result refers to the
    // array inside p, and p has to outlive it.
    EXPECT_EQ(m.tensor_split, p.tensor_split);
    // An empty override list becomes a null pointer, not the data pointer of an empty vector.
    EXPECT_EQ(m.kv_overrides, nullptr);
    EXPECT_TRUE(m.use_mmap);
    EXPECT_FALSE(m.use_mlock);
    EXPECT_FALSE(m.vocab_only);
    EXPECT_EQ(m.progress_callback, nullptr);
    EXPECT_EQ(m.progress_callback_user_data, nullptr);

    p.n_gpu_layers = 7;
    p.split_mode   = LLAMA_SPLIT_MODE_ROW;
    p.main_gpu     = 2;
    p.use_mmap     = false;
    p.use_mlock    = true;
    llama_model_kv_override kvo = {};
    strcpy(kvo.key, "a.b");
    // The list needs a last entry with an empty key to mark its end, which the value-initialised
    // override supplies. UnterminatedOverrides shows the same list without it.
    p.kv_overrides = { kvo, llama_model_kv_override{} };
    // The scalar fields are copies, so the edits to p show only after a second conversion.
    m = llama_model_params_from_gpt_params(p);
    EXPECT_EQ(m.n_gpu_layers, 7);
    EXPECT_EQ(m.split_mode, LLAMA_SPLIT_MODE_ROW);
    EXPECT_EQ(m.main_gpu, 2);
    EXPECT_FALSE(m.use_mmap);
    EXPECT_TRUE(m.use_mlock);
    // The result points into p's vector and owns nothing. Growing or destroying that vector would
    // leave the pointer dangling.
    EXPECT_EQ(m.kv_overrides, p.kv_overrides.data());
}

TEST(CommonWrappersDeathTest, UnterminatedOverrides) {
    // In this style the child process starts the test program anew and runs just this test up to
    // the fatal statement, rather than continuing from a bare fork, which is unreliable once other
    // threads exist.
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    gpt_params p;
    llama_model_kv_override kvo = {};
    strcpy(kvo.key, "a.b");
    // The only entry has the key "a.b", so nothing marks the end of the list and the conversion
    // stops the process. EXPECT_DEATH matches the message against the child's standard error.
    p.kv_overrides = { kvo };
    EXPECT_DEATH(llama_model_params_from_gpt_params(p), "KV overrides not terminated with empty key");
}

TEST(CommonWrappers, ContextParams) {
    gpt_params p;
    llama_context_params c = llama_context_params_from_gpt_params(p);
    EXPECT_EQ(c.n_threads_batch, (uint32_t) p.n_threads); // -1 follows n_threads
    EXPECT_EQ(c.type_k, GGML_TYPE_F16);
    EXPECT_EQ(c.type_v, GGML_TYPE_F16);
    EXPECT_EQ(c.abort_callback, nullptr);

    // The lambda captures nothing, so it converts to the plain function pointer that cb_eval
    // takes. The comparison further down needs a cast to get the same pointer from it.
    auto eval = [](struct ggml_tensor *, bool, void *) { return false; };
    int user = 0;
    p.seed              = 9;
    p.n_ctx             = 100;
    // Related fields get different values, such as 50 and 25 for the two batch sizes or q8_0 and
    // q5_1 for the cache types, so that a mix-up between them shows.
    p.n_batch           = 50;
    p.n_ubatch          = 25;
    p.n_parallel        = 3;
    p.n_threads         = 5;
    p.n_threads_batch   = 6;
    p.rope_scaling_type = LLAMA_ROPE_SCALING_TYPE_YARN;
    p.pooling_type      = LLAMA_POOLING_TYPE_MEAN;
    p.rope_freq_base    = 1000.0f;
    p.rope_freq_scale   = 0.5f;
    p.yarn_ext_factor   = 0.25f;
    p.yarn_attn_factor  = 2.0f;
    p.yarn_beta_fast    = 16.0f;
    p.yarn_beta_slow    = 3.0f;
    p.yarn_orig_ctx     = 77;
    p.defrag_thold      = 0.5f;
    p.cb_eval           = eval;
    p.cb_eval_user_data = &user;
    p.logits_all        = true;
    p.embedding         = true;
    p.no_kv_offload     = true;
    p.cache_type_k      = "q8_0";
    p.cache_type_v      = "q5_1";
    c = llama_context_params_from_gpt_params(p);
    EXPECT_EQ(c.seed, 9u);
    EXPECT_EQ(c.n_ctx, 100u);
    EXPECT_EQ(c.n_batch, 50u);
    EXPECT_EQ(c.n_ubatch, 25u);
    EXPECT_EQ(c.n_seq_max, 3u);
    EXPECT_EQ(c.n_threads, 5u);
    EXPECT_EQ(c.n_threads_batch, 6u);
    EXPECT_EQ(c.rope_scaling_type, LLAMA_ROPE_SCALING_TYPE_YARN);
    EXPECT_EQ(c.pooling_type, LLAMA_POOLING_TYPE_MEAN);
    EXPECT_EQ(c.rope_freq_base, 1000.0f);
    EXPECT_EQ(c.rope_freq_scale, 0.5f);
    EXPECT_EQ(c.yarn_ext_factor, 0.25f);
    EXPECT_EQ(c.yarn_attn_factor, 2.0f);
    EXPECT_EQ(c.yarn_beta_fast, 16.0f);
    EXPECT_EQ(c.yarn_beta_slow, 3.0f);
    EXPECT_EQ(c.yarn_orig_ctx, 77u);
    EXPECT_EQ(c.defrag_thold, 0.5f);
    EXPECT_EQ(c.cb_eval, (ggml_backend_sched_eval_callback) eval);
    EXPECT_EQ(c.cb_eval_user_data, &user);
    EXPECT_TRUE(c.logits_all);
    EXPECT_TRUE(c.embeddings);
    // The sense is inverted on the way: no_kv_offload set to true arrives as offload_kqv set to
    // false.
    EXPECT_FALSE(c.offload_kqv);
    EXPECT_EQ(c.type_k, GGML_TYPE_Q8_0);
    EXPECT_EQ(c.type_v, GGML_TYPE_Q5_1);

    // thread counts of 0 or less become 1
    const std::tuple<int, int, uint32_t, uint32_t> threads[] = {
        { 0, -1, 1, 1 }, { -3, -1, 1, 1 }, { 4, 0, 4, 1 }, { 4, -7, 4, 1 }, { 4, -1, 4, 4 },
    };
    // Only -1 makes the batch count follow n_threads; 0 and -7 become 1 even when n_threads is 4.
    // With -3 and -1 both results are 1: the target fields are unsigned, and an unclamped -3 would
    // turn into 4294967293.
    for (const auto & [n, nb, want, want_batch] : threads) {
        gpt_params q;
        q.n_threads       = n;
        q.n_threads_batch = nb;
        const llama_context_params cq = llama_context_params_from_gpt_params(q);
        EXPECT_EQ(cq.n_threads, want) << n << " " << nb;
        EXPECT_EQ(cq.n_threads_batch, want_batch) << n << " " << nb;
    }
}

TEST(CommonWrappers, CacheTypes) {
    const std::pair<const char *, ggml_type> names[] = {
        { "f32", GGML_TYPE_F32 },   { "f16", GGML_TYPE_F16 },   { "q8_0", GGML_TYPE_Q8_0 },
        { "q4_0", GGML_TYPE_Q4_0 }, { "q4_1", GGML_TYPE_Q4_1 }, { "iq4_nl", GGML_TYPE_IQ4_NL },
        { "q5_0", GGML_TYPE_Q5_0 }, { "q5_1", GGML_TYPE_Q5_1 },
    };
    for (const auto & n : names) {
        gpt_params p;
        // K and V get the same name but are checked separately, so each name is tried on both
        // fields.
        p.cache_type_k = n.first;
        p.cache_type_v = n.first;
        const llama_context_params c = llama_context_params_from_gpt_params(p);
        EXPECT_EQ(c.type_k, n.second) << n.first;
        EXPECT_EQ(c.type_v, n.second) << n.first;
    }
    // The message repeats the rejected name, which shows whether K or V was refused. Names have to
    // match exactly: "F16" is rejected although "f16" is valid.
    struct Bad {
        const char * k;
        const char * v;
        const char * error;
    };
    const Bad bad[] = {
        { "F16", "f16", "Invalid cache type: F16" },
        { "f16", "q4_k", "Invalid cache type: q4_k" },
        { "x", "y", "Invalid cache type: x" }, // the K type is converted first
        { "", "f16", "Invalid cache type: " },
    };
    for (const Bad & b : bad) {
        gpt_params p;
        p.cache_type_k = b.k;
        p.cache_type_v = b.v;
        try {
            llama_context_params_from_gpt_params(p);
            // Reached only when the conversion returns normally, which would otherwise let a bad
            // name pass unnoticed.
            ADD_FAILURE() << b.k << " " << b.v;
        } catch (const std::runtime_error & e) {
            EXPECT_STREQ(e.what(), b.error);
        }
    }
}

// The tokens of the warm-up and of later decodes, as the width of the first
// layer's input norm.
struct EvalWidths {
    // One entry is added per evaluated graph, so the length of the list counts the graphs and each
    // value gives the tokens in one of them.
    std::vector<int64_t> widths;
    // Static, because cb_eval is a plain function pointer. The object to fill arrives through
    // user_data.
    static bool callback(struct ggml_tensor * t, bool ask, void * user_data) {
        // The scheduler first calls with ask set, to learn whether a tensor's data is wanted. The
        // shape is already known by then, and testing ask keeps a tensor from being counted twice.
        if (ask && strcmp(t->name, "attn_norm-0") == 0) {
            ((EvalWidths *) user_data)->widths.push_back(t->ne[1]);
        }
        // Returning false says the data is not needed, so the graph is computed without stopping
        // at this tensor.
        return false;
    }
};

// The parameters keep the bare pointer to widths, so that object has to outlive the context.
// WarmUp declares it ahead of Init, which makes it the later one to be destroyed.
gpt_params init_params(EvalWidths * widths = nullptr) {
    gpt_params p;
    p.model     = FixtureFiles::path("spm.gguf");
    p.n_ctx     = 64;
    p.n_threads = 2;
    if (widths != nullptr) {
        p.cb_eval           = EvalWidths::callback;
        p.cb_eval_user_data = widths;
    }
    return p;
}

// What llama_init_from_gpt_params makes of the parameters, with what it
// writes to standard error.
struct Init {
    // model stands before ctx on purpose: members are destroyed in reverse order, so the context
    // is freed while its model still exists.
    Model       model;
    Context     ctx;
    std::string err;

    // The reference is not const because the call writes into the parameters. IgnoreEos and
    // ControlVectors read the changed values afterwards.
    explicit Init(gpt_params & p) {
        // GoogleTest allows one capture of standard error at a time, so it is ended in this
        // constructor before another Init can begin.
        testing::internal::CaptureStderr();
        llama_model * m   = nullptr;
        llama_context * c = nullptr;
        std::tie(m, c)    = llama_init_from_gpt_params(p);
        model             = Model(m);
        ctx               = Context(c);
        err               = testing::internal::GetCapturedStderr();
        // Both pointers are set or both are null. A context that fails after a good load must
        // therefore not hand back the model alone.
        EXPECT_EQ(m == nullptr, c == nullptr);
    }
};

TEST(CommonInit, WarmUp) {
    struct Case {
        int32_t n_batch;
        bool    warmup;
        std::vector<int64_t> widths;
    };
    const Case cases[] = {
        { 2048, true, { 2 } }, // BOS and EOS
        { 1, true, { 1 } },    // BOS alone
        { 2048, false, {} },
    };
    for (const Case & c : cases) {
        EvalWidths w;
        gpt_params p = init_params(&w);
        p.n_batch = c.n_batch;
        p.warmup  = c.warmup;
        Init init(p);
        ASSERT_NE(init.ctx.c, nullptr) << init.err;
        // The two warm-up tokens are cut to the batch size, not spread over several decodes: with
        // n_batch 1 the list is { 1 }, where two decodes would give { 1, 1 }. Without a warm-up no
        // graph is evaluated.
        EXPECT_EQ(w.widths, c.widths);
        // the warm-up leaves nothing behind
        EXPECT_EQ(llama_get_kv_cache_token_count(init.ctx.c), 0);
        EXPECT_EQ(init.ctx->n_p_eval, 0);
        EXPECT_EQ(init.ctx->n_eval, 0);
        EXPECT_EQ(init.ctx->t_p_eval_us + init.ctx->t_eval_us, 0);
        // the context computes with the parameters asked for (the batch
        // bounded by the context)
        EXPECT_EQ(llama_n_ctx(init.ctx.c), 64u);
        // A batch of 2048 is limited to the context's 64, while a batch of 1 stays 1.
        EXPECT_EQ(llama_n_batch(init.ctx.c), std::min(64u, (uint32_t) c.n_batch));
    }
}

TEST(CommonInit, IgnoreEos) {
    gpt_params p = init_params();
    p.ignore_eos = true;
    // Token 2 already has a bias, so ignore_eos has to overwrite it; an insert that keeps existing
    // entries would leave 5. The entry for token 7 must survive.
    p.sparams.logit_bias[2] = 5.0f;
    p.sparams.logit_bias[7] = 1.0f;
    Init init(p);
    ASSERT_NE(init.ctx.c, nullptr);
    const llama_token eos = llama_token_eos(init.model);
    EXPECT_EQ(eos, 2);
    // Minus infinity as a bias gives the token a probability of 0 whatever its logit is.
    EXPECT_EQ(p.sparams.logit_bias.at(eos), -INFINITY);
    EXPECT_EQ(p.sparams.logit_bias.at(7), 1.0f);
}

TEST(CommonInit, ControlVectors) {
    gpt_params p = init_params();
    p.control_vectors = { { 2.0f, FixtureFiles::path("cvec.gguf") } };
    // A start and end of 0 name no layer and stand for the default range, from layer 1 to the last
    // one.
    p.control_vector_layer_start = 0;
    p.control_vector_layer_end   = 0;
    {
        // The inner block frees the first model and context before the second pair is loaded
        // further down.
        Init init(p);
        ASSERT_NE(init.ctx.c, nullptr) << init.err;
        // the defaulted range is written back
        EXPECT_EQ(p.control_vector_layer_start, 1);
        EXPECT_EQ(p.control_vector_layer_end, N_LAYER);
        EXPECT_EQ(init.ctx->cvec.layer_start, 1);
        EXPECT_EQ(init.ctx->cvec.layer_end, N_LAYER);
        // the runtime keeps directions from layer 1 to the layer before the
        // last
        const cvec_test::Tensor want = cvec_test::direction("direction.1", N_EMBD, 1);
        std::vector<float> got(N_EMBD);
        ASSERT_NE(init.ctx->cvec.tensor_for(1), nullptr);
        // The tensor may live in backend memory, so its values are copied out through the backend
        // call instead of being read through a pointer.
        ggml_backend_tensor_get(init.ctx->cvec.tensor_for(1), got.data(), 0, got.size() * sizeof(float));
        for (int j = 0; j < N_EMBD; ++j) {
            // Doubling a float changes only its exponent, so the exact comparison holds for the
            // strength of 2.
            EXPECT_EQ(got[j], 2.0f * want.values[j]);
        }
    }
    // an explicit range stays
    p.control_vector_layer_start = 2;
    p.control_vector_layer_end   = 2;
    Init init(p);
    ASSERT_NE(init.ctx.c, nullptr);
    EXPECT_EQ(init.ctx->cvec.layer_start, 2);
    // With the range starting at 2, layer 1 falls outside it and has no direction, although the
    // file contains one.
    EXPECT_EQ(init.ctx->cvec.tensor_for(1), nullptr);
}

// The adapters in order, the base model under the first only: the weight is
// the base's plus both terms (numpy, tests/llama/lora_fixture.py).
TEST(CommonInit, LoraAdapters) {
    gpt_params p = init_params();
    // Merging changes the weights in place, which the read-only mapping does not permit. Failures
    // covers the same attempt with the mapping left on.
    p.use_mmap     = false;
    // The order matters: the first adapter rebuilds the weight from the base model, so applied
    // later it would discard what the other one had added.
    p.lora_adapter = { { FixtureFiles::path("first.ggla"), 1.0f }, { FixtureFiles::path("second.ggla"), 0.5f } };
    p.lora_base    = FixtureFiles::path("lora-base.gguf");
    Init init(p);
    ASSERT_NE(init.ctx.c, nullptr) << init.err;

    const size_t n = N_EMBD * N_EMBD;
    // The file holds the merged weight followed by the adapter's own term, n floats each, so the
    // two reads have to keep this order. A short file sets the fail bit and trips the assertion.
    auto read_expect = [n](const char * adapter, std::vector<float> & merged, std::vector<float> & delta) {
        std::ifstream f(FixtureFiles::path(adapter) + ".expect.bin", std::ios::binary);
        merged.resize(n);
        delta.resize(n);
        f.read((char *) merged.data(), n * sizeof(float));
        f.read((char *) delta.data(), n * sizeof(float));
        ASSERT_TRUE(f.good()) << adapter;
    };
    std::vector<float> merged1, delta1, merged2, delta2;
    read_expect("first.ggla", merged1, delta1);
    read_expect("second.ggla", merged2, delta2);

    std::vector<float> got(n);
    ggml_backend_tensor_get(llama_get_model_tensor(init.model, "blk.0.attn_q.weight"), got.data(), 0, n * sizeof(float));
    for (size_t i = 0; i < n; ++i) {
        // For the second adapter only its term counts, since its merged values start from a
        // different weight; merged2 is read just to reach delta2 behind it. The assertion stops at
        // the first mismatch instead of reporting up to 4096.
        ASSERT_NEAR(got[i], merged1[i] + delta2[i], 1e-5f) << i;
    }
}

TEST(CommonInit, Failures) {
    struct Case {
        const char *                       what;
        // Each case starts from working parameters and changes only what should make it fail.
        std::function<void(gpt_params &)>  edit;
        std::string                        message;
    };
    const std::string fn = "llama_init_from_gpt_params: ";
    const std::string model = FixtureFiles::path("spm.gguf");
    const Case cases[] = {
        { "missing model", [](gpt_params & p) { p.model = "/nonexistent/model.gguf"; },
          fn + "error: failed to load model '/nonexistent/model.gguf'\n" },
        { "no context", [](gpt_params & p) { p.n_batch = 0; p.n_ubatch = 0; },
          fn + "error: failed to create context with model '" + model + "'\n" },
        { "narrow control vector", [](gpt_params & p) { p.control_vectors = { { 1.0f, FixtureFiles::path("cvec-narrow.gguf") } }; },
          "" },
        { "missing control vector", [](gpt_params & p) { p.control_vectors = { { 1.0f, "/nonexistent/cvec.gguf" } }; },
          "llama_control_vector_load_one: failed to load control vector from /nonexistent/cvec.gguf\n" },
        { "missing lora", [](gpt_params & p) { p.lora_adapter = { { "/nonexistent/adapter.ggla", 1.0f } }; },
          fn + "error: failed to apply lora adapter\n" },
        // weights over the read-only mapping cannot take an adapter
        { "lora over the mapping", [](gpt_params & p) { p.lora_adapter = { { FixtureFiles::path("second.ggla"), 1.0f } }; },
          fn + "error: failed to apply lora adapter\n" },
        { "hf", [](gpt_params & p) { p.hf_repo = "r"; p.hf_file = "f"; },
          "llama_load_model_from_hf: this library was built without libcurl, downloading from Hugging Face not supported.\n" },
        { "url", [](gpt_params & p) { p.model_url = "http://x/m.gguf"; },
          "llama_load_model_from_url: this library was built without libcurl, downloading from an url not supported.\n" },
    };
    for (const Case & c : cases) {
        gpt_params p = init_params();
        c.edit(p);
        // The capture of the runtime's log has to be in place before Init loads anything.
        LogCapture log;
        Init init(p);
        EXPECT_EQ(init.ctx.c, nullptr) << c.what;
        EXPECT_NE(init.err.find(c.message), std::string::npos) << c.what << "\n" << init.err;
        // The reason for this refusal goes to the runtime's log, not to standard error, so it is
        // looked up there. Wrapping c.what in a string compares characters rather than addresses.
        if (std::string(c.what) == "narrow control vector") {
            EXPECT_NE(log.errors.find("control vector n_embd does not match model"), std::string::npos) << log.all;
        }
    }
}

TEST(CommonInit, BadCacheTypeAfterTheLoad) {
    gpt_params p = init_params();
    p.cache_type_v = "q3";
    // The capture is handled here and not through Init, because the exception would leave Init's
    // constructor before it ends its capture.
    testing::internal::CaptureStderr();
    EXPECT_THROW(
        {
            try {
                llama_init_from_gpt_params(p);
            } catch (const std::runtime_error & e) {
                EXPECT_STREQ(e.what(), "Invalid cache type: q3");
                // EXPECT_THROW checks just the type. The inner handler checks the text and then
                // throws the same exception on, so that the macro still sees it.
                throw;
            }
        },
        std::runtime_error);
    testing::internal::GetCapturedStderr();
}

TEST(CommonInit, DownloadLoaders) {
    const llama_model_params mp = llama_model_default_params();
    testing::internal::CaptureStderr();
    // Both loaders report the missing download support by a null result and one line each. The
    // whole captured text is compared, so the order of the two calls matters and any extra output
    // fails the test.
    EXPECT_EQ(llama_load_model_from_url("http://host/m.gguf", "m.gguf", mp), nullptr);
    EXPECT_EQ(llama_load_model_from_hf("repo", "file", "m.gguf", mp), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "llama_load_model_from_url: this library was built without libcurl, downloading from an url not supported.\n"
              "llama_load_model_from_hf: this library was built without libcurl, downloading from Hugging Face not supported.\n");
}

} // namespace
