#pragma once

// The GPT-J loader shared by the three generations, over a small adapter
// per generation (Gen below) that names its tensor library:
//
//   using tensor, context, type;  static const char * init_name;
//   static constexpr gptj_generation generation;
//   static constexpr int object_allowance;      // pool bytes per tensor object
//   using pool_float;                           // precision of the pool sum
//   static type f32(), f16();
//   static bool weight_type(int32_t ftype, type & out);
//   static pool_float type_sizef(type);  static int blck_size(type);
//   static size_t tensor_overhead();  static constexpr double max_elements;
//   static context * init(size_t bytes);  static void free(context *);
//   static tensor * new_1d(context *, type, int64_t), * new_2d(context *, type, int64_t, int64_t);
//   static size_t nbytes(const tensor *);  static void * data(tensor *);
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
#include "gpt-record-check.h"

#include <algorithm>
#include <cstdio>
#include <set>

namespace legacy_gpt {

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
    const F f32 = Gen::type_sizef(Gen::f32()), f16 = Gen::type_sizef(Gen::f16()), w = Gen::type_sizef(wtype);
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

template <class Gen, class Model>
ModelLoadStatus gptj_load(const char * loader, const std::string & fname, Model & model, gpt_vocab & vocab,
                          bool fc_in_transposed) {
    using tensor = typename Gen::tensor;
    gptj_release<Model, Gen>(model);

    printf("%s: loading model from '%s' - please wait ...\n", loader, fname.c_str());
    container_file file;
    if (!file.open(fname)) {
        fprintf(stderr, "%s: failed to open '%s'\n", loader, fname.c_str());
        return MODEL_LOAD_FAIL;
    }
    uint32_t magic = 0;
    if (!file.read_u32(magic) || magic != container_magic) {
        fprintf(stderr, "%s: invalid model file '%s' (bad magic)\n", loader, fname.c_str());
        return MODEL_LOAD_FAIL;
    }
    gptj_hparams & hp = model.hparams;
    if (!read_gptj_header(file, loader, fname, Gen::generation, hp) ||
        !depth_fits(loader, fname, hp.n_layer, Gen::graph(fc_in_transposed))) {
        return MODEL_LOAD_FAIL;
    }
    int32_t n_vocab = 0;
    if (!file.read_i32(n_vocab) || n_vocab != hp.n_vocab) {
        fprintf(stderr, "%s: invalid model file '%s' (bad vocab size %d != %d)\n", loader, fname.c_str(), n_vocab,
                hp.n_vocab);
        return MODEL_LOAD_FAIL;
    }
    if (!read_vocab(file, loader, fname, n_vocab, vocab)) {
        return MODEL_LOAD_FAIL;
    }

    typename Gen::type wtype;
    if (!Gen::weight_type(hp.ftype, wtype)) {
        if (Gen::generation == gptj_generation::v1) {
            fprintf(stderr, "%s: invalid model file '%s' (bad f16 value %d)\n", loader, fname.c_str(), hp.ftype);
        } else {
            fprintf(stderr, "%s: invalid model file '%s' (bad ftype value %d)\n", loader, fname.c_str(), hp.ftype);
        }
        return MODEL_LOAD_FAIL;
    }
    if (hp.n_embd % Gen::blck_size(wtype) != 0) {
        fprintf(stderr, "%s: invalid model file '%s' (n_embd = %d is not a multiple of the weight block of %d)\n",
                loader, fname.c_str(), hp.n_embd, Gen::blck_size(wtype));
        return MODEL_LOAD_FAIL;
    }
    if (const char * reason = Gen::cannot_evaluate(hp, wtype, fc_in_transposed)) {
        fprintf(stderr, "%s: invalid model file '%s' (%s)\n", loader, fname.c_str(), reason);
        return MODEL_LOAD_FAIL;
    }
    const double largest = std::max({static_cast<double>(hp.n_embd) * hp.n_vocab, 4.0 * hp.n_embd * hp.n_embd,
                                     static_cast<double>(hp.n_layer) * hp.n_ctx * hp.n_embd});
    if (largest > Gen::max_elements) {
        fprintf(stderr, "%s: invalid model file '%s' (a tensor of %.0f values is beyond the tensor library)\n", loader,
                fname.c_str(), largest);
        return MODEL_LOAD_FAIL;
    }
    // every tensor must come from the file: a header promising more than
    // the file holds is refused before anything is allocated for it
    const gptj_sizes exact = gptj_exact_sizes<Gen>(hp, wtype);
    if (exact.file_bytes > static_cast<double>(file.remaining())) {
        fprintf(stderr, "%s: invalid model file '%s' (its tensors need %.0f bytes, %llu remain)\n", loader,
                fname.c_str(), exact.file_bytes, static_cast<unsigned long long>(file.remaining()));
        return MODEL_LOAD_FAIL;
    }
    size_t ctx_size = 0;
    if (exact.pool_bytes < 9.0e18) {
        ctx_size = std::max(gptj_pool_size<Gen>(hp, wtype), static_cast<size_t>(exact.pool_bytes));
        printf("%s: ggml ctx size = %6.2f MB\n", loader, ctx_size / (1024.0 * 1024.0));
        model.ctx = Gen::init(ctx_size);
    }
    if (model.ctx == nullptr) {
        fprintf(stderr, "%s: %s() failed\n", loader, Gen::init_name);
        return MODEL_LOAD_FAIL;
    }

    const int64_t E = hp.n_embd, V = hp.n_vocab;
    auto * ctx = model.ctx;
    auto enter = [&model](const std::string & name, tensor * t) {
        model.tensors[name] = t;
        return t;
    };
    model.wte = enter("transformer.wte.weight", Gen::new_2d(ctx, wtype, E, V));
    model.ln_f_weight = enter("transformer.ln_f.weight", Gen::new_1d(ctx, Gen::f32(), E));
    model.ln_f_bias = enter("transformer.ln_f.bias", Gen::new_1d(ctx, Gen::f32(), E));
    model.lm_head_weight = enter("lm_head.weight", Gen::new_2d(ctx, wtype, E, V));
    model.lm_head_bias = enter("lm_head.bias", Gen::new_1d(ctx, Gen::f32(), V));
    model.layers.resize(static_cast<size_t>(hp.n_layer));
    for (int i = 0; i < hp.n_layer; ++i) {
        auto & layer = model.layers[static_cast<size_t>(i)];
        const std::string p = "transformer.h." + std::to_string(i);
        layer.ln_1_weight = enter(p + ".ln_1.weight", Gen::new_1d(ctx, Gen::f32(), E));
        layer.ln_1_bias = enter(p + ".ln_1.bias", Gen::new_1d(ctx, Gen::f32(), E));
        layer.q_proj_weight = enter(p + ".attn.q_proj.weight", Gen::new_2d(ctx, wtype, E, E));
        layer.k_proj_weight = enter(p + ".attn.k_proj.weight", Gen::new_2d(ctx, wtype, E, E));
        layer.v_proj_weight = enter(p + ".attn.v_proj.weight", Gen::new_2d(ctx, wtype, E, E));
        layer.out_proj_weight = enter(p + ".attn.out_proj.weight", Gen::new_2d(ctx, wtype, E, E));
        layer.fc_in_weight = enter(p + ".mlp.fc_in.weight", fc_in_transposed ? Gen::new_2d(ctx, wtype, 4 * E, E)
                                                                              : Gen::new_2d(ctx, wtype, E, 4 * E));
        layer.fc_in_bias = enter(p + ".mlp.fc_in.bias", Gen::new_1d(ctx, Gen::f32(), 4 * E));
        layer.fc_out_weight = enter(p + ".mlp.fc_out.weight", Gen::new_2d(ctx, wtype, 4 * E, E));
        layer.fc_out_bias = enter(p + ".mlp.fc_out.bias", Gen::new_1d(ctx, Gen::f32(), E));
    }
    const int64_t n_mem = static_cast<int64_t>(hp.n_layer) * hp.n_ctx;
    model.memory_k = Gen::new_1d(ctx, Gen::f16(), n_mem * E);
    model.memory_v = Gen::new_1d(ctx, Gen::f16(), n_mem * E);
    printf("%s: memory_size = %8.2f MB, n_mem = %d\n", loader,
           (Gen::nbytes(model.memory_k) + Gen::nbytes(model.memory_v)) / (1024.0 * 1024.0), static_cast<int>(n_mem));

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
            gptj_release<Model, Gen>(model);
            return MODEL_LOAD_FAIL;
        }
        const auto it = model.tensors.find(record.lookup_name);
        expected_tensor expected;
        if (it != model.tensors.end()) {
            const tensor * t = it->second;
            expected.ne0 = t->ne[0];
            expected.ne1 = t->ne[1];
            expected.nelements = t->ne[0] * t->ne[1];
            expected.nbytes = Gen::nbytes(t);
            expected.blck_size = Gen::blck_size(t->type);
        }
        const record_check check =
            check_record(Gen::rules, record, it != model.tensors.end() ? &expected : nullptr);
        if (check != record_check::ok) {
            gptj_release<Model, Gen>(model);
            return check == record_check::retry ? MODEL_LOAD_RETRY : MODEL_LOAD_FAIL;
        }
        if (!read_record_data(file, loader, record, Gen::data(it->second), expected.nbytes)) {
            gptj_release<Model, Gen>(model);
            return MODEL_LOAD_FAIL;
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
            gptj_release<Model, Gen>(model);
            return MODEL_LOAD_FAIL;
        }
    }
    return MODEL_LOAD_SUCCESS;
}

} // namespace legacy_gpt
