#pragma once

// Internal declarations shared by the image stack's sources: the namespace of
// its non-exported symbols and its assertion macro.

#include "ggml.h"

#ifndef SD_NS
#define SD_NS sd_cur
#endif

#define SD_ATTRIBUTE_FORMAT(fmt, args) __attribute__((format(printf, fmt, args)))

// Every source defines SD_SOURCE, the name of the module it belongs to below
// the unit's SD_SOURCE_PREFIX (set by the build), before it includes this
// header, so that a broken invariant names its module whatever the folder
// the file lives in.
#define SD_ASSERT(x)                                                    \
    do {                                                                \
        if (!(x)) {                                                     \
            ggml_assert_fail("GGML_ASSERT", SD_SOURCE, __LINE__, #x);   \
        }                                                               \
    } while (0)
