// SPDX-License-Identifier: MIT
// The model that new requests and streams get. SIGHUP reads the file again:
// streams opened before keep the model they were made with (the core
// holds it for them), new ones get the new one, and a file that fails to
// load leaves the old model in place.
#ifndef QUELT_SERVE_MODELS_H
#define QUELT_SERVE_MODELS_H

#include <memory>
#include <mutex>
#include <string>

#include "expected.h"
#include "quelt_core.h"

using SharedModel = std::shared_ptr<quelt_core_model>;

class ModelStore {
  public:
    explicit ModelStore(std::string path) : path_(std::move(path)) {}
    // Reads the file; on failure the model in use stays.
    Status load();
    // The model in use; null before the first load succeeds.
    SharedModel current() const;
    const std::string &path() const { return path_; }

  private:
    const std::string path_;
    mutable std::mutex m_;
    SharedModel model_;
};

#endif
