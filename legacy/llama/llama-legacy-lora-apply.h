#pragma once

// Applying a LoRA adapter, the same steps in both legacy LLaMA generations:
// the "ggla" header, the first pass over every record header, the refusals
// that come before any weight changes, the optional base model, then one
// merge of W += (alpha / r) * B * A^T per pair in the order the pairs
// complete. The generation's adapter L gives:
//   gen, internal_name        the file layer's generation, the messages' name
//   f16_factors               F16 factors are merged (otherwise refused)
//   placement_before_base     the placement refusals come before the base
//                             model is opened (otherwise after)
//   null_message              what a call without a model or path prints
//   info, warn, error(fmt, ...)   where the lines go
//   now_us()                  the microsecond clock
//   tensor_overhead()         bytes of one tensor header in the scratch
//   mapped(model), named(model)   the model's mapping and named weights
//   check_placement(fn, merges, weights)  refuses weights it cannot merge
//   base_model, open_base(path)   the base model's loader (.loader) and the
//                             context its tensors live in
//   merger(f, base loader or null, scratch, scaling, n_threads, fn)
//                             .merge(m, dest) merges one pair into dest

#include "llama-legacy-lora.h"
#include "llama-legacy-util.h"

#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace legacy_llama {

template <class L, class Model>
int lora_apply(Model & model, const char * path_lora, const char * path_base_model, int n_threads) {
    const char * fn = L::internal_name;
    L::info("%s: applying lora adapter from '%s' - please wait ...\n", fn, path_lora);
    const int64_t t_start_us = L::now_us();

    if (L::mapped(model)) {
        // the mapping is read-only: a merge would write into the file's pages
        throw lora_error(llama_util_format("%s: the model's weights are mapped from its file; load it without mmap "
                                           "to apply a lora adapter",
                                           fn));
    }
    std::unique_ptr<legacy_file> file;
    try {
        file.reset(new legacy_file(path_lora, "rb", L::gen));
    } catch (const std::exception &) {
        L::error("%s: failed to open '%s'\n", fn, path_lora);
        return 1;
    }
    const legacy_file & f      = *file;
    const lora_header   header = lora_read_header(f, fn);
    L::info("%s: r = %d, alpha = %d, scaling = %.2f\n", fn, header.r, header.alpha, header.scaling);

    const auto weights = lora_weights<typename L::tensor>(L::named(model));
    // first pass: every record header against the file and the model
    std::vector<std::string>      unpaired;
    const std::vector<lora_merge> merges =
        lora_scan_records(f, fn, weights.shape(), lora_rules{ L::f16_factors, L::tensor_overhead() }, unpaired);
    for (const std::string & name : unpaired) {
        L::warn("%s: warning: '%s' has no complete pair of factors and is not applied\n", fn, name.c_str());
    }

    if (L::placement_before_base) {
        L::check_placement(fn, merges, weights);
    }
    // the base model, when given: its weights of the same names and shapes
    typename L::base_model base;
    if (path_base_model != nullptr) {
        L::info("%s: loading base model from '%s'\n", fn, path_base_model);
        base = L::open_base(path_base_model);
        lora_check_base(fn, *base.loader, merges, weights);
    }
    if (!L::placement_before_base) {
        L::check_placement(fn, merges, weights);
    }

    // second pass: the merges, each in a fresh context on the scratch
    std::unique_ptr<uint8_t[]> scratch(new uint8_t[k_lora_scratch_size]);
    typename L::merger merger(f, base.loader.get(), scratch.get(), header.scaling, n_threads, fn);
    int n_merged = 0;
    for (const lora_merge & m : merges) {
        merger.merge(m, weights.at(m.weight));
        if (++n_merged % 4 == 0) {
            L::info(".");
        }
    }
    L::info(" done (%.2f ms)\n", (L::now_us() - t_start_us) / 1000.0);
    return 0;
}

// An exported entry over lora_apply: nothing thrown leaves it, every
// failure is result 1 with its message.
template <class L, class Model>
int lora_apply_guarded(Model * model, const char * path_lora, const char * path_base_model, int n_threads,
                       const char * fn) {
    if (model == nullptr || path_lora == nullptr) {
        L::error("%s: %s\n", fn, L::null_message);
        return 1;
    }
    try {
        return lora_apply<L>(*model, path_lora, path_base_model, n_threads < 1 ? 1 : n_threads);
    } catch (const lora_error & err) {
        L::error("%s\n", err.what());
    } catch (const std::exception & err) {
        L::error("%s: failed to apply lora adapter: %s\n", fn, err.what());
    } catch (const std::string & err) {
        L::error("%s: failed to apply lora adapter: %s\n", fn, err.c_str());
    }
    return 1;
}

} // namespace legacy_llama
