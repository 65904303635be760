// SPDX-License-Identifier: MIT
// quelt: speech segments of a recording, through whisper.cpp's VAD engine.
//
// The unit reads in the order a request travels: process-wide state and
// error reporting, the model's lifecycle, the detection run and its result
// document, then the WAV reader that feeds it.

#define QUELT_BUILDING 1
#include "quelt.h"
#include "internal.h"
#include "usable_cpus.h"

#include <ggml-backend.h>
#include <whisper.h>
#include <yyjson.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

// ---------------------------------------------------------------------------
// State and error reporting

// The loaded model, written only under g_lock. Atomic so that the early
// "is a model loaded" checks may read it without the lock.
static std::atomic<whisper_vad_context *> g_vctx{nullptr};

// Guards g_vctx and every call into the engine.
static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;

static char g_last_error[1024] = "no error";

// Guards writes of g_last_error only, so that an argument error never waits
// behind a detection run. Always taken after g_lock, never before it.
static pthread_mutex_t g_error_lock = PTHREAD_MUTEX_INITIALIZER;

static void set_error(const char *message) {
    pthread_mutex_lock(&g_error_lock);
    size_t n = strnlen(message, sizeof g_last_error - 1);
    memcpy(g_last_error, message, n);
    g_last_error[n] = '\0';
    pthread_mutex_unlock(&g_error_lock);
}

static void set_errorf(const char *format, ...) __attribute__((format(printf, 1, 2)));
static void set_errorf(const char *format, ...) {
    va_list args;
    va_start(args, format);
    pthread_mutex_lock(&g_error_lock);
    vsnprintf(g_last_error, sizeof g_last_error, format, args);
    pthread_mutex_unlock(&g_error_lock);
    va_end(args);
}

char *json_result_error(const char *message) {
    yyjson_mut_doc *doc = yyjson_mut_doc_new(nullptr);
    if (!doc) return nullptr;
    yyjson_mut_val *root = yyjson_mut_obj(doc);
    if (!root) {
        yyjson_mut_doc_free(doc);
        return nullptr;
    }
    yyjson_mut_doc_set_root(doc, root);
    if (!yyjson_mut_obj_add_strncpy(doc, root, "error", message, strlen(message))) {
        yyjson_mut_doc_free(doc);
        return nullptr;
    }
    char *text = yyjson_mut_write_opts(doc, YYJSON_WRITE_NOFLAG, nullptr, nullptr, nullptr);
    yyjson_mut_doc_free(doc);
    return text;
}

// The reporting convention: the document is built from the caller's copy of
// the message, never read back from g_last_error, which another thread may
// rewrite at any moment.
static char *fail(const char *message) {
    set_error(message);
    return json_result_error(message);
}

static const char k_no_model[] = "no VAD model loaded \xE2\x80\x94 call quelt_load first";

extern "C" QUELT_API const char *quelt_last_error(void) { return g_last_error; }

extern "C" QUELT_API const char *quelt_version(void) { return "1.0.0"; }

extern "C" QUELT_API void quelt_free_string(char *s) { free(s); }

// ---------------------------------------------------------------------------
// Whole-file reads, for the model loader

// Large buffers ask for transparent huge pages before they are first
// written: first-touch page faults would otherwise dominate the cost of
// reading and converting a long recording.
static const size_t k_huge_page = size_t{2} << 20;

static void *alloc_buffer(size_t size) {
    if (size < 4 * k_huge_page) return malloc(size);
    size_t rounded = (size + k_huge_page - 1) & ~(k_huge_page - 1);
    if (rounded < size) return nullptr;
    void *p = aligned_alloc(k_huge_page, rounded);
    if (p) madvise(p, rounded, MADV_HUGEPAGE);
    return p;
}

// Little-endian fields of the model and WAV files, at any alignment.
static uint16_t get_le16(const unsigned char *p) { return (uint16_t)(p[0] | p[1] << 8); }

