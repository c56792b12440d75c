// The context tests v3 shares with the current generation
// (../core/context-cases.h), compiled here under the v3 names.

// The v3 numbers: a one-element F32 tensor takes its 368-byte record and 4
// bytes, rounded up to 16.
#define CONTEXT_SUITE(name) V3##name
#define CONTEXT_FIRST_TENSOR 384
#define CONTEXT_NEW_OBJECT "ggml_v3_new_object"
#include "../core/context-cases.h"
