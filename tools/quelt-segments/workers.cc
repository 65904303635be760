// SPDX-License-Identifier: MIT
#include "workers.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "deadline.h"
#include "decode.h"
#include "files.h"
#include "formats.h"
#include "handles.h"
#include "quelt.h"
#include "signals.h"

extern char **environ;

namespace {

// Messages on the pipes: a u32 length, then fields in host byte order.
// A worker's begin with their kind: notes of progress while it works on a
// file, then the file's result.
const uint32_t k_max_message = 1u << 30;
enum : uint32_t { k_progress = 1, k_result = 2 };

class Message {
  public:
    Message &u32(uint32_t v) { return raw(&v, sizeof v); }
    Message &f64(double v) { return raw(&v, sizeof v); }
    Message &str(const std::string &s) {
        u32((uint32_t)s.size());
        body_.append(s);
        return *this;
    }
    bool send(int fd) const {
        uint32_t n = (uint32_t)body_.size();
        return write_all(fd, &n, sizeof n) && write_all(fd, body_.data(), body_.size());
    }

  private:
    Message &raw(const void *p, size_t n) {
        body_.append(static_cast<const char *>(p), n);
        return *this;
    }
    std::string body_;
};

// 1: read in full; 0: the end of the pipe before any byte; -1: cut short.
int read_all(int fd, void *buf, size_t n) {
    char *p = static_cast<char *>(buf);
    size_t got = 0;
    while (got < n) {
        ssize_t r = read(fd, p + got, n - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return got == 0 && r == 0 ? 0 : -1;
        got += (size_t)r;
    }
    return 1;
}

class Reader {
  public:
    // Reads one whole message; false at the pipe's end or on a cut one.
    bool receive(int fd) {
        uint32_t n;
        if (read_all(fd, &n, sizeof n) != 1 || n > k_max_message) return false;
        body_.resize(n);
        pos_ = 0;
        return n == 0 || read_all(fd, &body_[0], n) == 1;
    }
    // Takes one whole message from the front of what has arrived so far:
    // 1 when there was one, 0 while it is not all there, -1 for a length
    // that no message has.
    int take(std::string *inbox) {
        uint32_t n;
        if (inbox->size() < sizeof n) return 0;
        memcpy(&n, inbox->data(), sizeof n);
        if (n > k_max_message) return -1;
        if (inbox->size() - sizeof n < n) return 0;
        body_.assign(*inbox, sizeof n, n);
        inbox->erase(0, sizeof n + n);
        pos_ = 0;
        return 1;
    }
    bool u32(uint32_t *v) { return raw(v, sizeof *v); }
    bool f64(double *v) { return raw(v, sizeof *v); }
    bool str(std::string *s) {
        uint32_t n;
        if (!u32(&n) || body_.size() - pos_ < n) return false;
        s->assign(body_, pos_, n);
        pos_ += n;
        return true;
    }

  private:
    bool raw(void *p, size_t n) {
        if (body_.size() - pos_ < n) return false;
        memcpy(p, body_.data() + pos_, n);
        pos_ += n;
        return true;
    }
    std::string body_;
    size_t pos_ = 0;
};

Message setup_message(const WorkerConfig &c) {
    const JobSetup &s = c.setup;
    const quelt_core_settings &q = s.settings;
    Message m;
    m.str(c.model).u32((uint32_t)s.format).u32(s.strict).u32(s.verbose);
    m.f64(q.threshold).f64(q.neg_threshold).f64(q.min_silence_ms).f64(q.min_speech_ms).f64(q.pad_ms);
    m.f64(q.max_speech_s).str(s.split_dir).u32((uint32_t)s.split_format);
    return m;
}

bool read_setup(Reader &r, std::string *model, JobSetup *s) {
    uint32_t format, strict, verbose, split_format;
    double threshold, neg, silence, speech, pad;
    if (!r.str(model) || !r.u32(&format) || !r.u32(&strict) || !r.u32(&verbose) || !r.f64(&threshold) ||
        !r.f64(&neg) || !r.f64(&silence) || !r.f64(&speech) || !r.f64(&pad) ||
        !r.f64(&s->settings.max_speech_s) || !r.str(&s->split_dir) || !r.u32(&split_format))
        return false;
    s->format = static_cast<Format>(format);
    s->strict = strict;
    s->verbose = verbose;
    s->settings.threshold = (float)threshold;
    s->settings.neg_threshold = (float)neg;
    s->settings.min_silence_ms = (int32_t)silence;
    s->settings.min_speech_ms = (int32_t)speech;
    s->settings.pad_ms = (int32_t)pad;
    s->split_format = static_cast<ClipFormat>(split_format);
    return true;
}

Message task_message(const Task &t) {
    Message m;
    m.u32(t.index).str(t.path).str(t.name).u32(t.is_stdin).str(t.stem).str(t.out_path);
    return m;
}

bool read_task(Reader &r, Task *t) {
    uint32_t is_stdin;
    if (!r.u32(&t->index) || !r.str(&t->path) || !r.str(&t->name) || !r.u32(&is_stdin) || !r.str(&t->stem) ||
        !r.str(&t->out_path))
        return false;
    t->is_stdin = is_stdin;
    return true;
}

using Clock = std::chrono::steady_clock;

// A worker that outlives what its file may take by this much is stuck: its
// own deadline would have ended the file long before.
const double k_margin_s = 10;

// A worker process and its two pipes; ended and reaped with the object.
class Worker {
  public:
    Worker() = default;
    Worker(const Worker &) = delete;
    Worker &operator=(const Worker &) = delete;
    ~Worker() { stop(SIGTERM); }

    bool start(const std::vector<std::string> &env, const Message &setup);
    bool running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    int results() const { return results_.get(); }
    int tasks() const { return tasks_.get(); }
    long busy = -1;        // the task it has, or -1
    double allowed = 0;    // the seconds from its hand-over that the task may take
    std::string inbox;     // what has arrived of its next message

    void take(long task, uint64_t file_size) {
        busy = task;
        size_ = file_size;
        handed_ = Clock::now();
        allowed = decoding_seconds(file_size) + k_margin_s;
    }
    // A worker that tells of progress is not stuck: from then on it has
    // what its whole file may take again, for the rest and its outputs.
    void progressed() {
        handed_ = Clock::now();
        allowed = decoding_seconds(size_) + k_margin_s;
    }
    // One that is sending is not stuck, even when the parent could not
    // read for a while.
    void heard() { allow(k_margin_s); }
    // The parent was stopped, and its clock ran on without the workers.
    void resumed() {
        if (busy < 0) return;
        handed_ = Clock::now();
        allowed = decoding_seconds(size_) + k_margin_s;
    }
    Clock::time_point give_up_at() const {
        return handed_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(allowed));
    }

    // A stopped worker takes the signal too.
    void signal(int sig) {
        if (pid_ <= 0) return;
        kill(pid_, sig);
        kill(pid_, SIGCONT);
    }

    // Ends it (when sig is not 0) and reaps it; its wait status. One that
    // is still there a few seconds on is killed.
    int stop(int sig) {
        if (pid_ <= 0) return 0;
        tasks_.reset();
        results_.reset();
        if (sig) signal(sig);
        int status = 0;
        const Clock::time_point until = Clock::now() + std::chrono::seconds(5);
        for (;;) {
            pid_t r = waitpid(pid_, &status, WNOHANG);
            if (r == pid_ || (r < 0 && errno != EINTR)) break;
            if (r == 0 && Clock::now() > until) {
                kill(pid_, SIGKILL);
                while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
                }
                break;
            }
            if (r == 0) usleep(1000);
        }
        pid_ = -1;
        busy = -1;
        inbox.clear();
        return status;
    }

