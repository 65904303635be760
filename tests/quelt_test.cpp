// Library state, error documents, the model's lifecycle and detection over
// sample buffers, checked against the real models and the engine's own tool.
#include "support.h"

#include "internal.h"

#include <atomic>
#include <cmath>
#include <functional>
#include <thread>

namespace {

// Must stay the first test of the binary: it looks at the untouched state.
TEST(State, FreshProcessSaysNoError) { EXPECT_STREQ(quelt_last_error(), "no error"); }

TEST(State, VersionAndFreeNeedNoModel) {
    EXPECT_STREQ(quelt_version(), "1.0.0");
    quelt_free_string(nullptr);
    EXPECT_EQ(quelt_last_error(), quelt_last_error());  // one buffer, not a copy
}

struct escape_case {
    const char *message;
    const char *document;  // nullptr: no document can be written
};

TEST(ErrorDocument, EscapesAndRefusesInvalidUtf8) {
    const escape_case cases[] = {
        {"plain", "{\"error\":\"plain\"}"},
        {"", "{\"error\":\"\"}"},
        {"say \"hi\"", "{\"error\":\"say \\\"hi\\\"\"}"},
        {"C:\\dir", "{\"error\":\"C:\\\\dir\"}"},
        {"a/b\x7F", "{\"error\":\"a/b\x7F\"}"},
        {"\b\t\n\f\r", "{\"error\":\"\\b\\t\\n\\f\\r\"}"},
        {"esc\x1B" "x\x01\x1F", "{\"error\":\"esc\\u001Bx\\u0001\\u001F\"}"},
        {"dash \xE2\x80\x94 and \xF0\x9F\x98\x80", "{\"error\":\"dash \xE2\x80\x94 and \xF0\x9F\x98\x80\"}"},
        {"stray \x80", nullptr},
        {"overlong \xC0\x80", nullptr},
        {"surrogate \xED\xA0\x80", nullptr},
        {"above \xF4\x90\x80\x80", nullptr},
        {"lead \xF5\x80\x80\x80", nullptr},
        {"cut \xE2\x80", nullptr},
        {"latin-1 caf\xE9", nullptr},
    };
    for (const escape_case &c : cases) {
        char *doc = json_result_error(c.message);
        if (c.document)
            EXPECT_EQ(take(doc), c.document) << c.message;
        else
            EXPECT_EQ(doc, nullptr) << c.message;
    }
}

TEST(Lifecycle, ThreadCountIsClamped) {
    const std::pair<int, int> cases[] = {{-1, 4}, {0, 4}, {1, 1}, {2, 2}, {8, 8}, {9, 8}, {16, 8}};
    for (auto [online, threads] : cases) EXPECT_EQ(vad_thread_count(online), threads) << online;
}

const float k_sample = 0.0f;

// Every failure of loading and of sample-buffer requests, each with its
// document and last-error text, with and without a model loaded before.
struct failure_case {
    const char *name;
    std::function<std::string()> call;  // returns the document, or the status
    std::string answer;
    std::string last_error;
    bool model_after;  // whether a model loaded before is still there
};

TEST(Failures, EachGetsItsMessage) {
    REQUIRE_FILE(model_v6());
    const std::string missing = temp_dir() + "/no-such-model.bin";
    const std::string gguf = temp_dir() + "/model.gguf";
    write_bytes(gguf, {'G', 'G', 'U', 'F', 3, 0, 0, 0, 0, 0, 0, 0});
    const std::string load_failed = "failed to load VAD model: ";
    const failure_case cases[] = {
        {"pcm null", [] { return take(quelt_segments_pcm(nullptr, 16000)); },
         error_doc("pcm is NULL or n_samples <= 0"), "pcm is NULL or n_samples <= 0", true},
        {"count zero", [] { return take(quelt_segments_pcm(&k_sample, 0)); },
         error_doc("pcm is NULL or n_samples <= 0"), "pcm is NULL or n_samples <= 0", true},
        {"count negative", [] { return take(quelt_segments_pcm(&k_sample, -5)); },
         error_doc("pcm is NULL or n_samples <= 0"), "pcm is NULL or n_samples <= 0", true},
        {"load null", [] { return std::to_string(quelt_load(nullptr)); }, "-1",
         "vad_model_path is NULL or empty", true},
        {"load empty", [] { return std::to_string(quelt_load("")); }, "-1",
         "vad_model_path is NULL or empty", true},
        {"load missing", [&] { return std::to_string(quelt_load(missing.c_str())); }, "-1",
         load_failed + missing, false},
        {"load directory", [] { return std::to_string(quelt_load("/tmp")); }, "-1",
         load_failed + "/tmp", false},
        {"load gguf", [&] { return std::to_string(quelt_load(gguf.c_str())); }, "-1",
         load_failed + gguf, false},
        {"load a wav", [] { return std::to_string(quelt_load(jfk_wav().c_str())); }, "-1",
         load_failed + jfk_wav(), false},
    };
    for (bool loaded_before : {false, true}) {
        for (const failure_case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (loaded_before ? ", model loaded" : ", no model"));
            if (loaded_before)
                ASSERT_EQ(quelt_load(model_v6().c_str()), 0);
            else
                quelt_unload();
            EXPECT_EQ(c.call(), c.answer);
            EXPECT_EQ(quelt_last_error(), c.last_error);
            std::vector<float> silence(16000, 0.0f);
            std::string after = take(quelt_segments_pcm(silence.data(), (int)silence.size()));
            EXPECT_EQ(after, loaded_before && c.model_after ? "{\"segments\":[]}" : error_doc(k_no_model));
        }
    }
    quelt_unload();
}

