#pragma once

// The loader of the GPT-2, GPT-NeoX and MPT files of every generation, over
// a policy P that names what its family and generation do differently
// (policy_base below gives the usual weight_type, optional and after_read):
//
//   using lib;    the tensor library (gpt-lib-adapter.h)
//   using model;  the model record
//   static bool front(container_file &, const char * loader, const std::string & fname,
//                     const load_request &, model &, gpt_vocab &);
//                 magic, header, what the generation settles from it, vocabulary
//   static bool weight_type(const char * loader, const std::string & fname, const model &, lib::type &);
//   static double weight_bytes(const model &, double bytes_per_weight); the least the file must hold
//   static bool pool_size(const char * loader, const std::string & fname, const load_request &,
//                         const model &, lib::type, size_t &);  and its report lines
//   static void create(lib::context *, lib::type, const char * loader, const load_request &, model &);
//                 every tensor, entered under its file name, and the memory with its report line
//   static bool optional(const model &, const lib::tensor *); a file may leave it out
//   static std::function<void(const std::string &)> after_read(model &); or null
//   static loader_rules rules(const char * loader, const load_request &);
//   static constexpr bool whole_names;  a record's name is looked up with every byte it holds
//   static constexpr bool dots;         "." after every eighth tensor, between "%s: " and " done"
//   static void report(const char * loader, const records_summary &);  the closing line
//
// Steps: release the pool the record still owns, front, weight type, the
// weights against the file, pool, tensors and memory, then the records with
// their ordered checks until the end of the file; every tensor that is not
// optional must have been read. A failure prints its reason; a retry
// releases the pool.

#include "gpt-container.h"
#include "gpt-lib-adapter.h"
#include "gpt-load-records.h"
#include "gpt-load-status.h"

#include <cstdio>
#include <functional>
#include <string>

namespace legacy_gpt {

// What the caller gives beside the path: its FileFormat, and the context it
// asks for (what the record's n_ctx held on entry).
struct load_request {
    FileFormat format;
    int32_t n_ctx;
};

// Frees the pool model owns, if any, and forgets the tensors that lived in it.
template <class Lib, class Model> void release_pool(Model & model) {
    if (model.ctx != nullptr) {
        Lib::free(model.ctx);
        model.ctx = nullptr;
    }
    model.tensors.clear();
}

// The second and third generation's weight type of a file type: false,
// with "bad ftype value" or "<width> is not a multiple of the weight
// block", when the evaluators cannot multiply it or a row of width values
// is no whole number of its blocks.
template <class Lib>
bool pick_weight_type(const char * loader, const std::string & fname, int32_t ftype, int32_t width,
                      const char * width_name, typename Lib::type & out) {
    out = Lib::weight_type(ftype);
    if (out == Lib::no_type) {
        fprintf(stderr, "%s: invalid model file '%s' (bad ftype value %d)\n", loader, fname.c_str(), ftype);
        return false;
    }
    if (width % Lib::blck_size(out) != 0) {
        fprintf(stderr, "%s: invalid model file '%s' (%s is not a multiple of the weight block)\n", loader,
                fname.c_str(), width_name);
        return false;
    }
    return true;
}

// A pool size whose terms are each truncated to whole bytes as they are
// added, as the loaders have always sized them.
inline size_t add_truncated(size_t size, double term) { return static_cast<size_t>(static_cast<double>(size) + term); }

// What most policies share: the weight type of the file type for rows of
// n_embd values, every tensor required, nothing to do after a record.
template <class Lib, class Model> struct policy_base {
    using lib = Lib;
    using model = Model;
    static bool weight_type(const char * loader, const std::string & fname, const model & m, typename lib::type & out) {
        return pick_weight_type<lib>(loader, fname, m.hparams.ftype, m.hparams.n_embd, "n_embd", out);
    }
    static bool optional(const model &, const typename lib::tensor *) { return false; }
    static std::function<void(const std::string &)> after_read(model &) { return nullptr; }
};

template <class P>
ModelLoadStatus gpt_load(const char * loader, const std::string & fname, typename P::model & model,
                         gpt_vocab & vocab, FileFormat format) {
    using lib = typename P::lib;
    release_pool<lib>(model);
    const load_request request = {format, model.hparams.n_ctx};
    container_file file;
    typename lib::type wtype;
    size_t pool = 0;
    if (!P::front(file, loader, fname, request, model, vocab) || !P::weight_type(loader, fname, model, wtype) ||
        !weights_fit_file(file, loader, fname, P::weight_bytes(model, lib::type_sizef(wtype))) ||
        !P::pool_size(loader, fname, request, model, wtype, pool)) {
        return MODEL_LOAD_FAIL;
    }
    model.ctx = lib::init(pool);
    if (model.ctx == nullptr) {
        fprintf(stderr, "%s: %s() failed\n", loader, lib::init_name);
        return MODEL_LOAD_FAIL;
    }
    P::create(model.ctx, wtype, loader, request, model);

    record_targets targets;
    for (const auto & kv : model.tensors) {
        targets[kv.first] = target_of(kv.second, P::optional(model, kv.second));
    }
    if (P::dots) {
        printf("%s: ", loader);
    }
    records_summary summary;
    const record_check res =
        read_records(file, P::rules(loader, request), targets, P::whole_names, P::dots, P::after_read(model), summary);
    if (res == record_check::retry) {
        lib::free(model.ctx);
        model.ctx = nullptr;
        return MODEL_LOAD_RETRY;
    }
    if (res == record_check::failed) {
        return MODEL_LOAD_FAIL;
    }
    P::report(loader, summary);
    return MODEL_LOAD_SUCCESS;
}

} // namespace legacy_gpt
