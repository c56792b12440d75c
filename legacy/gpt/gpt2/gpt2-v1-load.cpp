// The first-generation GPT-2 loader: F16 weight matrices whatever the file's
// flag says, three of them stored transposed, wte as the output head.

#include "gpt2-header.h"
#include "gpt2-tensors.h"

#include "gpt-load.h"
#include "gpt-record-types.h"

#include <algorithm>
#include <climits>
#include <cstdio>

using namespace legacy_gpt;

namespace {

// Hooks that gpt_load takes as a template argument. The pool is sized before the tensors are
// created in it, so pool_size and create must agree on types, shapes and memory positions; change
// them together.
struct gpt2_v1_policy : policy_base<lib_v1, gpt2_v1_model> {
    static constexpr bool whole_names = false;
    static constexpr bool dots = false;

    static bool front(container_file & file, const char * loader, const std::string & fname,
                      const load_request & request, model & m, gpt_vocab & vocab) {
        return gpt2_read_front(file, loader, fname, gpt2_generation::v1, gpt2_v1_graph, request.n_ctx, m.hparams,
                               vocab);
    }
    static bool weight_type(const char *, const std::string &, const load_request &, const model &,
                            ggml_v1_type & out) {
        // pool_size ignores its type argument and counts two bytes per weight, so another type
        // here would make its total wrong.
        out = GGML_V1_TYPE_F16;
        return true;
    }
    static double weight_bytes(const model & m, double s) { return gpt2_weight_bytes(m.hparams, s); }
    static bool pool_size(const char * loader, const std::string & fname, const load_request & request,
                          const model & m, ggml_v1_type, size_t & pool) {
        const int64_t E = m.hparams.n_embd, V = m.hparams.n_vocab, L = m.hparams.n_layer;
        const int64_t C_mem = gpt2_memory_positions(m.hparams, request.n_ctx);
        // Taken in 64 bits, this bounds the element count that create hands to create_memory:
        // n_embd 768, 12 layers and 1024 positions give 9437184.
        if (E * L * C_mem > INT32_MAX) {
            fprintf(stderr, "%s: invalid model file '%s' (the key/value memory is too large)\n", loader,
                    fname.c_str());
            return false;
        }
        // In bytes: the two final norm vectors, wte at two bytes a value, wpe counted at C_mem
        // rows, then per layer 12 * E * E weights of two bytes and 13 * E values of four, then
        // four bytes per memory element for keys and values together. The 6 tensors outside the
        // layers are the four model-wide ones and the two of the memory.
        const int64_t size = 8 * E + 2 * V * E + 4 * C_mem * E + L * (24 * E * E + 52 * E) + 4 * L * C_mem * E +
                             256 * (6 + 12 * L);
        printf("%s: ggml ctx size = %6.2f MB\n", loader, size / (1024.0 * 1024.0));
        pool = static_cast<size_t>(size);
        return true;
    }
    // no output head, and the older orientation of c_attn and c_fc
    static void create(ggml_v1_context * ctx, ggml_v1_type wtype, const char * loader, const load_request & request,
                       model & m) {
        create_gpt2_tensors<lib>(ctx, wtype, true, m);
        const int64_t n_mem = m.hparams.n_layer * gpt2_memory_positions(m.hparams, request.n_ctx);
        create_memory<lib>(ctx, loader, "memory size", m.hparams.n_embd * n_mem, n_mem, m);
    }
    static loader_rules rules(const char * loader, const load_request &) {
        return {loader, shape_wording::plain, true, false, false, v1_gpt2_record_type_size};
    }
};

} // namespace

ModelLoadStatus legacy_gpt2_model_load(const std::string & fname, gpt2_v1_model & model, gpt_vocab & vocab,
                                       FileFormat file_format) {
    return gpt_load<gpt2_v1_policy>(__func__, fname, model, vocab, file_format);
}
