// The GBNF parser: the rule tables of small grammars element by element, its
// messages, refused grammars (recursion without progress, deep nesting),
// printing, and printing of random grammars read back to the same rules.

#include "grammar-parser.h"
#include "llama-grammar.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

using grammar_parser::parse_state;
using elements = std::vector<llama_grammar_element>;

// Keeps what one parse returned together with what the same call wrote to stderr, so a test can
// check the tables and the message as a pair.
struct Parsed {
    parse_state state;
    std::string err;
};

// The capture brackets exactly one call. gtest allows a single stderr capturer at a time, so this
// one has to be closed before printed() opens its own.
Parsed parse(const std::string & text) {
    testing::internal::CaptureStderr();
    Parsed p{grammar_parser::parse(text.c_str()), ""};
    p.err = testing::internal::GetCapturedStderr();
    return p;
}

// Prints the rules into memory. The stderr text is captured whether or not err is given, so a
// printing error never mixes with the test's own output.
std::string printed(const parse_state & state, std::string * err = nullptr) {
    char * buf  = nullptr;
    size_t len  = 0;
    FILE * file = open_memstream(&buf, &len);
    testing::internal::CaptureStderr();
    grammar_parser::print_grammar(file, state);
    const std::string e = testing::internal::GetCapturedStderr();
    // open_memstream guarantees buf and len only after a flush or close, so the stream is closed
    // before the copy is made. The buffer then belongs to the caller, hence the free.
    fclose(file);
    std::string out(buf, len);
    free(buf);
    if (err) {
        *err = e;
    }
    return out;
}

// Expected tables write element kinds as bare numbers: 0 ends a rule, 1 separates alternatives, 2
// refers to the rule whose id is the value, 3 is a character, 4 opens a negated set, 5 is the
// upper end of a range and 6 a further member of a set. So [a-z_] reads E(3, 'a'), E(5, 'z'), E(6,
// '_').
llama_grammar_element E(int type, uint32_t value) {
    return {(llama_gretype) type, value};
}

// Sizes are compared first, which keeps the index inside both lists.
bool same(const elements & a, const elements & b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].type != b[i].type || a[i].value != b[i].value) {
            return false;
        }
    }
    return true;
}

// Compact form for failure messages: the table of "a" reads {3 97}{0 0}.
std::string show(const elements & r) {
    std::string s;
    for (const auto & e : r) {
        s += "{" + std::to_string((int) e.type) + " " + std::to_string(e.value) + "}";
    }
    return s;
}

// As a macro it reports failures at the line of the calling test. The ASSERT_LT guards the index
// and leaves the enclosing function when it fails, so this fits only in functions that return
// void. The expected elements are variadic because the commas between them would otherwise split
// them into separate macro parameters.
#define EXPECT_RULE(state, id, ...)                                                        \
    do {                                                                                   \
        ASSERT_LT((size_t) (id), (state).rules.size());                                   \
        const elements want_ = {__VA_ARGS__};                                             \
        EXPECT_TRUE(same((state).rules[id], want_)) << "rule " << (id) << ": "            \
                                                    << show((state).rules[id]) << " not " \
                                                    << show(want_);                       \
    } while (0)

TEST(GrammarParser, EmptyTextsGiveNoRulesAndNoMessage) {
    // No rules and no message is a third outcome beside success and error: a caller that needs a
    // start rule has to look for it itself.
    for (const char * text : {"", "  \t\n\r\n", "# only a comment\n  # another\n"}) {
        const Parsed p = parse(text);
        EXPECT_TRUE(p.state.rules.empty()) << text;
        EXPECT_TRUE(p.state.symbol_ids.empty()) << text;
        EXPECT_EQ(p.err, "") << text;
    }
}

