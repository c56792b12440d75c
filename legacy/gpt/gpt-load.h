#pragma once

// The loader of the GPT-J, GPT-2, GPT-NeoX and MPT files of every
// generation, over a policy P that names what its family and generation do
// differently (policy_base below gives the usual weight_type, optional,
// after_read and flags):
//
//   using lib;    the tensor library (gpt-lib-adapter.h)
//   using model;  the model record
//   static bool front(container_file &, const char * loader, const std::string & fname,
//                     const load_request &, model &, gpt_vocab &);
//                 magic, header, what the generation settles from it, vocabulary
//   static bool weight_type(const char * loader, const std::string & fname, const load_request &,
//                           const model &, lib::type &);
//   static double weight_bytes(const model &, double bytes_per_weight); the least the file must hold
//   static constexpr fit_wording fit;    how a file too short for them is refused
//   static bool pool_size(const char * loader, const std::string & fname, const load_request &,
//                         const model &, lib::type, size_t &);  and its report lines
//   static void create(lib::context *, lib::type, const char * loader, const load_request &, model &);
//                 every tensor, entered under its file name, and the memory with its report line
//   static bool optional(const model &, const lib::tensor *); a file may leave it out
//   static std::function<void(const std::string &)> after_read(model &); or null
//   static loader_rules rules(const char * loader, const load_request &);
//   static constexpr bool whole_names;  a record's name is looked up with every byte it holds
//   static constexpr bool dots;         "." after every eighth tensor, between "%s: " and " done",
//                                       and the tensor count on the closing line
//   static constexpr bool report_first; the closing line comes before the check that every
//                                       tensor was read (else only once it holds)
//   static constexpr bool release_failed; a failed load releases the pool too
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
// n_embd values, every tensor required, nothing to do after a record, the
// summary wording of a short file, the closing line once every tensor is
// read, and the pool kept by a failed load.
template <class Lib, class Model> struct policy_base {
    using lib = Lib;
    using model = Model;
    static constexpr fit_wording fit = fit_wording::summary;
    static constexpr bool report_first = false;
    static constexpr bool release_failed = false;
    static bool weight_type(const char * loader, const std::string & fname, const load_request &, const model & m,
                            typename lib::type & out) {
        return pick_weight_type<lib>(loader, fname, m.hparams.ftype, m.hparams.n_embd, "n_embd", out);
    }
    static bool optional(const model &, const typename lib::tensor *) { return false; }
    static std::function<void(const std::string &)> after_read(model &) { return nullptr; }
};

// The closing line of the records: " done" and the size with the count
// after the dots, or the size alone.
inline void report_records(const char * loader, bool dots, const records_summary & summary) {
    const double mb = summary.total_bytes / 1024.0 / 1024.0;
    if (dots) {
        printf(" done\n");
        printf("%s: model size = %8.2f MB / num tensors = %d\n", loader, mb, summary.n_tensors);
    } else {
        printf("%s: model size  = %8.2f MB\n", loader, mb);
    }
}

template <class P>
ModelLoadStatus gpt_load(const char * loader, const std::string & fname, typename P::model & model,
                         gpt_vocab & vocab, FileFormat format) {
    using lib = typename P::lib;
    release_pool<lib>(model);
    const load_request request = {format, model.hparams.n_ctx};
    container_file file;
    typename lib::type wtype;
    size_t pool = 0;
    if (!P::front(file, loader, fname, request, model, vocab) ||
        !P::weight_type(loader, fname, request, model, wtype) ||
        !weights_fit_file(file, loader, fname, P::weight_bytes(model, lib::type_sizef(wtype)), P::fit) ||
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
    record_check res =
        read_records(file, P::rules(loader, request), targets, P::whole_names, P::dots, P::after_read(model), summary);
    if (res == record_check::ok) {
        if (P::report_first) {
            report_records(loader, P::dots, summary);
        }
        if (!every_target_read(loader, targets)) {
            res = record_check::failed;
        } else if (!P::report_first) {
            report_records(loader, P::dots, summary);
        }
    }
    if (res == record_check::retry || (res == record_check::failed && P::release_failed)) {
        release_pool<lib>(model);
    }
    if (res != record_check::ok) {
        return res == record_check::retry ? MODEL_LOAD_RETRY : MODEL_LOAD_FAIL;
    }
    return MODEL_LOAD_SUCCESS;
}

} // namespace legacy_gpt
