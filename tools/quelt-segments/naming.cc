// SPDX-License-Identifier: MIT
#include "naming.h"

#include <map>
#include <set>
#include <unordered_set>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "decode.h"
#include "files.h"
#include "formats.h"
#include "manifest.h"

namespace {

// Works out the names a run writes its results under and tests them before anything is written.
// Stems come first, from unique_stems for per-file outputs and clip_stems for clips; check_outputs
// takes both lists and looks up what already exists at the resulting paths. Files are matched by
// device and inode, so another spelling of an input's path, or a link to it, is still recognised.
// make_output_dirs is a separate step, since the check creates nothing.
std::string base_stem(const Input &in) {
    if (in.is_stdin) return "stdin";
    size_t slash = in.path.rfind('/');
    std::string stem = slash == std::string::npos ? in.path : in.path.substr(slash + 1);
    // Only the last extension goes: "a.tar.gz" gives "a.tar". A leading dot is no extension, so
    // ".wav" stays whole.
    size_t dot = stem.rfind('.');
    if (dot != std::string::npos && dot > 0) stem.erase(dot);
    // A path that ends in '/' arrives here empty, and ".." arrives as ".", cut at its second dot.
    return stem.empty() || stem == "." || stem == ".." ? "audio" : stem;
}

struct Identity {
    dev_t dev;
    ino_t ino;
    // Inode numbers are unique only within a device, so both fields take part in the order.
    bool operator<(const Identity &o) const { return dev != o.dev ? dev < o.dev : ino < o.ino; }
};

// Why an existing path must not be written over.
enum class Keep { no, folder, input, model, list, recording };

const char *why(Keep k) {
    switch (k) {
        case Keep::folder: return "is a folder";
        case Keep::input: return "is one of the inputs";
        case Keep::model: return "is the model";
        case Keep::list: return "is the list of inputs";
        default: return "is a recording";
    }
}

using Inputs = std::map<Identity, Keep>;

// Every file the run reads: the recordings, the model and the list.
Inputs input_identities(const Options &o) {
    Inputs ids;
    struct stat st;
    auto add = [&](const std::string &path, bool is_stdin, Keep k) {
        // Standard input counts only when it is redirected from a regular file; a pipe has no path
        // that an output could replace. A path that stat cannot resolve adds nothing.
        if (is_stdin ? fstat(STDIN_FILENO, &st) == 0 && S_ISREG(st.st_mode) : stat(path.c_str(), &st) == 0)
            ids.emplace(Identity{st.st_dev, st.st_ino}, k);
    };
    // The order sets the wording of a refusal: emplace keeps the first entry, so a file that is
    // both an input and the list is reported as an input.
    for (const Input &in : o.inputs) add(in.path, in.is_stdin, Keep::input);
    add(o.model, false, Keep::model);
    if (!o.list.empty()) add(o.list, o.list == "-", Keep::list);
    return ids;
}

Keep reason_to_keep(const std::string &path, const Inputs &inputs) {
    struct stat st;
    // stat follows symbolic links, so a link to an input is judged as that input.
    if (stat(path.c_str(), &st) != 0) return Keep::no;
    if (S_ISDIR(st.st_mode)) return Keep::folder;
    if (auto it = inputs.find({st.st_dev, st.st_ino}); it != inputs.end()) return it->second;
    // Devices and pipes that are not inputs, such as /dev/null, may be written to, and returning
    // here avoids opening them.
    if (!S_ISREG(st.st_mode)) return Keep::no;
    Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    return fd && is_audio(fd.get()) ? Keep::recording : Keep::no;
}

Status refuse(const std::string &what, const std::string &path, Keep k) {
    return Error{what + " " + path + " " + why(k) + "; it is not replaced"};
}

}  // namespace

std::string display_name(const Input &in) { return in.is_stdin ? "standard input" : in.path; }

std::vector<std::string> unique_stems(const std::vector<Input> &inputs, bool rttm) {
    std::vector<std::string> stems;
    for (const Input &in : inputs) {
        std::string s = base_stem(in);
        // Done before the duplicates are sought, so that "a b.wav" and "a_b.wav" are seen to
        // clash: the second becomes a_b-2.
        if (rttm)
            for (char &c : s)
                if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') c = '_';
        stems.push_back(s);
    }
    // The first input with a stem keeps it; the others take the first free
    // STEM-N, with every input's own stem counted as taken.
    std::unordered_set<std::string> taken(stems.begin(), stems.end()), kept;
    std::vector<std::string> out = stems;
    for (size_t i = 0; i < stems.size(); i++) {
        // Stems a, a, a-2 give a, a-3, a-2: the second a finds a-2 taken by the third input, which
        // keeps it.
        if (kept.insert(stems[i]).second) continue;
        for (int n = 2;; n++) {
            std::string candidate = stems[i] + "-" + std::to_string(n);
            if (taken.insert(candidate).second) {
                out[i] = candidate;
                break;
            }
        }
    }
    return out;
}

