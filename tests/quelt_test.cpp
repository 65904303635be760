// SPDX-License-Identifier: MIT
// Library state, error documents, the model's lifecycle and detection over
// sample buffers, checked against the real models and the engine's own tool.
#include "support.h"

#include "internal.h"

#include <whisper.h>

#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cmath>
#include <functional>
#include <thread>

namespace {

// Must stay the first test of the binary: it looks at the untouched state.
TEST(State, FreshProcessSaysNoError) { EXPECT_STREQ(quelt_last_error(), "no error"); }

// Runs without a model file, so it holds on every machine. Freeing a null pointer must do nothing,
// and an error must be recorded even before a first load.
TEST(State, VersionAndFreeNeedNoModel) {
    EXPECT_STREQ(quelt_version(), "1.0.0");
    quelt_free_string(nullptr);
    // One buffer, written in place: the pointer stays, the text changes.
    const char *text = quelt_last_error();
    EXPECT_EQ(quelt_load(""), -1);
    EXPECT_EQ(quelt_last_error(), text);
    EXPECT_STREQ(text, "vad_model_path is NULL or empty");
    // Unloading clears the error text, and the pointer fetched earlier shows it at once. A caller
    // who wants to keep a message must copy it before the next call into the library.
    quelt_unload();
    EXPECT_STREQ(text, "no error");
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

// The engine's threads follow the CPUs the process may use: its affinity
// mask, capped by a cgroup quota, clamped to 1..8, 4 when unknown.
TEST(Lifecycle, ThreadCountFollowsUsableCpus) {
    // Zero and negative counts both mean unknown and give 4. From 1 to 8 the count passes
    // unchanged, and 9 or 16 is held at 8.
    const std::pair<int, int> clamp[] = {{-1, 4}, {0, 4}, {1, 1}, {2, 2}, {8, 8}, {9, 8}, {16, 8}};
    for (auto [cpus, threads] : clamp) EXPECT_EQ(vad_thread_count(cpus), threads) << cpus;

    struct usable_case {
        int affinity, quota, usable;
    };
    // The smaller of the two known values wins, and a value of zero or less counts as unknown. So
    // {15, 2} gives 2 and {0, 3} gives 3. With both unknown the result is 0, which
    // vad_thread_count then turns into 4.
    const usable_case usable[] = {{15, 0, 15}, {15, 2, 2}, {1, 4, 1}, {4, 4, 4}, {0, 3, 3}, {-1, 0, 0}, {2, -1, 2}};
    for (const usable_case &c : usable)
        EXPECT_EQ(usable_cpus(c.affinity, c.quota), c.usable) << c.affinity << " " << c.quota;

    // The text is a quota and a period, and the quotient is rounded up so that a partial CPU still
    // counts: 150000 / 100000 = 1.5 becomes 2, and 1 / 100000 becomes 1. "max", empty or malformed
    // text and values that are not positive give 0, meaning no usable limit.
    const std::pair<const char *, int> cpu_max[] = {
        {"max 100000\n", 0}, {"200000 100000\n", 2}, {"150000 100000\n", 2}, {"50000 100000\n", 1},
        {"100000 100000", 1}, {"1 100000\n", 1},       {"", 0},                {"garbage", 0},
        {"0 100000\n", 0},   {"100000 0\n", 0},       {"-5 100000\n", 0},
    };
    for (auto [text, cpus] : cpu_max) EXPECT_EQ(cpu_max_cpus(text), cpus) << text;
}

TEST(Lifecycle, ThreadCountOfAConfinedProcess) {
    for (int n : {1, 2}) {
        // A machine with fewer than n CPUs online cannot run this case, so it is passed over.
        if (sysconf(_SC_NPROCESSORS_ONLN) < n) continue;
        pid_t child = fork();
        ASSERT_GE(child, 0);
        // The affinity is narrowed in a child process, so the test binary keeps its own mask. The
        // child leaves through _exit, which skips exit handlers and does not flush stdio buffers
        // copied from the parent. Its exit status carries the thread count, which fits because
        // counts stay within 1..8; 100 lies outside that range and marks a failed
        // sched_setaffinity.
        if (child == 0) {
            cpu_set_t set;
            CPU_ZERO(&set);
            for (int i = 0; i < n; i++) CPU_SET(i, &set);
            if (sched_setaffinity(0, sizeof set, &set) != 0) _exit(100);
            _exit(engine_thread_count());
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), n);
    }
}

// A real address for the cases where only the count is wrong, and a valid one-sample buffer for
// probes that must get past the argument checks to the model check.
const float k_sample = 0.0f;

// Every failure of loading and of sample-buffer requests, each with its
// document and last-error text, with and without a model loaded before.
struct failure_case {
    const char *name;
    std::function<std::string()> call;  // returns the document, or the status
    std::string answer;
    std::string last_error;
    // Rejected arguments leave the loaded model in place, while a load that gets as far as trying
    // a path drops the old model even when it fails.
    bool model_after;  // whether a model loaded before is still there
};

TEST(Failures, EachGetsItsMessage) {
    REQUIRE_FILE(model_v6());
    const std::string missing = temp_dir() + "/no-such-model.bin";
    const std::string gguf = temp_dir() + "/model.gguf";
    // A different magic followed by a few header bytes: the file exists and can be read, so it
    // must be refused for its content.
    write_bytes(gguf, {'G', 'G', 'U', 'F', 3, 0, 0, 0, 0, 0, 0, 0});
    const std::string load_failed = "failed to load VAD model: ";
    // The lambdas capture the paths by reference, so missing and gguf must outlive this table, as
    // they do here.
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
            // Set up again for each case, because a failed load in the case before may have
            // dropped the model.
            if (loaded_before)
                ASSERT_EQ(quelt_load(model_v6().c_str()), 0);
            else
                quelt_unload();
            EXPECT_EQ(c.call(), c.answer);
            // Read before the probe below, which makes another library call and so replaces the
            // text.
            EXPECT_EQ(quelt_last_error(), c.last_error);
            // One second of zeros at 16 kHz tells whether a model is present: with one the answer
            // is an empty segment list, without one it is the no-model error.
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
    // The message prefix is 26 bytes long, so a path of 998 bytes gives 1024, one more than the
    // 1023 that are kept. The second length goes far beyond the limit.
    for (size_t length : {998u, 4000u}) {
        std::string path = "/tmp/" + std::string(length - 5, 'm');
        EXPECT_EQ(quelt_load(path.c_str()), -1);
        std::string expected = ("failed to load VAD model: " + path).substr(0, 1023);
        EXPECT_EQ(quelt_last_error(), expected) << length;
    }
}

// Offsets of the real model's tensor records, found by a walk of our own.
std::vector<size_t> record_offsets(const std::vector<unsigned char> &m) {
    // Relies on a well-formed file, since no length is checked against the end of the buffer. Both
    // callers pass the unmodified model.
    std::vector<size_t> at;
    size_t pos = 4;
    pos += 4 + le32(&m[pos]);          // model type
    pos += 4 * 6;                      // version, window, context, layer count
    // The layer count is the last of the six fields just skipped, so it sits 4 bytes back. Each
    // layer takes three 32-bit values.
    pos += 4 * 3 * le32(&m[pos - 4]);  // per layer
    pos += 4 * 4;
    while (pos < m.size()) {
        at.push_back(pos);
        // A record starts with three 32-bit fields, then come the dimensions, the name and the
        // data, without padding.
        uint32_t n_dims = le32(&m[pos]), name_len = le32(&m[pos + 4]), type = le32(&m[pos + 8]);
        uint64_t count = 1;
        for (uint32_t i = 0; i < n_dims; i++) count *= le32(&m[pos + 12 + 4 * i]);
        // Type 0 has 4 bytes per element, other types are taken as 2. A one-dimensional type 0
        // record with 128 elements and a 10-byte name spans 12 + 4 + 10 + 512 = 538 bytes. With no
        // dimensions, count stays 1 and the record holds a single element.
        pos += 12 + 4 * n_dims + name_len + count * (type == 0 ? 4 : 2);
    }
    return at;
}

// Copies with memcpy because names and the type string have arbitrary lengths, so a field need not
// be aligned. The value is stored in the host's byte order, which must be little-endian to agree
// with le32.
void set32(std::vector<unsigned char> &m, size_t at, uint32_t v) { memcpy(&m[at], &v, 4); }

// Every damaged model is refused like a missing file, with the process alive
// and no model left loaded.
TEST(Lifecycle, CorruptModelsAreRefused) {
    REQUIRE_FILE(model_v6());
    REQUIRE_FILE(model_v5());
    const std::vector<unsigned char> good = read_bytes(model_v6());
    // The checker must accept both real models first; otherwise the refusals below would prove
    // nothing about the damage.
    for (const std::string &m : {model_v6(), model_v5()}) {
        std::vector<unsigned char> b = read_bytes(m);
        EXPECT_TRUE(check_model(b.data(), b.size())) << m;
    }
    const std::vector<size_t> records = record_offsets(good);
    // Cases further down pick records by index, so a model file with another layout must stop the
    // test here.
    ASSERT_EQ(records.size(), 15u);
    const size_t header_end = records[0];

    std::vector<std::pair<std::string, std::vector<unsigned char>>> cases;
    auto add = [&](const std::string &name, std::vector<unsigned char> m) { cases.emplace_back(name, std::move(m)); };
    auto cut = [&](size_t n) { return std::vector<unsigned char>(good.begin(), good.begin() + (long)n); };
    auto patched = [&](size_t at, uint32_t v) {
        std::vector<unsigned char> m = good;
        set32(m, at, v);
        return m;
    };
    // Every 32-bit field of the header: 0, -1 and the largest int, save the
    // version numbers, where 0 is a real value.
    for (size_t at = 4; at < header_end; at += at == 4 ? 14 : 4) {
        bool version = at >= 18 && at < 30;
        for (uint32_t v : {0u, 0xFFFFFFFFu, 0x7FFFFFFFu})
            if (!(version && v == 0)) add("header field at " + std::to_string(at) + " = " + std::to_string(v), patched(at, v));
    }
    // In little-endian order these bytes spell GGUF.
    add("wrong magic", patched(0, 0x46554747));
    add("cut to 100 bytes", cut(100));
    add("header only", cut(header_end));
    // The last record must end exactly at the end of the file, so even one extra byte is an error.
    add("trailing byte", [&] { auto m = good; m.push_back(0); return m; }());
    for (size_t i = 0; i < records.size(); i++) {
        size_t at = records[i], end = i + 1 < records.size() ? records[i + 1] : good.size();
        std::string r = "record " + std::to_string(i);
        // For record 0 this cut would equal the header-only case above.
        if (i) add(r + ": cut at its start", cut(at));
        add(r + ": cut in its header", cut(at + 6));
        // The name begins after the 12 fixed bytes and the dimensions; three bytes of it are kept.
        add(r + ": cut in its name", cut(at + 12 + 4 * le32(&good[at]) + 3));
        add(r + ": cut in its data", cut(end - 1));
        // ggml tensors have at most four dimensions, so five is the first count out of range.
        add(r + ": 5 dimensions", patched(at, 5));
        add(r + ": negative dimension count", patched(at, 0xFFFFFFFF));
        add(r + ": name length 0", patched(at + 4, 0));
        add(r + ": huge name length", patched(at + 4, 0x7FFFFFFF));
        add(r + ": element type q4_0", patched(at + 8, 2));
        add(r + ": element type 0x7FFFFFFF", patched(at + 8, 0x7FFFFFFF));
        // A record without dimensions has its name at offset 12, so patching there would test
        // something else.
        if (le32(&good[at]) > 0) {
            add(r + ": negative dimension", patched(at + 12, 0xFFFFFFFF));
            add(r + ": zero dimension", patched(at + 12, 0));
        }
        auto renamed = good;
        // Flipping one bit of the first letter keeps every length and offset intact, so only the
        // name lookup can notice.
        renamed[at + 12 + 4 * le32(&good[at])] ^= 0x20;
        add(r + ": unknown name", renamed);
        // The records on either side are joined without a gap. The file stays well formed
        // throughout, and only the absence of one tensor is wrong.
        auto missing = std::vector<unsigned char>(good.begin(), good.begin() + (long)at);
        missing.insert(missing.end(), good.begin() + (long)end, good.end());
        add(r + ": missing", missing);
        auto twice = good;
        twice.insert(twice.end(), good.begin() + (long)at, good.begin() + (long)end);
        add(r + ": duplicated", twice);
    }
    // The same name twice, with one tensor missing: both biases of the LSTM
    // have the same length, so only the name tells them apart.
    auto dup = good;
    size_t ih = records[10], hh = records[11];
    // Offset 16 is the name of a record with one dimension: 12 fixed bytes plus 4. The two names
    // must be equally long, since only the bytes are overwritten and not the length field. The
    // record count stays at 15, so counting records alone would not reveal this.
    memcpy(&dup[hh + 16], &good[ih + 16], le32(&good[ih + 4]));
    add("duplicated name, missing tensor", dup);

    const std::string path = temp_dir() + "/corrupt.bin";
    for (const auto &[name, bytes] : cases) {
        SCOPED_TRACE(name);
        // A good model is loaded before each damaged one, so the no-model answer at the end shows
        // that the failed load removed it.
        ASSERT_EQ(quelt_load(model_v6().c_str()), 0);
        write_bytes(path, bytes);
        EXPECT_FALSE(check_model(bytes.data(), bytes.size()));
        EXPECT_EQ(quelt_load(path.c_str()), -1);
        EXPECT_EQ(quelt_last_error(), "failed to load VAD model: " + path);
        EXPECT_EQ(take(quelt_segments_pcm(&k_sample, 1)), error_doc(k_no_model));
    }
}

// Variants of the real file that the engine loads and runs alike: records
// in another order, other model-type strings and version numbers.
TEST(Lifecycle, ModelVariantsAreAccepted) {
    REQUIRE_FILE(model_v6());
    REQUIRE_FILE(jfk_wav());
    const std::vector<unsigned char> good = read_bytes(model_v6());
    std::vector<float> pcm = read_pcm16_samples(jfk_wav());
    ASSERT_EQ(quelt_load(model_v6().c_str()), 0);
    const std::string expected = take(quelt_segments_pcm(pcm.data(), (int)pcm.size()));
    // Without at least one segment the comparisons below would also hold for variants that detect
    // nothing.
    ASSERT_NE(expected.find("t0_ms"), std::string::npos);

    const std::vector<size_t> records = record_offsets(good);
    const size_t type_len = le32(&good[4]), header_end = records[0];
    // Rebuilds the file around a new type string: the magic, the new length, the string, then
    // everything after the old string, which starts at 8 + type_len.
    auto with_type = [&](const std::string &type) {
        std::vector<unsigned char> m(good.begin(), good.begin() + 4);
        uint32_t n = (uint32_t)type.size();
        m.insert(m.end(), (unsigned char *)&n, (unsigned char *)&n + 4);
        m.insert(m.end(), type.begin(), type.end());
        m.insert(m.end(), good.begin() + 8 + (long)type_len, good.end());
        return m;
    };
    std::vector<unsigned char> reversed(good.begin(), good.begin() + (long)header_end);
    // Walks the records from last to first. The index is unsigned, so it is tested before it is
    // decremented and the loop ends cleanly after record 0.
    for (size_t i = records.size(); i-- > 0;) {
        size_t end = i + 1 < records.size() ? records[i + 1] : good.size();
        reversed.insert(reversed.end(), good.begin() + (long)records[i], good.begin() + (long)end);
    }
    std::vector<unsigned char> versions = good;
    // The three version numbers follow the type string directly; they become 65535, 7 and 7.
    for (int i = 0; i < 3; i++) set32(versions, 8 + type_len + 4 * i, i == 0 ? 65535 : 7);

    const std::pair<const char *, std::vector<unsigned char>> cases[] = {
        {"records in reverse order", reversed},
        {"one-byte model type", with_type("x")},
        {"256-byte model type", with_type(std::string(256, 't'))},
        {"other version numbers", versions},
    };
    const std::string path = temp_dir() + "/variant.bin";
    for (const auto &[name, bytes] : cases) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(check_model(bytes.data(), bytes.size()));
        write_bytes(path, bytes);
        ASSERT_EQ(quelt_load(path.c_str()), 0) << quelt_last_error();
        EXPECT_EQ(take(quelt_segments_pcm(pcm.data(), (int)pcm.size())), expected);
    }
    quelt_unload();
}

