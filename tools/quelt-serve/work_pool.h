// SPDX-License-Identifier: MIT
// Detection off the I/O threads: worker threads fed by a queue. A bounded
// queue refuses work once full, so a crowd of requests costs a 503 and
// never the memory of their bodies waiting.
#ifndef QUELT_SERVE_WORK_POOL_H
#define QUELT_SERVE_WORK_POOL_H

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class WorkPool {
  public:
    // max_queue: jobs that may wait besides those running; 0 with
    // bounded false: no limit (for work whose callers bound it themselves).
    // name: its threads' name, as top and ps show it (15 bytes at most).
    WorkPool(const char *name, int workers, size_t max_queue, bool bounded);
    ~WorkPool();  // runs what is queued, then joins the workers
    WorkPool(const WorkPool &) = delete;
    WorkPool &operator=(const WorkPool &) = delete;

    // False, and the job dropped, when the queue is full.
    bool submit(std::function<void()> job);
    // Jobs waiting, not counting those running.
    size_t queued() const;
    bool has_room() const;
    // Jobs waiting or running.
    size_t busy() const;

  private:
    void work();

    mutable std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    size_t running_ = 0;
    const size_t max_queue_;
    const bool bounded_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

#endif
