// SPDX-License-Identifier: MIT
// Folders, and files written whole: under a temporary name beside the
// target, renamed once complete, so that a failure leaves no cut or empty
// file behind.
#ifndef QUELT_SEGMENTS_FILES_H
#define QUELT_SEGMENTS_FILES_H

#include <functional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "expected.h"
#include "fd.h"

// Makes dir and its missing parents.
Status make_dirs(const std::string &dir);

// A file written whole. Nothing is at the target until commit() succeeds;
// the temporary file goes with the object, or with a fatal signal.
class AtomicFile {
  public:
    static Expected<AtomicFile> create(const std::string &target);
    AtomicFile(AtomicFile &&o) noexcept;
    AtomicFile &operator=(AtomicFile &&) = delete;
    ~AtomicFile();
    // Buffered; a failure is kept and reported by commit().
    void write(std::string_view text);
    // before_rename, when given, runs once the file is whole, just before
    // it takes its name; its failure is the commit's.
    Status commit(const std::function<Status()> &before_rename = nullptr);
    const std::string &target() const { return target_; }
    // For writers of their own, such as the clips' muxers.
    int fd() const { return fd_.get(); }
    // False once a write has failed.
    bool ok() const { return errno_ == 0; }

  private:
    AtomicFile(Fd fd, std::string target, std::string temp, int slot);
    bool flush();
    Status failure(int e) const;
    void discard();

    Fd fd_;
    std::string target_, temp_, buffer_;
    int slot_ = -1;
    int errno_ = 0;
};

// Removes the temporary files in dir that an AtomicFile of a process now
// gone left behind (killed before it could), for the targets whose base
// names ours accepts.
void remove_stale_temps(const std::string &dir, const std::function<bool(const std::string &)> &ours);

// Writes text as the whole of the file at path (an AtomicFile).
Status write_file(const std::string &path, std::string_view text);

#endif
