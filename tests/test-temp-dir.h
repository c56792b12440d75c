#pragma once

// A folder of this test process for the files it writes: made with mkdtemp
// on first use and removed when the process exits. A fixed name under /tmp
// would be shared with every other run of the same test on the machine
// (another build folder, another developer), which then read or remove each
// other's files.

#include "test-process.h"

#include <cstdlib>
#include <string>
#include <unistd.h>

namespace lantern_test {

// The folder; "/tmp" when none could be made (the test's own file checks
// then fail).
inline const std::string & process_temp_dir() {
    static const std::string dir = [] {
        char tmpl[] = "/tmp/lantern-test-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) {
            return std::string("/tmp");
        }
        static const pid_t owner = getpid();
        static const std::string made = tmpl;
        // a child forked by a death test exits through here too: only the
        // process that made the folder removes it
        std::atexit([] {
            if (getpid() == owner) {
                remove_tree(made);
            }
        });
        return made;
    }();
    return dir;
}

} // namespace lantern_test
