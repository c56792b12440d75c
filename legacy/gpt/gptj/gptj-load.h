#pragma once

// The GPT-J policy of the family loader (gpt-load.h), over a small adapter
// per generation (Gen below) that adds to its tensor library's
// (gpt-lib-adapter.h):
//
//   using model;
//   static constexpr gptj_generation generation;
//   static constexpr int object_allowance;      // pool bytes per tensor object
//   using pool_float;                           // precision of the pool sum
//   static bool file_weight_type(int32_t ftype, type & out);
//   static constexpr double max_elements;
//   static constexpr shape_wording shape;       // of the record checks
//   static bool record_type_size(int32_t type, size_t & bytes_per_block);
//   static bool transposed_layout(FileFormat);  // five matrices stored transposed
//   static const char * cannot_evaluate(const gptj_hparams &, type wtype, bool fc_in_transposed);
//                                               // why the evaluator would stop on such a model, or null
//   static graph_shape graph(bool fc_in_transposed); // the evaluator's graph
//
// What GPT-J does apart from the other families: a file too short for its
// header says how many bytes its tensors need, a transposed fc_in asks for
// a retry, the closing line comes before the check that every tensor was
// read, and a failed load releases its pool too.

#include "gptj-header.h"

#include "gpt-container.h"
#include "gpt-lib-adapter.h"
#include "gpt-load.h"
#include "gpt-load-records.h"
#include "gpt-record-check.h"
#include "gpt-tensor-table.h"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace legacy_gpt {

// What the second and third generation's adapters share: the file type's
// weight type, 64-bit extents, and no transposed layout.
template <class Lib> struct gptj_later_generation : Lib {
    static constexpr int object_allowance = 512;
    static constexpr double max_elements = 9.0e18;
    static bool file_weight_type(int32_t ftype, typename Lib::type & out) {
        out = Lib::weight_type(ftype);
        return out != Lib::no_type;
    }
    static bool transposed_layout(FileFormat) { return false; }
};

// Pool bytes as the loaders have always sized them: each term in the
// generation's floating-point precision, every partial sum truncated to
// whole bytes, the object allowance last.
template <class Gen> size_t gptj_pool_size(const gptj_hparams & hp, typename Gen::type wtype) {
    using F = typename Gen::pool_float;
    const F f32 = Gen::type_sizef(Gen::f32), f16 = Gen::type_sizef(Gen::f16), w = Gen::type_sizef(wtype);
    const F E = static_cast<F>(hp.n_embd), V = static_cast<F>(hp.n_vocab), L = static_cast<F>(hp.n_layer);
    const F EE = static_cast<F>(static_cast<int64_t>(hp.n_embd) * hp.n_embd);
    const F EV = static_cast<F>(static_cast<int64_t>(hp.n_embd) * hp.n_vocab);
    const F mem = static_cast<F>(static_cast<int64_t>(hp.n_ctx) * hp.n_layer * hp.n_embd);
    size_t size = 0;
    auto add = [&size](F term) { size = static_cast<size_t>(static_cast<F>(size) + term); };
    add(E * f32); // ln_f_weight
    add(E * f32); // ln_f_bias
    add(EV * w);  // wte
    add(EV * w);  // lm_head_weight
    add(V * f32); // lm_head_bias
    add(L * (E * f32));
    add(L * (E * f32));
    for (int i = 0; i < 4; ++i) {
        add(L * (EE * w)); // q, k, v, out
    }
    add(L * (F(4) * EE * w)); // fc_in
    add(L * (F(4) * E * f32));
    add(L * (F(4) * EE * w)); // fc_out
    add(L * (E * f32));
    add(mem * f16);
    add(mem * f16);
    return size + static_cast<size_t>(5 + 10 * static_cast<int64_t>(hp.n_layer)) * Gen::object_allowance;
}

// Bytes the tensors of the file must hold, and what the pool must hold at
// least (every tensor with its header and alignment), in double so that no
// header value can overflow them.
struct gptj_sizes {
    double file_bytes;
    double pool_bytes;
};

template <class Gen> gptj_sizes gptj_exact_sizes(const gptj_hparams & hp, double w) {
    const double E = hp.n_embd, V = hp.n_vocab, L = hp.n_layer;
    const double f32 = 4.0;
    // a layer holds three n_embd vectors and fc_in's bias of 4 n_embd
    const double weights = 2 * E * V * w + V * f32 + 2 * E * f32 + L * (12 * E * E * w + 7 * E * f32);
    const double memory = 2.0 * hp.n_ctx * L * E * 2;
    const double objects = (7 + 10 * L) * (static_cast<double>(Gen::tensor_overhead()) + 64);
    return {weights, weights + memory + objects};
}

// The weight type of the file, refused when the generation cannot
// evaluate it or a tensor would be beyond the library.
template <class Gen>
bool gptj_weight_type(const char * loader, const std::string & fname, const gptj_hparams & hp,
                      bool fc_in_transposed, typename Gen::type & wtype) {
    if (!Gen::file_weight_type(hp.ftype, wtype)) {
        fprintf(stderr, "%s: invalid model file '%s' (bad %s value %d)\n", loader, fname.c_str(),
                Gen::generation == gptj_generation::v1 ? "f16" : "ftype", hp.ftype);
        return false;
    }
    if (hp.n_embd % Gen::blck_size(wtype) != 0) {
        fprintf(stderr, "%s: invalid model file '%s' (n_embd = %d is not a multiple of the weight block of %d)\n",
                loader, fname.c_str(), hp.n_embd, Gen::blck_size(wtype));
        return false;
    }
    if (const char * reason = Gen::cannot_evaluate(hp, wtype, fc_in_transposed)) {
        fprintf(stderr, "%s: invalid model file '%s' (%s)\n", loader, fname.c_str(), reason);
        return false;
    }
    const double largest = std::max({static_cast<double>(hp.n_embd) * hp.n_vocab, 4.0 * hp.n_embd * hp.n_embd,
                                     static_cast<double>(hp.n_layer) * hp.n_ctx * hp.n_embd});
    if (largest > Gen::max_elements) {
        fprintf(stderr, "%s: invalid model file '%s' (a tensor of %.0f values is beyond the tensor library)\n", loader,
                fname.c_str(), largest);
        return false;
    }
    return true;
}

