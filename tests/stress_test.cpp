// Sixteen threads making a bounded number of mixed calls: every document
// is the reference for its input or the no-model error.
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

    std::atomic<int> bad{0}, results{0};
    auto expect = [&](const std::string &doc, const std::string &ref) {
        if (doc == ref)
            results++;
        else if (doc != no_model)
            bad++;
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; t++) {
        threads.emplace_back([&, t] {
            std::mt19937 pick((unsigned)t);
            for (int i = 0; i < 10; i++) {
                switch (pick() % 8) {
                    case 0: expect(take(quelt_segments_file(wav.c_str())), reference); break;
                    case 1: expect(take(quelt_segments_pcm(speech.data(), (int)speech.size())), reference); break;
                    case 2: expect(take(quelt_segments_pcm(silence.data(), (int)silence.size())), "{\"segments\":[]}"); break;
                    case 3: bad += quelt_load(model_v6().c_str()) != 0; break;
                    case 4: quelt_unload(); break;
                    case 5: bad += quelt_last_error() == nullptr; break;
                    case 6: bad += strcmp(quelt_version(), "1.0.0") != 0; break;
                    case 7: bad += take(quelt_segments_file("")) != error_doc("wav_path is NULL or empty"); break;
                }
            }
        });
    }
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(bad, 0);
    EXPECT_GT(results, 0);
    quelt_unload();
}

}  // namespace
