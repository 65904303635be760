// SPDX-License-Identifier: MIT
// The live companion: its rule against the engine's own on random
// probabilities, its final segments against quelt_segments_pcm for every way
// of cutting real speech into pushes, when its events come, and bad input.
#include "support.h"

#include "live_rule.h"
#include "quelt_live.h"
#include "settings.h"
#include "settings_cases.h"

#include <whisper.h>
#include <yyjson.h>

#include <random>
#include <thread>

namespace {

struct stream_answer {
    std::string segments;  // the final segments, as a result document
    struct timed {
        live_event event;
        int64_t at_ms;  // the stream's length when the event came
    };
    std::vector<timed> events;
};

// Parses {"events":[...]} into events; the test's own small reader.
std::vector<live_event> parse_events(const std::string &doc) {
    std::vector<live_event> out;
    EXPECT_EQ(doc.rfind("{\"events\":[", 0), 0u) << doc;
    for (size_t at = 0; (at = doc.find('{', at + 1)) != std::string::npos;) {
        long long a = 0, b = 0;
        if (sscanf(doc.c_str() + at, "{\"start_ms\":%lld}", &a) == 1) out.push_back({true, a, 0});
        else if (sscanf(doc.c_str() + at, "{\"t0_ms\":%lld,\"t1_ms\":%lld}", &a, &b) == 2) out.push_back({false, a, b});
        else ADD_FAILURE() << doc;
    }
    return out;
}

segment_list parse_segments_doc(const std::string &doc) {
    segment_list out;
    EXPECT_EQ(doc.rfind("{\"segments\":[", 0), 0u) << doc;
    for (size_t at = 0; (at = doc.find("{\"t0_ms\"", at + 1)) != std::string::npos;) {
        long long a = 0, b = 0;
        EXPECT_EQ(sscanf(doc.c_str() + at, "{\"t0_ms\":%lld,\"t1_ms\":%lld}", &a, &b), 2) << doc;
        out.push_back({a, b});
    }
    return out;
}

// Feeds samples to an open stream in pushes of the sizes that next_size
// gives, and closes it.
template <class Sizes>
stream_answer stream_into(quelt_live *s, const std::vector<float> &pcm, Sizes next_size) {
    stream_answer r;
    segment_list segs;
    auto take_events = [&](char *doc, size_t at) {
        for (const live_event &e : parse_events(take(doc))) {
            r.events.push_back({e, (int64_t)(at * 1000 / 16000)});
            if (!e.is_start) segs.push_back({e.t0_ms, e.t1_ms});
        }
    };
    for (size_t at = 0; at < pcm.size();) {
        size_t n = std::min(next_size(), pcm.size() - at);
        take_events(quelt_live_push(s, pcm.data() + at, n), at + n);
        at += n;
    }
    take_events(quelt_live_finish(s), pcm.size());
    quelt_live_close(s);
    r.segments = segments_doc(segs);
    return r;
}

quelt_live *open_stream(const char *settings = nullptr, const std::string &model = model_v6()) {
    char *error = nullptr;
    quelt_live *s = quelt_live_open(model.c_str(), settings, &error);
    EXPECT_TRUE(s) << (error ? error : "");
    free(error);
    return s;
}

template <class Sizes>
stream_answer stream(const std::vector<float> &pcm, Sizes next_size, const char *settings = nullptr) {
    quelt_live *s = open_stream(settings);
    return s ? stream_into(s, pcm, next_size) : stream_answer{};
}

std::string batch(const std::vector<float> &pcm) {
    return take(quelt_segments_pcm(pcm.data(), (int)pcm.size()));
}

class Live : public ModelLoaded {};

// Speech with gaps of every length around the merge and silence limits,
// from the sample recording.
std::vector<float> gapped_speech() {
    std::vector<float> jfk = read_pcm16_samples(jfk_wav()), out;
    const int gaps_ms[] = {50, 120, 190, 210, 400, 1500};
    for (int gap : gaps_ms) {
        out.insert(out.end(), jfk.begin(), jfk.begin() + 16000 * 3);
        out.insert(out.end(), (size_t)(16 * gap), 0.0f);
    }
    out.insert(out.end(), jfk.begin(), jfk.end());
    return out;
}

TEST_F(Live, FinalSegmentsAreTheLibrarysForAnyPushes) {
    REQUIRE_FILE(jfk_wav());
    std::vector<float> jfk = read_pcm16_samples(jfk_wav());
    std::vector<std::vector<float>> recordings = {jfk, gapped_speech()};
    // Cut mid-speech and mid-window, and a recording of less than a window.
    recordings.push_back(std::vector<float>(jfk.begin(), jfk.begin() + 16000 * 5 + 77));
    recordings.push_back(std::vector<float>(jfk.begin(), jfk.begin() + 300));
    // Samples that are no number go to the engine as they are, in a stream as in one call.
    std::vector<float> odd = jfk;
    odd[16000 * 3] = std::nanf("");
    odd[16000 * 6 + 5] = INFINITY;
    recordings.push_back(odd);
    std::mt19937 random(7);
    for (const std::vector<float> &pcm : recordings) {
        const std::string expected = batch(pcm);
        ASSERT_EQ(expected.rfind("{\"segments\":", 0), 0u);
        for (size_t size : {1, 160, 320, 511, 512, 4096}) {
            SCOPED_TRACE("pushes of " + std::to_string(size) + " of " + std::to_string(pcm.size()));
            if (size == 1 && pcm.size() > 16000 * 12) continue;  // the long one in single samples takes long
            EXPECT_EQ(stream(pcm, [&] { return size; }).segments, expected);
        }
        SCOPED_TRACE("random pushes of " + std::to_string(pcm.size()));
        EXPECT_EQ(stream(pcm, [&] { return (size_t)(random() % 3000); }).segments, expected);
        EXPECT_EQ(stream(pcm, [&] { return pcm.size(); }).segments, expected);
    }
}

// At any threshold the stream's segments are the engine's own over the whole
// recording, with the engine's exit threshold, 0.15 below.
TEST_F(Live, ThresholdsAreTheEnginesOwn) {
    REQUIRE_FILE(jfk_wav());
    whisper_vad_context_params params = whisper_vad_default_context_params();
    params.n_threads = 1;
    whisper_vad_context *vctx = whisper_vad_init_from_file_with_params(model_v6().c_str(), params);
    ASSERT_TRUE(vctx);
    std::mt19937 random(5);
    for (const std::vector<float> &pcm : {read_pcm16_samples(jfk_wav()), gapped_speech()}) {
        ASSERT_TRUE(whisper_vad_detect_speech(vctx, pcm.data(), (int)pcm.size()));
        for (float p : {0.2f, 0.35f, 0.65f, 0.85f}) {
            whisper_vad_params vp = whisper_vad_default_params();
            vp.threshold = p;
            whisper_vad_segments *segs = whisper_vad_segments_from_probs(vctx, vp);
            ASSERT_TRUE(segs);
            segment_list expected;
            for (int i = 0; i < whisper_vad_segments_n_segments(segs); i++) {
                const int64_t t0 = (int64_t)fmaf(whisper_vad_segments_get_segment_t0(segs, i), 10.0f, 0.5f);
                const int64_t t1 = (int64_t)fmaf(whisper_vad_segments_get_segment_t1(segs, i), 10.0f, 0.5f);
                expected.push_back({t0, std::max(t0, t1)});
            }
            whisper_vad_free_segments(segs);
            const std::string settings = "{\"threshold\":" + std::to_string(p) + "}";
            SCOPED_TRACE(settings);
            EXPECT_EQ(stream(pcm, [&] { return (size_t)(random() % 3000); }, settings.c_str()).segments,
                      segments_doc(expected));
        }
    }
    whisper_vad_free(vctx);
}

// The settings of the shared table of cases, as JSON texts and as the
// hosts' rule reads them.
std::vector<std::pair<std::string, Settings>> settings_table() {
    std::vector<std::pair<std::string, Settings>> out;
    yyjson_doc *doc = yyjson_read_file(QUELT_SETTINGS_CASES, 0, nullptr, nullptr);
    EXPECT_TRUE(doc);
    size_t i, max;
    yyjson_val *c;
    yyjson_arr_foreach(yyjson_obj_get(yyjson_doc_get_root(doc), "cases"), i, max, c) {
        yyjson_val *set = yyjson_obj_get(c, "settings");
        const Settings s = settings_of(set);
        char *text = yyjson_val_write(set, 0, nullptr);
        bool seen = false;
        for (const auto &o : out) seen = seen || o.first == text;
        if (!seen) out.emplace_back(text, s);
        free(text);
    }
    yyjson_doc_free(doc);
    return out;
}

segment_list with_settings(const std::vector<float> &pcm, const Settings &settings) {
    std::vector<Segment> segs;
    for (auto [t0, t1] : parse_segments_doc(batch(pcm))) segs.push_back({t0, t1});
    segment_list out;
    for (const Segment &x : apply_settings(segs, settings, duration_ms((double)pcm.size() / 16000.0),
                                           frame_energy(pcm.data(), pcm.size())))
        out.push_back({x.t0_ms, x.t1_ms});
    return out;
}

// Stated limits that the recordings reach: short gaps, long speech.
std::vector<std::pair<std::string, Settings>> settings_that_bite() {
    std::vector<std::pair<std::string, Settings>> out = settings_table();
    Settings a, b;
    a.min_silence_ms = 300, a.pad_ms = 150, a.max_speech_s = 2;
    b.min_speech_ms = 2500, b.pad_ms = 400, b.max_speech_s = 3.5;
    out.emplace_back("{\"min_silence_ms\":300,\"pad_ms\":150,\"max_speech_s\":2}", a);
    out.emplace_back("{\"min_speech_ms\":2500,\"pad_ms\":400,\"max_speech_s\":3.5}", b);
    return out;
}

TEST_F(Live, FinalSegmentsWithSettingsAreTheHostsRuleForAnyPushes) {
    REQUIRE_FILE(jfk_wav());
    std::vector<float> jfk = read_pcm16_samples(jfk_wav());
    std::vector<std::vector<float>> recordings = {gapped_speech(), std::vector<float>(jfk.begin(), jfk.begin() + 16000 * 7 + 77)};
    std::mt19937 random(5);
    for (const auto &[text, settings] : settings_that_bite()) {
        for (const std::vector<float> &pcm : recordings) {
            const std::string expected = segments_doc(with_settings(pcm, settings));
            for (size_t size : {160, 511, 4096}) {
                SCOPED_TRACE(text + ", pushes of " + std::to_string(size) + " of " + std::to_string(pcm.size()));
                EXPECT_EQ(stream(pcm, [&] { return size; }, text.c_str()).segments, expected);
            }
            SCOPED_TRACE(text + ", random pushes and one push");
            EXPECT_EQ(stream(pcm, [&] { return (size_t)(random() % 5000); }, text.c_str()).segments, expected);
            EXPECT_EQ(stream(pcm, [&] { return pcm.size(); }, text.c_str()).segments, expected);
        }
    }
}

// Each event comes as soon as the rule makes it certain: a start about the
// minimum speech and a window after the speech began, a segment about
// 200 ms and a window after its end; the settings add to both. A piece of a
// split segment comes within that bound of the moment the audio passes its
// limit, and the next piece's start with it.
TEST_F(Live, EventsComeWithinTheirBound) {
    REQUIRE_FILE(jfk_wav());
    const std::vector<float> pcm = gapped_speech();
    std::vector<std::pair<std::string, Settings>> cases = {{"", Settings()}};
    for (const auto &c : settings_that_bite()) cases.push_back(c);
    for (const auto &[text, settings] : cases) {
        const int64_t pad = settings.pad_ms, start_bound = pad + std::max<int64_t>(settings.min_speech_ms, 280) + 64,
                      end_bound = std::max({int64_t(232), settings.min_silence_ms + 72, 2 * pad + 72}) - pad,
                      limit = duration_ms(settings.max_speech_s);
        // The segments that the pieces are cut from: a piece ends within one.
        Settings whole = settings;
        whole.max_speech_s = 0;
        const segment_list unsplit = with_settings(pcm, whole);
        auto cut_short = [&](const live_event &e) {
            for (auto [t0, t1] : unsplit)
                if (t0 <= e.t0_ms && e.t1_ms < t1) return true;
            return false;
        };
        for (size_t size : {160, 512, 4096}) {
            SCOPED_TRACE((text.empty() ? "no settings" : text) + ", pushes of " + std::to_string(size));
            const int64_t push_ms = (int64_t)size * 1000 / 16000;
            stream_answer r = stream(pcm, [&] { return size; }, text.empty() ? nullptr : text.c_str());
            const int64_t end_ms = (int64_t)pcm.size() * 1000 / 16000;
            bool started = false;
            for (size_t i = 0; i < r.events.size(); i++) {
                const stream_answer::timed &t = r.events[i];
                if (t.event.is_start) {
                    EXPECT_FALSE(started) << "two starts before a segment";
                    started = true;
                    const stream_answer::timed *before = i > 0 ? &r.events[i - 1] : nullptr;
                    if (before && !before->event.is_start && cut_short(before->event)) {
                        EXPECT_EQ(t.event.t0_ms, before->event.t1_ms) << "the next piece";
                        EXPECT_EQ(t.at_ms, before->at_ms) << "the next piece's start comes with the piece before";
                    } else {
                        EXPECT_LE(t.at_ms - t.event.t0_ms, start_bound + push_ms) << t.event.t0_ms;
                    }
                    continue;
                }
                EXPECT_TRUE(started) << "a segment without its start";
                started = false;
                if (t.at_ms < end_ms) {
                    const int64_t certain = cut_short(t.event) ? t.event.t0_ms + limit : t.event.t1_ms;
                    EXPECT_LE(t.at_ms - certain, end_bound + push_ms) << t.event.t0_ms << "-" << t.event.t1_ms;
                }
            }
            EXPECT_FALSE(started) << "a start without its segment";
        }
    }
}

// Talk joined across every pause by a long minimum silence: the stream
// gives its pieces as the audio passes their limits, not at the end, and
// the settings hold the energies of about one limit, however long it runs.
TEST_F(Live, ContinuousTalkComesInPiecesAsItGoes) {
    REQUIRE_FILE(jfk_wav());
    const std::vector<float> jfk = read_pcm16_samples(jfk_wav());
    // The sample recording five times over; and its speech with pauses
    // shorter than the engine's merge gap, which the engine joins itself.
    std::vector<float> talk, paused;
    for (int i = 0; i < 5; i++) talk.insert(talk.end(), jfk.begin(), jfk.end());
    for (int i = 0; i < 3; i++)
        for (auto [t0, t1] : {std::pair<int, int>{320, 2270}, {3270, 4410}, {5380, 7680}, {8160, 10620}}) {
            paused.insert(paused.end(), jfk.begin() + t0 * 16, jfk.begin() + t1 * 16);
            paused.insert(paused.end(), 160 * 16, 0.0f);
        }
    const struct {
        const char *name;
        const std::vector<float> &pcm;
        int limit_s;
    } cases[] = {{"talk", talk, 5}, {"short pauses", paused, 1}};
    for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<float> &pcm = c.pcm;
    const std::string text = "{\"min_silence_ms\":1500,\"max_speech_s\":" + std::to_string(c.limit_s) + "}";
    Settings settings;
    settings.min_silence_ms = 1500;
    settings.max_speech_s = c.limit_s;
    // The bound of a segment's end, and a push.
    const int64_t limit = c.limit_s * 1000, end_bound = 1500 + 72 + 20, end_ms = (int64_t)pcm.size() * 1000 / 16000;
    ASSERT_EQ(with_settings(pcm, Settings{1500, 0, 0, 0}).size(), 1u) << "one segment of talk";

    stream_answer r = stream(pcm, [] { return (size_t)320; }, text.c_str());
    EXPECT_EQ(r.segments, segments_doc(with_settings(pcm, settings)));
    int before_the_end = 0;
    for (const stream_answer::timed &t : r.events) {
        if (t.event.is_start) continue;
        EXPECT_LE(t.event.t1_ms - t.event.t0_ms, limit);
        if (t.at_ms < end_ms) {
            before_the_end++;
            EXPECT_LE(t.at_ms - (t.event.t0_ms + limit), end_bound) << t.event.t0_ms;
        }
    }
    EXPECT_GE(before_the_end, end_ms / limit - 1);

    // The same rules as the stream runs them, on the engine's probabilities,
    // window by window: the energies the settings hold.
    whisper_vad_context_params params = whisper_vad_default_context_params();
    params.n_threads = 1;
    whisper_vad_context *vctx = whisper_vad_init_from_file_with_params(model_v6().c_str(), params);
    ASSERT_TRUE(vctx);
    ASSERT_TRUE(whisper_vad_detect_speech(vctx, pcm.data(), (int)pcm.size()));
    const int n = whisper_vad_n_probs(vctx);
    const float *probs = whisper_vad_probs(vctx);
    speech_rule rule;
    settings_rule rules(settings);
    std::vector<live_event> segments, events;
    rule.out = &segments;
    rules.out = &events;
    size_t most_held = 0;
    for (int i = 0; i < n && (size_t)i * 512 < pcm.size(); i++) {
        rules.samples(pcm.data() + (size_t)i * 512, std::min<size_t>(512, pcm.size() - (size_t)i * 512));
        rule.probability(probs[i]);
        rule.settle();
        for (const live_event &e : segments) rules.segment(e.t0_ms, e.t1_ms);
        segments.clear();
        rules.known_audio(duration_ms((double)(i + 1) * 512 / 16000.0));
        rules.settle(rule.ahead());
        most_held = std::max(most_held, rules.held_frames());
    }
    whisper_vad_free(vctx);
    EXPECT_LE(most_held, (size_t)((limit + end_bound) / 32 + 2)) << "of " << end_ms / 32 << " frames";
    }
}