TEST(GrammarParser, RuleTablesOfSmallGrammars) {
    {
        const Parsed p = parse("root ::= \"a\" \"b\"\n");
        EXPECT_EQ(p.state.symbol_ids, (std::map<std::string, uint32_t>{{"root", 0}}));
        EXPECT_RULE(p.state, 0, E(3, 'a'), E(3, 'b'), E(0, 0));
    }
    {
        // Operators become rules of their own. Ids go out in order of first mention, so root is 0,
        // x is 1 and the star's rule is 2, named after the enclosing rule and its id: root_2 ::= x
        // root_2 | (nothing).
        const Parsed p = parse("root ::= x*\nx ::= \"y\"\n");
        EXPECT_EQ(p.state.symbol_ids, (std::map<std::string, uint32_t>{{"root", 0}, {"x", 1}, {"root_2", 2}}));
        EXPECT_RULE(p.state, 2, E(2, 1), E(2, 2), E(1, 0), E(0, 0));
        EXPECT_RULE(p.state, 0, E(2, 2), E(0, 0));
        EXPECT_RULE(p.state, 1, E(3, 'y'), E(0, 0));
    }
    {
        // The group is numbered before the operator that follows it: root_1 holds the
        // alternatives, and root_2 ::= root_1 root_2 | root_1 demands at least one pass, where a
        // star would have an empty last alternative.
        const Parsed p = parse("root ::= (\"a\" | \"b\")+\n");
        EXPECT_EQ(p.state.symbol_ids, (std::map<std::string, uint32_t>{{"root", 0}, {"root_1", 1}, {"root_2", 2}}));
        EXPECT_RULE(p.state, 1, E(3, 'a'), E(1, 0), E(3, 'b'), E(0, 0));
        EXPECT_RULE(p.state, 2, E(2, 1), E(2, 2), E(1, 0), E(2, 1), E(0, 0));
        EXPECT_RULE(p.state, 0, E(2, 2), E(0, 0));
    }
    {
        // One rule covers the optional item, ranges, negation and escapes. A hyphen just before
        // the closing bracket is a plain member, so [a-] gives 'a' and '-'. Bytes of a multi-byte
        // character in the text are joined into one code point: C3 A9 becomes 0xE9 and E4 B8 AD
        // becomes 0x4E2D.
        const Parsed p = parse("root ::= x? [a-z0-9_] [^\"] [a-] \"\\x41\\u00e9\\U0001F600\\t\\r\\n\\\\\\\"\\[\\]\"\nx ::= \"\xc3\xa9\xe4\xb8\xad\"\n");
        EXPECT_EQ(p.err, "");
        EXPECT_RULE(p.state, 0, E(2, 2), E(3, 'a'), E(5, 'z'), E(6, '0'), E(5, '9'), E(6, '_'), E(4, '"'),
                    E(3, 'a'), E(6, '-'), E(3, 0x41), E(3, 0xE9), E(3, 0x1F600), E(3, 9), E(3, 13), E(3, 10),
                    E(3, '\\'), E(3, '"'), E(3, '['), E(3, ']'), E(0, 0));
        EXPECT_RULE(p.state, 1, E(3, 0xE9), E(3, 0x4E2D), E(0, 0));
        EXPECT_RULE(p.state, 2, E(2, 1), E(1, 0), E(0, 0));
    }
    {
        // line ends: after | the next alternative may start on the next
        // line, and inside parentheses anywhere; CR LF and CR end rules
        const Parsed p = parse("root ::= \"a\" |\n  \"b\" (\n\"c\"\n|\n\"d\")\r\nother ::= root\rlast ::= \"z\"");
        EXPECT_EQ(p.err, "");
        // The group gets id 1 because it is met before the other names: root 0, the group 1, other
        // 2, last 3. The CR LF after the closing parenthesis ends root, so nothing of the next
        // line appears here.
        EXPECT_RULE(p.state, 0, E(3, 'a'), E(1, 0), E(3, 'b'), E(2, 1), E(0, 0));
        EXPECT_RULE(p.state, 1, E(3, 'c'), E(1, 0), E(3, 'd'), E(0, 0));
        EXPECT_EQ(p.state.symbol_ids.at("last"), 3u);
    }
    {
        // a later definition replaces the earlier; references may come first
        const Parsed p = parse("root ::= x\nx ::= \"1\"\nx ::= \"2\"\n");
        // x receives id 1 where root first mentions it, and both definitions fill that same slot,
        // so the reference held by root stays valid.
        EXPECT_RULE(p.state, 1, E(3, '2'), E(0, 0));
    }
    {
        // a stray continuation byte is a character of its own
        const Parsed p = parse("root ::= \"\x85\"\n");
        EXPECT_RULE(p.state, 0, E(3, 0x05), E(0, 0));
    }
}

