#pragma once

// The zip layer: archives opened by path or in memory, one open entry at a
// time, read into a buffer, a file or a callback, written from memory or a
// file, deleted in place, extracted under a folder or created from files.
// Failures are negative codes (zip_strerror); nothing is printed. Exported
// from liblantern.so.

#include "ggml.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct zip_t zip_t;

// level: bits 0-3 the compression level (0 stores, 1 to 10 deflate; a
// negative level means 6), higher bits archive flags. mode: 'r' read, 'w'
// write a new archive, 'a' append, 'd' delete entries. Null on failure, with
// the code in *errnum.
GGML_API zip_t * zip_openwitherror(const char * zipname, int level, char mode, int * errnum);
GGML_API zip_t * zip_open(const char * zipname, int level, char mode);
// Finalises a written archive and frees the handle; null is ignored.
GGML_API void zip_close(zip_t * zip);
// 1 when the archive has ZIP64 structures, 0 when not, -1 without one.
GGML_API int zip_is64(zip_t * zip);

// Entries: opened by name (case-insensitive when reading; created when
// writing) or by index (reading), closed before the next is written.
GGML_API int zip_entry_open(zip_t * zip, const char * entryname);
GGML_API int zip_entry_opencasesensitive(zip_t * zip, const char * entryname);
GGML_API int zip_entry_openbyindex(zip_t * zip, size_t index);
GGML_API int zip_entry_close(zip_t * zip);
GGML_API const char * zip_entry_name(zip_t * zip);
GGML_API int64_t zip_entry_index(zip_t * zip);
GGML_API int zip_entry_isdir(zip_t * zip);
GGML_API uint64_t zip_entry_size(zip_t * zip);
GGML_API uint64_t zip_entry_uncomp_size(zip_t * zip);
GGML_API uint64_t zip_entry_comp_size(zip_t * zip);
GGML_API uint32_t zip_entry_crc32(zip_t * zip);

GGML_API int zip_entry_write(zip_t * zip, const void * buf, size_t bufsize);
GGML_API int zip_entry_fwrite(zip_t * zip, const char * filename);

// The open entry into a new buffer (freed by the caller), into the caller's
// buffer, into a file, or through a callback.
GGML_API int64_t zip_entry_read(zip_t * zip, void ** buf, size_t * bufsize);
GGML_API int64_t zip_entry_noallocread(zip_t * zip, void * buf, size_t bufsize);
GGML_API int zip_entry_fread(zip_t * zip, const char * filename);
GGML_API int zip_entry_extract(zip_t * zip,
                               size_t (*on_extract)(void * arg, uint64_t offset, const void * data, size_t size),
                               void * arg);

GGML_API int64_t zip_entries_total(zip_t * zip);
// Removes the named entries from an archive opened with 'd' (or 'a');
// returns how many were removed.
GGML_API int64_t zip_entries_delete(zip_t * zip, char * const entries[], size_t len);

// Every entry under dir; names are kept inside dir, and links may not point
// out of it.
GGML_API int zip_extract(const char * zipname, const char * dir, int (*on_extract)(const char * filename, void * arg),
                         void * arg);

// Archives in memory: read from a buffer ('r'), or written to growing memory
// (a null stream, size 0, 'w') and copied out with zip_stream_copy.
GGML_API zip_t * zip_stream_openwitherror(const char * stream, size_t size, int level, char mode, int * errnum);
GGML_API zip_t * zip_stream_open(const char * stream, size_t size, int level, char mode);
GGML_API int64_t zip_stream_copy(zip_t * zip, void ** buf, size_t * bufsize);
GGML_API void zip_stream_close(zip_t * zip);
GGML_API int zip_stream_extract(const char * stream, size_t size, const char * dir,
                                int (*on_extract)(const char * filename, void * arg), void * arg);

GGML_API int zip_create(const char * zipname, const char * filenames[], size_t len);

// The message of a code from -32 to -1; null for any other value.
GGML_API const char * zip_strerror(int errnum);

#ifdef __cplusplus
}
#endif
