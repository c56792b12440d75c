// Generation requests through the exported interface on a random-weight
// model: determinism and context reuse, the stop rules and their reasons,
// streaming and polling, abort, grammars (checked by an independent
// recognizer) and every hostile request field.

#include "gpttype_state.h"
#include "llama.h"
#include "service-test-util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

using namespace service_test;

namespace {

// Token ids of the fixture's SPM vocabulary: controls, then the 256 bytes,
// then "\u2581", "\u2581" + each letter, each letter, then letter pairs.
constexpr int EOS = 2;
int byte_token(unsigned char b) { return 3 + b; }
int letter_token(char c) { return 286 + (int) std::string("etaoinshrdlucmfwypvbgkjqxz").find(c); }
constexpr int EE = 312; // "ee"

class Generate : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        LoadRequest lr("spm.gguf", 256);
        ASSERT_TRUE(lr.load());
    }
};

TEST_F(Generate, SameSeedSameTextWithOrWithoutReuse) {
    Request r("the tea ate a toe", 24);
    const Result a = run(r);
    ASSERT_EQ(a.status, 1);
    EXPECT_EQ(get_last_seed(), 42);
    // the second request fast-forwards over the whole prompt
    const Result b = run(r);
    EXPECT_EQ(b.text, a.text);

    // after a different prompt, the same one again: reuse of a prefix only
    Request other("the toe", 5);
    ASSERT_EQ(run(other).status, 1);
    EXPECT_EQ(run(r).text, a.text);

    // a fresh load gives the same text again
    LoadRequest lr("spm.gguf", 256);
    ASSERT_TRUE(lr.load());
    EXPECT_EQ(run(r).text, a.text);

    Request seeded = r;
    seeded.in.prompt = seeded.prompt.c_str();
    seeded.in.seed   = 7;
    EXPECT_NE(run(seeded).text, a.text);
}

// A one-token prompt already in the context is evaluated again, not
// continued from the previous request's last logits.
TEST_F(Generate, OneTokenPromptAfterAnotherRequest) {
    Request start("", 6);
    LoadRequest lr("spm.gguf", 256);
    ASSERT_TRUE(lr.load());
    const std::string fresh = run(start).text;
    Request other("the tea", 6);
    ASSERT_EQ(run(other).status, 1);
    EXPECT_EQ(run(start).text, fresh);
}

TEST_F(Generate, StopReasonsAndBudget) {
    struct Case {
        const char * what;
        int bias_token;
        std::vector<std::string> stops;
        int reason;
        int tokens;
    } cases[] = {
        {"budget", letter_token('e'), {}, 0, 6},
        {"end of stream", EOS, {}, 1, 1},
        {"stop text", letter_token('e'), {"ee"}, 2, 2},
        {"stop text inside a token", EE, {"e"}, 2, 1},
        {"special stop token", letter_token('e'), {"</s>"}, 0, 6}, // never drawn: the budget ends it
    };
    for (const Case & c : cases) {
        Request r("the", 6);
        r.bias(0, c.bias_token, INFINITY).stop(c.stops);
        const Result res = run(r);
        ASSERT_EQ(res.status, 1) << c.what;
        EXPECT_EQ(get_last_stop_reason(), c.reason) << c.what;
        EXPECT_EQ(get_last_token_count(), c.tokens) << c.what;
    }
    // the special stop token, drawn
    Request r("the", 6);
    r.in.allow_eos = false;
    r.bias(0, EOS, INFINITY).stop({"</s>"});
    ASSERT_EQ(run(r).status, 1);
    EXPECT_EQ(get_last_stop_reason(), 1);
    EXPECT_EQ(get_last_token_count(), 1);
}

TEST_F(Generate, StreamAndOutputAgree) {
    Request r("the tea", 12);
    const Result res = run(r);
    ASSERT_EQ(res.status, 1);
    std::string joined;
    for (int i = 0; i < get_stream_count(); ++i) {
        ASSERT_NE(new_token(i), nullptr);
        joined += new_token(i);
    }
    EXPECT_EQ(get_stream_count(), 12);
    EXPECT_EQ(joined, res.text);
    EXPECT_EQ(std::string(get_pending_output()), res.text);
    EXPECT_EQ(new_token(-1), nullptr);
    EXPECT_EQ(new_token(get_stream_count()), nullptr);
    EXPECT_TRUE(has_finished());

    r.in.stream_tokens = false;
    const Result quiet = run(r);
    EXPECT_EQ(quiet.text, res.text);
    EXPECT_EQ(get_stream_count(), 0);
}

