// Replays files through a fuzz target without the fuzzer, so that
// every build checks the corpus (and every crasher once found) again, and
// holds the known-bad seeds to their refusal: a file whose name starts with
// "bad-" must be refused by the reader, as the target reports.
//
//   replay-<target> [--expect-bad] PATH...
//
// PATHs are files, or folders whose files are all replayed; with
// --expect-bad the inputs must hold at least one known-bad file (the seeds
// of every reader do).

#include "fuzz-input.h"

#include <dirent.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size);

namespace {

void collect(const std::string & path, std::vector<std::string> * files) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        files->push_back(path); // reported as unreadable below
        return;
    }
    if (!S_ISDIR(st.st_mode)) {
        files->push_back(path);
        return;
    }
    DIR * dir = opendir(path.c_str());
    if (dir == NULL) {
        files->push_back(path);
        return;
    }
    std::vector<std::string> found;
    while (struct dirent * e = readdir(dir)) {
        if (e->d_name[0] != '.') {
            found.push_back(path + "/" + e->d_name);
        }
    }
    closedir(dir);
    std::sort(found.begin(), found.end());
    for (const std::string & f : found) {
        collect(f, files);
    }
}

// Known-bad inputs are named bad-*.
bool known_bad(const std::string & path) {
    const size_t slash = path.rfind('/');
    return path.compare(slash == std::string::npos ? 0 : slash + 1, 4, "bad-") == 0;
}

} // namespace

int main(int argc, char ** argv) {
    const bool expect_bad = argc > 1 && strcmp(argv[1], "--expect-bad") == 0;
    if (argc < (expect_bad ? 3 : 2)) {
        fprintf(stderr, "usage: %s [--expect-bad] PATH...\n", argv[0]);
        return 2;
    }
    std::vector<std::string> files;
    for (int i = expect_bad ? 2 : 1; i < argc; ++i) {
        collect(argv[i], &files);
    }
    int failed = 0;
    int refused_bad = 0;
    std::vector<uint8_t> bytes;
    for (const std::string & f : files) {
        if (!fuzz_read_file(f, &bytes)) {
            fprintf(stderr, "%s: cannot read '%s'\n", argv[0], f.c_str());
            failed++;
            continue;
        }
        fuzz_last_outcome = fuzz_outcome::none;
        LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
        if (fuzz_last_outcome == fuzz_outcome::none) {
            fprintf(stderr, "%s: the target reported no verdict for '%s'\n", argv[0], f.c_str());
            failed++;
        } else if (known_bad(f)) {
            if (fuzz_last_outcome == fuzz_outcome::accepted) {
                fprintf(stderr, "%s: '%s' is known to be bad, but the reader accepted it\n", argv[0], f.c_str());
                failed++;
            } else {
                refused_bad++;
            }
        }
    }
    if (files.empty()) {
        fprintf(stderr, "%s: no inputs found\n", argv[0]);
        return 1;
    }
    printf("%d passed (%d known-bad refused), %d failed\n", (int) files.size() - failed, refused_bad, failed);
    if (expect_bad && refused_bad == 0) {
        fprintf(stderr, "%s: no known-bad input (bad-*) among the inputs\n", argv[0]);
        return 1;
    }
    return failed == 0 ? 0 : 1;
}
