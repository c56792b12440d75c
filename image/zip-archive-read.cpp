// The archive core's reader: the end records and the central directory,
// checked against the archive, entry statistics, lookup, and extraction with
// inflate, bounded by the declared sizes and checked against the CRC.
#define SD_SOURCE SD_SOURCE_PREFIX "zip"
#include "zip-impl.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

namespace SD_NS {

// Deflate cannot expand its input more than about 1032 times; a larger
// declared size is not what the data can hold.
static const uint64_t DEFLATE_MAX_RATIO = 1040;
// Size of both extraction buffers and upper limit of each piece handed to a sink, so memory use
// does not grow with the entry.
static const size_t   IO_CHUNK          = 64 * 1024;

// Returns the bytes read, cut at the archive's end: with archive_size 100, a request for 22 bytes
// at 90 yields 10. Failure shows only as a short count, so callers compare the result with n.
// Although const, it moves the position of the shared FILE.
size_t zip_archive::read(uint64_t ofs, void * buf, size_t n) const {
    // Must precede the subtraction below, which would wrap for an offset past the end.
    if (ofs > archive_size) {
        return 0;
    }
    n = (size_t) std::min<uint64_t>(n, archive_size - ofs);
    if (n == 0) {
        return 0;
    }
    if (mem != nullptr) {
        memcpy(buf, mem + ofs, n);
        return n;
    }
    if (file == nullptr || fseeko(file, (off_t) ofs, SEEK_SET) != 0) {
        return 0;
    }
    return fread(buf, 1, n, file);
}

// Returns the struct to the state the init functions demand, so it can be used again. Swapping
// with empty vectors gives back their capacity, which clear() would not. The mem pointer is only
// dropped, since that memory belongs to the caller.
static void release(zip_archive & zip) {
    if (zip.file != nullptr) {
        fclose(zip.file);
    }
    zip.file = nullptr;
    zip.mem  = nullptr;
    std::vector<uint8_t>().swap(zip.heap);
    std::vector<uint8_t>().swap(zip.central_dir);
    std::vector<uint32_t>().swap(zip.central_dir_offsets);
    zip.heap_writer          = false;
    zip.has_state            = false;
    zip.zip64                = false;
    zip.mode                 = ZIP_MODE_INVALID;
    zip.total_files          = 0;
    zip.archive_size         = 0;
    zip.central_dir_file_ofs = 0;
}

// A reader taken over by zip_writer_init_from_reader is in writing mode, so it has to be ended
// with zip_writer_end instead.
bool zip_reader_end(zip_archive & zip) {
    if (!zip.has_state || zip.mode != ZIP_MODE_READING) {
        return false;
    }
    release(zip);
    return true;
}

// Writes nothing itself: the directory reaches the archive only if zip_writer_finalize_archive ran
// before. A heap writer's bytes are freed here too.
bool zip_writer_end(zip_archive & zip) {
    if (!zip.has_state || (zip.mode != ZIP_MODE_WRITING && zip.mode != ZIP_MODE_WRITING_FINALIZED)) {
        return false;
    }
    release(zip);
    return true;
}

// The sizes and the local header offset of a central-directory record,
// from the ZIP64 extended information where the record's fields are
// saturated.
static bool record_values(const uint8_t * r, uint64_t * comp, uint64_t * uncomp, uint64_t * lho) {
    *comp   = get_le32(r + 20);
    *uncomp = get_le32(r + 24);
    *lho    = get_le32(r + ZIP_CDH_LOCAL_HEADER_OFS);
    const uint16_t disk = get_le16(r + 34);
    // A field of all ones means that the real value is in the ZIP64 extra field. The three flags
    // are taken before the loop below overwrites the values.
    const bool need_uncomp = *uncomp == 0xFFFFFFFF, need_comp = *comp == 0xFFFFFFFF, need_lho = *lho == 0xFFFFFFFF;
    if (!need_uncomp && !need_comp && !need_lho) {
        return disk == 0;
    }
    const uint8_t * x   = r + ZIP_CENTRAL_HEADER_SIZE + get_le16(r + 28);
    size_t          len = get_le16(r + 30);
    // Walks the extra field as blocks of a 2-byte id, a 2-byte size and the payload. Checking size
    // against len - 4 keeps the walk inside the field, provided the caller has checked that the
    // record lies within the directory.
    while (len >= 4) {
        const uint16_t id = get_le16(x), size = get_le16(x + 2);
        if (size > len - 4) {
            return false;
        }
        if (id == 0x0001) {
            const uint8_t * v   = x + 4;
            size_t          avail = size;
            // The format fixes this order and stores only the saturated values. If the offset
            // alone is saturated, it is in the first 8 bytes; if both sizes are saturated too, it
            // starts at byte 16.
            for (auto field : { std::make_pair(need_uncomp, uncomp), std::make_pair(need_comp, comp),
                                std::make_pair(need_lho, lho) }) {
                if (!field.first) {
                    continue;
                }
                if (avail < 8) {
                    return false;
                }
                *field.second = get_le64(v);
                v += 8;
                avail -= 8;
            }
            // A disk number of 0xFFFF is itself a marker: the real one follows the 64-bit values
            // in 4 bytes, and it must be 0 as well.
            return disk == 0 || (disk == 0xFFFF && avail >= 4 && get_le32(v) == 0);
        }
        x += 4 + size;
        len -= 4 + size;
    }
    // A saturated value with no ZIP64 block to resolve it is unknown, so the record is refused.
    return false;
}

// Locates the end records and reads the central directory. Every record
// must lie inside the directory, every entry's data before it, and no two
// entries may share bytes.
static bool read_central_dir(zip_archive & zip) {
    const uint64_t size = zip.archive_size;
    if (size < ZIP_END_SIZE) {
        return false;
    }
    // The end record may be followed by a comment of up to 0xFFFF bytes, so its start must lie
    // within this tail.
    const size_t tail = (size_t) std::min<uint64_t>(size, ZIP_END_SIZE + 0xFFFF);
    std::vector<uint8_t> buf(tail);
    if (zip.read(size - tail, buf.data(), tail) != tail) {
        return false;
    }
    int64_t pos = -1;
    // Searches backwards, so the signature nearest the end of the archive is taken.
    for (int64_t i = (int64_t) (tail - ZIP_END_SIZE); i >= 0; i--) {
        if (get_le32(&buf[(size_t) i]) == ZIP_END_SIG) {
            pos = i;
            break;
        }
    }
    if (pos < 0) {
        return false;
    }
    const uint8_t * e       = &buf[(size_t) pos];
    const uint64_t  end_ofs = size - tail + (uint64_t) pos;
    uint64_t disk = get_le16(e + 4), cd_disk = get_le16(e + 6);
    uint64_t entries_disk = get_le16(e + 8), entries = get_le16(e + 10);
    uint64_t cd_size = get_le32(e + 12), cd_ofs = get_le32(e + 16);
    uint64_t cd_limit = end_ofs;
    uint8_t  locator[ZIP64_LOCATOR_SIZE];
    // The ZIP64 locator, if there is one, ends exactly where the classic end record begins.
    // Without its signature the classic values stand.
    if (end_ofs >= ZIP64_LOCATOR_SIZE &&
        zip.read(end_ofs - ZIP64_LOCATOR_SIZE, locator, sizeof(locator)) == sizeof(locator) &&
        get_le32(locator) == ZIP64_LOCATOR_SIG) {
        const uint64_t rec_ofs = get_le64(locator + 8);
        uint8_t        rec[ZIP64_END_SIZE];
        // The first test keeps the subtraction in the second from wrapping. The size stored in the
        // record leaves out its first 12 bytes, hence ZIP64_END_SIZE - 12.
        if (end_ofs - ZIP64_LOCATOR_SIZE < ZIP64_END_SIZE || rec_ofs > end_ofs - ZIP64_LOCATOR_SIZE - ZIP64_END_SIZE ||
            zip.read(rec_ofs, rec, sizeof(rec)) != sizeof(rec) || get_le32(rec) != ZIP64_END_SIG ||
            get_le64(rec + 4) < ZIP64_END_SIZE - 12) {
            return false;
        }
        disk         = get_le32(rec + 16);
        cd_disk      = get_le32(rec + 20);
        entries_disk = get_le64(rec + 24);
        entries      = get_le64(rec + 32);
        cd_size      = get_le64(rec + 40);
        cd_ofs       = get_le64(rec + 48);
        // With ZIP64 the directory has to end before the ZIP64 record, not merely before the
        // classic one.
        cd_limit     = rec_ofs;
        // The flag stays set if this reader later becomes a writer, so finalizing writes the ZIP64
        // records again.
        zip.zip64    = true;
    }
    // The order matters: entries is held to 32 bits before the multiplication, and cd_ofs to
    // cd_limit before the subtraction. Together the tests bound both allocations below by the
    // archive's real size, and keep every record offset within 32 bits.
    if (disk != 0 || cd_disk != 0 || entries != entries_disk || entries > UINT32_MAX || cd_ofs > cd_limit ||
        cd_size > cd_limit - cd_ofs || entries * ZIP_CENTRAL_HEADER_SIZE > cd_size || cd_size >= UINT32_MAX) {
        return false;
    }
    try {
        zip.central_dir.resize((size_t) cd_size);
        zip.central_dir_offsets.reserve((size_t) entries);
    } catch (const std::bad_alloc &) {
        return false;
    }
    if (zip.read(cd_ofs, zip.central_dir.data(), (size_t) cd_size) != cd_size) {
        return false;
    }
    std::vector<std::pair<uint64_t, uint64_t>> spans;
    size_t p = 0;
    for (uint64_t i = 0; i < entries; i++) {
        // p never exceeds cd_size, because each record is checked in full before p moves past it;
        // the subtraction therefore cannot wrap.
        if (cd_size - p < ZIP_CENTRAL_HEADER_SIZE) {
            return false;
        }
        const uint8_t * r = &zip.central_dir[p];
        const size_t n = get_le16(r + 28), m = get_le16(r + 30), k = get_le16(r + 32);
        if (get_le32(r) != ZIP_CENTRAL_HEADER_SIG || cd_size - p - ZIP_CENTRAL_HEADER_SIZE < n + m + k) {
            return false;
        }
        uint64_t comp = 0, uncomp = 0, lho = 0, end = 0;
        // The end is the least the entry can occupy: the fixed local header, the name length from
        // the directory, and the data. The local header's own extra field is not counted. The
        // overflow builtins return true when a sum does not fit.
        if (!record_values(r, &comp, &uncomp, &lho) ||
            __builtin_add_overflow(lho, ZIP_LOCAL_HEADER_SIZE + n, &end) || __builtin_add_overflow(end, comp, &end) ||
            end > cd_ofs) {
            return false;
        }
        const uint16_t method    = get_le16(r + 10);
        const bool     encrypted = get_le16(r + 8) & 1;
        // Stored data has equal sizes unless encryption adds bytes. For deflate, dividing avoids
        // the overflow a multiplication could bring: with comp 10, an uncomp of 12479 gives 11 and
        // passes, while 12480 gives 12 and is refused.
        if ((method == 0 && !encrypted && comp != uncomp) ||
            (method == 8 && uncomp / DEFLATE_MAX_RATIO > comp + 1)) {
            return false;
        }
        spans.emplace_back(lho, end);
        zip.central_dir_offsets.push_back((uint32_t) p);
        p += ZIP_CENTRAL_HEADER_SIZE + n + m + k;
    }
    // Once sorted by start, comparing neighbours is enough to find an overlap: spans 0 to 50 and
    // 40 to 90 fail because 40 is below 50.
    std::sort(spans.begin(), spans.end());
    for (size_t i = 1; i < spans.size(); i++) {
        if (spans[i].first < spans[i - 1].second) {
            return false;
        }
    }
    // Set only after every record has passed. The directory's offset is kept because
    // zip_writer_init_from_reader starts writing there.
    zip.total_files          = entries;
    zip.central_dir_file_ofs = cd_ofs;
    return true;
}

// Expects file or mem and archive_size to be set. On failure release also closes the file, so the
// init functions have nothing left to clean up.
static bool reader_start(zip_archive & zip) {
    zip.has_state = true;
    zip.mode      = ZIP_MODE_READING;
    if (!read_central_dir(zip)) {
        release(zip);
        return false;
    }
    return true;
}

// The caller picks the open mode, which must allow writing if the archive is to be taken over by a
// writer later.
bool zip_reader_init_file(zip_archive & zip, const char * filename, const char * fopen_mode) {
    if (filename == nullptr || zip.has_state || zip.mode != ZIP_MODE_INVALID) {
        return false;
    }
    FILE * f = fopen(filename, fopen_mode);
    if (f == nullptr) {
        return false;
    }
    struct stat st;
    // Only a regular file has a size that can serve as the bound for later reads.
    if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < (off_t) ZIP_END_SIZE) {
        fclose(f);
        return false;
    }
    zip.file         = f;
    zip.archive_size = (uint64_t) st.st_size;
    return reader_start(zip);
}

