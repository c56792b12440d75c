// The key-value cache's bookkeeping: slot search, sequence operations, the
// diagnostic view and the text dump, on caches without tensors.

#include "llama-test-util.h"

#include "llama-kv-cache.h"

using namespace LLAMA_NS;

namespace {

// A micro-batch of tokens at positions, each in the given sequences.
struct Batch {
    // The vectors own the storage that batch only points into. They must not be resized after
    // construction, and a copied Batch would still point at the original's vectors.
    std::vector<llama_pos> pos;
    std::vector<int32_t> n_seq;
    std::vector<std::vector<llama_seq_id>> seqs;
    std::vector<llama_seq_id *> seq_ptrs;
    // Zeroed, so each pointer the constructor does not set stays null; the tests describe
    // positions and sequences only.
    llama_batch batch = {};

    Batch(std::vector<llama_pos> positions, std::vector<std::vector<llama_seq_id>> sequences)
        : pos(std::move(positions)), seqs(std::move(sequences)) {
        // Iterates by reference, since the stored pointers must refer to the member vectors and
        // not to loop copies.
        for (auto & s : seqs) {
            n_seq.push_back((int32_t) s.size());
            seq_ptrs.push_back(s.data());
        }
        // Pointers are taken only after the loop, because push_back may reallocate n_seq and
        // seq_ptrs.
        batch.n_tokens = (int32_t) pos.size();
        batch.pos      = pos.data();
        batch.n_seq_id = n_seq.data();
        batch.seq_id   = seq_ptrs.data();
    }
};

// Expects a freshly constructed cache: head and used are not reset here.
void make_cache(llama_kv_cache & cache, uint32_t size, bool recurrent = false) {
    cache.size      = size;
    cache.recurrent = recurrent;
    cache.cells.assign(size, llama_kv_cell());
    // The loop runs only for recurrent caches, where each cell starts as its own state source.
    for (uint32_t i = 0; recurrent && i < size; ++i) {
        cache.cells[i].src = (int32_t) i;
    }
}

// Counts the cell as used without looking at its earlier content, so call it once per cell. The
// head is left alone, and a test that needs another head sets it itself.
void occupy(llama_kv_cache & cache, uint32_t i, llama_pos pos, std::initializer_list<llama_seq_id> seqs) {
    cache.cells[i].pos = pos;
    cache.cells[i].seq_id.insert(seqs.begin(), seqs.end());
    cache.used++;
}

} // namespace

TEST(LlamaKvCache, SlotSearchWrapsAndGivesUp) {
    llama_kv_cache cache;
    make_cache(cache, 8);
    occupy(cache, 2, 100, {0});
    occupy(cache, 5, 101, {0});

    // Cells 0 and 1 are the first free pair, so the head stays at 0 and used grows from 2 to 4.
    Batch a({0, 1}, {{1}, {1}});
    ASSERT_TRUE(llama_kv_cache_find_slot(cache, a.batch));
    EXPECT_EQ(cache.head, 0u);
    EXPECT_EQ(cache.cells[0].pos, 0);
    EXPECT_TRUE(cache.cells[1].has_seq_id(1));
    EXPECT_EQ(cache.used, 4u);

    // The search starts at cell 0 and must pass 0 to 2, all taken, before it finds the free pair 3
    // and 4.
    Batch b({2, 3}, {{1}, {1, 2}});
    ASSERT_TRUE(llama_kv_cache_find_slot(cache, b.batch));
    EXPECT_EQ(cache.head, 3u);
    EXPECT_EQ(cache.cells[4].seq_id, (std::set<llama_seq_id>{1, 2}));

    // only cells 6 and 7 are free
    Batch c({4, 5, 6}, {{1}, {1}, {1}});
    EXPECT_FALSE(llama_kv_cache_find_slot(cache, c.batch));
    // A failed search claims nothing: used is still the 6 left by the two successful batches.
    EXPECT_EQ(cache.used, 6u);

    // Nine tokens can never fit in eight cells, however empty the cache is.
    Batch too_big({0, 1, 2, 3, 4, 5, 6, 7, 8}, std::vector<std::vector<llama_seq_id>>(9, {0}));
    EXPECT_FALSE(llama_kv_cache_find_slot(cache, too_big.batch));

    Batch empty({}, {});
    EXPECT_TRUE(llama_kv_cache_find_slot(cache, empty.batch));
}

TEST(LlamaKvCache, CellMaximum) {
    llama_kv_cache cache;
    make_cache(cache, 8);
    EXPECT_EQ(llama_kv_cache_cell_max(cache), 0u);
    // The result is one past the highest occupied cell, so cell 5 gives 6 although cells 0 to 4
    // are empty.
    occupy(cache, 5, 3, {0});
    EXPECT_EQ(llama_kv_cache_cell_max(cache), 6u);
}

