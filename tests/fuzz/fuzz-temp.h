#pragma once

// A folder of the process's own for the fuzz targets whose readers take
// names rather than open files (outputs written beside their final name,
// models split over several named files): made on the first call, emptied
// and removed at exit.

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

static inline void fuzz_temp_remove_all(const std::string & dir) {
    if (DIR * d = opendir(dir.c_str())) {
        while (struct dirent * e = readdir(d)) {
            if (e->d_name[0] != '.') {
                unlink((dir + "/" + e->d_name).c_str());
            }
        }
        closedir(d);
    }
}

static inline const std::string & fuzz_temp_dir() {
    static std::string dir;
    if (dir.empty()) {
        char templ[] = "/tmp/lantern-fuzz-XXXXXX";
        if (mkdtemp(templ) == NULL) {
            abort();
        }
        dir = templ;
        atexit([] {
            fuzz_temp_remove_all(dir);
            rmdir(dir.c_str());
        });
    }
    return dir;
}

// The path of a file named `name` in the folder.
static inline std::string fuzz_temp_path(const char * name) {
    return fuzz_temp_dir() + "/" + name;
}

// Writes the bytes to the path; false when that fails.
static inline bool fuzz_write_file(const std::string & path, const uint8_t * data, size_t size) {
    FILE * f = fopen(path.c_str(), "wb");
    if (f == NULL) {
        return false;
    }
    const bool ok = size == 0 || fwrite(data, 1, size, f) == size;
    return fclose(f) == 0 && ok;
}