// The memory is borrowed, not copied, so it must stay valid and unchanged until zip_reader_end.
bool zip_reader_init_mem(zip_archive & zip, const void * mem, size_t size) {
    if (mem == nullptr || size < ZIP_END_SIZE || zip.has_state || zip.mode != ZIP_MODE_INVALID) {
        return false;
    }
    zip.mem          = (const uint8_t *) mem;
    zip.archive_size = size;
    return reader_start(zip);
}

// The pointer leads into central_dir and becomes invalid when that vector grows, is replaced or is
// released. The mode is not checked, so this also works while writing.
const uint8_t * zip_central_dir_record(const zip_archive & zip, uint64_t index) {
    if (!zip.has_state || index >= zip.central_dir_offsets.size()) {
        return nullptr;
    }
    return &zip.central_dir[zip.central_dir_offsets[(size_t) index]];
}

static std::string record_name(const uint8_t * r) {
    return std::string((const char *) r + ZIP_CENTRAL_HEADER_SIZE, get_le16(r + 28));
}

// A linear search in directory order: among duplicate names the first wins, and -1 means none
// matched.
int64_t zip_reader_locate_file(const zip_archive & zip, const char * name, uint32_t flags) {
    if (name == nullptr) {
        return -1;
    }
    const size_t len = strlen(name);
    for (uint64_t i = 0; i < zip.central_dir_offsets.size(); i++) {
        const uint8_t * r = zip_central_dir_record(zip, i);
        // Equal lengths are required first, as stored names have no terminating null and a prefix
        // must not match.
        if (get_le16(r + 28) != len) {
            continue;
        }
        const char * stored = (const char *) r + ZIP_CENTRAL_HEADER_SIZE;
        const bool   same   = (flags & ZIP_FLAG_CASE_SENSITIVE) ? memcmp(stored, name, len) == 0
                                                                 : strncasecmp(stored, name, len) == 0;
        if (same) {
            return (int64_t) i;
        }
    }
    return -1;
}