static uint32_t get_le32(const unsigned char *p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

enum read_status { READ_OK, READ_CANNOT_OPEN, READ_CANNOT_STAT, READ_NO_MEMORY, READ_SHORT };

// Reads the whole regular file at path into a new buffer from alloc_buffer.
// Non-blocking open, so that a FIFO without a writer cannot hang the
// caller; anything but a regular file has no size to take. A size outside
// min_size..max_size counts as one that cannot be taken.
static read_status read_whole_file(const char *path, unsigned char **data, size_t *size, size_t min_size = 1,
                                   size_t max_size = SIZE_MAX) {
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return READ_CANNOT_OPEN;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 || (uint64_t)st.st_size < min_size ||
        (uint64_t)st.st_size > max_size) {
        close(fd);
        return READ_CANNOT_STAT;
    }
    size_t n = (size_t)st.st_size;
    unsigned char *buf = (unsigned char *)alloc_buffer(n);
    if (!buf) {
        close(fd);
        return READ_NO_MEMORY;
    }
    size_t got = 0;
    while (got < n) {
        ssize_t r = read(fd, buf + got, n - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += (size_t)r;
    }
    close(fd);
    if (got < n) {
        free(buf);
        return READ_SHORT;
    }
    *data = buf;
    *size = n;
    return READ_OK;
}

// ---------------------------------------------------------------------------
// Model lifecycle

int vad_thread_count(int n_cpus) {
    if (n_cpus <= 0) return 4;
    if (n_cpus > 8) return 8;
    return n_cpus;
}

// Debian's ggml loads its CPU backend as a plug-in; without it the engine
// aborts the process when it makes a context.
static pthread_once_t g_backends_once = PTHREAD_ONCE_INIT;
static void load_backends(void) {
    try {
        // Once a process, even with the live companion loaded beside.
        if (!ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU)) ggml_backend_load_all();
    } catch (...) {
    }
}

// The engine reads the model through this reader rather than by path: its
// logger crashes on long lines, and it logs the path it is given.
struct model_reader {
    const unsigned char *data;
    size_t size;
    size_t pos;
    bool at_end;  // a read was asked for at the exact end
    bool failed;  // a read ran past the end
};

// The engine ignores short reads, so a read that cannot be served in full
// copies nothing, zeroes its output and fails the whole load.
static size_t model_read(void *ctx, void *output, size_t n) {
    model_reader *r = (model_reader *)ctx;
    if (n == 0) return 0;
    if (r->failed || r->pos == r->size) {
        r->at_end = true;
        memset(output, 0, n);
        return 0;
    }
    if (n > r->size - r->pos) {
        r->failed = true;
        memset(output, 0, n);
        return 0;
    }
    memcpy(output, r->data + r->pos, n);
    r->pos += n;
    return n;
}

static bool model_eof(void *ctx) {
    model_reader *r = (model_reader *)ctx;
    return r->at_end || r->failed;
}

static void model_close(void *) {}

// The engine trusts the file: sizes it reads become allocations and
// indices, a short file aborts it, and a file with tensors missing loads as
// an empty model. So the whole file is checked first, against the layout
// that the engine's graph is built for (Silero VAD at 16 kHz): any other
// hyperparameters would make it abort or compute garbage.
struct tensor_spec {
    const char *name;
    int32_t type;  // 0: f32, 1: f16
    int32_t ne[3];
};

