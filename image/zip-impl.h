#pragma once

// The archive core beneath the zip layer, over zlib: the central directory
// of an archive read from a file or from memory, extraction with inflate and
// CRC checks, and a writer that appends local headers, deflated data and
// central-directory records to a file or to growing memory and finalises
// the end records. Archive contents are untrusted: the reader checks every
// count, size and offset against the archive before it is used.

#include "ggml-guard.h"
#include "sd-impl.h"
#include "zip.h"

#include <sys/stat.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

namespace SD_NS {

// The zip layer prints nothing: an export's ggml_guard reports through its
// error code alone.
inline void zip_silent(const char *) {}

// Record sizes and signatures of the ZIP format.
constexpr uint32_t ZIP_LOCAL_HEADER_SIG   = 0x04034b50;
constexpr uint32_t ZIP_CENTRAL_HEADER_SIG = 0x02014b50;
constexpr uint32_t ZIP_END_SIG            = 0x06054b50;
constexpr uint32_t ZIP64_END_SIG          = 0x06064b50;
constexpr uint32_t ZIP64_LOCATOR_SIG      = 0x07064b50;
constexpr uint32_t ZIP_DESCRIPTOR_SIG     = 0x08074b50;
constexpr size_t   ZIP_LOCAL_HEADER_SIZE   = 30;
constexpr size_t   ZIP_CENTRAL_HEADER_SIZE = 46;
constexpr size_t   ZIP_END_SIZE            = 22;
constexpr size_t   ZIP64_END_SIZE          = 56;
constexpr size_t   ZIP64_LOCATOR_SIZE      = 20;
constexpr size_t   ZIP_DESCRIPTOR_SIZE     = 24;
// Offsets inside a central-directory record.
constexpr size_t ZIP_CDH_LOCAL_HEADER_OFS = 42;

// Archive flags carried in the bits of the level above the compression level.
constexpr uint32_t ZIP_FLAG_CASE_SENSITIVE = 0x0100;
constexpr uint32_t ZIP_FLAG_COMPRESSED_DATA = 0x0400;
constexpr uint32_t ZIP_FLAG_WRITE_ZIP64     = 0x4000;

// The largest name the reader keeps in a stat record.
constexpr size_t ZIP_MAX_NAME = 512;

inline void put_le16(uint8_t * p, uint16_t v) {
    p[0] = (uint8_t) v;
    p[1] = (uint8_t) (v >> 8);
}
inline void put_le32(uint8_t * p, uint32_t v) {
    put_le16(p, (uint16_t) v);
    put_le16(p + 2, (uint16_t) (v >> 16));
}
inline void put_le64(uint8_t * p, uint64_t v) {
    put_le32(p, (uint32_t) v);
    put_le32(p + 4, (uint32_t) (v >> 32));
}
inline uint16_t get_le16(const uint8_t * p) {
    return (uint16_t) (p[0] | (p[1] << 8));
}
inline uint32_t get_le32(const uint8_t * p) {
    return (uint32_t) get_le16(p) | ((uint32_t) get_le16(p + 2) << 16);
}
inline uint64_t get_le64(const uint8_t * p) {
    return (uint64_t) get_le32(p) | ((uint64_t) get_le32(p + 4) << 32);
}

enum zip_archive_mode {
    ZIP_MODE_INVALID,
    ZIP_MODE_READING,
    ZIP_MODE_WRITING,
    ZIP_MODE_WRITING_FINALIZED,
};

struct zip_file_stat {
    uint32_t    index            = 0;
    uint64_t    central_dir_ofs  = 0;
    uint16_t    version_made_by  = 0;
    uint16_t    bit_flag         = 0;
    uint16_t    method           = 0;
    time_t      time             = 0;
    uint32_t    crc32            = 0;
    uint64_t    comp_size        = 0;
    uint64_t    uncomp_size      = 0;
    uint32_t    external_attr    = 0;
    uint64_t    local_header_ofs = 0;
    std::string filename; // at most ZIP_MAX_NAME - 1 bytes
    bool        is_directory     = false;
};

// One archive: a reader or a writer over a file, a memory block (read) or
// growing memory (written). Records in central_dir are those of the file,
// at the byte offsets listed in central_dir_offsets.
struct zip_archive {
    zip_archive_mode mode                 = ZIP_MODE_INVALID;
    bool             has_state            = false;
    bool             zip64                = false;
    uint64_t         archive_size         = 0;
    uint64_t         total_files          = 0;
    uint64_t         central_dir_file_ofs = 0;
    FILE *           file                 = nullptr;
    const uint8_t *  mem                  = nullptr; // reader memory
    bool             heap_writer          = false;
    std::vector<uint8_t>  heap;                      // writer memory
    std::vector<uint8_t>  central_dir;
    std::vector<uint32_t> central_dir_offsets;

