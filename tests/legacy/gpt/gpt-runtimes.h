/*
 * Turns a FileFormat into a small table of function pointers, so a test can drive any family and
 * library generation with the same calls. The table holds no model: its functions work on a static
 * record chosen by model type, which load fills and eval, fill_memory and release then share. The
 * order to keep is runtime_of, load, then fill_memory and eval as needed, then release. Picking a
 * runtime also sets process-wide state that later loads read, so work with one runtime at a time.
 */
#pragma once

// Every GPT-family runtime behind one interface for the tests that treat
// them alike: load a file of its FileFormat into a process-wide record,
// evaluate, and release. The evaluators keep process-wide buffers, so a
// test program built on this runs one case per process.

#include "gpt-eval-buffer.h"
#include "gpt-model-writer.h"
#include "gpt-lib-adapter.h"
#include "gpt2-model.h"
#include "gptj.h"
#include "mpt-model.h"
#include "neox-model.h"

#include <cstdint>
#include <string>
#include <vector>

namespace gpt_runtimes {

// Filled by position in the return statements of runtime_of, so a field added or moved here has to
// be added or moved in every one of them. The members are plain function pointers, which is why
// the lambdas there capture nothing.
struct runtime {
    FileFormat format;
    legacy_gpt::graph_shape graph;
    // A literal in each case of runtime_of; it has to agree with generation_of in the model
    // writer, which decides how the weights of a file are encoded.
    int generation;
    // a load with the caller's requested context written into the record first
    ModelLoadStatus (*load)(const std::string & path, int32_t n_ctx_requested);
    // use_scratch: the third generation's; logits: the last token's
    bool (*eval)(int n_threads, int n_past, const std::vector<int> & tokens, std::vector<float> & logits,
                 size_t & mem_per_token, bool use_scratch);
    int32_t (*n_ctx)();                 // the positions the loaded record holds
    void (*fill_memory)(uint64_t seed); // small random keys and values at every position
    void (*release)();                  // frees the loaded context
    size_t tensor_overhead;             // pool bytes of a tensor header of the generation
};

namespace detail {

// One record for each model type, built on first use and living until the process ends. Formats
// with the same model type get the same object: FF_GPTJ_V1 and FF_GPTJ_V1_TRANSPOSED both use the
// gptj_v1_model record, so only one of them can be loaded at a time.
template <typename Model> Model & record() {
    static Model m;
    return m;
}

// One overload per library generation, so that release can be written once and the type of ctx
// picks the matching free. The pointer is taken by reference to null the record's own copy.
inline void free_ctx(ggml_v1_context *& c) { ggml_v1_free(c), c = nullptr; }
inline void free_ctx(ggml_v2_context *& c) { ggml_v2_free(c), c = nullptr; }
inline void free_ctx(ggml_v3_context *& c) { ggml_v3_free(c), c = nullptr; }

// A second call does nothing, because free_ctx left ctx null. Only ctx is reset: the record's
// tensor pointers keep their old values and must not be used until the next load.
template <typename Model> void release() {
    if (record<Model>().ctx != nullptr) {
        free_ctx(record<Model>().ctx);
    }
}

// Reads the same field that load writes the requested context into, so the answer means something
// only after a load has succeeded.
template <typename Model> int32_t positions() { return record<Model>().hparams.n_ctx; }

// Counts values, not bytes. The overloads let fill_memory serve the tensor types of all three
// generations.
inline int64_t elements(const ggml_v1_tensor * t) { return ggml_v1_nelements(t); }
inline int64_t elements(const ggml_v2_tensor * t) { return ggml_v2_nelements(t); }
inline int64_t elements(const ggml_v3_tensor * t) { return ggml_v3_nelements(t); }

// Stands in for evaluating a long prompt: with the memory filled, eval can be called at a large
// n_past straight away. Needs a loaded record, since it writes through the memory tensors' data
// pointers.
template <typename Model> void fill_memory(uint64_t seed) {
    gpt_model_writer::detail::rng r{seed};
    // Both tensors draw from one generator, keys first, so the values differ between the two but
    // repeat exactly for the same seed and sizes.
    for (auto * t : {record<Model>().memory_k, record<Model>().memory_v}) {
        // Treats the memory as half floats, two bytes a value. A record whose memory had another
        // type would need its own conversion here.
        uint16_t * h = static_cast<uint16_t *>(t->data);
        for (int64_t i = 0; i < elements(t); ++i) {
            // The third generation's conversion serves all of them, as a half float has the same
            // bits in each. Values lie in [-1, 1).
            h[i] = ggml_v3_fp32_to_fp16(r.next(1.0f));
        }
    }
}

} // namespace detail

// The runtime of format (one of the GPT-family FileFormat values).
// n token ids below n_vocab drawn from seed.
inline std::vector<int> tokens_of(int n, int32_t n_vocab, uint64_t seed) {
    // n must not be negative and n_vocab must be above zero, since it is the divisor below.
    std::vector<int> t(static_cast<size_t>(n));
    for (int & x : t) {
        // A linear congruential step that relies on unsigned wraparound. The low bits of such a
        // generator repeat quickly, so the id is taken from the top 31. With seed 0 and n_vocab
        // 16, the first state shifted right by 33 is 167951807, which gives id 15.
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        x = static_cast<int>((seed >> 33) % static_cast<uint64_t>(n_vocab));
    }
    return t;
}

// The second generation's block order is the caller's switch, set here as
// the service sets it.
inline runtime runtime_of(FileFormat format) {
    using namespace detail;
    // Static so that the lambdas can read it without a capture. They read it when called, not when
    // the table is made: after a further runtime_of call, tables returned earlier pass the newer
    // format too.
    static FileFormat current;
    current = format;
    // Set on every call, to false as well as true, so that a switch left on by an unshuffled
    // format does not carry over to the next one. It has to happen before load.
    SetQuantsUnshuffled(gpt_model_writer::detail::unshuffled_format(format));
    switch (format) {
        case FF_GPTJ_V1_TRANSPOSED:
        case FF_GPTJ_V1:
            return {format,
                    format == FF_GPTJ_V1_TRANSPOSED ? gptj_v1_transposed_graph : gptj_v1_graph,
                    1,
                    [](const std::string & p, int32_t c) {
                        // The vocabulary is needed only as an output of the loader; it is dropped
                        // on return, since the tests work with token ids.
                        gpt_vocab v;
                        record<gptj_v1_model>().hparams.n_ctx = c;
                        return legacy_gptj_model_load(p, record<gptj_v1_model>(), v, current);
                    },
                    [](int t, int n_past, const std::vector<int> & x, std::vector<float> & l, size_t & m, bool) {
                        return legacy_gptj_eval(record<gptj_v1_model>(), t, n_past, x, l, m, current);
                    },
                    positions<gptj_v1_model>,
                    fill_memory<gptj_v1_model>,
                    release<gptj_v1_model>,
                    legacy_gpt::lib_v1::tensor_overhead()};
        // Neither the loader nor the evaluator is told the format here, so the block order reaches
        // them only through the switch set above.
        case FF_GPTJ_V2:
        case FF_GPTJ_V2_UNSHUFFLED:
            return {format,
                    gptj_v2_graph,
                    2,
                    [](const std::string & p, int32_t c) {
                        gpt_vocab v;
                        record<gptj_v2_model>().hparams.n_ctx = c;
                        return gptj_v2_model_load(p, record<gptj_v2_model>(), v, 0);
                    },
                    [](int t, int n_past, const std::vector<int> & x, std::vector<float> & l, size_t & m, bool) {
                        return gptj_v2_eval(record<gptj_v2_model>(), t, n_past, x, l, m);
                    },
                    positions<gptj_v2_model>,
                    fill_memory<gptj_v2_model>,
                    release<gptj_v2_model>,
                    legacy_gpt::lib_v2::tensor_overhead()};
        case FF_GPTJ_V3:
            return {format,
                    gptj_v3_graph,
                    3,
                    [](const std::string & p, int32_t c) {
                        gpt_vocab v;
                        record<gptj_model>().hparams.n_ctx = c;
                        return gptj_model_load(p, record<gptj_model>(), v, 0);
                    },
                    [](int t, int n_past, const std::vector<int> & x, std::vector<float> & l, size_t & m, bool s) {
                        return gptj_eval(record<gptj_model>(), t, n_past, x, l, m, s);
                    },
                    positions<gptj_model>,
                    fill_memory<gptj_model>,
                    release<gptj_model>,
                    legacy_gpt::lib_v3::tensor_overhead()};
        case FF_GPT2_V1:
            return {format,
                    gpt2_v1_graph,
                    1,
                    [](const std::string & p, int32_t c) {
                        gpt_vocab v;
                        record<gpt2_v1_model>().hparams.n_ctx = c;
                        return legacy_gpt2_model_load(p, record<gpt2_v1_model>(), v, current);
                    },
                    [](int t, int n_past, const std::vector<int> & x, std::vector<float> & l, size_t & m, bool) {
                        return legacy_gpt2_eval(record<gpt2_v1_model>(), t, n_past, x, l, m, current);
                    },
                    positions<gpt2_v1_model>,
                    fill_memory<gpt2_v1_model>,
                    release<gpt2_v1_model>,
                    legacy_gpt::lib_v1::tensor_overhead()};
        // Unlike the second-generation GPT-J pair, these loads and evaluations are also given the
        // format.
        case FF_GPT2_V2:
        case FF_GPT2_V2_UNSHUFFLED:
            return {format,
                    gpt2_v2_graph,
                    2,
                    [](const std::string & p, int32_t c) {
                        gpt_vocab v;
                        record<gpt2_v2_model>().hparams.n_ctx = c;
                        return gpt2_v2_model_load(p, record<gpt2_v2_model>(), v, current, 0);
                    },
                    [](int t, int n_past, const std::vector<int> & x, std::vector<float> & l, size_t & m, bool) {
                        return gpt2_v2_eval(record<gpt2_v2_model>(), t, n_past, x, l, m, current);
                    },
                    positions<gpt2_v2_model>,
                    fill_memory<gpt2_v2_model>,
                    release<gpt2_v2_model>,
                    legacy_gpt::lib_v2::tensor_overhead()};
        case FF_GPT2_V3:
            return {format,
                    gpt2_v3_graph,
                    3,
                    [](const std::string & p, int32_t c) {
                        gpt_vocab v;
                        record<gpt2_model>().hparams.n_ctx = c;
                        return gpt2_model_load(p, record<gpt2_model>(), v, current, 0);
                    },
                    [](int t, int n_past, const std::vector<int> & x, std::vector<float> & l, size_t & m, bool s) {
                        return gpt2_eval(record<gpt2_model>(), t, n_past, x, l, m, s);
                    },
                    positions<gpt2_model>,
                    fill_memory<gpt2_model>,
                    release<gpt2_model>,
                    legacy_gpt::lib_v3::tensor_overhead()};
        case FF_NEOX_V3:
        case FF_NEOX_V3_NO_PARALLEL:
            return {format,
                    gpt_neox_v3_graph,
                    3,
                    [](const std::string & p, int32_t c) {
                        gpt_vocab v;
                        record<gpt_neox_model>().hparams.n_ctx = c;
                        return gpt_neox_model_load(p, record<gpt_neox_model>(), v, current, 0);
                    },
                    [](int t, int n_past, const std::vector<int> & x, std::vector<float> & l, size_t & m, bool s) {
                        // The evaluator gets the record but not the format, so whatever separates
                        // the two formats at this point has to come from the loaded record.
                        return gpt_neox_eval(record<gpt_neox_model>(), t, n_past, x, l, m, s);
                    },
                    positions<gpt_neox_model>,
                    fill_memory<gpt_neox_model>,
                    release<gpt_neox_model>,
                    legacy_gpt::lib_v3::tensor_overhead()};
        case FF_MPT:
            return {format,
                    mpt_graph,
                    3,
                    [](const std::string & p, int32_t c) {
                        gpt_vocab v;
                        record<mpt_model>().hparams.n_ctx = c;
                        return mpt_model_load(p, record<mpt_model>(), v, 0);
                    },
                    [](int t, int n_past, const std::vector<int> & x, std::vector<float> & l, size_t & m, bool s) {
                        // This evaluator takes one more flag than the others, fixed to false here,
                        // as the interface offers only the last token's logits.
                        return mpt_eval(record<mpt_model>(), t, n_past, x, l, false, m, s);
                    },
                    positions<mpt_model>,
                    fill_memory<mpt_model>,
                    release<mpt_model>,
                    legacy_gpt::lib_v3::tensor_overhead()};
        // Any value without a case above also ends up here, so a new format needs its own case or
        // it will be loaded as GPT-NeoX.
        default: // the second-generation GPT-NeoX formats
            return {format,
                    gpt_neox_v2_graph,
                    2,
                    [](const std::string & p, int32_t c) {
                        gpt_vocab v;
                        record<gpt_neox_v2_model>().hparams.n_ctx = c;
                        return gpt_neox_v2_model_load(p, record<gpt_neox_v2_model>(), v, current);
                    },
                    [](int t, int n_past, const std::vector<int> & x, std::vector<float> & l, size_t & m, bool) {
                        return gpt_neox_v2_eval(record<gpt_neox_v2_model>(), t, n_past, x, l, m);
                    },
                    positions<gpt_neox_v2_model>,
                    fill_memory<gpt_neox_v2_model>,
                    release<gpt_neox_v2_model>,
                    legacy_gpt::lib_v2::tensor_overhead()};
    }
}

} // namespace gpt_runtimes