static const tensor_spec k_tensors[] = {
    {"_model.encoder.0.reparam_conv.weight", 1, {3, 129, 128}},
    {"_model.encoder.0.reparam_conv.bias", 0, {128, 1, 1}},
    {"_model.encoder.1.reparam_conv.weight", 1, {3, 128, 64}},
    {"_model.encoder.1.reparam_conv.bias", 0, {64, 1, 1}},
    {"_model.encoder.2.reparam_conv.weight", 1, {3, 64, 64}},
    {"_model.encoder.2.reparam_conv.bias", 0, {64, 1, 1}},
    {"_model.encoder.3.reparam_conv.weight", 1, {3, 64, 128}},
    {"_model.encoder.3.reparam_conv.bias", 0, {128, 1, 1}},
    {"_model.decoder.rnn.weight_ih", 0, {128, 512, 1}},
    {"_model.decoder.rnn.weight_hh", 0, {128, 512, 1}},
    {"_model.decoder.rnn.bias_ih", 0, {512, 1, 1}},
    {"_model.decoder.rnn.bias_hh", 0, {512, 1, 1}},
    {"_model.decoder.decoder.2.weight", 1, {128, 1, 1}},
    {"_model.decoder.decoder.2.bias", 0, {1, 1, 1}},
    {"_model.stft.forward_basis_buffer", 1, {256, 1, 258}},
};
static const int k_n_tensors = sizeof k_tensors / sizeof k_tensors[0];

// Encoder layers as (in channels, out channels, kernel), then LSTM input,
// LSTM hidden, final conv in and out.
static const int32_t k_layers[4][3] = {{129, 128, 3}, {128, 64, 3}, {64, 64, 3}, {64, 128, 3}};
static const int32_t k_tail[4] = {128, 128, 128, 1};

struct model_cursor {
    const unsigned char *data;
    size_t size, pos;
};

static bool take_i32(model_cursor *c, int32_t *v) {
    if (c->size - c->pos < 4) return false;
    *v = (int32_t)get_le32(c->data + c->pos);
    c->pos += 4;
    return true;
}

static bool skip_bytes(model_cursor *c, uint64_t n) {
    if (n > c->size - c->pos) return false;
    c->pos += n;
    return true;
}

bool check_model(const unsigned char *data, size_t size) {
    model_cursor c = {data, size, 0};
    int32_t v;
    if (!take_i32(&c, &v) || (uint32_t)v != 0x67676D6Cu) return false;
    if (!take_i32(&c, &v) || v < 1 || v > 256 || !skip_bytes(&c, (uint64_t)v)) return false;  // model type
    for (int i = 0; i < 3; i++)  // version
        if (!take_i32(&c, &v) || v < 0 || v > 65535) return false;
    int32_t window, context;
    if (!take_i32(&c, &window) || window < 512 || window > 8192) return false;
    if (!take_i32(&c, &context) || context < 1 || context > window) return false;
    if (!take_i32(&c, &v) || v != 4) return false;  // encoder layers
    for (int i = 0; i < 4; i++)
        for (int j = 0; j < 3; j++)
            if (!take_i32(&c, &v) || v != k_layers[i][j]) return false;
    for (int i = 0; i < 4; i++)
        if (!take_i32(&c, &v) || v != k_tail[i]) return false;

    bool seen[k_n_tensors] = {};
    int n_records = 0;
    while (c.pos < size) {
        int32_t n_dims, name_len, type;
        if (!take_i32(&c, &n_dims) || n_dims < 0 || n_dims > 4) return false;
        if (!take_i32(&c, &name_len) || name_len < 1 || name_len > 256) return false;
        if (!take_i32(&c, &type) || (type != 0 && type != 1)) return false;
        int64_t ne[4] = {1, 1, 1, 1}, count = 1;
        for (int i = 0; i < n_dims; i++) {
            int32_t d;
            if (!take_i32(&c, &d) || d < 1) return false;
            ne[i] = d;
            count *= d;
            if (count > INT32_MAX) return false;
        }
        const char *name = (const char *)data + c.pos;
        if (!skip_bytes(&c, (uint64_t)name_len)) return false;
        int k = 0;
        while (k < k_n_tensors &&
               !(strlen(k_tensors[k].name) == (size_t)name_len && memcmp(k_tensors[k].name, name, name_len) == 0))
            k++;
        if (k == k_n_tensors || seen[k]) return false;
        seen[k] = true;
        const tensor_spec &t = k_tensors[k];
        if (t.type != type || ne[0] != t.ne[0] || ne[1] != t.ne[1] || ne[2] != t.ne[2] || ne[3] != 1)
            return false;
        if (!skip_bytes(&c, (uint64_t)count * (type == 0 ? 4 : 2))) return false;
        n_records++;
    }
    return n_records == k_n_tensors;
}

