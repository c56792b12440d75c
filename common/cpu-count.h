#pragma once

// Processor counts: the physical cores, which the image stack reports too,
// and the default thread count of the parameter record.

#include "common-namespace.h"

#include <cstdint>
#include <functional>
#include <string>

namespace LLAMA_NS {

int get_num_physical_cores();
// The default thread count: the performance cores of a hybrid x86
// processor, else the physical cores.
int get_math_cpu_count();

// The counting rules behind the two above, over a processor tree rooted at
// cpu_root ("/sys/devices/system/cpu") and a hardware thread count, and over
// a probe that pins the calling thread to a processor and reads its core
// type (false when it cannot); exposed for tests.
int count_physical_cores(const std::string & cpu_root, unsigned hardware_threads);
int count_performance_cores(int n_cpus, const std::function<bool(int cpu, uint32_t * core_type)> & probe);

} // namespace LLAMA_NS