// Fields are packed into bits and read as local time. For example, the time 0x7D1C splits into 15,
// 40 and 28, giving 15:40:56, since seconds are stored halved.
static time_t dos_to_time_t(uint16_t dos_time, uint16_t dos_date) {
    struct tm tm = {};
    // Lets mktime work out whether daylight saving applies, as the DOS fields do not say.
    tm.tm_isdst = -1;
    tm.tm_year  = ((dos_date >> 9) & 127) + 1980 - 1900;
    tm.tm_mon   = ((dos_date >> 5) & 15) - 1;
    tm.tm_mday  = dos_date & 31;
    tm.tm_hour  = (dos_time >> 11) & 31;
    tm.tm_min   = (dos_time >> 5) & 63;
    tm.tm_sec   = (dos_time << 1) & 62;
    return mktime(&tm);
}

bool zip_reader_is_file_a_directory(const zip_archive & zip, uint64_t index) {
    const uint8_t * r = zip_central_dir_record(zip, index);
    if (r == nullptr) {
        return false;
    }
    const std::string name = record_name(r);
    // The DOS directory attribute, whatever system made the entry.
    return (!name.empty() && name.back() == '/') || (get_le32(r + 38) & 0x10) != 0;
}

bool zip_reader_file_stat(const zip_archive & zip, uint64_t index, zip_file_stat & st) {
    const uint8_t * r = zip_central_dir_record(zip, index);
    if (r == nullptr || !record_values(r, &st.comp_size, &st.uncomp_size, &st.local_header_ofs)) {
        return false;
    }
    st.index           = (uint32_t) index;
    st.central_dir_ofs = zip.central_dir_offsets[(size_t) index];
    st.version_made_by = get_le16(r + 4);
    st.bit_flag        = get_le16(r + 8);
    st.method          = get_le16(r + 10);
    st.time            = dos_to_time_t(get_le16(r + 12), get_le16(r + 14));
    st.crc32           = get_le32(r + 16);
    st.external_attr   = get_le32(r + 38);
    // The name is cut to fit ZIP_MAX_NAME. The directory test below reads the full record again,
    // so a cut name does not lose its trailing slash there.
    st.filename        = record_name(r).substr(0, ZIP_MAX_NAME - 1);
    st.is_directory    = zip_reader_is_file_a_directory(zip, index);
    return true;
}

