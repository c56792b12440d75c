// The archive core's writer: a new file or growing memory, or a reader taken
// over in place; central-directory records, and the end records (with the
// ZIP64 record and locator when asked for or when the counts need them).
#define SD_SOURCE SD_SOURCE_PREFIX "zip"
#include "zip-impl.h"

#include <cstring>
#include <new>

namespace SD_NS {

// Version made by: the Unix host (which marks its modes in the external
// attributes) and format 3.0.
static const uint16_t ZIP_VERSION_MADE_BY = 0x031E;

// Does not advance archive_size; the caller does so once the write has succeeded. A result other
// than n means failure.
size_t zip_archive::write(uint64_t ofs, const void * buf, size_t n) {
    if (n == 0) {
        return 0;
    }
    if (heap_writer) {
        uint64_t end = 0;
        if (__builtin_add_overflow(ofs, (uint64_t) n, &end) || end > SIZE_MAX / 2) {
            return 0;
        }
        try {
            // Grows only for writes past the current end, so earlier bytes can be overwritten in
            // place. Any gap is filled with zeros.
            if (end > heap.size()) {
                heap.resize((size_t) end);
            }
        } catch (const std::bad_alloc &) {
            return 0;
        }
        memcpy(heap.data() + ofs, buf, n);
        return n;
    }
    if (file == nullptr || fseeko(file, (off_t) ofs, SEEK_SET) != 0) {
        return 0;
    }
    return fwrite(buf, 1, n, file);
}

bool zip_writer_init_file(zip_archive & zip, const char * filename, uint32_t flags) {
    if (filename == nullptr || zip.has_state || zip.mode != ZIP_MODE_INVALID) {
        return false;
    }
    // Empties an existing file, and also opens it for reading so that written data can be read
    // back.
    zip.file = fopen(filename, "w+b");
    if (zip.file == nullptr) {
        return false;
    }
    zip.has_state = true;
    zip.mode      = ZIP_MODE_WRITING;
    zip.zip64     = (flags & ZIP_FLAG_WRITE_ZIP64) != 0;
    return true;
}

// The allocation is only reserved capacity; heap.size() stays 0 until something is written.
bool zip_writer_init_heap(zip_archive & zip, size_t initial_allocation) {
    if (zip.has_state || zip.mode != ZIP_MODE_INVALID) {
        return false;
    }
    try {
        zip.heap.reserve(initial_allocation);
    } catch (const std::bad_alloc &) {
        return false;
    }
    zip.heap_writer = true;
    zip.has_state   = true;
    zip.mode        = ZIP_MODE_WRITING;
    return true;
}

// Only file readers qualify, as a memory reader's bytes are borrowed and const.
bool zip_writer_init_from_reader(zip_archive & zip) {
    if (!zip.has_state || zip.mode != ZIP_MODE_READING || zip.file == nullptr) {
        return false;
    }
    // New data starts where the old directory began and overwrites it. The old records survive in
    // central_dir, and total_files is kept, so finalizing writes old and new entries together.
    zip.archive_size         = zip.central_dir_file_ofs;
    zip.central_dir_file_ofs = 0;
    zip.mode                 = ZIP_MODE_WRITING;
    return true;
}

// Values must come in the format's order: uncompressed size, compressed size, local header offset,
// with only the saturated ones included. Two values make 20 bytes, with 16 in the size field.
std::vector<uint8_t> zip64_extra_field(const std::vector<uint64_t> & values) {
    std::vector<uint8_t> field(4 + 8 * values.size());
    put_le16(field.data(), 0x0001);
    put_le16(field.data() + 2, (uint16_t) (8 * values.size()));
    size_t at = 4;
    for (uint64_t v : values) {
        put_le64(field.data() + at, v);
        at += 8;
    }
    return field;
}

// 0xFFFFFFFF itself counts as saturated, because readers take it as the marker for a ZIP64 value.
static uint32_t saturate32(uint64_t v) {
    return v < 0xFFFFFFFF ? (uint32_t) v : 0xFFFFFFFF;
}

// Only appends to the directory in memory; total_files is left to the caller. Whenever a size or
// the offset saturates, extra must already hold the matching ZIP64 field, or record_values will
// refuse the record.
bool zip_writer_add_to_central_dir(zip_archive & zip, const std::string & name, const std::vector<uint8_t> & extra,
                                   uint64_t uncomp_size, uint64_t comp_size, uint32_t crc32, uint16_t method,
                                   uint16_t bit_flags, uint16_t dos_time, uint16_t dos_date,
                                   uint64_t local_header_ofs, uint32_t ext_attributes) {
    const size_t record = ZIP_CENTRAL_HEADER_SIZE + name.size() + extra.size();
    // Record offsets are 32-bit.
    if (name.size() > 0xFFFF || extra.size() > 0xFFFF || zip.central_dir.size() + record >= UINT32_MAX) {
        return false;
    }
    uint8_t h[ZIP_CENTRAL_HEADER_SIZE] = {};
    put_le32(h, ZIP_CENTRAL_HEADER_SIG);
    put_le16(h + 4, ZIP_VERSION_MADE_BY);
    // The version needed to extract: 20 stands for format 2.0, which deflate requires.
    put_le16(h + 6, method ? 20 : 0);
    put_le16(h + 8, bit_flags);
    put_le16(h + 10, method);
    put_le16(h + 12, dos_time);
    put_le16(h + 14, dos_date);
    put_le32(h + 16, crc32);
    put_le32(h + 20, saturate32(comp_size));
    put_le32(h + 24, saturate32(uncomp_size));
    put_le16(h + 28, (uint16_t) name.size());
    put_le16(h + 30, (uint16_t) extra.size());
    put_le32(h + 38, ext_attributes);
    put_le32(h + ZIP_CDH_LOCAL_HEADER_OFS, saturate32(local_header_ofs));
    try {
        // Taken before the inserts, while the directory's size is still the new record's start.
        const uint32_t at = (uint32_t) zip.central_dir.size();
        zip.central_dir.insert(zip.central_dir.end(), h, h + sizeof(h));
        zip.central_dir.insert(zip.central_dir.end(), name.begin(), name.end());
        zip.central_dir.insert(zip.central_dir.end(), extra.begin(), extra.end());
        zip.central_dir_offsets.push_back(at);
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

// Writes the directory, then the ZIP64 record and locator if needed, then the classic end record.
// archive_size moves on after each part, so each starts where the last one ended.
bool zip_writer_finalize_archive(zip_archive & zip) {
    if (!zip.has_state || zip.mode != ZIP_MODE_WRITING) {
        return false;
    }
    const uint64_t cd_ofs  = zip.archive_size;
    const uint64_t cd_size = zip.central_dir.size();
    if (cd_size > 0 && zip.write(cd_ofs, zip.central_dir.data(), (size_t) cd_size) != cd_size) {
        return false;
    }
    zip.archive_size += cd_size;
    // Counts and offsets beyond the fields of the classic end record are
    // only found through the ZIP64 record.
    if (zip.total_files >= 0xFFFF || cd_size >= 0xFFFFFFFF || cd_ofs >= 0xFFFFFFFF) {
        zip.zip64 = true;
    }
    if (zip.zip64) {
        uint8_t rec[ZIP64_END_SIZE] = {};
        put_le32(rec, ZIP64_END_SIG);
        // The stored size excludes the signature and this size field, 12 bytes in all.
        put_le64(rec + 4, ZIP64_END_SIZE - 12);
        put_le16(rec + 12, ZIP_VERSION_MADE_BY);
        // Version 45 stands for format 4.5, which introduced ZIP64.
        put_le16(rec + 14, 45);
        put_le64(rec + 24, zip.total_files);
        put_le64(rec + 32, zip.total_files);
        put_le64(rec + 40, cd_size);
        put_le64(rec + 48, cd_ofs);
        uint8_t loc[ZIP64_LOCATOR_SIZE] = {};
        put_le32(loc, ZIP64_LOCATOR_SIG);
        // archive_size has not moved yet, so it is the offset at which the ZIP64 record is about
        // to be written.
        put_le64(loc + 8, zip.archive_size);
        put_le32(loc + 16, 1);
        if (zip.write(zip.archive_size, rec, sizeof(rec)) != sizeof(rec) ||
            zip.write(zip.archive_size + sizeof(rec), loc, sizeof(loc)) != sizeof(loc)) {
            return false;
        }
        zip.archive_size += sizeof(rec) + sizeof(loc);
    }
    uint8_t end[ZIP_END_SIZE] = {};
    put_le32(end, ZIP_END_SIG);
    // 0xFFFF sends readers to the ZIP64 record: 70000 entries are stored here as 0xFFFF and in
    // full there.
    const uint16_t count = zip.total_files < 0xFFFF ? (uint16_t) zip.total_files : 0xFFFF;
    put_le16(end + 8, count);
    put_le16(end + 10, count);
    put_le32(end + 12, saturate32(cd_size));
    put_le32(end + 16, saturate32(cd_ofs));
    if (zip.write(zip.archive_size, end, sizeof(end)) != sizeof(end)) {
        return false;
    }
    zip.archive_size += sizeof(end);
    // Flushing brings out write errors still hidden in the buffer before the archive is marked as
    // finalized.
    if (zip.file != nullptr && fflush(zip.file) != 0) {
        return false;
    }
    zip.central_dir_file_ofs = cd_ofs;
    // Reached only when everything was written, and it keeps a second finalize from running.
    zip.mode                 = ZIP_MODE_WRITING_FINALIZED;
    return true;
}

// Uses local time, matching mktime in the reader. Seconds are halved to fit 5 bits, so 57 is
// stored as 28 and reads back as 56.
void zip_dos_time(time_t t, uint16_t * dos_time, uint16_t * dos_date) {
    struct tm tm = {};
    localtime_r(&t, &tm);
    *dos_time = (uint16_t) ((tm.tm_hour << 11) + (tm.tm_min << 5) + (tm.tm_sec >> 1));
    *dos_date = (uint16_t) (((tm.tm_year + 1900 - 1980) << 9) + ((tm.tm_mon + 1) << 5) + tm.tm_mday);
}

} // namespace SD_NS
