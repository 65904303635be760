// SPDX-License-Identifier: MIT
// libquelt-core through its C interface, as a host reaches it: the settings'
// checks and messages, models read once, streams fed any way (encodings,
// channels, cut frames, pending events, resets) against the library's own
// answer, each window's probability against the engine's, segment audio
// against the samples, and sources of every kind against one another.
#include "support.h"

#include "quelt_core.h"

#include <whisper.h>

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <random>
#include <thread>

namespace {

// One deleter with an overload for each handle type, so the three aliases below can share it.
// unique_ptr does not call it for a null handle.
struct Closer {
    void operator()(quelt_core_model *m) const { quelt_core_model_close(m); }
    void operator()(quelt_core_stream *s) const { quelt_core_stream_close(s); }
    void operator()(quelt_core_source *s) const { quelt_core_source_close(s); }
};
using Model = std::unique_ptr<quelt_core_model, Closer>;
using Stream = std::unique_ptr<quelt_core_stream, Closer>;
using Source = std::unique_ptr<quelt_core_source, Closer>;

// The error getters return null when there is no error, and a std::string cannot be built from
// null. "(none)" also lets a failed check print what it got.
std::string text(const char *s) { return s ? s : "(none)"; }

quelt_core_settings defaults() {
    quelt_core_settings s;
    quelt_core_settings_default(&s);
    return s;
}

// Everything a stream said, in order.
struct Said {
    segment_list segments;
    std::vector<int64_t> starts;
    std::vector<std::pair<int64_t, float>> probabilities;
    std::vector<std::vector<float>> audio;
    int failures = 0;

    void take(const quelt_core_event *e, int n) {
        // A negative count marks a failed call. It is counted here, and the loop below then makes
        // no turn.
        if (n < 0) failures++;
        for (int i = 0; i < n; i++) {
            if (e[i].type == QUELT_CORE_START) starts.push_back(e[i].t0_ms);
            if (e[i].type == QUELT_CORE_PROBABILITY) probabilities.emplace_back(e[i].t0_ms, e[i].p);
            if (e[i].type == QUELT_CORE_SEGMENT) {
                segments.emplace_back(e[i].t0_ms, e[i].t1_ms);
                // Copies the samples out, so that what was said can be compared after the event
                // buffer has been used again.
                audio.emplace_back(e[i].audio, e[i].audio + e[i].n_audio);
            }
        }
    }
};

// Pushes bytes in pieces of the sizes that next gives, then finishes,
// taking at most room events a call.
template <class Sizes>
Said feed(quelt_core_stream *s, const void *data, size_t n, int encoding, Sizes next, int room = 64) {
    Said said;
    std::vector<quelt_core_event> events((size_t)room);
    const auto *p = static_cast<const unsigned char *>(data);
    // A size of 0 from next is allowed: it makes an empty push and leaves at where it was, so next
    // must give something above 0 sooner or later.
    for (size_t at = 0; at < n;) {
        // Cuts the last piece to what is left: 10 bytes in threes go as 3, 3, 3 and 1. A huge size
        // therefore means one single push.
        const size_t k = std::min(next(), n - at);
        said.take(events.data(), quelt_core_stream_push(s, p + at, k, encoding, events.data(), room));
        // One push can cause more events than room holds. Empty pushes fetch the rest before new
        // audio goes in, so with room at 1 the events come out one by one and in order.
        while (quelt_core_stream_pending(s) > 0)
            said.take(events.data(), quelt_core_stream_push(s, nullptr, 0, encoding, events.data(), room));
        at += k;
    }
    // finish is called again and again: each call hands out up to room events, and 0 says that
    // none are left. A negative count has to break the loop, since it would never become 0.
    for (int got; (got = quelt_core_stream_finish(s, events.data(), room)) != 0;) {
        said.take(events.data(), got);
        if (got < 0) break;
    }
    return said;
}

// The reference answer, from the library's one-call interface. It goes through the library's own
// loaded model, not the fixture's core model, so it suits tests whose fixture builds on
// ModelLoaded.
segment_list library_segments(const std::vector<float> &pcm) {
    segment_list out;
    const std::string doc = take(quelt_segments_pcm(pcm.data(), (int)pcm.size()));
    // Each search starts one past the last hit, so the same segment is not found twice. The loop
    // ends when no further "t0_ms" object turns up.
    for (size_t at = 0; (at = doc.find("{\"t0_ms\"", at + 1)) != std::string::npos;) {
        long long a, b;
        sscanf(doc.c_str() + at, "{\"t0_ms\":%lld,\"t1_ms\":%lld}", &a, &b);
        out.emplace_back(a, b);
    }
    return out;
}

// Holds both sides of the comparison: the base fixture for the library's answer, and a core model
// opened from the same file for the streams. Streams are locals of the tests, so they close before
// the model member does.
class Core : public ModelLoaded {
  protected:
    void SetUp() override {
        ModelLoaded::SetUp();
        REQUIRE_FILE(jfk_wav());
        model.reset(quelt_core_model_open(model_v6().c_str()));
        ASSERT_TRUE(model);
        // A non-null handle does not prove that the model loaded: a failed open also returns one,
        // with the reason in its error.
        ASSERT_EQ(text(quelt_core_model_error(model.get())), "(none)");
        jfk = read_pcm16_samples(jfk_wav());
    }
    // Opens a stream that is expected to work; tests of refusals call quelt_core_stream_open
    // themselves. The default settings are a temporary that lives until this call returns.
    Stream open(int rate, int channels, const quelt_core_settings &s = defaults()) {
        Stream st(quelt_core_stream_open(model.get(), rate, channels, &s));
        EXPECT_TRUE(st && !quelt_core_stream_error(st.get())) << text(quelt_core_stream_error(st.get()));
        return st;
    }
    Model model;
    // The recording as mono floats at 16 kHz: 176000 samples, which is 11 seconds.
    std::vector<float> jfk;
};

}  // namespace

