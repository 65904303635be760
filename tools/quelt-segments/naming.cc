// SPDX-License-Identifier: MIT
#include "naming.h"

#include <fstream>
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

namespace {

std::string base_stem(const Input &in) {
    if (in.is_stdin) return "stdin";
    size_t slash = in.path.rfind('/');
    std::string stem = slash == std::string::npos ? in.path : in.path.substr(slash + 1);
    size_t dot = stem.rfind('.');
    if (dot != std::string::npos && dot > 0) stem.erase(dot);
    return stem.empty() || stem == "." || stem == ".." ? "audio" : stem;
}

struct Identity {
    dev_t dev;
    ino_t ino;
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
        if (is_stdin ? fstat(STDIN_FILENO, &st) == 0 && S_ISREG(st.st_mode) : stat(path.c_str(), &st) == 0)
            ids.emplace(Identity{st.st_dev, st.st_ino}, k);
    };
    for (const Input &in : o.inputs) add(in.path, in.is_stdin, Keep::input);
    add(o.model, false, Keep::model);
    if (!o.list.empty()) add(o.list, o.list == "-", Keep::list);
    return ids;
}

Keep reason_to_keep(const std::string &path, const Inputs &inputs) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return Keep::no;
    if (S_ISDIR(st.st_mode)) return Keep::folder;
    if (auto it = inputs.find({st.st_dev, st.st_ino}); it != inputs.end()) return it->second;
    if (!S_ISREG(st.st_mode)) return Keep::no;
    Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    return fd && is_audio(fd.get()) ? Keep::recording : Keep::no;
}

Status refuse(const std::string &what, const std::string &path, Keep k) {
    return Error{what + " " + path + " " + why(k) + "; it is not replaced"};
}

// The clips of an earlier run: the names its manifest lists.
std::unordered_set<std::string> earlier_clips(const std::string &manifest) {
    std::unordered_set<std::string> names;
    std::ifstream in(manifest, std::ios::binary);
    std::string line;
    while (std::getline(in, line))
        if (std::optional<std::string> clip = string_member(line, "clip")) names.insert(*clip);
    return names;
}

// STEM.NNNN.flac or STEM.NNNN.wav: the stem, or "" for other names.
std::string clip_stem(const std::string &name) {
    size_t ext = name.rfind('.');
    if (ext == std::string::npos || (name.compare(ext, std::string::npos, ".flac") != 0 &&
                                     name.compare(ext, std::string::npos, ".wav") != 0))
        return "";
    size_t dot = name.rfind('.', ext - 1);
    if (dot == std::string::npos || dot == 0 || ext - dot < 5) return "";
    for (size_t i = dot + 1; i < ext; i++)
        if (name[i] < '0' || name[i] > '9') return "";
    return name.substr(0, dot);
}

}  // namespace

std::string display_name(const Input &in) { return in.is_stdin ? "standard input" : in.path; }

std::vector<std::string> unique_stems(const std::vector<Input> &inputs, bool rttm) {
    std::vector<std::string> stems;
    for (const Input &in : inputs) {
        std::string s = base_stem(in);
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

std::string per_file_path(const std::string &dir, const std::string &stem, Format f) {
    return dir + (dir.empty() || dir.back() == '/' ? "" : "/") + stem + file_extension(f);
}

Status check_outputs(const Options &o, const std::vector<std::string> &stems) {
    const Inputs inputs = input_identities(o);
    if (writes_files(o.format)) {
        struct stat st;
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
    const std::string manifest = o.split_dir + "/manifest.jsonl";
    if (Keep k = reason_to_keep(manifest, inputs); k != Keep::no) return refuse("the manifest", manifest, k);
    // Clips of an earlier run are replaced; an input or a recording of
    // another origin under a clip's name is not.
    if (DIR *d = opendir(o.split_dir.c_str())) {
        const std::unordered_set<std::string> ours(stems.begin(), stems.end()), earlier = earlier_clips(manifest);
        Status problem;
        while (dirent *e = readdir(d)) {
            std::string name = e->d_name, stem = clip_stem(name);
            if (stem.empty() || !ours.count(stem)) continue;
            std::string path = o.split_dir + "/" + name;
            Keep k = reason_to_keep(path, inputs);
            if (k != Keep::no && (k != Keep::recording || !earlier.count(name))) {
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
    if (writes_files(o.format))
        if (Status s = make_dirs(o.output); !s) return s;
    return o.split_dir.empty() ? Status() : make_dirs(o.split_dir);
}
