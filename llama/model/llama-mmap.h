#pragma once

// Files, read-only mappings of whole files, locked memory regions, and the
// names of split model files.

#include "llama-impl.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace LLAMA_NS {

// An open file with its size measured at open time.
struct llama_file {
    FILE * handle;
    size_t size;

    llama_file(const char * fname, const char * mode);
    ~llama_file();

    llama_file(const llama_file &) = delete;
    llama_file & operator=(const llama_file &) = delete;

    size_t tell() const;
    void seek(size_t offset, int whence) const;

    // Whole reads and writes; a short one raises std::runtime_error.
    void read_raw(void * ptr, size_t len) const;
    uint32_t read_u32() const;
    void write_raw(const void * ptr, size_t len) const;
    void write_u32(uint32_t val) const;
};

// A read-only shared mapping of a whole file. Ranges no longer needed are
// released page by page; what is still mapped goes with the object.
struct llama_mmap {
    void * addr;
    size_t size;

    // byte ranges still mapped, ascending
    std::vector<std::pair<size_t, size_t>> fragments;

    // prefetch: bytes to read ahead (0 none); numa turns prefetching off and
    // advises random access
    llama_mmap(const llama_file * file, size_t prefetch = (size_t) -1, bool numa = false);
    ~llama_mmap();

    llama_mmap(const llama_mmap &) = delete;
    llama_mmap & operator=(const llama_mmap &) = delete;

    // Releases the whole pages inside [first, last).
    void unmap_fragment(size_t first, size_t last);
};

// A locked region that grows from its start; after one failed lock it stops
// trying.
struct llama_mlock {
    void * addr = nullptr;
    size_t size = 0;
    bool failed = false;

    llama_mlock() = default;
    ~llama_mlock();

    llama_mlock(const llama_mlock &) = delete;
    llama_mlock & operator=(const llama_mlock &) = delete;

    void init(void * ptr);
    void lock_up_to(size_t target_size);
};

using llama_files   = std::vector<std::unique_ptr<llama_file>>;
using llama_mmaps   = std::vector<std::unique_ptr<llama_mmap>>;
using llama_mlocks  = std::vector<std::unique_ptr<llama_mlock>>;

} // namespace LLAMA_NS