  private:
    // At least that long from now.
    void allow(double seconds) {
        const double so_far = std::chrono::duration<double>(Clock::now() - handed_).count();
        allowed = std::max(allowed, so_far + seconds);
    }

    pid_t pid_ = -1;
    Fd tasks_, results_;
    uint64_t size_ = 0;
    Clock::time_point handed_;
};

bool Worker::start(const std::vector<std::string> &env, const Message &setup) {
    int t[2], r[2];
    if (pipe2(t, O_CLOEXEC) != 0) return false;
    Fd task_read(t[0]), task_write(t[1]);
    if (pipe2(r, O_CLOEXEC) != 0) return false;
    Fd result_read(r[0]), result_write(r[1]);
    // Read as it arrives, so that a worker stopped in the middle of a
    // message cannot hold the parent.
    if (fcntl(r[0], F_SETFL, O_NONBLOCK) != 0) return false;
    const std::string task_fd = std::to_string(t[0]), result_fd = std::to_string(r[1]);
    const char *argv[] = {"quelt-segments", "--worker", task_fd.c_str(), result_fd.c_str(), nullptr};
    std::vector<const char *> envp;
    for (const std::string &e : env) envp.push_back(e.c_str());
    envp.push_back(nullptr);
    const pid_t parent = getpid();
    // Until it has the default actions, a signal to the child would run the
    // parent's handlers, which tell the parent that it was signalled.
    sigset_t all, old_mask;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old_mask);
    pid_t pid = fork();
    if (pid == 0) {
        // Only async-signal-safe calls until exec.
        struct sigaction dfl = {};
        dfl.sa_handler = SIG_DFL;
        sigaction(SIGINT, &dfl, nullptr);
        sigaction(SIGTERM, &dfl, nullptr);
        pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) _exit(1);
        fcntl(t[0], F_SETFD, 0);
        fcntl(r[1], F_SETFD, 0);
        dup2(STDERR_FILENO, STDOUT_FILENO);  // standard output is the parent's alone
        execve("/proc/self/exe", const_cast<char *const *>(argv), const_cast<char *const *>(envp.data()));
        _exit(127);
    }
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    if (pid < 0) return false;
    pid_ = pid;
    tasks_ = std::move(task_write);
    results_ = std::move(result_read);
    busy = -1;
    inbox.clear();
    // A worker that cannot take it is seen at its end of file by the poll loop.
    (void)setup.send(tasks_.get());
    return true;
}

