// SPDX-License-Identifier: MIT
// Sixteen threads making a bounded number of mixed calls: every document
// is the reference for its input or the no-model error, and each kind of
// detection gives real results.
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

    std::atomic<int> bad{0};
    std::atomic<int> results[3] = {{0}, {0}, {0}};  // file, buffer, silence
    auto expect = [&](int kind, const std::string &doc, const std::string &ref) {
        if (doc == ref)
            results[kind]++;
        else if (doc != no_model)
            bad++;
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; t++) {
        threads.emplace_back([&, t] {
            std::mt19937 pick((unsigned)t);
            for (int i = 0; i < 10; i++) {
                // Loads are twice as likely as unloads, so the model is
                // mostly there.
                switch (pick() % 8) {
                    case 0: expect(0, take(quelt_segments_file(wav.c_str())), reference); break;
                    case 1: expect(1, take(quelt_segments_pcm(speech.data(), (int)speech.size())), reference); break;
                    case 2: expect(2, take(quelt_segments_pcm(silence.data(), (int)silence.size())), "{\"segments\":[]}"); break;
                    case 3:
                    case 4: bad += quelt_load(model_v6().c_str()) != 0; break;
                    case 5: quelt_unload(); break;
                    case 6: bad += take(quelt_segments_pcm(nullptr, 0)) != error_doc("pcm is NULL or n_samples <= 0"); break;
                    case 7: bad += take(quelt_segments_file("")) != error_doc("wav_path is NULL or empty"); break;
                }
            }
        });
    }
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(bad, 0);
    for (int kind = 0; kind < 3; kind++) EXPECT_GT(results[kind], 0) << "kind " << kind;
    quelt_unload();
}

}  // namespace
