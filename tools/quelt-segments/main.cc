// SPDX-License-Identifier: MIT
// quelt-segments: where the speech is in recordings, in the formats that
// the next tool reads. See quelt-segments(1) and --help.
//
// The order of a run: the engine's thread limit, the options and inputs, the
// outputs' names and checks, the model, each file's job (here or in worker
// processes), and the results written in the order of the inputs.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "decode.h"
#include "files.h"
#include "formats.h"
#include "handles.h"
#include "job.h"
#include "live.h"
#include "manifest.h"
#include "naming.h"
#include "options.h"
#include "progress.h"
#include "quelt.h"
#include "signals.h"
#include "usable_cpus.h"
#include "workers.h"

namespace {

// Descriptors 0, 1 and 2 that are closed at start would be taken by the
// first pipe or file opened; /dev/null stands in for them.
void open_standard_fds() {
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        int n = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (n >= 0 && n != fd) {
            dup2(n, fd);
            close(n);
        }
    }
}

const char k_restarted[] = "QUELT_SEGMENTS_RESTARTED";

int usable_count() {
    int n = process_usable_cpus();
    return n > 0 ? n : 1;
}

// The value of --threads, or 0 when it is not given (or not a number, which
// the options' parser reports).
int threads_option(int argc, char **argv) {
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i], *value = nullptr;
        if (strcmp(a, "--") == 0) break;
        if (strcmp(a, "--threads") == 0 && i + 1 < argc) value = argv[i + 1];
        else if (strncmp(a, "--threads=", 10) == 0) value = a + 10;
        if (value) {
            char *end;
            long n = strtol(value, &end, 10);
            return *value && !*end && n >= 1 && n <= 1024 ? (int)n : 0;
        }
    }
    return 0;
}

// The engine's OpenMP threads: --threads N, else one. They spin at a
// barrier in every 32 ms window, so on a busy machine a descheduled one
// stalls the rest; parallelism comes from files instead. A user's own
// OMP_THREAD_LIMIT caps --threads, or stands for it. OpenMP reads its limit
// when it loads, at the program's start, so the process starts again once
// with the limit in its environment. Returns the limit.
int engine_thread_limit(int argc, char **argv) {
    const bool restarted = getenv(k_restarted) != nullptr;
    unsetenv(k_restarted);
    const char *user = getenv("OMP_THREAD_LIMIT");
    const int user_limit = user ? std::max(0, atoi(user)) : 0;
    const int wanted = threads_option(argc, argv);
    int limit = wanted ? wanted : 1;
    if (user_limit > 0) limit = wanted ? std::min(wanted, user_limit) : user_limit;
    if (user_limit == limit || restarted) return limit;
    setenv("OMP_THREAD_LIMIT", std::to_string(limit).c_str(), 1);
    setenv(k_restarted, "1", 1);
    execv("/proc/self/exe", argv);
    unsetenv(k_restarted);  // runs on, with OpenMP's own defaults
    return limit;
}

// Standard input, read once into an in-memory file that is read like any
// other file (workers inherit it).
Expected<Fd> stdin_file(bool inherit) {
    Fd fd(memfd_create("quelt-stdin", inherit ? 0 : MFD_CLOEXEC));
    if (!fd) return Error{"cannot read standard input: " + errno_text(errno)};
    char buf[1 << 16];
    for (;;) {
        ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Error{"cannot read standard input: " + errno_text(errno)};
        if (n == 0) return fd;
        if (!write_all(fd.get(), buf, (size_t)n)) return Error{"cannot read standard input: " + errno_text(errno)};
    }
}

// Standard output or -o FILE, which is written whole.
class StreamOutput {
  public:
    static Expected<StreamOutput> open(const std::string &path) {
        if (path.empty()) return StreamOutput();
        Expected<AtomicFile> f = AtomicFile::create(path);
        if (!f) return Error{f.error()};
        return StreamOutput(std::move(*f));
    }
    // False when the text cannot be written; closed() then tells a reader
    // that went away from a failure.
    bool write(const std::string &text) {
        if (file_) {
            file_->write(text);
            if (file_->ok()) return true;
            error_ = file_->commit().error();  // the failure, and the temporary file gone
            return false;
        }
        if (write_all(STDOUT_FILENO, text.data(), text.size())) return true;
        closed_ = errno == EPIPE;
        error_ = "cannot write standard output: " + errno_text(errno);
        return false;
    }
    Status finish() {
        if (!file_) return {};
        Status s = file_->commit();
        file_.reset();
        return s;
    }
    bool closed() const { return closed_; }
    const std::string &error() const { return error_; }

