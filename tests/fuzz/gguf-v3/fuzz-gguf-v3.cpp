// The GGUF fuzz target of the v3 library: the current target built under
// the v3 names (tests/fuzz/CMakeLists.txt).
#include "../gguf/fuzz-gguf.cpp"
