// SPDX-License-Identifier: MIT
#include "work_pool.h"

#include <pthread.h>

// Runs jobs on a fixed set of threads. submit() queues under m_ and wakes one worker; work() takes
// jobs in order and runs each with the lock released. The destructor joins only after the workers
// have emptied the queue.
WorkPool::WorkPool(const char *name, int workers, size_t max_queue, bool bounded)
    : max_queue_(max_queue), bounded_(bounded) {
    for (int i = 0; i < workers; i++) {
        threads_.emplace_back([this] { work(); });
        pthread_setname_np(threads_.back().native_handle(), name);
    }
}

WorkPool::~WorkPool() {
    {
        std::lock_guard<std::mutex> lock(m_);
        stopping_ = true;
    }
    cv_.notify_all();
    for (std::thread &t : threads_) t.join();
}

// With 4 workers and max_queue_ 2, a bounded pool holds six jobs, and a seventh is refused.
bool WorkPool::submit(std::function<void()> job) {
    {
        std::lock_guard<std::mutex> lock(m_);
        // Jobs that a free worker takes at once do not count as waiting.
        if (bounded_ && jobs_.size() + 1 + running_ > threads_.size() + max_queue_) return false;
        jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
    return true;
}

size_t WorkPool::queued() const {
    std::lock_guard<std::mutex> lock(m_);
    const size_t all = jobs_.size() + running_;
    return all > threads_.size() ? all - threads_.size() : 0;
}

// Only a snapshot: other callers may fill the queue before submit(), which decides under its own
// lock.
bool WorkPool::has_room() const { return !bounded_ || queued() < max_queue_; }

size_t WorkPool::busy() const {
    std::lock_guard<std::mutex> lock(m_);
    return jobs_.size() + running_;
}

void WorkPool::work() {
    std::unique_lock<std::mutex> lock(m_);
    for (;;) {
        cv_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        if (jobs_.empty()) return;  // stopping, with nothing left
        std::function<void()> job = std::move(jobs_.front());
        jobs_.pop_front();
        running_++;
        // Held during the job, the lock would stall submit() and the other workers.
        lock.unlock();
        job();
        job = nullptr;  // what it holds goes before the count says it is done
        lock.lock();
        running_--;
    }
}
