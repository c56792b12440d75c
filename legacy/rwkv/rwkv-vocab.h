#pragma once

// The RWKV vocabulary files beside the host program: the plain one, a token
// per line with every byte spelled in the byte-level alphabet, and the world
// one, a token per line in hexadecimal pairs with token 0 implicit. Both
// readers append to the process-wide token list, where an entry's position
// is its id.

#include <string>
#include <vector>

#define RWKV_VOCAB_API __attribute__((visibility("default")))

// The host's directory prefix, ending in its separator (the service's).
extern RWKV_VOCAB_API std::string executable_path;
// Entry i is the text of RWKV token id i.
extern RWKV_VOCAB_API std::vector<std::string> rwkv_vocab;
// Entry b is the UTF-8 text of the one character that stands for byte b in
// the plain vocabulary file (the byte-level alphabet of byte-level BPE).
extern RWKV_VOCAB_API std::vector<std::string> special;

// Reads executable_path + "rwkv_vocab.embd".
RWKV_VOCAB_API void read_rwkv_vocab();
// Reads executable_path + "rwkv_world_vocab.embd". A piece that is not
// hexadecimal fails the read: nothing of this call stays in the list.
RWKV_VOCAB_API void read_rwkv_world_vocab();