TEST(GrammarParser, SyntaxErrorsAreReportedWithTheRestOfTheText) {
    // A message quotes the text from the point where reading stopped. For "\x4" that point is just
    // behind \x, which leaves 4, the closing quote and the line end. In the unclosed group the
    // line end is skipped as space, so nothing is left to quote. The empty class in the first case
    // adds no element, so the star finds no item before it. An undefined name is reported without
    // any rest of text.
    const struct {
        const char * text;
        const char * message;
    } cases[] = {
        {"root ::= []*\n", "expecting preceding item to */+/? at *\n"},
        {"root ::= *\n", "expecting preceding item to */+/? at *\n"},
        {"root ::= \"\\x4\"\n", "expecting 2 hex chars at 4\"\n"},
        {"root ::= \"\\u12\"", "expecting 4 hex chars at 12\""},
        {"root ::= \"\\U0001F60\"", "expecting 8 hex chars at 0001F60\""},
        {"root ::= \"\\q\"\n", "unknown escape at \\q\"\n"},
        {"root ::= \"abc", "unexpected end of input"},
        {"root ::= [abc", "unexpected end of input"},
        {"root ::= [a-", "unexpected end of input"},
        {"root ::= (\"a\"\n", "expecting ')' at "},
        {"root ::= \"a\" )\n", "expecting newline or end at )\n"},
        {"root := \"a\"\n", "expecting ::= at := \"a\"\n"},
        {"root ::= \"a\"\n \"b\"\n", "expecting name at \"b\"\n"},
        {"root ::= \"a\"\n| \"b\"\n", "expecting name at | \"b\"\n"},
        {"root_1 ::= \"a\"\n", "expecting ::= at _1 ::= \"a\"\n"},
        {"root ::= missing\n", "Undefined rule identifier 'missing'"},
    };
    // After an error both tables are empty rather than half filled, so a caller can tell failure
    // by looking for its start rule. The last "\n" is added to the message and is not part of the
    // quoted text.
    for (const auto & c : cases) {
        const Parsed p = parse(c.text);
        EXPECT_TRUE(p.state.rules.empty()) << c.text;
        EXPECT_TRUE(p.state.symbol_ids.empty()) << c.text;
        EXPECT_EQ(p.err, std::string("parse: error parsing grammar: ") + c.message + "\n") << c.text;
    }
}

TEST(GrammarParser, RecursionWithoutProgressIsRefused) {
    // The rule named is the one found to loop, which may be a generated one. In ("a"*)* the group
    // is root_1, the inner star root_2 and the outer star root_3. Since root_2 can match nothing,
    // so can root_1, and root_3 ::= root_1 root_3 comes back to itself with no character taken. An
    // empty literal or an optional n in front of e has the same effect, because both can be passed
    // without input.
    const struct {
        const char * text;
        const char * rule;
    } cases[] = {
        {"root ::= root \"a\" | \"b\"\n", "root"},
        {"root ::= (\"a\"*)*\n", "root_3"},
        {"root ::= x\nx ::= y\ny ::= x | \"a\"\n", "x"},
        {"root ::= e\ne ::= \"\" e \"a\" | \"b\"\n", "e"},
        {"root ::= n e\nn ::= \"x\"?\ne ::= n e | \"b\"\n", "e"},
        {"root ::= root\n", "root"},
    };
    for (const auto & c : cases) {
        const Parsed p = parse(c.text);
        EXPECT_TRUE(p.state.rules.empty()) << c.text;
        EXPECT_EQ(p.err, std::string("parse: error parsing grammar: rule '") + c.rule +
                             "' can reach itself without consuming a character\n")
            << c.text;
    }
    // recursion after a character is fine, and so is a rule never completed
    for (const char * text : {"root ::= \"a\" root | \"b\"\n", "root ::= \"(\" root \")\" | \"\"\n",
                              "root ::= x* \"y\"\nx ::= \"a\"? \"b\"\n", "root ::= \"a\" root\n"}) {
        // In the third text x may skip "a" but must take "b", so each pass of the star consumes
        // something and the check lets it through.
        const Parsed p = parse(text);
        EXPECT_FALSE(p.state.rules.empty()) << text;
        EXPECT_EQ(p.err, "") << text;
    }
}

