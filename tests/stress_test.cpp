// SPDX-License-Identifier: MIT
// Sixteen threads making a bounded number of mixed calls: every document
// is the reference for its input or the no-model error, and every thread
// ends with full results of each kind.
#include "support.h"

#include "riff.h"

#include <atomic>
#include <random>
#include <thread>

namespace {

TEST(Stress, SixteenThreadsOfMixedCalls) {
    REQUIRE_FILE(model_v6());
    REQUIRE_FILE(jfk_wav());
    using namespace riff_files;
    std::vector<unsigned char> data = wav_data_bytes(jfk_wav());
    data.resize(16000 * 2 * 5 / 2);  // 2.5 s of speech
    const std::string wav = temp_dir() + "/stress.wav";
    write_bytes(wav, riff({fmt(), riff_files::data(data)}));
    std::vector<float> speech = read_pcm16_samples(wav);
    const std::vector<float> silence(8000, 0.0f);

    ASSERT_EQ(quelt_load(model_v6().c_str()), 0);
    const std::string reference = take(quelt_segments_pcm(speech.data(), (int)speech.size()));
    ASSERT_NE(reference.find("t0_ms"), std::string::npos);
    ASSERT_EQ(take(quelt_segments_file(wav.c_str())), reference);
    const std::string no_model = error_doc(k_no_model);

    // While the threads run, any detection may meet an unloaded model. After
    // its mixed calls each thread loads the model and, once all have, makes
    // one detection of each kind, which must give the full result.
    std::atomic<int> bad{0}, mixing{16};
    std::atomic<int> results[3] = {{0}, {0}, {0}};  // file, buffer, silence
    auto detect = [&](int kind) {
        switch (kind) {
            case 0: return take(quelt_segments_file(wav.c_str()));
            case 1: return take(quelt_segments_pcm(speech.data(), (int)speech.size()));
            default: return take(quelt_segments_pcm(silence.data(), (int)silence.size()));
        }
    };
    const std::string expected[3] = {reference, reference, "{\"segments\":[]}"};
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; t++) {
        threads.emplace_back([&, t] {
            std::mt19937 pick((unsigned)t);
            for (int i = 0; i < 10; i++) {
                int c = (int)(pick() % 7);
                if (c < 3) {
                    std::string doc = detect(c);
                    bad += doc != expected[c] && doc != no_model;
                } else if (c == 3) {
                    bad += quelt_load(model_v6().c_str()) != 0;
                } else if (c == 4) {
                    quelt_unload();
                } else if (c == 5) {
                    bad += take(quelt_segments_pcm(nullptr, 0)) != error_doc("pcm is NULL or n_samples <= 0");
                } else {
                    bad += take(quelt_segments_file("")) != error_doc("wav_path is NULL or empty");
                }
            }
            bad += quelt_load(model_v6().c_str()) != 0;
            mixing--;
            while (mixing > 0) std::this_thread::yield();
            for (int kind = 0; kind < 3; kind++) results[kind] += detect(kind) == expected[kind];
        });
    }
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(bad, 0);
    for (int kind = 0; kind < 3; kind++) EXPECT_EQ(results[kind], 16) << "kind " << kind;
    quelt_unload();
}

}  // namespace