// A file far larger than any model, such as a speech-recognition model that
// shares the magic, is refused from its size: nothing of it is read.
TEST(Lifecycle, OversizedModelIsRefusedUnread) {
    REQUIRE_FILE(model_v6());
    const std::string path = temp_dir() + "/huge-model.bin";
    {
        std::vector<unsigned char> head = read_bytes(model_v6());
        // The start of a real model is kept so that magic and header look right and the size is
        // what gives the file away.
        head.resize(4096);
        write_bytes(path, head);
    }
    ASSERT_EQ(truncate(path.c_str(), 3LL << 30), 0);  // sparse: 3 GiB, no disk used
    ASSERT_EQ(quelt_load(model_v6().c_str()), 0);
    // Peak memory never falls, so it is sampled after the good model is loaded. Any growth then
    // comes from the refused load, and reading the 3 GiB file into memory would far exceed the 16
    // MiB allowed.
    long before = peak_rss_kib();
    EXPECT_EQ(quelt_load(path.c_str()), -1);
    EXPECT_EQ(quelt_last_error(), "failed to load VAD model: " + path);
    EXPECT_LT(peak_rss_kib() - before, 16 * 1024) << "kB of peak resident memory more";
    EXPECT_EQ(take(quelt_segments_pcm(&k_sample, 1)), error_doc(k_no_model));
    unlink(path.c_str());
}

