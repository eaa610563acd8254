// The nghttp2 callbacks. They run under `mu_`, inside `nghttp2_session_mem_recv` (the receiving side:
// `receiveLocked`, on the reader's task) or `nghttp2_session_mem_send` (`produceLocked`, by the write role's holder).
#include "net/http2/session.h"

#include <algorithm>
#include <exception>
#include <string>

#include "base/sprintf.h"

namespace kelvane::http2 {

namespace {

Session* self(void* user) { return static_cast<Session*>(user); }

// Every callback catches at the C boundary: an exception inside nghttp2's stack would be undefined behaviour.
template <typename F>
int guarded(void* user, F&& f) {
    try {
        return f();
    } catch (const std::exception& e) {
        self(user)->Log(std::string("http2: callback failed: ") + e.what());
    } catch (...) {
        self(user)->Log("http2: callback failed");
    }
    return NGHTTP2_ERR_CALLBACK_FAILURE;
}

int cbBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    return guarded(user, [&] { return self(user)->onBeginHeaders(frame); });
}

int cbHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
             const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
    return guarded(user, [&] {
        return self(user)->onHeader(frame, std::string_view(reinterpret_cast<const char*>(name), namelen),
                                    std::string_view(reinterpret_cast<const char*>(value), valuelen));
    });
}

int cbFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    return guarded(user, [&] { return self(user)->onFrameRecv(frame); });
}

int cbDataChunk(nghttp2_session*, std::uint8_t flags, std::int32_t id, const std::uint8_t* data, std::size_t len,
                void* user) {
    return guarded(user, [&] { return self(user)->onDataChunk(flags, id, data, len); });
}

int cbStreamClose(nghttp2_session*, std::int32_t id, std::uint32_t code, void* user) {
    return guarded(user, [&] { return self(user)->onStreamClose(id, code); });
}

int cbFrameSend(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    return guarded(user, [&] { return self(user)->onFrameSend(frame); });
}

int cbSendData(nghttp2_session*, nghttp2_frame* frame, const std::uint8_t* framehd, std::size_t length,
               nghttp2_data_source* source, void* user) {
    return guarded(user,
                   [&] { return self(user)->onSendData(frame, framehd, length, static_cast<Stream*>(source->ptr)); });
}

ssize_t cbDataRead(nghttp2_session*, std::int32_t id, std::uint8_t*, std::size_t length, std::uint32_t* flags,
                   nghttp2_data_source* source, void* user) {
    try {
        return self(user)->onDataRead(id, length, flags, static_cast<Stream*>(source->ptr));
    } catch (...) {
        return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
}

ssize_t cbReadLength(nghttp2_session*, std::uint8_t, std::int32_t, std::int32_t sessionWindow,
                     std::int32_t streamWindow, std::uint32_t maxFrame, void*) {
    std::int64_t n = std::min<std::int64_t>({sessionWindow, streamWindow, maxFrame, 1 << 20});
    return static_cast<ssize_t>(std::max<std::int64_t>(n, 1));
}

}  // namespace

void Session::setCallbacks(nghttp2_session_callbacks* cbs) {
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, cbBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(cbs, cbHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, cbFrameRecv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, cbDataChunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, cbStreamClose);
    nghttp2_session_callbacks_set_on_frame_send_callback(cbs, cbFrameSend);
    nghttp2_session_callbacks_set_send_data_callback(cbs, cbSendData);
    nghttp2_session_callbacks_set_data_source_read_length_callback(cbs, cbReadLength);
}

nghttp2_data_provider Session::dataProvider(Stream& st) {
    nghttp2_data_provider prd{};
    prd.source.ptr = &st;
    prd.read_callback = cbDataRead;
    return prd;
}

// ---- receiving (under nghttp2_session_mem_recv) ----

