// The one-line system report and the text dumps of a key-value cache
// snapshot.

#include "common.h"

#include <algorithm>
#include <sstream>
#include <thread>
#include <vector>

namespace LLAMA_NS {

// Builds the report as a string for the caller, while the two dumps write straight to stdout. Both
// dumps print the same header and then walk the cells in order, reading a flat array with
// n_seq_max sequence ids per cell, where a negative id marks an unused place. One prints a count
// character per cell, the other a character per place.
std::string get_system_info(const gpt_params & params) {
    std::ostringstream os;

    os << "system_info: n_threads = " << params.n_threads;
    if (params.n_threads_batch != -1) {
        os << " (n_threads_batch = " << params.n_threads_batch << ")";
    }
    os << " / " << std::thread::hardware_concurrency() << " | ";
    const char * features = llama_print_system_info();
    if (features != nullptr) {
        os << features;
    }
    return os.str();
}

// Cell i starts a printed row; a row size below 1 prints one row.
static bool starts_row(int i, int row_size) {
    // The test on row_size also keeps the modulo from dividing by zero.
    return row_size > 0 ? i % row_size == 0 : i == 0;
}

static void print_kv_cache_header(const struct llama_kv_cache_view & view) {
    printf("=== Dumping KV cache. total cells %d, max sequences per cell %d, populated cells %d, total tokens in cache "
           "%d, largest empty slot=%d @ %d",
           view.n_cells, view.n_seq_max, view.used_cells, view.token_count, view.max_contiguous,
           view.max_contiguous_idx);
}

void dump_kv_cache_view(const struct llama_kv_cache_view & view, int row_size) {
    static const char slot_chars[] = ".123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz+";
    const int max_count = (int) sizeof(slot_chars) - 2; // the index of '+'

    print_kv_cache_header(view);
    const llama_seq_id * cs = view.cells_sequences;
    for (int i = 0; i < view.n_cells; i++) {
        if (starts_row(i, row_size)) {
            printf("\n%5d: ", i);
        }
        int seq_count = 0;
        for (int j = 0; j < view.n_seq_max; j++) {
            // The cast makes the product size_t, so a large cache doesn't overflow int. With
            // n_seq_max 4, cell 3 starts at index 12.
            if (cs[(size_t) i * view.n_seq_max + j] >= 0) {
                seq_count++;
            }
        }
        // No sequences gives '.', 9 gives '9', 10 gives 'A', 61 gives 'z', and 62 or more share
        // '+'.
        putchar(slot_chars[std::min(seq_count, max_count)]);
    }
    printf("\n=== Done dumping\n");
}

void dump_kv_cache_view_seqs(const struct llama_kv_cache_view & view, int row_size) {
    static const char slot_chars[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    const size_t n_chars = sizeof(slot_chars) - 1;

    print_kv_cache_header(view);
    // The header ends without a newline. dump_kv_cache_view gets one from its first row, but here
    // the legend comes first.
    printf("\n");

    // sequence ids in the order they are first met, one character each
    std::vector<llama_seq_id> seqs;
    const llama_seq_id * cs = view.cells_sequences;
    // Stops at 62 ids, one per character; ids first met later are drawn as '+'.
    for (int i = 0; i < view.n_cells && seqs.size() < n_chars; i++) {
        for (int j = 0; j < view.n_seq_max && seqs.size() < n_chars; j++) {
            const llama_seq_id id = cs[(size_t) i * view.n_seq_max + j];
            if (id >= 0 && std::find(seqs.begin(), seqs.end(), id) == seqs.end()) {
                seqs.push_back(id);
            }
        }
    }

    printf("=== Sequence legend: ");
    for (size_t k = 0; k < seqs.size(); k++) {
        // The index is printed in decimal, so the entry 10=42 describes the id drawn as 'A' below.
        printf("%zu=%d, ", k, seqs[k]);
    }
    printf("'+'=other sequence ids");

    for (int i = 0; i < view.n_cells; i++) {
        if (starts_row(i, row_size)) {
            printf("\n%5d: ", i);
        }
        for (int j = 0; j < view.n_seq_max; j++) {
            const llama_seq_id id = cs[(size_t) i * view.n_seq_max + j];
            if (id < 0) {
                putchar('.');
                continue;
            }
            const auto it = std::find(seqs.begin(), seqs.end(), id);
            putchar(it != seqs.end() ? slot_chars[it - seqs.begin()] : '+');
        }
        putchar(' ');
    }
    printf("\n=== Done dumping\n");
}

} // namespace LLAMA_NS
