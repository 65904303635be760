// SPDX-License-Identifier: MIT
// A container streamed over a WebSocket: the messages' bytes, handed to the
// core's read callback on a thread of the stream's own, which blocks until
// more come. The buffer is bounded: past its limit the session stops
// reading the socket until the decoder has taken half of it.
#ifndef QUELT_SERVE_CONTAINER_FEED_H
#define QUELT_SERVE_CONTAINER_FEED_H

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "quelt_core.h"

class ContainerFeed {
  public:
    explicit ContainerFeed(size_t limit) : limit_(limit) {}

    // The session's side. add is false once the buffer is over its limit:
    // then on_room is called, from the decoder's thread, once it has room.
    bool add(std::string_view bytes, std::function<void()> on_room);
    void end();    // the input ends here
    void abort();  // the client is gone: reading fails

    // The decoder's side: quelt_core_read_fn.
    static long read(void *feed, void *buf, size_t size);

  private:
    long take(void *buf, size_t size);

    const size_t limit_;
    std::mutex m_;
    std::condition_variable cv_;
    std::string data_;
    size_t off_ = 0;
    bool ended_ = false, aborted_ = false;
    std::function<void()> on_room_;
};

// What the decoder's thread hands the session: events' messages, how much
// audio it decoded, and at the end whether the stream failed.
struct FeedBatch {
    std::vector<std::string> messages;
    double seconds = 0;  // decoded so far
    size_t segments = 0;
    bool done = false;
    std::string error;
};

// Decodes what feed receives on a stream of model's under settings until
// its end, handing each part's events to deliver.
void decode_container(ContainerFeed &feed, quelt_core_model *model, const quelt_core_settings &settings,
                      const std::function<void(FeedBatch)> &deliver);

#endif
