// SPDX-License-Identifier: MIT
// WAV file input: a table of files built in code, each with its exact
// answer, and real recordings whose file answer must equal the answer for
// their samples.
#include "support.h"

#include "internal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

using namespace riff_files;

namespace {

// Checks how WAV files are read, from the bytes on disk to the JSON answer. Most tests build a
// file with the RIFF helpers, store it in the process's temporary folder and compare the whole
// document returned for its path with an exact text, or with the answer for the same samples
// passed from memory. The conversion tests skip the engine and call the reader and the sample
// converters directly, so they need no model. Files stored under the same name replace one
// another, so each must be used before the next is written.
std::string write_temp(const std::string &name, const bytes &content) {
    std::string path = temp_dir() + "/" + name;
    write_bytes(path, content);
    return path;
}

// Goes through take, which frees the document and turns a null one into "(null)"; tests that
// expect null call the library directly.
std::string segments_of_file(const std::string &path) { return take(quelt_segments_file(path.c_str())); }

std::string segments_of(const std::vector<float> &pcm) {
    return take(quelt_segments_pcm(pcm.data(), (int)pcm.size()));
}

// Each test of this fixture starts with the v6 model loaded and ends with it unloaded; outside CI
// it is skipped when the model file is absent.
class Wav : public ModelLoaded {};

struct wav_case {
    const char *name;
    bytes content;
    std::string message;  // empty: the file is accepted
};

// The accepted files hold nothing but silence or a single sample, so their answer is an empty list
// of segments. A refused file must give its message both in the document and as the last error.
TEST_F(Wav, MalformedFilesGetTheirMessage) {
    const bytes silence = pcm16_bytes(std::vector<int16_t>(1600, 0));
    bytes header_only = riff({fmt(), data({})});
    // The header with empty data is 12 + 24 + 8 = 44 bytes. One byte less is refused as no WAVE
    // file at all, although its magic is intact.
    bytes short43 = header_only;
    short43.pop_back();
    const std::string truncated = "truncated wav data chunk";
    const std::string no_channels = "expected mono wav, got 0 channels (convert with ffmpeg first)";
    chunk fmt14 = fmt();
    // Cuts off the bits field. The declared size stays -1, so the chunk truthfully says 14, and
    // the expected answer is that of a file with no fmt chunk.
    fmt14.body.resize(14);
    chunk fmt_past_end = fmt();
    // The claimed 1000 bytes start at offset 20 and end at 1020, inside the silent samples of a
    // 3244-byte file. The data header at offset 36 is thus swallowed, and stepping on from 1020
    // meets only zeros.
    fmt_past_end.declared = 1000;
    // As sox writes float files: an 18-byte record ending in a zero cbSize.
    chunk fmt18 = fmt(3, 1, 16000, 32);
    put16(fmt18.body, 0);
    // WAVE_FORMAT_EXTENSIBLE: 40 bytes, the real format in its sub-format.
    chunk fmt40 = fmt(65534, 1, 16000, 16);
    // 22 counts the bytes after this field: 2 + 4 + 16. With the 16 before it and its own 2, the
    // record is 40 bytes long. The file is still refused, by its outer format number 65534.
    put16(fmt40.body, 22);
    put16(fmt40.body, 16);
    put32(fmt40.body, 0x4);
    const unsigned char pcm_guid[16] = {1, 0, 0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71};
    fmt40.body.insert(fmt40.body.end(), pcm_guid, pcm_guid + 16);
    const bytes float_silence = float_bytes(std::vector<float>(1600, 0.0f));

    // Several rows pin an order or a limit. A truncated data chunk is reported before a wrong
    // format, and a fmt chunk counts only when it precedes the data. The 4 GiB row guards the step
    // to the next chunk: 8 + 0xFFFFFFFF + 1 wraps to 8 in 32 bits, which would walk through the 40
    // zero bytes as five empty chunks and find the data after all. One data byte is less than a
    // sample and so empty, while three make one sample and a remainder that is ignored.
    const wav_case cases[] = {
        {"43 bytes", short43, "not a RIFF/WAVE file"},
        {"header, empty data", header_only, "empty wav data"},
        {"big-endian RIFX", riff({fmt(), data(silence)}, "RIFX"), "not a RIFF/WAVE file"},
        {"RF64", riff({fmt(), data(silence)}, "RF64"), "not a RIFF/WAVE file"},
        {"lower-case magic", riff({fmt(), data(silence)}, "riff"), "not a RIFF/WAVE file"},
        {"not WAVE", riff({fmt(), data(silence)}, "RIFF", "AVI "), "not a RIFF/WAVE file"},
        {"no data chunk", riff({fmt(), {"LIST", bytes(40, 'x')}}), "no data chunk in wav"},
        {"fmt runs past the end", riff({fmt_past_end, data(silence)}), "no data chunk in wav"},
        {"skipped chunk of 4 GiB", riff({fmt(), {"junk", bytes(40, 0), 0xFFFFFFFF}, data(silence)}),
         "no data chunk in wav"},
        {"data one byte short", riff({fmt(), data(silence, (int64_t)silence.size() + 1)}), truncated},
        {"streaming data size", riff({fmt(), data(silence, 0xFFFFFFFF)}), truncated},
        {"truncated beats format", riff({fmt(1, 2, 8000, 8), data(silence, 1 << 20)}), truncated},
        {"stereo", riff({fmt(1, 2), data(silence)}),
         "expected mono wav, got 2 channels (convert with ffmpeg first)"},
        {"44.1 kHz", riff({fmt(1, 1, 44100), data(silence)}),
         "expected 16000 Hz wav, got 44100 Hz (resample with ffmpeg first)"},
        {"8-bit", riff({fmt(1, 1, 16000, 8), data(silence)}),
         "unsupported wav format (fmt=1 bits=8); need PCM16 mono 16 kHz"},
        {"extensible", riff({fmt(65534, 1, 16000, 16), data(silence)}),
         "unsupported wav format (fmt=65534 bits=16); need PCM16 mono 16 kHz"},
        {"extensible, 40-byte fmt", riff({fmt40, data(silence)}),
         "unsupported wav format (fmt=65534 bits=16); need PCM16 mono 16 kHz"},
        {"float, 18-byte fmt", riff({fmt18, data(float_silence)}), ""},
        {"float64", riff({fmt(3, 1, 16000, 64), data(silence)}),
         "unsupported wav format (fmt=3 bits=64); need PCM16 mono 16 kHz"},
        {"no fmt", riff({data(silence)}), no_channels},
        {"fmt after data", riff({data(silence), fmt()}), no_channels},
        {"fmt of 14 bytes", riff({fmt14, data(silence)}), no_channels},
        {"one data byte", riff({fmt(), data({7})}), "empty wav data"},
        {"three float bytes", riff({fmt(3, 1, 16000, 32), data({1, 2, 3})}), "empty wav data"},
        {"three data bytes", riff({fmt(), data({0, 0, 9})}), ""},
        {"odd chunk before fmt", riff({{"junk", {1, 2, 3}}, fmt(), data(silence)}), ""},
        {"later fmt replaces", riff({fmt(1, 2, 44100), fmt14, fmt(), data(silence)}), ""},
        {"data at the very end", riff({fmt(), data(silence)}), ""},
    };
    for (const wav_case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string doc = segments_of_file(write_temp("case.wav", c.content));
        if (c.message.empty()) {
            EXPECT_EQ(doc, "{\"segments\":[]}");
            // Earlier rows have failed by the time a file is accepted, so this also shows that a
            // success replaces the old message.
            EXPECT_STREQ(quelt_last_error(), "no error");
        } else {
            EXPECT_EQ(doc, error_doc(c.message));
            EXPECT_EQ(quelt_last_error(), c.message);
        }
    }
}

TEST_F(Wav, PathsThatAreNotWavFiles) {
    const std::string dir = temp_dir();
    const std::string empty = write_temp("empty.wav", {});
    const std::string fifo = dir + "/fifo.wav";
    // mkfifo fails if the name exists, as it may when the test is repeated in one process or
    // temp_dir falls back to /tmp.
    unlink(fifo.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string missing = dir + "/missing.wav";
    const std::string odd = dir + "/q\"uo\\te\x1B.wav";
    const std::pair<std::string, std::string> cases[] = {
        {empty, error_doc("cannot stat file: " + empty)},
        {fifo, error_doc("cannot stat file: " + fifo)},  // no writer: must not hang
        {dir, error_doc("cannot stat file: " + dir)},
        {missing, error_doc("cannot open file: " + missing)},
        {odd, "{\"error\":\"cannot open file: " + dir + "/q\\\"uo\\\\te\\u001B.wav\"}"},
    };
    for (const auto &[path, doc] : cases) EXPECT_EQ(segments_of_file(path), doc) << path;
    EXPECT_EQ(segments_of_file(""), error_doc("wav_path is NULL or empty"));
    // Passed directly, since segments_of_file takes a std::string, which can't be made from a null
    // pointer.
    EXPECT_EQ(take(quelt_segments_file(nullptr)), error_doc("wav_path is NULL or empty"));
    EXPECT_STREQ(quelt_last_error(), "wav_path is NULL or empty");
}

// A message is cut after 511 bytes; when that splits a character, or the
// path is not UTF-8, no document can be written and the text stays behind.
TEST_F(Wav, LongAndNonUtf8PathsAreCut) {
    const std::string prefix = "cannot open file: ";
    std::string ascii = "/nonexistent/" + std::string(600, 'a');
    // The prefix has 18 bytes and the folder 13, so 480 of the 600 letters survive the cut.
    std::string cut = (prefix + ascii).substr(0, 511);
    EXPECT_EQ(segments_of_file(ascii), error_doc(cut));
    EXPECT_EQ(quelt_last_error(), cut);

    // The x sets where the cut falls: 18 + 14 = 32 bytes precede the first dash and 159 dashes
    // take 477, so the next one starts at offset 509 and keeps two of its three bytes. Without the
    // x the cut would fall exactly between two dashes.
    std::string wide = "/nonexistent/x";
    for (int i = 0; i < 170; i++) wide += "\xE2\x80\x94";  // a dash spans bytes 509 to 511
    EXPECT_EQ(quelt_segments_file(wide.c_str()), nullptr);
    EXPECT_EQ(quelt_last_error(), (prefix + wide).substr(0, 511));

    // 0xE9 opens a three-byte UTF-8 sequence, but a dot follows. This message is short, so the
    // last error holds all of it.
    std::string latin1 = "/nonexistent/caf\xE9.wav";
    EXPECT_EQ(quelt_segments_file(latin1.c_str()), nullptr);
    EXPECT_EQ(quelt_last_error(), prefix + latin1);
}

// A missing file that gets the no-model error shows that the model is checked before the file is
// opened, and the empty path shows that arguments come before the model. The recording needn't
// exist here, as the answer is the same without it.
TEST(WavNoModel, ChecksArgumentsThenTheModelBeforeAnyFile) {
    quelt_unload();
    EXPECT_EQ(segments_of_file("/nonexistent/file.wav"), error_doc(k_no_model));
    EXPECT_EQ(segments_of_file(""), error_doc("wav_path is NULL or empty"));
    EXPECT_EQ(segments_of_file(jfk_wav()), error_doc(k_no_model));
    EXPECT_EQ(quelt_last_error(), k_no_model);
}

// The samples of a float32 file reach the engine bit for bit, values
// outside [-1, 1], at an unaligned offset, included.
TEST_F(Wav, Float32SamplesPassUnchanged) {
    REQUIRE_FILE(jfk_wav());
    std::vector<float> pcm = read_pcm16_samples(jfk_wav());
    // Only the first half is scaled, so the samples lie both inside and outside the usual range;
    // the assertion below makes sure that some really exceed 1.
    for (size_t i = 0; i < pcm.size() / 2; i++) pcm[i] *= 4.0f;
    ASSERT_GT(*std::max_element(pcm.begin(), pcm.end()), 1.0f);
    std::string expected = segments_of(pcm);
    // Without a segment in the answer, the comparisons below could pass on two empty lists.
    ASSERT_NE(expected.find("t0_ms"), std::string::npos) << expected;
    // The samples start at offset 44 in the first file. The extra chunk of 8 + 2 bytes moves them
    // to 54, which is not a multiple of 4.
    for (const bytes &content : {riff({fmt(3, 1, 16000, 32), data(float_bytes(pcm))}),
                                 riff({fmt(3, 1, 16000, 32), {"pad ", {0, 0}}, data(float_bytes(pcm))})})
        EXPECT_EQ(segments_of_file(write_temp("float.wav", content)), expected);
}

// The reader hands float samples over bit for bit: NaN payloads,
// infinities, subnormals and values far outside [-1, 1].
TEST(Conversion, FloatSamplesAreCopiedBitForBit) {
    const uint32_t patterns[] = {0x7FC00000, 0x7FC12345, 0xFFC00001, 0x7F800001, 0x7F800000, 0xFF800000,
                                 0x00000001, 0x80000000, 0x41200000, 0xC2C80000, 0x3F800000, 0xBF800000};
    bytes body;
    for (uint32_t p : patterns) put32(body, p);
    // The one-byte chunk and its pad take 10 bytes, so the samples of the second file start at 54
    // instead of 44.
    for (const bytes &content : {riff({fmt(3, 1, 16000, 32), data(body)}),
                                 riff({{"odd ", {1}}, fmt(3, 1, 16000, 32), data(body)})}) {
        std::string path = write_temp("bits.wav", content);
        char msg[512] = {0};
        int n = 0;
        float *pcm = read_wav_samples(path.c_str(), &n, msg, sizeof msg);
        ASSERT_NE(pcm, nullptr) << msg;
        ASSERT_EQ(n, (int)(sizeof patterns / 4));
        for (int i = 0; i < n; i++) {
            uint32_t got;
            // Compared as integers, because a NaN is unequal even to itself and 0.0 equals -0.0.
            memcpy(&got, &pcm[i], 4);
            EXPECT_EQ(got, patterns[i]) << i;
        }
        // The reader's buffer belongs to the caller, who releases it with free.
        free(pcm);
    }
}

// -32768 must map to -1.0 exactly and the conversion must match the plain
// formula for every value.
TEST(Conversion, Pcm16ToFloatIsExact) {
    std::vector<int16_t> all;
    // The counter is an int because an int16_t can never pass 32767, so the loop would not end.
    for (int v = -32768; v <= 32767; v++) all.push_back((int16_t)v);
    bytes raw = pcm16_bytes(all);
    raw.insert(raw.begin(), 0);  // an odd address
    std::vector<float> out(all.size());
    convert_pcm16(raw.data() + 1, out.data(), out.size());
    EXPECT_EQ(out.front(), -1.0f);
    // Exact equality is right here: an int16_t fits in a float and dividing by a power of two
    // loses nothing.
    for (size_t i = 0; i < all.size(); i++) ASSERT_EQ(out[i], (float)all[i] / 32768.0f) << all[i];
}

// Both builds of the conversion give the same bits, at every length that
// exercises the vector loop's body and tail, from any alignment.
TEST(Conversion, BaselineAndAvx2BuildsAgree) {
    // Running the AVX2 build on a CPU without those instructions would crash the test.
    if (!cpu_has_avx2()) GTEST_SKIP() << "this CPU has no AVX2";
    const std::vector<int16_t> edges = {-32768, -32767, -16384, -2, -1, 0, 1, 2, 255, 256, 16383, 32766, 32767};
    struct shape {
        size_t offset, length;
    };
    // The lengths lie at, just below and just above multiples of 8 and 16, with zero and one long
    // run; odd offsets put the samples at odd addresses.
    const shape shapes[] = {{0, 0}, {0, 1}, {1, 7}, {0, 8}, {3, 15}, {0, 16}, {1, 17}, {0, 31}, {1, 64}, {2, 1001}};
    for (const shape &sh : shapes) {
        std::vector<int16_t> values;
        // 7 and the 13 edge values share no factor, so the steps visit each value once before any
        // repeats: indices 0, 7, 1, 8 and so on at offset 0.
        for (size_t i = 0; i < sh.length; i++) values.push_back(edges[(i * 7 + sh.offset) % edges.size()]);
        bytes raw(sh.offset, 0xAB);
        bytes pcm = pcm16_bytes(values);
        raw.insert(raw.end(), pcm.begin(), pcm.end());
        // One float more than needed, preset to 7, shows a write past the end.
        std::vector<float> base(sh.length + 1, 7.0f), avx(sh.length + 1, 7.0f);
        convert_pcm16_baseline(raw.data() + sh.offset, base.data(), sh.length);
        convert_pcm16_avx2(raw.data() + sh.offset, avx.data(), sh.length);
        // The comparison takes in the extra float too, so together with the check below it covers
        // both builds.
        EXPECT_EQ(memcmp(base.data(), avx.data(), avx.size() * sizeof(float)), 0)
            << "offset " << sh.offset << ", length " << sh.length;
        EXPECT_EQ(base[sh.length], 7.0f) << "wrote past the end";
    }
}

// The real recording: the file's answer equals the answer for its samples
// and the engine tool's, as PCM16, as float32 and with extra chunks.
TEST_F(Wav, RealRecordingMatchesItsSamples) {
    REQUIRE_FILE(jfk_wav());
    REQUIRE_TOOL();
    std::vector<float> pcm = read_pcm16_samples(jfk_wav());
    // The engine's own tool sets the expected answer, so an error shared by the file and the
    // buffer paths would still show.
    std::string expected = segments_doc(oracle_segments(model_v6(), jfk_wav()));
    EXPECT_EQ(segments_of(pcm), expected);
    EXPECT_EQ(segments_of_file(jfk_wav()), expected);

    bytes samples = wav_data_bytes(jfk_wav());
    chunk list = {"LIST", bytes(26, 'i')};
    chunk odd = {"junk", bytes(7, 'j')};
    // The 7-byte chunk before fmt tests the pad byte, and the one between fmt and data tests that
    // unknown chunks are skipped.
    EXPECT_EQ(segments_of_file(write_temp("extra.wav", riff({odd, fmt(), list, data(samples)}))), expected);
    EXPECT_EQ(segments_of_file(write_temp("float.wav", riff({fmt(3, 1, 16000, 32), data(float_bytes(pcm))}))),
              expected);
}

// What follows the data chunk is never read: a recording with gigabytes of
// anything after its samples costs no more than its samples.
TEST_F(Wav, NothingPastTheDataChunkIsRead) {
    REQUIRE_FILE(jfk_wav());
    // Taken first, so that the memory an ordinary detection needs is already part of the peak
    // measured below.
    const std::string expected = segments_of_file(jfk_wav());
    const bytes samples = wav_data_bytes(jfk_wav());
    const std::string path = write_temp("tail.wav", riff({fmt(), data(samples), {"junk", bytes(10, 'j')}}));
    ASSERT_EQ(truncate(path.c_str(), 10LL << 30), 0);  // sparse: 10 GiB, no disk used
    // The peak never falls, so even a buffer freed before the call returns would show. The margin
    // allowed is 64 MiB.
    const long before = peak_rss_kib();
    EXPECT_EQ(segments_of_file(path), expected);
    EXPECT_LT(peak_rss_kib() - before, 64 * 1024) << "KiB of peak resident memory more";
    unlink(path.c_str());
}

// The shell's exit status answers, and the output is discarded; the name goes into the command
// unquoted, so pass plain words only.
bool have_command(const char *name) {
    return system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

// Synthesised speech with silences of known length between utterances: the
// segments fall around the utterances and never bridge a gap.
TEST_F(Wav, SynthesisedSpeechWithKnownGaps) {
    REQUIRE_TOOL();
    if (!have_command("espeak-ng") || !have_command("sox")) {
        if (under_ci()) FAIL() << "espeak-ng and sox are needed";
        GTEST_SKIP() << "espeak-ng or sox missing (not under CI)";
    }
    const char *sentences[] = {"The quick brown fox jumps over the lazy dog.",
                               "Speech detection finds where people talk.",
                               "One more sentence, spoken after a long pause."};
    // One second of silence comes first, so the first utterance starts at 16000 / 16 = 1000 ms.
    std::vector<float> pcm(16000, 0.0f);
    segment_list spoken;
    for (int i = 0; i < 3; i++) {
        std::string raw = temp_dir() + "/say.wav", wav = temp_dir() + "/say16k.wav";
        std::string cmd = "espeak-ng -v en -s 150 -w '" + raw + "' '" + sentences[i] + "' && sox '" + raw +
                          "' -r 16000 -c 1 -b 16 '" + wav + "' 2>/dev/null";
        ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
        std::vector<float> utterance = read_pcm16_samples(wav);
        ASSERT_GT(utterance.size(), 16000u);
        // Recorded before the samples are appended, while the size of pcm is still the start of
        // the utterance. 16 samples make a millisecond.
        spoken.emplace_back((int64_t)pcm.size() / 16, (int64_t)(pcm.size() + utterance.size()) / 16);
        pcm.insert(pcm.end(), utterance.begin(), utterance.end());
        pcm.insert(pcm.end(), 16000 * 2, 0.0f);
    }
    std::vector<int16_t> pcm16(pcm.size());
    // Undoes the division by 32768 exactly, so the file and pcm hold the same samples and must get
    // the same answer.
    for (size_t i = 0; i < pcm.size(); i++) pcm16[i] = (int16_t)std::lrint(pcm[i] * 32768.0f);
    std::string path = write_temp("spoken.wav", riff({fmt(), data(pcm16_bytes(pcm16))}));

    segment_list found = oracle_segments(model_v6(), path);
    EXPECT_EQ(segments_of_file(path), segments_doc(found));
    EXPECT_EQ(segments_of(pcm), segments_doc(found));
    std::vector<int> hits(spoken.size(), 0);
    for (auto [t0, t1] : found) {
        bool inside = false;
        for (size_t u = 0; u < spoken.size(); u++) {
            // A segment may spill 250 ms over either end of an utterance. The gaps last 2000 ms,
            // so one that bridges two utterances fits neither and fails the check below.
            if (t0 >= spoken[u].first - 250 && t1 <= spoken[u].second + 250) {
                inside = true;
                hits[u]++;
            }
        }
        EXPECT_TRUE(inside) << t0 << "-" << t1;
    }
    // At least one, not exactly one, since a pause within a sentence may split it.
    for (size_t u = 0; u < spoken.size(); u++) EXPECT_GE(hits[u], 1) << "utterance " << u;
}

}  // namespace
