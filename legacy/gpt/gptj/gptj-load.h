#pragma once

// The GPT-J loader shared by the three generations, over a small adapter
// per generation (Gen below) that adds to its tensor library's
// (gpt-lib-adapter.h: tensor, context, type, f32, f16, init_name,
// type_sizef, blck_size, tensor_overhead, init, free, new_1d, new_2d,
// nbytes):
//
//   static constexpr gptj_generation generation;
//   static constexpr int object_allowance;      // pool bytes per tensor object
//   using pool_float;                           // precision of the pool sum
//   static bool file_weight_type(int32_t ftype, type & out);
//   static constexpr double max_elements;
//   static const loader_rules rules;
//   static const char * cannot_evaluate(const gptj_hparams &, type wtype, bool fc_in_transposed);
//                                               // why the evaluator would stop on such a model, or null
//   static graph_shape graph(bool fc_in_transposed); // the evaluator's graph
//
// Steps: open, magic, header, vocabulary, weight type, pool, tensors and
// memory, then the records with their ordered checks until the end of the
// file; every tensor of the model must have been read. A failure prints
// its reason and releases the pool, a transposed fc_in asks for a retry
// (the pool released as well), and a load first releases a pool the record
// still owns.

#include "gptj-header.h"

#include "gpt-container.h"
#include "gpt-lib-adapter.h"
#include "gpt-load-records.h"
#include "gpt-record-check.h"

#include <algorithm>
#include <cstdio>
#include <set>