TEST(LlamaKvCache, SequenceRemoval) {
    llama_kv_cache cache;
    make_cache(cache, 6);
    for (uint32_t i = 0; i < 6; ++i) {
        occupy(cache, i, (llama_pos) i, {0, 1});
    }
    cache.head = 5;
    // sequence 1 leaves positions 2 and 3; the cells stay with sequence 0
    EXPECT_TRUE(llama_kv_cache_seq_rm(cache, 1, 2, 4));
    // The end position is exclusive: [2, 4) covers positions 2 and 3. A cell counts as used while
    // any sequence still holds it.
    EXPECT_EQ(cache.used, 6u);
    EXPECT_FALSE(cache.cells[2].has_seq_id(1));
    // sequence 0 leaves them too: they are freed and the head moves back
    EXPECT_TRUE(llama_kv_cache_seq_rm(cache, 0, 2, 4));
    EXPECT_EQ(cache.used, 4u);
    EXPECT_EQ(cache.cells[2].pos, -1);
    EXPECT_EQ(cache.head, 2u);
    // a negative end means to the end
    EXPECT_TRUE(llama_kv_cache_seq_rm(cache, 1, 4, -1));
    // Cells 4 and 5 lose sequence 1 but stay with sequence 0, so the count does not drop.
    EXPECT_EQ(cache.used, 4u);
    // every sequence, every position
    EXPECT_TRUE(llama_kv_cache_seq_rm(cache, -1, -1, -1));
    EXPECT_EQ(cache.used, 0u);
    for (const auto & cell : cache.cells) {
        EXPECT_EQ(cell.pos, -1);
        EXPECT_TRUE(cell.is_empty());
    }
}

TEST(LlamaKvCache, CopyKeepAndCount) {
    llama_kv_cache cache;
    make_cache(cache, 6);
    occupy(cache, 0, 0, {0});
    occupy(cache, 1, 1, {0});
    occupy(cache, 2, 2, {0});
    occupy(cache, 3, 0, {1});
    cache.head = 4;

    // Copies sequence 0 into sequence 2 from position 1 onwards. No cell is added: cells 1 and 2
    // just gain another owner.
    llama_kv_cache_seq_cp(cache, 0, 2, 1, -1);
    EXPECT_EQ(cache.head, 0u);
    EXPECT_FALSE(cache.cells[0].has_seq_id(2));
    EXPECT_TRUE(cache.cells[1].has_seq_id(2));
    llama_kv_cache_seq_cp(cache, 0, 3, -1, -1);
    // a cell shared by three sequences counts three times
    EXPECT_EQ(llama_kv_cache_token_count(cache), 2 + 3 + 3 + 1);
    EXPECT_EQ(llama_kv_cache_seq_pos_max(cache, 2), 2);
    // An absent sequence reports 0, the same answer as a sequence whose only token is at position
    // 0.
    EXPECT_EQ(llama_kv_cache_seq_pos_max(cache, 9), 0);

    cache.head = 5;
    // Cells 0 and 3 do not hold sequence 2 and are freed. Cells 1 and 2 survive, stripped of their
    // other owners, and the head drops to the first freed cell.
    llama_kv_cache_seq_keep(cache, 2);
    EXPECT_EQ(cache.used, 2u);
    EXPECT_EQ(cache.head, 0u);
    EXPECT_EQ(cache.cells[1].seq_id, (std::set<llama_seq_id>{2}));
    EXPECT_EQ(cache.cells[3].pos, -1);
}

TEST(LlamaKvCache, PositionShiftAndDivision) {
    llama_kv_cache cache;
    make_cache(cache, 4);
    occupy(cache, 0, 0, {0});
    occupy(cache, 1, 7, {0});
    occupy(cache, 2, 8, {1});
    cache.head = 3;

    // moving position 0 below zero frees its cell, which becomes the head
    llama_kv_cache_seq_add(cache, 0, 0, 1, -1);
    EXPECT_TRUE(cache.has_shift);
    EXPECT_EQ(cache.cells[0].pos, -1);
    EXPECT_TRUE(cache.cells[0].is_empty());
    EXPECT_EQ(cache.used, 2u);
    EXPECT_EQ(cache.head, 0u);

    cache.head = 3;
    llama_kv_cache_seq_add(cache, 1, 0, -1, 2); // frees nothing: the head starts over
    EXPECT_EQ(cache.head, 0u);
    EXPECT_EQ(cache.cells[2].pos, 10);
    // The change is also kept in delta, as a shift still pending: 8 + 2 = 10 leaves a delta of 2.
    EXPECT_EQ(cache.cells[2].delta, 2);

    // Integer division turns 7 into 3, and delta records the difference, 3 - 7 = -4.
    llama_kv_cache_seq_div(cache, 0, 0, -1, 2);
    EXPECT_EQ(cache.cells[1].pos, 3);
    EXPECT_EQ(cache.cells[1].delta, -4);

    // Cleared by hand so that the next two calls can show that adding 0 or dividing by 1 requests
    // no shift.
    cache.has_shift = false;
    llama_kv_cache_seq_add(cache, 0, 0, -1, 0);
    llama_kv_cache_seq_div(cache, 0, 0, -1, 1);
    EXPECT_FALSE(cache.has_shift);
}