// This process's environment with the worker's thread limit; a user's
// OMP_WAIT_POLICY passes through as it is.
std::vector<std::string> worker_environment(int threads) {
    std::vector<std::string> env;
    for (char **e = environ; *e; e++)
        if (strncmp(*e, "OMP_THREAD_LIMIT=", 17) != 0) env.push_back(*e);
    env.push_back("OMP_THREAD_LIMIT=" + std::to_string(threads));
    return env;
}

std::string death_document(const std::string &name, int status) {
    if (WIFSIGNALED(status))
        return error_document("the worker process died of signal " + std::to_string(WTERMSIG(status)) +
                              " while segmenting " + name);
    return error_document("the worker process ended (status " +
                          std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + ") while segmenting " + name);
}

// The size of a task's file, for its time; 0 when it cannot be seen.
uint64_t file_size(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? (uint64_t)st.st_size : 0;
}

// How long poll may wait: until the first busy worker is to be given up on.
int poll_timeout(const std::vector<Worker> &workers) {
    std::optional<Clock::time_point> first;
    for (const Worker &w : workers)
        if (w.running() && w.busy >= 0 && (!first || w.give_up_at() < *first)) first = w.give_up_at();
    if (!first) return 1000;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*first - Clock::now()).count();
    return (int)std::clamp<long long>(ms, 0, 3600 * 1000);
}

}  // namespace