TEST(CoreSettings, OneSetOfChecksWithEachHostsNames) {
    quelt_core_settings s = defaults();
    EXPECT_EQ(s.threshold, 0.5f);
    EXPECT_EQ(quelt_core_settings_check(&s, nullptr, nullptr, 0), 0);
    // Indexed by the setting's number, so the order must follow the QUELT_CORE_ constants. Passing
    // null instead gives the core's own names, such as pad_ms for --pad.
    const char *const cli[QUELT_CORE_N_SETTINGS] = {"--threshold", "--neg-threshold", "--min-silence",
                                                   "--min-speech",  "--pad",           "--max-speech"};
    // The messages show a refused value in two ways. One that reads as a plain number appears
    // bare, as 10001 or 1.5; text that is not taken as a number appears in quotes, as 'nan', '' or
    // ' 5' with its leading space.
    const struct {
        int which;
        const char *text;
        const char *const *names;
        std::string message;  // "" when it is taken
    } cases[] = {
        {QUELT_CORE_THRESHOLD, "0.3", nullptr, ""},
        {QUELT_CORE_THRESHOLD, "1", nullptr, "threshold takes a probability above 0 and below 1, not 1"},
        {QUELT_CORE_THRESHOLD, "0", cli, "--threshold takes a probability above 0 and below 1, not 0"},
        {QUELT_CORE_THRESHOLD, "nan", cli, "--threshold takes a probability above 0 and below 1, not 'nan'"},
        {QUELT_CORE_THRESHOLD, "0x1p-2", nullptr, "threshold takes a probability above 0 and below 1, not '0x1p-2'"},
        {QUELT_CORE_NEG_THRESHOLD, "0", nullptr, ""},
        {QUELT_CORE_PAD_MS, "10001", cli, "--pad takes whole milliseconds from 0 to 10000, not 10001"},
        {QUELT_CORE_PAD_MS, "1.5", cli, "--pad takes whole milliseconds from 0 to 10000, not 1.5"},
        {QUELT_CORE_PAD_MS, "", cli, "--pad takes whole milliseconds from 0 to 10000, not ''"},
        {QUELT_CORE_MIN_SILENCE_MS, "-1", nullptr, "min_silence_ms takes whole milliseconds from 0 to 60000, not -1"},
        {QUELT_CORE_MIN_SPEECH_MS, " 5", nullptr, "min_speech_ms takes whole milliseconds from 0 to 60000, not ' 5'"},
        {QUELT_CORE_MAX_SPEECH_S, "0", nullptr, ""},
        {QUELT_CORE_MAX_SPEECH_S, "0.5", cli, "--max-speech takes seconds from 1 to 3600 (0 for no limit), not 0.5"},
        {QUELT_CORE_MAX_SPEECH_S, "3600.5", nullptr,
         "max_speech_s takes seconds from 1 to 3600 (0 for no limit), not 3600.5"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(quelt_core_setting_name(c.which)) + " " + c.text);
        quelt_core_settings t = defaults();
        // Filled beforehand, so a refusal that wrote no message would fail the comparison.
        char message[256] = "untouched";
        const int r = quelt_core_settings_parse(&t, c.which, c.text, c.names, message, sizeof message);
        EXPECT_EQ(r, c.message.empty() ? 0 : -1);
        if (!c.message.empty()) {
            EXPECT_EQ(std::string(message), c.message);
            // s still holds the defaults at this point. It is changed further down, so this loop
            // has to run first.
            EXPECT_EQ(memcmp(&t, &s, sizeof t), 0) << "a refused value leaves the settings as they were";
        }
    }
    // An exit threshold above the threshold is refused as a whole.
    ASSERT_EQ(quelt_core_settings_set(&s, QUELT_CORE_THRESHOLD, 0.4, nullptr, nullptr, 0), 0);
    // Setting a value checks its own range and not the pair: 0.45 is taken although the threshold
    // is already 0.4. The conflict comes out in quelt_core_settings_check, so a host has to call
    // that once its values are in.
    ASSERT_EQ(quelt_core_settings_set(&s, QUELT_CORE_NEG_THRESHOLD, 0.45, nullptr, nullptr, 0), 0);
    char message[256];
    EXPECT_EQ(quelt_core_settings_check(&s, cli, message, sizeof message), -1);
    EXPECT_EQ(std::string(message), "--neg-threshold 0.45 is above --threshold 0.4: speech ends below it, so it cannot be higher");
    // Messages cut to fit are cut between characters.
    const char *const dashes[QUELT_CORE_N_SETTINGS] = {"\xE2\x80\x94\xE2\x80\x94\xE2\x80\x94", nullptr, nullptr,
                                                      nullptr, nullptr, nullptr};
    // Eight bytes leave seven for text and one for the final NUL. A dash takes three bytes, so two
    // fit in six, and the seventh byte would be the start of a third dash: it is left off.
    char small[8];
    EXPECT_EQ(quelt_core_settings_set(&s, QUELT_CORE_THRESHOLD, 2, dashes, small, sizeof small), -1);
    EXPECT_EQ(std::string(small), "\xE2\x80\x94\xE2\x80\x94");
    EXPECT_EQ(quelt_core_setting_index("pad_ms"), QUELT_CORE_PAD_MS);
    // A name has to match in full, so "pad" does not find pad_ms. A name or number that does not
    // exist gives -1 or null, which a caller must test before using it as an index or a string.
    EXPECT_EQ(quelt_core_setting_index("pad"), -1);
    EXPECT_EQ(quelt_core_setting_name(QUELT_CORE_N_SETTINGS), nullptr);
    EXPECT_EQ(quelt_core_settings_set(nullptr, 0, 0.5, nullptr, nullptr, 0), -1);
}

