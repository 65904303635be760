// SPDX-License-Identifier: MIT
// A VAD model's bytes, read and checked once, from which every stream makes
// an engine context of its own.
#ifndef QUELT_CORE_MODEL_H
#define QUELT_CORE_MODEL_H

#include <cstddef>
#include <memory>
#include <string>

struct whisper_vad_context;

class Model {
  public:
    // Reads and checks the file as the library's load does; a model that
    // fails keeps its message.
    static std::shared_ptr<Model> open(const std::string &path);
    ~Model();
    Model(const Model &) = delete;
    Model &operator=(const Model &) = delete;

    const std::string &error() const { return error_; }
    int window() const { return window_; }  // samples at 16 kHz

    // A context of its own on one engine thread; null when it cannot be
    // made. Free it with close_context.
    whisper_vad_context *new_context() const;
    static void close_context(whisper_vad_context *vctx);

  private:
    Model() = default;
    unsigned char *data_ = nullptr;
    size_t size_ = 0;
    int window_ = 0;
    std::string error_;
};

// The engine's and the decoder's diagnostics: quiet unless asked for.
void set_core_verbose(bool on);
// Quiets them at a model's first use, unless verbose output was asked for.
void apply_core_log();

#endif