  private:
    StreamOutput() = default;
    explicit StreamOutput(AtomicFile f) : file_(std::move(f)) {}
    std::optional<AtomicFile> file_;
    bool closed_ = false;
    std::string error_;
};

// What runs killed before they could clean up left of this run's outputs.
void remove_stale_outputs(const Options &o, const std::vector<std::string> &stems,
                          const std::vector<std::string> &clip_stems) {
    auto folder_and_base = [](const std::string &path) {
        size_t slash = path.rfind('/');
        return slash == std::string::npos ? std::make_pair(std::string(), path)
                                          : std::make_pair(path.substr(0, slash), path.substr(slash + 1));
    };
    if (writes_files(o.format)) {
        std::set<std::string> names;
        for (const std::string &stem : stems) names.insert(stem + file_extension(o.format));
        remove_stale_temps(o.output, [&](const std::string &base) { return names.count(base) > 0; });
    } else if (!o.output.empty()) {
        auto [dir, base] = folder_and_base(o.output);
        remove_stale_temps(dir, [&, base = base](const std::string &b) { return b == base; });
    }
    if (!o.split_dir.empty()) {
        const std::set<std::string> ours(clip_stems.begin(), clip_stems.end());
        remove_stale_temps(o.split_dir, [&](const std::string &base) {
            return base == "manifest.jsonl" || ours.count(clip_stem(base)) > 0;
        });
    }
}

// A file's error on standard error, naming the file once.
std::string file_message(const std::string &name, const std::string &message) {
    return message.find(name) != std::string::npos ? message : name + ": " + message;
}

struct RunEnd {
    int status;
    bool output_closed;
};