TEST(GrammarParser, DeepNestingIsRefusedAndLongChainsWork) {
    // The first depth is one past the limit and tests the exact boundary; the second is far beyond
    // it, where one nested call per parenthesis could exhaust the stack.
    for (const size_t depth : {(size_t) grammar_parser::GRAMMAR_MAX_NESTING + 1, (size_t) 100000}) {
        // the message shows the text from the first group too deep
        const std::string text = "root ::= " + std::string(depth, '(') + "\"a\"" + std::string(depth, ')') + "\n";
        const Parsed p         = parse(text);
        EXPECT_TRUE(p.state.rules.empty());
        // The limit's worth of groups has been read by then, so the quoted text starts with the
        // remaining ones: a single parenthesis for the first depth.
        const std::string rest = std::string(depth - grammar_parser::GRAMMAR_MAX_NESTING, '(') + "\"a\")";
        // rfind with position 0 can match only at the start, so this is a prefix test; the many
        // closing parentheses that follow are left out of the comparison.
        EXPECT_EQ(p.err.rfind("parse: error parsing grammar: groups nested deeper than 1000 at " + rest, 0), 0u)
            << p.err.substr(0, 200);
    }
    {
        // Exactly at the limit the text still parses. Each group yields one rule, and root adds
        // one more, hence depth + 1.
        const size_t depth     = grammar_parser::GRAMMAR_MAX_NESTING;
        const std::string text = "root ::= " + std::string(depth, '(') + "\"a\"" + std::string(depth, ')') + "\n";
        const Parsed p         = parse(text);
        EXPECT_EQ(p.err, "");
        EXPECT_EQ(p.state.rules.size(), depth + 1);
    }
    {
        // a chain of 100000 rules, each the next one: parsed, checked and
        // expanded without deep recursion
        std::string text = "root ::= r0\n";
        // r0 refers to r1 and so on up to r99999, which holds "z". The start rule therefore
        // reaches its first character only after following every link.
        const int n      = 100000;
        for (int i = 0; i < n; ++i) {
            text += "r" + std::to_string(i) + " ::= " + (i + 1 < n ? "r" + std::to_string(i + 1) : "\"z\"") + "\n";
        }
        Parsed p = parse(text);
        ASSERT_EQ(p.err, "");
        auto rules              = p.state.c_rules();
        // Start rule 0 is root, the first name in the text.
        llama_grammar * grammar = llama_grammar_init(rules.data(), rules.size(), 0);
        ASSERT_NE(grammar, nullptr);
        ASSERT_EQ(grammar->stacks.size(), 1u);
        // A chain without alternatives gives one stack, and its last entry is the element to be
        // matched next: the "z" at the far end.
        EXPECT_EQ(grammar->stacks[0].back()->value, (uint32_t) 'z');
        llama_grammar_free(grammar);
    }
}

TEST(GrammarParser, GeneratedNamesNeverTakeAnExistingName) {
    // names in the text cannot hold '_', so a clash needs a caller that
    // enters such a name itself
    parse_state state;
    // Two names exist, so the next id is 2 and the name root_2 would follow from it, but it is
    // taken. The number in the name moves on to root_3 while the id stays 2. The second group has
    // id 3, finds root_3 taken in turn and becomes root_4. Reusing root_2 would overwrite the rule
    // with 'q'.
    state.symbol_ids["root_2"] = 0;
    state.rules.push_back({E(3, 'q'), E(0, 0)});
    state.symbol_ids["root"] = 1;
    const char * body        = "(\"a\") (\"b\")";
    const char * end         = grammar_parser::parse_alternates(state, body, "root", 1, false);
    // The returned pointer is where reading stopped; the end of the body shows that both groups
    // were used up.
    EXPECT_EQ(*end, '\0');
    EXPECT_EQ(state.symbol_ids.at("root_2"), 0u);
    EXPECT_EQ(state.symbol_ids.at("root_3"), 2u);
    EXPECT_EQ(state.symbol_ids.at("root_4"), 3u);
    EXPECT_RULE(state, 0, E(3, 'q'), E(0, 0));
    EXPECT_RULE(state, 1, E(2, 2), E(2, 3), E(0, 0));
    EXPECT_RULE(state, 2, E(3, 'a'), E(0, 0));
    EXPECT_RULE(state, 3, E(3, 'b'), E(0, 0));
}