TEST(Lifecycle, UnloadIsHarmlessAndResetsTheError) {
    quelt_unload();
    // Leaves an error for the first unload to clear; the second one then runs with nothing loaded
    // and no error set.
    EXPECT_EQ(quelt_load(""), -1);
    quelt_unload();
    quelt_unload();
    EXPECT_STREQ(quelt_last_error(), "no error");
}

TEST(Segments, DigitalSilenceHasNoSpeech) {
    REQUIRE_FILE(model_v6());
    ASSERT_EQ(quelt_load(model_v6().c_str()), 0);
    EXPECT_STREQ(quelt_last_error(), "no error");
    // Lengths run from a single sample to 80000, five seconds at 16 kHz. Very short buffers are
    // valid input and give an empty list, not an error.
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
    // The first model comes round again at the end, so its answer must not be affected by the
    // other model having been loaded in between.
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
    // If both models gave the same document, a load that silently kept the old model would go
    // unnoticed.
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

    // Failures are counted in atomics and checked after the joins. The three workers make four
    // calls each, so results and no_model must add up to 12.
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
        // Even rounds load and odd rounds unload, so workers meet a model being replaced as well
        // as one being removed.
        for (int i = 0; !done; i++) {
            if (i % 2)
                quelt_unload();
            else
                EXPECT_EQ(quelt_load(model_v6().c_str()), 0);
            std::this_thread::yield();
        }
    });
    // The workers are joined first so that the switching goes on for as long as they run. The flag
    // must be set before the switcher is joined, or its loop would never end.
    for (std::thread &w : workers) w.join();
    done = true;
    switcher.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(results + no_model, 12);
    quelt_unload();
}