TEST(LlamaKvCache, RecurrentCells) {
    llama_kv_cache cache;
    make_cache(cache, 4, true);
    // In a recurrent cache the sequence id picks the cell: sequences 1 and 3 land in cells 1 and
    // 3. The head is the lowest of them, and n spans 1 to 3, including the unused cell 2.
    Batch b({0, 0}, {{1}, {3}});
    ASSERT_TRUE(llama_kv_cache_find_slot(cache, b.batch));
    EXPECT_EQ(cache.head, 1u);
    EXPECT_EQ(cache.n, 3u);
    EXPECT_EQ(cache.used, 2u);

    llama_test::LogCapture log;
    Batch bad({1}, {{4}});
    EXPECT_FALSE(llama_kv_cache_find_slot(cache, bad.batch));
    EXPECT_NE(log.errors.find("seq_id=4 >= kv_size=4 Try using a bigger --parallel value"), std::string::npos);
    // a refusal for a later token comes before any cell changes
    Batch later_bad({1, 0}, {{1}, {2, 4}});
    EXPECT_FALSE(llama_kv_cache_find_slot(cache, later_bad.batch));
    // The first token, for sequence 1 at position 1, was valid by itself, yet cell 1 keeps
    // position 0.
    EXPECT_EQ(cache.cells[1].pos, 0);
    EXPECT_EQ(cache.cells[2].pos, -1);
    EXPECT_EQ(cache.used, 2u);
    EXPECT_EQ(cache.head, 1u);
    EXPECT_EQ(cache.n, 3u);

    // a state cannot be cut part-way
    cache.cells[1].seq_id.insert(1);
    // With the state at position 5, removal from 2 would keep only part of it and is refused,
    // while removing the whole range works. Sequence 7 is refused because there are only 4 cells.
    cache.cells[1].pos = 5;
    EXPECT_FALSE(llama_kv_cache_seq_rm(cache, 1, 2, -1));
    EXPECT_TRUE(llama_kv_cache_seq_rm(cache, 1, -1, -1));
    EXPECT_FALSE(llama_kv_cache_seq_rm(cache, 7, -1, -1));
}

TEST(LlamaKvCache, ViewAndDump) {
    llama_kv_cache cache;
    make_cache(cache, 8);
    occupy(cache, 0, 0, {0});
    occupy(cache, 1, 1, {0, 1, 2});
    occupy(cache, 5, 2, {0});
    cache.cells[5].delta = 3;

    llama_kv_cache_view view = {};
    // Each cell gets two sequence entries in the view, so cell i starts at index 2 * i of
    // cells_sequences.
    view.n_seq_max          = 2;
    view.max_contiguous_idx = -1;
    llama_kv_cache_view_update(cache, &view);
    EXPECT_EQ(view.n_cells, 8);
    // Counts cell and sequence pairs, 1 + 3 + 1, so the third sequence of cell 1 is included
    // although the view has no room to list it.
    EXPECT_EQ(view.token_count, 5);
    EXPECT_EQ(view.used_cells, 3);
    EXPECT_EQ(view.max_contiguous, 3); // cells 2 to 4
    EXPECT_EQ(view.max_contiguous_idx, 2);
    EXPECT_EQ(view.cells[5].pos, 5); // position plus pending shift
    EXPECT_EQ(view.cells_sequences[2 * 1 + 0], 0);
    EXPECT_EQ(view.cells_sequences[2 * 1 + 1], 1); // the first two of three
    // Entries without a sequence are filled with -1.
    EXPECT_EQ(view.cells_sequences[2 * 2 + 0], -1);
    // The view began with null arrays, so the update allocated both, and the caller has to free
    // them.
    free(view.cells);
    free(view.cells_sequences);
}