TEST(CoreModel, ReadOnceAndHeldByItsStreams) {
    REQUIRE_FILE(model_v6());
    const std::string dir = temp_dir(), copy = dir + "/moved.bin";
    write_bytes(copy, read_bytes(model_v6()));
    Model m(quelt_core_model_open(copy.c_str()));
    ASSERT_EQ(text(quelt_core_model_error(m.get())), "(none)");
    ASSERT_EQ(unlink(copy.c_str()), 0);  // read once: its file may go
    // Sharing gives a second handle on the same loaded model, to be closed on its own. The file is
    // already gone by now, so nothing after this could read it again.
    Model shared(quelt_core_model_share(m.get()));
    m.reset();  // the other hold keeps it
    Stream s(quelt_core_stream_open(shared.get(), 16000, 1, nullptr));
    shared.reset();  // the stream holds it
    ASSERT_EQ(text(quelt_core_stream_error(s.get())), "(none)");
    std::vector<float> silence(16000, 0.0f);
    quelt_core_event e[4];
    // The size is in bytes, not samples: 16000 floats are 64000 bytes, one second. Silence starts
    // no segment and probabilities are off by default, so no event comes.
    EXPECT_EQ(quelt_core_stream_push(s.get(), silence.data(), silence.size() * 4, QUELT_CORE_F32LE, e, 4), 0);
    EXPECT_EQ(quelt_core_stream_finish(s.get(), e, 4), 0);

    write_bytes(dir + "/bad.bin", std::vector<unsigned char>(1000, 'x'));
    // Three ways to fail with one message: a file that is no model, a file that is not there, and
    // a name that is not UTF-8.
    for (const std::string &path : {dir + "/bad.bin", dir + "/missing.bin", dir + "/caf\xE9.bin"}) {
        Model bad(quelt_core_model_open(path.c_str()));
        std::string shown = path;
        // In these messages a byte that is not valid UTF-8 is written as four plain characters, a
        // backslash, x, E and 9, so the text stays valid and still tells which byte it was.
        if (shown.find('\xE9') != std::string::npos) shown.replace(shown.find('\xE9'), 1, "\\xE9");
        EXPECT_EQ(text(quelt_core_model_error(bad.get())), "failed to load VAD model: " + shown);
        // A stream opened on a failed model takes over the model's message, so a host may check
        // for errors once, at the stream. Pushes to it are refused.
        Stream st(quelt_core_stream_open(bad.get(), 16000, 1, nullptr));
        EXPECT_EQ(text(quelt_core_stream_error(st.get())), "failed to load VAD model: " + shown);
        EXPECT_EQ(quelt_core_stream_push(st.get(), e, 4, QUELT_CORE_F32LE, e, 4), -1);
    }
}

TEST_F(Core, StreamsOpenOnlyWithWhatTheyCanTake) {
    quelt_core_settings bad = defaults();
    bad.pad_ms = -5;
    const struct {
        quelt_core_model *model;
        int rate, channels;
        const quelt_core_settings *settings;
        std::string message;
    } cases[] = {
        {nullptr, 16000, 1, nullptr, "model is NULL"},
        {model.get(), 999, 1, nullptr, "sample_rate must be from 1000 to 768000 Hz, not 999"},
        {model.get(), 768001, 1, nullptr, "sample_rate must be from 1000 to 768000 Hz, not 768001"},
        {model.get(), 16000, 0, nullptr, "channels must be from 1 to 1024, not 0"},
        {model.get(), 16000, 1, &bad, "pad_ms takes whole milliseconds from 0 to 10000, not -5"},
    };
    char message[128];
    // Names in the host's own spelling, here for the rate and the channel count, in that order.
    const char *const names[2] = {"sampleRate", "channels"};
    EXPECT_EQ(quelt_core_format_check(100, 1, names, message, sizeof message), -1);
    EXPECT_EQ(std::string(message), "sampleRate must be from 1000 to 768000 Hz, not 100");
    EXPECT_EQ(quelt_core_format_check(44100, 2, nullptr, message, sizeof message), 0);
    for (const auto &c : cases) {
        Stream s(quelt_core_stream_open(c.model, c.rate, c.channels, c.settings));
        // A refused open still returns a stream, whose error holds the reason. It has to be closed
        // like a working one.
        ASSERT_TRUE(s);
        EXPECT_EQ(text(quelt_core_stream_error(s.get())), c.message);
        quelt_core_event e[2];
        EXPECT_EQ(quelt_core_stream_push(s.get(), nullptr, 0, QUELT_CORE_F32LE, e, 2), -1);
        EXPECT_EQ(quelt_core_stream_finish(s.get(), e, 2), -1);
        // A reset does not mend a stream that failed to open: it fails too, and the first message
        // stays. Contrast the resets further down, which do clear the error of a refused push.
        EXPECT_EQ(quelt_core_stream_reset(s.get()), -1);
        EXPECT_EQ(text(quelt_core_stream_error(s.get())), c.message);
    }
    Stream s = open(16000, 2);
    quelt_core_event e[2];
    const int16_t frame[2] = {1, 2};
    // A frame of two 16-bit channels is 4 bytes. After 3 of them the stream holds an unfinished
    // frame, which gives no event and is no error.
    EXPECT_EQ(quelt_core_stream_push(s.get(), frame, 3, QUELT_CORE_S16LE, e, 2), 0);  // a frame cut short
    // The held bytes are 16-bit samples, so bytes of another encoding cannot complete the frame. A
    // host has to reset before it changes encoding in the middle of a frame.
    EXPECT_EQ(quelt_core_stream_push(s.get(), frame, 4, QUELT_CORE_F32LE, e, 2), -1);  // goes on in another encoding
    EXPECT_NE(text(quelt_core_stream_error(s.get())).find("another encoding"), std::string::npos);
    EXPECT_EQ(quelt_core_stream_reset(s.get()), 0);
    EXPECT_EQ(quelt_core_stream_error(s.get()), nullptr);
    // 7 is not one of the encodings. The refusal leaves an error, hence the reset before the next
    // check.
    EXPECT_EQ(quelt_core_stream_push(s.get(), frame, 4, 7, e, 2), -1);
    EXPECT_EQ(quelt_core_stream_reset(s.get()), 0);
    // Null with a size above 0 is refused. Null with a size of 0 is the legal empty push that feed
    // uses to fetch waiting events.
    EXPECT_EQ(quelt_core_stream_push(s.get(), nullptr, 4, QUELT_CORE_S16LE, e, 2), -1);
    EXPECT_EQ(quelt_core_stream_push(nullptr, frame, 4, QUELT_CORE_S16LE, e, 2), -1);
    EXPECT_EQ(quelt_core_stream_reset(s.get()), 0);
    // Finishing a stream that was given nothing is no error and has no events. It still counts as
    // finished, so the push after it is refused until a reset.
    EXPECT_EQ(quelt_core_stream_finish(s.get(), e, 2), 0);
    EXPECT_EQ(quelt_core_stream_push(s.get(), frame, 4, QUELT_CORE_S16LE, e, 2), -1);  // after the finish
    EXPECT_EQ(text(quelt_core_stream_error(s.get())), "the stream is finished");
    EXPECT_EQ(quelt_core_stream_reset(s.get()), 0);
    EXPECT_EQ(quelt_core_stream_push(s.get(), frame, 4, QUELT_CORE_S16LE, e, 2), 0);
}

