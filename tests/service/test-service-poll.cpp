// Pollers on other threads while a request runs: every polling export and
// statistics getter, as hosts call them, with an abort at the end. Run under
// ThreadSanitizer too.

#include "service-test-util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

using namespace service_test;

TEST(ServicePoll, PollersSeeAConsistentStream) {
    LoadRequest lr("spm.gguf", 256);
    ASSERT_TRUE(lr.load());

    // The last round aborts once a poller has seen 20 pieces: it asks for
    // far more, so that a poller held off the processor on a busy machine
    // still aborts a running request.
    const int abort_round = 2, abort_after = 20, abort_n_predict = 200;
    for (int round = 0; round <= abort_round; ++round) {
        const int n_predict = round == abort_round ? abort_n_predict : 60;
        Request r("the tea", n_predict);
        r.in.seed = 10 + round;
        r.bias(0, 3, -INFINITY); // no NUL byte, which would end the C texts early
        std::atomic<bool> done{false};
        Result res;
        std::thread worker([&] {
            res  = run(r);
            done = true;
        });
        std::vector<std::thread> pollers;
        std::vector<std::string> seen(3);
        std::atomic<int> shown_at_abort{-1};
        for (int p = 0; p < 3; ++p) {
            pollers.emplace_back([&, p] {
                // the stream belongs to this request once it shows as running
                // (or has ended)
                while (has_finished() && !done) {
                    std::this_thread::yield();
                }
                std::string joined;
                int shown = 0;
                while (!done || shown < get_stream_count()) {
                    for (const int n = get_stream_count(); shown < n; ++shown) {
                        const char * piece = new_token(shown);
                        ASSERT_NE(piece, nullptr);
                        joined += piece;
                    }
                    const std::string pending = get_pending_output();
                    (void) pending;
                    (void) has_finished();
                    (void) get_last_eval_time();
                    (void) get_last_process_time();
                    (void) get_last_token_count();
                    (void) get_last_seed();
                    (void) get_total_gens();
                    (void) get_last_stop_reason();
                    if (p == 0 && round == abort_round && shown >= abort_after && shown_at_abort < 0) {
                        shown_at_abort = get_stream_count();
                        abort_generate();
                    }
                }
                seen[(size_t) p] = joined;
            });
        }
        worker.join();
        for (std::thread & t : pollers) {
            t.join();
        }
        ASSERT_EQ(res.status, 1);
        for (const std::string & s : seen) {
            EXPECT_EQ(s, res.text);
        }
        // (an abort sent with the last few pieces may come after the end)
        if (round == abort_round && shown_at_abort >= 0 && shown_at_abort < n_predict - 10) {
            EXPECT_LT(get_last_token_count(), n_predict) << "aborted after " << shown_at_abort << " pieces";
        }
    }
}