// The sink receives consecutive pieces from offset 0 upwards and must return n to go on. The CRC
// is known only at the end, so a false result can follow data that was already delivered.
bool zip_reader_extract_to_callback(const zip_archive & zip, uint64_t index, zip_sink_t sink, void * arg) {
    zip_file_stat st;
    // Mask 0x41 covers the two encryption flags, bits 0 and 6. Only stored (0) and deflated (8)
    // entries can be extracted.
    if (!zip_reader_file_stat(zip, index, st) || (st.bit_flag & 0x41) != 0 || (st.method != 0 && st.method != 8)) {
        return false;
    }
    uint8_t header[ZIP_LOCAL_HEADER_SIZE];
    if (zip.read(st.local_header_ofs, header, sizeof(header)) != sizeof(header) ||
        get_le32(header) != ZIP_LOCAL_HEADER_SIG) {
        return false;
    }
    // The name and extra lengths come from the local header, since its extra field may differ in
    // length from the directory's.
    uint64_t data_ofs = st.local_header_ofs + ZIP_LOCAL_HEADER_SIZE + get_le16(header + 26) + get_le16(header + 28);
    uint64_t data_end = 0;
    if (__builtin_add_overflow(data_ofs, st.comp_size, &data_end) || data_end > zip.archive_size) {
        return false;
    }
    std::vector<uint8_t> in(IO_CHUNK), out;
    uint32_t crc   = (uint32_t) crc32(0L, Z_NULL, 0);
    uint64_t total = 0;
    if (st.method == 0) {
        while (total < st.comp_size) {
            const size_t n = (size_t) std::min<uint64_t>(IO_CHUNK, st.comp_size - total);
            if (zip.read(data_ofs + total, in.data(), n) != n || sink(arg, total, in.data(), n) != n) {
                return false;
            }
            crc = (uint32_t) crc32_z(crc, in.data(), n);
            total += n;
        }
        return crc == st.crc32;
    }
    out.resize(IO_CHUNK);
    z_stream strm = {};
    // Negative window bits select raw deflate, as zip entries carry no zlib header or checksum.
    if (inflateInit2(&strm, -MAX_WBITS) != Z_OK) {
        return false;
    }
    uint64_t consumed = 0;
    int      status   = Z_OK;
    bool     ok       = true;
    while (status != Z_STREAM_END) {
        // Refills only when inflate has used up its input; consumed counts bytes read from the
        // archive, not bytes decoded.
        if (strm.avail_in == 0 && consumed < st.comp_size) {
            const size_t n = (size_t) std::min<uint64_t>(IO_CHUNK, st.comp_size - consumed);
            if (zip.read(data_ofs + consumed, in.data(), n) != n) {
                ok = false;
                break;
            }
            consumed += n;
            strm.next_in  = in.data();
            strm.avail_in = (uInt) n;
        }
        // The output buffer is emptied into the sink each round, so one input chunk may take many
        // rounds.
        strm.next_out  = out.data();
        strm.avail_out = (uInt) out.size();
        status         = inflate(&strm, Z_NO_FLUSH);
        const size_t have = out.size() - strm.avail_out;
        // No progress without input left: the stream ends before its data.
        if ((status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) ||
            (status == Z_BUF_ERROR && have == 0) || have > st.uncomp_size - total ||
            (have > 0 && sink(arg, total, out.data(), have) != have)) {
            ok = false;
            break;
        }
        crc = (uint32_t) crc32_z(crc, out.data(), have);
        total += have;
    }
    // Errors in the loop break instead of returning, so that the inflate state is freed here on
    // each path.
    inflateEnd(&strm);
    return ok && total == st.uncomp_size && crc == st.crc32;
}

