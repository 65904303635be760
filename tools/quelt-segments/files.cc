// SPDX-License-Identifier: MIT
#include "files.h"

#include <cerrno>
#include <cstring>
#include <random>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "signals.h"

// Makes folders and writes files by way of a temporary one that takes the target's name last.
// create() opens the temporary and registers it with the signal code, write() collects text in a
// buffer, and commit() flushes, closes and renames; an object destroyed before that unlinks its
// temporary. The first write error stays in errno_ and silences later writes until commit()
// reports it. An empty temp_ means there is nothing to rename or unlink: the target is written in
// place, or the file is already committed or discarded.
Status make_dirs(const std::string &dir) {
    std::string part;
    size_t pos = 0;
    while (pos != std::string::npos) {
        pos = dir.find('/', pos + 1);
        part = dir.substr(0, pos);
        if (part.empty() || mkdir(part.c_str(), 0777) == 0 || errno == EEXIST) continue;
        return Error{"cannot make the folder " + part + ": " + errno_text(errno)};
    }
    struct stat st;
    // mkdir gives EEXIST for a plain file too, so only this check tells whether the path is really
    // a folder.
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Error{dir + " is not a folder"};
    return {};
}

Expected<AtomicFile> AtomicFile::create(const std::string &target) {
    // A device or a FIFO (/dev/stdout, a pipe) is written in place: there
    // is no file to replace, and renaming onto it would replace the node.
    struct stat st;
    if (stat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        int fd = open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) return Error{"cannot write " + target + ": " + errno_text(errno)};
        // With an empty temp, commit() skips the rename and discard() the unlink.
        return AtomicFile(Fd(fd), target, "", -1);
    }
    size_t slash = target.rfind('/');
    // The slash stays on, so out/a.txt gets out/.a.txt.PID.HEX.tmp: same folder, hence same
    // filesystem, which rename() needs.
    std::string dir = slash == std::string::npos ? "" : target.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    static std::mt19937_64 random{std::random_device{}()};
    for (int attempt = 0; attempt < 100; attempt++) {
        // The writer's process in the name tells a stale file from a live one.
        char tag[48];
        // The mask leaves 48 bits, printed as exactly 12 hex digits; remove_stale_temps() checks
        // for that length.
        snprintf(tag, sizeof tag, "%ld.%012llx", (long)getpid(), (unsigned long long)(random() & 0xFFFFFFFFFFFFull));
        std::string temp = dir + "." + base + "." + tag + ".tmp";
        // 0666 less the umask, as the target would have been made.
        int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno == EEXIST) continue;
        if (fd < 0) return Error{"cannot write " + target + ": " + errno_text(errno)};
        int slot = signals::register_temp(temp.c_str());
        return AtomicFile(Fd(fd), target, temp, slot);
    }
    return Error{"cannot write " + target + ": no free temporary name beside it"};
}

AtomicFile::AtomicFile(Fd fd, std::string target, std::string temp, int slot)
    : fd_(std::move(fd)), target_(std::move(target)), temp_(std::move(temp)), slot_(slot) {}

AtomicFile::AtomicFile(AtomicFile &&o) noexcept
    : fd_(std::move(o.fd_)),
      target_(std::move(o.target_)),
      temp_(std::move(o.temp_)),
      buffer_(std::move(o.buffer_)),
      slot_(o.slot_),
      errno_(o.errno_) {
    // A moved-from string may keep its text, and the source's destructor would then unlink the
    // file that now belongs to this object.
    o.temp_.clear();
    o.slot_ = -1;
}

AtomicFile::~AtomicFile() { discard(); }

void AtomicFile::discard() {
    fd_.reset();
    if (temp_.empty()) return;
    // Unlinked while still registered, so a signal between the two calls finds the name on record.
    unlink(temp_.c_str());
    signals::release_temp(slot_);
    temp_.clear();
    slot_ = -1;
}

bool AtomicFile::flush() {
    if (errno_ == 0 && !buffer_.empty() && !write_all(fd_.get(), buffer_.data(), buffer_.size())) errno_ = errno;
    buffer_.clear();
    return errno_ == 0;
}

void AtomicFile::write(std::string_view text) {
    if (errno_) return;
    buffer_.append(text);
    if (buffer_.size() >= (1 << 16)) flush();
}

Status AtomicFile::failure(int e) const { return Error{"cannot write " + target_ + ": " + errno_text(e)}; }

Status AtomicFile::commit(const std::function<Status()> &before_rename) {
    if (!fd_) return Error{"cannot write " + target_ + ": already written"};
    if (!flush()) {
        Status s = failure(errno_);
        discard();
        return s;
    }
    // Released first so that Fd does not close it a second time. close() can still report a write
    // error that the system had put off.
    if (close(fd_.release()) != 0) {
        Status s = failure(errno);
        discard();
        return s;
    }
    if (before_rename) {
        if (Status s = before_rename(); !s) {
            discard();
            return s;
        }
    }
    // create() lets a target that is a folder through; the rename is where that fails.
    if (!temp_.empty() && rename(temp_.c_str(), target_.c_str()) != 0) {
        Status s = failure(errno);
        discard();
        return s;
    }
    signals::release_temp(slot_);
    temp_.clear();
    slot_ = -1;
    return {};
}

Status write_file(const std::string &path, std::string_view text) {
    Expected<AtomicFile> f = AtomicFile::create(path);
    if (!f) return Error{f.error()};
    f->write(text);
    return f->commit();
}

void remove_stale_temps(const std::string &dir, const std::function<bool(const std::string &)> &ours) {
    DIR *d = opendir(dir.empty() ? "." : dir.c_str());
    if (!d) return;
    while (dirent *e = readdir(d)) {
        // .BASE.PID.HEX.tmp, from a process that is gone.
        const std::string name = e->d_name;
        if (name.size() < 8 || name[0] != '.' || name.compare(name.size() - 4, 4, ".tmp") != 0) continue;
        // Parsed from the end, since the base may hold dots itself: .a.txt.123.0123456789ab.tmp
        // gives pid 123 and base a.txt.
        const size_t hex = name.rfind('.', name.size() - 5);
        if (hex == std::string::npos || hex == 0) continue;
        const size_t pid_at = name.rfind('.', hex - 1);
        if (pid_at == std::string::npos || pid_at == 0 || name.size() - 4 - hex - 1 != 12) continue;
        const std::string pid_text = name.substr(pid_at + 1, hex - pid_at - 1);
        if (pid_text.empty() || pid_text.find_first_not_of("0123456789") != std::string::npos) continue;
        const long pid = atol(pid_text.c_str());
        // Signal 0 only tests for the process. Any error but ESRCH, such as EPERM for another
        // user's process, means it may be alive, so its file stays.
        if (pid <= 0 || (kill((pid_t)pid, 0) == 0 || errno != ESRCH)) continue;
        if (!ours(name.substr(1, pid_at - 1))) continue;
        const std::string path = (dir.empty() ? "" : dir + "/") + name;
        unlink(path.c_str());
    }
    closedir(d);
}
