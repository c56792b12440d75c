// Whole archives and the file system: extracting every entry under a folder
// (names kept inside it, links that stay inside it, nothing written through
// a link) and creating an archive from a list of files.
#define SD_SOURCE SD_SOURCE_PREFIX "zip"
#include "zip-impl.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

using namespace SD_NS;

namespace {

// Extraction paths live in buffers of this size (plus a terminator).
const size_t PATH_ROOM = 512;

// Leading separators, empty, "." and ".." segments dropped; the others kept
// with the separator that followed each.
std::string normalise_name(const std::string & name) {
    std::string out;
    size_t i = 0;
    while (i < name.size() && (name[i] == '/' || name[i] == '\\')) {
        i++;
    }
    while (i < name.size()) {
        size_t j = i;
        while (j < name.size() && name[j] != '/' && name[j] != '\\') {
            j++;
        }
        const std::string segment = name.substr(i, j - i);
        if (!segment.empty() && segment != "." && segment != "..") {
            out += segment;
            if (j < name.size()) {
                out += name[j];
            }
        }
        i = j + 1;
    }
    return out;
}

// A link target that stays inside the folder: relative, and never climbing
// above it from the link's own place (depth: the link's folders below it).
bool link_target_inside(const std::string & target, int depth) {
    if (target.empty() || target[0] == '/' || target.find('\0') != std::string::npos) {
        return false;
    }
    size_t i = 0;
    while (i <= target.size()) {
        size_t j = target.find('/', i);
        if (j == std::string::npos) {
            j = target.size();
        }
        const std::string segment = target.substr(i, j - i);
        if (segment == "..") {
            if (--depth < 0) {
                return false;
            }
        } else if (!segment.empty() && segment != ".") {
            depth++;
        }
        i = j + 1;
    }
    return true;
}

// Creates the folders of path; those below the first `inside` characters
// (the target folder) must be real folders, not links to elsewhere.
int make_dirs(std::string & path, size_t inside) {
    for (size_t j = 1; j < path.size() && j <= PATH_ROOM; j++) {
        if (path[j] != '/') {
            continue;
        }
        const std::string prefix = path.substr(0, j);
        if (mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) {
            return -23;
        }
        struct stat st;
        if (j >= inside && (lstat(prefix.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))) {
            return -23;
        }
    }
    return 0;
}

int extract_entry(zip_archive & a, uint64_t index, const std::string & base, std::string & path) {
    zip_file_stat st;
    if (!zip_reader_file_stat(a, index, st)) {
        return -3;
    }
    if (st.filename.empty()) {
        return -2;
    }
    const std::string name = normalise_name(st.filename);
    // A name cut to the room left would be another file.
    if (name.size() > PATH_ROOM - base.size()) {
        return -2;
    }
    path = base + name;
    for (char & c : path) {
        c = c == '\\' ? '/' : c;
    }
    int rc = make_dirs(path, base.size());
    if (rc < 0) {
        return rc;
    }
    const uint32_t host = st.version_made_by >> 8;
    if ((host == 3 || host == 19) && (st.external_attr & (0x20u << 24))) {
        char target[PATH_ROOM + 1] = {};
        if (st.uncomp_size > PATH_ROOM || !zip_reader_extract_to_mem(a, index, target, PATH_ROOM)) {
            return -18;
        }
        int depth = 0;
        for (char c : name) {
            depth += c == '/' || c == '\\';
        }
        const std::string link((const char *) target, (size_t) st.uncomp_size);
        if (!link_target_inside(link, depth) || symlink(link.c_str(), path.c_str()) != 0) {
            return -24;
        }
        return 0;
    }
    if (!zip_reader_is_file_a_directory(a, index)) {
        if (!zip_reader_extract_to_file(a, index, path.c_str(), true)) {
            return -19;
        }
    } else if (name.empty()) {
        return 0; // the target folder itself keeps its own mode
    }
    const uint32_t mode = st.external_attr >> 16;
    if (mode != 0 && chmod(path.c_str(), mode & 0777) != 0) {
        return -20;
    }
    return 0;
}

int extract_entries(zip_archive & a, const char * dir, int (*on_extract)(const char * filename, void * arg),
                    void * arg) {
    std::string base = dir;
    if (base.size() >= PATH_ROOM) {
        zip_reader_end(a);
        return -2;
    }
    if (base.empty() || (base.back() != '/' && base.back() != '\\')) {
        base += '/';
    }
    int result = 0;
    std::string path;
    for (uint64_t i = 0; i < a.total_files; i++) {
        result = extract_entry(a, i, base, path);
        if (result < 0) {
            break;
        }
        if (on_extract != nullptr && on_extract(path.c_str(), arg) < 0) {
            break;
        }
    }
    if (!zip_reader_end(a)) {
        result = -25;
    }
    return result;
}

// The part after the last separator; a path of separators only keeps its
// last one.
std::string base_name(const std::string & path) {
    const size_t at = path.find_last_of("/\\");
    if (at == std::string::npos) {
        return path;
    }
    if (path.find_first_not_of("/\\") == std::string::npos) {
        return path.substr(path.size() - 1);
    }
    return path.substr(at + 1);
}

} // namespace

int zip_extract(const char * zipname, const char * dir, int (*on_extract)(const char * filename, void * arg),
                void * arg) {
    return ggml_guard(-21, zip_silent, [&]() -> int {
        if (zipname == nullptr || dir == nullptr) {
            return -22;
        }
        zip_archive a;
        if (!zip_reader_init_file(a, zipname)) {
            return -1;
        }
        return extract_entries(a, dir, on_extract, arg);
    });
}

int zip_stream_extract(const char * stream, size_t size, const char * dir,
                       int (*on_extract)(const char * filename, void * arg), void * arg) {
    return ggml_guard(-21, zip_silent, [&]() -> int {
        if (stream == nullptr || dir == nullptr) {
            return -1;
        }
        zip_archive a;
        if (!zip_reader_init_mem(a, stream, size)) {
            return -1;
        }
        return extract_entries(a, dir, on_extract, arg);
    });
}

int zip_create(const char * zipname, const char * filenames[], size_t len) {
    return ggml_guard(-21, zip_silent, [&]() -> int {
        if (zipname == nullptr || *zipname == '\0') {
            return -22;
        }
        zip_t * zip = zip_handle_new();
        if (zip == nullptr) {
            return -21;
        }
        zip->level = 6;
        if (!zip_writer_init_file(zip->archive, zipname, 0)) {
            zip_handle_free(zip);
            return -1;
        }
        int result = 0;
        for (size_t i = 0; i < len && result == 0; i++) {
            const char * filename = filenames != nullptr ? filenames[i] : nullptr;
            struct stat st;
            if (filename == nullptr) {
                result = -2;
            } else if (stat(filename, &st) != 0) {
                result = -19;
            } else if (zip_entry_open(zip, base_name(filename).c_str()) != 0) {
                result = -19;
            } else {
                const int written = zip_entry_fwrite(zip, filename);
                const int closed  = zip_entry_close(zip);
                result = written == 0 && closed == 0 ? 0 : -19;
            }
        }
        zip_writer_finalize_archive(zip->archive);
        zip_writer_end(zip->archive);
        zip_handle_free(zip);
        return result;
    });
}
