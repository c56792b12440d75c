#pragma once

// The namespace of common's functions: the runtime's own, under the name the
// runtime gives it, without the runtime's private headers.

#ifndef LLAMA_NS
#define LLAMA_NS llama_cur
#endif
