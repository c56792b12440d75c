#pragma once

// The kernels of the operations only the third generation has: none, every
// v3 operation is computed by a shared kernel (ggml/cpu/compute.h).
