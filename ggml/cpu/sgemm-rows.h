#pragma once

// The matrix-vector form of the blocked multiply (sgemm.cpp), for the
// matrix-vector products that divide their rows in claimed chunks. Part of
// the pure layer: compiled once, called by every generation.

namespace GGML_NS {

// llamafile_sgemm with n = 1 on the calling thread alone: C(i) = row i of A
// . the one row of B for i < m, with the same acceptance and the same sums.
// `next` holds the next_rows rows of A (lda apart) that the thread runs
// after this call, or is null; the block engines fetch them ahead during
// the run's last rows.
bool llamafile_sgemm_rows(int m, int k, const void * A, int lda, const void * B, void * C, int task, int Atype,
                          int Btype, int Ctype, const void * next, int next_rows);

// The rows that the engine for A's type runs together in such a call (a run
// of a whole number of them needs no shorter tiles); for a type no engine
// takes, GGML_DOT_ROW_GROUP, the row group of the dot products that then run
// the product.
int llamafile_sgemm_row_group(int Atype);

} // namespace GGML_NS