// The sizes that a file of this layout can have: only the model-type string
// and the number of dimensions written per tensor vary.
static void model_size_bounds(size_t *min_size, size_t *max_size) {
    size_t fixed = 4 + 4 + 3 * 4 + 4 + 4 + 4 + 4 * 3 * 4 + 4 * 4;  // header without the type string
    size_t lo = fixed + 1, hi = fixed + 256;
    for (const tensor_spec &t : k_tensors) {
        int dims = t.ne[2] != 1 ? 3 : t.ne[1] != 1 ? 2 : t.ne[0] != 1 ? 1 : 0;
        size_t body = 12 + strlen(t.name) + (size_t)t.ne[0] * t.ne[1] * t.ne[2] * (t.type == 0 ? 4 : 2);
        lo += body + 4 * (size_t)dims;
        hi += body + 4 * 4;
    }
    *min_size = lo;
    *max_size = hi;
}

static void free_context(whisper_vad_context *vctx) {
    try {
        whisper_vad_free(vctx);
    } catch (...) {
    }
}

// Reads and checks a model file; no lock is held, so detections go on
// meanwhile. A file of a size no valid model has is refused unread.
static bool read_model(const char *path, unsigned char **data, size_t *size) {
    size_t min_size, max_size;
    model_size_bounds(&min_size, &max_size);
    if (read_whole_file(path, data, size, min_size, max_size) != READ_OK) return false;
    if (check_model(*data, *size)) return true;
    free(*data);
    *data = nullptr;
    return false;
}

int engine_thread_count(void) { return vad_thread_count(process_usable_cpus()); }

// Builds a context from a checked model file, or null.
static whisper_vad_context *open_model(const unsigned char *data, size_t size, int n_threads) {
    pthread_once(&g_backends_once, load_backends);
    if (!ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU)) return nullptr;
    model_reader reader = {data, size, 0, false, false};
    whisper_model_loader loader = {&reader, model_read, model_eof, model_close};
    whisper_vad_context_params params = whisper_vad_default_context_params();
    params.n_threads = n_threads;
    params.use_gpu = false;
    whisper_vad_context *vctx = nullptr;
    try {
        vctx = whisper_vad_init_with_params(&loader, params);
    } catch (...) {
        vctx = nullptr;
    }
    if (vctx && reader.failed) {
        free_context(vctx);
        vctx = nullptr;
    }
    return vctx;
}

// The samples of one window, from a checked model file's header.
static int model_window(const unsigned char *data) {
    size_t type_len = get_le32(data + 4);
    return (int)get_le32(data + 8 + type_len + 12);
}

bool read_model_file(const char *path, unsigned char **data, size_t *size, int *n_window) {
    if (!read_model(path, data, size)) return false;
    *n_window = model_window(*data);
    return true;
}

whisper_vad_context *open_model_bytes(const unsigned char *data, size_t size, int n_threads) {
    return open_model(data, size, n_threads);
}

whisper_vad_context *open_model_file(const char *path, int n_threads, int *n_window) {
    unsigned char *data = nullptr;
    size_t size = 0;
    if (!read_model(path, &data, &size)) return nullptr;
    whisper_vad_context *vctx = open_model(data, size, n_threads);
    if (vctx) *n_window = model_window(data);
    free(data);
    return vctx;
}

void close_model(whisper_vad_context *vctx) {
    if (vctx) free_context(vctx);
}

