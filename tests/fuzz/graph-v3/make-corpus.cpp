// The v3 graph-file seeds: the current corpus maker built under the v3
// names (tests/fuzz/CMakeLists.txt).
#include "../graph/make-corpus.cpp"