int Session::onBeginHeaders(const nghttp2_frame* frame) {
    if (frame->hd.type != NGHTTP2_HEADERS) {
        return 0;
    }
    std::int32_t id = frame->hd.stream_id;
    if (role_ == Role::Server && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
        StreamPtr st;
        ++spareUsed_;
        if (!spare_.empty()) {
            st = std::move(spare_.back());
            spare_.pop_back();
        } else {
            st = newStream();
        }
        st->id = id;
        nghttp2_session_set_stream_user_data(ngh_, id, st.get());
        streams_[id] = std::move(st);
        return 0;
    }
    Stream* st = findLocked(id);
    if (!st) {
        return 0;
    }
    if (role_ == Role::Server) {
        st->validator.BeginTrailers();
    } else if (frame->headers.cat == NGHTTP2_HCAT_RESPONSE) {
        st->respFields.clear();
        st->status = 0;
    }
    return 0;
}

int Session::onHeader(const nghttp2_frame* frame, std::string_view name, std::string_view value) {
    Stream* st = findLocked(frame->hd.stream_id);
    if (!st || st->validator.Failed()) {
        return 0;
    }
    if (role_ == Role::Server) {
        // A refused field fails the validator; the reset goes out when the frame is complete.
        (void)st->validator.OnField(name, value);
        return 0;
    }
    if (frame->headers.cat != NGHTTP2_HCAT_RESPONSE) {
        return 0;  // response trailers are not used by our peers
    }
    if (name == ":status") {
        int status = 0;
        for (char c : value) {
            status = (c >= '0' && c <= '9' && status < 1000) ? status * 10 + (c - '0') : 1000;
        }
        st->status = status;
    } else if (st->respFields.size() < 10000) {
        st->respFields.emplace_back(name, value);
    }
    return 0;
}

int Session::onFrameRecv(const nghttp2_frame* frame) {
    std::int32_t id = frame->hd.stream_id;
    bool endStream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    switch (frame->hd.type) {
        case NGHTTP2_HEADERS: {
            Stream* st = findLocked(id);
            if (!st || st->closed) {
                return 0;
            }
            if (role_ == Role::Server) {
                if (frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
                    if (!st->validator.OnHeadEnd(endStream) && st->validator.BadRequest()) {
                        // Answered here: no handler sees a request that must not go on.
                        if (endStream) {
                            st->endRemote();
                        }
                        st->respHead = ResponseHead(400, {});
                        finishLocked(st->shared_from_this());
                        return 0;
                    }
                    if (st->validator.Failed()) {
                        rejectLocked(*st, st->validator.Reason());
                        return 0;
                    }
                    if (endStream) {
                        st->endRemote();
                    }
                    st->endOnHead = endStream;
                    queueHandlerLocked(st->shared_from_this());
                } else {
                    if (!st->validator.OnTrailersEnd(endStream)) {
                        rejectLocked(*st, st->validator.Reason());
                        return 0;
                    }
                    st->endRemote();
                    st->readCv.NotifyAll();
                }
                return 0;
            }
            if (frame->headers.cat == NGHTTP2_HCAT_RESPONSE) {
                if (st->status >= 100 && st->status < 200 && !endStream) {
                    return 0;  // informational; the final head follows
                }
                st->headDone = true;
            }
            if (endStream) {
                st->endRemote();
            }
            st->readCv.NotifyAll();
            return 0;
        }
        case NGHTTP2_DATA: {
            if (!endStream) {
                return 0;
            }
            Stream* st = findLocked(id);
            if (!st || st->closed) {
                return 0;
            }
            if (role_ == Role::Server && !st->validator.OnEndStream()) {
                rejectLocked(*st, st->validator.Reason());
                return 0;
            }
            st->endRemote();
            st->readCv.NotifyAll();
            return 0;
        }
        case NGHTTP2_PING:
            if ((frame->hd.flags & NGHTTP2_FLAG_ACK) != 0) {
                ++pingsAcked_;
                pingCv_.NotifyAll();
            }
            return 0;
        default:
            return 0;
    }
}

int Session::onDataChunk(std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len) {
    Stream* st = findLocked(id);
    if (st && !st->closed && role_ == Role::Server && !st->validator.OnData(len)) {
        rejectLocked(*st, st->validator.Reason());
    }
    if (!st || st->closed || st->dropsInbound()) {
        nghttp2_session_consume_connection(ngh_, len);
        if (st && !st->closed && st->takenOver() && st->localEnd() && !st->remoteEnded()) {
            // A taken-over stream that we closed still receives: reset it once our END_STREAM is out.
            if (st->endSent()) {
                nghttp2_submit_rst_stream(ngh_, NGHTTP2_FLAG_NONE, id, NGHTTP2_NO_ERROR);
            } else {
                st->outbound = Stream::Outbound::EndingReset;
            }
        }
        return 0;
    }
    st->in.Append(pool_, reinterpret_cast<const char*>(data), len);
    connBuffered_ += len;
    if (connBuffered_ <= cfg_.connectionBufferBudget) {
        nghttp2_session_consume_connection(ngh_, len);
    } else {
        connOwed_ += len;
    }
    st->readCv.NotifyAll();
    return 0;
}