TEST_F(Generate, AbortEndsTheRequestWithItsText) {
    Request r("the", 200);
    r.in.ctx_size = 256;
    Result res;
    std::atomic<bool> done{false};
    std::thread worker([&] {
        res  = run(r);
        done = true;
    });
    while (!done && get_stream_count() < 3) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    EXPECT_TRUE(abort_generate());
    abort_generate(); // hosts repeat it until the request ends
    abort_generate();
    worker.join();
    ASSERT_EQ(res.status, 1);
    EXPECT_EQ(get_last_stop_reason(), 0);
    EXPECT_LT(get_last_token_count(), 200);
    EXPECT_GE(get_last_token_count(), 2);
    // wherever the abort lands, every piece streamed is a token counted
    EXPECT_EQ(get_last_token_count(), get_stream_count());

    // an abort before a request has no effect on it
    abort_generate();
    Request next("the", 5);
    ASSERT_EQ(run(next).status, 1);
    EXPECT_EQ(get_last_token_count(), 5);
}

// An abort from inside the evaluation of the last drawn token lands after the
// loop has tested the budget and before the next draw takes from it: that
// draw still happens, its token counts as generated, and the budget stays at
// 0, also when a stop rule fires on the same token.
TEST_F(Generate, AbortAfterTheBudgetTestCountsTheNextToken) {
    struct Hook {
        std::atomic<bool> fired{false};
    };
    const struct {
        const char * what;
        std::vector<std::string> stops;
        int reason;
    } cases[] = {
        {"abort alone", {}, 0},
        {"a stop text on the token after the abort", {"eeee"}, 2},
    };
    for (const auto & c : cases) {
        Hook hook;
        llama_set_abort_callback(
            current_llama_ctx,
            [](void * data) {
                auto * h = (Hook *) data;
                // three tokens drawn: the evaluation of the third
                if (get_stream_count() == 3 && !h->fired.exchange(true)) {
                    abort_generate();
                }
                return false;
            },
            &hook);
        Request r("the", 20);
        r.bias(0, letter_token('e'), INFINITY).stop(c.stops);
        const Result res = run(r);
        llama_set_abort_callback(current_llama_ctx, nullptr, nullptr);
        ASSERT_TRUE(hook.fired) << c.what;
        ASSERT_EQ(res.status, 1) << c.what;
        EXPECT_EQ(res.text, "eeee") << c.what;
        EXPECT_EQ(get_stream_count(), 4) << c.what;
        EXPECT_EQ(get_last_token_count(), 4) << c.what;
        EXPECT_EQ(get_last_stop_reason(), c.reason) << c.what;
        EXPECT_EQ(remaining_token_count.load(), 0) << c.what;
        EXPECT_EQ(unused_token_count.load(), 16) << c.what;
    }
}

// Grammar-constrained texts, each checked by Python's own regular
// expressions (the grammars are regular).
TEST_F(Generate, GrammarsConstrainTheText) {
    struct Case {
        const char * grammar;
        const char * pattern;
    } cases[] = {
        {"root ::= \"ab\" [e-t]+", "ab[e-t]+"},
        {"root ::= (\"tea\" | \"toe\") (\" \" [a-z]+)*", "(tea|toe)( [a-z]+)*"},
        {"root ::= [0-9] [0-9] \"-\" [aeiou]*", "[0-9][0-9]-[aeiou]*"},
        {"root ::= word (\",\" word)*\nword ::= [a-z] [a-z]?", "[a-z][a-z]?(,[a-z][a-z]?)*"},
    };
    const std::string dir = lantern_test::process_temp_dir() + "/";
    int i                 = 0;
    for (const Case & c : cases) {
        Request r("the", 16);
        r.in.allow_eos = false; // the whole budget under the grammar
        r.with_grammar(c.grammar);
        const Result res = run(r);
        ASSERT_EQ(res.status, 1) << c.grammar;
        const std::string path = dir + "grammar-text-" + std::to_string(i++);
        {
            std::ofstream f(path, std::ios::binary);
            f << res.text;
        }
        // a text the grammar allows so far: a prefix of some match
        const lantern_test::process_result match = lantern_test::run_process({LANTERN_PYTHON, TEXT_MATCHES, path, c.pattern});
        EXPECT_TRUE(match.ok()) << c.grammar << " gave \"" << res.text << "\": " << match;
    }
}