RunEnd run(const Options &o, int thread_limit) {
    quelt_core_verbose(o.verbose);
    const size_t n = o.inputs.size();
    const std::vector<std::string> stems = unique_stems(o.inputs, o.format == Format::rttm);
    Expected<Manifest> read = o.split_dir.empty() ? Expected<Manifest>(Manifest()) : Manifest::read(o.split_dir);
    if (!read) {  // refused like an output that would replace a recording: nothing is touched
        fprintf(stderr, "quelt-segments: %s\n", read.error().c_str());
        return {2, false};
    }
    const Manifest &manifest = *read;
    const std::vector<std::string> clip_stem =
        o.split_dir.empty() ? std::vector<std::string>(n) : clip_stems(o.inputs, manifest);
    if (Status s = check_outputs(o, stems, clip_stem, manifest); !s) {
        fprintf(stderr, "quelt-segments: %s\n", s.error().c_str());
        return {2, false};
    }
    // The model is read and checked here, once for this process; workers
    // read it again for theirs. --strict answers with the library's own.
    qc::Model model(quelt_core_model_open(o.model.c_str()));
    if (std::string e = qc::model_error(model); !e.empty()) {
        fprintf(stderr, "quelt-segments: %s\n", e.c_str());
        return {2, false};
    }
    if (o.strict && quelt_load(o.model.c_str()) != 0) {
        fprintf(stderr, "quelt-segments: %s\n", quelt_last_error());
        return {2, false};
    }
    struct Unload {
        bool strict;
        ~Unload() {
            if (strict) quelt_unload();
        }
    } unload{o.strict};
    if (Status s = make_output_dirs(o); !s) {
        fprintf(stderr, "quelt-segments: %s\n", s.error().c_str());
        return {2, false};
    }
    remove_stale_outputs(o, stems, clip_stem);
    if (!o.split_dir.empty()) {
        if (Status s = manifest.rewrite(o.split_dir); !s) {
            fprintf(stderr, "quelt-segments: %s\n", s.error().c_str());
            return {1, false};
        }
    }
    const int usable = usable_count();
    const int jobs = (int)std::min<size_t>(n, (size_t)(o.jobs ? o.jobs : n > 1 ? usable : 1));

    Fd stdin_fd;
    std::vector<Task> tasks(n);
    for (size_t i = 0; i < n; i++) {
        Task &t = tasks[i];
        t.index = (uint32_t)i;
        t.name = display_name(o.inputs[i]);
        t.is_stdin = o.inputs[i].is_stdin;
        t.path = o.inputs[i].path;
        t.stem = clip_stem[i];
        if (writes_files(o.format)) t.out_path = per_file_path(o.output, stems[i], o.format);
        if (!t.is_stdin) continue;
        Expected<Fd> fd = stdin_file(jobs > 1);
        if (fd) {
            stdin_fd = std::move(*fd);
            t.path = "/proc/self/fd/" + std::to_string(stdin_fd.get());
        } else {
            t.path = "/nonexistent/standard input";  // answered as unreadable by the job
        }
    }

    Expected<StreamOutput> out = writes_files(o.format) ? StreamOutput::open("") : StreamOutput::open(o.output);
    if (!out) {
        fprintf(stderr, "quelt-segments: %s\n", out.error().c_str());
        return {2, false};
    }
    signals::install(jobs > 1);
    Progress progress(n, o.progress >= 0 ? o.progress == 1 : isatty(STDERR_FILENO));

    // Results arrive in any order and leave in the order of the inputs.
    std::vector<std::string> docs(n), manifests(n);
    std::vector<bool> arrived(n, false), clipped(n, false);
    size_t next = 0;
    bool any_error = false, failed = false;
    const bool stream = !writes_files(o.format);
    const bool carries_errors = o.format == Format::json || o.format == Format::jsonl;
    if (stream && !out->write(stream_header(o.format))) failed = true;
    auto done = [&](size_t index, JobResult &r) -> bool {
        if (!r.write_error.empty()) {
            progress.message(r.write_error);
            failed = true;
            return false;
        }
        clipped[index] = !is_error_document(r.doc);
        docs[index] = std::move(r.doc);
        manifests[index] = std::move(r.manifest);
        arrived[index] = true;
        progress.file_done(r.seconds);
        for (; next < n && arrived[next]; next++) {
            const std::string &doc = docs[next];
            if (is_error_document(doc)) {
                any_error = true;
                if (!carries_errors) progress.message(file_message(tasks[next].name, error_message(doc)));
            }
            if (stream && !out->write(stream_entry(o.format, tasks[next].name, stems[next], doc))) {
                if (!out->closed()) progress.message(out->error());
                failed = true;
                return false;
            }
            docs[next].clear();
        }
        return true;
    };
    if (!failed) {
        const JobSetup setup{o.format, o.strict, o.verbose, o.settings, model.get(), o.split_dir, o.split_format};
        if (jobs > 1) {
            WorkerConfig config;
            config.model = o.model;
            config.setup = setup;
            config.workers = jobs;
            config.threads = thread_limit;
            run_workers(config, tasks, done);
        } else {
            for (const Task &t : tasks) {
                JobResult r = run_job(setup, t);
                if (!done(t.index, r)) break;
            }
        }
    }
    progress.finish();
    if (failed) return {1, out->closed()};
    if (Status s = out->finish(); !s) {
        progress.message(s.error());
        return {1, false};
    }
    if (!o.split_dir.empty()) {
        std::vector<std::pair<std::string, std::string>> segmented;
        for (size_t i = 0; i < n; i++)
            if (clipped[i]) segmented.emplace_back(tasks[i].name, std::move(manifests[i]));
        if (Status s = Manifest::settle(o.split_dir, segmented); !s) {
            progress.message(s.error());
            return {1, false};
        }
    }
    return {any_error ? 1 : 0, false};
}

}  // namespace

int main(int argc, char **argv) {
    if (argc > 1 && strcmp(argv[1], "--worker") == 0) return worker_main(argc, argv);
    open_standard_fds();
    const int thread_limit = engine_thread_limit(argc, argv);
    ParseOutcome p = parse_options(argc, argv);
    if (p.kind == ParseOutcome::done) return 0;
    if (p.kind == ParseOutcome::usage_error) {
        fprintf(stderr, "quelt-segments: %s\nTry 'quelt-segments --help'.\n", p.message.c_str());
        return 2;
    }
    RunEnd end{0, false};
    if (p.options.live) end.status = run_live(p.options, &end.output_closed);
    else end = run(p.options, thread_limit);
    if (end.output_closed) {
        // The reader went away: end as other filters do.
        signal(SIGPIPE, SIG_DFL);
        raise(SIGPIPE);
    }
    return end.status;
}