bool run_workers(const WorkerConfig &config, const std::vector<Task> &tasks, const ResultFn &done) {
    const size_t n = tasks.size();
    const int n_workers = (int)std::min<size_t>((size_t)config.workers, n);
    const std::vector<std::string> env = worker_environment(config.threads);
    const Message setup = setup_message(config);
    signal(SIGPIPE, SIG_IGN);  // a worker that dies shows up as an end of file
    std::vector<Worker> workers((size_t)n_workers);
    std::vector<pollfd> fds;
    size_t next = 0, finished = 0;
    long starts = 0;
    unsigned resumes = signals::resumes();
    auto stop_all = [&](int sig) {
        for (Worker &w : workers) w.signal(sig);
        for (Worker &w : workers) w.stop(0);
    };
    // A task that its worker could not finish; false stops the batch.
    auto lost = [&](Worker &w, int sig, auto &&message) {
        const long task = w.busy;
        const int status = w.stop(sig);
        if (task < 0) return true;
        JobResult r;
        r.doc = message(tasks[(size_t)task].name, status);
        finished++;
        if (done((size_t)task, r)) return true;
        stop_all(SIGTERM);
        return false;
    };
    while (finished < n) {
        for (Worker &w : workers) {
            if (!w.running() && next < n && starts < (long)n + n_workers) {
                starts++;
                w.start(env, setup);
            }
            if (!w.running() || w.busy >= 0 || next >= n) continue;
            w.take((long)next, file_size(tasks[next].path));
            // A worker found dead on handing over is seen by poll, at its
            // end of file, with this task as the one it had.
            (void)task_message(tasks[next++]).send(w.tasks());
        }
        fds.clear();
        fds.push_back({signals::stop_fd(), POLLIN, 0});
        for (Worker &w : workers)
            if (w.running()) fds.push_back({w.results(), POLLIN, 0});
        if (fds.size() == 1) break;  // no worker can be started
        const int ready = poll(fds.data(), (nfds_t)fds.size(), poll_timeout(workers));
        if (unsigned n_resumes = signals::resumes(); n_resumes != resumes) {
            resumes = n_resumes;
            for (Worker &w : workers) w.resumed();
        }
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[0].revents) {
            int sig = signals::stop_signal();
            stop_all(sig ? sig : SIGTERM);
            signals::die_of(sig ? sig : SIGTERM);
        }
        for (size_t k = 1; k < fds.size(); k++) {
            if (!fds[k].revents) continue;
            Worker *w = nullptr;
            for (Worker &x : workers)
                if (x.running() && x.results() == fds[k].fd) w = &x;
            if (!w) continue;
            char buf[1 << 16];
            ssize_t got;
            bool heard = false;
            while ((got = read(w->results(), buf, sizeof buf)) > 0 || (got < 0 && errno == EINTR)) {
                if (got <= 0) continue;
                w->inbox.append(buf, (size_t)got);
                heard = true;
            }
            const bool ended = got == 0 || errno != EAGAIN;
            if (heard) w->heard();
            Reader r;
            int taken;
            bool garbled = false;
            while (!garbled && (taken = r.take(&w->inbox)) == 1) {
                uint32_t kind, index;
                JobResult res;
                if (!r.u32(&kind) || !r.u32(&index) || (long)index != w->busy) {
                    garbled = true;
                } else if (kind == k_progress && r.f64(&res.seconds)) {
                    w->progressed();
                } else if (kind == k_result && r.f64(&res.seconds) && r.str(&res.doc) && r.str(&res.manifest) &&
                           r.str(&res.write_error)) {
                    w->busy = -1;
                    finished++;
                    if (!done(index, res)) {
                        stop_all(SIGTERM);
                        return false;
                    }
                } else {
                    garbled = true;
                }
            }
            // At its end of file it is ending already; one that sends what no
            // worker does is ended.
            if ((ended || garbled || taken < 0) && !lost(*w, ended ? 0 : SIGTERM, death_document)) return false;
        }
        // Results that came in time count; a worker still busy past its
        // task's time is stuck, and a new one takes its place. SIGTERM lets
        // it remove its temporary files.
        const Clock::time_point now = Clock::now();
        for (Worker &w : workers) {
            if (!w.running() || w.busy < 0 || now < w.give_up_at()) continue;
            const double allowed = w.allowed;
            auto gave_up = [&](const std::string &name, int) { return decode_error(name, gave_up_after(allowed)); };
            if (!lost(w, SIGTERM, gave_up)) return false;
        }
    }
    stop_all(SIGTERM);
    for (; next < n; next++) {
        JobResult none;
        none.doc = error_document("no worker process could be started");
        if (!done(next, none)) return false;
    }
    return true;
}

int worker_main(int argc, char **argv) {
    if (argc != 4) return 2;
    const int task_fd = atoi(argv[2]), result_fd = atoi(argv[3]);
    signals::install(false);
    Reader r;
    std::string model;
    JobSetup setup;
    if (!r.receive(task_fd) || !read_setup(r, &model, &setup)) return 2;
    quelt_core_verbose(setup.verbose);
    qc::Model core_model(quelt_core_model_open(model.c_str()));
    if (!qc::model_error(core_model).empty()) return 3;
    if (setup.strict && quelt_load(model.c_str()) != 0) return 3;
    setup.model = core_model.get();
    Task task;
    while (r.receive(task_fd) && read_task(r, &task)) {
        JobResult res = run_job(setup, task, [&](double seconds) {
            (void)Message().u32(k_progress).u32(task.index).f64(seconds).send(result_fd);
        });
        Message m;
        m.u32(k_result).u32(task.index).f64(res.seconds).str(res.doc).str(res.manifest).str(res.write_error);
        if (!m.send(result_fd)) break;
    }
    if (setup.strict) quelt_unload();
    return 0;
}