// However the samples come (either encoding, any cut, interleaved channels
// that mix to the same mono, events taken one at a time, after a reset),
// the final segments are the library's.
TEST_F(Core, StreamsGiveTheLibrarysSegmentsHoweverFed) {
    const segment_list expected = library_segments(jfk);
    // Fixes the count for this recording. Otherwise an empty answer on both sides would pass as
    // agreement.
    ASSERT_EQ(expected.size(), 4u);
    std::vector<int16_t> s16, stereo;
    // Full scale is 32768: 0.5 becomes 16384 and -1 becomes -32768. A sample of +1 would give
    // 32768, one more than int16_t holds, so the floats must stay below 1.
    for (float v : jfk) s16.push_back((int16_t)std::lround(v * 32768));
    // Both channels carry the same sample, so their average is that sample and the mono answer
    // must come out again.
    for (int16_t v : s16) stereo.insert(stereo.end(), {v, v});
    // A fixed seed, so the same cuts come back on each run and a failure can be repeated.
    std::mt19937 random(3);
    Stream mono = open(16000, 1), two = open(16000, 2);
    // Sizes from 0 to 4000 bytes. Empty pushes and odd counts are meant to occur, the latter
    // cutting samples in two.
    const auto rand_size = [&] { return (size_t)(random() % 4001); };
    EXPECT_EQ(feed(mono.get(), jfk.data(), jfk.size() * 4, QUELT_CORE_F32LE, rand_size).segments, expected);
    // feed has finished the stream, and a finished stream refuses more audio. The reset lets the
    // same stream start over, and shows that nothing of the first run leaks into the second.
    ASSERT_EQ(quelt_core_stream_reset(mono.get()), 0);
    EXPECT_EQ(feed(mono.get(), s16.data(), s16.size() * 2, QUELT_CORE_S16LE, rand_size).segments, expected);
    ASSERT_EQ(quelt_core_stream_reset(mono.get()), 0);
    // feed cuts this size to the whole recording, so one push makes all the events and they then
    // leave through a buffer for one.
    Said one = feed(mono.get(), s16.data(), s16.size() * 2, QUELT_CORE_S16LE, [] { return (size_t)1 << 30; }, 1);
    EXPECT_EQ(one.segments, expected) << "one push, one event a call";
    // A start is announced once for each segment, not again when the segment itself comes.
    EXPECT_EQ(one.starts.size(), expected.size());
    // Three bytes are less than the 4-byte stereo frame. Pieces end at bytes 3, 6, 9 and 12, so
    // just one in four ends on a frame's edge and the others cut a frame or a sample.
    EXPECT_EQ(feed(two.get(), stereo.data(), stereo.size() * 2, QUELT_CORE_S16LE, [] { return (size_t)3; }).segments,
              expected);
}

