// SPDX-License-Identifier: MIT
#include "core.h"

namespace quelt_node {

SharedModel open_model(const std::string &path, std::string *error) {
    SharedModel model(quelt_core_model_open(path.c_str()), quelt_core_model_close);
    *error = failure(model ? quelt_core_model_error(model.get()) : nullptr, model.get());
    // error already holds its own copy of the text, so closing the model here cannot take the
    // message with it.
    if (!error->empty()) model.reset();
    return model;
}

void keep(const quelt_core_event *events, int n, std::vector<Event> *out) {
    for (int i = 0; i < n; i++) {
        const quelt_core_event &e = events[i];
        Event kept;
        kept.type = e.type;
        kept.p = e.p;
        kept.t0_ms = e.t0_ms;
        kept.t1_ms = e.t1_ms;
        // An event without samples keeps an empty vector.
        if (e.audio) kept.audio.assign(e.audio, e.audio + e.n_audio);
        // Moved, so the samples are not copied a second time.
        out->push_back(std::move(kept));
    }
}

}  // namespace quelt_node
