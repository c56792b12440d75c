// The running request's token budget, shared by the generating thread and
// the abort of a polling one.

#include "gpttype_budget.h"

#include "gpttype_state.h"

#include <mutex>

std::atomic<int> remaining_token_count{0};
std::atomic<int> unused_token_count{0};

namespace {

// held for every change of the two counts; the loop reads the budget left
// without it
std::mutex budget_mutex;

} // namespace

void budget_start(int n_predict) {
    std::lock_guard<std::mutex> lock(budget_mutex);
    unused_token_count    = 0;
    remaining_token_count = n_predict;
}

int budget_left() {
    return remaining_token_count.load();
}

void budget_take() {
    std::lock_guard<std::mutex> lock(budget_mutex);
    if (remaining_token_count > 0) {
        remaining_token_count--;
    } else if (unused_token_count > 0) {
        unused_token_count--;
    }
}

void budget_stop() {
    std::lock_guard<std::mutex> lock(budget_mutex);
    const int left = remaining_token_count.load();
    if (left > 0) {
        unused_token_count    = left;
        remaining_token_count = 0;
    }
}

int budget_drawn(int n_predict) {
    std::lock_guard<std::mutex> lock(budget_mutex);
    return n_predict - remaining_token_count.load() - unused_token_count.load();
}
