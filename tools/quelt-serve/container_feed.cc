// SPDX-License-Identifier: MIT
#include "container_feed.h"

#include <cstring>

#include "events.h"
#include "handles.h"

// Passes a container's bytes from the thread that receives them to the one that decodes them, and
// turns them into batches of event messages. add appends to data_, and take, reached through read,
// blocks until there are bytes, an end or an abort; m_ guards this shared state. When unread bytes
// exceed limit_, add still keeps them but returns false and stores on_room, which take calls once
// the backlog has fallen to half the limit. decode_container drives the reading until the source
// is done or fails.
bool ContainerFeed::add(std::string_view bytes, std::function<void()> on_room) {
    std::lock_guard<std::mutex> lock(m_);
    if (ended_ || aborted_) return true;
    // Erasing only once half the buffer has been read means each erase moves no more bytes than
    // were consumed since the last.
    if (off_ > 0 && off_ >= data_.size() / 2) {
        data_.erase(0, off_);
        off_ = 0;
    }
    data_.append(bytes.data(), bytes.size());
    cv_.notify_one();
    if (data_.size() - off_ <= limit_) return true;
    on_room_ = std::move(on_room);
    return false;
}

void ContainerFeed::end() {
    std::lock_guard<std::mutex> lock(m_);
    ended_ = true;
    cv_.notify_one();
}

void ContainerFeed::abort() {
    std::lock_guard<std::mutex> lock(m_);
    aborted_ = true;
    on_room_ = nullptr;
    cv_.notify_one();
}

long ContainerFeed::read(void *feed, void *buf, size_t size) { return static_cast<ContainerFeed *>(feed)->take(buf, size); }

long ContainerFeed::take(void *buf, size_t size) {
    std::function<void()> room;
    long n;
    {
        std::unique_lock<std::mutex> lock(m_);
        cv_.wait(lock, [this] { return aborted_ || ended_ || off_ < data_.size(); });
        // An abort wins over unread bytes, while an end lets them all be read first.
        if (aborted_) return -1;
        if (off_ == data_.size()) return 0;  // ended, and all of it read
        n = (long)std::min(size, data_.size() - off_);
        memcpy(buf, data_.data() + off_, (size_t)n);
        off_ += (size_t)n;
        if (on_room_ && data_.size() - off_ <= limit_ / 2) room.swap(on_room_);
    }
    // Called after the lock is released, because the callback may call add, which locks the same
    // mutex.
    if (room) room();
    return n;
}

void decode_container(ContainerFeed &feed, quelt_core_model *model, const quelt_core_settings &settings,
                      const std::function<void(FeedBatch)> &deliver) {
    FeedBatch last;
    last.done = true;
    quelt_core_source_options o;
    quelt_core_source_options_default(&o);
    o.name = "the stream";
    qc::Source source(quelt_core_source_open_io(&ContainerFeed::read, nullptr, 0, &feed, &o));
    if (std::string e = qc::source_error(source); !e.empty()) {
        last.error = e;
        return deliver(std::move(last));
    }
    qc::Stream stream(quelt_core_stream_open(model, quelt_core_source_rate(source.get()),
                                             quelt_core_source_channels(source.get()), &settings));
    if (std::string e = qc::stream_error(stream); !e.empty()) {
        last.error = e;
        return deliver(std::move(last));
    }
    quelt_core_event events[256];
    for (int done = 0; !done;) {
        const int n = quelt_core_source_feed(source.get(), stream.get(), events, 256, &done);
        if (n < 0) break;
        FeedBatch b;
        for (int i = 0; i < n; i++) {
            b.messages.push_back(event_message(events[i]));
            b.segments += events[i].type == QUELT_CORE_SEGMENT;
        }
        b.seconds = quelt_core_source_seconds(source.get());
        // Batches without events are skipped; the final one below is delivered regardless, since
        // its done flag ends the stream.
        if (!b.messages.empty()) deliver(std::move(b));
    }
    last.seconds = quelt_core_source_seconds(source.get());
    last.error = qc::source_error(source);
    if (last.error.empty()) last.error = qc::stream_error(stream);
    deliver(std::move(last));
}
