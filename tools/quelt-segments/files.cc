// SPDX-License-Identifier: MIT
#include "files.h"

#include <cerrno>
#include <cstring>
#include <random>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "signals.h"

Fd &Fd::operator=(Fd &&o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
}

int Fd::release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

void Fd::reset(int fd) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
}

std::string errno_text(int e) { return strerror(e); }

bool write_all(int fd, const void *buf, size_t n) {
    const char *p = static_cast<const char *>(buf);
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            if (w == 0) errno = EIO;
            return false;
        }
        p += w;
        n -= (size_t)w;
    }
    return true;
}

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
        return AtomicFile(Fd(fd), target, "", -1);
    }
    size_t slash = target.rfind('/');
    std::string dir = slash == std::string::npos ? "" : target.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    static std::mt19937_64 random{std::random_device{}()};
    for (int attempt = 0; attempt < 100; attempt++) {
        char tag[24];
        snprintf(tag, sizeof tag, "%012llx", (unsigned long long)(random() & 0xFFFFFFFFFFFFull));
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
    o.temp_.clear();
    o.slot_ = -1;
}

AtomicFile::~AtomicFile() { discard(); }

void AtomicFile::discard() {
    fd_.reset();
    if (temp_.empty()) return;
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

Status AtomicFile::commit() {
    if (!fd_) return Error{"cannot write " + target_ + ": already written"};
    if (!flush()) {
        Status s = failure(errno_);
        discard();
        return s;
    }
    if (close(fd_.release()) != 0) {
        Status s = failure(errno);
        discard();
        return s;
    }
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
