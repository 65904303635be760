// SPDX-License-Identifier: MIT
// Allocation failures: the Nth allocation made by the library's own code or
// by yyjson fails, for N = 1, 2, ... until the call runs clean. Every answer
// must be the complete document, the specified error document, or null with
// the message left in the last-error text; never a partial document, a
// crash or a leak. The engine's own allocations are left alone: ggml aborts
// on some of them by design.
#include "support.h"

#include <dlfcn.h>
#include <link.h>

#include <cstdint>
#include <set>

namespace {

struct text_range {
    uintptr_t lo, hi;
};

// Plain variables with atomic builtins: the shim may call nothing that a
// sanitizer instruments.
text_range g_ranges[8];
int g_n_ranges = -1;  // -1: not looked up yet
long g_fail_at = 0;   // 0: fail nothing
long g_count = 0;

int find_ranges(dl_phdr_info *info, size_t, void *) {
    const char *name = info->dlpi_name ? info->dlpi_name : "";
    if (!strstr(name, "libquelt.so") && !strstr(name, "libyyjson.so")) return 0;
    int n = g_n_ranges;
    for (int i = 0; i < info->dlpi_phnum && n < 8; i++) {
        const ElfW(Phdr) &ph = info->dlpi_phdr[i];
        if (ph.p_type == PT_LOAD && (ph.p_flags & PF_X))
            g_ranges[n++] = {info->dlpi_addr + ph.p_vaddr, info->dlpi_addr + ph.p_vaddr + ph.p_memsz};
    }
    g_n_ranges = n;
    return 0;
}

// The shim runs before the sanitizers' runtimes have started, so none of
// its code may be instrumented.
#define SHIM __attribute__((no_sanitize("address", "undefined", "thread")))

SHIM bool should_fail(void *caller) {
    long fail_at = __atomic_load_n(&g_fail_at, __ATOMIC_ACQUIRE);
    if (fail_at == 0) return false;
    uintptr_t pc = (uintptr_t)caller;
    bool ours = false;
    for (int i = 0; i < g_n_ranges; i++) ours |= pc >= g_ranges[i].lo && pc < g_ranges[i].hi;
    return ours && __atomic_add_fetch(&g_count, 1, __ATOMIC_RELAXED) == fail_at;
}

void arm(long n) {
    if (g_n_ranges < 0) {
        g_n_ranges = 0;
        dl_iterate_phdr(find_ranges, nullptr);
    }
    __atomic_store_n(&g_count, 0, __ATOMIC_RELAXED);
    __atomic_store_n(&g_fail_at, n, __ATOMIC_RELEASE);
}

void disarm() { __atomic_store_n(&g_fail_at, 0, __ATOMIC_RELEASE); }

long counted() { return __atomic_load_n(&g_count, __ATOMIC_RELAXED); }

// The next allocator in line: the C library's, or a sanitizer's. It is
// looked up once the runtimes have started (a sanitizer's runtime must not
// be entered before its own start-up); until then, and while dlsym runs, a
// static arena serves. g_free is set last, so it says when all are there.
alignas(16) char g_arena[1 << 20];
size_t g_arena_used = 0;

SHIM void *arena_alloc(size_t n) {
    size_t at = __atomic_fetch_add(&g_arena_used, (n + 15) & ~size_t{15}, __ATOMIC_RELAXED);
    return at + n <= sizeof g_arena ? g_arena + at : nullptr;
}

SHIM bool in_arena(void *p) { return (char *)p >= g_arena && (char *)p < g_arena + sizeof g_arena; }

void *(*g_malloc)(size_t);
void *(*g_calloc)(size_t, size_t);
void *(*g_realloc)(void *, size_t);
void *(*g_aligned_alloc)(size_t, size_t);
void (*g_free)(void *);

__attribute__((constructor(101))) void resolve() {
    g_malloc = (void *(*)(size_t))dlsym(RTLD_NEXT, "malloc");
    g_calloc = (void *(*)(size_t, size_t))dlsym(RTLD_NEXT, "calloc");
    g_realloc = (void *(*)(void *, size_t))dlsym(RTLD_NEXT, "realloc");
    g_aligned_alloc = (void *(*)(size_t, size_t))dlsym(RTLD_NEXT, "aligned_alloc");
    g_free = (void (*)(void *))dlsym(RTLD_NEXT, "free");
}

SHIM bool ready() { return g_free != nullptr; }

}  // namespace

