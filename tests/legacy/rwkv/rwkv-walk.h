#pragma once

// Reads a whole RWKV model file the way a loader does: the header, then
// every tensor record into a v3 context until the stream reaches the end of
// the file. The tests and the fuzz target of the file reader share it.

#include "ggml-v3.h"
#include "rwkv-v3-file.h"

#include <string>
#include <vector>

namespace rwkv_test {

struct walked_tensor {
    std::string name;
    struct ggml_v3_tensor * tensor;
};

// True when the file reads whole; `out` holds what was read so far.
inline bool walk_rwkv_file(FILE * file, struct ggml_v3_context * ctx, lantern_rwkv::rwkv_file_header & header,
                           std::vector<walked_tensor> & out) {
    uint64_t size;
    if (fseeko(file, 0, SEEK_SET) != 0 || !lantern_rwkv::rwkv_fremaining(file, size)) {
        return false;
    }
    if (!lantern_rwkv::rwkv_fread_file_header(file, header, true)) {
        return false;
    }
    while ((uint64_t) ftello(file) < size) {
        walked_tensor t;
        if (!lantern_rwkv::rwkv_fread_ggml_v3_tensor(file, ctx, t.name, t.tensor)) {
            return false;
        }
        out.push_back(t);
    }
    return true;
}

}  // namespace rwkv_test
