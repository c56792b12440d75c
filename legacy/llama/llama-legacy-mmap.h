#pragma once

// Read-only mappings of whole legacy model files and the growing memory
// locks over them, for both generations.

#include "llama-legacy-file.h"

#include <cstddef>

namespace legacy_llama {

struct legacy_mmap {
    void * addr;
    size_t size;

    // Second generation: always populated; prefetch (any value above 0)
    // advises WILLNEED over the whole file. Third generation: numa turns
    // prefetch off and advises random access; the mapping is populated only
    // when prefetch covers the file, and WILLNEED covers the first prefetch
    // bytes. "mmap failed: %s" (std::runtime_error) when it cannot be made.
    legacy_mmap(const legacy_file * file, size_t prefetch, bool numa);
    ~legacy_mmap();

    legacy_mmap(const legacy_mmap &) = delete;
    legacy_mmap & operator=(const legacy_mmap &) = delete;
};

using llama_v2_mmap = legacy_mmap;
using llama_v3_mmap = legacy_mmap;

// A locked region growing from its start; after one failed attempt it stops
// trying. Unlocked when destroyed.
struct legacy_mlock {
    void * addr           = nullptr;
    size_t size           = 0;
    bool   failed_already = false;
    generation gen;

    explicit legacy_mlock(generation gen_) : gen(gen_) {}
    ~legacy_mlock();

    legacy_mlock(const legacy_mlock &) = delete;
    legacy_mlock & operator=(const legacy_mlock &) = delete;

    void init(void * ptr);
    // Locks [start + size, start + target rounded up to a page).
    void grow_to(size_t target_size);
};

using llama_v2_mlock = legacy_mlock;
using llama_v3_mlock = legacy_mlock;

} // namespace legacy_llama
