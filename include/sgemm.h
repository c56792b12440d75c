#pragma once

// The blocked single-precision matrix multiply: C(i, j) = row i of A . row j
// of B, stored at float index j*ldc + i. Rows are contiguous; k, lda and ldb
// count elements for the float pairs and 32-value blocks for the block pairs.
//
// Accepted (Atype / Btype, Ctype always GGML_TYPE_F32):
//   F32 / F32 and F16 / F32 when k % 8 == 0; Q8_0 / Q8_0 and Q4_0 / Q8_0.
// Anything else returns false and touches nothing. An accepted call returns
// true; it computes only when task is the COMPUTE phase (1), and then writes
// this thread's share (ith of nth) of the m*n outputs, never reading C.
// Operands are trusted: rows must hold k readable elements or blocks, C must
// hold n rows of ldc >= m floats, 0 <= ith < nth. No alignment is required.

#include "ggml.h"

#ifdef __cplusplus
extern "C" {
#endif

GGML_API bool llamafile_sgemm(int m, int n, int k, const void * A, int lda, const void * B, int ldb,
                              void * C, int ldc, int ith, int nth, int task,
                              int Atype, int Btype, int Ctype);

#ifdef __cplusplus
}
#endif
