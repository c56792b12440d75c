// The record loop and the completeness check of the GPT-family loaders.

#include "gpt-load-records.h"

#include <cstdio>

namespace legacy_gpt {

namespace {

// Matches the records of a model file to tensors already created and fills them in place. gpt_load
// checks the weights against the file's remaining size, builds a map of record_target entries with
// target_of, runs read_records over it, then asks every_target_read whether a required entry was
// left unread. The seen flag in the map links those last two steps.
template <typename T> record_target make_target(const T * t, int64_t nelements, size_t nbytes, int64_t blck,
                                                bool optional) {
    record_target r;
    r.expected.ne0 = t->ne[0];
    r.expected.ne1 = t->ne[1];
    r.expected.nelements = nelements;
    r.expected.nbytes = nbytes;
    r.expected.blck_size = blck;
    // The address is copied, not the tensor, so a target can be built only once the tensor has its
    // data, and must not be used after the pool is freed.
    r.data = t->data;
    r.optional = optional;
    return r;
}

} // namespace

record_target target_of(const ggml_v1_tensor * t, bool optional) {
    return make_target(t, ggml_v1_nelements(t), ggml_v1_nbytes(t), ggml_v1_blck_size(t->type), optional);
}

record_target target_of(const ggml_v2_tensor * t, bool optional) {
    return make_target(t, ggml_v2_nelements(t), ggml_v2_nbytes(t), ggml_v2_blck_size(t->type), optional);
}

record_target target_of(const ggml_v3_tensor * t, bool optional) {
    return make_target(t, ggml_v3_nelements(t), ggml_v3_nbytes(t), ggml_v3_blck_size(t->type), optional);
}

record_check read_records(container_file & file, const loader_rules & rules, record_targets & targets,
                          bool whole_names, bool dots,
                          const std::function<void(const std::string &)> & after_read, records_summary & summary) {
    for (;;) {
        tensor_record record;
        const record_result res = read_record(file, rules.name, record);
        if (res == record_result::end) {
            break;
        }
        if (res == record_result::failed) {
            return record_check::failed;
        }
        // An unknown name is passed to check_record as a null expectation, so the refusal and its
        // wording are decided there.
        auto it = targets.find(whole_names ? record.name : record.lookup_name);
        const record_check check =
            check_record(rules, record, it == targets.end() ? nullptr : &it->second.expected);
        // The result goes back unchanged because gpt_load treats retry and failed differently.
        if (check != record_check::ok) {
            return check;
        }
        // Reaching this line with it at the end of the map would be invalid, so check_record must
        // never answer ok for a null expectation.
        record_target & target = it->second;
        if (!read_record_data(file, rules.name, record, target.data, target.expected.nbytes)) {
            return record_check::failed;
        }
        target.seen = true;
        if (after_read) {
            after_read(record.lookup_name);
        }
        summary.total_bytes += target.expected.nbytes;
        // The increment sits inside the condition, after dots, so each tensor is counted once on
        // either branch. With 20 tensors, dots appear after the 8th and the 16th.
        if (dots && ++summary.n_tensors % 8 == 0) {
            printf(".");
            fflush(stdout);
        } else if (!dots) {
            ++summary.n_tensors;
        }
    }
    return record_check::ok;
}

bool every_target_read(const char * loader, const record_targets & targets) {
    for (const auto & kv : targets) {
        // The map is ordered by name, so the tensor reported is the first missing one
        // alphabetically, not in file order.
        if (!kv.second.seen && !kv.second.optional) {
            fprintf(stderr, "%s: tensor '%s' is missing from model file\n", loader, kv.first.c_str());
            return false;
        }
    }
    return true;
}

bool open_model_file(container_file & file, const char * loader, const std::string & fname) {
    if (!file.open(fname)) {
        fprintf(stderr, "%s: failed to open '%s'\n", loader, fname.c_str());
        return false;
    }
    uint32_t magic = 0;
    if (!file.read_u32(magic) || magic != container_magic) {
        fprintf(stderr, "%s: invalid model file '%s' (bad magic)\n", loader, fname.c_str());
        return false;
    }
    return true;
}

bool weights_fit_file(const container_file & file, const char * loader, const std::string & fname, double weight_bytes,
                      fit_wording wording) {
    // Comparing as doubles keeps a huge product of header sizes from wrapping to a small integer.
    // An exact fit passes. The remainder depends on the read position, so the header and
    // vocabulary must be read first.
    if (weight_bytes <= static_cast<double>(file.remaining())) {
        return true;
    }
    if (wording == fit_wording::counted) {
        fprintf(stderr, "%s: invalid model file '%s' (its tensors need %.0f bytes, %llu remain)\n", loader,
                fname.c_str(), weight_bytes, static_cast<unsigned long long>(file.remaining()));
    } else {
        fprintf(stderr, "%s: invalid model file '%s' (the header's sizes exceed the file)\n", loader, fname.c_str());
    }
    return false;
}

} // namespace legacy_gpt