TEST_F(Generate, GrammarStateKeptOrRebuilt) {
    Request r("the", 3);
    r.in.allow_eos = false;
    r.with_grammar("root ::= \"teatoetea\"");
    const Result a = run(r);
    ASSERT_EQ(a.status, 1);
    r.in.keep_grammar_state = true;
    const Result b = run(r); // continues where the last request's text ended
    EXPECT_EQ(a.text + b.text, std::string("teatoetea").substr(0, a.text.size() + b.text.size()));
    EXPECT_NE(b.text, a.text);
    r.in.keep_grammar_state = false;
    EXPECT_EQ(run(r).text, a.text);
}

TEST_F(Generate, GrammarsThatCannotGoOnEndTheText) {
    // only "q" continues the grammar, and both tokens that spell it are banned
    Request r("the", 8);
    r.with_grammar("root ::= \"q\"");
    r.bias(0, letter_token('q'), -INFINITY).bias(1, byte_token('q'), -INFINITY);
    Result res = run(r);
    EXPECT_EQ(res.status, 1);
    EXPECT_EQ(res.text, "");
    EXPECT_EQ(get_last_stop_reason(), 1);

    // a finished grammar allows the end of stream alone
    Request done("the", 8);
    done.with_grammar("root ::= \"e\"");
    res = run(done);
    EXPECT_EQ(res.status, 1);
    EXPECT_EQ(res.text, "e");
    EXPECT_EQ(get_last_stop_reason(), 1);
}

TEST_F(Generate, InvalidGrammarsAreIgnored) {
    Request plain("the", 6);
    const std::string unconstrained = run(plain).text;
    const std::string deep(2000, '('); // beyond the parser's nesting bound
    for (const std::string & g : {std::string("foo ::= \"a\""),          // no root
                                std::string("root ::= root \"a\" | \"b\""), // left recursion
                                std::string("root ::= (\"a\"*)*"),          // nullable repetition
                                std::string("root ::= x\nx ::= y\ny ::= x"), std::string("root ::= [a-"),
                                "root ::= " + deep}) {
        Request r("the", 6);
        r.with_grammar(g);
        ::testing::internal::CaptureStdout();
        const Result res = run(r);
        ::testing::internal::GetCapturedStdout();
        ASSERT_EQ(res.status, 1) << g.substr(0, 40);
        EXPECT_EQ(res.text, unconstrained) << g.substr(0, 40);
    }
}

