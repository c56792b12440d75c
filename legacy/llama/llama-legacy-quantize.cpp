/*
 * Turns a tensor's floats into quantized bytes and lays a model container down in a file that
 * takes its final name only at the end. quantize_in_chunks produces the data, the write_ functions
 * append header and records, and quantize_output owns the open file they write to. The header has
 * to go first, since nothing here seeks and the padding of a record depends on the current offset.
 * commit() comes last; leaving without it discards everything written.
 */
#include "llama-legacy-quantize.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace legacy_llama {

namespace {

constexpr size_t k_chunk_size = 32 * 512;

} // namespace

quantize_output::quantize_output(const std::string & input, const std::string & output, generation gen)
    : output_(output) {
    struct stat in_st, out_st;
    if (stat(input.c_str(), &in_st) == 0 && stat(output.c_str(), &out_st) == 0 && in_st.st_dev == out_st.st_dev &&
        in_st.st_ino == out_st.st_ino) {
        throw std::runtime_error(llama_util_format("the output %s is the input file itself", output.c_str()));
    }
    // mkstemp fills in the X's in place, so it gets a writable copy, and sizeof(suffix) brings the
    // terminating null along. Keeping the output's path as the prefix puts the file in the same
    // folder, so the later rename() stays within one directory.
    std::vector<char> path(output.begin(), output.end());
    const char suffix[] = ".tmp-XXXXXX";
    path.insert(path.end(), suffix, suffix + sizeof(suffix));
    const int fd = mkstemp(path.data());
    if (fd < 0) {
        throw std::runtime_error(llama_util_format("failed to open %s: %s", output.c_str(), strerror(errno)));
    }
    close(fd);
    temp_ = path.data();
    try {
        file_.reset(new legacy_file(temp_.c_str(), "wb", gen));
    } catch (...) {
        // A constructor that throws gets no destructor call, so the file mkstemp made is removed
        // here.
        unlink(temp_.c_str());
        throw;
    }
}

quantize_output::~quantize_output() {
    if (!temp_.empty()) {
        file_.reset();
        unlink(temp_.c_str());
    }
}

// Flush, sync, close, rename, in that order: the data is synced before the output name points at
// it. If a step throws, temp_ is still set and the destructor removes the file. Call it once, as
// file_ is empty afterwards.
void quantize_output::commit() {
    errno = 0;
    const bool flushed = fflush(file_->fp) == 0 && fsync(fileno(file_->fp)) == 0;
    if (!flushed) {
        throw std::runtime_error(llama_util_format("write error: %s", strerror(errno)));
    }
    file_.reset();
    if (rename(temp_.c_str(), output_.c_str()) != 0) {
        throw std::runtime_error(llama_util_format("failed to open %s: %s", output_.c_str(), strerror(errno)));
    }
    temp_.clear();
}

void write_ggjt_header(const legacy_file & f, uint32_t version, const uint32_t hparams[7],
                       const std::vector<container_token> & vocab) {
    const uint32_t head[2] = { 0x67676a74u, version };
    f.write_raw(head, sizeof(head));
    f.write_raw(hparams, 7 * sizeof(uint32_t));
    for (const container_token & t : vocab) {
        const uint32_t len = (uint32_t) t.text->size();
        f.write_raw(&len, sizeof(len));
        f.write_raw(t.text->data(), len);
        f.write_raw(&t.score, sizeof(t.score));
    }
}

void write_ggjt_record(const legacy_file & f, const std::string & name, uint32_t type,
                       const std::vector<uint32_t> & ne, const void * data, size_t size) {
    const uint32_t head[3] = { (uint32_t) ne.size(), (uint32_t) name.size(), type };
    f.write_raw(head, sizeof(head));
    f.write_raw(ne.data(), ne.size() * sizeof(uint32_t));
    f.write_raw(name.data(), name.size());
    static const char zeros[32] = {};
    // The outer modulo turns a full 32 into 0: at offset 100 it writes 28 zeros to reach 128, at
    // offset 128 none.
    f.write_raw(zeros, (32 - f.tell() % 32) % 32);
    f.write_raw(data, size);
}

void write_converted_record(const legacy_file & f, generation gen, const std::string & name, uint32_t type,
                            const std::vector<uint32_t> & ne, const void * data, size_t size, size_t type_size,
                            int blck_size) {
    size_t             want = 0;
    unsigned long long lhs, rhs;
    LLAMA_LEGACY_ASSERT(gen, checked_tensor_size(ne, type_size, blck_size, &want, &lhs, &rhs));
    LLAMA_LEGACY_ASSERT(gen, size == want);
    write_ggjt_record(f, name, type, ne, data, size);
}

size_t quantize_in_chunks(const chunk_quantizer & quantize, const float * src, void * dst, size_t n, int nthread,
                          int64_t hist[16]) {
    const size_t chunks = (n + k_chunk_size - 1) / k_chunk_size;
    // An nthread of 0 or below counts as 1, and n = 0 gives no chunks; both take the single call
    // below. 40000 floats make three chunks, the last holding 7232, so eight requested threads
    // become three.
    const size_t threads = std::min<size_t>((size_t) std::max(nthread, 1), chunks);
    if (threads <= 1) {
        return quantize(src, dst, 0, (int) n, hist);
    }
    std::mutex mutex;
    size_t     counter  = 0;
    size_t     new_size = 0;
    auto worker = [&]() {
        int64_t local_hist[16] = {};
        size_t  local_size     = 0;
        while (true) {
            std::unique_lock<std::mutex> lock(mutex);
            const size_t first = counter;
            counter += k_chunk_size;
            // The lock is still held here, so merging into hist and new_size needs no other guard.
            // The counter may run past n, which just ends the workers that ask later.
            if (first >= n) {
                for (int j = 0; j < 16; ++j) {
                    hist[j] += local_hist[j];
                }
                new_size += local_size;
                return;
            }
            lock.unlock();
            const size_t last = std::min(n, first + k_chunk_size);
            local_size += quantize(src, dst, (int) first, (int) (last - first), local_hist);
        }
    };
    std::vector<std::thread> workers;
    try {
        for (size_t t = 1; t < threads; ++t) {
            workers.emplace_back(worker);
        }
    } catch (const std::system_error &) {
        // fewer threads: the caller's takes the chunks left
    }
    worker();
    for (std::thread & w : workers) {
        w.join();
    }
    return new_size;
}

std::string histogram_text(const int64_t hist[16], double total) {
    std::string out;
    for (int j = 0; j < 16; ++j) {
        out += llama_util_format("%5.3f ", (double) hist[j] / total);
    }
    return out;
}

} // namespace legacy_llama