// Each window's probability, as the engine computes it over the whole
// recording; and each segment's samples, as they came.
TEST_F(Core, ProbabilitiesAndAudioAreWhatTheEngineSaw) {
    whisper_vad_context_params params = whisper_vad_default_context_params();
    params.n_threads = 1;
    whisper_vad_context *vctx = whisper_vad_init_from_file_with_params(model_v6().c_str(), params);
    ASSERT_TRUE(vctx);
    // The engine gets the recording in one call here, while the stream below gets it in pieces.
    ASSERT_TRUE(whisper_vad_detect_speech(vctx, jfk.data(), (int)jfk.size()));
    // Copied before the context is freed, since the probabilities belong to it.
    std::vector<float> engine(whisper_vad_probs(vctx), whisper_vad_probs(vctx) + whisper_vad_n_probs(vctx));
    whisper_vad_free(vctx);

    quelt_core_settings s = defaults();
    s.probabilities = s.audio = 1;
    s.pad_ms = 200;  // padding reaches the recording's start and end
    Stream st = open(16000, 1, s);
    std::mt19937 random(9);
    Said said = feed(st.get(), jfk.data(), jfk.size() * 4, QUELT_CORE_F32LE, [&] { return (size_t)(random() % 7000); });
    // Checked first and fatally, because the loop indexes both lists by the engine's count.
    ASSERT_EQ(said.probabilities.size(), engine.size());
    for (size_t i = 0; i < engine.size(); i++) {
        // A window is 512 samples, which is 32 ms at 16 kHz: window 10 starts at 320 ms.
        EXPECT_EQ(said.probabilities[i].first, (int64_t)i * 32);
        // Exact equality on purpose. A stream that lost or repeated state or samples at a cut
        // would drift from the engine, and a tolerance could hide it.
        EXPECT_EQ(said.probabilities[i].second, engine[i]) << i;
    }
    ASSERT_EQ(said.segments.size(), 4u);
    for (size_t i = 0; i < said.segments.size(); i++) {
        // 16 samples a millisecond: a segment that starts at 1500 ms starts at sample 24000.
        const size_t from = (size_t)said.segments[i].first * 16;
        // An end in whole milliseconds may lie past the last sample, so it is held to the
        // recording's length. Without that the iterator below would run out of the vector.
        const size_t to = std::min(jfk.size(), (size_t)said.segments[i].second * 16);
        EXPECT_EQ(said.audio[i], std::vector<float>(jfk.begin() + (ptrdiff_t)from, jfk.begin() + (ptrdiff_t)to)) << i;
    }
}

// A stream of another rate, mixed and resampled by the core, is what a
// source decodes: the two agree, and both come with the resampler's delay.
TEST_F(Core, SourcesOfEveryKindAgree) {
    const std::string dir = temp_dir(), wav = dir + "/st44.wav";
    // Needs sox on the path. Two channels at 44.1 kHz make the core both mix and resample before
    // the engine sees anything.
    ASSERT_EQ(system(("sox '" + jfk_wav() + "' -r 44100 -c 2 '" + wav + "'").c_str()), 0);
    const std::vector<unsigned char> bytes = read_bytes(wav);
    auto segments_of = [&](quelt_core_source *src) {
        Said said;
        // The stream takes the source's own rate and channel count, so the conversion is left to
        // the stream. Null settings stand for the defaults.
        Stream st(quelt_core_stream_open(model.get(), quelt_core_source_rate(src), quelt_core_source_channels(src), nullptr));
        quelt_core_event e[16];
        // The done flag ends the loop, not a count of 0: a call that gives no event does not mean
        // that the source is at its end.
        for (int done = 0; !done;) {
            const int n = quelt_core_source_feed(src, st.get(), e, 16, &done);
            said.take(e, n);
            if (n < 0) break;
        }
        EXPECT_EQ(text(quelt_core_source_error(src)), "(none)");
        return said.segments;
    };
    Source by_path(quelt_core_source_open_path(wav.c_str(), nullptr));
    ASSERT_EQ(quelt_core_source_rate(by_path.get()), 44100);
    ASSERT_EQ(quelt_core_source_channels(by_path.get()), 2);
    // The answer by path is the yardstick for the other kinds of source below, so its own count is
    // checked as well.
    const segment_list expected = segments_of(by_path.get());
    EXPECT_EQ(expected.size(), 4u);
    EXPECT_NEAR(quelt_core_source_seconds(by_path.get()), 11.0, 0.01);

    Source from_bytes(quelt_core_source_open_bytes(bytes.data(), bytes.size(), nullptr));
    EXPECT_EQ(segments_of(from_bytes.get()), expected);

    // The state of the two callbacks. They capture nothing, so that they convert to C function
    // pointers, and reach this through their user pointer.
    struct Cursor {
        const std::vector<unsigned char> *b;
        size_t at = 0;
    } cursor{&bytes};
    auto read = [](void *u, void *buf, size_t n) -> long {
        auto *c = static_cast<Cursor *>(u);
        // At the end of the bytes this makes n 0, and a read of 0 is how the source learns that
        // the data is over.
        n = std::min(n, c->b->size() - c->at);
        memcpy(buf, c->b->data() + c->at, n);
        c->at += n;
        return (long)n;
    };
    auto seek = [](void *u, int64_t off, int whence) -> int64_t {
        auto *c = static_cast<Cursor *>(u);
        // Any whence other than SEEK_SET and SEEK_CUR counts from the end. With 100 bytes and the
        // cursor at 40, an offset of -50 from there gives -10 and is refused with -1, while +80
        // gives 120 and is held to 100.
        const int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? (int64_t)c->at : (int64_t)c->b->size();
        if (base + off < 0) return -1;
        c->at = std::min((size_t)(base + off), c->b->size());
        return (int64_t)c->at;
    };
    Source file_io(quelt_core_source_open_io(read, seek, (int64_t)bytes.size(), &cursor, nullptr));
    EXPECT_EQ(segments_of(file_io.get()), expected);
    // The source before this one left the cursor where it stopped reading. The next has no seek to
    // go back with, so the rewind must happen here.
    cursor.at = 0;
    // No seek and a size of 0: the source must decode going forward, without knowing the length.
    Source stream_io(quelt_core_source_open_io(read, nullptr, 0, &cursor, nullptr));
    EXPECT_EQ(segments_of(stream_io.get()), expected);

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The file is close to 2 MB, far more than a pipe usually holds, so a write from this thread
    // would block before anyone read.
    std::thread writer([&] {
        for (size_t at = 0; at < bytes.size(); at += 3333)
            if (write(fds[1], bytes.data() + at, std::min<size_t>(3333, bytes.size() - at)) < 0) break;
        // Closing the write end is what tells the reader that the data is over. Left open, the
        // source would wait for more.
        close(fds[1]);
    });
    Source piped(quelt_core_source_open_fd(fds[0], nullptr));
    EXPECT_EQ(segments_of(piped.get()), expected);
    writer.join();
    close(fds[0]);

    // A reader that already took the header and some audio from the pipe.
    for (size_t taken : {(size_t)20, (size_t)70000}) {
        ASSERT_EQ(pipe(fds), 0);
        std::thread rest([&] {
            for (size_t at = taken; at < bytes.size(); at += 3333)
                if (write(fds[1], bytes.data() + at, std::min<size_t>(3333, bytes.size() - at)) < 0) break;
            close(fds[1]);
        });
        quelt_core_source_options o;
        quelt_core_source_options_default(&o);
        // The source must take these bytes first and go on with the pipe, which starts at byte
        // number taken. A byte lost or read twice at the join would break the header or shift the
        // audio.
        o.first_bytes = bytes.data();
        o.first_size = taken;
        Source after(quelt_core_source_open_fd(fds[0], &o));
        EXPECT_EQ(segments_of(after.get()), expected) << taken;
        rest.join();
        close(fds[0]);
    }

    // The same frames, read out and pushed as interleaved floats.
    Source again(quelt_core_source_open_path(wav.c_str(), nullptr));
    std::vector<float> frames;
    // Reads count frames while the buffer counts floats: 1000 stereo frames need 2000 floats, and
    // n frames fill 2 * n of them.
    std::vector<float> chunk(2 * 1000);
    for (long n; (n = quelt_core_source_read(again.get(), chunk.data(), 1000, 0)) > 0;)
        frames.insert(frames.end(), chunk.begin(), chunk.begin() + 2 * n);
    Stream st = open(44100, 2);
    EXPECT_GT(quelt_core_stream_delay_ms(st.get()), 0.0);
    // 17640 bytes are 2205 frames of two floats, which is 50 ms at 44.1 kHz.
    EXPECT_EQ(feed(st.get(), frames.data(), frames.size() * 4, QUELT_CORE_F32LE, [] { return (size_t)17640; }).segments,
              expected);
}

