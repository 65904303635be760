// SPDX-License-Identifier: MIT
#include "manifest.h"

#include <cerrno>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <yyjson.h>

#include "files.h"
#include "formats.h"

namespace {

// Keeps a split folder's record of clips as JSON lines, and brings the folder in line with it.
// Reading parses each line into an entry, lets a later line for a clip replace the earlier one,
// and then builds the lookups by recording and stem. Lines are appended one at a time while clips
// are made. Settling reads the file again to pick up those lines, deletes superseded clips, and
// only then writes the whole text, so rewriting has to come before appending and settling last.
std::string manifest_path(const std::string &dir) { return dir + "/manifest.jsonl"; }

std::string unreadable(const std::string &path, const std::string &why) {
    return "the manifest " + path + " cannot be read: " + why;
}

// The manifest's bytes, or none when there is no manifest (nor, perhaps,
// a folder: a file in its place is the outputs' check to report).
Expected<std::string> read_text(const std::string &path) {
    // Non-blocking, so that a FIFO in its place cannot hang the run.
    Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) {
        if (errno == ENOENT || errno == ENOTDIR) return std::string();
        return Error{unreadable(path, errno_text(errno))};
    }
    // The check is made on the open descriptor, so it describes the very file that is read below.
    struct stat st;
    if (fstat(fd.get(), &st) != 0) return Error{unreadable(path, errno_text(errno))};
    if (S_ISDIR(st.st_mode)) return Error{unreadable(path, "it is a folder")};
    if (!S_ISREG(st.st_mode)) return Error{unreadable(path, "it is not a regular file")};
    std::string text;
    char buf[1 << 16];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Error{unreadable(path, errno_text(errno))};
        if (n == 0) return text;
        text.append(buf, (size_t)n);
    }
}

struct DocFree {
    void operator()(yyjson_doc *d) const { yyjson_doc_free(d); }
};

// A line as a run writes it: the recording's name, a clip's, and the
// clip's bounds. Clips are removed by name, so a name that would reach
// outside the folder is no clip's.
std::optional<std::pair<std::string, std::string>> clip_record(const std::string &line) {
    // Names may hold bytes that are not UTF-8, which strict parsing would refuse.
    std::unique_ptr<yyjson_doc, DocFree> d(yyjson_read(line.data(), line.size(), YYJSON_READ_ALLOW_INVALID_UNICODE));
    yyjson_val *root = d ? yyjson_doc_get_root(d.get()) : nullptr;
    // A failed parse leaves root null; yyjson's getters and type tests accept null, so the one
    // test below also covers bad JSON and missing members.
    yyjson_val *file = yyjson_obj_get(root, "file"), *clip = yyjson_obj_get(root, "clip");
    if (!yyjson_is_str(file) || !yyjson_is_str(clip) || !yyjson_is_int(yyjson_obj_get(root, "t0_ms")) ||
        !yyjson_is_int(yyjson_obj_get(root, "t1_ms")))
        return std::nullopt;
    // Built with its length, so that a NUL inside the name survives to be found by the search
    // below.
    std::string name(yyjson_get_str(clip), yyjson_get_len(clip));
    if (clip_stem(name).empty() || name.find_first_of(std::string("/\0", 2)) != std::string::npos) return std::nullopt;
    return std::make_pair(std::string(yyjson_get_str(file), yyjson_get_len(file)), std::move(name));
}

}  // namespace

// For "talk.0012.flac", ext is 9 and dot is 4, which gives "talk". "talk.12.flac" has too few
// digits, and ".0012.flac" has nothing before its number; both give "".
std::string clip_stem(const std::string &name) {
    size_t ext = name.rfind('.');
    if (ext == std::string::npos || (name.compare(ext, std::string::npos, ".flac") != 0 &&
                                     name.compare(ext, std::string::npos, ".wav") != 0))
        return "";
    // For a bare ".wav", ext - 1 wraps round to npos; the search then finds the dot at 0, which is
    // refused below.
    size_t dot = name.rfind('.', ext - 1);
    if (dot == std::string::npos || dot == 0 || ext - dot < 5) return "";
    for (size_t i = dot + 1; i < ext; i++)
        if (name[i] < '0' || name[i] > '9') return "";
    return name.substr(0, dot);
}

