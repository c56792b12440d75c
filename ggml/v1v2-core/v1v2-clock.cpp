// The clocks of the first- and second-generation tensor libraries.

#include "v1v2-clock.h"

#include <time.h>

namespace v1v2 {

int64_t time_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t) ts.tv_sec * 1000 + (int64_t) ts.tv_nsec / 1000000;
}

int64_t time_us() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t) ts.tv_sec * 1000000 + (int64_t) ts.tv_nsec / 1000;
}

int64_t cycles() { return (int64_t) clock(); }

} // namespace v1v2