extern "C" QUELT_API int quelt_load(const char *vad_model_path) {
    if (!vad_model_path || !*vad_model_path) {
        set_error("vad_model_path is NULL or empty");
        return -1;
    }
    unsigned char *data = nullptr;
    size_t size = 0;
    bool readable = read_model(vad_model_path, &data, &size);

    pthread_mutex_lock(&g_lock);
    // Emptied before the new model is made: a failed load leaves no model.
    whisper_vad_context *old = g_vctx.exchange(nullptr);
    if (old) free_context(old);
    whisper_vad_context *vctx = readable ? open_model(data, size, engine_thread_count()) : nullptr;
    g_vctx.store(vctx);
    if (vctx)
        set_error("no error");
    else
        set_errorf("failed to load VAD model: %s", vad_model_path);
    pthread_mutex_unlock(&g_lock);
    free(data);
    return vctx ? 0 : -1;
}

extern "C" QUELT_API void quelt_unload(void) {
    pthread_mutex_lock(&g_lock);
    whisper_vad_context *old = g_vctx.exchange(nullptr);
    if (old) free_context(old);
    pthread_mutex_unlock(&g_lock);
    set_error("no error");
}

// ---------------------------------------------------------------------------
// Detection run and result document

// Hundredths of a second to whole milliseconds, with one rounding.
static int64_t centiseconds_to_ms(float cs) { return (int64_t)fmaf(cs, 10.0f, 0.5f); }

static char *segments_document(whisper_vad_segments *segs) {
    yyjson_mut_doc *doc = yyjson_mut_doc_new(nullptr);
    if (!doc) return nullptr;
    yyjson_mut_val *root = yyjson_mut_obj(doc);
    yyjson_mut_val *list = yyjson_mut_arr(doc);
    bool ok = root && list;
    if (ok) {
        yyjson_mut_doc_set_root(doc, root);
        ok = yyjson_mut_obj_add_val(doc, root, "segments", list);
    }
    int n = whisper_vad_segments_n_segments(segs);
    for (int i = 0; ok && i < n; i++) {
        int64_t t0 = centiseconds_to_ms(whisper_vad_segments_get_segment_t0(segs, i));
        int64_t t1 = centiseconds_to_ms(whisper_vad_segments_get_segment_t1(segs, i));
        if (t1 < t0) t1 = t0;
        yyjson_mut_val *seg = yyjson_mut_arr_add_obj(doc, list);
        ok = seg && yyjson_mut_obj_add_int(doc, seg, "t0_ms", t0) &&
             yyjson_mut_obj_add_int(doc, seg, "t1_ms", t1);
    }
    char *text = ok ? yyjson_mut_write_opts(doc, YYJSON_WRITE_NOFLAG, nullptr, nullptr, nullptr)
                    : nullptr;
    yyjson_mut_doc_free(doc);
    return text;
}

// After an exception inside the engine the context's state is unknown (its
// scheduler may still be marked as allocated, which aborts the next run), so
// it leaves the slot; freeing touches only its own buffers.
static char *drop_context(whisper_vad_context *vctx, const char *message) {
    g_vctx.store(nullptr);
    free_context(vctx);
    return fail(message);
}

// The run proper; the caller holds g_lock, and pcm and n_samples are valid.
// Detection and segment extraction share the context's probabilities, so
// they must happen within one holding of the lock.
static char *segments_locked(const float *pcm, int n_samples) {
    whisper_vad_context *vctx = g_vctx.load(std::memory_order_relaxed);
    if (!vctx) return fail(k_no_model);

    try {
        if (!whisper_vad_detect_speech(vctx, pcm, n_samples))
            return fail("whisper_vad_detect_speech failed");
    } catch (...) {
        return drop_context(vctx, "whisper_vad_detect_speech failed");
    }
    whisper_vad_segments *segs = nullptr;
    try {
        segs = whisper_vad_segments_from_probs(vctx, whisper_vad_default_params());
    } catch (...) {
        return drop_context(vctx, "whisper_vad_segments_from_probs failed");
    }
    if (!segs) return fail("whisper_vad_segments_from_probs failed");

    char *text = segments_document(segs);
    whisper_vad_free_segments(segs);
    if (!text) return fail("out of memory building JSON");
    set_error("no error");
    return text;
}

