// Tokenizer throughput: 1 MiB of the mixed-script test corpus (records
// joined by newlines, repeated) tokenized in one call on one thread with
// each fixture vocabulary, best of three rounds, next to the npm tokenizer
// of the same vocabulary on the same text (bench-tokenize-npm.mjs, run as a
// child when node and tests/js are there).
//
//   bench-tokenize FIXTURE-DIR CORPUS.jsonl [JS-DIR]
// The fixtures are those of tests/llama/vocab/tokenizer/make-fixtures.sh (the
// ctest run leaves them in build/tests/llama/vocab/tokenizer-fixtures). For
// text that does not repeat, give the corpus with every catalogue message:
//   scripts/make-tokenizer-corpus.py --all > build/corpus-all.jsonl

#include "llama-vocab.h"
#include "tokenizer-fixture.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

using namespace LLAMA_NS;

namespace {

const size_t k_text_bytes = 1u << 20;

double now_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// JSON string lines decoded just enough for the corpus: the escapes that
// JSON.stringify / json.dumps write.
std::string decode_json_string(const std::string & line) {
    std::string out;
    for (size_t i = 1; i + 1 < line.size(); ++i) {
        if (line[i] != '\\') {
            out += line[i];
            continue;
        }
        const char e = line[++i];
        switch (e) {
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case 'r': out += '\r'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'u': {
                uint32_t cp = (uint32_t) std::stoul(line.substr(i + 1, 4), nullptr, 16);
                i += 4;
                if (cp >= 0xD800 && cp < 0xDC00 && line.compare(i + 1, 2, "\\u") == 0) {
                    const uint32_t lo = (uint32_t) std::stoul(line.substr(i + 3, 4), nullptr, 16);
                    cp                = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                    i += 6;
                }
                if (cp < 0x80) {
                    out += (char) cp;
                } else if (cp < 0x800) {
                    out += (char) (0xC0 | (cp >> 6));
                    out += (char) (0x80 | (cp & 0x3F));
                } else if (cp < 0x10000) {
                    out += (char) (0xE0 | (cp >> 12));
                    out += (char) (0x80 | ((cp >> 6) & 0x3F));
                    out += (char) (0x80 | (cp & 0x3F));
                } else {
                    out += (char) (0xF0 | (cp >> 18));
                    out += (char) (0x80 | ((cp >> 12) & 0x3F));
                    out += (char) (0x80 | ((cp >> 6) & 0x3F));
                    out += (char) (0x80 | (cp & 0x3F));
                }
            } break;
            default: out += e;
        }
    }
    return out;
}

// Records joined by newlines until the text reaches 1 MiB, taken with a
// stride through the file so that every part of it (every language) comes
// in; a record repeats only when the file is shorter than 1 MiB. The npm
// side builds the same text.
std::string benchmark_text(const std::string & corpus_path) {
    std::vector<std::string> records;
    size_t total = 0;
    std::ifstream in(corpus_path);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) {
            records.push_back(decode_json_string(line));
            total += records.back().size() + 1;
        }
    }
    const size_t stride = std::max<size_t>(1, total / k_text_bytes);
    std::string text;
    for (size_t k = 0; text.size() < k_text_bytes && !records.empty(); ++k) {
        const size_t pass = k / ((records.size() + stride - 1) / stride);
        const size_t i    = (k % ((records.size() + stride - 1) / stride)) * stride + pass % stride;
        if (i < records.size()) {
            text += records[i];
            text += '\n';
        }
    }
    return text;
}

std::string absolute(const char * path) {
    std::unique_ptr<char, void (*)(void *)> full(realpath(path, nullptr), free);
    return full ? std::string(full.get()) : std::string(path);
}

std::string npm_figure(const std::string & js_dir, const std::string & corpus, const char * name, size_t limit) {
    const std::string cmd = "cd '" + js_dir + "' && node ../../bench/bench-tokenize-npm.mjs '" + corpus + "' " + name +
                            " " + std::to_string(limit) + " 2>/dev/null";
    std::unique_ptr<FILE, int (*)(FILE *)> pipe(popen(cmd.c_str(), "r"), pclose);
    if (!pipe) {
        return "-";
    }
    char buf[128] = {0};
    if (fgets(buf, sizeof(buf), pipe.get()) == nullptr) {
        return "-";
    }
    std::string s(buf);
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) {
        s.pop_back();
    }
    return s.empty() ? "-" : s;
}

} // namespace

int main(int argc, char ** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s FIXTURE-DIR CORPUS.jsonl [JS-DIR]\n", argv[0]);
        return 1;
    }
    const std::string dir    = argv[1];
    const std::string corpus = absolute(argv[2]);
    const std::string js_dir = argc > 3 ? absolute(argv[3]) : "";
    const std::string text   = benchmark_text(corpus);
    printf("text: %zu bytes of mixed-script corpus, one call, one thread, best of 3\n", text.size());
    printf("%-11s %-5s %10s %10s %12s\n", "vocabulary", "type", "tokens", "MB/s", "npm MB/s");
    const char * names[] = {"llama3", "qwen3", "gpt2", "llama2", "gemma3", "spm-bpe", "bert"};
    const char * types[] = {"?", "SPM", "BPE", "WPM"};
    for (const char * name : names) {
        llama_model * model = nullptr;
        try {
            model = load_fixture_model(dir + "/" + name + ".vocab");
        } catch (const std::exception &) {
            printf("%-11s (no fixture)\n", name);
            continue;
        }
        double best    = 1e30;
        size_t n_token = 0;
        for (int round = 0; round < 3; ++round) {
            const double t0                  = now_s();
            const std::vector<llama_token> r = llama_tokenize_impl(model->vocab, text, false, true);
            best                             = std::min(best, now_s() - t0);
            n_token                          = r.size();
        }
        // spm-bpe has no npm tokenizer; gpt-3-encoder slows down with the
        // length of its input (a 1 MiB call takes minutes), so it is timed
        // on the first 32 KiB
        const std::string n(name);
        const bool npm           = !js_dir.empty() && n != "spm-bpe";
        const size_t limit       = n == "gpt2" ? 32768 : text.size();
        std::string theirs       = npm ? npm_figure(js_dir, corpus, name, limit) : "-";
        if (npm && limit < text.size()) {
            theirs += " (32 KiB)";
        }
        printf("%-11s %-5s %10zu %10.2f %12s\n", name, types[model->vocab.type & 3], n_token, text.size() / best / 1e6,
               theirs.c_str());
        fflush(stdout);
        llama_free_model(model);
    }
    return 0;
}
