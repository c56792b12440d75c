#pragma once

// Small random RWKV-4 models for the runtime tests: the weights in the
// numpy oracle's order (rwkv_reference.py), written to a model file by the
// byte-layout writer (rwkv_model.py), and the oracle's logits and state.

#include "test-util.h"

#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace rwkv_test {

struct weights {
    uint32_t n_vocab, n_embed, n_ffn, n_layer;
    std::vector<float> values;

    size_t state_len() const { return (size_t) n_layer * 5 * n_embed; }
};

inline weights random_weights(uint32_t n_vocab, uint32_t n_embed, uint32_t n_ffn, uint32_t n_layer,
                              uint32_t seed) {
    weights w{ n_vocab, n_embed, n_ffn, n_layer, {} };
    std::mt19937 rng(seed);
    auto put = [&](size_t n, float lo, float hi) {
        std::uniform_real_distribution<float> dist(lo, hi);
        for (size_t i = 0; i < n; i++) {
            w.values.push_back(dist(rng));
        }
    };
    const size_t E = n_embed;
    put(n_vocab * E, -0.5f, 0.5f);                   // emb
    put(E, 0.5f, 1.5f), put(E, -1, 1);               // ln0
    for (uint32_t l = 0; l < n_layer; l++) {
        put(E, 0.5f, 1.5f), put(E, -1, 1);           // ln1
        put(E, 0, 1), put(E, 0, 1), put(E, 0, 1);    // time mix k, v, r
        put(E, -1, 3), put(E, -3, -0.1f);            // time first, decay
        put(4 * E * E, -0.5f, 0.5f);                 // key, value, receptance, output
        put(E, 0.5f, 1.5f), put(E, -1, 1);           // ln2
        put(E, 0, 1), put(E, 0, 1);                  // ffn time mix k, r
        put(2 * (size_t) n_ffn * E + E * E, -0.5f, 0.5f);  // ffn key, value, receptance
    }
    put(E, 0.5f, 1.5f), put(E, -1, 1);               // ln_out
    put(n_vocab * E, -0.5f, 0.5f);                   // head
    return w;
}

inline std::string read_script(const char * name) {
    std::ifstream script(std::string(RWKV_TESTS_DIR) + "/" + name);
    std::stringstream text;
    text << script.rdbuf();
    return text.str();
}

// The oracle's input: the sizes, the tokens, the weights.
inline std::vector<uint8_t> oracle_input(const weights & w, const std::vector<uint32_t> & tokens) {
    std::vector<uint8_t> out;
    auto put = [&](uint32_t v) {
        for (int i = 0; i < 4; i++) {
            out.push_back((uint8_t) (v >> (8 * i)));
        }
    };
    for (uint32_t v : { w.n_vocab, w.n_embed, w.n_ffn, w.n_layer, (uint32_t) tokens.size() }) {
        put(v);
    }
    for (uint32_t t : tokens) {
        put(t);
    }
    const uint8_t * bytes = (const uint8_t *) w.values.data();
    out.insert(out.end(), bytes, bytes + w.values.size() * sizeof(float));
    return out;
}

// The logits after every token, then the final state.
inline std::vector<float> reference(const weights & w, const std::vector<uint32_t> & tokens) {
    const std::vector<uint8_t> input = oracle_input(w, tokens);
    return lantern_test::run_python_as<float>(read_script("rwkv_reference.py"), input.data(), input.size());
}

// The bytes of a model file holding `w` (matrices in `matrix_type`, 0 FP32
// or 1 FP16), changed as `changes` says (see rwkv_model.py).
inline std::vector<uint8_t> model_bytes(const weights & w, uint32_t version = 101, uint32_t matrix_type = 0,
                                        const std::string & changes = "") {
    std::vector<uint8_t> input;
    auto put = [&](uint32_t v) {
        for (int i = 0; i < 4; i++) {
            input.push_back((uint8_t) (v >> (8 * i)));
        }
    };
    put(version);
    put(matrix_type);
    put((uint32_t) changes.size());
    input.insert(input.end(), changes.begin(), changes.end());
    const std::vector<uint8_t> rest = oracle_input(w, {});
    input.insert(input.end(), rest.begin(), rest.end());
    const std::string script =
        "import sys\nsys.path.insert(0, '" RWKV_TESTS_DIR "')\n" + read_script("rwkv_model.py");
    return lantern_test::run_python(script, input.data(), input.size());
}

// A temporary file that removes itself (in memory where the system has a
// shared-memory folder: the hostile-file tests write thousands).
struct temp_file {
    std::string path;
    explicit temp_file(const std::vector<uint8_t> & bytes, const char * suffix = ".bin") {
        // made with its suffix: a name renamed after it was made would be
        // free again for another process's file of the same stem
        path = std::string(access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") + "/lantern-rwkv-XXXXXX" + suffix;
        const int fd = mkstemps(&path[0], (int) strlen(suffix));
        if (fd >= 0) {
            close(fd);
        }
        FILE * f = fopen(path.c_str(), "wb");
        if (!bytes.empty()) {
            fwrite(bytes.data(), 1, bytes.size(), f);
        }
        fclose(f);
    }
    ~temp_file() { unlink(path.c_str()); }
    temp_file(const temp_file &) = delete;
    temp_file & operator=(const temp_file &) = delete;
};

}  // namespace rwkv_test

namespace rwkv_test {

// The independent reader's report of a model file (rwkv_read.py): the
// header line, then one line per record; empty when the file does not read
// to its end.
inline std::vector<std::string> file_report(const std::string & path, bool v2 = false) {
    const std::string out = path + ".report";
    std::vector<std::string> argv = { LANTERN_PYTHON, RWKV_TESTS_DIR "/rwkv_read.py", path, out };
    if (v2) {
        argv.push_back("v2");
    }
    std::vector<std::string> lines;
    if (lantern_test::run_process(argv).ok()) {
        std::ifstream f(out);
        for (std::string line; std::getline(f, line);) {
            lines.push_back(line);
        }
    }
    unlink(out.c_str());
    return lines;
}

// Each value within `rel` of the wanted one (relative above 1, absolute
// below).
inline void expect_close(const float * got, const float * want, size_t n, float rel, const char * what) {
    for (size_t i = 0; i < n; i++) {
        const float tol = rel * std::max(1.0f, fabsf(want[i]));
        ASSERT_NEAR(got[i], want[i], tol) << what << " [" << i << "]";
    }
}

// The relative L2 distance of n values from the wanted ones.
inline double rel_l2(const float * got, const float * want, size_t n) {
    double err = 0, norm = 0;
    for (size_t i = 0; i < n; i++) {
        err += ((double) got[i] - want[i]) * ((double) got[i] - want[i]);
        norm += (double) want[i] * want[i];
    }
    return sqrt(err / norm);
}

inline bool file_exists(const std::string & path) {
    return access(path.c_str(), F_OK) == 0;
}

inline std::vector<uint8_t> file_bytes(const std::string & path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

}  // namespace rwkv_test
