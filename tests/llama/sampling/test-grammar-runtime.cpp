// The grammar runtime: random texts generated under grammars with a known
// vocabulary, every step's allowed tokens checked by an independent Earley
// recognizer (grammar_oracle.py); then the runtime's edge cases, partial
// UTF-8, copies, malformed tables and dead ends.

#include "grammar-parser.h"
#include "llama-fake-context.h"
#include "llama-grammar.h"
#include "llama-test-util.h"

#include <cmath>
#include <fstream>
#include <random>
#include <sstream>

using namespace llama_test;
using namespace LLAMA_NS;

namespace {

#ifndef GRAMMAR_ORACLE
#error "GRAMMAR_ORACLE names the recognizer script"
#endif
#ifndef GRAMMAR_DIR
#error "GRAMMAR_DIR names the folder of grammar files"
#endif

// Binary mode keeps line ends as they are in the file. If the file can't be opened the result is
// empty, build() then finds no root, and the test stops at its null check.
std::string read_file(const std::string & path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Pieces may hold parts of characters or invalid bytes, which a JSON string can't carry, so they
// travel as two digits per byte: C3 becomes "c3". The unsigned loop variable keeps the index from
// going negative for bytes above 0x7F.
std::string hex(const std::string & s) {
    static const char * digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// A grammar started at "root", or null.
llama_grammar * build(const std::string & text, grammar_parser::parse_state * keep = nullptr) {
    // With keep set, the caller also sees the parsed tables, even when null is returned. Otherwise
    // the tables die with this call while the grammar lives on, so the grammar must not depend on
    // them.
    grammar_parser::parse_state local;
    grammar_parser::parse_state & state = keep ? *keep : local;
    state                               = grammar_parser::parse(text.c_str());
    const auto root                     = state.symbol_ids.find("root");
    if (root == state.symbol_ids.end()) {
        return nullptr;
    }
    auto rules = state.c_rules();
    return llama_grammar_init(rules.data(), rules.size(), root->second);
}

// Pieces of the generation vocabulary: whole and split characters of the
// grammars' alphabets, and bytes no UTF-8 text may hold.
std::vector<std::string> generation_pieces() {
    // Some literals are written in two parts, such as "\xa9" "b", because a hex escape takes in
    // every hex digit that follows and would swallow the letter.
    return {"{", "}", "[", "]", "\"", ":", ",", " ", "\n", "\t", "0", "1", "2", "5", "9", "-", ".", "e", "E", "+",
            "true", "false", "null", "tr", "ue", "fa", "lse", "nu", "ll", "\"a", "a\"", "\":", "{\"", "\\", "\\n",
            "\\u", "u", "00", "e9", "a", "b", "c", "x", "ab", "\"}", "},", "],", "0.5", "1e", "\xc3\xa9", "\xc3",
            "\xa9", "\xe4\xb8\xad", "\xe4", "\xb8\xad", "\xe4\xb8", "\xad", "\xf0\x9f\x98\x80", "\xf0\x9f",
            "\x98\x80", "\xf0", "\x9f\x98\x80", "a\xc3", "\xa9" "b", "(", ")", "*", "/", "1+", "(2", ")*", "--", "12",
            "<", ">", "<a", "\xc3\xa9>", "\xc3\xa0", "\xc4", "\x80", "\xc4\x81", "\xc0", "\xc1", "\xe0",
            "\xe0\xa0", "\xa0\x80", "\x1f", "\xe2\x96\x81" "a", "!", "abc", "\x80\x80", "\xff"};
}

TEST(GrammarRuntime, GeneratedTextsAgreeWithAnEarleyRecognizer) {
    FakeContext fake(generation_pieces());
    const llama_token eos = llama_token_eos(&fake.model);
    const int n_vocab     = llama_n_vocab(&fake.model);

    json job;
    // The script identifies tokens by position in this list, so every id is entered in order, the
    // special tokens included.
    for (int id = 0; id < n_vocab; ++id) {
        job["vocab"].push_back(hex(llama_context_token_piece(fake.ctx.get(), id)));
    }
    job["eos"] = eos;

    const std::vector<std::pair<std::string, std::string>> grammars = {
        {"json", read_file(std::string(GRAMMAR_DIR) + "/json.gbnf")},
        {"arithmetic", read_file(std::string(GRAMMAR_DIR) + "/arithmetic.gbnf")},
        {"unicode", "root ::= \"<\" [^<>\\u00e0-\\u00ff]* \">\" ( [\\u4e00-\\u9fff]+ | [a-z] )?\n"},
        {"ambiguous", "root ::= (x | y)* \"!\"?\nx ::= \"a\" | \"ab\"\ny ::= \"b\"* \"c\"\n"},
    };
    // The fixed seed repeats the same walks through the grammars on each run.
    std::mt19937 rng(17);
    std::vector<llama_token_data> data(n_vocab);
    int n_ended = 0;
    for (const auto & [name, text] : grammars) {
        llama_grammar * base = build(text);
        ASSERT_NE(base, nullptr) << name;
        json g = {{"name", name}, {"text", text}, {"runs", json::array()}};
        for (int run = 0; run < 25; ++run) {
            // Each run advances a copy, so the base stays at the start of the text for the next
            // one.
            llama_grammar * grammar = llama_grammar_copy(base);
            std::string produced;
            json r = {{"steps", json::array()}, {"picks", json::array()}};
            for (int step = 0; step < 30; ++step) {
                for (int id = 0; id < n_vocab; ++id) {
                    // The logits are reset at every step, since the previous call left the refused
                    // tokens non-finite.
                    data[id] = {id, 0.0f, 0.0f};
                }
                llama_token_data_array arr = {data.data(), data.size(), false};
                llama_sample_grammar(fake.ctx.get(), &arr, grammar);
                std::vector<llama_token> allowed;
                bool eos_ok = false;
                for (const auto & d : data) {
                    if (!std::isfinite(d.logit)) {
                        continue;
                    }
                    if (d.id == eos) {
                        eos_ok = true;
                    } else {
                        allowed.push_back(d.id);
                    }
                }
                // Recorded before the choice is made. A run that ends has one step more than it
                // has picks; a run cut off after 30 steps has as many of one as of the other.
                r["steps"].push_back({{"allowed", allowed}, {"eos", eos_ok}});
                // end now and then where the text may end
                if (eos_ok && (allowed.empty() || rng() % 5 == 0)) {
                    llama_grammar_accept_token(fake.ctx.get(), grammar, eos);
                    n_ended++;
                    break;
                }
                // Neither a token nor the end being allowed would mean the walk had reached a
                // state from which this vocabulary can't finish the text.
                ASSERT_FALSE(allowed.empty()) << name << " after " << produced;
                const llama_token pick = allowed[rng() % allowed.size()];
                llama_grammar_accept_token(fake.ctx.get(), grammar, pick);
                // An allowed token must leave at least one stack, or the filter and the accept
                // step disagree.
                ASSERT_FALSE(grammar->stacks.empty()) << name << " after " << produced;
                produced += llama_context_token_piece(fake.ctx.get(), pick);
                r["picks"].push_back(pick);
            }
            g["runs"].push_back(r);
            llama_grammar_free(grammar);
        }
        job["grammars"].push_back(g);
        llama_grammar_free(base);
    }
    // There are 100 runs, 25 for each of 4 grammars. The lower bound makes sure that the end of
    // text is exercised and not merely reported.
    EXPECT_GT(n_ended, 20);

    TempDir dir;
    {
        // The inner block closes the file, so its content is fully written before the script opens
        // it.
        std::ofstream f(dir / "runs.json");
        f << job.dump();
    }
    const lantern_test::process_result run = lantern_test::run_process({LANTERN_PYTHON, GRAMMAR_ORACLE, dir / "runs.json"});
    ASSERT_TRUE(run.ok()) << run;
    const json report = json::parse(run.out);
    EXPECT_EQ(report["n_problems"].get<int>(), 0) << report["problems"].dump(1);
    // Guards against a report that shows no problems because little or nothing was compared.
    EXPECT_GT(report["checked"].get<int>(), 100000);
}

// The logits left by llama_sample_grammar over every id: finite where allowed.
std::vector<bool> allowed_ids(FakeContext & fake, const llama_grammar * grammar) {
    const int n_vocab = llama_n_vocab(&fake.model);
    std::vector<llama_token_data> data(n_vocab);
    for (int id = 0; id < n_vocab; ++id) {
        // Every token starts with a finite logit, so a non-finite one afterwards can come only
        // from the grammar. The grammar is const here: asking doesn't advance it, and tests may
        // ask repeatedly at the same point.
        data[id] = {id, 1.0f, 0.0f};
    }
    llama_token_data_array arr = {data.data(), data.size(), false};
    llama_sample_grammar(fake.ctx.get(), &arr, grammar);
    std::vector<bool> out(n_vocab);
    for (int id = 0; id < n_vocab; ++id) {
        out[id] = std::isfinite(data[id].logit);
    }
    return out;
}

TEST(GrammarRuntime, StartsWithOneExpansionPerAlternative) {
    llama_grammar * g = build("root ::= \"a\" | \"b\" x | [c-d]\nx ::= \"y\"\n");
    ASSERT_NE(g, nullptr);
    // The three are "a", "b" and the class, which counts once however many characters it holds. x
    // adds none, as it stands behind "b" and isn't reached yet.
    EXPECT_EQ(g->stacks.size(), 3u);
    llama_grammar_free(g);
}

TEST(GrammarRuntime, TokensAcrossRulesAndCharacters) {
    FakeContext fake({"ab", "b", "\xc3", "\xa9", "\xc0", "\xc1", "\xe0", "\xe2\x82", "\xac", "", "x"});
    const llama_token ab = fake.id_of("ab"), lead = fake.id_of("\xc3"), cont = fake.id_of("\xa9");
    const llama_token c0 = fake.id_of("\xc0"), c1 = fake.id_of("\xc1"), e0 = fake.id_of("\xe0");
    const llama_token euro_head = fake.id_of("\xe2\x82"), euro_tail = fake.id_of("\xac");

    // a token over the end of one rule and the start of the next
    llama_grammar * g = build("root ::= x y\nx ::= \"a\"\ny ::= \"b\" [\\u00e9\\u0001-\\u0005]\n");
    std::vector<bool> ok = allowed_ids(fake, g);
    EXPECT_TRUE(ok[ab]);
    EXPECT_FALSE(ok[fake.id_of("b")]);
    EXPECT_FALSE(ok[fake.id_of("")]); // an empty piece never passes
    EXPECT_FALSE(ok[1]);              // nor does a control token's
    llama_grammar_accept_token(fake.ctx.get(), g, ab);
    // a lead byte passes when its range holds an accepted character; C0 and
    // C1 can only spell 7-bit characters
    ok = allowed_ids(fake, g);
    // C3 leaves 3 as the upper bits, and with six more to come it spans 0xC0..0xFF, which holds
    // the wanted U+00E9.
    EXPECT_TRUE(ok[lead]);
    EXPECT_FALSE(ok[c0]);
    EXPECT_FALSE(ok[c1]);
    EXPECT_FALSE(ok[cont]);
    EXPECT_FALSE(ok[2]); // the end of text is not allowed yet
    llama_grammar_accept_token(fake.ctx.get(), g, lead);
    // One continuation byte is still due. The grammar remembers this between tokens, and until the
    // byte arrives "ab" can't pass.
    EXPECT_EQ(g->partial_utf8.n_remain, 1);
    ok = allowed_ids(fake, g);
    EXPECT_TRUE(ok[cont]);
    EXPECT_FALSE(ok[ab]);
    llama_grammar_accept_token(fake.ctx.get(), g, cont);
    ok = allowed_ids(fake, g);
    // A9 completes the character and with it the last element of root, so the end of text opens
    // up.
    EXPECT_TRUE(ok[2]);
    // at a complete text only the end passes
    for (size_t id = 3; id < ok.size(); ++id) {
        EXPECT_FALSE(ok[id]) << id;
    }
    llama_grammar_free(g);

    // an unfinished three-byte lead E0 spans U+0800..U+0FFF, not 0..0xFFF
    for (const auto & [set, want] : std::vector<std::pair<std::string, bool>>{
             {"[\\u0800]", true}, {"[\\u07ff]", false}, {"[\\u0fff]", true}, {"[\\u1000]", false}}) {
        llama_grammar * h = build("root ::= " + set + "\n");
        // U+07FF is spelled DF BF and U+1000 begins with E1, so neither can follow from E0; the
        // tested values are the first and last on each side of the span.
        EXPECT_EQ(allowed_ids(fake, h)[e0], want) << set;
        llama_grammar_free(h);
    }
    // negated sets: only the quote excluded lets a two-byte lead pass; the
    // range U+0100..U+017F excluded refuses C4 (U+0100..U+013F)
    {
        FakeContext f2({"\xc4", "\xc3"});
        llama_grammar * h = build("root ::= [^\"]\n");
        EXPECT_TRUE(allowed_ids(f2, h)[f2.id_of("\xc4")]);
        llama_grammar_free(h);
        h = build("root ::= [^\\u0100-\\u017f]\n");
        EXPECT_FALSE(allowed_ids(f2, h)[f2.id_of("\xc4")]);
        // C3 spans U+00C0..U+00FF, which lies wholly outside the excluded range.
        EXPECT_TRUE(allowed_ids(f2, h)[f2.id_of("\xc3")]);
        llama_grammar_free(h);
    }
    // a character over two tokens, three bytes
    {
        llama_grammar * h = build("root ::= \"\\u20ac\" \"x\"\n");
        EXPECT_TRUE(allowed_ids(fake, h)[euro_head]);
        // E2 82 leaves the value 0x82 with one byte due, which spans U+2080..U+20BF and so
        // includes U+20AC. The last byte AC settles it.
        llama_grammar_accept_token(fake.ctx.get(), h, euro_head);
        EXPECT_TRUE(allowed_ids(fake, h)[euro_tail]);
        llama_grammar_accept_token(fake.ctx.get(), h, euro_tail);
        EXPECT_TRUE(allowed_ids(fake, h)[fake.id_of("x")]);
        llama_grammar_free(h);
    }
}

TEST(GrammarRuntime, DecodeUtf8CarriesUnfinishedCharacters) {
    // The second argument is the state left by the previous piece: the bits so far and the number
    // of bytes still due. An empty piece passes it through unchanged, and the list of characters
    // holds just its closing 0.
    auto r = decode_utf8("", {0x3, 1});
    EXPECT_EQ(r.first, std::vector<uint32_t>{0});
    EXPECT_EQ(r.second.value, 0x3u);
    EXPECT_EQ(r.second.n_remain, 1);

    // A9 finishes the carried character: 0x3 shifted by six bits plus 0x29 is 0xE9. At the other
    // end E4 contributes 4 and B8 contributes 0x38, giving 0x138 with one byte due.
    r = decode_utf8("\xa9" "a\xe4\xb8", {0x3, 1});
    EXPECT_EQ(r.first, (std::vector<uint32_t>{0xE9, 'a', 0}));
    EXPECT_EQ(r.second.value, (0x4u << 6) | 0x38u);
    EXPECT_EQ(r.second.n_remain, 1);

    // a continuation byte where a character begins, or a lead byte where a
    // continuation is due
    for (const auto & [text, start] : std::vector<std::pair<std::string, llama_partial_utf8>>{
             {"a\x80", {0, 0}}, {"a", {0x3, 1}}}) {
        r = decode_utf8(text, start);
        // A count of -1 marks invalid input. The characters read before the bad byte are dropped
        // too, so "a" doesn't appear in the first result.
        EXPECT_EQ(r.first, std::vector<uint32_t>{0});
        EXPECT_EQ(r.second.n_remain, -1);
    }
}

TEST(GrammarRuntime, CopiesAreIndependent) {
    FakeContext fake({"a", "b", "c"});
    llama_grammar * g = build("root ::= x x\nx ::= \"a\" | \"b\" | \"c\" \"a\"\n");
    ASSERT_NE(g, nullptr);
    llama_grammar * copy = llama_grammar_copy(g);
    // The source is freed before the copy is used, so a stack entry still pointing into the old
    // rules would be dangling.
    llama_grammar_free(g);
    for (const auto & stack : copy->stacks) {
        for (const llama_grammar_element * pos : stack) {
            bool inside = false;
            for (const auto & rule : copy->rules) {
                // Stacks hold raw pointers to elements, so a copy has to move each one to the
                // matching place in its own rules. This looks for an owned rule whose storage
                // contains the pointer.
                inside = inside || (pos >= rule.data() && pos < rule.data() + rule.size());
            }
            EXPECT_TRUE(inside);
        }
    }
    EXPECT_EQ(copy->stacks.size(), 3u);
    // "c" "a" makes up the first x and "b" the second, after which the text may end. The copy can
    // thus be followed through references and alternatives, not just inspected.
    llama_grammar_accept_token(fake.ctx.get(), copy, fake.id_of("c"));
    llama_grammar_accept_token(fake.ctx.get(), copy, fake.id_of("a"));
    llama_grammar_accept_token(fake.ctx.get(), copy, fake.id_of("b"));
    EXPECT_TRUE(allowed_ids(fake, copy)[2]);
    llama_grammar_free(copy);
    llama_grammar_free(nullptr);
}

TEST(GrammarRuntime, MalformedTablesAreRefused) {
    using E        = llama_grammar_element;
    const auto el  = [](int type, uint32_t value) { return E{(llama_gretype) type, value}; };
    // Fills the second place with a valid rule, so each message must be about rule 0.
    const E good[] = {el(3, 'a'), el(0, 0)};
    // Rules are passed without a length, so each table carries its end element. In the second case
    // 'c' follows a range that is already closed. In the last, the first alternative is empty but
    // the second begins with the rule itself, which is enough to loop.
    const struct {
        std::vector<E> rule;
        const char * message;
    } cases[] = {
        {{el(5, 'z'), el(0, 0)}, "rule 0 has a range end without a character before it"},
        {{el(3, 'a'), el(5, 'b'), el(5, 'c'), el(0, 0)}, "rule 0 has a range end without a character before it"},
        {{el(2, 0), el(6, 'b'), el(0, 0)}, "rule 0 has a set member without a character set before it"},
        {{el(9, 0), el(0, 0)}, "rule 0 has an element of unknown kind 9"},
        {{el(2, 7), el(0, 0)}, "rule 0 refers to rule 7, which does not exist"},
        {{el(2, 0), el(3, 'a'), el(0, 0)}, "rule 0 can reach itself without consuming a character"},
        {{el(1, 0), el(2, 0), el(0, 0)}, "rule 0 can reach itself without consuming a character"},
    };
    for (const auto & c : cases) {
        const E * rules[] = {c.rule.data(), good};
        LogCapture log;
        // A refused table returns null, so there is nothing to free here.
        EXPECT_EQ(llama_grammar_init(rules, 2, 0), nullptr) << c.message;
        EXPECT_EQ(log.errors, std::string("llama_grammar_init: ") + c.message + "\n");
    }
    const E * rules[] = {good, nullptr};
    LogCapture log;
    // The count of 1 leaves only id 0 valid, and the start rule is checked against it. The next
    // call counts both entries and meets the null one. One capture collects both messages in
    // order.
    EXPECT_EQ(llama_grammar_init(rules, 1, 1), nullptr);
    EXPECT_EQ(llama_grammar_init(rules, 2, 0), nullptr);
    EXPECT_EQ(log.errors,
              "llama_grammar_init: start rule 1 is not among the 1 rules\nllama_grammar_init: rule 1 has no elements\n");
}

TEST(GrammarRuntime, GrammarWithoutRootCannotStart) {
    grammar_parser::parse_state state;
    // The kept state tells the two causes of null apart: the rules were parsed, and only the name
    // root is absent.
    EXPECT_EQ(build("start ::= \"a\"\n", &state), nullptr);
    EXPECT_FALSE(state.rules.empty());
}

TEST(GrammarRuntime, DeadEndsEndCleanly) {
    FakeContext fake({"a", "b"});
    const llama_token a = fake.id_of("a"), b = fake.id_of("b");
    {
        // a character no token provides: every candidate is refused, and a
        // token taken anyway leaves a dead grammar instead of an abort
        llama_grammar * g = build("root ::= \"z\"\n");
        const std::vector<bool> ok = allowed_ids(fake, g);
        // The end of text is among the refused ids as well, since "z" is still required.
        EXPECT_EQ(std::count(ok.begin(), ok.end(), true), 0);
        // These are the logits a sampler would be left with after the grammar refused everything.
        // The draw must still return one of the candidates.
        std::vector<llama_token_data> data = {{a, -INFINITY, 0}, {b, -INFINITY, 0}};
        llama_token_data_array arr         = {data.data(), data.size(), false};
        const llama_token drawn            = llama_sample_token(fake.ctx.get(), &arr);
        EXPECT_TRUE(drawn == a || drawn == b);
        LogCapture log;
        llama_grammar_accept_token(fake.ctx.get(), g, drawn);
        // Empty stacks are the mark of a dead grammar, in contrast to one at the end of its text,
        // which still allows the end token.
        EXPECT_TRUE(g->stacks.empty());
        EXPECT_NE(log.errors.find("cannot accept token"), std::string::npos);
        const std::vector<bool> after = allowed_ids(fake, g);
        EXPECT_EQ(std::count(after.begin(), after.end(), true), 0);
        // A further token on a dead grammar has to be tolerated, because a caller may go on after
        // the error was logged.
        llama_grammar_accept_token(fake.ctx.get(), g, a);
        llama_grammar_free(g);
    }
    {
        // the end of text where the grammar does not allow it
        llama_grammar * g = build("root ::= \"a\"\n");
        LogCapture log;
        // Id 2 is the end of text in this vocabulary. Accepting it too early kills the grammar in
        // the same way as a wrong token, but with its own message.
        llama_grammar_accept_token(fake.ctx.get(), g, 2);
        EXPECT_TRUE(g->stacks.empty());
        EXPECT_EQ(log.errors, "llama_grammar_accept_token: the grammar does not allow the text to end here\n");
        llama_grammar_free(g);
    }
    {
        // stacks that double with every character end at the bound, not in
        // exhausted memory
        llama_grammar * g = build("root ::= \"a\" root \"b\" | \"a\" root \"c\" | \"d\"\n");
        LogCapture log;
        int steps = 0;
        // The limit of 40 only ends the loop should the stacks never run out.
        while (!g->stacks.empty() && steps < 40) {
            llama_grammar_accept_token(fake.ctx.get(), g, a);
            steps++;
        }
        EXPECT_TRUE(g->stacks.empty());
        // The grammar has to survive a fair number of steps first, so that the end comes from the
        // growth and not from an early refusal.
        EXPECT_GT(steps, 10);
        EXPECT_NE(log.errors.find("more than 16384 parse stacks"), std::string::npos);
        llama_grammar_free(g);
    }
}

} // namespace