// The rule against the engine's own, on probabilities that cross its
// thresholds in every pattern: with the engine's defaults (no maximum
// speech length), and with maxima that cut the longer runs of speech, under
// silences long enough to end speech and longer ones that only mark where a
// cut may fall.
TEST(LiveRule, SegmentsAreTheEnginesOnRandomProbabilities) {
    REQUIRE_FILE(model_v6());
    whisper_vad_context_params params = whisper_vad_default_context_params();
    params.n_threads = 1;
    ASSERT_EQ(quelt_load(model_v6().c_str()), 0);  // loads the backends
    quelt_unload();
    whisper_log_set([](enum ggml_log_level, const char *, void *) {}, nullptr);
    whisper_vad_context *vctx = whisper_vad_init_from_file_with_params(model_v6().c_str(), params);
    ASSERT_TRUE(vctx);
    struct rule_case {
        float max_speech_s;  // 0: the engine's default, none
        int min_silence_ms;
        int rounds;
    } cases[] = {
        {0, 100, 300},
        // The engine takes whole seconds, so 0.8 s is no maximum and 1.5 s is 1 s.
        {0.8f, 100, 50}, {1, 100, 50}, {1.5f, 100, 50}, {2, 100, 50}, {3, 100, 50}, {4, 100, 50},
        {1, 300, 60}, {2, 300, 60}, {2, 600, 60}, {3, 1000, 60},
    };
    // The rule's segments, with the engine's parameters as it derives them:
    // the maximum in whole seconds, less a window and the padding on both
    // sides, none when that leaves nothing. Counts the cuts at the maximum:
    // at a silence long enough to mark one, and in the middle of speech.
    auto rule_segments = [](const std::vector<float> &probs, const rule_case &c, int cuts[2]) {
        std::vector<live_event> events;
        speech_rule rule;
        rule.out = &events;
        rule.min_silence = 16000 * c.min_silence_ms / 1000;
        const int64_t max_speech = 16000 * (int64_t)c.max_speech_s - rule.window - 2 * rule.pad;
        if (c.max_speech_s > 0 && max_speech >= 0) rule.max_speech = max_speech;
        for (float p : probs) {
            if (rule.in_speech && rule.position() - rule.speech_start > rule.max_speech) cuts[rule.prev_end ? 0 : 1]++;
            rule.probability(p);
            rule.settle();
        }
        rule.finish();
        segment_list got;
        for (const live_event &e : events)
            if (!e.is_start) got.push_back({e.t0_ms, e.t1_ms});
        return segments_doc(got);
    };
    std::mt19937 random(11);
    for (const rule_case &c : cases) {
        SCOPED_TRACE("max_speech_s " + std::to_string(c.max_speech_s) + ", min_silence_ms " + std::to_string(c.min_silence_ms));
        int cuts[2] = {0, 0};
        for (int round = 0; round < c.rounds; round++) {
            // With a maximum, longer and with less silence, so that speech
            // outlasts it.
            const bool with_max = c.max_speech_s > 0;
            const int n = 1 + (int)(random() % (with_max ? 400 : 250));
            std::vector<float> silence((size_t)n * 512, 0.0f);
            ASSERT_TRUE(whisper_vad_detect_speech(vctx, silence.data(), (int)silence.size()));
            ASSERT_EQ(whisper_vad_n_probs(vctx), n);
            // Runs of speech, of silence and of the band between the thresholds.
            float *probs = whisper_vad_probs(vctx);
            const float levels[] = {0.0f, 0.2f, 0.34f, 0.349999994f, 0.35f, 0.4f, 0.49999997f, 0.5f, 0.9f},
                        mostly_speech[] = {0.0f, 0.34f, 0.35f, 0.4f, 0.49999997f, 0.5f, 0.9f, 0.5f, 0.9f, 0.4f};
            for (int i = 0; i < n;) {
                float p = with_max ? mostly_speech[random() % 10] : levels[random() % 9];
                for (int k = 1 + (int)(random() % 12); k > 0 && i < n; k--) probs[i++] = p;
            }
            whisper_vad_params vad = whisper_vad_default_params();
            if (with_max) vad.max_speech_duration_s = c.max_speech_s;
            vad.min_silence_duration_ms = c.min_silence_ms;
            whisper_vad_segments *segs = whisper_vad_segments_from_probs(vctx, vad);
            ASSERT_TRUE(segs);
            segment_list expected;
            for (int i = 0; i < whisper_vad_segments_n_segments(segs); i++)
                expected.push_back({(int64_t)fmaf(whisper_vad_segments_get_segment_t0(segs, i), 10.0f, 0.5f),
                                    (int64_t)fmaf(whisper_vad_segments_get_segment_t1(segs, i), 10.0f, 0.5f)});
            whisper_vad_free_segments(segs);
            for (auto &s : expected) s.second = std::max(s.second, s.first);

            const std::vector<float> p(probs, probs + n);
            ASSERT_EQ(rule_segments(p, c, cuts), segments_doc(expected)) << "round " << round;
        }
        if (c.max_speech_s >= 1) {
            // A silence that marks a cut is longer than 98 ms and shorter
            // than the minimum: none at the default of 100 ms in 32 ms windows.
            EXPECT_GT(cuts[1], 0) << "no cut in the middle of speech";
            if (c.min_silence_ms > 100) {
                EXPECT_GT(cuts[0], 0) << "no cut at a silence";
            }
        } else {
            EXPECT_EQ(cuts[0] + cuts[1], 0);
        }
    }
    whisper_vad_free(vctx);
}

