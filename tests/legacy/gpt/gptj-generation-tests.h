#pragma once

// The tests every GPT-J generation runs, over an adapter G per generation:
//
//   using model;  static const char * eval_name, * load_name;
//   static ModelLoadStatus load(path, model &, n_ctx, base, scale);
//   static bool eval(const model &, n_threads, n_past, tokens, logits &, mem_per_token &, bool variant);
//   static int64_t memory_values(const model &);   // elements of memory_k
//   static uint64_t memory_sum(const model &);     // checksum of both memories
//
// variant is the third generation's use_scratch; the others ignore it.

#include "gptj.h"
#include "gpttype_adapter.h" // the FileFormat numbers

#include "gptj-hostile.h"
#include "gptj-test-fixtures.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace gptj_test {

// Measured: F32 weights within 5e-4 of the numpy pass, F16 within 2.5e-3
// (logits of standard deviation about 1.2), a relative L2 error below 2e-2
// for the block types; the bounds leave room for a half-precision flip.
inline const tolerance f32_tolerance = {1e-3f, 0};
inline const tolerance f16_tolerance = {4e-3f, 0};
inline const tolerance block_tolerance = {0, 3e-2};

struct logits_case {
    const char * name;
    float base, scale; // the RoPE the record asks for
    tolerance tol;
};

template <class G> void expect_logits(const logits_case & c) {
    GPTJ_FIXTURE(path, c.name, ".bin");
    const reference ref = read_reference(c.name);
    typename G::model model;
    ASSERT_EQ(G::load(path, model, 16, c.base, c.scale), MODEL_LOAD_SUCCESS) << c.name;
    for (const bool variant : {false, true}) {
        std::vector<float> logits;
        size_t mem_per_token = 0;
        ASSERT_TRUE(G::eval(model, 2, 0, ref.tokens, logits, mem_per_token, variant)) << c.name;
        expect_close(logits, ref.row(ref.tokens.size() - 1), c.tol, c.name);
        EXPECT_GT(mem_per_token, 0u);
    }
}

// Every prefix one token at a time equals the numpy pass, the last equals
// the whole batch, and a batch split in two continues the memory.
template <class G> void expect_batch_equals_single(const logits_case & c) {
    const char * name = c.name;
    const tolerance & tol = c.tol;
    GPTJ_FIXTURE(path, name, ".bin");
    const reference ref = read_reference(name);
    typename G::model model;
    ASSERT_EQ(G::load(path, model, 16, c.base, c.scale), MODEL_LOAD_SUCCESS);
    size_t mem_per_token = 0;
    std::vector<float> batch, single, split;
    ASSERT_TRUE(G::eval(model, 4, 0, ref.tokens, batch, mem_per_token, true));
    for (size_t i = 0; i < ref.tokens.size(); ++i) {
        ASSERT_TRUE(G::eval(model, 1, static_cast<int>(i), {ref.tokens[i]}, single, mem_per_token, true));
        expect_close(single, ref.row(i), tol, std::string(name) + " position " + std::to_string(i));
    }
    EXPECT_LE(max_abs_diff(batch, single), tol.max_abs);
    const std::vector<int32_t> head(ref.tokens.begin(), ref.tokens.begin() + 5);
    const std::vector<int32_t> tail(ref.tokens.begin() + 5, ref.tokens.end());
    ASSERT_TRUE(G::eval(model, 3, 0, head, split, mem_per_token, false));
    ASSERT_TRUE(G::eval(model, 3, 5, tail, split, mem_per_token, false));
    EXPECT_LE(max_abs_diff(split, batch), tol.max_abs);
}

struct context_case {
    int32_t requested, settled;
};

// The fixtures' files hold n_ctx 24; the memory holds the settled count
// and the evaluator takes positions up to it and not one more.
template <class G> void expect_context_rule(const char * name, const std::vector<context_case> & cases,
                                            const std::string & line_of) {
    GPTJ_FIXTURE(path, name, ".bin");
    for (const context_case & c : cases) {
        typename G::model model;
        testing::internal::CaptureStdout();
        ASSERT_EQ(G::load(path, model, c.requested, 10000.0f, 1.0f), MODEL_LOAD_SUCCESS);
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string line = line_of + (line_of.back() == '(' ? std::to_string(c.requested) + ")\n" : "");
        EXPECT_NE(out.find(line), std::string::npos) << out;
        EXPECT_EQ(model.hparams.n_ctx, c.settled);
        EXPECT_EQ(G::memory_values(model), int64_t(c.settled) * model.hparams.n_embd * model.hparams.n_layer);
        std::vector<float> logits;
        size_t mem_per_token = 0;
        EXPECT_TRUE(G::eval(model, 2, c.settled - 1, {7}, logits, mem_per_token, true));
        EXPECT_FALSE(G::eval(model, 2, c.settled, {7}, logits, mem_per_token, true));
    }
}

