// The zip layer's open entry: opening by name or index, reading it out,
// writing it (a local header with a data descriptor after the data) and
// closing it into the central directory.
#define SD_SOURCE SD_SOURCE_PREFIX "zip"
#include "zip-impl.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

using namespace SD_NS;

namespace {

// Bit 3: CRC and sizes follow the data; bit 11: the name is UTF-8.
const uint16_t WRITE_FLAGS = 0x0808;

// Used for reading only. Here offset becomes the position of the central-directory record, whereas
// for a written entry the same field is the next archive position to write to.
void fill_from_stat(zip_t * zip, const zip_file_stat & st) {
    zip_entry_t & e  = zip->entry;
    e.index          = st.index;
    e.comp_size      = st.comp_size;
    e.uncomp_size    = st.uncomp_size;
    e.uncomp_crc32   = st.crc32;
    e.offset         = st.central_dir_ofs;
    e.header_offset  = st.local_header_ofs;
    e.method         = st.method;
    e.external_attr  = st.external_attr;
    e.m_time         = st.time;
}

// Deflates data into the archive at the writer offset; finish ends the
// stream.
bool deflate_to_archive(zip_t * zip, const uint8_t * data, size_t n, bool finish) {
    zip_entry_t & e = zip->entry;
    uint8_t out[16384];
    do {
        // avail_in is a 32-bit uInt, so input goes in by pieces of at most 1 GiB: 2.5 GiB passes
        // as 1, 1 and 0.5 GiB. With n == 0 the outer loop still runs once, which is how the
        // closing call gets its flush.
        const size_t chunk = std::min<size_t>(n, (size_t) 1 << 30);
        e.stream.next_in   = (Bytef *) data;
        e.stream.avail_in  = (uInt) chunk;
        data += chunk;
        n -= chunk;
        // Z_FINISH may go only with the last piece, since deflate accepts no new input after it.
        const int flush = finish && n == 0 ? Z_FINISH : Z_NO_FLUSH;
        int rc = Z_OK;
        do {
            e.stream.next_out  = out;
            e.stream.avail_out = sizeof(out);
            rc = deflate(&e.stream, flush);
            // Z_BUF_ERROR is not fatal: it means no progress was possible, as when the previous
            // round filled out exactly. That round then yields no bytes and ends the inner loop.
            if (rc == Z_STREAM_ERROR) {
                return false;
            }
            const size_t have = sizeof(out) - e.stream.avail_out;
            if (have > 0 && zip->archive.write(e.writer_offset, out, have) != have) {
                return false;
            }
            // The position moves only after a complete write, and the next call continues from it,
            // so the compressed bytes of one entry stay contiguous.
            e.writer_offset += have;
            e.writer_comp_size += have;
        } while (flush == Z_FINISH ? rc != Z_STREAM_END : e.stream.avail_out == 0);
    } while (n > 0);
    return true;
}

// Writes the local header, name and extra field at header_offset and leaves e.offset at the first
// data byte. Fields are set before the checks, so an error leaves a half-filled entry;
// entry_open_by_name releases it on any non-zero status.
int open_for_writing(zip_t * zip, uint64_t header_offset) {
    zip_archive & a = zip->archive;
    zip_entry_t & e = zip->entry;
    const size_t name_len = strlen(e.name);
    // The number this entry will have once closed, because total_files grows only in
    // finish_written_entry.
    e.index         = (int64_t) a.total_files;
    e.uncomp_size   = 0;
    e.comp_size     = 0;
    e.uncomp_crc32  = 0;
    e.offset        = header_offset;
    e.header_offset = header_offset;
    memset(e.header, 0, sizeof(e.header));
    // The low four bits of level are the compression level and the higher ones are flags: 6 gives
    // method 8 (deflate), 0 gives method 0 (stored).
    e.method        = (zip->level & 0xF) ? 8 : 0;
    e.external_attr = 0;
    if (!a.has_state || a.mode != ZIP_MODE_WRITING) {
        return -4;
    }
    if (zip->level & ZIP_FLAG_COMPRESSED_DATA) {
        return -5;
    }
    // The header's name length is a 16-bit field.
    if (name_len > 0xFFFF) {
        return -2;
    }
    e.m_time = time(nullptr);
    uint16_t dos_time = 0, dos_date = 0;
    zip_dos_time(e.m_time, &dos_time, &dos_date);
    // Every local header has a ZIP64 field: empty, or the header's own
    // position when that is beyond 32 bits.
    const std::vector<uint8_t> extra =
        zip64_extra_field(header_offset >= 0xFFFFFFFF ? std::vector<uint64_t>{ header_offset } : std::vector<uint64_t>{});
    uint8_t * h = e.header;
    // Bytes 14 to 25, the CRC and both sizes, keep the zeros from memset: they are unknown until
    // the data has been written, and the descriptor supplies them.
    put_le32(h, ZIP_LOCAL_HEADER_SIG);
    put_le16(h + 4, e.method ? 20 : 0);
    put_le16(h + 6, WRITE_FLAGS);
    put_le16(h + 8, e.method);
    put_le16(h + 10, dos_time);
    put_le16(h + 12, dos_date);
    put_le16(h + 26, (uint16_t) name_len);
    put_le16(h + 28, (uint16_t) extra.size());
    if (a.write(e.header_offset, h, ZIP_LOCAL_HEADER_SIZE) != ZIP_LOCAL_HEADER_SIZE) {
        return -7;
    }
    // offset steps over each part as it is written: with the header at 0 and the name "a.txt", the
    // name starts at 30 and the extra field at 35.
    e.offset += ZIP_LOCAL_HEADER_SIZE;
    if (a.write(e.offset, e.name, name_len) != name_len) {
        return -8;
    }
    e.offset += name_len;
    if (a.write(e.offset, extra.data(), extra.size()) != extra.size()) {
        return -8;
    }
    e.offset += extra.size();
    if ((zip->level & 0xF) == 0) {
        return 0;
    }
    // Deflate output advances writer_offset, while e.offset stays at the start of the data until
    // finish_written_entry copies the end position back.
    e.writer_offset    = e.offset;
    e.writer_comp_size = 0;
    // Four bits can hold up to 15, but zlib's highest level is 9, so 12 becomes 9.
    const int level    = std::min<int>(zip->level & 0xF, Z_BEST_COMPRESSION);
    // Negative window bits select raw deflate, without zlib's own header and checksum, as ZIP
    // entries require.
    if (deflateInit2(&e.stream, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        return -9;
    }
    // Set only once deflateInit2 has succeeded, so that zip_entry_release ends only a stream that
    // exists.
    e.stream_open = true;
    return 0;
}

// Reading looks the name up in the directory; other modes go to open_for_writing, which refuses
// all but an archive being written. A null or empty name is rejected before the release, so the
// entry opened earlier stays as it was.
int entry_open_by_name(zip_t * zip, const char * entryname, bool case_sensitive) {
    if (zip == nullptr) {
        return -1;
    }
    zip_archive & a = zip->archive;
    const uint64_t header_offset = a.archive_size;
    if (entryname == nullptr || *entryname == '\0') {
        return -2;
    }
    zip_entry_release(zip);
    zip->entry.name = zip_copy_name(entryname, strlen(entryname));
    if (zip->entry.name == nullptr) {
        return -2;
    }
    int status = 0;
    if (a.mode == ZIP_MODE_READING) {
        const int64_t index = zip_reader_locate_file(a, zip->entry.name, case_sensitive ? ZIP_FLAG_CASE_SENSITIVE : 0);
        zip_file_stat st;
        // The sign is tested before the cast, as -1 would turn into a huge index.
        if (index < 0 || !zip_reader_file_stat(a, (uint64_t) index, st)) {
            status = -3;
        } else {
            fill_from_stat(zip, st);
        }
    } else {
        status = open_for_writing(zip, header_offset);
    }
    if (status != 0) {
        zip_entry_release(zip);
    }
    return status;
}

// Ends the data, then writes the descriptor, then adds the directory record. The order matters:
// the final compressed size is known only after the deflate stream has been flushed. Needs a
// non-null entry name, which zip_entry_close checks.
int finish_written_entry(zip_t * zip) {
    zip_archive & a = zip->archive;
    zip_entry_t & e = zip->entry;
    if (a.mode != ZIP_MODE_WRITING) {
        return -4;
    }
    if (zip->level & 0xF) {
        if (!deflate_to_archive(zip, nullptr, 0, true)) {
            return -12;
        }
        // Stored entries skip this, as zip_entry_write already keeps their comp_size and offset
        // current.
        e.comp_size = e.writer_comp_size;
        e.offset    = e.writer_offset;
        e.method    = 8;
    }
    uint16_t dos_time = 0, dos_date = 0;
    // Computed again because zip_entry_fwrite may have replaced m_time since the local header was
    // written.
    zip_dos_time(e.m_time, &dos_time, &dos_date);
    uint8_t descriptor[ZIP_DESCRIPTOR_SIZE];
    put_le32(descriptor, ZIP_DESCRIPTOR_SIG);
    put_le32(descriptor + 4, e.uncomp_crc32);
    // Both sizes take 8 bytes, the ZIP64 form of the descriptor, whatever their value: 4 + 4 + 8 +
    // 8 = 24 bytes.
    put_le64(descriptor + 8, e.comp_size);
    put_le64(descriptor + 16, e.uncomp_size);
    if (a.write(e.offset, descriptor, sizeof(descriptor)) != sizeof(descriptor)) {
        return -13;
    }
    e.offset += sizeof(descriptor);
    std::vector<uint64_t> large;
    // The ZIP64 field has a fixed order, and only values too large for their 32-bit slot are
    // listed. An entry of 5 GiB packed to 1 GiB with its header at 0 lists just 5368709120.
    for (uint64_t v : { e.uncomp_size, e.comp_size, e.header_offset }) {
        if (v >= 0xFFFFFFFF) {
            large.push_back(v);
        }
    }
    const std::string name = e.name;
    // 0x10 is the MS-DOS folder attribute. zip_copy_name has turned backslashes into "/", so an
    // empty entry opened as "dir\" is marked too.
    if (!name.empty() && name.back() == '/' && e.uncomp_size == 0) {
        e.external_attr |= 0x10;
    }
    if (!zip_writer_add_to_central_dir(a, name, zip64_extra_field(large), e.uncomp_size, e.comp_size,
                                       e.uncomp_crc32, e.method, WRITE_FLAGS, dos_time, dos_date, e.header_offset,
                                       e.external_attr)) {
        return -15;
    }
    // Count and size change last, after every step that can fail. archive_size is where the next
    // entry's header will go.
    a.total_files++;
    a.archive_size = e.offset;
    return 0;
}

// 0 when the open entry can be read out: -1 without a handle, -3 when the
// archive is not being read, and -17 for a folder where a file is wanted.
int check_readable(zip_t * zip, bool want_file) {
    if (zip == nullptr) {
        return -1;
    }
    if (zip->archive.mode != ZIP_MODE_READING || zip->entry.index < 0) {
        return -3;
    }
    if (want_file && zip_reader_is_file_a_directory(zip->archive, (uint64_t) zip->entry.index)) {
        return -17;
    }
    return 0;
}

} // namespace

// The lookup ignores case when reading; when writing, the case setting has no effect.
int zip_entry_open(zip_t * zip, const char * entryname) {
    return ggml_guard(-21, zip_silent, [&]() -> int {
        return entry_open_by_name(zip, entryname, false);
    });
}

int zip_entry_opencasesensitive(zip_t * zip, const char * entryname) {
    return ggml_guard(-21, zip_silent, [&]() -> int {
        return entry_open_by_name(zip, entryname, true);
    });
}

// For reading only; valid indexes run from 0 to total_files - 1.
int zip_entry_openbyindex(zip_t * zip, size_t index) {
    return ggml_guard(-21, zip_silent, [&]() -> int {
        if (zip == nullptr) {
            return -1;
        }
        zip_archive & a = zip->archive;
        if (a.mode != ZIP_MODE_READING) {
            return -4;
        }
        if (index >= a.total_files) {
            return -10;
        }
        const uint8_t * r = zip_central_dir_record(a, index);
        if (r == nullptr) {
            return -11;
        }
        const char * stored = (const char *) r + ZIP_CENTRAL_HEADER_SIZE;
        zip_entry_release(zip);
        // The name in the record has no terminator; its length is the 16-bit field at byte 28.
        // strnlen also stops at an embedded zero byte.
        zip->entry.name = zip_copy_name(stored, strnlen(stored, get_le16(r + 28)));
        if (zip->entry.name == nullptr) {
            return -2;
        }
        zip_file_stat st;
        if (!zip_reader_file_stat(a, index, st)) {
            zip_entry_release(zip);
            return -3;
        }
        fill_from_stat(zip, st);
        return 0;
    });
}

// For an archive being read this only releases the entry. For a written one it completes the
// entry, and the release follows even when that fails, so the stream and name are not leaked.
int zip_entry_close(zip_t * zip) {
    return ggml_guard(-21, zip_silent, [&]() -> int {
        if (zip == nullptr) {
            return -1;
        }
        int status = 0;
        // Closing without an open entry must not add a record to a written
        // archive.
        if (zip->archive.mode != ZIP_MODE_READING) {
            status = zip->entry.name != nullptr ? finish_written_entry(zip) : -3;
        }
        zip->entry.m_time = 0;
        zip_entry_release(zip);
        return status;
    });
}

// The string belongs to the entry and is released by zip_entry_close or the next successful open,
// so callers must copy it to keep it longer.
const char * zip_entry_name(zip_t * zip) {
    return zip != nullptr ? zip->entry.name : nullptr;
}

int64_t zip_entry_index(zip_t * zip) {
    return zip != nullptr ? zip->entry.index : -1;
}

int zip_entry_isdir(zip_t * zip) {
    return ggml_guard(-21, zip_silent, [&]() -> int {
        if (zip == nullptr) {
            return -1;
        }
        if (zip->entry.index < 0) {
            return -10;
        }
        return zip_reader_is_file_a_directory(zip->archive, (uint64_t) zip->entry.index) ? 1 : 0;
    });
}

uint64_t zip_entry_size(zip_t * zip) {
    return zip_entry_uncomp_size(zip);
}

uint64_t zip_entry_uncomp_size(zip_t * zip) {
    return zip != nullptr ? zip->entry.uncomp_size : 0;
}

// While a deflated entry is being written this stays 0 until closing, since the running count is
// in writer_comp_size; for a stored entry it grows with each write.
uint64_t zip_entry_comp_size(zip_t * zip) {
    return zip != nullptr ? zip->entry.comp_size : 0;
}

uint32_t zip_entry_crc32(zip_t * zip) {
    return zip != nullptr ? zip->entry.uncomp_crc32 : 0;
}

// An entry being written is counted only once it has been closed.
int64_t zip_entries_total(zip_t * zip) {
    return zip != nullptr ? (int64_t) zip->archive.total_files : -1;
}

// May be called repeatedly; each call appends to the open entry. An empty buffer succeeds before
// the mode and entry are checked.
int zip_entry_write(zip_t * zip, const void * buf, size_t bufsize) {
    return ggml_guard(-21, zip_silent, [&]() -> int {
        if (zip == nullptr) {
            return -1;
        }
        if (buf == nullptr || bufsize == 0) {
            return 0;
        }
        zip_entry_t & e = zip->entry;
        // Data without an open entry would land in no record.
        if (zip->archive.mode != ZIP_MODE_WRITING || e.name == nullptr) {
            return -3;
        }
        e.uncomp_size += bufsize;
        // The CRC covers the uncompressed bytes and continues from the previous call's value,
        // starting at 0. crc32_z takes a size_t, so no splitting is needed here.
        e.uncomp_crc32 = (uint32_t) crc32_z(e.uncomp_crc32, (const Bytef *) buf, bufsize);
        if (zip->level & 0xF) {
            // With finish false zlib may hold back output; the rest reaches the archive when the
            // entry is closed.
            return deflate_to_archive(zip, (const uint8_t *) buf, bufsize, false) ? 0 : -12;
        }
        if (zip->archive.write(e.offset, buf, bufsize) != bufsize) {
            return -8;
        }
        e.offset += bufsize;
        e.comp_size += bufsize;
        return 0;
    });
}

// Appends the file to the entry already open and leaves closing to the caller. Its attributes and
// modification time are only stored here; they reach the directory record in finish_written_entry.
int zip_entry_fwrite(zip_t * zip, const char * filename) {
    if (zip == nullptr) {
        return -1;
    }
    struct stat st;
    if (filename == nullptr || stat(filename, &st) != 0) {
        return -3;
    }
    zip->entry.external_attr = zip_file_external_attributes(st);
    zip->entry.m_time        = st.st_mtime;
    FILE * f = fopen(filename, "rb");
    if (f == nullptr) {
        return -16;
    }
    int status = 0;
    uint8_t buf[8192];
    size_t n = 0;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) {
        // A 20000-byte file arrives as 8192, 8192 and 3616 bytes. Any error code of
        // zip_entry_write becomes -8.
        if (zip_entry_write(zip, buf, n) < 0) {
            status = -8;
            break;
        }
    }
    fclose(f);
    return status;
}