TEST_F(Generate, HostileRequestFieldsAreMadeSafe) {
    Request base("the tea ate a toe", 6);
    const std::string expected = run(base).text;

    struct Case {
        const char * what;
        void (*edit)(generation_inputs &);
        bool same_text; // the field changes nothing the text depends on
    } cases[] = {
        {"sampler_len far beyond the array", [](generation_inputs & in) { in.sampler_len = 1000; }, false},
        {"unknown samplers",
         [](generation_inputs & in) {
             in.sampler_len = 3;
             in.sampler_order[0] = 99;
             in.sampler_order[1] = -5;
             in.sampler_order[2] = SAMPLER_TEMPERATURE;
         },
         false},
        {"huge repeat_last_n", [](generation_inputs & in) { in.repeat_last_n = INT_MAX; }, false},
        {"NaN logit bias", [](generation_inputs & in) { in.logit_biases[0] = {5, NAN}; }, true},
        {"bias outside the vocabulary", [](generation_inputs & in) { in.logit_biases[0] = {1 << 30, 5.0f}; }, true},
        {"null strings",
         [](generation_inputs & in) {
             in.memory_text      = nullptr;
             in.grammar          = nullptr;
             in.stop_sequence[0] = nullptr;
             in.images[0]        = nullptr;
         },
         true},
        {"n_predict beyond the context", [](generation_inputs & in) { in.n_predict = 100000; }, false},
        {"context beyond the loaded one", [](generation_inputs & in) { in.ctx_size = 1 << 20; }, true},
        {"n_predict equal to the context", [](generation_inputs & in) {
             in.ctx_size  = 16;
             in.n_predict = 16;
         },
         false},
        {"negative sizes", [](generation_inputs & in) {
             in.ctx_size  = -3;
             in.n_predict = -3;
         },
         false},
        {"mirostat with non-finite settings", [](generation_inputs & in) {
             in.mirostat     = 2;
             in.mirostat_tau = INFINITY;
             in.mirostat_eta = NAN;
         },
         false},
    };
    for (const Case & c : cases) {
        Request r("the tea ate a toe", 6);
        c.edit(r.in);
        ::testing::internal::CaptureStdout();
        const Result res = run(r);
        ::testing::internal::GetCapturedStdout();
        ASSERT_EQ(res.status, 1) << c.what;
        EXPECT_TRUE(res.has_text) << c.what;
        if (c.same_text) {
            EXPECT_EQ(res.text, expected) << c.what;
        }
    }

    // a null prompt is an empty one
    Request empty("", 4);
    const std::string from_empty = run(empty).text;
    empty.in.prompt = nullptr;
    EXPECT_EQ(run(empty).text, from_empty);

    // the prompt keeps its end when it does not fit beside the budget
    Request longer(std::string(2000, 'e') + " the", 10);
    longer.in.ctx_size = 64;
    ASSERT_EQ(run(longer).status, 1);
    EXPECT_LE((int) current_context_tokens.size(), 64);
}

TEST_F(Generate, MemoryTextStaysAtTheFront) {
    Request r(std::string(400, 't'), 4);
    const std::string memory = "the tea";
    r.in.memory_text         = memory.c_str();
    r.in.ctx_size            = 64;
    ASSERT_EQ(run(r).status, 1);
    ASSERT_GE(current_context_tokens.size(), 4u);
    const token_count_outputs tc = token_count(memory.c_str());
    // the memory's tokens open the context, after the start token
    for (int i = 0; i < tc.count; ++i) {
        EXPECT_EQ(current_context_tokens[(size_t) i], tc.ids[i]) << i;
    }
    EXPECT_LE((int) current_context_tokens.size(), 64);
}

// What the model context evaluates for a request: prompt tokens in batches
// (the runtime's own count) and single tokens.
struct Evaluated {
    int batched = 0;
    int single  = 0;
};

Evaluated evaluated_by(const Request & r, Result * res = nullptr) {
    llama_synchronize(current_llama_ctx); // books what is still queued (the load's warm-up)
    llama_reset_timings(current_llama_ctx);
    const Result out = run(r);
    if (res) {
        *res = out;
    }
    const llama_timings t = llama_get_timings(current_llama_ctx);
    return {t.n_p_eval, t.n_eval};
}

std::vector<int32_t> tokens_of(const std::string & text) {
    const token_count_outputs tc = token_count(text.c_str());
    return std::vector<int32_t>(tc.ids, tc.ids + tc.count);
}

// A request that extends the previous one's prompt and text evaluates only
// the extension (with the last drawn token, never evaluated before) and
// gives the text a fresh context gives.
TEST_F(Generate, FollowUpRequestsReuseTheContext) {
    Request first("the tea ate a toe", 8);
    first.greedy();
    Result a;
    evaluated_by(first, &a);
    ASSERT_EQ(a.status, 1);

    Request follow(first.prompt + a.text + " to eat", 8);
    follow.greedy();
    Result b;
    const Evaluated e = evaluated_by(follow, &b);
    ASSERT_EQ(b.status, 1);
    const size_t full = tokens_of(follow.prompt).size();
    // the reused prefix is everything but the last drawn token and the
    // extension; the runtime counts batches of two or more as prompt tokens
    EXPECT_LT(e.batched + 8, (int) full) << "reused nothing";
    EXPECT_GE(e.batched, 2);

    LoadRequest lr("spm.gguf", 256);
    ASSERT_TRUE(lr.load());
    Result fresh;
    const Evaluated f = evaluated_by(follow, &fresh);
    EXPECT_EQ(f.batched, (int) full);
    EXPECT_EQ(fresh.text, b.text);
}

