// SPDX-License-Identifier: MIT
// Exceptions thrown inside the engine during a run. This binary replaces
// the global operator new, which only the engine calls (the library and
// yyjson use malloc), and makes the Nth allocation of a run throw.
#include "support.h"

#include "quelt_live.h"

#include <atomic>
#include <new>

namespace {

std::atomic<long> g_fail_at{0};  // 0: fail nothing
std::atomic<long> g_count{0};

void *allocate(size_t n) {
    long at = g_fail_at.load(std::memory_order_acquire);
    if (at && g_count.fetch_add(1, std::memory_order_relaxed) + 1 == at) throw std::bad_alloc();
    void *p = malloc(n ? n : 1);
    if (!p) throw std::bad_alloc();
    return p;
}

}  // namespace

void *operator new(size_t n) { return allocate(n); }
void *operator new[](size_t n) { return allocate(n); }
void operator delete(void *p) noexcept { free(p); }
void operator delete[](void *p) noexcept { free(p); }
void operator delete(void *p, size_t) noexcept { free(p); }
void operator delete[](void *p, size_t) noexcept { free(p); }

namespace {

// For N = 1, 2, ... the Nth allocation inside a run throws, until a run
// makes fewer. Each failed run answers with the stage's message and the
// process goes on. Where the exception left the engine, the model is out of
// use and the next request gets the no-model error; where the engine caught
// it itself and reported a failure, the model still answers.
TEST(EngineFault, AThrowingRunLeavesNoModelBehind) {
    REQUIRE_FILE(model_v6());
    REQUIRE_FILE(jfk_wav());
    std::vector<float> pcm = read_pcm16_samples(jfk_wav());
    pcm.resize(16000 * 3);
    ASSERT_EQ(quelt_load(model_v6().c_str()), 0);
    const std::string reference = take(quelt_segments_pcm(pcm.data(), (int)pcm.size()));
    ASSERT_NE(reference.find("t0_ms"), std::string::npos);
    const std::string detect = error_doc("whisper_vad_detect_speech failed");
    const std::string extract = error_doc("whisper_vad_segments_from_probs failed");

    int failed_runs = 0, models_dropped = 0, extract_failures = 0;
    for (long n = 1;; n++) {
        SCOPED_TRACE("allocation " + std::to_string(n));
        ASSERT_EQ(quelt_load(model_v6().c_str()), 0);
        g_count = 0;
        g_fail_at.store(n, std::memory_order_release);
        char *raw = quelt_segments_pcm(pcm.data(), (int)pcm.size());
        g_fail_at.store(0, std::memory_order_release);
        std::string doc = take(raw);
        if (g_count < n) {
            EXPECT_EQ(doc, reference);  // a clean run: every allocation was tried
            break;
        }
        failed_runs++;
        extract_failures += doc == extract;
        EXPECT_TRUE(doc == detect || doc == extract) << doc;
        EXPECT_EQ(quelt_last_error(), doc.substr(10, doc.size() - 12));
        std::string next = take(quelt_segments_pcm(pcm.data(), (int)pcm.size()));
        models_dropped += next == error_doc(k_no_model);
        EXPECT_TRUE(next == error_doc(k_no_model) || next == reference) << next;
        ASSERT_LT(n, 100000);
    }
    EXPECT_GT(failed_runs, 0);
    EXPECT_GT(models_dropped, 0);
    EXPECT_GT(extract_failures, 0);
    // A model loaded after all that works as before.
    ASSERT_EQ(quelt_load(model_v6().c_str()), 0);
    EXPECT_EQ(take(quelt_segments_pcm(pcm.data(), (int)pcm.size())), reference);
    quelt_unload();
}

// A live stream whose push throws inside the engine, at each allocation in
// turn: the push answers an error, the stream refuses more, and it closes
// (ASan counts what it would leak).
TEST(EngineFault, AFailedStreamStaysSafeToClose) {
    REQUIRE_FILE(model_v6());
    REQUIRE_FILE(jfk_wav());
    std::vector<float> pcm = read_pcm16_samples(jfk_wav());
    pcm.resize(16000 * 2);
    int failed = 0;
    for (long n = 1;; n++) {
        SCOPED_TRACE("allocation " + std::to_string(n));
        quelt_live *s = quelt_live_open(model_v6().c_str(), "{\"pad_ms\":50}", nullptr);
        ASSERT_TRUE(s);
        g_count = 0;
        std::string doc;
        for (size_t at = 0; at < pcm.size() && doc.rfind("{\"error\":", 0) != 0; at += 4096) {
            g_fail_at.store(n, std::memory_order_release);
            char *raw = quelt_live_push(s, pcm.data() + at, std::min<size_t>(4096, pcm.size() - at));
            g_fail_at.store(0, std::memory_order_release);  // only the stream's own allocations count
            doc = take(raw);
        }
        if (g_count < n) {
            quelt_live_close(s);
            break;
        }
        failed++;
        EXPECT_TRUE(doc == error_doc("whisper_vad_detect_speech failed") || doc == error_doc("out of memory")) << doc;
        EXPECT_EQ(take(quelt_live_push(s, pcm.data(), 10)), error_doc("the stream has failed; close it"));
        EXPECT_EQ(take(quelt_live_finish(s)), error_doc("the stream has failed; close it"));
        quelt_live_close(s);
        ASSERT_LT(n, 100000);
    }
    EXPECT_GT(failed, 0);
}

}  // namespace
