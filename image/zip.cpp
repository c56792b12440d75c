// The zip layer's handles: opening archive files and memory archives in
// their modes, closing and finalising them, and the error texts.
#define SD_SOURCE SD_SOURCE_PREFIX "zip"
#include "zip-impl.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <unistd.h>

namespace SD_NS {

// Returns null when memory runs out instead of throwing. The zeroed entry matters for cleanup:
// zip_entry_release reads stream_open and name, so a handle can be freed before an entry was ever
// opened.
zip_t * zip_handle_new() {
    // Value-initialised: the entry record starts zero-filled.
    return new (std::nothrow) zip_t();
}

// Can be called repeatedly: the flag and the pointer are reset, so a second call ends no stream
// and frees null. The name must come from the malloc family, as the result of zip_copy_name does.
void zip_entry_release(zip_t * zip) {
    if (zip->entry.stream_open) {
        deflateEnd(&zip->entry.stream);
        zip->entry.stream_open = false;
    }
    free(zip->entry.name);
    zip->entry.name = nullptr;
}

// Releases the entry and the handle but does not end the archive's reader or writer; the close
// functions do that first.
void zip_handle_free(zip_t * zip) {
    if (zip != nullptr) {
        zip_entry_release(zip);
        delete zip;
    }
}

// Copies len bytes and turns backslashes into the forward slashes that zip names use. The input
// needs no terminator, since calloc zeroes the extra byte: a\b with len 3 becomes a/b in 4 bytes.
// The caller releases the copy with free; null means out of memory.
char * zip_copy_name(const char * name, size_t len) {
    char * copy = (char *) calloc(len + 1, 1);
    if (copy == nullptr) {
        return nullptr;
    }
    for (size_t i = 0; i < len; i++) {
        copy[i] = name[i] == '\\' ? '/' : name[i];
    }
    return copy;
}

// Packs the Unix mode into the upper 16 bits and the DOS flags into the low byte. A directory with
// mode 0755 gives 0x41ED0010, a regular file with mode 0444 gives 0x81240001.
uint32_t zip_file_external_attributes(const struct stat & st) {
    uint32_t mode = st.st_mode & (S_ISUID | S_ISGID | S_ISVTX | 0777);
    if (S_ISDIR(st.st_mode)) {
        // The file type is written as a fixed number, so the stored value does not depend on the
        // platform's own S_IF constants. A type that matches no branch keeps only its permission
        // bits.
        mode |= 0x4000;
    } else if (S_ISREG(st.st_mode)) {
        mode |= 0x8000;
    } else if (S_ISLNK(st.st_mode)) {
        mode |= 0xA000;
    } else if (S_ISBLK(st.st_mode)) {
        mode |= 0x6000;
    } else if (S_ISCHR(st.st_mode)) {
        mode |= 0x2000;
    } else if (S_ISFIFO(st.st_mode)) {
        mode |= 0x1000;
    } else if (S_ISSOCK(st.st_mode)) {
        mode |= 0xC000;
    }
    uint32_t attributes = mode << 16;
    // Only the owner's write bit counts; group and other permissions do not affect the DOS flag.
    if (!(st.st_mode & S_IWUSR)) {
        attributes |= 0x01; // DOS read-only
    }
    if (S_ISDIR(st.st_mode)) {
        attributes |= 0x10; // DOS directory
    }
    return attributes;
}

// A negative level means the default; bits 0 to 3 hold the level itself.
static bool normalise_level(int * level) {
    if (*level < 0) {
        *level = 6;
    }
    // Bits above the low four are ignored by the test and stay in the level: 0x1A passes as level
    // 10, 0x1B is refused as 11.
    return (*level & 0xF) <= 10;
}

} // namespace SD_NS

using namespace SD_NS;

// The order is part of the interface: the text for code -n sits at index n - 1, so new texts
// belong at the end.
static const char * const zip_errors[] = {
    "not initialized",
    "invalid entry name",
    "entry not found",
    "invalid zip mode",
    "invalid compression level",
    "no zip 64 support",
    "memset error",
    "cannot write data to entry",
    "cannot initialize tdefl compressor",
    "invalid index",
    "header not found",
    "cannot flush tdefl buffer",
    "cannot write entry header",
    "cannot create entry header",
    "cannot write to central dir",
    "cannot open file",
    "invalid entry type",
    "extracting data using no memory allocation",
    "file not found",
    "no permission",
    "out of memory",
    "invalid zip archive name",
    "make dir error",
    "symlink error",
    "close archive error",
    "capacity size too small",
    "fseek error",
    "fread error",
    "fwrite error",
    "cannot initialize reader",
    "cannot initialize writer",
    "cannot initialize writer from reader",
};

// Null for 0, for positive numbers and for codes below the table, here anything under -32. Code
// -21 reads index 20, "out of memory".
const char * zip_strerror(int errnum) {
    const int n = (int) (sizeof(zip_errors) / sizeof(zip_errors[0]));
    if (errnum >= 0 || errnum < -n) {
        return nullptr;
    }
    return zip_errors[-errnum - 1];
}