int Session::onStreamClose(std::int32_t id, std::uint32_t code) {
    auto it = streams_.find(id);
    if (it == streams_.end()) {
        return 0;
    }
    StreamPtr st = std::move(it->second);
    streams_.erase(it);
    if (!st->closed) {
        if (code == NGHTTP2_NO_ERROR && st->remoteEnded()) {
            // An orderly end: unread bytes stay readable.
            st->closed = true;
            st->gone.store(true);
            st->err = ErrStreamClosed;
            st->out.Clear(pool_);
            st->readCv.NotifyAll();
            st->writeCv.NotifyAll();
            if (st->takenOver() && !st->handlerDone()) {
                // Both directions ended in order while the handler still moves the last bytes it read: its
                // context ends when it returns, so that nothing waiting on the context cuts that short.
                st->handler = Stream::Handler::TakenOverEnded;
            } else {
                // Canceled, and most often freed, by whoever lets the lock go next.
                ended_.push_back(st);
            }
        } else {
            closeStreamLocked(*st, ErrStreamReset);
        }
    }
    dispatch_.Unqueue(st);
    return 0;
}

void Session::rejectLocked(Stream& st, const std::string& why) {
    nghttp2_submit_rst_stream(ngh_, NGHTTP2_FLAG_NONE, st.id, NGHTTP2_PROTOCOL_ERROR);
    // A handler already running (a body longer than announced) reads why its stream ended.
    closeStreamLocked(st, base::Errorf("%w: %s", ErrStreamReset, why));
    notifyWriterLocked();
}

// ---- sending (under nghttp2_session_mem_send) ----

ssize_t Session::onDataRead(std::int32_t, std::size_t length, std::uint32_t* flags, Stream* st) {
    if (st->closed) {
        return NGHTTP2_ERR_DEFERRED;
    }
    if (st->out.empty()) {
        if (st->localEnd()) {
            *flags |= NGHTTP2_DATA_FLAG_EOF;
            return 0;
        }
        st->deferred = true;
        return NGHTTP2_ERR_DEFERRED;
    }
    std::size_t n = std::min(length, st->out.size());
    *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
    if (n == st->out.size() && st->localEnd()) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
    }
    return static_cast<ssize_t>(n);
}

int Session::onSendData(nghttp2_frame* frame, const std::uint8_t* framehd, std::size_t length, Stream* st) {
    if (sink_ == nullptr) {
        return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
    sink_->insert(sink_->end(), framehd, framehd + 9);
    if (frame->data.padlen > 0) {
        sink_->push_back(static_cast<char>(frame->data.padlen - 1));
    }
    std::size_t got = st->out.TakeInto(pool_, *sink_, length);
    if (got < length) {
        return NGHTTP2_ERR_CALLBACK_FAILURE;  // cannot happen: the read callback offered what is queued
    }
    if (frame->data.padlen > 1) {
        sink_->insert(sink_->end(), frame->data.padlen - 1, '\0');
    }
    st->writeCv.NotifyAll();
    return 0;
}

int Session::onFrameSend(const nghttp2_frame* frame) {
    if ((frame->hd.type != NGHTTP2_DATA && frame->hd.type != NGHTTP2_HEADERS) ||
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) {
        return 0;
    }
    Stream* st = findLocked(frame->hd.stream_id);
    if (!st) {
        return 0;
    }
    bool reset = st->outbound == Stream::Outbound::EndingReset;
    st->outbound = Stream::Outbound::Ended;
    if (reset && !st->remoteEnded() && !st->closed) {
        nghttp2_submit_rst_stream(ngh_, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_NO_ERROR);
    }
    return 0;
}

}  // namespace kelvane::http2