// On success the caller owns *buf and must free() it. A null buf gives -1, like a null handle.
int64_t zip_entry_read(zip_t * zip, void ** buf, size_t * bufsize) {
    return ggml_guard((int64_t) -21, zip_silent, [&]() -> int64_t {
        const int rc = buf != nullptr ? check_readable(zip, true) : -1;
        if (rc != 0) {
            return rc;
        }
        size_t size = 0;
        *buf = zip_reader_extract_to_heap(zip->archive, (uint64_t) zip->entry.index, &size);
        // No buffer is reported as 0 with *buf null, and *bufsize is left unset; callers have to
        // look at *buf as well as the result.
        if (*buf == nullptr) {
            return 0;
        }
        if (bufsize != nullptr) {
            *bufsize = size;
        }
        return (int64_t) size;
    });
}

// Extracts into the caller's buffer of bufsize bytes and returns the uncompressed size recorded at
// opening. Folder entries are not refused here, unlike in zip_entry_read.
int64_t zip_entry_noallocread(zip_t * zip, void * buf, size_t bufsize) {
    return ggml_guard((int64_t) -21, zip_silent, [&]() -> int64_t {
        const int rc = check_readable(zip, false);
        if (rc != 0) {
            return rc;
        }
        if (!zip_reader_extract_to_mem(zip->archive, (uint64_t) zip->entry.index, buf, bufsize)) {
            return -18;
        }
        return (int64_t) zip->entry.uncomp_size;
    });
}