TEST_F(Generate, GreedyAndZeroTemperatureIgnoreTheSeed) {
    for (auto edit : {+[](generation_inputs & in) { in.top_k = 1; },
                      +[](generation_inputs & in) { in.temperature = 0.0f; }}) {
        std::string first;
        for (int seed : {1, 2, 3}) {
            Request r("the tea", 10);
            edit(r.in);
            r.in.seed = seed;
            const Result res = run(r);
            ASSERT_EQ(res.status, 1);
            if (seed == 1) {
                first = res.text;
            } else {
                EXPECT_EQ(res.text, first) << seed;
            }
        }
    }
}

TEST_F(Generate, BannedTokensNeverAppear) {
    LoadRequest lr("spm.gguf", 256);
    lr.ban({"e", "a"});
    ASSERT_TRUE(lr.load());
    for (int seed : {1, 2, 3, 4}) {
        Request r("the tea", 40);
        r.in.seed        = seed;
        r.in.temperature = 1.5f;
        r.in.top_k       = 0;
        const Result res = run(r);
        ASSERT_EQ(res.status, 1);
        EXPECT_EQ(res.text.find_first_of("ea"), std::string::npos) << res.text;
    }
    // "e", "a", their byte tokens, "\u2581e", "\u2581a", and the four "e"
    // pairs with and without "\u2581"
    EXPECT_EQ(banned_token_ids.size(), 14u);
    LoadRequest plain("spm.gguf", 256);
    ASSERT_TRUE(plain.load());
}

TEST_F(Generate, DigitsAndYesNoGrammars) {
    for (int seed : {1, 2, 3}) {
        Request digits("the", 12);
        digits.in.seed      = seed;
        digits.in.allow_eos = false;
        digits.with_grammar("root ::= [0-9]+");
        const Result d = run(digits);
        ASSERT_EQ(d.status, 1);
        EXPECT_FALSE(d.text.empty());
        EXPECT_EQ(d.text.find_first_not_of("0123456789"), std::string::npos) << d.text;

        Request yn("the", 12);
        yn.in.seed = seed;
        yn.with_grammar("root ::= \"yes\" | \"no\"");
        const Result y = run(yn);
        ASSERT_EQ(y.status, 1);
        EXPECT_TRUE(y.text == "yes" || y.text == "no") << y.text;
        EXPECT_EQ(get_last_stop_reason(), 1); // the grammar's end is the end of stream
    }
}

// A long context from which the host drops an early run: the model context
// moves the later positions down instead of evaluating them again.
TEST_F(Generate, ContextShiftErasesTheDroppedRun) {
    LoadRequest lr("spm.gguf", 512);
    ASSERT_TRUE(lr.load());
    std::string x, y, z;
    for (int i = 0; i < 150; ++i) {
        x += " t";
        y += " a o";
    }
    for (int i = 0; i < 20; ++i) {
        z += " s";
    }
    Request first(x + y, 8);
    first.in.ctx_size = 512;
    ASSERT_EQ(run(first).status, 1);
    const std::vector<int32_t> before = current_context_tokens;

    Request second(y + z, 8);
    second.in.ctx_size = 512;
    ::testing::internal::CaptureStdout();
    Result res;
    const Evaluated e = evaluated_by(second, &res);
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(res.status, 1);
    // the common prefix is the start token and the space prefix; the run of
    // " t" after it goes
    EXPECT_NE(out.find("\n[Context Shifting: Erased 150 tokens at position 3]"), std::string::npos) << out;
    // what the context holds now is the new prompt, then what was drawn
    const std::vector<int32_t> prompt = tokens_of(second.prompt);
    ASSERT_GE(current_context_tokens.size(), prompt.size());
    EXPECT_TRUE(std::equal(prompt.begin(), prompt.end(), current_context_tokens.begin()));
    // and only the new run was evaluated in a batch
    EXPECT_EQ(e.batched, 20);
    EXPECT_EQ(before.size(), tokens_of(first.prompt).size() + 7);

    LoadRequest back("spm.gguf", 256);
    ASSERT_TRUE(back.load());
}