TEST(GrammarParser, PrintsOneLinePerRule) {
    const Parsed p = parse("root ::= [a-z] \"x\" | other\nother ::= [^\"\\n] \"\xc3\xa9\"\n");
    // Each literal character prints as a class of one, and a line feed or a character outside
    // ASCII prints as its code point. Every element is followed by a space, also the last.
    EXPECT_EQ(printed(p.state), "root ::= [a-z] [x] | other \nother ::= [^\"<U+000A>] [<U+00E9>] \n");

    parse_state bad;
    bad.symbol_ids = {{"root", 0}, {"x", 1}};
    // Rule 1 has a range end right after a reference. Printing stops there but keeps what was
    // already written, and the message gives rule and element index: 1,1.
    bad.rules      = {{E(3, 'a'), E(0, 0)}, {E(2, 0), E(5, 'z'), E(0, 0)}};
    std::string err;
    EXPECT_EQ(printed(bad, &err), "root ::= [a] \nx ::= root ");
    EXPECT_EQ(err, "\nprint_grammar: error printing grammar: LLAMA_GRETYPE_CHAR_RNG_UPPER without preceding char: 1,1\n");

    // A rule without its end element is refused before its name is printed, so the output stays
    // empty.
    bad.rules = {{E(3, 'a')}};
    EXPECT_EQ(printed(bad, &err), "");
    EXPECT_EQ(err, "\nprint_grammar: error printing grammar: malformed rule, does not end with LLAMA_GRETYPE_END: 0\n");
}

// Rules by name, references by name: what a grammar means whatever its ids.
std::map<std::string, std::vector<std::string>> by_name(const parse_state & state, bool rename) {
    // symbol_ids maps names to ids, so it is inverted first. With rename set, underscores become
    // hyphens in the way readable() changes them in the text, which lets root_2 of one state meet
    // root-2 of the other.
    std::map<uint32_t, std::string> names;
    for (const auto & kv : state.symbol_ids) {
        std::string n = kv.first;
        if (rename) {
            for (char & ch : n) {
                ch = ch == '_' ? '-' : ch;
            }
        }
        names[kv.second] = n;
    }
    std::map<std::string, std::vector<std::string>> out;
    for (size_t id = 0; id < state.rules.size(); ++id) {
        std::vector<std::string> & r = out[names.at((uint32_t) id)];
        for (const auto & e : state.rules[id]) {
            // Only references are translated to names, since ids depend on the order of mention. A
            // reference to x reads "2:x", while the character 'a' reads "3:97".
            r.push_back(std::to_string((int) e.type) + ":" +
                        (e.type == LLAMA_GRETYPE_RULE_CALL ? names.at(e.value) : std::to_string(e.value)));
        }
    }
    return out;
}

// Printed text made readable again: generated names hold '_', which names in
// the text cannot, and an empty last alternative needs "" to end before the
// line end (after | the body goes on across it).
std::string readable(std::string text) {
    // Works line by line and relies on each printed rule ending with a line feed.
    std::string out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t eol       = text.find('\n', pos);
        std::string line = text.substr(pos, eol - pos);
        for (size_t i = 0; i < line.size(); ++i) {
            // names are the words outside classes
            if (line[i] == '[') {
                // Text inside brackets is skipped up to the closing one, so characters of the
                // grammar are not altered along with the names.
                while (i < line.size() && line[i] != ']') {
                    i++;
                }
            } else if (line[i] == '_') {
                line[i] = '-';
            }
        }
        // A star's rule prints as "root_2 ::= x root_2 | ". The added "" produces no element, so
        // the table read back still ends with an alternative mark and the end element.
        if (line.size() >= 2 && line.compare(line.size() - 2, 2, "| ") == 0) {
            line += "\"\"";
        }
        out += line + "\n";
        pos = eol + 1;
    }
    return out;
}