TEST(CoreSource, EachFailureSaysWhichAndWhy) {
    const std::string dir = temp_dir();
    write_bytes(dir + "/empty.wav", {});
    write_bytes(dir + "/noise.bin", std::vector<unsigned char>(4000, 'x'));
    // Nothing ever writes to this fifo, so a plain blocking open would hang the test. The source
    // has to see what it is and refuse it.
    mkfifo((dir + "/fifo").c_str(), 0600);
    // A WAV that states a second and holds a tenth of one.
    riff_files::bytes cut = riff_files::riff({riff_files::fmt(), riff_files::data(riff_files::bytes(3200, 0), 32000)});
    write_bytes(dir + "/cut.wav", cut);
    // A sample at 48 kHz: less than one at 16 kHz.
    write_bytes(dir + "/one.wav", riff_files::riff({riff_files::fmt(1, 1, 48000, 16), riff_files::data({0, 1})}));
    const struct {
        std::string path, message;
    } cases[] = {
        {dir + "/missing.wav", "cannot open " + dir + "/missing.wav: No such file or directory"},
        {dir, dir + " is a folder"},
        {dir + "/empty.wav", dir + "/empty.wav is empty"},
        {dir + "/fifo", dir + "/fifo is not a regular file"},
        {dir + "/noise.bin", "cannot decode " + dir + "/noise.bin: "},
        {dir + "/cut.wav", "cannot decode " + dir + "/cut.wav: truncated: 3200 of the 32000 bytes of audio that its header announces"},
        {dir + "/one.wav", "cannot decode " + dir + "/one.wav: no audio in it"},
    };
    for (const auto &c : cases) {
        Source s(quelt_core_source_open_path(c.path.c_str(), nullptr));
        float out[256];
        // Some failures are known at the open and others only while decoding, so the source is
        // read until it stops before its error is asked for. Reading at 16 kHz matters for
        // one.wav, whose single sample then leaves no audio.
        while (quelt_core_source_read(s.get(), out, 256, QUELT_CORE_MONO_16K) > 0) {
        }
        // Compares the beginning only, as the message for noise.bin goes on after the colon with a
        // reason that the table does not fix.
        EXPECT_EQ(text(quelt_core_source_error(s.get())).substr(0, c.message.size()), c.message);
    }
    quelt_core_source_options o;
    quelt_core_source_options_default(&o);
    // The name stands in messages where a path would, as bytes have none.
    o.name = "the upload";
    Source none(quelt_core_source_open_bytes("", 0, &o));
    EXPECT_EQ(text(quelt_core_source_error(none.get())), "the upload is empty");
    // first_bytes is still null from the defaults, so a size without bytes is refused at once, and
    // standard input is not what the error speaks of.
    o.first_size = 10;
    Source no_first(quelt_core_source_open_fd(0, &o));
    EXPECT_EQ(text(quelt_core_source_error(no_first.get())), "first_bytes is NULL with first_size > 0");
    // cut.wav exists, so a missing file is not what fails here. rfind with position 0 tests
    // whether the message starts with this text.
    Source local(quelt_core_source_open_url(("file://" + dir + "/cut.wav").c_str(), nullptr));
    EXPECT_EQ(text(quelt_core_source_error(local.get())).rfind("cannot decode file://", 0), 0u)
        << "a stream never opens local files";
}