namespace legacy_gpt {

// What the second and third generation's adapters share: the file type's
// weight type, and 64-bit extents.
template <class Lib> struct gptj_later_generation : Lib {
    static constexpr int object_allowance = 512;
    static constexpr double max_elements = 9.0e18;
    static bool file_weight_type(int32_t ftype, typename Lib::type & out) {
        out = Lib::weight_type(ftype);
        return out != Lib::no_type;
    }
};

template <class Model, class Gen> void gptj_release(Model & model) {
    if (model.ctx != nullptr) {
        Gen::free(model.ctx);
        model.ctx = nullptr;
    }
    const gptj_hparams hparams = model.hparams;
    model = Model();
    model.hparams = hparams;
}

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

template <class Gen> gptj_sizes gptj_exact_sizes(const gptj_hparams & hp, typename Gen::type wtype) {
    const double E = hp.n_embd, V = hp.n_vocab, L = hp.n_layer;
    const double w = static_cast<double>(Gen::type_sizef(wtype)), f32 = 4.0;
    // a layer holds three n_embd vectors and fc_in's bias of 4 n_embd
    const double weights = 2 * E * V * w + V * f32 + 2 * E * f32 + L * (12 * E * E * w + 7 * E * f32);
    const double memory = 2.0 * hp.n_ctx * L * E * 2;
    const double objects = (7 + 10 * L) * (static_cast<double>(Gen::tensor_overhead()) + 64);
    return {weights, weights + memory + objects};
}

// Magic, header and vocabulary; a depth the evaluator's graph cannot hold
// is refused.
template <class Gen>
bool gptj_read_front(container_file & file, const char * loader, const std::string & fname, bool fc_in_transposed,
                     gptj_hparams & hp, gpt_vocab & vocab) {
    printf("%s: loading model from '%s' - please wait ...\n", loader, fname.c_str());
    if (!open_model_file(file, loader, fname) || !read_gptj_header(file, loader, fname, Gen::generation, hp) ||
        !depth_fits(loader, fname, hp.n_layer, Gen::graph(fc_in_transposed))) {
        return false;
    }
    int32_t n_vocab = 0;
    if (!file.read_i32(n_vocab) || n_vocab != hp.n_vocab) {
        fprintf(stderr, "%s: invalid model file '%s' (bad vocab size %d != %d)\n", loader, fname.c_str(), n_vocab,
                hp.n_vocab);
        return false;
    }
    return read_vocab(file, loader, fname, n_vocab, vocab);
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

// The pool, once the file is known to hold every tensor: a header
// promising more than the file holds is refused before anything is
// allocated for it.
template <class Gen, class Model>
bool gptj_make_pool(const char * loader, const std::string & fname, const container_file & file,
                    typename Gen::type wtype, Model & model) {
    const gptj_hparams & hp = model.hparams;
    const gptj_sizes exact = gptj_exact_sizes<Gen>(hp, wtype);
    if (exact.file_bytes > static_cast<double>(file.remaining())) {
        fprintf(stderr, "%s: invalid model file '%s' (its tensors need %.0f bytes, %llu remain)\n", loader,
                fname.c_str(), exact.file_bytes, static_cast<unsigned long long>(file.remaining()));
        return false;
    }
    if (exact.pool_bytes < 9.0e18) {
        const size_t ctx_size = std::max(gptj_pool_size<Gen>(hp, wtype), static_cast<size_t>(exact.pool_bytes));
        printf("%s: ggml ctx size = %6.2f MB\n", loader, ctx_size / (1024.0 * 1024.0));
        model.ctx = Gen::init(ctx_size);
    }
    if (model.ctx == nullptr) {
        fprintf(stderr, "%s: %s() failed\n", loader, Gen::init_name);
        return false;
    }
    return true;
}

// Every tensor in the pool, entered under its file name, and the memory.
template <class Gen, class Model>
void gptj_create_tensors(const char * loader, typename Gen::type wtype, bool fc_in_transposed, Model & model) {
    using tensor = typename Gen::tensor;
    const gptj_hparams & hp = model.hparams;
    const int64_t E = hp.n_embd, V = hp.n_vocab;
    auto * ctx = model.ctx;
    auto enter = [&model](const std::string & name, tensor * t) {
        model.tensors[name] = t;
        return t;
    };
    model.wte = enter("transformer.wte.weight", Gen::new_2d(ctx, wtype, E, V));
    model.ln_f_weight = enter("transformer.ln_f.weight", Gen::new_1d(ctx, Gen::f32, E));
    model.ln_f_bias = enter("transformer.ln_f.bias", Gen::new_1d(ctx, Gen::f32, E));
    model.lm_head_weight = enter("lm_head.weight", Gen::new_2d(ctx, wtype, E, V));
    model.lm_head_bias = enter("lm_head.bias", Gen::new_1d(ctx, Gen::f32, V));
    model.layers.resize(static_cast<size_t>(hp.n_layer));
    for (int i = 0; i < hp.n_layer; ++i) {
        auto & layer = model.layers[static_cast<size_t>(i)];
        const std::string p = "transformer.h." + std::to_string(i);
        layer.ln_1_weight = enter(p + ".ln_1.weight", Gen::new_1d(ctx, Gen::f32, E));
        layer.ln_1_bias = enter(p + ".ln_1.bias", Gen::new_1d(ctx, Gen::f32, E));
        layer.q_proj_weight = enter(p + ".attn.q_proj.weight", Gen::new_2d(ctx, wtype, E, E));
        layer.k_proj_weight = enter(p + ".attn.k_proj.weight", Gen::new_2d(ctx, wtype, E, E));
        layer.v_proj_weight = enter(p + ".attn.v_proj.weight", Gen::new_2d(ctx, wtype, E, E));
        layer.out_proj_weight = enter(p + ".attn.out_proj.weight", Gen::new_2d(ctx, wtype, E, E));
        layer.fc_in_weight = enter(p + ".mlp.fc_in.weight", fc_in_transposed ? Gen::new_2d(ctx, wtype, 4 * E, E)
                                                                              : Gen::new_2d(ctx, wtype, E, 4 * E));
        layer.fc_in_bias = enter(p + ".mlp.fc_in.bias", Gen::new_1d(ctx, Gen::f32, 4 * E));
        layer.fc_out_weight = enter(p + ".mlp.fc_out.weight", Gen::new_2d(ctx, wtype, 4 * E, E));
        layer.fc_out_bias = enter(p + ".mlp.fc_out.bias", Gen::new_1d(ctx, Gen::f32, E));
    }
    const int64_t n_mem = static_cast<int64_t>(hp.n_layer) * hp.n_ctx;
    model.memory_k = Gen::new_1d(ctx, Gen::f16, n_mem * E);
    model.memory_v = Gen::new_1d(ctx, Gen::f16, n_mem * E);
    printf("%s: memory_size = %8.2f MB, n_mem = %d\n", loader,
           (Gen::nbytes(model.memory_k) + Gen::nbytes(model.memory_v)) / (1024.0 * 1024.0), static_cast<int>(n_mem));
}

// The records up to the end of the file, each through the ordered checks
// into its tensor; then every tensor must have been read. failed and retry
// have printed their message.
template <class Gen, class Model>
record_check gptj_read_records(const char * loader, container_file & file, Model & model) {
    printf("%s: ", loader);
    std::set<std::string> read_names;
    int n_tensors = 0;
    size_t total_size = 0;
    for (;;) {
        tensor_record record;
        const record_result r = read_record(file, loader, record);
        if (r == record_result::end) {
            break;
        }
        if (r == record_result::failed) {
            return record_check::failed;
        }
        const auto it = model.tensors.find(record.lookup_name);
        expected_tensor expected;
        if (it != model.tensors.end()) {
            const auto * t = it->second;
            expected.ne0 = t->ne[0];
            expected.ne1 = t->ne[1];
            expected.nelements = t->ne[0] * t->ne[1];
            expected.nbytes = Gen::nbytes(t);
            expected.blck_size = Gen::blck_size(t->type);
        }
        const record_check check =
            check_record(Gen::rules, record, it != model.tensors.end() ? &expected : nullptr);
        if (check != record_check::ok) {
            return check;
        }
        if (!read_record_data(file, loader, record, it->second->data, expected.nbytes)) {
            return record_check::failed;
        }
        read_names.insert(record.lookup_name);
        total_size += expected.nbytes;
        if (++n_tensors % 8 == 0) {
            printf(".");
            fflush(stdout);
        }
    }
    printf(" done\n");
    printf("%s: model size = %8.2f MB / num tensors = %d\n", loader, total_size / (1024.0 * 1024.0), n_tensors);
    for (const auto & entry : model.tensors) {
        if (read_names.count(entry.first) == 0) {
            fprintf(stderr, "%s: tensor '%s' is missing from model file\n", loader, entry.first.c_str());
            return record_check::failed;
        }
    }
    return record_check::ok;
}

template <class Gen, class Model>
ModelLoadStatus gptj_load(const char * loader, const std::string & fname, Model & model, gpt_vocab & vocab,
                          bool fc_in_transposed) {
    gptj_release<Model, Gen>(model);
    container_file file;
    typename Gen::type wtype;
    if (!gptj_read_front<Gen>(file, loader, fname, fc_in_transposed, model.hparams, vocab) ||
        !gptj_weight_type<Gen>(loader, fname, model.hparams, fc_in_transposed, wtype) ||
        !gptj_make_pool<Gen>(loader, fname, file, wtype, model)) {
        return MODEL_LOAD_FAIL;
    }
    gptj_create_tensors<Gen>(loader, wtype, fc_in_transposed, model);
    const record_check check = gptj_read_records<Gen>(loader, file, model);
    if (check != record_check::ok) {
        gptj_release<Model, Gen>(model);
        return check == record_check::retry ? MODEL_LOAD_RETRY : MODEL_LOAD_FAIL;
    }
    return MODEL_LOAD_SUCCESS;
}

} // namespace legacy_gpt
