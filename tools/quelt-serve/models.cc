// SPDX-License-Identifier: MIT
#include "models.h"

#include "handles.h"

// Opens the file before taking the lock, so current() waits only for the swap; the old model's
// reference drops after the unlock.
Status ModelStore::load() {
    qc::Model fresh(quelt_core_model_open(path_.c_str()));
    if (std::string e = qc::model_error(fresh); !e.empty()) return Error{e};
    SharedModel next(fresh.release(), qc::ModelCloser());
    std::lock_guard<std::mutex> lock(m_);
    model_.swap(next);
    return {};
}

SharedModel ModelStore::current() const {
    std::lock_guard<std::mutex> lock(m_);
    return model_;
}