Expected<Manifest> Manifest::read(const std::string &dir) {
    const std::string path = manifest_path(dir);
    Expected<std::string> text = read_text(path);
    if (!text) return Error{text.error()};
    Manifest m;
    size_t number = 0;
    for (size_t pos = 0, nl; pos < text->size(); pos = nl + 1) {
        number++;
        nl = text->find('\n', pos);
        if (nl == std::string::npos) break;  // cut short
        std::string line = text->substr(pos, nl - pos);
        std::optional<std::pair<std::string, std::string>> record = clip_record(line);
        if (!record) {
            // Only the final line is forgiven; the same damage with more text after it is an
            // error.
            if (nl + 1 == text->size()) break;  // the last line, damaged as a cut run may leave it
            return Error{unreadable(path, "its line " + std::to_string(number) + " is not a clip's record")};
        }
        Entry e{std::move(record->first), std::move(record->second), std::move(line)};
        // The index given is used only for a new clip. A repeated clip keeps its first position
        // and has its entry replaced, so the stored indexes stay valid.
        auto [it, fresh] = m.by_clip_.emplace(e.clip, m.entries_.size());
        if (fresh) m.entries_.push_back(std::move(e));
        else m.entries_[it->second] = std::move(e);
    }
    m.index();
    return m;
}

void Manifest::index() {
    for (const Entry &e : entries_) {
        const std::string stem = clip_stem(e.clip);
        // emplace leaves an existing stem alone, so the recording's first entry decides.
        stems_.emplace(e.file, stem);
        files_of_stem_[stem].insert(e.file);
    }
}

std::string Manifest::stem_of(const std::string &file) const {
    auto it = stems_.find(file);
    return it == stems_.end() ? "" : it->second;
}

bool Manifest::held_by_other(const std::string &stem, const std::string &file) const {
    auto it = files_of_stem_.find(stem);
    // With two or more recordings on a stem, at least one is not file; with a single one, it has
    // to be compared.
    return it != files_of_stem_.end() && (it->second.size() > 1 || !it->second.count(file));
}

bool Manifest::lists(const std::string &clip) const { return by_clip_.count(clip) > 0; }

Status Manifest::settle(const std::string &dir, const std::vector<std::pair<std::string, std::string>> &done) {
    Expected<Manifest> now = read(dir);  // with this run's lines
    if (!now) return Error{now.error()};
    std::map<std::string, std::string> fresh(done.begin(), done.end()), earlier;
    std::vector<std::string> order;
    std::set<std::string> seen;
    auto add = [&](const std::string &file) {
        if (seen.insert(file).second) order.push_back(file);
    };
    // Lines are gathered by recording: entries of A, B, A come out as A, A, B.
    for (const Entry &e : now->entries_) {
        if (fresh.count(e.file)) continue;
        add(e.file);
        earlier[e.file] += e.line + "\n";
    }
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
    for (const Entry &e : now->entries_) {
        // A clip name that was made again now holds new audio, so it must not be deleted.
        if (!fresh.count(e.file) || kept.count(e.clip)) continue;
        const std::string path = dir + "/" + e.clip;
        // A clip already gone counts as removed. Any other failure returns before the manifest is
        // written, so the clips that remain are still listed.
        if (unlink(path.c_str()) != 0 && errno != ENOENT)
            return Error{"cannot remove the earlier clip " + path + ": " + errno_text(errno)};
    }
    std::string text;
    for (const std::string &file : order) {
        auto it = fresh.find(file);
        // A recording that yielded no clips adds empty text and so drops out of the manifest.
        text += it != fresh.end() ? it->second : earlier[file];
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
    // O_APPEND places each write at the current end of the file, so worker processes do not
    // overwrite one another's lines.
    Fd fd(open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
    if (!fd) return Error{"cannot write " + path + ": " + errno_text(errno)};
    ssize_t n;
    do n = write(fd.get(), line.data(), line.size());
    while (n < 0 && errno == EINTR);
    // A short write sets no errno, so it is reported as a full disk. The rest is not retried,
    // since another process's line could land in between.
    if (n != (ssize_t)line.size()) return Error{"cannot write " + path + ": " + errno_text(n < 0 ? errno : ENOSPC)};
    if (fdatasync(fd.get()) != 0) return Error{"cannot write " + path + ": " + errno_text(errno)};
    return {};
}