static bool model_loaded(void) { return g_vctx.load(std::memory_order_acquire) != nullptr; }

static char *run_locked(const float *pcm, int n_samples) {
    pthread_mutex_lock(&g_lock);
    char *text = segments_locked(pcm, n_samples);
    pthread_mutex_unlock(&g_lock);
    return text;
}

extern "C" QUELT_API char *quelt_segments_pcm(const float *pcm, int n_samples) {
    if (!pcm || n_samples <= 0) return fail("pcm is NULL or n_samples <= 0");
    if (!model_loaded()) return fail(k_no_model);
    return run_locked(pcm, n_samples);
}

// ---------------------------------------------------------------------------
// WAV file input

struct wav_info {
    unsigned format, channels, rate, bits;
    uint64_t data_offset;  // of the samples in the file
    int n_samples;
};

static bool read_at(int fd, uint64_t offset, void *buf, size_t n) {
    size_t got = 0;
    while (got < n) {
        ssize_t r = pread(fd, (char *)buf + got, n - got, (off_t)(offset + got));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        got += (size_t)r;
    }
    return true;
}

enum parse_status { PARSE_OK, PARSE_REFUSED, PARSE_SHORT };

// Walks the RIFF chunks of a file of the given size, reading only their
// headers, and checks the format, in a fixed order of checks. On refusal
// the message goes into msg (512 bytes).
static parse_status parse_wav(int fd, uint64_t size, wav_info *wav, char *msg, size_t msg_size) {
    unsigned char head[12];
    if (size <= 43) {
        snprintf(msg, msg_size, "not a RIFF/WAVE file");
        return PARSE_REFUSED;
    }
    if (!read_at(fd, 0, head, sizeof head)) return PARSE_SHORT;
    if (memcmp(head, "RIFF", 4) != 0 || memcmp(head + 8, "WAVE", 4) != 0) {
        snprintf(msg, msg_size, "not a RIFF/WAVE file");
        return PARSE_REFUSED;
    }
    *wav = wav_info{};
    uint64_t pos = 12, body = 0, body_size = 0;
    bool found = false;
    // 64-bit offsets: a body size near 4 GiB cannot wrap the walk around.
    while (pos + 8 <= size) {
        unsigned char chunk[8], fmt[16];
        if (!read_at(fd, pos, chunk, sizeof chunk)) return PARSE_SHORT;
        body = pos + 8;
        body_size = get_le32(chunk + 4);
        if (memcmp(chunk, "data", 4) == 0) {
            found = true;
            break;
        }
        if (memcmp(chunk, "fmt ", 4) == 0 && body_size >= 16 && body + 16 <= size) {
            if (!read_at(fd, body, fmt, sizeof fmt)) return PARSE_SHORT;
            wav->format = get_le16(fmt);
            wav->channels = get_le16(fmt + 2);
            wav->rate = get_le32(fmt + 4);
            wav->bits = get_le16(fmt + 14);
        }
        pos = body + body_size + (body_size & 1);
    }
    if (!found) {
        snprintf(msg, msg_size, "no data chunk in wav");
        return PARSE_REFUSED;
    }
    if (body + body_size > size) {
        snprintf(msg, msg_size, "truncated wav data chunk");
        return PARSE_REFUSED;
    }
    if (wav->channels != 1) {
        snprintf(msg, msg_size, "expected mono wav, got %u channels (convert with ffmpeg first)", wav->channels);
        return PARSE_REFUSED;
    }
    if (wav->rate != 16000) {
        snprintf(msg, msg_size, "expected 16000 Hz wav, got %u Hz (resample with ffmpeg first)", wav->rate);
        return PARSE_REFUSED;
    }
    bool pcm16 = wav->format == 1 && wav->bits == 16;
    bool float32 = wav->format == 3 && wav->bits == 32;
    if (!pcm16 && !float32) {
        snprintf(msg, msg_size, "unsupported wav format (fmt=%u bits=%u); need PCM16 mono 16 kHz",
                 wav->format, wav->bits);
        return PARSE_REFUSED;
    }
    wav->data_offset = body;
    wav->n_samples = (int)(body_size / (pcm16 ? 2 : 4));
    if (wav->n_samples == 0) {
        snprintf(msg, msg_size, "empty wav data");
        return PARSE_REFUSED;
    }
    return PARSE_OK;
}

