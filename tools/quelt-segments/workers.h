// SPDX-License-Identifier: MIT
// Worker processes for a batch. Each is this program started afresh, so
// that OpenMP reads the limits set for it; it loads the model once and
// takes files one at a time from the parent. A worker that dies costs
// only its file, and a new one takes its place; so does one still on a
// file long after the file's time (core/deadline.h), which is ended as
// stuck. Workers end with their parent, and the parent passes SIGINT and
// SIGTERM on to them.
#ifndef QUELT_SEGMENTS_WORKERS_H
#define QUELT_SEGMENTS_WORKERS_H

#include <functional>
#include <string>
#include <vector>

#include "job.h"

struct WorkerConfig {
    std::string model;
    JobSetup setup;
    int workers = 1;
    int threads = 1;  // each worker's OMP_THREAD_LIMIT
};

// Called with each result, in any order; false stops the batch.
using ResultFn = std::function<bool(size_t index, JobResult &result)>;

// Runs the tasks. Returns false when the batch was stopped; a SIGINT or
// SIGTERM ends the workers and then the process, by that signal.
bool run_workers(const WorkerConfig &config, const std::vector<Task> &tasks, const ResultFn &done);

// The worker's side: quelt-segments --worker TASK_FD RESULT_FD.
int worker_main(int argc, char **argv);

#endif
