// SPDX-License-Identifier: MIT
#include "job.h"

#include <cerrno>
#include <cstdlib>
#include <new>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "clips.h"
#include "detection.h"
#include "fd.h"
#include "files.h"
#include "formats.h"
#include "handles.h"
#include "quelt.h"
#include "svg.h"

namespace {

// The library's document; it returns none only when even its error
// document cannot be written, as for a message that is not valid UTF-8.
std::string library_answer(char *doc) {
    if (!doc) return error_document(quelt_last_error());
    std::string out = doc;
    // The text is copied first, because the library's buffer goes back through its own free
    // function.
    quelt_free_string(doc);
    return out;
}

}  // namespace

std::string decode_error(const std::string &name, const std::string &reason) {
    return error_document("cannot decode " + name + ": " + reason);
}

namespace {

using Progress = std::function<void(double)>;

bool wants_probabilities(Format f) { return f == Format::probs || f == Format::svg; }

Detection detect(const JobSetup &setup, const Task &task, const Progress &progress) {
    quelt_core_source_options o;
    quelt_core_source_options_default(&o);
    // The options borrow the name's buffer; task outlives the source here.
    o.name = task.name.c_str();
    qc::Source source(quelt_core_source_open_path(task.path.c_str(), &o));
    if (!source) {
        Detection d;
        d.error = qc::source_error(source);
        return d;
    }
    // A copy, so that asking for probabilities for one format leaves the shared setup as it is.
    quelt_core_settings settings = setup.settings;
    settings.probabilities = wants_probabilities(setup.format);
    return detect(setup.model, source.get(), settings, progress);
}

// Builds the document first, then the per-file output, then the clips. A problem with the
// recording ends up in doc as an error document, while an output that cannot be written goes to
// write_error.
JobResult segment(const JobSetup &setup, const Task &task, const Progress &progress) {
    JobResult r;
    const std::string &name = task.name;
    if (task.path.find('\0') != std::string::npos) {  // from a list: the system would cut it short
        r.doc = error_document(name + ": a path cannot hold a NUL byte");
        return r;
    }
    if (task.is_stdin) {
        struct stat st;
        if (stat(task.path.c_str(), &st) != 0) r.doc = error_document("cannot read standard input");
        else if (st.st_size == 0) r.doc = error_document("standard input is empty");
        if (!r.doc.empty()) return r;
    }
    Detection d;
    if (setup.strict) {
        r.doc = library_answer(quelt_segments_file(task.path.c_str()));
        // The picture also needs probabilities and a length, so the recording is run through
        // detect as well. Its segments are then replaced by those of the library's document, which
        // keeps both outputs in agreement.
        if (setup.format == Format::svg && !is_error_document(r.doc)) d = detect(setup, task, progress);
        // d.error stays empty when detect was not run.
        if (!d.error.empty()) r.doc = error_document(d.error);
        if (is_error_document(r.doc)) return r;
        d.segments = parse_segments(r.doc).value_or(std::vector<Segment>());
    } else {
        d = detect(setup, task, progress);
        r.seconds = d.seconds;
        if (!d.error.empty()) {
            r.doc = error_document(d.error);
            return r;
        }
        // A probabilities document holds no segments, but the labels and clips below take theirs
        // from d.segments.
        r.doc = setup.format == Format::probs ? probabilities_document(d.probabilities) : segments_document(d.segments);
    }
    if (writes_files(setup.format)) {
        const float threshold = setup.settings.threshold;
        std::string text = setup.format == Format::svg
                               ? svg_picture(name, d.segments, d.probabilities, threshold, d.seconds)
                               : labels_text(setup.format, d.segments);
        // A failed write returns before any clip is cut.
        if (Status s = write_file(task.out_path, text); !s) {
            r.write_error = s.error();
            return r;
        }
    }
    if (!setup.split_dir.empty()) {
        // The clips come from the original's own samples, read again.
        ClipPlan plan{setup.split_dir, task.stem, setup.split_format};
        ClipResult clips = write_clips(task.path, name, plan, d.segments);
        // A read error here replaces the result document, even though the per-file output may
        // already be written.
        if (!clips.read_error.empty()) r.doc = error_document(clips.read_error);
        r.write_error = std::move(clips.write_error);
        r.manifest = std::move(clips.manifest);
    }
    return r;
}

}  // namespace

JobResult run_job(const JobSetup &setup, const Task &task, const Progress &progress) {
    // Memory that runs out on one file's samples or outputs costs that file
    // alone, whatever the allocation.
    try {
        return segment(setup, task, progress);
    } catch (const std::bad_alloc &) {
        // Starts from an empty result, since whatever segment had gathered is lost with the
        // exception. Other exception types pass through to the caller.
        JobResult r;
        r.doc = decode_error(task.name, "out of memory");
        return r;
    }
}
