// Fuzz target of the zip layer's reader: the input as a memory archive and
// as an archive file, every entry read in each way, extracted under a
// scratch folder, and one entry deleted in place; the archive must be
// refused or read without any access outside its bytes. An archive is
// accepted when it opens from memory and every entry it lists (of the
// first 64) opens and reads without an error.

#include "fuzz-input.h"
#include "fuzz-temp.h"
#include "zip.h"

#include <ftw.h>
#include <sys/stat.h>

#include <string>
#include <vector>

namespace {

// Declared sizes up to this are read out.
const uint64_t READ_LIMIT = 1 << 20;

size_t count_bytes(void * arg, uint64_t, const void *, size_t n) {
    *(uint64_t *) arg += n;
    return n;
}

// Reads the entries in every way; false when one of them cannot be opened,
// or one that is not a folder cannot be read.
bool read_entries(zip_t * zip) {
    const int64_t n = zip_entries_total(zip);
    bool all_read = n >= 0;
    std::vector<uint8_t> buf;
    for (int64_t i = 0; i < n && i < 64; i++) {
        if (zip_entry_openbyindex(zip, (size_t) i) != 0) {
            all_read = false;
            continue;
        }
        const char * name = zip_entry_name(zip);
        const bool folder = zip_entry_isdir(zip) == 1;
        const uint64_t size = zip_entry_size(zip);
        if (size <= READ_LIMIT) {
            bool read = true;
            buf.resize((size_t) size + 1);
            read = zip_entry_noallocread(zip, buf.data(), (size_t) size) >= 0 && read;
            read = zip_entry_noallocread(zip, buf.data(), buf.size()) >= 0 && read;
            void * heap = nullptr;
            read = zip_entry_read(zip, &heap, nullptr) >= 0 && read;
            free(heap); // an empty entry comes with a buffer too
            uint64_t streamed = 0;
            read = zip_entry_extract(zip, count_bytes, &streamed) == 0 && read;
            all_read = all_read && (read || folder);
        }
        const std::string again = name;
        zip_entry_close(zip);
        zip_entry_open(zip, again.c_str());
        zip_entry_close(zip);
    }
    return all_read;
}

uint64_t declared_total(zip_t * zip) {
    uint64_t total = 0;
    for (int64_t i = 0; i < zip_entries_total(zip); i++) {
        if (zip_entry_openbyindex(zip, (size_t) i) == 0) {
            total += zip_entry_size(zip);
            zip_entry_close(zip);
        }
    }
    return total;
}

int remove_entry(const char * path, const struct stat *, int, struct FTW *) {
    return remove(path);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    static const std::string scratch = fuzz_temp_path("extracted");
    zip_t * mem = zip_stream_open((const char *) data, size, 0, 'r');
    if (mem == nullptr) {
        return fuzz_verdict(false);
    }
    const bool accepted = read_entries(mem);
    const bool small = declared_total(mem) <= READ_LIMIT;
    zip_stream_close(mem);
    if (small) {
        zip_stream_extract((const char *) data, size, scratch.c_str(), nullptr, nullptr);
        nftw(scratch.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    }

    const char * path = fuzz_input_path(data, size);
    zip_t * file = zip_open(path, 0, 'r');
    std::string first;
    if (file != nullptr) {
        read_entries(file);
        if (zip_entry_openbyindex(file, 0) == 0) {
            first = zip_entry_name(file);
        }
        zip_close(file);
    }
    zip_t * del = first.empty() ? nullptr : zip_open(path, 0, 'd');
    if (del != nullptr) {
        char * names[] = { (char *) first.c_str() };
        zip_entries_delete(del, names, 1);
        zip_close(del);
        zip_t * after = zip_open(path, 0, 'r');
        if (after != nullptr) {
            read_entries(after);
            zip_close(after);
        }
    }
    return fuzz_verdict(accepted);
}