// The ten tensors of a layer; the transposed layout stores fc_in the other
// way round.
template <class T> std::vector<tensor_row<gptj_layer_of<T>, T>> gptj_layer_rows() {
    using L = gptj_layer_of<T>;
    return {
        {".ln_1.weight", &L::ln_1_weight, false, extent::embd, extent::none, false},
        {".ln_1.bias", &L::ln_1_bias, false, extent::embd, extent::none, false},
        {".attn.q_proj.weight", &L::q_proj_weight, true, extent::embd, extent::embd, false},
        {".attn.k_proj.weight", &L::k_proj_weight, true, extent::embd, extent::embd, false},
        {".attn.v_proj.weight", &L::v_proj_weight, true, extent::embd, extent::embd, false},
        {".attn.out_proj.weight", &L::out_proj_weight, true, extent::embd, extent::embd, false},
        {".mlp.fc_in.weight", &L::fc_in_weight, true, extent::embd, extent::embd4, true},
        {".mlp.fc_in.bias", &L::fc_in_bias, false, extent::embd4, extent::none, false},
        {".mlp.fc_out.weight", &L::fc_out_weight, true, extent::embd4, extent::embd, false},
        {".mlp.fc_out.bias", &L::fc_out_bias, false, extent::embd, extent::none, false},
    };
}

// The model-wide tensors in the loaders' order.
template <class Model, class T> std::vector<tensor_row<Model, T>> gptj_model_rows() {
    using B = gptj_base_of<T>;
    return {
        {"transformer.wte.weight", &B::wte, true, extent::embd, extent::vocab, false},
        {"transformer.ln_f.weight", &B::ln_f_weight, false, extent::embd, extent::none, false},
        {"transformer.ln_f.bias", &B::ln_f_bias, false, extent::embd, extent::none, false},
        {"lm_head.weight", &B::lm_head_weight, true, extent::embd, extent::vocab, false},
        {"lm_head.bias", &B::lm_head_bias, false, extent::vocab, extent::none, false},
    };
}

template <class Gen> struct gptj_policy : policy_base<Gen, typename Gen::model> {
    using lib = Gen;
    using model = typename Gen::model;
    using type = typename Gen::type;
    static constexpr fit_wording fit = fit_wording::counted;
    static constexpr bool whole_names = false;
    static constexpr bool dots = true;
    static constexpr bool report_first = true;
    static constexpr bool release_failed = true;

    static bool front(container_file & file, const char * loader, const std::string & fname,
                      const load_request & request, model & m, gpt_vocab & vocab) {
        return gptj_read_front(file, loader, fname, Gen::generation, Gen::graph(Gen::transposed_layout(request.format)),
                               m.hparams, vocab);
    }
    static bool weight_type(const char * loader, const std::string & fname, const load_request & request,
                            const model & m, type & out) {
        return gptj_weight_type<Gen>(loader, fname, m.hparams, Gen::transposed_layout(request.format), out);
    }
    static double weight_bytes(const model & m, double w) { return gptj_exact_sizes<Gen>(m.hparams, w).file_bytes; }
    // the pool the sizes have always given, and at least what every tensor
    // takes with its header and alignment
    static bool pool_size(const char * loader, const std::string &, const load_request &, const model & m, type wtype,
                          size_t & pool) {
        const gptj_sizes exact = gptj_exact_sizes<Gen>(m.hparams, Gen::type_sizef(wtype));
        if (exact.pool_bytes >= 9.0e18) {
            fprintf(stderr, "%s: %s() failed\n", loader, Gen::init_name);
            return false;
        }
        pool = std::max(gptj_pool_size<Gen>(m.hparams, wtype), static_cast<size_t>(exact.pool_bytes));
        printf("%s: ggml ctx size = %6.2f MB\n", loader, pool / (1024.0 * 1024.0));
        return true;
    }
    static void create(typename Gen::context * ctx, type wtype, const char * loader, const load_request & request,
                       model & m) {
        using T = typename Gen::tensor;
        const gptj_hparams & hp = m.hparams;
        create_table<Gen>(ctx, wtype, {hp.n_embd, hp.n_vocab, hp.n_ctx}, hp.n_layer,
                          Gen::transposed_layout(request.format), gptj_model_rows<model, T>(), "transformer.h.",
                          gptj_layer_rows<T>(), m);
        const int64_t n_mem = static_cast<int64_t>(hp.n_layer) * hp.n_ctx;
        create_memory<Gen>(ctx, loader, "memory_size", n_mem * hp.n_embd, n_mem, m);
    }
    static loader_rules rules(const char * loader, const load_request &) {
        return {loader, Gen::shape, true, false, false, Gen::record_type_size};
    }
};

} // namespace legacy_gpt
