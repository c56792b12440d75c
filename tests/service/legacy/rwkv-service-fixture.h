#pragma once

// The RWKV fixtures of the service tests: a vocabulary whose texts are all
// different (so that streamed pieces name the ids drawn), the files of a
// folder standing for the host program's (executable_path), loads and
// greedy requests as a host makes them, and the numpy pass's greedy
// continuation (rwkv_greedy.py).
//
// Greedy draws: top-k 1 with the repetition penalty off; the end-of-stream
// id 0 is disallowed, so the oracle takes the best of the other ids.

#include "rwkv-model-fixture.h"
#include "service-test-util.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace rwkv_service_test {

using namespace service_test;


constexpr uint32_t V = 53, E = 8, F = 16, L = 2;
constexpr int N_NEW = 8;

// The byte-level alphabet's character for a space, as the plain file spells it.
inline const std::string SPACE_CHAR = "\xC4\xA0";

// Token texts: 0 ends the text, 1 to 26 are the letters, 27 to 52 the
// letters after a space, and any further id a text of its own that no
// prompt here holds.
inline std::string token_text(size_t id) {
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

inline std::string text_of(const std::vector<uint32_t> & ids) {
    std::string out;
    for (uint32_t id : ids) {
        out += token_text(id);
    }
    return out;
}

inline std::vector<uint32_t> ids_of_letters(const std::string & text) {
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
inline std::string plain_vocabulary(size_t n) {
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
inline std::string world_vocabulary(size_t n, const char * line_end = "\n") {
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
    ~host_folder() { lantern_test::remove_tree(path); }
    void write(const std::string & file, const std::string & bytes) const {
        std::ofstream(path + "/" + file, std::ios::binary) << bytes;
    }
    void write(const std::string & file, const std::vector<uint8_t> & bytes) const {
        write(file, std::string(bytes.begin(), bytes.end()));
    }
    void remove(const std::string & file) const { std::remove((path + "/" + file).c_str()); }
};

inline host_folder & folder() {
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
        // the models are tiny: more threads only wait for each other
        in.threads      = 1;
        in.blas_threads = 1;
    }
};

inline Request greedy_request(const std::string & prompt) {
    Request r(prompt, N_NEW);
    r.greedy();
    r.in.repeat_penalty = 1.0f;
    r.in.allow_eos      = false;
    return r;
}

inline std::vector<std::string> streamed_pieces() {
    std::vector<std::string> out;
    for (int i = 0; i < get_stream_count(); ++i) {
        out.push_back(new_token(i));
    }
    return out;
}

inline std::vector<std::string> texts_of(const std::vector<uint32_t> & ids) {
    std::vector<std::string> out;
    for (uint32_t id : ids) {
        out.push_back(token_text(id));
    }
    return out;
}

// The oracle's greedy continuation of `prompt` among ids 1 .. n_allowed - 1.
inline std::vector<uint32_t> oracle_greedy(const rwkv_test::weights & w, const std::vector<uint32_t> & prompt,
                                    uint32_t n_allowed) {
    std::vector<uint8_t> input(8);
    const uint32_t head[2] = { (uint32_t) N_NEW, n_allowed };
    memcpy(input.data(), head, sizeof head);
    const std::vector<uint8_t> rest = rwkv_test::oracle_input(w, prompt);
    input.insert(input.end(), rest.begin(), rest.end());
    const std::string script = "import sys\nsys.path.insert(0, '" RWKV_SERVICE_TESTS_DIR "')\n"
                               "import rwkv_greedy\nrwkv_greedy.main(sys.argv[1], sys.argv[2])\n";
    const std::vector<uint8_t> out = lantern_test::run_python(script, input.data(), input.size());
    EXPECT_EQ(out.size(), 4u * N_NEW + 4) << "no whole answer from rwkv_greedy.py over rwkv_reference.py";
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

inline const rwkv_test::weights & small_weights() {
    static const rwkv_test::weights w = rwkv_test::random_weights(V, E, F, L, 1);
    return w;
}

struct format_case {
    bool third_generation; // format 301, else 300
    uint32_t version;
    const char * name;
    const char * buffer_line;
};

// State 2 x 5 x 8 floats and 53 logits: 4 x 80 + 512 and 4 x 53 + 512 bytes.
inline const format_case formats[] = {
    { false, 100, "v300", "\nRWKV old Init: State Buffer:832, Logit Buffer:724\n" },
    { true, 101, "v301", "\nRWKV Init: State Buffer:832, Logit Buffer:724\n" },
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
inline int dumped_n_past(const std::string & out) {
    const size_t at = out.find("[Debug: n_past=");
    return at == std::string::npos ? -1 : atoi(out.c_str() + at + 15);
}

} // namespace rwkv_service_test