// A straight loop, vectorised by the compiler (the pragma lifts the cost
// model of -O2); memcpy reads the unaligned samples without undefined
// behaviour. It is built twice, for any x86-64 and for AVX2 machines, from
// the same operations, so both give the same floats.
static inline __attribute__((always_inline)) void convert_loop(const unsigned char *src, float *dst, size_t n) {
#pragma omp simd
    for (size_t i = 0; i < n; i++) {
        int16_t s;
        memcpy(&s, src + 2 * i, sizeof s);
        dst[i] = (float)s * (1.0f / 32768.0f);
    }
}

void convert_pcm16_baseline(const unsigned char *src, float *dst, size_t n) { convert_loop(src, dst, n); }

__attribute__((target("avx2,fma,f16c"))) void convert_pcm16_avx2(const unsigned char *src, float *dst, size_t n) {
    convert_loop(src, dst, n);
}

bool cpu_has_avx2(void) {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("f16c");
}

void convert_pcm16(const unsigned char *src, float *dst, size_t n) {
    static void (*const convert)(const unsigned char *, float *, size_t) =
        cpu_has_avx2() ? convert_pcm16_avx2 : convert_pcm16_baseline;
    convert(src, dst, n);
}

// Reads the file through the end of its data chunk and no further: a
// header's chunks, then the samples alone.
float *read_wav_samples(const char *wav_path, int *n_samples, char *msg, size_t msg_size) {
    // Non-blocking, so that a FIFO without a writer cannot hang the caller;
    // anything but a regular file has no size to take.
    int fd = open(wav_path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        snprintf(msg, msg_size, "cannot open file: %s", wav_path);
        return nullptr;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) {
        close(fd);
        snprintf(msg, msg_size, "cannot stat file: %s", wav_path);
        return nullptr;
    }
    wav_info wav;
    float *pcm = nullptr;
    switch (parse_wav(fd, (uint64_t)st.st_size, &wav, msg, msg_size)) {
        case PARSE_REFUSED: close(fd); return nullptr;
        case PARSE_SHORT: close(fd); snprintf(msg, msg_size, "short read on wav file"); return nullptr;
        case PARSE_OK: break;
    }
    const size_t n = (size_t)wav.n_samples;
    unsigned char *data = nullptr;
    if (wav.format == 1 && !(data = (unsigned char *)alloc_buffer(n * 2))) {
        snprintf(msg, msg_size, "out of memory reading wav");
    } else if (!(pcm = (float *)alloc_buffer(n * sizeof(float)))) {
        snprintf(msg, msg_size, "out of memory");
    } else if (!read_at(fd, wav.data_offset, data ? (void *)data : (void *)pcm, data ? n * 2 : n * sizeof(float))) {
        snprintf(msg, msg_size, "short read on wav file");
        free(pcm);
        pcm = nullptr;
    } else if (data) {
        convert_pcm16(data, pcm, n);
    }
    free(data);
    close(fd);
    if (pcm) *n_samples = wav.n_samples;
    return pcm;
}

extern "C" QUELT_API char *quelt_segments_file(const char *wav_path) {
    if (!wav_path || !*wav_path) return fail("wav_path is NULL or empty");
    if (!model_loaded()) return fail(k_no_model);

    // The call's own copy of its message, whatever other threads write.
    char msg[512] = {0};
    int n_samples = 0;
    float *pcm = read_wav_samples(wav_path, &n_samples, msg, sizeof msg);
    if (!pcm) return fail(msg);
    char *text = run_locked(pcm, n_samples);
    free(pcm);
    return text;
}