// Argument errors do not wait for a detection run: the run is held inside
// the engine (its log callback blocks) until they have all come back.
std::mutex g_events;
// g_events guards both flags and the run's document; this condition variable announces changes to
// the flags.
std::condition_variable g_changed;
bool g_run_inside = false, g_errors_back = false;

// Called for each engine log line, but only the one that announces a detection blocks. Waiting
// releases g_events, so the test thread can see g_run_inside and later set g_errors_back. The
// 30-second limit lets the run go on if the argument errors never come back.
void hold_run(enum ggml_log_level, const char *text, void *) {
    if (!strstr(text, "detecting speech in")) return;
    std::unique_lock<std::mutex> lock(g_events);
    g_run_inside = true;
    g_changed.notify_all();
    g_changed.wait_for(lock, std::chrono::seconds(30), [] { return g_errors_back; });
}

TEST(Concurrency, ArgumentErrorsAnswerDuringARun) {
    REQUIRE_FILE(model_v6());
    ASSERT_EQ(quelt_load(model_v6().c_str()), 0);
    whisper_log_set(hold_run, nullptr);
    std::vector<float> silence(16000, 0.0f);
    std::string run_doc;
    bool run_done_before_errors = false;
    std::thread run([&] {
        std::string doc = take(quelt_segments_pcm(silence.data(), (int)silence.size()));
        // Taken only after the detection has returned. Holding it during the call would deadlock
        // with hold_run, which locks the same mutex on this thread.
        std::lock_guard<std::mutex> lock(g_events);
        run_doc = doc;
    });
    std::vector<std::string> answers;
    {
        std::unique_lock<std::mutex> lock(g_events);
        // The argument errors are requested only once the run is known to be inside the engine;
        // otherwise they might be answered before it had begun.
        ASSERT_TRUE(g_changed.wait_for(lock, std::chrono::seconds(30), [] { return g_run_inside; }));
    }
    answers.push_back(take(quelt_segments_pcm(nullptr, 0)));
    answers.push_back(take(quelt_segments_file("")));
    answers.push_back(std::to_string(quelt_load(nullptr)));
    {
        std::lock_guard<std::mutex> lock(g_events);
        // If an argument error had waited for the run, hold_run would have timed out and the run
        // could have finished first, leaving run_doc filled by now. An empty document shows that
        // the run was still going when all three answers came back.
        run_done_before_errors = !run_doc.empty();
        g_errors_back = true;
        g_changed.notify_all();
    }
    // The run must end before the log callback is reset, since it may still be inside hold_run.
    // Passing null afterwards restores whisper's default logging for later tests.
    run.join();
    whisper_log_set(nullptr, nullptr);
    quelt_unload();
    std::lock_guard<std::mutex> lock(g_events);
    EXPECT_FALSE(run_done_before_errors);
    const std::vector<std::string> expected = {error_doc("pcm is NULL or n_samples <= 0"),
                                               error_doc("wav_path is NULL or empty"), "-1"};
    EXPECT_EQ(answers, expected);
    EXPECT_EQ(run_doc, "{\"segments\":[]}");
}

}  // namespace
