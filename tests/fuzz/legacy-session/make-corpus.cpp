// Writes the seeds of the session-file fuzz target into a folder:
//   make-legacy-session-corpus tests/fuzz/legacy-session/corpus
// Good session files of the tiny model (fresh, after evaluation, no
// tokens) and known-bad ones, each with one damaged field or cut short.

#include "legacy-session-model.h"

#include <cstdio>
#include <functional>

namespace {

std::vector<uint8_t> read_all(const std::string & path) {
    std::vector<uint8_t> b;
    FUZZ_CHECK(fuzz_read_file(path, &b));
    return b;
}

void write_all(const std::string & path, const std::vector<uint8_t> & b) {
    // Truncates an earlier seed of that name but creates no folder, so the corpus folder must
    // exist.
    FILE * f = fopen(path.c_str(), "wb");
    FUZZ_CHECK(f != nullptr);
    FUZZ_CHECK(fwrite(b.data(), 1, b.size(), f) == b.size());
    fclose(f);
}

// Overwrites in place in the host's byte order without growing the vector: at plus the width must
// not pass its end.
void put64(std::vector<uint8_t> & b, size_t at, uint64_t v) { memcpy(b.data() + at, &v, 8); }
void put32(std::vector<uint8_t> & b, size_t at, uint32_t v) { memcpy(b.data() + at, &v, 4); }

} // namespace

int main(int argc, char ** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s CORPUS_DIR\n", argv[0]);
        return 1;
    }
    const std::string dir = argv[1];
    legacy_session_fuzz::fixture & f = legacy_session_fuzz::fixture::get();
    // The same ids the fixture evaluated, so the saved token list matches the saved state.
    const llama_v3_token tokens[3] = { 1, 4, 6 };
    FUZZ_CHECK(llama_v3_save_session_file(f.ctx, (dir + "/evaluated.bin").c_str(), tokens, 3));
    // Same state, but a count of 0 stores none of the ids.
    FUZZ_CHECK(llama_v3_save_session_file(f.ctx, (dir + "/no-tokens.bin").c_str(), tokens, 0));
    const std::vector<uint8_t> good = read_all(dir + "/evaluated.bin");

    // Offsets into evaluated.bin: the token count sits at 8 + 52 = 60, the three ids from 64, and
    // the state from 76. This gives logits = 65620 and kv = 65676. They hold only for three tokens
    // and this model, so a change to either must be carried over here, or the edits hit other
    // fields.
    const size_t blob = 8 + 52 + 4 + 12;
    const size_t logits = blob + 8 + 65536;
    const size_t cap = 8; // the logits of one row
    const size_t kv = logits + 16 + 4 * cap + 8;
    // Several values sit just past a limit: count 9 against 8 positions, id 8 where the last is 7,
    // capacity 9 against 8. The random generator's size of 70000 exceeds its 65536 bytes.
    const std::vector<std::pair<const char *, std::function<void(std::vector<uint8_t> &)>>> bad = {
        { "magic", [](auto & b) { b[0] ^= 0x20; } },
        { "version", [](auto & b) { put32(b, 4, 2); } },
        { "hparams", [](auto & b) { b[12] ^= 1; } },
        { "token-count", [](auto & b) { put32(b, 60, 9); } },
        { "token-id", [](auto & b) { put32(b, 64, 8); } },
        { "rng-size", [&](auto & b) { put64(b, blob, 70000); } },
        { "rng-text", [&](auto & b) { b[blob + 8] = 'z'; } },
        { "logits-capacity", [&](auto & b) { put64(b, logits, cap + 1); } },
        { "logits-size", [&](auto & b) { put64(b, logits + 8, cap + 1); } },
        { "embedding-size", [&](auto & b) { put64(b, logits + 16 + 4 * cap, 1); } },
        { "kv-size", [&](auto & b) { put64(b, kv, 1); } },
        { "kv-ntok", [&](auto & b) { put32(b, kv + 8, 9); } },
        { "cut-in-header", [](auto & b) { b.resize(30); } },
        { "cut-in-rng", [&](auto & b) { b.resize(blob + 100); } },
        { "cut-in-cache", [](auto & b) { b.resize(b.size() - 10); } },
    };
    for (const auto & [name, edit] : bad) {
        // A fresh copy for each edit keeps the damage from adding up, so a seed tests one refusal.
        std::vector<uint8_t> b = good;
        edit(b);
        // The replay driver knows by the "bad-" prefix that the file must be refused.
        write_all(dir + "/bad-" + name + ".bin", b);
    }
    return 0;
}
