#pragma once

// The part of every GPT-family load after the tensors exist: each record of
// the file goes through the ordered checks against the tensor its name maps
// to and has its data read straight into that tensor, up to the end of the
// file; then every tensor the model needs must have been read.

#include "gpt-container.h"
#include "gpt-record-check.h"

#include "ggml-v1.h"
#include "ggml-v2.h"
#include "ggml-v3.h"

#include <cstddef>
#include <functional>
#include <map>
#include <string>

namespace legacy_gpt {

// A tensor of the model as the records are matched against it.
struct record_target {
    expected_tensor expected;
    void * data = nullptr;
    bool optional = false; // a file may leave it out
    bool seen = false;
};

using record_targets = std::map<std::string, record_target>;

record_target target_of(const ggml_v1_tensor * t, bool optional = false);
record_target target_of(const ggml_v2_tensor * t, bool optional = false);
record_target target_of(const ggml_v3_tensor * t, bool optional = false);

struct records_summary {
    size_t total_bytes = 0;
    int n_tensors = 0;
};

// Reads every record to the end of the file. whole_names: a record's name
// is looked up with every byte it holds (else up to its first zero byte).
// dots: print "." (flushed) after every eighth tensor. after_read, when set, runs with a record's
// lookup name once its data is in place. failed and retry have printed
// their message.
record_check read_records(container_file & file, const loader_rules & rules, record_targets & targets,
                          bool whole_names, bool dots,
                          const std::function<void(const std::string &)> & after_read, records_summary & summary);

// Whether every target that is not optional has been read; a missing one
// prints "%s: tensor '%s' is missing from model file\n".
bool every_target_read(const char * loader, const record_targets & targets);

// Opens fname and reads its magic: "%s: failed to open '%s'\n" or
// "%s: invalid model file '%s' (bad magic)\n" and false otherwise.
bool open_model_file(container_file & file, const char * loader, const std::string & fname);

// How a loader words a file too short for its header: "(the header's
// sizes exceed the file)", or "(its tensors need %.0f bytes, %llu remain)".
enum class fit_wording { summary, counted };

// Whether a header's model, whose weights take weight_bytes, can come from
// the rest of the file (every weight must be there); prints
// "%s: invalid model file '%s' (...)\n" in the wording otherwise. Keeps a
// damaged header from asking for a huge pool.
bool weights_fit_file(const container_file & file, const char * loader, const std::string & fname, double weight_bytes,
                      fit_wording wording);

// Longest context a GPT-family model may ask its key/value memory for.
constexpr int32_t max_context = 1 << 20;

} // namespace legacy_gpt