TEST(LiveInput, BadInputGetsAnErrorDocument) {
    REQUIRE_FILE(model_v6());
    const std::string dir = temp_dir();
    write_bytes(dir + "/bad.bin", std::vector<unsigned char>(1000, 'x'));
    auto repeat = [](const std::string &part, int n) {
        std::string out;
        for (int i = 0; i < n; i++) out += part;
        return out;
    };
    const std::string long_key = "{\"" + repeat("\xE2\x80\x94", 30) + "\":1}";
    struct open_case {
        const char *name;
        std::string model;
        const char *settings;
        std::string message;
    } opens[] = {
        {"no model path", "", nullptr, "vad_model_path is NULL or empty"},
        {"a model that fails the checks", dir + "/bad.bin", nullptr, "failed to load VAD model: " + dir + "/bad.bin"},
        {"settings that are not JSON", model_v6(), "{pad", "settings are not JSON"},
        {"settings that are not an object", model_v6(), "[1]", "settings are not a JSON object"},
        {"an unknown setting", model_v6(), "{\"pad\":100}",
         "unknown setting 'pad' (threshold, neg_threshold, min_silence_ms, min_speech_ms, pad_ms or max_speech_s)"},
        // Cut to 64 bytes between characters: 21 three-byte dashes and the first byte of another fit.
        {"a long unknown setting of many-byte characters", model_v6(), long_key.c_str(),
         "unknown setting '" + repeat("\xE2\x80\x94", 21) +
             "' (threshold, neg_threshold, min_silence_ms, min_speech_ms, pad_ms or max_speech_s)"},
        {"a model path that is not UTF-8", dir + "/caf\xE9.bin", nullptr,
         "failed to load VAD model: " + dir + "/caf\\\\xE9.bin"},
        {"a threshold of 1", model_v6(), "{\"threshold\":1}", "threshold takes a probability above 0 and below 1, not 1"},
        {"an exit threshold above the threshold", model_v6(), "{\"threshold\":0.4,\"neg_threshold\":0.45}",
         "neg_threshold 0.45 is above threshold 0.4: speech ends below it, so it cannot be higher"},
        {"a setting out of range", model_v6(), "{\"pad_ms\":10001}", "pad_ms takes whole milliseconds from 0 to 10000, not 10001"},
        {"a negative setting", model_v6(), "{\"min_silence_ms\":-1}",
         "min_silence_ms takes whole milliseconds from 0 to 60000, not -1"},
        {"a fraction of a millisecond", model_v6(), "{\"min_speech_ms\":2.5}",
         "min_speech_ms takes whole milliseconds from 0 to 60000, not 2.5"},
        {"a setting that is not a number", model_v6(), "{\"max_speech_s\":\"5\"}",
         "max_speech_s takes seconds from 1 to 3600 (0 for no limit), not '\\\"5\\\"'"},
        {"a maximum under a second", model_v6(), "{\"max_speech_s\":0.5}",
         "max_speech_s takes seconds from 1 to 3600 (0 for no limit), not 0.5"},
        {"a setting given twice", model_v6(), "{\"pad_ms\":1,\"pad_ms\":2}", "setting 'pad_ms' is given twice"},
    };
    for (const open_case &c : opens) {
        SCOPED_TRACE(c.name);
        char *error = nullptr;
        EXPECT_EQ(quelt_live_open(c.model.c_str(), c.settings, &error), nullptr);
        EXPECT_EQ(take(error), error_doc(c.message));
    }
    EXPECT_EQ(quelt_live_open(nullptr, nullptr, nullptr), nullptr);  // no place for the error: still no crash

    const float nan = std::nanf(""), inf = INFINITY, good[3] = {0, 0.5f, -0.5f};
    EXPECT_EQ(take(quelt_live_push(nullptr, good, 3)), error_doc("stream is NULL"));
    EXPECT_EQ(take(quelt_live_finish(nullptr)), error_doc("stream is NULL"));
    quelt_live_close(nullptr);
    quelt_live *s = quelt_live_open(model_v6().c_str(), "{}", nullptr);
    ASSERT_TRUE(s);
    EXPECT_EQ(take(quelt_live_push(s, nullptr, 5)), error_doc("samples is NULL with n_samples > 0"));
    EXPECT_EQ(take(quelt_live_push(s, nullptr, 0)), "{\"events\":[]}");
    // Samples that are no number go to the engine as they are, as in one call.
    const float odd[3][2] = {{0, nan}, {inf, 0}, {0, -inf}};
    for (const auto &b : odd) EXPECT_EQ(take(quelt_live_push(s, b, 2)), "{\"events\":[]}");
    EXPECT_EQ(take(quelt_live_push(s, good, 3)), "{\"events\":[]}");
    EXPECT_EQ(take(quelt_live_finish(s)), "{\"events\":[]}");
    EXPECT_EQ(take(quelt_live_push(s, good, 3)), error_doc("the stream is finished"));
    EXPECT_EQ(take(quelt_live_finish(s)), error_doc("the stream is finished"));
    quelt_live_close(s);
}