// A stream that sends nothing ends as broken after the idle timeout; one
// whose reader is told to stop ends as its end would.
TEST(CoreSource, QuietStreamsEnd) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    quelt_core_source_options o;
    quelt_core_source_options_default(&o);
    // Headerless samples: the format, rate and channels have to be given, since nothing in the
    // data tells them.
    o.raw_format = "s16le";
    o.raw_rate = 16000;
    o.raw_channels = 1;
    o.idle_timeout_s = 0.3;
    const std::vector<int16_t> some(8000, 100);
    // 16000 bytes fit in a pipe of the usual size, so the write returns with no reader yet. The
    // write end stays open, which makes what follows silence and not an end.
    ASSERT_EQ(write(fds[1], some.data(), some.size() * 2), (ssize_t)(some.size() * 2));
    Source s(quelt_core_source_open_fd(fds[0], &o));
    float out[8192];
    long total = 0, n;
    while ((n = quelt_core_source_read(s.get(), out, 8192, 0)) > 0) total += n;
    EXPECT_EQ(n, -1);
    EXPECT_EQ(total, 8000) << "the audio that came comes first";
    // The timeout of 0.3 s appears as 1 s in the message.
    EXPECT_EQ(text(quelt_core_source_error(s.get())), "cannot decode the stream: nothing came for 1 s");

    volatile int stop = 0;
    // With the idle timeout at 0, the flag is what must end the second source, not a wait that ran
    // out.
    o.idle_timeout_s = 0;
    o.stop = &stop;
    // The first source has taken everything out of the pipe, so the second gets just these 8000
    // samples.
    ASSERT_EQ(write(fds[1], some.data(), some.size() * 2), (ssize_t)(some.size() * 2));
    Source t(quelt_core_source_open_fd(fds[0], &o));
    std::thread stopper([&] {
        // Gives the reader time to take the samples and go into its wait, which is where the flag
        // has to reach it.
        usleep(200000);
        // Another thread reads the flag meanwhile, so it is stored atomically. The cast takes off
        // volatile for the builtin.
        __atomic_store_n(const_cast<int *>(&stop), 1, __ATOMIC_RELAXED);
    });
    total = 0;
    while ((n = quelt_core_source_read(t.get(), out, 8192, 0)) > 0) total += n;
    stopper.join();
    // Being stopped counts as a normal end: 0 and no error, where the timeout gave -1 and a
    // message.
    EXPECT_EQ(n, 0);
    EXPECT_EQ(total, 8000);
    EXPECT_EQ(quelt_core_source_error(t.get()), nullptr);
    close(fds[0]);
    close(fds[1]);
}

// A recording whose channels change midway (an MP3 of a mono part and a
// stereo part): mixed to mono it is read whole, as every host reads it;
// read out as interleaved frames it fails where the shape changes, after
// the frames that came.
TEST_F(Core, ChannelsThatChangeMidway) {
    const std::string dir = temp_dir(), mono = dir + "/m.mp3", stereo = dir + "/s.mp3", both = dir + "/ms.mp3";
    const std::string ff = "ffmpeg -loglevel error -y -i '" + jfk_wav() + "' ";
    // Each MP3 frame has a header of its own, so two files put end to end read as one stream whose
    // channel count changes at the joint. Needs ffmpeg on the path.
    ASSERT_EQ(system((ff + "-ac 1 '" + mono + "' && " + ff + "-ac 2 '" + stereo + "' && cat '" + mono + "' '" + stereo +
                      "' > '" + both + "'").c_str()),
              0);
    Source fed(quelt_core_source_open_path(both.c_str(), nullptr));
    Stream st(quelt_core_stream_open(model.get(), quelt_core_source_rate(fed.get()), quelt_core_source_channels(fed.get()),
                                     nullptr));
    quelt_core_event e[16];
    Said said;
    for (int done = 0; !done;) {
        const int n = quelt_core_source_feed(fed.get(), st.get(), e, 16, &done);
        ASSERT_GE(n, 0) << text(quelt_core_source_error(fed.get()));
        said.take(e, n);
    }
    EXPECT_EQ(quelt_core_source_error(fed.get()), nullptr);
    // Twice the recording's four segments. Four would mean that reading stopped at the change of
    // channels.
    EXPECT_EQ(said.segments.size(), 8u) << "both parts";
    EXPECT_NEAR(quelt_core_source_seconds(fed.get()), 22.0, 0.2);  // each part with its codec delay

    Source read(quelt_core_source_open_path(both.c_str(), nullptr));
    // The count is that of the first part, so a host that sizes its buffer by it has room for mono
    // frames only. That is why interleaved reading cannot go on into the stereo part.
    ASSERT_EQ(quelt_core_source_channels(read.get()), 1);
    std::vector<float> out(4096);
    long n, total = 0;
    while ((n = quelt_core_source_read(read.get(), out.data(), out.size(), 0)) > 0) total += n;
    EXPECT_EQ(n, -1);
    // Frames over rate gives seconds: about 11, the length of one part, so the frames before the
    // change are not lost to the error.
    EXPECT_NEAR((double)total / quelt_core_source_rate(read.get()), 11.0, 0.1) << "the mono part came first";
    EXPECT_NE(text(quelt_core_source_error(read.get())).find("its channels change within the stream"), std::string::npos);
}