struct mem_sink_state {
    uint8_t * buf;
    size_t    size;
};

// Testing offset first keeps the subtraction from wrapping. Returning 0 makes the extraction stop
// and fail.
static size_t mem_sink(void * arg, uint64_t offset, const void * data, size_t n) {
    mem_sink_state * s = (mem_sink_state *) arg;
    if (offset > s->size || n > s->size - offset) {
        return 0;
    }
    memcpy(s->buf + offset, data, n);
    return n;
}

bool zip_reader_extract_to_mem(const zip_archive & zip, uint64_t index, void * buf, size_t size) {
    zip_file_stat st;
    // A null buffer is accepted only for an empty entry, where nothing is copied.
    if (!zip_reader_file_stat(zip, index, st) || st.uncomp_size > size || (buf == nullptr && st.uncomp_size > 0)) {
        return false;
    }
    mem_sink_state s = { (uint8_t *) buf, size };
    return zip_reader_extract_to_callback(zip, index, mem_sink, &s);
}

// On success the caller owns the buffer and releases it with free(); size may be null.
void * zip_reader_extract_to_heap(const zip_archive & zip, uint64_t index, size_t * size) {
    zip_file_stat st;
    if (!zip_reader_file_stat(zip, index, st) || st.uncomp_size >= SIZE_MAX) {
        return nullptr;
    }
    // At least one byte is requested, because malloc(0) may return null and an empty entry would
    // then look like a failure.
    void * buf = malloc(std::max<size_t>((size_t) st.uncomp_size, 1));
    if (buf == nullptr || !zip_reader_extract_to_mem(zip, index, buf, (size_t) st.uncomp_size)) {
        free(buf);
        return nullptr;
    }
    if (size != nullptr) {
        *size = (size_t) st.uncomp_size;
    }
    return buf;
}

// Ignores the offset, which works because the pieces arrive in order and the file starts out
// empty.
static size_t file_sink(void * arg, uint64_t offset, const void * data, size_t n) {
    return fwrite(data, 1, n, (FILE *) arg);
}

bool zip_reader_extract_to_file(const zip_archive & zip, uint64_t index, const char * path, bool no_follow) {
    // The target is created or emptied before the entry is examined. O_NOFOLLOW refuses a symbolic
    // link only as the last component of the path.
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | (no_follow ? O_NOFOLLOW : 0), 0666);
    if (fd < 0) {
        return false;
    }
    FILE * f = fdopen(fd, "wb");
    if (f == nullptr) {
        close(fd);
        return false;
    }
    const bool ok = zip_reader_extract_to_callback(zip, index, file_sink, f);
    // fclose comes first so that it runs even after a failed extraction; it also reports buffered
    // data that could not be written.
    return fclose(f) == 0 && ok;
}

} // namespace SD_NS