// 64 streams on 8 threads: each its own answer, none waiting for another.
TEST_F(Live, StreamsOnManyThreadsGiveTheirBatchAnswers) {
    REQUIRE_FILE(jfk_wav());
    std::vector<float> jfk = read_pcm16_samples(jfk_wav());
    std::vector<std::vector<float>> inputs;
    for (int i = 0; i < 64; i++) inputs.emplace_back(jfk.begin() + 1601 * (i % 5), jfk.begin() + 16000 * (3 + i % 8) + 31 * i);
    std::vector<std::string> expected, got(inputs.size());
    for (const std::vector<float> &pcm : inputs) expected.push_back(batch(pcm));
    std::vector<std::thread> threads;
    for (size_t t = 0; t < 8; t++)
        threads.emplace_back([&, t] {
            for (size_t i = t; i < inputs.size(); i += 8)
                got[i] = stream(inputs[i], [i] { return (size_t)(100 + 37 * i); }).segments;
        });
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(got, expected);
}

// Streams of one model file share it while it stands unchanged; a file put
// in its place is read again, and the streams that are open keep theirs.
TEST_F(Live, AModelFileIsReadAgainOnceItChanges) {
    REQUIRE_FILE(jfk_wav());
    const std::vector<float> jfk = read_pcm16_samples(jfk_wav());
    const std::string expected = batch(jfk), dir = temp_dir(), path = dir + "/model.bin";
    const auto whole = [] { return (size_t)16000; };
    write_bytes(path, read_bytes(model_v6()));
    quelt_live *first = open_stream(nullptr, path), *second = open_stream(nullptr, path);
    ASSERT_TRUE(first && second);
    write_bytes(dir + "/bad.bin", std::vector<unsigned char>(4096, 'x'));
    ASSERT_EQ(rename((dir + "/bad.bin").c_str(), path.c_str()), 0);
    char *error = nullptr;
    EXPECT_EQ(quelt_live_open(path.c_str(), nullptr, &error), nullptr);
    EXPECT_NE(take(error).find(path), std::string::npos);
    write_bytes(path, read_bytes(model_v6()));
    quelt_live *again = open_stream(nullptr, path);
    ASSERT_TRUE(again);
    for (quelt_live *s : {first, second, again}) EXPECT_EQ(stream_into(s, jfk, whole).segments, expected);
}

}  // namespace