// After the finish a push is refused, yet the stream stays sound: its
// waiting events are still handed out, and a push of no bytes hands them out.
TEST_F(Core, APushAfterTheFinishIsRefusedAndLosesNothing) {
    quelt_core_settings s = defaults();
    s.probabilities = 1;
    Stream st = open(16000, 1, s);
    quelt_core_event e[1];
    // Room for 0 events: the push takes in all the audio and hands out nothing, so the events pile
    // up for the checks below.
    ASSERT_EQ(quelt_core_stream_push(st.get(), jfk.data(), jfk.size() * 4, QUELT_CORE_F32LE, e, 0), 0);
    ASSERT_EQ(quelt_core_stream_finish(st.get(), e, 1), 1);
    const int waiting = quelt_core_stream_pending(st.get());
    // 176000 samples make about 344 windows of 512, each with a probability event, so well over
    // 300 must be waiting after one was taken.
    ASSERT_GT(waiting, 300);
    EXPECT_EQ(quelt_core_stream_push(st.get(), jfk.data(), 4, QUELT_CORE_F32LE, e, 1), -1);
    EXPECT_EQ(text(quelt_core_stream_error(st.get())), "the stream is finished");
    // An empty push is allowed even after the finish. It hands out one waiting event and clears
    // the error of the refused push.
    EXPECT_EQ(quelt_core_stream_push(st.get(), nullptr, 0, QUELT_CORE_F32LE, e, 1), 1);
    EXPECT_EQ(quelt_core_stream_error(st.get()), nullptr);
    int rest = 0;
    for (int n; (n = quelt_core_stream_finish(st.get(), e, 1)) > 0;) rest += n;
    // One less than waiting, for the event that the empty push took. Any other count would mean
    // that the refused push dropped or added events.
    EXPECT_EQ(rest, waiting - 1);
    EXPECT_EQ(quelt_core_stream_pending(st.get()), 0);
    EXPECT_EQ(quelt_core_stream_push(st.get(), jfk.data(), 4, QUELT_CORE_F32LE, e, 1), -1);
    EXPECT_EQ(quelt_core_stream_finish(st.get(), e, 1), 0);
    EXPECT_EQ(quelt_core_stream_error(st.get()), nullptr) << "a refusal lasts until the next call";
}

// A source's refused calls leave it whole: it reads on to its clean end.
TEST(CoreSource, ARefusedCallHarmsNothing) {
    Source src(quelt_core_source_open_path(jfk_wav().c_str(), nullptr));
    std::vector<float> out(4096);
    // The first read, here with no flags, fixes how this source is read from then on.
    long total = quelt_core_source_read(src.get(), out.data(), out.size(), 0);
    ASSERT_GT(total, 0);
    EXPECT_EQ(quelt_core_source_read(src.get(), out.data(), out.size(), QUELT_CORE_MONO_16K), -1);
    EXPECT_EQ(text(quelt_core_source_error(src.get())), "a source is read one way: with the flags of its first read");
    long n;
    while ((n = quelt_core_source_read(src.get(), out.data(), out.size(), 0)) > 0) total += n;
    EXPECT_EQ(n, 0);
    EXPECT_EQ(quelt_core_source_error(src.get()), nullptr);
    // 11 seconds at 16 kHz. The full count shows that the refused read used up no frames.
    EXPECT_EQ(total, 176000);
}

// A WAV read as a stream stops at its data chunk's end, as a file does,
// even when what follows came with the header's first bytes.
TEST(CoreSource, AStreamedWavEndsWithItsDataChunk) {
    // 3600 bytes of 16-bit mono are 1800 frames. The 464 bytes of the LIST chunk would add 232
    // more if they were taken for audio.
    riff_files::bytes wav = riff_files::riff({riff_files::fmt(), riff_files::data(riff_files::bytes(3600, 1)),
                                              {"LIST", riff_files::bytes(464, 7)}});
    float out[4096];
    auto frames = [&](quelt_core_source *s) {
        long n, total = 0;
        while ((n = quelt_core_source_read(s, out, 4096, 0)) > 0) total += n;
        // A read loop ends alike on 0 and on -1, so the error tells a normal end from a failure.
        EXPECT_EQ(quelt_core_source_error(s), nullptr);
        return total;
    };
    Source file(quelt_core_source_open_bytes(wav.data(), wav.size(), nullptr));
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The whole file is about 4 KB and fits in the pipe, so no writer thread is needed, and the
    // header and the trailing chunk can arrive in one read.
    ASSERT_EQ(write(fds[1], wav.data(), wav.size()), (ssize_t)wav.size());
    close(fds[1]);
    Source piped(quelt_core_source_open_fd(fds[0], nullptr));
    EXPECT_EQ(frames(file.get()), 1800);
    EXPECT_EQ(frames(piped.get()), 1800);
    close(fds[0]);
    char message[256];
    EXPECT_EQ(quelt_core_raw_check("s16le", 48000, 2, message, sizeof message), 0);
    // One message covers a bad format, rate or channel count: it states all the limits and then
    // the three values given. Here the format alone is wrong.
    EXPECT_EQ(quelt_core_raw_check("mp3", 48000, 2, message, sizeof message), -1);
    EXPECT_EQ(std::string(message), "headerless PCM is s16le, s24le, s32le, f32le, f64le or u8, at 1000 to 768000 Hz, "
                                    "with 1 to 64 channels; not mp3 at 48000 Hz with 2");
}
