// Deleting entries in place: the entries behind the first deleted one move
// down over the gaps, their central-directory records follow them, and the
// records of the deleted entries leave the directory. zip_close then writes
// the new directory and cuts the file.
#define SD_SOURCE SD_SOURCE_PREFIX "zip"
#include "zip-impl.h"

#include <algorithm>
#include <cstring>
#include <numeric>

using namespace SD_NS;

namespace {

enum mark_kind { MARK_KEEP = 0, MARK_DELETE = 1, MARK_MOVE = 2 };

struct delete_mark {
    int      kind;
    uint64_t local_header_offset;
    uint64_t length;            // bytes up to the next local header
};

// Lowers the local header offset of a central-directory record, in the
// ZIP64 field when the record's own field is saturated.
bool lower_record_offset(uint8_t * r, uint64_t by) {
    const uint32_t field = get_le32(r + ZIP_CDH_LOCAL_HEADER_OFS);
    if (field != 0xFFFFFFFF) {
        put_le32(r + ZIP_CDH_LOCAL_HEADER_OFS, (uint32_t) (field - by));
        return true;
    }
    // The offset follows the sizes that are saturated too.
    size_t skip = (get_le32(r + 24) == 0xFFFFFFFF ? 8 : 0) + (get_le32(r + 20) == 0xFFFFFFFF ? 8 : 0);
    uint8_t * x   = r + ZIP_CENTRAL_HEADER_SIZE + get_le16(r + 28);
    size_t    len = get_le16(r + 30);
    while (len >= 4) {
        const uint16_t id = get_le16(x), size = get_le16(x + 2);
        if (size > len - 4) {
            return false;
        }
        if (id == 0x0001 && size >= skip + 8) {
            put_le64(x + 4 + skip, get_le64(x + 4 + skip) - by);
            return true;
        }
        x += 4 + size;
        len -= 4 + size;
    }
    return false;
}

// Copies n bytes of the archive file from one position to a lower one.
int move_bytes(FILE * f, uint64_t from, uint64_t to, uint64_t n) {
    uint8_t buf[4096];
    while (n > 0) {
        const size_t chunk = (size_t) std::min<uint64_t>(n, sizeof(buf));
        if (fseeko(f, (off_t) from, SEEK_SET) != 0) {
            return -27;
        }
        if (fread(buf, 1, chunk, f) != chunk) {
            return -28;
        }
        if (fseeko(f, (off_t) to, SEEK_SET) != 0) {
            return -27;
        }
        if (fwrite(buf, 1, chunk, f) != chunk) {
            return -29;
        }
        from += chunk;
        to += chunk;
        n -= chunk;
    }
    return 0;
}

int mark_entries(zip_t * zip, const std::vector<std::string> & names, std::vector<delete_mark> & marks,
                 size_t * deleted) {
    zip_archive & a = zip->archive;
    uint64_t first_deleted = UINT64_MAX;
    for (size_t i = 0; i < marks.size(); i++) {
        const int rc = zip_entry_openbyindex(zip, i);
        if (rc < 0) {
            return rc;
        }
        const bool remove = std::find(names.begin(), names.end(), zip->entry.name) != names.end();
        zip_file_stat st;
        if (!zip_reader_file_stat(a, i, st)) {
            zip_entry_close(zip);
            return -3;
        }
        zip_entry_close(zip);
        marks[i] = { remove ? MARK_DELETE : MARK_KEEP, st.local_header_ofs, 0 };
        if (remove) {
            first_deleted = std::min(first_deleted, st.local_header_ofs);
            (*deleted)++;
        }
    }
    for (auto & m : marks) {
        if (m.kind == MARK_KEEP && m.local_header_offset > first_deleted) {
            m.kind = MARK_MOVE;
        }
    }
    return 0;
}

// The new central directory: the records of the entries that stay, in
// their order, each lowered to where its entry now lies.
int compact_central_dir(zip_archive & a, const std::vector<delete_mark> & marks,
                        const std::vector<uint64_t> & lowered_by) {
    std::vector<uint8_t>  dir;
    std::vector<uint32_t> offsets;
    for (size_t i = 0; i < marks.size(); i++) {
        if (marks[i].kind == MARK_DELETE) {
            continue;
        }
        const uint8_t * r   = zip_central_dir_record(a, i);
        const size_t    len = ZIP_CENTRAL_HEADER_SIZE + get_le16(r + 28) + get_le16(r + 30) + get_le16(r + 32);
        offsets.push_back((uint32_t) dir.size());
        dir.insert(dir.end(), r, r + len);
        if (lowered_by[i] > 0 && !lower_record_offset(&dir[offsets.back()], lowered_by[i])) {
            return -3;
        }
    }
    a.central_dir.swap(dir);
    a.central_dir_offsets.swap(offsets);
    return 0;
}

int delete_entries(zip_t * zip, const std::vector<std::string> & names) {
    zip_archive & a = zip->archive;
    const size_t n = (size_t) a.total_files;
    std::vector<delete_mark> marks(n);
    size_t deleted = 0;
    a.mode = ZIP_MODE_READING;
    int rc = mark_entries(zip, names, marks, &deleted);
    a.mode = ZIP_MODE_WRITING;
    if (rc < 0 || deleted == 0) {
        return rc;
    }
    // The entries in offset order, and each one's span up to the next local
    // header (the last one's up to the central directory).
    std::vector<size_t> order(n);
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(), [&](size_t x, size_t y) {
        return marks[x].local_header_offset < marks[y].local_header_offset;
    });
    for (size_t rank = 0; rank < n; rank++) {
        delete_mark & m = marks[order[rank]];
        const uint64_t next = rank + 1 < n ? marks[order[rank + 1]].local_header_offset : a.archive_size;
        m.length = next - m.local_header_offset;
    }
    if (a.file == nullptr || fseeko(a.file, 0, SEEK_SET) != 0) {
        return -3;
    }
    // The walk goes in file order, so that an archive whose directory lists
    // its entries in another order still moves each entry to the right
    // place.
    std::vector<uint64_t> lowered_by(n, 0);
    uint64_t write_pos = marks[order[0]].local_header_offset, read_pos = write_pos, deleted_length = 0;
    for (size_t rank = 0; rank < n; rank++) {
        const size_t        i = order[rank];
        const delete_mark & m = marks[i];
        if (m.kind == MARK_KEEP) {
            write_pos += m.length;
            read_pos = write_pos;
        } else if (m.kind == MARK_DELETE) {
            read_pos += m.length;
            deleted_length += m.length;
        } else {
            lowered_by[i] = deleted_length;
            if ((rc = move_bytes(a.file, read_pos, write_pos, m.length)) < 0) {
                return rc;
            }
            read_pos += m.length;
            write_pos += m.length;
        }
    }
    if ((rc = compact_central_dir(a, marks, lowered_by)) < 0) {
        return rc;
    }
    a.archive_size -= deleted_length;
    a.total_files = n - deleted;
    return (int) deleted;
}

} // namespace

int64_t zip_entries_delete(zip_t * zip, char * const entries[], size_t len) {
    if (zip == nullptr || (entries == nullptr && len > 0)) {
        return -1;
    }
    if (entries == nullptr) {
        return 0;
    }
    // Only an archive file being written, with no entry under way, can be
    // rewritten in place.
    zip_archive & a = zip->archive;
    if (a.mode != ZIP_MODE_WRITING || a.file == nullptr || zip->entry.name != nullptr) {
        return -4;
    }
    try {
        std::vector<std::string> names;
        for (size_t i = 0; i < len; i++) {
            if (entries[i] != nullptr) {
                char * copy = zip_copy_name(entries[i], strlen(entries[i]));
                if (copy != nullptr) {
                    names.emplace_back(copy);
                    free(copy);
                }
            }
        }
        return delete_entries(zip, names);
    } catch (const std::bad_alloc &) {
        zip->archive.mode = ZIP_MODE_WRITING;
        return -21;
    }
}