std::string random_grammar(std::mt19937 & rng) {
    // characters that print as themselves inside a class and read back so
    const std::string alphabet = "abcxyz019 #.,:;!~{}()|*+?'";
    const int n_rules          = 1 + (int) (rng() % 6);
    std::string text;
    // Declared before item and assigned after it, because the two call each other: a group is made
    // of sequences, and a sequence of items.
    std::function<std::string(int, int)> sequence;
    const auto ch = [&]() { return alphabet[rng() % alphabet.size()]; };
    // items that always consume a character may repeat; the others only be
    // optional, so that nothing repeats what can match nothing
    const auto item = [&](int rule, int depth, bool & terminal) -> std::string {
        const unsigned kind = rng() % 6;
        // The flag has to agree with the switch below. Kinds 2 and 3 count as terminal only where
        // they fall back to "e" or [a-c], in the last rule or at depth 3. Kind 5 also yields a
        // single letter but is merely never repeated.
        terminal            = kind == 0 || kind == 1 || kind == 4 || (kind == 2 && rule + 1 >= n_rules) ||
                   (kind == 3 && depth >= 3);
        switch (kind) {
            case 0: {
                std::string lit = "\"";
                for (int i = 0, n = 1 + (int) (rng() % 3); i < n; ++i) {
                    lit += ch();
                }
                return lit + "\"";
            }
            case 1: {
                std::string cls = rng() % 3 == 0 ? "[^" : "[";
                for (int i = 0, n = 1 + (int) (rng() % 3); i < n; ++i) {
                    cls += ch();
                    if (rng() % 3 == 0) {
                        cls += "-";
                        cls += ch();
                    }
                }
                return cls + "]";
            }
            case 2:
                if (rule + 1 < n_rules) {
                    // Picks among the later rules only: rule 1 of 4 can name r2 or r3. Without
                    // this order a reference could lead back to its own rule.
                    return "r" + std::to_string(rule + 1 + (int) (rng() % (n_rules - rule - 1)));
                }
                return "\"e\"";
            case 3:
                if (depth < 3) {
                    return "(" + sequence(rule, depth + 1) + " | " + sequence(rule, depth + 1) + ")";
                }
                return "[a-c]";
            default:
                return "\"" + std::string(1, "abc"[rng() % 3]) + "\"";
        }
    };
    sequence = [&](int rule, int depth) {
        std::string s;
        for (int i = 0, n = 1 + (int) (rng() % 3); i < n; ++i) {
            bool terminal = false;
            s += item(rule, depth, terminal);
            const char * ops[] = {"", "", "*", "+", "?"};
            // Other items index the list with 0 or 4, which gives no operator or "?".
            s += terminal ? ops[rng() % 5] : ops[(rng() % 2) * 4];
            s += " ";
        }
        return s;
    };
    for (int r = 0; r < n_rules; ++r) {
        text += (r == 0 ? std::string("root") : "r" + std::to_string(r)) + " ::= " + sequence(r, 0);
        if (rng() % 2) {
            text += "| " + sequence(r, 0);
        }
        text += "\n";
    }
    return text;
}

TEST(GrammarParser, PrintedGrammarsParseBackToTheSameRules) {
    // The fixed seed makes each run test the same grammars, so a failure can be repeated.
    std::mt19937 rng(2024);
    std::vector<std::string> texts = {"root ::= expr\nexpr ::= term ([-+] term)*\nterm ::= factor ([*/] factor)*\n"
                                      "factor ::= [0-9]+ | \"(\" expr \")\" | \"-\" factor\n"};
    for (int i = 0; i < 300; ++i) {
        texts.push_back(random_grammar(rng));
    }
    int n = 0;
    for (const std::string & text : texts) {
        // references go only to later rules and only terminals repeat, so
        // nothing recurses without progress
        const Parsed first = parse(text);
        ASSERT_EQ(first.err, "") << text;
        const std::string out = printed(first.state);
        const Parsed again    = parse(readable(out));
        ASSERT_EQ(again.err, "") << text << "\nprinted:\n" << out;
        // Only the first state is renamed; the second was read from text in which the names
        // already carry hyphens.
        EXPECT_EQ(by_name(first.state, true), by_name(again.state, false)) << text << "\nprinted:\n" << out;
        n++;
    }
    // One handwritten grammar and 300 random ones.
    EXPECT_EQ(n, 301);
}

} // namespace
