#pragma once

// The tensor library's message sink, and the one thing other units may ask
// of it: silence on their own thread while they only probe a file.

#include "ggml-half.h"

namespace GGML_NS {

// Where a library message goes: standard error, or standard output for the
// messages whose texts are specified there (pool and allocation reports,
// the NUMA balancing warning, the printing functions).
enum ggml_msg_stream {
    GGML_MSG_STDERR,
    GGML_MSG_STDOUT,
};

// Writes one library message: every text the library prints for a reader
// goes through here.
void ggml_message(enum ggml_msg_stream stream, const char * format, ...) __attribute__((format(printf, 2, 3)));

// While one lives, the messages of the calling thread are dropped. A caller
// that reads a file only to tell its kind (the loader reads it again and
// reports what is wrong) keeps the reader's refusals from being printed
// twice. Scopes nest.
class ggml_messages_muted {
public:
    ggml_messages_muted();
    ~ggml_messages_muted();
    ggml_messages_muted(const ggml_messages_muted &) = delete;
    ggml_messages_muted & operator=(const ggml_messages_muted &) = delete;
};

} // namespace GGML_NS