int zip_entry_fread(zip_t * zip, const char * filename) {
    return ggml_guard(-21, zip_silent, [&]() -> int {
        const int rc = check_readable(zip, true);
        if (rc != 0) {
            return rc;
        }
        const uint64_t index = (uint64_t) zip->entry.index;
        zip_file_stat st;
        if (filename == nullptr || !zip_reader_extract_to_file(zip->archive, index, filename) ||
            !zip_reader_file_stat(zip->archive, index, st)) {
            return -19;
        }
        // Only the permission bits: set-user-ID, set-group-ID and sticky bits of
        // an archive are not applied.
        const uint32_t mode = st.external_attr >> 16;
        // The upper 16 bits hold the Unix mode: 0x81ED0000 gives 0100755, of which 0755 is
        // applied. A mode of 0 means none was recorded, and the file keeps the permissions it was
        // created with. After -20 the extracted file remains.
        if (mode != 0 && chmod(filename, mode & 0777) < 0) {
            return -20;
        }
        return 0;
    });
}

// on_extract must return the full size it was given; taking less stops the extraction and gives
// -10, the same code as a null callback.
int zip_entry_extract(zip_t * zip, size_t (*on_extract)(void * arg, uint64_t offset, const void * data, size_t size),
                      void * arg) {
    return ggml_guard(-21, zip_silent, [&]() -> int {
        const int rc = check_readable(zip, false);
        if (rc != 0) {
            return rc;
        }
        if (on_extract == nullptr ||
            !zip_reader_extract_to_callback(zip->archive, (uint64_t) zip->entry.index, on_extract, arg)) {
            return -10;
        }
        return 0;
    });
}
