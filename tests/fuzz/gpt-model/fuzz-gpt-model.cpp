// Fuzz target of the GPT-family runtimes end to end: the input chooses a
// FileFormat, the header values, the types, the requested context and the
// calls (gpt-model-input.h); the target writes the whole file those values
// describe (tests/legacy/gpt/gpt-model-writer.h), loads it with the
// loader of that format and, when it loads, evaluates: a batch at the
// start, the same tokens in two calls (the same logits), a batch near or
// past the end of the context, and calls every evaluator must refuse. A
// loader either refuses or returns a model that evaluates; an evaluator
// either computes or refuses a call outside its bounds.
//
// Built as a libFuzzer target with clang and, with any compiler, into the
// corpus replay driver.

#include "fuzz-input.h"
#include "gpt-model-input.h"
#include "gpt-runtimes.h"

#include <fcntl.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

namespace {

// Keeps the loaders' and evaluators' lines off the output. The fuzzer may
// have closed standard output and error: they are held open on /dev/null
// first, so that no file the target opens (the written model) takes their
// numbers and their writes.
FILE * null_output() {
    static FILE * null = [] {
        for (int fd : {1, 2}) {
            if (fcntl(fd, F_GETFD) == -1) {
                (void)open("/dev/null", O_WRONLY);
            }
        }
        return fopen("/dev/null", "w");
    }();
    return null;
}

struct quiet {
    FILE * out = stdout;
    FILE * err = stderr;
    quiet() {
        if (null_output() != NULL) {
            stdout = stderr = null_output();
        }
    }
    ~quiet() {
        stdout = out;
        stderr = err;
    }
};

// Calls whose graph would take more than this are left out: the fuzzer
// looks for faults, not for memory.
constexpr size_t max_graph_bytes = size_t(512) << 20;

bool modest(const gpt_runtimes::runtime & rt, const gpt_fuzz::input & in, int n_past, int n_tokens) {
    const gpt_model_writer::desc & m = in.model;
    const legacy_gpt::graph_extent e = {m.n_layer, m.n_embd, m.n_head, m.n_vocab, n_past, n_tokens, in.n_threads,
                                        rt.generation == 3 && in.use_scratch};
    const legacy_gpt::graph_need need = legacy_gpt::graph_need_of(rt.graph, e, rt.tensor_overhead, 0);
    return need.pool <= max_graph_bytes && need.scratch0 <= max_graph_bytes && need.scratch1 <= max_graph_bytes;
}

bool close_logits(const std::vector<float> & a, const std::vector<float> & b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::isfinite(a[i]) && std::isfinite(b[i]) && std::fabs(a[i] - b[i]) > 1e-2 * (1 + std::fabs(a[i]))) {
            return false;
        }
    }
    return true;
}

void evaluate(const gpt_runtimes::runtime & rt, const gpt_fuzz::input & in) {
    const int32_t n_ctx = rt.n_ctx(), n_vocab = in.model.n_vocab;
    const int t = in.n_threads;
    const bool s = in.use_scratch;
    size_t mem_per_token = 0;
    std::vector<float> logits, again;
    const std::vector<int> tokens = gpt_runtimes::tokens_of(in.n_batch, n_vocab, in.model.seed);
    if (in.n_batch <= n_ctx && modest(rt, in, 0, in.n_batch)) {
        bool ok;
        {
            quiet q;
            ok = rt.eval(t, 0, tokens, logits, mem_per_token, s);
        }
        FUZZ_CHECK(ok);
        FUZZ_CHECK(logits.size() == static_cast<size_t>(n_vocab));
        if (in.split > 0) {
            const std::vector<int> first(tokens.begin(), tokens.begin() + in.split);
            const std::vector<int> rest(tokens.begin() + in.split, tokens.end());
            {
                quiet q;
                ok = rt.eval(t, 0, first, again, mem_per_token, s) && rt.eval(t, in.split, rest, again, mem_per_token, s);
            }
            FUZZ_CHECK(ok);
            FUZZ_CHECK(close_logits(logits, again));
        }
    }
    // near or past the end, over keys and values of every position (unless
    // there are too many to write)
    const double memory = 6.0 * in.model.n_embd * in.model.n_layer * std::max(n_ctx, in.n_ctx_requested);
    const int64_t far_end = static_cast<int64_t>(in.far_past) + in.far_batch;
    const bool in_bounds = in.far_past >= 0 && far_end <= n_ctx;
    if (memory <= 64 << 20 && (!in_bounds || modest(rt, in, in.far_past, in.far_batch))) {
        rt.fill_memory(in.model.seed);
        bool ok;
        {
            quiet q;
            ok = rt.eval(t, in.far_past, gpt_runtimes::tokens_of(in.far_batch, n_vocab, in.model.seed + 1), logits,
                         mem_per_token, s);
        }
        FUZZ_CHECK(ok == in_bounds);
    }
    bool refused;
    {
        quiet q;
        refused = !rt.eval(t, n_ctx, {0}, logits, mem_per_token, s) && !rt.eval(t, 0, {n_vocab}, logits, mem_per_token, s) &&
                  !rt.eval(t, 0, {-1}, logits, mem_per_token, s) && !rt.eval(t, 0, {}, logits, mem_per_token, s) &&
                  !rt.eval(0, 0, {0}, logits, mem_per_token, s);
    }
    FUZZ_CHECK(refused);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    (void)null_output();
    gpt_fuzz::input in = gpt_fuzz::decode(data, size);
    in.model.budget = size_t(2) << 20;
    const std::vector<uint8_t> file = gpt_model_writer::write_model(in.model);
    const gpt_runtimes::runtime rt = gpt_runtimes::runtime_of(in.model.format);
    ModelLoadStatus status;
    {
        quiet q;
        status = rt.load(fuzz_input_path(file.data(), file.size()), in.n_ctx_requested);
    }
    FUZZ_CHECK(status == MODEL_LOAD_FAIL || status == MODEL_LOAD_SUCCESS || status == MODEL_LOAD_RETRY);
    if (status == MODEL_LOAD_SUCCESS) {
        evaluate(rt, in);
    }
    rt.release();
    return fuzz_verdict(status == MODEL_LOAD_SUCCESS);
}
