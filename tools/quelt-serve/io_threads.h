// SPDX-License-Identifier: MIT
// The I/O threads: an io_context each, connections dealt out in turn, so
// that a connection's handlers stay on one thread and the threads never
// contend for one queue.
#ifndef QUELT_SERVE_IO_THREADS_H
#define QUELT_SERVE_IO_THREADS_H

#include <atomic>
#include <memory>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

class IoThreads {
  public:
    explicit IoThreads(int n);
    // Where the server's own work (signals, the drain) runs.
    boost::asio::io_context &first() { return *contexts_[0]; }
    // The context for a new connection.
    boost::asio::io_context &next();
    // Runs every context, this thread the first, until stop().
    void run();
    void stop();

  private:
    using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
    std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
    std::vector<Guard> guards_;
    std::atomic<size_t> next_{0};
};

#endif
