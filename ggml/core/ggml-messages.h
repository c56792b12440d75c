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

// Between a mute and its unmute the messages of the calling thread are
// dropped. A caller that reads a file only to tell its kind (the loader
// reads it again and reports what is wrong) keeps the reader's refusals from
// being printed twice. Calls nest.
void ggml_messages_mute(void);
void ggml_messages_unmute(void);

} // namespace GGML_NS