template <class G> void expect_bounds_refused(const char * name) {
    GPTJ_FIXTURE(path, name, ".bin");
    typename G::model model;
    ASSERT_EQ(G::load(path, model, 24, 10000.0f, 1.0f), MODEL_LOAD_SUCCESS);
    size_t mem_per_token = 0;
    std::vector<float> logits;
    ASSERT_TRUE(G::eval(model, 2, 0, {1, 2, 3}, logits, mem_per_token, true));
    const std::vector<float> kept = logits;
    const uint64_t sum = G::memory_sum(model);
    const struct {
        const char * what;
        int n_threads, n_past;
        std::vector<int32_t> tokens;
        const char * message;
    } cases[] = {
        {"past the memory", 2, 20, {1, 2, 3, 4, 5}, "exceeds the positions the model holds"},
        {"n_past past the memory", 2, 24, {1}, "exceeds the positions"},
        {"token n_vocab", 2, 3, {4, 48}, "outside the vocabulary"},
        {"token -1", 2, 3, {-1}, "outside the vocabulary"},
        {"no tokens", 2, 3, {}, "the batch holds no tokens"},
        {"negative n_past", 2, -1, {1}, "n_past is negative"},
        {"no threads", 0, 3, {1}, "n_threads must be at least 1"},
    };
    for (const auto & c : cases) {
        testing::internal::CaptureStderr();
        EXPECT_FALSE(G::eval(model, c.n_threads, c.n_past, c.tokens, logits, mem_per_token, true)) << c.what;
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.find(std::string(G::eval_name) + ": cannot evaluate: "), 0u) << err;
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        EXPECT_EQ(logits, kept) << c.what;
        EXPECT_EQ(G::memory_sum(model), sum) << c.what;
    }
    typename G::model empty;
    EXPECT_FALSE(G::eval(empty, 2, 0, {1}, logits, mem_per_token, true));
}

inline std::vector<uint8_t> file_bytes(const std::string & path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline std::string write_temp(const std::string & name, const std::vector<uint8_t> & bytes) {
    const std::string path = scratch_dir() + "/" + name;
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
}

// A file of the other fc_in layout asks for a retry with the pool released;
// a chain of loads into one record, as the service's retries make, releases
// what each load before left (LeakSanitizer checks it).
template <class G> void expect_retry(const char * other_layout, const char * good) {
    GPTJ_FIXTURE(other, other_layout, ".bin");
    GPTJ_FIXTURE(path, good, ".bin");
    typename G::model model;
    testing::internal::CaptureStdout();
    EXPECT_EQ(G::load(other, model, 16, 10000.0f, 1.0f), MODEL_LOAD_RETRY);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Found a transposed tensor. This could be an older or newer model. Retrying load..."),
              std::string::npos);
    EXPECT_EQ(model.ctx, nullptr);
    EXPECT_TRUE(model.tensors.empty());
    for (const std::string * p : {&path, &other, &path, &path}) {
        G::load(*p, model, 16, 10000.0f, 1.0f);
    }
    ASSERT_NE(model.ctx, nullptr);
    std::vector<float> logits;
    size_t mem_per_token = 0;
    EXPECT_TRUE(G::eval(model, 2, 0, {1, 2}, logits, mem_per_token, true));
}

template <class G> void expect_hostile_refused(const char * good, int32_t bad_ftype) {
    GPTJ_FIXTURE(path, good, ".bin");
    for (const hostile_file & h : hostile_table(file_bytes(path), bad_ftype)) {
        const std::string file = write_temp(std::string("hostile-") + good + "-" + h.name, h.bytes);
        typename G::model model;
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        // no requested context, so that a file's n_ctx of 0 stands
        EXPECT_EQ(G::load(file, model, 0, 10000.0f, 1.0f), MODEL_LOAD_FAIL) << h.name;
        (void)testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.find(G::load_name), 0u) << h.name << ": " << err;
        EXPECT_NE(err.find(h.message), std::string::npos) << h.name << ": " << err;
        EXPECT_EQ(model.ctx, nullptr) << h.name;
    }
}

} // namespace gptj_test
