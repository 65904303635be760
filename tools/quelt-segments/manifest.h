// SPDX-License-Identifier: MIT
// The manifest of a --split folder, DIR/manifest.jsonl: a line a clip,
// {"file":...,"clip":...,"t0_ms":...,"t1_ms":...}. It is the folder's
// record. A clip's line is appended and synced before the clip takes its
// name, so an interrupted run leaves every clip it made listed; a later
// line for a clip stands for it. When a run ends, each recording it
// segmented has exactly its new clips, and the manifest is written whole.
#ifndef QUELT_SEGMENTS_MANIFEST_H
#define QUELT_SEGMENTS_MANIFEST_H

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "expected.h"

// STEM.NNNN.flac or STEM.NNNN.wav: the stem, or "" for other names.
std::string clip_stem(const std::string &name);

class Manifest {
  public:
    // The folder's manifest as it is, or none when the folder or the
    // manifest is missing. Its last line is left out when it is not a whole
    // record (a run was interrupted in its middle). A manifest that cannot
    // be read, or with a line before its last that is not a clip's record,
    // is an error: a run would write it whole and lose the records it
    // could not read.
    static Expected<Manifest> read(const std::string &dir);

    // The stem of the clips of a recording (by the name it was given as),
    // or "" when it has none listed.
    std::string stem_of(const std::string &file) const;
    // Whether the clips of another recording than file use stem.
    bool held_by_other(const std::string &stem, const std::string &file) const;
    // Whether a clip of that name is listed.
    bool lists(const std::string &clip) const;

    // Writes the manifest whole as read, so that a line cut short by an
    // interrupted run is gone before lines are appended to it.
    Status rewrite(const std::string &dir) const;

    // What the folder becomes once this run's recordings have these clips
    // (their manifest lines): their earlier clips that are not among them
    // are removed, then the manifest is written whole: the other
    // recordings in their order, then these in the order given.
    static Status settle(const std::string &dir, const std::vector<std::pair<std::string, std::string>> &done);

  private:
    struct Entry {
        std::string file, clip, line;
    };
    // The lookups by recording, stem and clip, once the entries are all read.
    void index();
    std::vector<Entry> entries_;  // the last line for each clip, in the order of their first lines
    std::unordered_map<std::string, size_t> by_clip_;
    std::unordered_map<std::string, std::string> stems_;  // a recording's first clip's stem
    std::unordered_map<std::string, std::unordered_set<std::string>> files_of_stem_;
};

// Appends a manifest line to DIR/manifest.jsonl, in one write, synced.
Status append_manifest_line(const std::string &dir, const std::string &line);

#endif