extern "C" {

SHIM void *malloc(size_t n) {
    if (!ready()) return arena_alloc(n);
    return should_fail(__builtin_return_address(0)) ? nullptr : g_malloc(n);
}

SHIM void *calloc(size_t n, size_t size) {
    if (!ready()) return n && size > SIZE_MAX / n ? nullptr : arena_alloc(n * size);  // the arena is zeroed
    return should_fail(__builtin_return_address(0)) ? nullptr : g_calloc(n, size);
}

SHIM void *realloc(void *p, size_t n) {
    if (in_arena(p) || !ready()) {
        void *q = ready() ? g_malloc(n) : arena_alloc(n);
        size_t room = p ? (size_t)(g_arena + sizeof g_arena - (char *)p) : 0;
        size_t keep = n < room ? n : room;
        for (size_t i = 0; q && i < keep; i++) ((char *)q)[i] = ((char *)p)[i];
        return q;
    }
    return should_fail(__builtin_return_address(0)) ? nullptr : g_realloc(p, n);
}

SHIM void *aligned_alloc(size_t alignment, size_t n) {
    if (!ready()) return nullptr;
    return should_fail(__builtin_return_address(0)) ? nullptr : g_aligned_alloc(alignment, n);
}

SHIM void free(void *p) {
    if (!in_arena(p) && ready()) g_free(p);
}

}  // extern "C"

namespace {

const float k_sample = 0.0f;

// Runs one call with the Nth counted allocation failing, for every N until
// the call makes fewer allocations than N, and checks each answer with no
// failures armed.
template <class R, class C>
long each_failure(R run, C check) {
    long n = 1;
    for (;; n++) {
        arm(n);
        auto answer = run();
        disarm();
        check(answer);
        if (counted() < n) break;
    }
    return n - 1;  // how many allocations the clean call made
}

class AllocationFailure : public ::testing::Test {
  protected:
    void SetUp() override {
        REQUIRE_FILE(model_v6());
        REQUIRE_FILE(jfk_wav());
    }
    void TearDown() override { quelt_unload(); }

    // The answer is whole: the reference, or one of the allowed errors as a
    // document or as null with the message behind.
    static void expect_whole(char *doc, const std::string &reference, const std::set<std::string> &errors) {
        if (!doc) {
            EXPECT_TRUE(errors.count(quelt_last_error())) << quelt_last_error();
            return;
        }
        std::string text = take(doc);
        bool allowed = text == reference;
        for (const std::string &e : errors) allowed |= text == error_doc(e);
        EXPECT_TRUE(allowed) << text;
    }
};

TEST_F(AllocationFailure, Load) {
    const std::string failed = "failed to load VAD model: " + model_v6();
    long allocations = each_failure([&] { return quelt_load(model_v6().c_str()); }, [&](int status) {
        if (status != 0) {
            EXPECT_EQ(status, -1);
            EXPECT_EQ(quelt_last_error(), failed);
            EXPECT_EQ(take(quelt_segments_pcm(&k_sample, 1)), error_doc(k_no_model));
        } else {
            EXPECT_EQ(take(quelt_segments_pcm(&k_sample, 1)), "{\"segments\":[]}");
        }
    });
    EXPECT_GE(allocations, 1);
}

TEST_F(AllocationFailure, SegmentsOfSamples) {
    std::vector<float> pcm = read_pcm16_samples(jfk_wav());
    ASSERT_EQ(quelt_load(model_v6().c_str()), 0);
    const std::string reference = take(quelt_segments_pcm(pcm.data(), (int)pcm.size()));
    ASSERT_NE(reference.find("t0_ms"), std::string::npos);
    long allocations = each_failure([&] { return quelt_segments_pcm(pcm.data(), (int)pcm.size()); },
                                    [&](char *doc) { expect_whole(doc, reference, {"out of memory building JSON"}); });
    EXPECT_GE(allocations, 2);
    // An argument error's document can fail as well.
    const std::string bad = "pcm is NULL or n_samples <= 0";
    each_failure([&] { return quelt_segments_pcm(nullptr, 0); },
                 [&](char *doc) { expect_whole(doc, error_doc(bad), {bad}); });
}

TEST_F(AllocationFailure, SegmentsOfFiles) {
    // The sample recording, and a 4.5 MB one whose 9 MB sample buffer takes
    // the large-buffer path.
    std::vector<unsigned char> speech = wav_data_bytes(jfk_wav()), long_file = read_bytes(jfk_wav());
    while (long_file.size() < 4'500'000) long_file.insert(long_file.end(), speech.begin(), speech.end());
    uint32_t data_size = (uint32_t)(long_file.size() - (read_bytes(jfk_wav()).size() - speech.size()));
    memcpy(&long_file[long_file.size() - data_size - 4], &data_size, 4);
    const std::string long_path = temp_dir() + "/long.wav";
    write_bytes(long_path, long_file);

    ASSERT_EQ(quelt_load(model_v6().c_str()), 0);
    for (const std::string &path : {jfk_wav(), long_path}) {
        SCOPED_TRACE(path);
        const std::string reference = take(quelt_segments_file(path.c_str()));
        ASSERT_NE(reference.find("t0_ms"), std::string::npos) << reference;
        long allocations = each_failure([&] { return quelt_segments_file(path.c_str()); }, [&](char *doc) {
            expect_whole(doc, reference, {"out of memory reading wav", "out of memory", "out of memory building JSON"});
        });
        EXPECT_GE(allocations, 3) << reference;
    }
}

}  // namespace
