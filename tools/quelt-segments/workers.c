/* SPDX-License-Identifier: MIT */
/*
 * Worker processes for -j N. Each is this program started afresh (so that
 * OpenMP reads the thread limit set for it), loads the model once and takes
 * files one at a time from the parent, which hands the next file to
 * whichever worker is free. A worker that dies costs only the file it had:
 * that file gets an error line, and a new worker takes its place.
 *
 * Messages on the pipes, in host byte order:
 *   task:   u32 index, u32 length, path, u32 length, display name
 *   result: u32 index, f64 seconds, u32 length, document
 */
#define _GNU_SOURCE
#include "tool.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "quelt.h"

int usable_cpu_count(void) {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? (int)n : 1;
}

static int write_all(int fd, const void *buf, size_t n) {
    const char *p = buf;
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return -1;
        p += w;
        n -= (size_t)w;
    }
    return 0;
}

/* 1: read in full; 0: end of file before any byte; -1: error or cut short. */
static int read_all(int fd, void *buf, size_t n) {
    char *p = buf;
    size_t got = 0;
    while (got < n) {
        ssize_t r = read(fd, p + got, n - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return got == 0 && r == 0 ? 0 : -1;
        got += (size_t)r;
    }
    return 1;
}

static char *read_text(int fd) {
    uint32_t len;
    if (read_all(fd, &len, sizeof len) != 1 || len > (1u << 30)) return NULL;
    char *s = malloc((size_t)len + 1);
    if (!s) return NULL;
    if (len && read_all(fd, s, len) != 1) {
        free(s);
        return NULL;
    }
    s[len] = '\0';
    return s;
}

static int write_text(int fd, const char *s) {
    uint32_t len = (uint32_t)strlen(s);
    return write_all(fd, &len, sizeof len) || write_all(fd, s, len);
}

/* quelt-segments --worker TASK_FD RESULT_FD FORMAT STRICT QUIET MODEL OUTPUT */
int worker_main(int argc, char **argv) {
    if (argc != 9) return 2;
    int task_fd = atoi(argv[2]), result_fd = atoi(argv[3]);
    struct options o;
    memset(&o, 0, sizeof o);
    if (format_from_name(argv[4], &o.format) != 0) return 2;
    o.strict = atoi(argv[5]);
    o.quiet = atoi(argv[6]);
    o.model = argv[7];
    o.output = *argv[8] ? argv[8] : NULL;
    if (o.quiet) silence_engine();
    if (quelt_load(o.model) != 0) return 3;
    uint32_t index;
    int r;
    while ((r = read_all(task_fd, &index, sizeof index)) == 1) {
        char *path = read_text(task_fd), *name = path ? read_text(task_fd) : NULL;
        if (!name) {
            free(path);
            break;
        }
        struct job_result res;
        run_job(&o, path, name, &res);
        int failed = write_all(result_fd, &index, sizeof index) ||
                     write_all(result_fd, &res.seconds, sizeof res.seconds) || write_text(result_fd, res.doc);
        free(res.doc);
        free(path);
        free(name);
        if (failed) break;
    }
    quelt_unload();
    return 0;
}

struct worker {
    pid_t pid;
    int task_fd, result_fd;
    long busy; /* the index it works on, or -1 */
};

static int start_worker(const struct options *o, int threads, struct worker *w) {
    int tasks[2], results[2];
    if (pipe2(tasks, O_CLOEXEC) != 0) return -1;
    if (pipe2(results, O_CLOEXEC) != 0) {
        close(tasks[0]);
        close(tasks[1]);
        return -1;
    }
    pid_t pid = fork();
    if (pid == 0) {
        char task_fd[16], result_fd[16], limit[16];
        snprintf(task_fd, sizeof task_fd, "%d", tasks[0]);
        snprintf(result_fd, sizeof result_fd, "%d", results[1]);
        snprintf(limit, sizeof limit, "%d", threads);
        fcntl(tasks[0], F_SETFD, 0);
        fcntl(results[1], F_SETFD, 0);
        dup2(STDERR_FILENO, STDOUT_FILENO); /* standard output is the parent's alone */
        /* OpenMP reads these once, when the process starts. Passive
         * waiting only for a single thread: the engine opens a parallel
         * region per 32 ms window, and waking sleeping threads through the
         * kernel for each made 3 threads a worker 6x slower than spinning
         * within their share. Both are set, so that nothing inherited
         * stands in their place. */
        setenv("OMP_THREAD_LIMIT", limit, 1);
        setenv("OMP_WAIT_POLICY", threads == 1 ? "passive" : "active", 1);
        char *args[] = {"quelt-segments", "--worker", task_fd, result_fd, (char *)format_name(o->format),
                        o->strict ? "1" : "0", o->quiet ? "1" : "0", (char *)o->model,
                        (char *)(o->output ? o->output : ""), NULL};
        execv("/proc/self/exe", args);
        _exit(127);
    }
    close(tasks[0]);
    close(results[1]);
    if (pid < 0) {
        close(tasks[1]);
        close(results[0]);
        return -1;
    }
    w->pid = pid;
    w->task_fd = tasks[1];
    w->result_fd = results[0];
    w->busy = -1;
    return 0;
}

static void stop_worker(struct worker *w, int *status) {
    close(w->task_fd);
    close(w->result_fd);
    while (waitpid(w->pid, status, 0) < 0 && errno == EINTR) {
    }
    w->pid = -1;
}

static char *death_document(const char *name, int status) {
    char message[1200];
    if (WIFSIGNALED(status))
        snprintf(message, sizeof message, "the worker process died of signal %d while segmenting %s",
                 WTERMSIG(status), name);
    else
        snprintf(message, sizeof message, "the worker process ended (status %d) while segmenting %s",
                 WIFEXITED(status) ? WEXITSTATUS(status) : -1, name);
    return error_document(message);
}

int run_workers(const struct options *o, char **paths, char **names, size_t n, result_fn done, void *user) {
    int n_workers = o->jobs < (int)n ? o->jobs : (int)n;
    int threads = usable_cpu_count() / n_workers;
    if (threads < 1) threads = 1;
    signal(SIGPIPE, SIG_IGN); /* a worker that dies shows up as an end of file */
    struct worker *w = calloc((size_t)n_workers, sizeof *w);
    struct pollfd *fds = calloc((size_t)n_workers, sizeof *fds);
    if (!w || !fds) {
        free(w);
        free(fds);
        return -1;
    }
    size_t next = 0, finished = 0;
    long restarts = 0;
    int status = 0;
    for (int i = 0; i < n_workers; i++) w[i].pid = -1;
    while (finished < n) {
        for (int i = 0; i < n_workers; i++) {
            if (w[i].pid < 0 && next < n && restarts++ < (long)n + n_workers) start_worker(o, threads, &w[i]);
            if (w[i].pid < 0 || w[i].busy >= 0 || next >= n) continue;
            uint32_t index = (uint32_t)next;
            w[i].busy = (long)next++;
            /* A worker found dead on handing over is seen by poll, at its end
             * of file, with this file as the one it had. */
            (void)(write_all(w[i].task_fd, &index, sizeof index) || write_text(w[i].task_fd, paths[index]) ||
                   write_text(w[i].task_fd, names[index]));
        }
        int n_fds = 0;
        for (int i = 0; i < n_workers; i++)
            if (w[i].pid >= 0) fds[n_fds++] = (struct pollfd){.fd = w[i].result_fd, .events = POLLIN};
        if (n_fds == 0) break; /* no worker can be started */
        if (poll(fds, (nfds_t)n_fds, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int k = 0; k < n_fds; k++) {
            if (!fds[k].revents) continue;
            struct worker *x = NULL;
            for (int i = 0; i < n_workers; i++)
                if (w[i].pid >= 0 && w[i].result_fd == fds[k].fd) x = &w[i];
            uint32_t index;
            double seconds = 0;
            char *doc = NULL;
            int r = read_all(x->result_fd, &index, sizeof index);
            if (r == 1 && read_all(x->result_fd, &seconds, sizeof seconds) == 1) doc = read_text(x->result_fd);
            if (doc && (long)index == x->busy) {
                x->busy = -1;
                struct job_result res = {doc, seconds};
                done(index, &res, user);
                finished++;
                continue;
            }
            free(doc);
            long lost = x->busy;
            stop_worker(x, &status);
            if (lost >= 0) {
                struct job_result res = {death_document(names[lost], status), 0};
                done((size_t)lost, &res, user);
                finished++;
            }
        }
    }
    for (int i = 0; i < n_workers; i++)
        if (w[i].pid >= 0) stop_worker(&w[i], &status);
    /* Files that no worker could be started for. */
    for (; next < n; next++) {
        struct job_result res = {error_document("no worker process could be started"), 0};
        done(next, &res, user);
    }
    free(w);
    free(fds);
    return 0;
}