TEST(Failures, NoModelDocumentCarriesTheRawDash) {
    quelt_unload();
    std::string doc = take(quelt_segments_pcm(&k_sample, 1));
    EXPECT_EQ(doc, "{\"error\":\"no VAD model loaded \xE2\x80\x94 call quelt_load first\"}");
    EXPECT_EQ(quelt_last_error(), k_no_model);
}

TEST(Failures, LongModelPathIsCutAndSurvived) {
    for (size_t length : {998u, 4000u}) {
        std::string path = "/tmp/" + std::string(length - 5, 'm');
        EXPECT_EQ(quelt_load(path.c_str()), -1);
        std::string expected = ("failed to load VAD model: " + path).substr(0, 1023);
        EXPECT_EQ(quelt_last_error(), expected) << length;
    }
}

// Our reader refuses a model whose last read would run past the end, which
// the engine alone would accept with weights left unread.
TEST(Lifecycle, TruncatedOrPaddedModelIsRefused) {
    REQUIRE_FILE(model_v6());
    std::vector<unsigned char> model = read_bytes(model_v6());
    const std::string path = temp_dir() + "/damaged.bin";
    std::vector<unsigned char> cut(model.begin(), model.end() - 2);
    std::vector<unsigned char> padded = model;
    padded.insert(padded.end(), {0, 0});
    for (const auto &bytes : {cut, padded}) {
        ASSERT_EQ(quelt_load(model_v6().c_str()), 0);
        write_bytes(path, bytes);
        EXPECT_EQ(quelt_load(path.c_str()), -1) << bytes.size();
        EXPECT_EQ(quelt_last_error(), "failed to load VAD model: " + path);
        EXPECT_EQ(take(quelt_segments_pcm(&k_sample, 1)), error_doc(k_no_model));
    }
}

TEST(Lifecycle, UnloadIsHarmlessAndResetsTheError) {
    quelt_unload();
    EXPECT_EQ(quelt_load(""), -1);
    quelt_unload();
    quelt_unload();
    EXPECT_STREQ(quelt_last_error(), "no error");
}

TEST(Segments, DigitalSilenceHasNoSpeech) {
    REQUIRE_FILE(model_v6());
    ASSERT_EQ(quelt_load(model_v6().c_str()), 0);
    EXPECT_STREQ(quelt_last_error(), "no error");
    for (int n : {1, 511, 512, 16000 * 5}) {
        std::vector<float> silence((size_t)n, 0.0f);
        take(quelt_segments_pcm(nullptr, 0));  // leaves an error behind
        EXPECT_EQ(take(quelt_segments_pcm(silence.data(), n)), "{\"segments\":[]}") << n;
        EXPECT_STREQ(quelt_last_error(), "no error");
    }
    quelt_unload();
}

// The real models on a real recording give exactly the segments of the
// engine's own tool, and switching models switches the answer.
TEST(Segments, MatchTheEngineToolForEachModel) {
    REQUIRE_FILE(model_v6());
    REQUIRE_FILE(model_v5());
    REQUIRE_FILE(jfk_wav());
    REQUIRE_TOOL();
    std::vector<float> pcm = read_pcm16_samples(jfk_wav());
    ASSERT_EQ(pcm.size(), 176000u);
    std::vector<std::string> docs;
    for (const std::string &model : {model_v6(), model_v5(), model_v6()}) {
        segment_list expected = oracle_segments(model, jfk_wav());
        ASSERT_GE(expected.size(), 3u) << model;
        ASSERT_EQ(quelt_load(model.c_str()), 0) << model;
        ASSERT_EQ(quelt_load(model.c_str()), 0) << model;  // the same file twice
        std::string doc = take(quelt_segments_pcm(pcm.data(), (int)pcm.size()));
        EXPECT_EQ(doc, segments_doc(expected)) << model;
        EXPECT_STREQ(quelt_last_error(), "no error");
        docs.push_back(doc);
    }
    EXPECT_NE(docs[0], docs[1]);
    EXPECT_EQ(docs[0], docs[2]);
    quelt_unload();
}

// Detections on several threads while another loads and unloads: every
// answer is the complete result or the no-model error.
TEST(Concurrency, DetectionsRaceLoadsAndUnloads) {
    REQUIRE_FILE(model_v6());
    REQUIRE_FILE(jfk_wav());
    std::vector<float> pcm = read_pcm16_samples(jfk_wav());
    ASSERT_EQ(quelt_load(model_v6().c_str()), 0);
    const std::string reference = take(quelt_segments_pcm(pcm.data(), (int)pcm.size()));
    ASSERT_NE(reference.find("t0_ms"), std::string::npos);

    std::atomic<int> results{0}, no_model{0}, wrong{0};
    std::atomic<bool> done{false};
    std::vector<std::thread> workers;
    for (int t = 0; t < 3; t++) {
        workers.emplace_back([&] {
            for (int i = 0; i < 4; i++) {
                std::string doc = take(quelt_segments_pcm(pcm.data(), (int)pcm.size()));
                if (doc == reference)
                    results++;
                else if (doc == error_doc(k_no_model))
                    no_model++;
                else
                    wrong++;
            }
        });
    }
    std::thread switcher([&] {
        for (int i = 0; !done; i++) {
            if (i % 2)
                quelt_unload();
            else
                EXPECT_EQ(quelt_load(model_v6().c_str()), 0);
            std::this_thread::yield();
        }
    });
    for (std::thread &w : workers) w.join();
    done = true;
    switcher.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(results + no_model, 12);
    quelt_unload();
}

}  // namespace
