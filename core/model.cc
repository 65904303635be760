// SPDX-License-Identifier: MIT
#include "model.h"

#include <atomic>
#include <cstdlib>
#include <mutex>

#include <ggml.h>
#include <whisper.h>

#include "decode.h"
#include "internal.h"
#include "text.h"

namespace {

// Reads a model file once into a Model and makes separate engine contexts from its bytes. It also
// keeps one process-wide log choice, guarded by g_log_lock, which open applies before it touches
// the engine.
std::mutex g_log_lock;
bool g_verbose = false, g_log_set = false;

void quiet_log(enum ggml_log_level, const char *, void *) {}

void set_logs(bool verbose) {
    whisper_log_set(verbose ? nullptr : quiet_log, nullptr);
    ggml_log_set(verbose ? nullptr : quiet_log, nullptr);
    set_decoder_log(verbose);
}

}  // namespace

void set_core_verbose(bool on) {
    std::lock_guard<std::mutex> hold(g_log_lock);
    g_verbose = on;
    g_log_set = true;
    set_logs(on);
}

void apply_core_log() {
    std::lock_guard<std::mutex> hold(g_log_lock);
    // Only the first call acts, so an earlier choice made through set_core_verbose stands.
    if (g_log_set) return;
    g_log_set = true;
    set_logs(g_verbose);
}

std::shared_ptr<Model> Model::open(const std::string &path) {
    apply_core_log();
    std::shared_ptr<Model> m(new Model());
    if (path.empty()) {
        m->error_ = "the model's path is empty";
        return m;
    }
    // c_str() ends at the first NUL, so a path holding one would name another file.
    bool ok = path.find('\0') == std::string::npos && read_model_file(path.c_str(), &m->data_, &m->size_, &m->window_);
    // As a load does: the engine must make a context of it, too.
    whisper_vad_context *probe = ok ? m->new_context() : nullptr;
    // Set after the probe, because new_context returns null once error_ holds text.
    if (!probe) m->error_ = "failed to load VAD model: " + shown(path);
    close_context(probe);
    return m;
}

Model::~Model() { free(data_); }

whisper_vad_context *Model::new_context() const {
    if (!error_.empty()) return nullptr;
    return open_model_bytes(data_, size_, 1);
}

void Model::close_context(whisper_vad_context *vctx) { close_model(vctx); }