zip_t * zip_openwitherror(const char * zipname, int level, char mode, int * errnum) {
    int local = 0;
    // Later code writes through one reference, whether or not the caller asked for the code.
    int & err = errnum != nullptr ? *errnum : local;
    err = 0;
    if (zipname == nullptr || *zipname == '\0') {
        err = -22;
        return nullptr;
    }
    if (!normalise_level(&level)) {
        err = -5;
        return nullptr;
    }
    zip_t * zip = zip_handle_new();
    if (zip == nullptr) {
        err = -21;
        return nullptr;
    }
    zip->level = (unsigned int) level;
    // an archive whose directory cannot be held in memory is out of memory
    err = ggml_guard(-21, zip_silent, [&]() -> int {
        switch (mode) {
            case 'r':
                return zip_reader_init_file(zip->archive, zipname) ? 0 : -30;
            case 'w':
                return zip_writer_init_file(zip->archive, zipname, ZIP_FLAG_WRITE_ZIP64) ? 0 : -31;
            case 'a':
            case 'd':
                // Both modes need an existing archive: "r+b" opens for update without creating a
                // file, and the directory is read before the reader is turned into a writer.
                if (!zip_reader_init_file(zip->archive, zipname, "r+b")) {
                    return -30;
                }
                if (!zip_writer_init_from_reader(zip->archive)) {
                    // The reader is already open here and zip_handle_free would not end it.
                    zip_reader_end(zip->archive);
                    return -32;
                }
                return 0;
            default:
                return -4;
        }
    });
    if (err != 0) {
        zip_handle_free(zip);
        return nullptr;
    }
    return zip;
}

zip_t * zip_open(const char * zipname, int level, char mode) {
    int errnum = 0;
    return zip_openwitherror(zipname, level, mode, &errnum);
}

// Finalises a writer; a finalised file archive is cut to its size, since
// deleting entries or appending over a longer central directory can leave
// old bytes behind the new end.
static void zip_archive_finalize(zip_archive & a) {
    if (a.mode == ZIP_MODE_WRITING) {
        zip_writer_finalize_archive(a);
    }
    // The mode is tested again because the call above may have changed it; an archive that did not
    // reach the finalised state is not cut.
    if (a.mode == ZIP_MODE_WRITING_FINALIZED && !a.heap_writer && a.file != nullptr) {
        // Closing has no result: a failed cut leaves stale bytes after a
        // complete archive.
        const int rc = ftruncate(fileno(a.file), (off_t) a.archive_size);
        (void) rc;
    }
}

void zip_close(zip_t * zip) {
    ggml_guard(zip_silent, [&] {
        if (zip == nullptr) {
            return;
        }
        zip_archive & a = zip->archive;
        if (a.mode == ZIP_MODE_WRITING || a.mode == ZIP_MODE_WRITING_FINALIZED) {
            // Finalising and cutting both use the open file, so they must come before the writer
            // is ended.
            zip_archive_finalize(a);
            zip_writer_end(a);
        } else if (a.mode == ZIP_MODE_READING) {
            zip_reader_end(a);
        }
        zip_handle_free(zip);
    });
}

// Gives -1 for a null handle or an archive without state, otherwise 1 or 0.
int zip_is64(zip_t * zip) {
    if (zip == nullptr || !zip->archive.has_state) {
        return -1;
    }
    return zip->archive.zip64 ? 1 : 0;
}

// Accepts two combinations: a non-empty block with mode 'r', or a null stream of size 0 with mode
// 'w', which starts an archive in memory. Anything else gives -4, including a non-null stream of
// size 0.
zip_t * zip_stream_openwitherror(const char * stream, size_t size, int level, char mode, int * errnum) {
    int local = 0;
    int & err = errnum != nullptr ? *errnum : local;
    zip_t * zip = zip_handle_new();
    if (zip == nullptr) {
        err = -21;
        return nullptr;
    }
    if (!normalise_level(&level)) {
        err = -5;
    } else {
        zip->level = (unsigned int) level;
        err = 0;
        err = ggml_guard(-21, zip_silent, [&]() -> int {
            if (stream != nullptr && size > 0) {
                if (mode != 'r') {
                    return -4;
                }
                return zip_reader_init_mem(zip->archive, stream, size) ? 0 : -30;
            }
            if (stream == nullptr && size == 0 && mode == 'w') {
                return zip_writer_init_heap(zip->archive, 1024) ? 0 : -31;
            }
            return -4;
        });
    }
    // The handle exists before the level is checked, so a bad level and a failed open share this
    // cleanup.
    if (err != 0) {
        zip_handle_free(zip);
        return nullptr;
    }
    return zip;
}

zip_t * zip_stream_open(const char * stream, size_t size, int level, char mode) {
    int errnum = 0;
    return zip_stream_openwitherror(stream, size, level, mode, &errnum);
}

// Returns the byte count or a negative code. On success the caller owns *buf and releases it with
// free, while the handle stays open. An archive still being written is finalised by this call.
int64_t zip_stream_copy(zip_t * zip, void ** buf, size_t * bufsize) {
    return ggml_guard((int64_t) -21, zip_silent, [&]() -> int64_t {
        if (zip == nullptr) {
            return -1;
        }
        zip_archive & a = zip->archive;
        // Must run before the pointer and size are read, since finalising can add to the archive
        // and move its memory.
        zip_archive_finalize(a);
        // The bytes of the archive: the writer's memory, or a reader's block.
        const uint8_t * bytes = a.heap_writer ? a.heap.data() : a.mem;
        if (bytes == nullptr || buf == nullptr) {
            return -1;
        }
        // At least one byte is requested, so a null result means out of memory even when the
        // archive is empty.
        const size_t n = (size_t) a.archive_size;
        *buf = calloc(n > 0 ? n : 1, 1);
        if (*buf == nullptr) {
            return -21;
        }
        memcpy(*buf, bytes, n);
        if (bufsize != nullptr) {
            *bufsize = n;
        }
        return (int64_t) n;
    });
}

// Unlike zip_close, this finalises nothing, so the bytes of a written archive must be fetched with
// zip_stream_copy first. Both end functions run whatever the mode, so each has to accept an
// archive opened the other way.
void zip_stream_close(zip_t * zip) {
    if (zip == nullptr) {
        return;
    }
    zip_writer_end(zip->archive);
    zip_reader_end(zip->archive);
    zip_handle_free(zip);
}