    size_t read(uint64_t ofs, void * buf, size_t n) const;
    size_t write(uint64_t ofs, const void * buf, size_t n);
};

// Reading. The mode text is "rb", or "r+b" for a reader that a writer takes
// over later. Entries are found by a linear search in directory order, so
// the archive flags about sorting have nothing to change.
bool zip_reader_init_file(zip_archive & zip, const char * filename, const char * fopen_mode = "rb");
bool zip_reader_init_mem(zip_archive & zip, const void * mem, size_t size);
bool zip_reader_end(zip_archive & zip);
// Index of the first entry of that name, or -1.
int64_t zip_reader_locate_file(const zip_archive & zip, const char * name, uint32_t flags);
bool    zip_reader_file_stat(const zip_archive & zip, uint64_t index, zip_file_stat & stat);
bool    zip_reader_is_file_a_directory(const zip_archive & zip, uint64_t index);
// The central-directory record of an entry, or null past the last.
const uint8_t * zip_central_dir_record(const zip_archive & zip, uint64_t index);

typedef size_t (*zip_sink_t)(void * arg, uint64_t offset, const void * data, size_t size);
// Streams the entry's data to the sink; false when the entry cannot be read
// (unsupported, damaged, inconsistent with its sizes or CRC) or the sink
// takes less than it is given.
bool zip_reader_extract_to_callback(const zip_archive & zip, uint64_t index, zip_sink_t sink, void * arg);
bool zip_reader_extract_to_mem(const zip_archive & zip, uint64_t index, void * buf, size_t size);
// A malloc'd buffer of the entry's size, or null.
void * zip_reader_extract_to_heap(const zip_archive & zip, uint64_t index, size_t * size);
// no_follow: a link in place of the file is not followed (extraction).
bool zip_reader_extract_to_file(const zip_archive & zip, uint64_t index, const char * path, bool no_follow = false);

// Writing.
bool zip_writer_init_file(zip_archive & zip, const char * filename, uint32_t flags);
bool zip_writer_init_heap(zip_archive & zip, size_t initial_allocation);
// Takes over a reader opened "r+b": new entries go where the old central
// directory began.
bool zip_writer_init_from_reader(zip_archive & zip);
bool zip_writer_add_to_central_dir(zip_archive & zip, const std::string & name, const std::vector<uint8_t> & extra,
                                   uint64_t uncomp_size, uint64_t comp_size, uint32_t crc32, uint16_t method,
                                   uint16_t bit_flags, uint16_t dos_time, uint16_t dos_date,
                                   uint64_t local_header_ofs, uint32_t ext_attributes);
// The ZIP64 extended-information field holding the given values (an empty
// field when there are none).
std::vector<uint8_t> zip64_extra_field(const std::vector<uint64_t> & values);
bool zip_writer_finalize_archive(zip_archive & zip);
bool zip_writer_end(zip_archive & zip);

// MS-DOS time and date of a time in local time.
void zip_dos_time(time_t t, uint16_t * dos_time, uint16_t * dos_date);

} // namespace SD_NS

// The handle of the zip layer.
struct zip_entry_t {
    int64_t  index;
    char *   name;
    uint64_t uncomp_size;
    uint64_t comp_size;
    uint32_t uncomp_crc32;
    uint64_t offset;
    uint8_t  header[SD_NS::ZIP_LOCAL_HEADER_SIZE];
    uint64_t header_offset;
    uint16_t method;
    // Destination of the deflate output: the archive offset and the bytes
    // written so far.
    uint64_t writer_offset;
    uint64_t writer_comp_size;
    z_stream stream;
    bool     stream_open;
    uint32_t external_attr;
    time_t   m_time;
};

struct zip_t {
    SD_NS::zip_archive archive;
    unsigned int       level;
    zip_entry_t        entry;
};

namespace SD_NS {

// The layer's own steps shared by its sources.
zip_t * zip_handle_new();
void    zip_handle_free(zip_t * zip);
// Replaces every backslash by "/".
char * zip_copy_name(const char * name, size_t len);
// Unix mode bits (with the file type) and external attributes of a file.
uint32_t zip_file_external_attributes(const struct stat & st);
// Ends an open deflate stream and releases the entry name.
void zip_entry_release(zip_t * zip);

} // namespace SD_NS
