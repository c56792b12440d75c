#pragma once

// The clocks of the second- and first-generation tensor libraries: the
// monotonic clock in milliseconds and microseconds, and the process's
// processor time in clock() ticks.

#include <stdint.h>

namespace v1v2 {

int64_t time_ms();
int64_t time_us();
int64_t cycles();

} // namespace v1v2