std::vector<std::string> clip_stems(const std::vector<Input> &inputs, const Manifest &manifest) {
    std::vector<std::string> out(inputs.size());
    std::unordered_set<std::string> taken, named;
    // A recording that the manifest lists keeps its stem.
    for (size_t i = 0; i < inputs.size(); i++) {
        const std::string name = display_name(inputs[i]), stem = manifest.stem_of(name);
        // The same recording given twice gets the listed stem once; its repeat is named in the
        // second pass.
        if (!stem.empty() && named.insert(name).second && taken.insert(stem).second) out[i] = stem;
    }
    for (size_t i = 0; i < inputs.size(); i++) {
        if (!out[i].empty()) continue;
        const std::string name = display_name(inputs[i]), base = base_stem(inputs[i]);
        std::string candidate = base;
        // With an empty manifest, stems x, x, x-2 give x, x-2, x-2-2: unlike in unique_stems, a
        // later input's own stem is not reserved.
        for (int n = 2; taken.count(candidate) || manifest.held_by_other(candidate, name); n++)
            candidate = base + "-" + std::to_string(n);
        taken.insert(candidate);
        out[i] = candidate;
    }
    return out;
}

std::string per_file_path(const std::string &dir, const std::string &stem, Format f) {
    // An empty dir adds no slash, which would turn the path into one under the root.
    return dir + (dir.empty() || dir.back() == '/' ? "" : "/") + stem + file_extension(f);
}

Status check_outputs(const Options &o, const std::vector<std::string> &stems, const std::vector<std::string> &clip_stems,
                     const Manifest &manifest) {
    const Inputs inputs = input_identities(o);
    if (writes_files(o.format)) {
        struct stat st;
        // A missing folder passes, because make_output_dirs can create it.
        if (stat(o.output.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return Error{"-o " + o.output + ": not a folder"};
        for (const std::string &stem : stems) {
            std::string path = per_file_path(o.output, stem, o.format);
            if (Keep k = reason_to_keep(path, inputs); k != Keep::no) return refuse("the output", path, k);
        }
    } else if (!o.output.empty()) {
        if (Keep k = reason_to_keep(o.output, inputs); k != Keep::no) return refuse("-o", o.output, k);
    }
    if (o.split_dir.empty()) return {};
    struct stat st;
    if (stat(o.split_dir.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
        return Error{"--split " + o.split_dir + ": not a folder"};
    const std::string manifest_path = o.split_dir + "/manifest.jsonl";
    if (Keep k = reason_to_keep(manifest_path, inputs); k != Keep::no)
        return refuse("the manifest", manifest_path, k);
    // Clips that the manifest lists are replaced; an input, or a recording
    // that it does not list, under a clip's name is not.
    if (DIR *d = opendir(o.split_dir.c_str())) {
        // The number of clips is not known before detection, so the folder's entries are matched
        // by stem instead of testing predicted names.
        const std::unordered_set<std::string> ours(clip_stems.begin(), clip_stems.end());
        Status problem;
        while (dirent *e = readdir(d)) {
            std::string name = e->d_name, stem = clip_stem(name);
            if (stem.empty() || !ours.count(stem)) continue;
            std::string path = o.split_dir + "/" + name;
            Keep k = reason_to_keep(path, inputs);
            if (k == Keep::recording && !manifest.lists(name)) {
                problem = Error{"the clip " + path + " is a recording that " + manifest_path +
                                " does not list; it is not replaced"};
                // Leaves by break, not return, so that closedir still runs.
                break;
            }
            // A recording that gets this far is listed and may be replaced; a folder or a file the
            // run reads is refused even if listed.
            if (k != Keep::no && k != Keep::recording) {
                problem = refuse("the clip", path, k);
                break;
            }
        }
        closedir(d);
        if (!problem) return problem;
    }
    return {};
}

Status make_output_dirs(const Options &o) {
    // For the stream formats -o names a file, so no folder is made for it.
    if (writes_files(o.format))
        if (Status s = make_dirs(o.output); !s) return s;
    return o.split_dir.empty() ? Status() : make_dirs(o.split_dir);
}
