// SPDX-License-Identifier: MIT
#include "manifest.h"

#include <cerrno>
#include <fstream>
#include <map>
#include <set>

#include <fcntl.h>
#include <unistd.h>

#include "files.h"
#include "formats.h"

namespace {

std::string manifest_path(const std::string &dir) { return dir + "/manifest.jsonl"; }

}  // namespace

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

Manifest Manifest::read(const std::string &dir) {
    Manifest m;
    std::ifstream in(manifest_path(dir), std::ios::binary);
    std::map<std::string, size_t> at;  // clip -> entry
    std::string line;
    while (std::getline(in, line)) {
        if (in.eof()) break;  // no newline: cut short
        std::optional<std::string> file = string_member(line, "file"), clip = string_member(line, "clip");
        if (!file || !clip || clip_stem(*clip).empty()) continue;
        auto [it, fresh] = at.emplace(*clip, m.entries_.size());
        if (fresh) m.entries_.push_back({*file, *clip, line});
        else m.entries_[it->second] = {*file, *clip, line};
    }
    return m;
}

std::string Manifest::stem_of(const std::string &file) const {
    for (const Entry &e : entries_)
        if (e.file == file) return clip_stem(e.clip);
    return "";
}

bool Manifest::held_by_other(const std::string &stem, const std::string &file) const {
    for (const Entry &e : entries_)
        if (e.file != file && clip_stem(e.clip) == stem) return true;
    return false;
}

bool Manifest::lists(const std::string &clip) const {
    for (const Entry &e : entries_)
        if (e.clip == clip) return true;
    return false;
}

Status Manifest::settle(const std::string &dir, const std::vector<std::pair<std::string, std::string>> &done) {
    const Manifest now = read(dir);  // with this run's lines
    std::map<std::string, std::string> fresh(done.begin(), done.end());
    std::vector<std::string> order;
    std::set<std::string> seen;
    auto add = [&](const std::string &file) {
        if (seen.insert(file).second) order.push_back(file);
    };
    for (const Entry &e : now.entries_)
        if (!fresh.count(e.file)) add(e.file);
    for (const auto &d : done) add(d.first);

    // The earlier clips of what was segmented again go before the lines
    // that list them: a clip on disk is never left out of the record.
    std::set<std::string> kept;
    for (const auto &d : done) {
        size_t pos = 0;
        for (size_t nl; (nl = d.second.find('\n', pos)) != std::string::npos; pos = nl + 1)
            if (std::optional<std::string> clip = string_member(d.second.substr(pos, nl - pos), "clip"))
                kept.insert(*clip);
    }
    for (const Entry &e : now.entries_) {
        if (!fresh.count(e.file) || kept.count(e.clip)) continue;
        const std::string path = dir + "/" + e.clip;
        if (unlink(path.c_str()) != 0 && errno != ENOENT)
            return Error{"cannot remove the earlier clip " + path + ": " + errno_text(errno)};
    }
    std::string text;
    for (const std::string &file : order) {
        if (auto it = fresh.find(file); it != fresh.end()) {
            text += it->second;
            continue;
        }
        for (const Entry &e : now.entries_)
            if (e.file == file) text += e.line + "\n";
    }
    return write_file(manifest_path(dir), text);
}

Status Manifest::rewrite(const std::string &dir) const {
    std::string text;
    for (const Entry &e : entries_) text += e.line + "\n";
    return write_file(manifest_path(dir), text);
}

Status append_manifest_line(const std::string &dir, const std::string &line) {
    const std::string path = manifest_path(dir);
    Fd fd(open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
    if (!fd) return Error{"cannot write " + path + ": " + errno_text(errno)};
    ssize_t n;
    do n = write(fd.get(), line.data(), line.size());
    while (n < 0 && errno == EINTR);
    if (n != (ssize_t)line.size()) return Error{"cannot write " + path + ": " + errno_text(n < 0 ? errno : ENOSPC)};
    if (fdatasync(fd.get()) != 0) return Error{"cannot write " + path + ": " + errno_text(errno)};
    return {};
}