// A rolling window over a long text with the smart context on: the request
// whose prompt no longer matches keeps only the prompt's second half and
// remembers it; the next one finds that half again and evaluates only what
// follows it.
TEST_F(Generate, SmartContextKeepsAndFindsTheSecondHalf) {
    LoadRequest lr("spm.gguf", 256);
    lr.in.smart_context = true;
    lr.in.context_shift = false;
    ASSERT_TRUE(lr.load());
    // words of one letter: one token each, in an order that never repeats
    // a run
    std::vector<std::string> words;
    uint32_t state = 12345;
    for (int i = 0; i < 300; ++i) {
        state = state * 1664525u + 1013904223u;
        words.push_back(std::string(1, "etaoinshrdlucmfwypvbgkjqxz"[(state >> 16) % 26]));
    }
    auto text = [&](int from, int to) {
        std::string t;
        for (int i = from; i < to; ++i) {
            t += (i > from ? " " : "") + words[(size_t) i];
        }
        return t;
    };
    auto request = [&](const std::string & prompt, std::string * log) {
        Request r(prompt, 8);
        ::testing::internal::CaptureStdout();
        Result res;
        const Evaluated e = evaluated_by(r, &res);
        *log = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(res.status, 1);
        return e;
    };
    std::string log;
    request(text(0, 200), &log);
    ASSERT_EQ(tokens_of(text(0, 200)).size(), 201u);

    request(text(60, 260), &log);
    EXPECT_NE(log.find("\n[New Smart Context Triggered! Buffered Token Allowance: 100]"), std::string::npos) << log;
    const std::vector<int32_t> window = tokens_of(text(60, 260));
    ASSERT_EQ(smart_context_tokens, std::vector<int32_t>(window.begin() + 101, window.end()));

    const Evaluated e = request(text(60, 280), &log);
    EXPECT_NE(log.find("\n[Reusing Smart Context: 100 allowance remaining]"), std::string::npos) << log;
    EXPECT_EQ(e.batched, 20); // the 20 new words alone

    LoadRequest back("spm.gguf", 256);
    ASSERT_TRUE(back.load());
}

} // namespace

// The state-space model through the service: its states cannot be cut, so
// a prompt that is not the previous one's whole continuation starts from
// nothing, and every path gives the text a fresh load gives.
TEST(GenerateMamba, RequestsOnTheStateSpaceModel) {
    LoadRequest lr("mamba.gguf", 256);
    ASSERT_TRUE(lr.load());
    Request r("the tea ate a toe", 8);
    r.greedy();
    r.in.allow_eos = false;
    const Result a = run(r);
    ASSERT_EQ(a.status, 1);
    EXPECT_FALSE(a.text.empty());
    EXPECT_EQ(run(r).text, a.text);

    Request other("the toe", 4);
    other.greedy();
    ASSERT_EQ(run(other).status, 1);
    EXPECT_EQ(run(r).text, a.text);

    ASSERT_TRUE(lr.load());
    EXPECT_EQ(run(r).text, a.text);
}

// A model without a start token, and a request with no text: nothing is
// evaluated for it, so there are no logits of its own to draw from (what the
// context holds are the last request's, of positions it no longer has). The
// request fails with a message; without a budget there is nothing to draw,
// and it succeeds empty.
TEST(GenerateNoStart, AnEmptyPromptWithoutAStartTokenFails) {
    LoadRequest lr("no-vocab.gguf", 256);
    ASSERT_TRUE(lr.load());
    EXPECT_EQ(token_count("").count, 0);

    Request r("", 4);
    ::testing::internal::CaptureStderr();
    const Result res = run(r);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(res.status, 0);
    EXPECT_FALSE(res.has_text);
    EXPECT_TRUE(has_finished());
    EXPECT_NE(err.find("no token to evaluate"), std::string::npos) << err;
    EXPECT_TRUE(current_context_tokens.empty());

    Request none("", 0);
    const Result empty = run(none);
    EXPECT_EQ(empty.status, 1);
    EXPECT_EQ(empty.text, "");
    EXPECT_EQ(get_last_token_count(), 0);
}
