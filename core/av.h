// SPDX-License-Identifier: MIT
// FFmpeg's objects, each owned by a pointer that frees it.
#ifndef QUELT_CORE_AV_H
#define QUELT_CORE_AV_H

#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace av {

// Each functor is the deleter of a unique_ptr alias below, so an FFmpeg object is released on
// every exit path; the free functions that take an address null only the local parameter.
struct InputCloser {
    void operator()(AVFormatContext *f) const { avformat_close_input(&f); }
};
struct OutputFreer {
    // Frees the context but does not close its pb, which has to be closed separately.
    void operator()(AVFormatContext *f) const { avformat_free_context(f); }
};
struct CodecFreer {
    void operator()(AVCodecContext *c) const { avcodec_free_context(&c); }
};
struct FrameFreer {
    void operator()(AVFrame *f) const { av_frame_free(&f); }
};
struct PacketFreer {
    void operator()(AVPacket *p) const { av_packet_free(&p); }
};
// A context made with avio_alloc_context, and its buffer.
struct IoFreer {
    void operator()(AVIOContext *io) const {
        if (!io) return;
        // The buffer goes first, since avio_context_free leaves it allocated; io->buffer is read
        // here because FFmpeg may have replaced the one first passed in.
        av_freep(&io->buffer);
        avio_context_free(&io);
    }
};

using Input = std::unique_ptr<AVFormatContext, InputCloser>;
using Output = std::unique_ptr<AVFormatContext, OutputFreer>;
using Codec = std::unique_ptr<AVCodecContext, CodecFreer>;
using Frame = std::unique_ptr<AVFrame, FrameFreer>;
using Packet = std::unique_ptr<AVPacket, PacketFreer>;
using Io = std::unique_ptr<AVIOContext, IoFreer>;

}  // namespace av

#endif
