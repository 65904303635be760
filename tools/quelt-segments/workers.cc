// SPDX-License-Identifier: MIT
#include "workers.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "decode.h"
#include "files.h"
#include "formats.h"
#include "handles.h"
#include "quelt.h"
#include "signals.h"

extern char **environ;

namespace {

// Messages on the pipes: a u32 length, then fields in host byte order.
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
        if (read_all(fd, &n, sizeof n) != 1 || n > (1u << 30)) return false;
        body_.resize(n);
        pos_ = 0;
        return n == 0 || read_all(fd, &body_[0], n) == 1;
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
    long busy = -1;  // the task it has, or -1

    // Ends it (when sig is not 0) and reaps it; its wait status.
    int stop(int sig) {
        if (pid_ <= 0) return 0;
        tasks_.reset();
        results_.reset();
        if (sig) kill(pid_, sig);
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        return status;
    }

  private:
    pid_t pid_ = -1;
    Fd tasks_, results_;
};

bool Worker::start(const std::vector<std::string> &env, const Message &setup) {
    int t[2], r[2];
    if (pipe2(t, O_CLOEXEC) != 0) return false;
    Fd task_read(t[0]), task_write(t[1]);
    if (pipe2(r, O_CLOEXEC) != 0) return false;
    Fd result_read(r[0]), result_write(r[1]);
    const std::string task_fd = std::to_string(t[0]), result_fd = std::to_string(r[1]);
    const char *argv[] = {"quelt-segments", "--worker", task_fd.c_str(), result_fd.c_str(), nullptr};
    std::vector<const char *> envp;
    for (const std::string &e : env) envp.push_back(e.c_str());
    envp.push_back(nullptr);
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        // Only async-signal-safe calls until exec.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) _exit(1);
        fcntl(t[0], F_SETFD, 0);
        fcntl(r[1], F_SETFD, 0);
        dup2(STDERR_FILENO, STDOUT_FILENO);  // standard output is the parent's alone
        execve("/proc/self/exe", const_cast<char *const *>(argv), const_cast<char *const *>(envp.data()));
        _exit(127);
    }
    if (pid < 0) return false;
    pid_ = pid;
    tasks_ = std::move(task_write);
    results_ = std::move(result_read);
    busy = -1;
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
    auto stop_all = [&](int sig) {
        for (Worker &w : workers)
            if (w.running()) kill(w.pid(), sig);
        for (Worker &w : workers) w.stop(0);
    };
    while (finished < n) {
        for (Worker &w : workers) {
            if (!w.running() && next < n && starts < (long)n + n_workers) {
                starts++;
                w.start(env, setup);
            }
            if (!w.running() || w.busy >= 0 || next >= n) continue;
            w.busy = (long)next;
            // A worker found dead on handing over is seen by poll, at its
            // end of file, with this task as the one it had.
            (void)task_message(tasks[next++]).send(w.tasks());
        }
        fds.clear();
        fds.push_back({signals::stop_fd(), POLLIN, 0});
        for (Worker &w : workers)
            if (w.running()) fds.push_back({w.results(), POLLIN, 0});
        if (fds.size() == 1) break;  // no worker can be started
        if (poll(fds.data(), (nfds_t)fds.size(), -1) < 0) {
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
            Reader r;
            uint32_t index;
            JobResult res;
            if (r.receive(w->results()) && r.u32(&index) && r.f64(&res.seconds) && r.str(&res.doc) &&
                r.str(&res.manifest) && r.str(&res.write_error) && (long)index == w->busy) {
                w->busy = -1;
                finished++;
                if (!done(index, res)) {
                    stop_all(SIGTERM);
                    return false;
                }
                continue;
            }
            long lost = w->busy;
            int status = w->stop(0);
            if (lost >= 0) {
                JobResult dead;
                dead.doc = death_document(tasks[(size_t)lost].name, status);
                finished++;
                if (!done((size_t)lost, dead)) {
                    stop_all(SIGTERM);
                    return false;
                }
            }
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
        JobResult res = run_job(setup, task);
        Message m;
        m.u32(task.index).f64(res.seconds).str(res.doc).str(res.manifest).str(res.write_error);
        if (!m.send(result_fd)) break;
    }
    if (setup.strict) quelt_unload();
    return 0;
}
